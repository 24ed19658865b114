// Attribute records in and out of the keychain-services functions.
#include "platform/item_attributes.h"

#include "platform/handed_out_memory.h"

#include <chrono>
#include <ctime>

namespace kelto::platform {

// Converts between the attribute records of callers and the Bytes values that stores take and
// return, and makes the text used for item dates. On the way in, attributesOf checks each record's
// tag and copies its value through bytesOf, so nothing points into the caller's memory afterwards.
// On the way out, handOutAttributes builds a new list and lets fillRecords give the records their
// value blocks. Values are paired with records by position, so both must come in the same order
// and number.
Bytes nowDateText() {
  // The precise clock: time() reads the kernel's coarse one, which may still
  // show the last second a few milliseconds into the next, so an item would
  // be dated before a moment its caller had already read.
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
  // strftime's count leaves out the terminating null, so the value is 15 bytes, such as
  // 20240305070911Z.
  return Bytes(text, text + n);
}

OSStatus bytesOf(UInt32 length, const void* data, Bytes* out) {
  if (length != 0 && data == nullptr) return errSecParam;
  const auto* p = static_cast<const std::uint8_t*>(data);
  out->assign(p, p + length);
  return errSecSuccess;
}

OSStatus attributesOf(const SecKeychainAttributeList* list, std::vector<Attribute>* out) {
  out->clear();
  if (list == nullptr) return errSecSuccess;
  if (list->count != 0 && list->attr == nullptr) return errSecParam;
  out->reserve(list->count);
  for (UInt32 i = 0; i < list->count; ++i) {
    const SecKeychainAttribute& record = list->attr[i];
    if (!isGenericPasswordAttribute(record.tag)) return errSecNoSuchAttr;
    Attribute a{record.tag, {}};
    if (OSStatus status = bytesOf(record.length, record.data, &a.value); status != errSecSuccess) return status;
    out->push_back(std::move(a));
  }
  return errSecSuccess;
}

bool writes(const std::vector<Attribute>& attributes, SecKeychainAttrType tag) {
  for (const auto& a : attributes)
    if (a.tag == tag) return true;
  return false;
}

OSStatus fillRecords(SecKeychainAttributeList* list, const std::vector<Bytes>& values) {
  for (UInt32 i = 0; i < list->count; ++i) {
    const Bytes& value = values[i];
    // An empty value gets no block: its record ends with length 0 and null data, which the Free
    // functions accept. Hence a null block means failure only for a non-empty value.
    void* block = value.empty() ? nullptr : copyToBlock(value.data(), value.size());
    if (!value.empty() && block == nullptr) {
      // Undoes the records already filled. If the third of three copies fails, i is 2 and records
      // 0 and 1 are freed and cleared.
      for (UInt32 j = 0; j < i; ++j) {
        freeBlock(list->attr[j].data);
        list->attr[j].data = nullptr;
        list->attr[j].length = 0;
      }
      return errSecAllocate;
    }
    list->attr[i].length = static_cast<UInt32>(value.size());
    list->attr[i].data = block;
  }
  return errSecSuccess;
}

OSStatus handOutAttributes(std::span<const SecKeychainAttrType> tags, const std::vector<Bytes>& values,
                           SecKeychainAttributeList** out) {
  *out = nullptr;
  void* block = allocateBlock(sizeof(SecKeychainAttributeList) + tags.size() * sizeof(SecKeychainAttribute));
  if (block == nullptr) return errSecAllocate;
  auto* list = static_cast<SecKeychainAttributeList*>(block);
  list->count = static_cast<UInt32>(tags.size());
  list->attr = reinterpret_cast<SecKeychainAttribute*>(list + 1);
  for (std::size_t i = 0; i < tags.size(); ++i) list->attr[i] = {tags[i], 0, nullptr};
  if (OSStatus status = fillRecords(list, values); status != errSecSuccess) {
    // fillRecords has already freed its value blocks, so just the list block is left.
    freeBlock(block);
    return status;
  }
  *out = list;
  return errSecSuccess;
}

}  // namespace kelto::platform
