// The item's secret and its deletion.
#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>

#include "keychain/text_encoding.h"
#include "keychain/wipe.h"

#include <limits>

using namespace kelto;

std::optional<KeltoUtilitiesKeychainItem::Bytes> KeltoUtilitiesKeychainItem::content() {
  std::optional<Bytes> result;
  queue_->sync([&] {
    UInt32 length = 0;
    void* data = nullptr;
    OSStatus status = SecKeychainItemCopyContent(itemRef_.load(), &itemClass_, nullptr, &length, &data);
    if (status != errSecSuccess || data == nullptr) return;
    const auto* p = static_cast<const std::uint8_t*>(data);
    result.emplace(p, p + length);
    SecKeychainItemFreeContent(nullptr, data);
  });
  return result;
}

std::optional<std::string> KeltoUtilitiesKeychainItem::contentString() {
  std::optional<Bytes> bytes = content();
  if (!bytes) return std::nullopt;
  std::optional<std::string> text;
  if (keychain::isValidUtf8(*bytes)) text.emplace(bytes->begin(), bytes->end());
  // The decoded copy is the caller's; the library's own copy is wiped.
  keychain::wipe(*bytes);
  return text;
}

void KeltoUtilitiesKeychainItem::setContent(std::span<const std::uint8_t> secret) {
  if (secret.size() > std::numeric_limits<UInt32>::max()) return;
  queue_->sync([&] {
    SecKeychainItemModifyContent(itemRef_.load(), nullptr, static_cast<UInt32>(secret.size()), secret.data());
  });
}

void KeltoUtilitiesKeychainItem::setContentString(std::string_view secret) {
  Bytes bytes = private_safelyEncodeString(secret);
  setContent(bytes);
  keychain::wipe(bytes);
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
