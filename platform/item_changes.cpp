// Changing and deleting an item. Every change that writes something moves
// 'mdat' to now, unless the change writes 'mdat' itself.
#include "platform/item_attributes.h"
#include "platform/keychain_and_item_refs.h"
#include "platform/platform_services.h"
#include "platform/unlock_hook.h"

#include <span>

namespace kelto::platform {

namespace {

// Changes or deletes the item behind a reference, in the store which that reference holds. Both
// modify functions go through modify and differ in how they decide whether the secret is written.
// The input is checked and copied before the store is called, so a bad record changes nothing.
// Store calls run inside withUnlockHook.
OSStatus modify(SecKeychainItemRef itemRef, const SecKeychainAttributeList* attrList, bool writeSecret,
                UInt32 length, const void* data) {
  auto* item = asItem(itemRef);
  if (item == nullptr) return errSecInvalidItemRef;
  std::vector<Attribute> attributes;
  if (OSStatus status = attributesOf(attrList, &attributes); status != errSecSuccess) return status;
  if (length != 0 && data == nullptr) return errSecParam;
  std::span<const std::uint8_t> secret(static_cast<const std::uint8_t*>(data), data == nullptr ? 0 : length);
  // An empty change gets no stamp. The writes check keeps a caller's own date from being joined by
  // a second record of the same tag.
  if ((!attributes.empty() || writeSecret) && !writes(attributes, kSecModDateItemAttr))
    attributes.push_back({kSecModDateItemAttr, nowDateText()});
  return withUnlockHook(item->store,
                        [&] { return item->store->modifyItem(item->id, attributes, writeSecret ? &secret : nullptr); });
}

}  // namespace

// Null data leaves the secret alone; non-null data with length 0 writes an empty one.
OSStatus PlatformServices::itemModifyAttributesAndData(SecKeychainItemRef itemRef,
                                                       const SecKeychainAttributeList* attrList, UInt32 length,
                                                       const void* data) {
  return modify(itemRef, attrList, data != nullptr, length, data);
}

// The secret is written on every call, so null data with length 0 empties it.
OSStatus PlatformServices::itemModifyContent(SecKeychainItemRef itemRef, const SecKeychainAttributeList* attrList,
                                             UInt32 length, const void* data) {
  return modify(itemRef, attrList, true, length, data);
}

OSStatus PlatformServices::itemDelete(SecKeychainItemRef itemRef) {
  auto* item = asItem(itemRef);
  if (item == nullptr) return errSecInvalidItemRef;
  return withUnlockHook(item->store, [&] { return item->store->deleteItem(item->id); });
}

}  // namespace kelto::platform
