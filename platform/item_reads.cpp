// Reading an item: its attributes, its secret, or both, handed out in blocks
// that only the matching Free function takes back (handed_out_memory.cpp).
#include "platform/handed_out_memory.h"
#include "platform/item_attributes.h"
#include "platform/keychain_and_item_refs.h"
#include "platform/platform_services.h"
#include "platform/unlock_hook.h"
#include "platform/secure_bytes.h"

namespace kelto::platform {

// Reads an item's attributes and secret from its store and hands them to the caller as blocks.
// Both functions clear the data outputs, check the arguments, collect the wanted tags, and make
// one copyItem call inside withUnlockHook. They differ in who owns the list:
// itemCopyAttributesAndData makes a new one, while itemCopyContent fills the caller's records. If
// a later allocation fails, the blocks made so far are freed before returning.
OSStatus PlatformServices::itemCopyAttributesAndData(SecKeychainItemRef itemRef, SecKeychainAttributeInfo* info,
                                                     SecItemClass* itemClass, SecKeychainAttributeList** attrList,
                                                     UInt32* length, void** outData) {
  if (attrList != nullptr) *attrList = nullptr;
  if (outData != nullptr) *outData = nullptr;
  if (length != nullptr) *length = 0;
  auto* item = asItem(itemRef);
  if (item == nullptr) return errSecInvalidItemRef;
  // The secret's pointer and its length are asked for together or not at all.
  if ((length == nullptr) != (outData == nullptr)) return errSecParam;
  if (info != nullptr && info->count != 0 && info->tag == nullptr) return errSecParam;
  // Requested tags need somewhere to put the list. The reverse is allowed: attrList without info
  // gets a null list.
  if (info != nullptr && attrList == nullptr) return errSecParam;
  std::vector<SecKeychainAttrType> tags;
  if (info != nullptr) tags.assign(info->tag, info->tag + info->count);
  // Attributes and secret of one state of the item.
  std::vector<Bytes> values;
  SecureBytes secret;
  if (OSStatus status = withUnlockHook(item->store, [&] {
        return item->store->copyItem(item->id, tags, &values, outData != nullptr ? &secret : nullptr);
      });
      status != errSecSuccess)
    return status;
  SecKeychainAttributeList* list = nullptr;
  if (info != nullptr)
    if (OSStatus status = handOutAttributes(tags, values, &list); status != errSecSuccess) return status;
  if (outData != nullptr) {
    // An empty secret still yields a non-null block, so null here means that memory is short.
    void* data = copyToBlock(secret.data(), secret.size());
    if (data == nullptr) {
      // Frees the list and its values, or does nothing when no list was made. *attrList is still
      // null, so the caller never sees the freed list.
      itemFreeAttributesAndData(list, nullptr);
      return errSecAllocate;
    }
    *outData = data;
    *length = static_cast<UInt32>(secret.size());
  }
  if (itemClass != nullptr) *itemClass = kSecGenericPasswordItemClass;
  if (attrList != nullptr) *attrList = list;
  return errSecSuccess;
}

// The tags in the caller's records choose what is read; their lengths and data are outputs and are
// overwritten without being read.
OSStatus PlatformServices::itemCopyContent(SecKeychainItemRef itemRef, SecItemClass* itemClass,
                                           SecKeychainAttributeList* attrList, UInt32* length, void** outData) {
  if (outData != nullptr) *outData = nullptr;
  if (length != nullptr) *length = 0;
  auto* item = asItem(itemRef);
  if (item == nullptr) return errSecInvalidItemRef;
  if ((length == nullptr) != (outData == nullptr)) return errSecParam;
  if (attrList != nullptr && attrList->count != 0 && attrList->attr == nullptr) return errSecParam;
  std::vector<SecKeychainAttrType> tags;
  if (attrList != nullptr)
    for (UInt32 i = 0; i < attrList->count; ++i) tags.push_back(attrList->attr[i].tag);
  // Attributes and secret of one state of the item; with nothing to read it
  // still answers for the item, so a deleted one is refused.
  std::vector<Bytes> values;
  SecureBytes secret;
  if (OSStatus status = withUnlockHook(item->store, [&] {
        return item->store->copyItem(item->id, tags, &values, outData != nullptr ? &secret : nullptr);
      });
      status != errSecSuccess)
    return status;
  // Also covers a null attrList, which leaves tags empty; fillRecords would dereference it.
  if (!tags.empty()) {
    if (OSStatus status = fillRecords(attrList, values); status != errSecSuccess) return status;
  }
  if (outData != nullptr) {
    void* data = copyToBlock(secret.data(), secret.size());
    if (data == nullptr) {
      // Frees the values just filled and resets those records to null and 0, leaving the list
      // itself with the caller.
      itemFreeContent(attrList, nullptr);
      return errSecAllocate;
    }
    *outData = data;
    *length = static_cast<UInt32>(secret.size());
  }
  if (itemClass != nullptr) *itemClass = kSecGenericPasswordItemClass;
  return errSecSuccess;
}

}  // namespace kelto::platform
