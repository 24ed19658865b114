#include "keychain_session.h"

#include "failure.h"
#include "text.h"

#include <cstdlib>
#include <iostream>
#include <limits>
#include <vector>

namespace keltocli {

using namespace kelto;

namespace {

std::string locationOf(SecKeychainRef ref) {
  std::vector<char> buffer(4096);
  for (;;) {
    auto length = static_cast<UInt32>(buffer.size());
    OSStatus status = SecKeychainGetPath(ref, &length, buffer.data());
    if (status == errSecSuccess) return std::string(buffer.data(), length);
    // errSecParam: the buffer is too small for the location.
    if (status != errSecParam || buffer.size() >= (1u << 20)) return "(unknown location)";
    buffer.resize(buffer.size() * 4);
  }
}

const char* nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

UInt32 length32(const SecretBuffer& buffer) { return static_cast<UInt32>(buffer.size()); }

void createDefaultKeychain(KeychainTarget& target, const GlobalOptions& options, bool stdinTaken) {
  SecretBuffer password = passwordForNewKeychain(options, target.location, stdinTaken);
  KeychainRef created;
  OSStatus status =
      SecKeychainCreate(target.location.c_str(), length32(password), password.data(), false, nullptr, created.out());
  if (status != errSecSuccess) failWithStatus("cannot create the default keychain " + inQuotes(target.location), status);
  target.ref = std::move(created);
  std::cerr << "kelto: created the default keychain " << inQuotes(target.location) << "\n";
}

}  // namespace

// ---- KeychainRef ----------------------------------------------------------------

KeychainRef& KeychainRef::operator=(KeychainRef&& other) noexcept {
  if (this != &other) {
    reset();
    ref_ = other.ref_;
    other.ref_ = nullptr;
  }
  return *this;
}

SecKeychainRef* KeychainRef::out() {
  reset();
  return &ref_;
}

void KeychainRef::reset() {
  if (ref_ != nullptr) CFRelease(ref_);
  ref_ = nullptr;
}

// ---- ToolItem and ToolKeychain --------------------------------------------------

OSStatus ToolItem::modify(std::span<const AttributeValue> attributes, const SecretBuffer* secret) {
  if (attributes.size() > std::numeric_limits<UInt32>::max()) return errSecParam;
  for (const auto& a : attributes)
    if (a.value.size() > std::numeric_limits<UInt32>::max()) return errSecDataTooLarge;
  if (secret != nullptr && secret->size() > std::numeric_limits<UInt32>::max()) return errSecDataTooLarge;
  OSStatus status = errSecInvalidItemRef;
  queue_->sync([&] {
    SecKeychainItemRef ref = itemRef_.load();
    if (ref == nullptr) return;
    std::vector<SecKeychainAttribute> records;
    records.reserve(attributes.size());
    for (const auto& a : attributes)
      records.push_back({a.tag, static_cast<UInt32>(a.value.size()), const_cast<char*>(a.value.data())});
    SecKeychainAttributeList list{static_cast<UInt32>(records.size()), records.data()};
    // A given secret is written even when empty, so it needs a non-null pointer.
    static const std::uint8_t kNoBytes = 0;
    const void* data = secret == nullptr ? nullptr : (secret->empty() ? &kNoBytes : secret->data());
    status = SecKeychainItemModifyAttributesAndData(ref, records.empty() ? nullptr : &list,
                                                    secret == nullptr ? 0 : length32(*secret), data);
  });
  return status;
}

OSStatus ToolItem::remove() {
  OSStatus status = errSecInvalidItemRef;
  queue_->sync([&] {
    SecKeychainItemRef ref = itemRef_.load();
    if (ref == nullptr) return;
    status = SecKeychainItemDelete(ref);
    if (status != errSecSuccess) return;
    itemRef_.store(nullptr);
    CFRelease(ref);
  });
  return status;
}

OSStatus ToolItem::readStatus() {
  OSStatus status = errSecInvalidItemRef;
  queue_->sync([&] {
    SecKeychainItemRef ref = itemRef_.load();
    if (ref == nullptr) return;
    status = SecKeychainItemCopyContent(ref, nullptr, nullptr, nullptr, nullptr);
  });
  return status;
}

KeltoUtilitiesKeychain::ItemFactory ToolKeychain::factoryClass() const {
  return [](SecKeychainItemRef ref, SecItemClass itemClass,
            std::shared_ptr<SerialQueue> queue) -> std::shared_ptr<KeltoUtilitiesKeychainItem> {
    return std::make_shared<ToolItem>(ref, itemClass, std::move(queue));
  };
}

// ---- Opening, creating, unlocking -------------------------------------------------

std::string defaultKeychainLocation() {
  KeychainRef ref;
  if (SecKeychainCopyDefault(ref.out()) == errSecSuccess) return locationOf(ref.get());
  return {};
}

std::string shownLocation(const std::string& location) {
  constexpr std::string_view kPostgresql = "postgresql:";
  if (!location.starts_with(kPostgresql)) return location;
  const auto at = location.find('@');
  if (at == std::string::npos || at + 1 == location.size()) return location;
  return location.substr(0, at + 1) + "(connection settings not shown)";
}

KeychainTarget openTarget(const std::string& location) {
  KeychainTarget target;
  if (!location.empty()) {
    target.location = location;
    OSStatus status = SecKeychainOpen(location.c_str(), target.ref.out());
    if (status != errSecSuccess) failWithStatus("cannot open keychain " + inQuotes(shownLocation(location)), status);
    // A server keychain is named from here on as the library shows it: its
    // connection settings without a password.
    if (location.starts_with("postgresql:")) target.location = locationOf(target.ref.get());
    return target;
  }
  target.isDefault = true;
  OSStatus status = SecKeychainCopyDefault(target.ref.out());
  // The library hands out the default keychain before its file exists, so the
  // first `add` can create it there.
  if (status == errSecSuccess) {
    target.location = locationOf(target.ref.get());
  } else if (status == errSecNoDefaultKeychain) {
    failWithStatus("cannot find the default keychain (set KELTO_KEYCHAIN, XDG_DATA_HOME or HOME)", status);
  } else {
    failWithStatus("cannot open the default keychain", status);
  }
  return target;
}

SecretBuffer passwordForNewKeychain(const GlobalOptions& options, const std::string& given, bool stdinTaken) {
  const std::string location = shownLocation(given);
  SecretBuffer password;
  if (!options.passwordFile.empty()) {
    password = readPasswordFile(options.passwordFile);
  } else if (const char* file = nonEmptyEnv("KELTO_KEYCHAIN_PASSWORD_FILE")) {
    password = readPasswordFile(file);
  } else if (const char* text = nonEmptyEnv("KELTO_KEYCHAIN_PASSWORD")) {
    password = SecretBuffer(text);
  } else if (stdinIsTerminal()) {
    password = promptHiddenTwice("New password for keychain " + inQuotes(location) + ": ", "Retype the new password: ");
  } else if (!stdinTaken) {
    bool found = false;
    password = readStdinLine(&found);
    if (!found) failUsage("no password for the new keychain " + inQuotes(location) + " on standard input");
  } else {
    failUsage("no password for the new keychain " + inQuotes(location) +
              " (standard input carries the secret): use --password-file or set KELTO_KEYCHAIN_PASSWORD_FILE");
  }
  if (password.empty()) failUsage("the password for the new keychain " + inQuotes(location) + " is empty");
  return password;
}

void unlockKeychain(const KeychainTarget& target, const GlobalOptions& options, bool stdinTaken) {
  const std::string name = inQuotes(target.location);
  KeltoKeychainUnlockOptions noCache{};
  noCache.noSessionCache = 1;
  const KeltoKeychainUnlockOptions* settings = options.noSessionCache ? &noCache : nullptr;
  auto unlockWith = [&](const SecretBuffer& password, const std::string& source) {
    OSStatus status =
        KeltoKeychainUnlockWithOptions(target.ref.get(), length32(password), password.data(), true, settings);
    if (status != errSecSuccess) failWithStatus("cannot unlock keychain " + name + " with the password " + source, status);
  };
  if (!options.passwordFile.empty()) {
    unlockWith(readPasswordFile(options.passwordFile), "from " + inQuotes(options.passwordFile));
    return;
  }
  OSStatus status = KeltoKeychainUnlockWithOptions(target.ref.get(), 0, nullptr, false, settings);
  if (status == errSecSuccess) return;
  if (status != errSecInteractionNotAllowed)
    failWithStatus("cannot unlock keychain " + name +
                       " with the password of the settings (KELTO_KEYCHAIN_PASSWORD_FILE, KELTO_KEYCHAIN_PASSWORD)",
                   status);
  if (stdinIsTerminal()) {
    unlockWith(promptHidden("Password for keychain " + name + ": "), "entered");
    return;
  }
  if (!stdinTaken) {
    bool found = false;
    SecretBuffer password = readStdinLine(&found);
    if (found) {
      unlockWith(password, "read from standard input");
      return;
    }
  }
  throw Failure(kExitLocked, "keychain " + name + " is locked and no password was given" +
                                 (stdinTaken ? " (standard input carries the secret)" : "") +
                                 ": use --password-file, set KELTO_KEYCHAIN_PASSWORD_FILE, or run at a terminal");
}

Session Session::open(const GlobalOptions& options, Use use, bool stdinTaken) {
  Session session;
  session.target_ = openTarget(options.keychain);
  KeychainTarget& target = session.target_;
  KeltoKeychainInfo info{};
  OSStatus status = target.ref.get() != nullptr ? KeltoKeychainGetInfo(target.ref.get(), &info) : errSecNoSuchKeychain;
  if ((status == errSecNoSuchKeychain || status == errSecNoDefaultKeychain) && use == Use::CreateIfDefault &&
      target.isDefault) {
    createDefaultKeychain(target, options, stdinTaken);
  } else if (status != errSecSuccess) {
    failWithStatus("cannot open keychain " + inQuotes(target.location), status);
  } else if (info.locked) {
    unlockKeychain(target, options, stdinTaken);
  }
  session.handle_ = std::make_shared<ToolKeychain>(target.ref.get());
  return session;
}

std::string Session::where() const { return inKeychain(target_.location); }

}  // namespace keltocli
