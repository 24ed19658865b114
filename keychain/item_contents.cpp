// The whole item in one read: its tags, its named attributes and, when
// asked, its secret, of one state of it.
#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>

#include <limits>
#include <new>

using namespace kelto;

std::optional<KeltoUtilitiesKeychainItem::Contents> KeltoUtilitiesKeychainItem::contents(
    std::span<const SecKeychainAttrType> tags, bool withSecret) {
  if (tags.size() > std::numeric_limits<UInt32>::max()) return std::nullopt;
  std::optional<Contents> result;
  queue_->sync([&] {
    std::vector<UInt32> tagArray(tags.begin(), tags.end()), formats(tags.size(), 0);
    SecKeychainAttributeInfo info{static_cast<UInt32>(tags.size()), tagArray.data(), formats.data()};
    SecKeychainAttributeList* list = nullptr;
    KeltoNamedAttributeList* named = nullptr;
    UInt32 length = 0;
    void* data = nullptr;
    const OSStatus status = KeltoKeychainItemCopyAttributesNamedAndData(
        itemRef_.load(), &info, &list, &named, withSecret ? &length : nullptr, withSecret ? &data : nullptr);
    if (status != errSecSuccess) return;
    // The platform's copies go back inside this task, also when a copy of
    // them cannot be made (null, as for any read that fails).
    try {
      Contents read;
      read.values.reserve(list->count);
      for (UInt32 i = 0; i < list->count; ++i) {
        const auto* p = static_cast<const std::uint8_t*>(list->attr[i].data);
        read.values.emplace_back(p, p + list->attr[i].length);
      }
      read.named.reserve(named->count);
      for (UInt32 i = 0; i < named->count; ++i) {
        const auto* p = static_cast<const std::uint8_t*>(named->attributes[i].value);
        read.named.emplace_back(named->attributes[i].name, Bytes(p, p + named->attributes[i].length));
      }
      if (withSecret) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        read.secret.emplace(p, p + length);
      }
      if (read.values.size() == tags.size()) result = std::move(read);
    } catch (const std::bad_alloc&) {
      result.reset();
    }
    SecKeychainItemFreeAttributesAndData(list, data);
    KeltoNamedAttributeListFree(named);
  });
  return result;
}
