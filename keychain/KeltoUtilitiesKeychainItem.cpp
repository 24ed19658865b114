// The item object and its attribute engine: construction, end, attributes:,
// setAttributes:toValues:, the single-attribute readers and the stored form of
// text.
#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>

#include "keychain/tag_buffer.h"
#include "keychain/text_encoding.h"

#include <cstring>
#include <limits>

using namespace kelto;

// Wraps one keychain item reference and carries reads and writes of its attributes through a
// serial queue. Callers name attributes by byte buffers whose first four bytes become the native
// tag; arguments are checked first, then the keychain call runs inside queue_->sync and its
// outcome leaves through a captured local. stringAttribute and dataAttribute ask attributes() for
// a single tag, and private_safelyEncodeString prepares text for writing.
KeltoUtilitiesKeychainItem::KeltoUtilitiesKeychainItem(SecKeychainItemRef itemRef, SecItemClass itemClass,
                                                       std::shared_ptr<SerialQueue> queue)
    : itemRef_(itemRef), itemClass_(itemClass), queue_(std::move(queue)) {
  if (itemRef != nullptr) CFRetain(itemRef);
  if (!queue_) queue_ = SerialQueue::create("KeltoUtilitiesKeychainItem");
}

KeltoUtilitiesKeychainItem::~KeltoUtilitiesKeychainItem() {
  // The reference is null here once deleteFromKeychain has released it and stored null, so the
  // test prevents a second release.
  if (SecKeychainItemRef ref = itemRef_.load(); ref != nullptr) CFRelease(ref);
}

std::optional<std::vector<KeltoUtilitiesKeychainItem::Bytes>> KeltoUtilitiesKeychainItem::attributes(
    std::span<const Bytes> tags) {
  std::optional<std::vector<Bytes>> result;
  if (tags.size() > std::numeric_limits<UInt32>::max()) return result;
  // The task copies exactly four bytes from each tag, so a shorter one refuses the whole read;
  // bytes after the fourth are ignored.
  for (const auto& tag : tags)
    if (tag.size() < 4) return result;
  queue_->sync([&] {
    const auto n = static_cast<UInt32>(tags.size());
    std::vector<UInt32> tagArray(n), formats(n, 0);
    for (UInt32 i = 0; i < n; ++i) std::memcpy(&tagArray[i], tags[i].data(), 4);
    SecKeychainAttributeInfo info{n, tagArray.data(), formats.data()};
    SecKeychainAttributeList* list = nullptr;
    // The null length and data outputs leave the secret unread.
    OSStatus status = SecKeychainItemCopyAttributesAndData(itemRef_.load(), &info, nullptr, &list, nullptr, nullptr);
    if (status != errSecSuccess) return;
    std::vector<Bytes> values;
    if (list != nullptr) {
      values.reserve(list->count);
      for (UInt32 i = 0; i < list->count; ++i) {
        const auto* p = static_cast<const std::uint8_t*>(list->attr[i].data);
        // A record without data becomes an empty value instead of being skipped, so later values
        // keep their positions.
        values.emplace_back(p, p + (p == nullptr ? 0 : list->attr[i].length));
      }
    }
    // The values are copied before the list is freed, and a failing free leaves the result null.
    if (SecKeychainItemFreeAttributesAndData(list, nullptr) == errSecSuccess) result = std::move(values);
  });
  return result;
}

bool KeltoUtilitiesKeychainItem::setAttributes(std::span<const Bytes> tags, std::span<const Bytes> values) {
  if (tags.size() != values.size()) return false;
  if (tags.size() > std::numeric_limits<UInt32>::max()) return false;
  // Every pair is checked before anything is written, so one bad entry refuses the whole call.
  for (std::size_t i = 0; i < tags.size(); ++i)
    if (tags[i].size() < 4 || values[i].size() > std::numeric_limits<UInt32>::max()) return false;
  bool result = false;
  queue_->sync([&] {
    const auto n = static_cast<UInt32>(tags.size());
    std::vector<SecKeychainAttribute> records(n);
    for (UInt32 i = 0; i < n; ++i) {
      SecKeychainAttrType tag = 0;
      std::memcpy(&tag, tags[i].data(), 4);
      records[i] = attributeFromBytes(tag, values[i]);
    }
    SecKeychainAttributeList list = attributeListOf(records);
    // Length 0 with null data changes the attributes and leaves the secret as it is.
    OSStatus status = SecKeychainItemModifyAttributesAndData(itemRef_.load(), &list, 0, nullptr);
    result = status == errSecSuccess;
  });
  return result;
}

std::optional<std::string> KeltoUtilitiesKeychainItem::stringAttribute(SecKeychainAttrType tag) {
  const Bytes tags[] = {keychain::tagBuffer(tag)};
  auto values = attributes(tags);
  if (!values || values->size() != 1) return std::nullopt;
  const Bytes& value = values->front();
  // UTF-8 has to be tried first because Mac OS Roman accepts every byte: a lone 0x8E is not UTF-8
  // and becomes "é".
  if (keychain::isValidUtf8(value)) return std::string(value.begin(), value.end());
  return keychain::macRomanToUtf8(value);
}

std::optional<KeltoUtilitiesKeychainItem::Bytes> KeltoUtilitiesKeychainItem::dataAttribute(SecKeychainAttrType tag) {
  const Bytes tags[] = {keychain::tagBuffer(tag)};
  auto values = attributes(tags);
  if (!values || values->size() != 1) return std::nullopt;
  return std::move(values->front());
}

KeltoUtilitiesKeychainItem::Bytes KeltoUtilitiesKeychainItem::private_safelyEncodeString(std::string_view text) {
  // Invalid UTF-8 gives the same empty result as empty text, so a caller cannot tell the two
  // apart.
  if (!keychain::isValidUtf8(text)) return {};
  return Bytes(text.begin(), text.end());
}
