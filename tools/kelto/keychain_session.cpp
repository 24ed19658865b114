#include "keychain_session.h"

#include "failure.h"
#include "openssl_calls.h"
#include "text.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string.h>  // explicit_bzero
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

// KELTO_KEYCHAIN_PASSWORD, taken out of the environment at start.
std::optional<SecretBuffer>& environmentPassword() {
  static std::optional<SecretBuffer> password;
  return password;
}

}  // namespace

// Read once, so a secret may follow the password on the next lines.
SecretBuffer passwordOfOption(const GlobalOptions& options) {
  if (options.passwordFile != "-") return readPasswordFile(options.passwordFile);
  static std::optional<SecretBuffer> fromStdin;
  if (!fromStdin) {
    bool found = false;
    fromStdin = readStdinLine(&found);
    if (!found) failUsage("--password-file -: no password on standard input");
  }
  return SecretBuffer(fromStdin->view());
}

namespace {

std::string optionSource(const GlobalOptions& options) {
  return options.passwordFile == "-" ? std::string("read from standard input (--password-file -)")
                                     : "from " + inQuotes(options.passwordFile);
}

void createDefaultKeychain(KeychainTarget& target, const GlobalOptions& options, bool stdinTaken) {
  SecretBuffer password = passwordForNewKeychain(options, target.location, stdinTaken);
  KeychainRef created;
  OSStatus status =
      SecKeychainCreate(target.location.c_str(), length32(password), password.data(), false, nullptr, created.out());
  if (status != errSecSuccess) failWithStatus("cannot create the default keychain " + inQuotes(target.location), status);
  target.ref = std::move(created);
  std::cerr << "kelto: created the default keychain " << inQuotes(target.location) << "\n";
}

// A file keychain another user owns, or in a folder others could replace it
// in, is refused by the library's rule, in its words; one open to others is
// used with a warning (the library makes it private again).
void checkKeychainFile(const KeychainTarget& target) {
  const std::string path = locationOf(target.ref.get());
  char note[1024];
  OSStatus status = KeltoCheckKeychainFile(path.c_str(), note, sizeof note);
  if (status != errSecSuccess)
    throw Failure(exitCodeForStatus(status), "cannot use keychain " + inQuotes(target.location) + ": the keychain " +
                                                 printable(note));
  if (note[0] != '\0')
    std::cerr << "kelto: warning: the keychain " << inQuotes(target.location) << " " << printable(note) << "\n";
}

}  // namespace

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
    for (const auto& a : attributes) records.push_back(attributeFromText(a.tag, a.value));
    SecKeychainAttributeList list = attributeListOf(records);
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

std::optional<std::string> ToolItem::rawAttribute(SecKeychainAttrType tag, OSStatus* status) {
  std::optional<std::string> value;
  if (status != nullptr) *status = errSecInvalidItemRef;
  queue_->sync([&] {
    SecKeychainItemRef ref = itemRef_.load();
    if (ref == nullptr) return;
    UInt32 tags[1] = {tag}, formats[1] = {0};
    SecKeychainAttributeInfo info{1, tags, formats};
    SecKeychainAttributeList* list = nullptr;
    const OSStatus read = SecKeychainItemCopyAttributesAndData(ref, &info, nullptr, &list, nullptr, nullptr);
    if (status != nullptr) *status = read;
    if (read != errSecSuccess) return;
    value = std::string(static_cast<const char*>(list->attr[0].data), list->attr[0].length);
    SecKeychainItemFreeAttributesAndData(list, nullptr);
  });
  return value;
}

namespace {
// The library's records over `named` (which the caller keeps alive).
std::vector<KeltoNamedAttribute> namedRecords(const NamedValues& named) {
  std::vector<KeltoNamedAttribute> records;
  records.reserve(named.size());
  for (const auto& n : named) records.push_back({n.name.c_str(), static_cast<UInt32>(n.value.size()), n.value.data()});
  return records;
}
}  // namespace

OSStatus ToolItem::namedAttributes(NamedValues* named) {
  named->clear();
  OSStatus status = errSecInvalidItemRef;
  queue_->sync([&] {
    SecKeychainItemRef ref = itemRef_.load();
    if (ref == nullptr) return;
    KeltoNamedAttributeList* list = nullptr;
    status = KeltoKeychainItemCopyNamedAttributes(ref, &list);
    if (status == errSecUnimplemented) status = errSecSuccess;  // a keychain that keeps none
    if (status != errSecSuccess || list == nullptr) return;
    for (UInt32 i = 0; i < list->count; ++i)
      named->push_back({list->attributes[i].name,
                        std::string(static_cast<const char*>(list->attributes[i].value), list->attributes[i].length)});
    KeltoNamedAttributeListFree(list);
  });
  return status;
}

OSStatus ToolItem::setNamedAttributes(const NamedValues& named) {
  OSStatus status = errSecInvalidItemRef;
  queue_->sync([&] {
    SecKeychainItemRef ref = itemRef_.load();
    if (ref == nullptr) return;
    std::vector<KeltoNamedAttribute> records = namedRecords(named);
    KeltoNamedAttributeList list{static_cast<UInt32>(records.size()), records.empty() ? nullptr : records.data()};
    status = KeltoKeychainItemSetNamedAttributes(ref, &list);
  });
  return status;
}

KeltoUtilitiesKeychain::ItemFactory ToolKeychain::factoryClass() const {
  return [](SecKeychainItemRef ref, SecItemClass itemClass,
            std::shared_ptr<SerialQueue> queue) -> std::shared_ptr<KeltoUtilitiesKeychainItem> {
    return std::make_shared<ToolItem>(ref, itemClass, std::move(queue));
  };
}

OSStatus ToolKeychain::add(std::span<const AttributeValue> attributes, const SecretBuffer& secret,
                           const NamedValues& named) {
  if (attributes.size() > std::numeric_limits<UInt32>::max()) return errSecParam;
  for (const auto& a : attributes)
    if (a.value.size() > std::numeric_limits<UInt32>::max()) return errSecDataTooLarge;
  if (secret.size() > std::numeric_limits<UInt32>::max()) return errSecDataTooLarge;
  OSStatus status = errSecParam;
  queue_->sync([&] {
    std::vector<SecKeychainAttribute> records;
    records.reserve(attributes.size());
    for (const auto& a : attributes) records.push_back(attributeFromText(a.tag, a.value));
    SecKeychainAttributeList list = attributeListOf(records);
    if (named.empty()) {
      status = SecKeychainItemCreateFromContent(kSecGenericPasswordItemClass, &list, length32(secret), secret.data(),
                                                keychainRef_, nullptr, nullptr);
      return;
    }
    std::vector<KeltoNamedAttribute> namedList = namedRecords(named);
    KeltoNamedAttributeList namedAttributes{static_cast<UInt32>(namedList.size()), namedList.data()};
    status = KeltoKeychainItemCreateWithNamedAttributes(keychainRef_, &list, &namedAttributes, length32(secret),
                                                        secret.data(), false, nullptr);
  });
  return status;
}

OSStatus ToolKeychain::findMatching(std::span<const AttributeValue> attributes, const NamedValues& named,
                                    ItemList* items) {
  items->clear();
  if (attributes.size() > std::numeric_limits<UInt32>::max()) return errSecParam;
  OSStatus status = errSecParam;
  queue_->sync([&] {
    std::vector<SecKeychainAttribute> records;
    records.reserve(attributes.size());
    for (const auto& a : attributes) records.push_back(attributeFromText(a.tag, a.value));
    SecKeychainAttributeList list = attributeListOf(records);
    std::vector<KeltoNamedAttribute> namedList = namedRecords(named);
    KeltoNamedAttributeList match{static_cast<UInt32>(namedList.size()), namedList.empty() ? nullptr : namedList.data()};
    SecKeychainItemRef* found = nullptr;
    UInt32 count = 0;
    status = KeltoKeychainSearchNamedAttributes(keychainRef_, records.empty() ? nullptr : &list, &match, &found, &count);
    if (status != errSecSuccess) return;
    for (UInt32 i = 0; i < count; ++i) {
      // makeItem takes over one reference; the list frees its own.
      CFRetain(found[i]);
      if (auto item = makeItem(found[i])) items->push_back(std::move(item));
    }
    KeltoKeychainItemFreeList(found, count);
  });
  return status;
}

// ---- Opening, creating, unlocking -------------------------------------------------

void failNoDefault() {
  throw Failure(kExitUsage, "there is no default keychain: set KELTO_KEYCHAIN, XDG_DATA_HOME or HOME, or give "
                            "--keychain LOCATION");
}

std::string defaultKeychainLocation() {
  KeychainRef ref;
  OSStatus status = SecKeychainCopyDefault(ref.out());
  if (status == errSecNoDefaultKeychain) failNoDefault();
  if (status != errSecSuccess) failWithStatus("cannot open the default keychain", status);
  return locationOf(ref.get());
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
  noteLocationAtHand(location);
  if (!location.empty()) {
    if (usesOpenSsl(location)) setUpOpenSsl();
    target.location = location;
    OSStatus status = SecKeychainOpen(location.c_str(), target.ref.out());
    if (status != errSecSuccess) failWithStatus("cannot open keychain " + inQuotes(shownLocation(location)), status);
    // A server keychain is named from here on as the library shows it: its
    // connection settings without a password.
    if (location.starts_with("postgresql:")) target.location = locationOf(target.ref.get());
    checkKeychainFile(target);
    return target;
  }
  target.isDefault = true;
  OSStatus status = SecKeychainCopyDefault(target.ref.out());
  // The library hands out the default keychain before its file exists, so the
  // first `add` can create it there.
  if (status == errSecSuccess) {
    target.location = locationOf(target.ref.get());
    if (usesOpenSsl(target.location)) setUpOpenSsl();
  } else if (status == errSecNoDefaultKeychain) {
    failNoDefault();
  } else {
    failWithStatus("cannot open the default keychain", status);
  }
  checkKeychainFile(target);
  return target;
}

SecretBuffer passwordForNewKeychain(const GlobalOptions& options, const std::string& given, bool stdinTaken) {
  const std::string location = shownLocation(given);
  SecretBuffer password;
  if (!options.passwordFile.empty()) {
    password = passwordOfOption(options);
  } else if (const char* file = nonEmptyEnv("KELTO_KEYCHAIN_PASSWORD_FILE")) {
    password = readPasswordFile(file);
  } else if (environmentPassword() && !environmentPassword()->empty()) {
    password = SecretBuffer(environmentPassword()->view());
  } else if (stdinIsTerminal()) {
    // Worded apart from the secret's prompt: the first add asks for the
    // secret, then for this password.
    password = promptHiddenTwice("New keychain password for " + inQuotes(location) + " (creating it): ",
                                 "Retype the new keychain password: ");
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

namespace {

// kelto's terminal prompt as the library's unlock hook (KeltoSetUnlockHook).
struct TerminalPrompt {
  std::string name;               // the keychain as kelto's messages name it
  int answered = 0;               // passwords typed
  std::exception_ptr failure;     // a prompt that failed (no terminal any more)
};

Boolean promptAtTerminal(void* context, const KeltoUnlockRequest* request, char* password, UInt32 capacity,
                         UInt32* length) {
  auto* prompt = static_cast<TerminalPrompt*>(context);
  try {
    if (request->attempt > 1) std::cerr << "kelto: the password is not correct; try again\n";
    SecretBuffer typed = promptHidden("Password for keychain " + prompt->name + ": ");
    ++prompt->answered;
    if (typed.size() > capacity) return false;
    std::memcpy(password, typed.data(), typed.size());
    *length = static_cast<UInt32>(typed.size());
    return true;
  } catch (...) {
    // Nothing is thrown through the library: kept, and thrown after the call.
    prompt->failure = std::current_exception();
    return false;
  }
}

}  // namespace

void unlockKeychain(const KeychainTarget& target, const GlobalOptions& options, bool stdinTaken) {
  const std::string name = inQuotes(target.location);
  KeltoKeychainUnlockOptions noCache{};
  noCache.noSessionCache = 1;
  const KeltoKeychainUnlockOptions* settings = options.noSessionCache ? &noCache : nullptr;
  auto tryWith = [&](const SecretBuffer& password) {
    return KeltoKeychainUnlockWithOptions(target.ref.get(), length32(password), password.data(), true, settings);
  };
  auto unlockWith = [&](const SecretBuffer& password, const std::string& source) {
    OSStatus status = tryWith(password);
    if (status != errSecSuccess) failWithStatus("cannot unlock keychain " + name + " with the password " + source, status);
  };
  if (!options.passwordFile.empty()) {
    unlockWith(passwordOfOption(options), optionSource(options));
    return;
  }
  // The session cache, and the password file of the settings as the library reads it.
  OSStatus status = KeltoKeychainUnlockWithOptions(target.ref.get(), 0, nullptr, false, settings);
  if (status == errSecSuccess) return;
  if (const char* file = nonEmptyEnv("KELTO_KEYCHAIN_PASSWORD_FILE")) {
    // Read here too, so a file the library refused is refused with its reason.
    const std::string source = "from " + inQuotes(file) + " (KELTO_KEYCHAIN_PASSWORD_FILE)";
    if (status != errSecInteractionNotAllowed)
      failWithStatus("cannot unlock keychain " + name + " with the password " + source, status);
    unlockWith(readPasswordFile(file), source);
    return;
  }
  if (status != errSecInteractionNotAllowed)
    failWithStatus("cannot unlock keychain " + name + " with the password of the settings", status);
  if (environmentPassword()) {
    unlockWith(*environmentPassword(), "of the setting KELTO_KEYCHAIN_PASSWORD");
    return;
  }
  if (stdinIsTerminal()) {
    // The prompt is the library's unlock hook, as an application's dialog
    // would be: the library asks it, three tries, as login programs give.
    TerminalPrompt prompt{name};
    KeltoSetUnlockHook(&promptAtTerminal, &prompt);
    status = KeltoKeychainUnlockWithOptions(target.ref.get(), 0, nullptr, false, settings);
    KeltoSetUnlockHook(nullptr, nullptr);
    if (prompt.failure) std::rethrow_exception(prompt.failure);
    if (status == errSecSuccess) return;
    failWithStatus("cannot unlock keychain " + name + " with the password entered",
                   prompt.answered == 3 ? errSecAuthFailed : status);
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

void takeEnvironmentPassword() {
  char* value = std::getenv("KELTO_KEYCHAIN_PASSWORD");
  if (value == nullptr) return;
  environmentPassword() = SecretBuffer(value);
  // The value lives in the process's environment block, which others of the
  // same user read in /proc/PID/environ: overwrite it there, then drop it.
  explicit_bzero(value, std::strlen(value));
  ::unsetenv("KELTO_KEYCHAIN_PASSWORD");
}

const SecretBuffer* environmentPasswordHeld() { return environmentPassword() ? &*environmentPassword() : nullptr; }

Session Session::open(const GlobalOptions& options, Use use, bool stdinTaken) {
  Session session;
  session.target_ = openTarget(options.keychain);
  KeychainTarget& target = session.target_;
  // Only whether the keychain is there and locked: the file is read by the
  // unlock (or the first item call) that follows, once.
  SecKeychainStatus keychainStatus = 0;
  OSStatus status =
      target.ref.get() != nullptr ? SecKeychainGetStatus(target.ref.get(), &keychainStatus) : errSecNoSuchKeychain;
  if ((status == errSecNoSuchKeychain || status == errSecNoDefaultKeychain) && use == Use::CreateIfDefault &&
      target.isDefault && target.ref.get() != nullptr) {
    const bool fileSource = (!options.passwordFile.empty() && options.passwordFile != "-") ||
                            nonEmptyEnv("KELTO_KEYCHAIN_PASSWORD_FILE") != nullptr;
    if (fileSource) {
      // The library creates the default keychain at its first add, with the
      // password of the settings; --password-file is that setting for this run.
      if (!options.passwordFile.empty()) ::setenv("KELTO_KEYCHAIN_PASSWORD_FILE", options.passwordFile.c_str(), 1);
      session.defaultMissing_ = true;
    } else {
      // A password the library cannot see: KELTO_KEYCHAIN_PASSWORD, which
      // kelto took out of its environment at start, a prompt on the terminal,
      // or a line of standard input. kelto creates the keychain with it, in
      // createPending(). A password on the first line of standard input is
      // read now, before the secret that follows it.
      if (options.passwordFile == "-") passwordOfOption(options);
      session.creationPending_ = true;
    }
  } else if (status != errSecSuccess) {
    failWithStatus("cannot open keychain " + inQuotes(target.location), status);
  } else if ((keychainStatus & kSecUnlockStateStatus) == 0) {
    try {
      unlockKeychain(target, options, stdinTaken);
    } catch (const Failure&) {
      // A file that is not a keychain (or cannot be read) is told as one that
      // cannot be opened, whichever password source met it first.
      KeltoKeychainInfo info{};
      if (OSStatus why = KeltoKeychainGetInfo(target.ref.get(), &info); why != errSecSuccess)
        failWithStatus("cannot open keychain " + inQuotes(target.location), why);
      throw;
    }
  }
  session.handle_ = std::make_shared<ToolKeychain>(target.ref.get());
  return session;
}

void Session::createPending(const GlobalOptions& options, bool stdinTaken) {
  if (!creationPending_) return;
  createDefaultKeychain(target_, options, stdinTaken);
  creationPending_ = false;
  handle_ = std::make_shared<ToolKeychain>(target_.ref.get());
}

std::string Session::where() const { return inKeychain(target_.location); }

}  // namespace keltocli
