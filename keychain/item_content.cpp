// The item's secret and its deletion.
#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>

#include "keychain/text_encoding.h"
#include "base/wipe.h"

#include <limits>
#include <new>

using namespace kelto;

namespace {
// Wipes a buffer of the library's own when it goes out of scope, so a secret
// is wiped on every path, also when a replaced operation throws.
template <class Buffer>
class WipeOnExit {
 public:
  explicit WipeOnExit(Buffer& buffer) : buffer_(buffer) {}
  ~WipeOnExit() { base::wipe(buffer_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Buffer& buffer_;
};

// Hands the platform's copy of the secret back when it goes out of scope: once,
// inside the task that read it, whatever happens to the copy made from it.
class ContentHandBack {
 public:
  explicit ContentHandBack(void* data) : data_(data) {}
  ~ContentHandBack() { SecKeychainItemFreeContent(nullptr, data_); }
  ContentHandBack(const ContentHandBack&) = delete;
  ContentHandBack& operator=(const ContentHandBack&) = delete;

 private:
  void* data_;
};
}  // namespace

std::optional<KeltoUtilitiesKeychainItem::Bytes> KeltoUtilitiesKeychainItem::content() {
  std::optional<Bytes> result;
  queue_->sync([&] {
    UInt32 length = 0;
    void* data = nullptr;
    OSStatus status = SecKeychainItemCopyContent(itemRef_.load(), &itemClass_, nullptr, &length, &data);
    if (status != errSecSuccess || data == nullptr) return;
    const ContentHandBack handBack(data);
    const auto* p = static_cast<const std::uint8_t*>(data);
    // A secret too large to copy is no secret to hand out: null, as for any
    // read that fails; no exception leaves the item.
    try {
      result.emplace(p, p + length);
    } catch (const std::bad_alloc&) {
      result.reset();
    }
  });
  return result;
}

std::optional<std::string> KeltoUtilitiesKeychainItem::contentString() {
  std::optional<Bytes> bytes = content();
  if (!bytes) return std::nullopt;
  // The decoded copy is the caller's; the library's own copy is wiped.
  const WipeOnExit wipeBytes(*bytes);
  if (!keychain::isValidUtf8(*bytes)) return std::nullopt;
  try {
    return std::string(bytes->begin(), bytes->end());
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

void KeltoUtilitiesKeychainItem::setContent(std::span<const std::uint8_t> secret) {
  if (secret.size() > std::numeric_limits<UInt32>::max()) return;
  queue_->sync([&] {
    SecKeychainItemModifyContent(itemRef_.load(), nullptr, static_cast<UInt32>(secret.size()), secret.data());
  });
}

void KeltoUtilitiesKeychainItem::setContentString(std::string_view secret) {
  Bytes bytes = private_safelyEncodeString(secret);
  const WipeOnExit wipeBytes(bytes);
  setContent(bytes);
}

bool KeltoUtilitiesKeychainItem::writeContent(std::span<const std::uint8_t> secret) {
  if (secret.size() > std::numeric_limits<UInt32>::max()) return false;
  if (itemRef_.load() == nullptr) return false;
  OSStatus status = errSecInvalidItemRef;
  queue_->sync([&] {
    status = SecKeychainItemModifyContent(itemRef_.load(), nullptr, static_cast<UInt32>(secret.size()), secret.data());
  });
  return status == errSecSuccess;
}

bool KeltoUtilitiesKeychainItem::writeContentString(std::string_view secret) {
  Bytes bytes = private_safelyEncodeString(secret);
  const WipeOnExit wipeBytes(bytes);
  return writeContent(bytes);
}

bool KeltoUtilitiesKeychainItem::removeFromKeychain() {
  if (itemRef_.load() == nullptr) return false;
  bool deleted = false;
  queue_->sync([&] {
    SecKeychainItemRef ref = itemRef_.load();
    if (ref == nullptr) return;
    if (SecKeychainItemDelete(ref) != errSecSuccess) return;
    CFRelease(ref);
    itemRef_.store(nullptr);
    deleted = true;
  });
  return deleted;
}

void KeltoUtilitiesKeychainItem::deleteFromKeychain() {
  if (itemRef_.load() == nullptr) return;
  queue_->sync([&] {
    SecKeychainItemRef ref = itemRef_.load();
    if (ref == nullptr) return;
    SecKeychainItemDelete(ref);
    CFRelease(ref);
    itemRef_.store(nullptr);
  });
}
