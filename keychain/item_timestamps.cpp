// The item's creation and modification dates.
#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>

#include "keychain/date_text.h"

using namespace kelto;

// Reads one date attribute on the item's queue and converts its text to a UTC instant; the two
// public getters differ only in the tag. The keychain fills in the record's data and length, and
// the result is null if the read fails, no data comes back or the six fields cannot be read.
std::optional<std::chrono::sys_seconds> KeltoUtilitiesKeychainItem::readDate(SecKeychainAttrType tag) {
  std::optional<std::chrono::sys_seconds> result;
  queue_->sync([&] {
    SecKeychainAttribute record{tag, 0, nullptr};
    SecKeychainAttributeList list{1, &record};
    OSStatus status = SecKeychainItemCopyContent(itemRef_.load(), &itemClass_, &list, nullptr, nullptr);
    if (status != errSecSuccess) return;
    if (record.data != nullptr) {
      if (auto fields = keychain::readDateFields(static_cast<const std::uint8_t*>(record.data), record.length))
        result = keychain::instantOfDateFields(*fields);
    }
    // The text is parsed in place, so the record's memory may be freed only now; unparsable text
    // gets here too.
    SecKeychainItemFreeContent(&list, nullptr);
  });
  return result;
}

std::optional<std::chrono::sys_seconds> KeltoUtilitiesKeychainItem::creationDate() {
  return readDate(kSecCreationDateItemAttr);
}

std::optional<std::chrono::sys_seconds> KeltoUtilitiesKeychainItem::modificationDate() {
  return readDate(kSecModDateItemAttr);
}
