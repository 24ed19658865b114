// The handle: construction, the shared handle, the item class, the lookup by
// service and account, adding generic passwords and storing or replacing one.
#include <KeltoUtilities/KeltoUtilitiesKeychain.h>

#include "keychain/text_encoding.h"
#include "base/wipe.h"

#include <limits>
#include <mutex>

using namespace kelto;

namespace {
// A text argument as the platform takes it: cut at the first zero byte; null
// stays null with length 0.
struct PlatformText {
  const char* bytes = nullptr;
  UInt32 length = 0;
  // False when the cut text is longer than a UInt32 can count; length is then truncated, so
  // callers check this before using it.
  bool fits = true;
};

// The result borrows the caller's bytes, so it is good only while the text behind the view lives.
// "ab\0cd" comes out as length 2.
PlatformText platformText(std::optional<std::string_view> text) {
  PlatformText out;
  if (!text) return out;
  std::string_view cut = keychain::beforeFirstZero(*text);
  out.bytes = cut.data();
  out.fits = cut.size() <= std::numeric_limits<UInt32>::max();
  out.length = static_cast<UInt32>(cut.size());
  // A present text of length 0 must not read as absent.
  static const char kEmpty[1] = {0};
  // A default-constructed view has null data, and the lookup takes a null pointer as "match any
  // value". The static byte keeps the pointer valid after return.
  if (out.bytes == nullptr) out.bytes = kEmpty;
  return out;
}
}  // namespace

// Takes a count of its own; the caller still owns and releases the one it holds. With a null
// reference, lookups use the default search list and additions go to the default keychain.
KeltoUtilitiesKeychain::KeltoUtilitiesKeychain(SecKeychainRef keychainRef)
    : keychainRef_(keychainRef), queue_(SerialQueue::create("KeltoUtilitiesKeychain")) {
  if (keychainRef_ != nullptr) CFRetain(keychainRef_);
}

KeltoUtilitiesKeychain::~KeltoUtilitiesKeychain() {
  if (keychainRef_ != nullptr) CFRelease(keychainRef_);
}

// Only the first call that completes runs make; later calls ignore theirs and get the same handle,
// even a null one. If make throws, the next call tries again.
std::shared_ptr<KeltoUtilitiesKeychain> KeltoUtilitiesKeychain::defaultKeychainMadeBy(
    const std::function<std::shared_ptr<KeltoUtilitiesKeychain>()>& make) {
  static std::once_flag once;
  // Kept for the life of the process: never destroyed, so it outlives every
  // caller, including those running at exit.
  static std::shared_ptr<KeltoUtilitiesKeychain>* shared = nullptr;
  std::call_once(once, [&] { shared = new std::shared_ptr<KeltoUtilitiesKeychain>(make()); });
  return *shared;
}

KeltoUtilitiesKeychain::ItemFactory KeltoUtilitiesKeychain::factoryClass() const {
  return [](SecKeychainItemRef ref, SecItemClass itemClass, std::shared_ptr<SerialQueue> queue) {
    return std::make_shared<KeltoUtilitiesKeychainItem>(ref, itemClass, std::move(queue));
  };
}

// Consumes the caller's count on itemRef, so an item that keeps the reference must retain it
// itself. Runs inside a queue task, so nothing here may call sync() on queue_: that aborts the
// process.
std::shared_ptr<KeltoUtilitiesKeychainItem> KeltoUtilitiesKeychain::makeItem(SecKeychainItemRef itemRef) {
  std::shared_ptr<Item> item;
  if (ItemFactory factory = factoryClass()) item = factory(itemRef, kSecGenericPasswordItemClass, queue_);
  CFRelease(itemRef);
  return item;
}

std::shared_ptr<KeltoUtilitiesKeychainItem> KeltoUtilitiesKeychain::findGenericPasswordForService(
    std::optional<std::string_view> service, std::optional<std::string_view> account) {
  const PlatformText s = platformText(service), a = platformText(account);
  // Null covers text too long, no match and any failed status alike.
  if (!s.fits || !a.fits) return nullptr;
  std::shared_ptr<Item> result;
  queue_->sync([&] {
    SecKeychainItemRef itemRef = nullptr;
    OSStatus status =
        SecKeychainFindGenericPassword(keychainRef_, s.length, s.bytes, a.length, a.bytes, nullptr, nullptr, &itemRef);
    if (status == errSecSuccess && itemRef != nullptr) {
      result = makeItem(itemRef);
    } else if (itemRef != nullptr) {
      CFRelease(itemRef);
    }
  });
  return result;
}

std::shared_ptr<KeltoUtilitiesKeychainItem> KeltoUtilitiesKeychain::addGenericDataPassword(
    std::span<const std::uint8_t> secret, std::optional<std::string_view> service,
    std::optional<std::string_view> account) {
  const PlatformText s = platformText(service), a = platformText(account);
  if (!s.fits || !a.fits || secret.size() > std::numeric_limits<UInt32>::max()) return nullptr;
  std::shared_ptr<Item> result;
  queue_->sync([&] {
    SecKeychainItemRef itemRef = nullptr;
    // An existing item with the same service and account is not replaced: the duplicate status
    // ends in a null result. An absent service or account is stored as empty, whereas in a lookup
    // it matches anything.
    OSStatus status = SecKeychainAddGenericPassword(keychainRef_, s.length, s.bytes, a.length, a.bytes,
                                                    static_cast<UInt32>(secret.size()), secret.data(), &itemRef);
    if (status == errSecSuccess && itemRef != nullptr) {
      result = makeItem(itemRef);
    } else if (itemRef != nullptr) {
      CFRelease(itemRef);
    }
  });
  return result;
}

std::shared_ptr<KeltoUtilitiesKeychainItem> KeltoUtilitiesKeychain::addGenericUTF8Password(
    std::string_view secret, std::optional<std::string_view> service, std::optional<std::string_view> account) {
  std::string_view cut = keychain::beforeFirstZero(secret);
  std::vector<std::uint8_t> bytes(cut.begin(), cut.end());
  auto item = addGenericDataPassword(bytes, service, account);
  // The add has finished by now, because sync() waits for its task, so this temporary copy of the
  // secret can be erased.
  base::wipe(bytes);
  return item;
}

std::shared_ptr<KeltoUtilitiesKeychainItem> KeltoUtilitiesKeychain::setGenericPassword(
    std::span<const std::uint8_t> secret, std::optional<std::string_view> service,
    std::optional<std::string_view> account, std::span<const SecKeychainAttribute> attributes) {
  const PlatformText s = platformText(service), a = platformText(account);
  if (!s.fits || !a.fits || secret.size() > std::numeric_limits<UInt32>::max() ||
      attributes.size() > std::numeric_limits<UInt32>::max())
    return nullptr;
  std::shared_ptr<Item> result;
  queue_->sync([&] {
    const SecKeychainAttributeList list = attributeListOf(attributes);
    SecKeychainItemRef itemRef = nullptr;
    OSStatus status = KeltoKeychainSetGenericPassword(keychainRef_, s.length, s.bytes, a.length, a.bytes,
                                                      static_cast<UInt32>(secret.size()), secret.data(),
                                                      attributes.empty() ? nullptr : &list, &itemRef);
    if (status == errSecSuccess && itemRef != nullptr) {
      result = makeItem(itemRef);
    } else if (itemRef != nullptr) {
      CFRelease(itemRef);
    }
  });
  return result;
}

std::shared_ptr<KeltoUtilitiesKeychainItem> KeltoUtilitiesKeychain::setGenericUTF8Password(
    std::string_view secret, std::optional<std::string_view> service, std::optional<std::string_view> account) {
  std::string_view cut = keychain::beforeFirstZero(secret);
  std::vector<std::uint8_t> bytes(cut.begin(), cut.end());
  auto item = setGenericPassword(bytes, service, account);
  base::wipe(bytes);
  return item;
}
