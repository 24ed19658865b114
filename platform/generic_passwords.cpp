// Finding and adding generic passwords by service and account.
//
// A find goes through the stores to search in order and answers the first
// match of the first store that has one; an add stamps 'cdat' and 'mdat' with
// the same time. Both adds reach their store through storeForAdd, which
// creates the default keychain on its first add (platform/default_keychains.h).
#include "platform/generic_passwords.h"

#include "platform/default_keychains.h"
#include "platform/handed_out_memory.h"
#include "platform/item_attributes.h"
#include "platform/keychain_and_item_refs.h"
#include "platform/platform_services.h"
#include "platform/unlock_hook.h"
#include "platform/secure_bytes.h"

#include <span>
#include <utility>

namespace kelto::platform {

OSStatus PlatformServices::findGenericPassword(CFTypeRef keychainOrArray, UInt32 serviceNameLength,
                                               const char* serviceName, UInt32 accountNameLength,
                                               const char* accountName, UInt32* passwordLength,
                                               void** passwordData, SecKeychainItemRef* itemRef) {
  if ((passwordLength == nullptr) != (passwordData == nullptr)) return errSecParam;
  if (itemRef != nullptr) *itemRef = nullptr;
  if (passwordData != nullptr) {
    *passwordData = nullptr;
    *passwordLength = 0;
  }
  Query query;
  if (serviceName != nullptr) {
    query.push_back({kSecServiceItemAttr, {}});
    bytesOf(serviceNameLength, serviceName, &query.back().value);
  } else if (serviceNameLength != 0) {
    return errSecParam;
  }
  if (accountName != nullptr) {
    query.push_back({kSecAccountItemAttr, {}});
    bytesOf(accountNameLength, accountName, &query.back().value);
  } else if (accountNameLength != 0) {
    return errSecParam;
  }
  std::vector<std::shared_ptr<KeychainStore>> stores;
  if (OSStatus status = searchStores(keychainOrArray, &stores); status != errSecSuccess) return status;
  for (auto& store : stores) {
    // The item and its secret of one state: never the secret of an item
    // renamed away between the two.
    ItemId id = 0;
    SecureBytes secret;
    if (OSStatus status = withUnlockHook(
            store, [&] { return store->findFirst(query, &id, passwordData != nullptr ? &secret : nullptr); });
        status != errSecSuccess)
      return status;
    if (id == 0) continue;
    if (passwordData != nullptr) {
      void* block = copyToBlock(secret.data(), secret.size());
      if (block == nullptr) return errSecAllocate;
      *passwordData = block;
      *passwordLength = static_cast<UInt32>(secret.size());
    }
    if (itemRef != nullptr) *itemRef = newItemRef(store, id);
    return errSecSuccess;
  }
  return errSecItemNotFound;
}

OSStatus PlatformServices::addGenericPassword(SecKeychainRef keychain, UInt32 serviceNameLength,
                                              const char* serviceName, UInt32 accountNameLength,
                                              const char* accountName, UInt32 passwordLength,
                                              const void* passwordData, SecKeychainItemRef* itemRef) {
  if (itemRef != nullptr) *itemRef = nullptr;
  std::vector<Attribute> attributes(2);
  attributes[0].tag = kSecServiceItemAttr;
  attributes[1].tag = kSecAccountItemAttr;
  if (OSStatus status = bytesOf(serviceNameLength, serviceName, &attributes[0].value); status != errSecSuccess)
    return status;
  if (OSStatus status = bytesOf(accountNameLength, accountName, &attributes[1].value); status != errSecSuccess)
    return status;
  if (passwordLength != 0 && passwordData == nullptr) return errSecParam;
  std::shared_ptr<KeychainStore> store;
  if (OSStatus status = storeForAdd(keychain, &store); status != errSecSuccess) return status;
  Bytes now = nowDateText();
  attributes.push_back({kSecCreationDateItemAttr, now});
  attributes.push_back({kSecModDateItemAttr, now});
  std::span<const std::uint8_t> secret(static_cast<const std::uint8_t*>(passwordData),
                                       passwordData == nullptr ? 0 : passwordLength);
  ItemId id = 0;
  if (OSStatus status = withUnlockHook(store, [&] { return store->addItem(attributes, secret, &id); });
      status != errSecSuccess)
    return status;
  if (itemRef != nullptr) *itemRef = newItemRef(std::move(store), id);
  return errSecSuccess;
}

OSStatus createGenericPassword(const SecKeychainAttributeList* attrList, UInt32 length, const void* data,
                               SecKeychainRef keychainRef, const AddOptions& options, SecKeychainItemRef* itemRef) {
  if (itemRef != nullptr) *itemRef = nullptr;
  if (length != 0 && data == nullptr) return errSecParam;
  std::vector<Attribute> attributes;
  if (OSStatus status = attributesOf(attrList, &attributes); status != errSecSuccess) return status;
  std::shared_ptr<KeychainStore> store;
  if (OSStatus status = storeForAdd(keychainRef, &store); status != errSecSuccess) return status;
  // The dates go first, so a 'cdat' or 'mdat' of the list (the last record of
  // a tag wins) is kept as given.
  Bytes now = nowDateText();
  attributes.insert(attributes.begin(), {{kSecCreationDateItemAttr, now}, {kSecModDateItemAttr, now}});
  // Every item has a service and an account: empty unless the list names them.
  for (auto tag : {kSecServiceItemAttr, kSecAccountItemAttr})
    if (!writes(attributes, tag)) attributes.insert(attributes.begin(), Attribute{tag, {}});
  std::span<const std::uint8_t> secret(static_cast<const std::uint8_t*>(data), data == nullptr ? 0 : length);
  ItemId id = 0;
  if (OSStatus status = withUnlockHook(store, [&] { return store->addItem(attributes, options, secret, &id); });
      status != errSecSuccess)
    return status;
  if (itemRef != nullptr) *itemRef = newItemRef(std::move(store), id);
  return errSecSuccess;
}

OSStatus PlatformServices::itemCreateFromContent(SecItemClass itemClass, SecKeychainAttributeList* attrList,
                                                UInt32 length, const void* data, SecKeychainRef keychainRef,
                                                const void* initialAccess, SecKeychainItemRef* itemRef) {
  if (itemRef != nullptr) *itemRef = nullptr;
  if (initialAccess != nullptr) return errSecParam;
  if (itemClass != kSecGenericPasswordItemClass) return errSecNoSuchClass;
  return createGenericPassword(attrList, length, data, keychainRef, AddOptions{}, itemRef);
}

OSStatus PlatformServices::setGenericPassword(SecKeychainRef keychain, UInt32 serviceNameLength,
                                              const char* serviceName, UInt32 accountNameLength,
                                              const char* accountName, UInt32 passwordLength,
                                              const void* passwordData, const SecKeychainAttributeList* attrList,
                                              SecKeychainItemRef* itemRef) {
  if (itemRef != nullptr) *itemRef = nullptr;
  std::vector<Attribute> attributes(2);
  attributes[0].tag = kSecServiceItemAttr;
  attributes[1].tag = kSecAccountItemAttr;
  if (OSStatus status = bytesOf(serviceNameLength, serviceName, &attributes[0].value); status != errSecSuccess)
    return status;
  if (OSStatus status = bytesOf(accountNameLength, accountName, &attributes[1].value); status != errSecSuccess)
    return status;
  if (passwordLength != 0 && passwordData == nullptr) return errSecParam;
  std::vector<Attribute> given;
  if (OSStatus status = attributesOf(attrList, &given); status != errSecSuccess) return status;
  if (writes(given, kSecServiceItemAttr) || writes(given, kSecAccountItemAttr)) return errSecParam;
  std::shared_ptr<KeychainStore> store;
  if (OSStatus status = storeForAdd(keychain, &store); status != errSecSuccess) return status;
  // 'mdat' goes first, so one the list gives is kept as given; 'cdat' is
  // written only when the item is new (and the list names none).
  Bytes now = nowDateText();
  attributes.push_back({kSecModDateItemAttr, now});
  attributes.insert(attributes.end(), given.begin(), given.end());
  std::span<const std::uint8_t> secret(static_cast<const std::uint8_t*>(passwordData),
                                       passwordData == nullptr ? 0 : passwordLength);
  ItemId id = 0;
  bool added = false;
  if (OSStatus status = withUnlockHook(store, [&] { return store->setItem(attributes, secret, now, &id, &added); });
      status != errSecSuccess)
    return status;
  if (itemRef != nullptr) *itemRef = newItemRef(std::move(store), id);
  return errSecSuccess;
}

}  // namespace kelto::platform
