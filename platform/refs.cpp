// Counting references, and the keychain reference an item reference leads to.
#include "platform/refs.h"

#include "platform/keychain_and_item_refs.h"
#include "platform/platform_services.h"

namespace kelto::platform {

CFTypeRef PlatformServices::retain(CFTypeRef ref) {
  if (ref == nullptr) return nullptr;
  // The cast from void pointer works only because references are handed out as RefObject
  // addresses, whatever the derived type.
  static_cast<RefObject*>(const_cast<void*>(ref))->retain();
  return ref;
}

void PlatformServices::release(CFTypeRef ref) {
  if (ref == nullptr) return;
  auto* obj = static_cast<RefObject*>(const_cast<void*>(ref));
  // With a count of 2 this only drops to 1; from 1, a single caller sees true and deletes through
  // the virtual destructor.
  if (obj->release()) delete obj;
}

CFIndex PlatformServices::retainCount(CFTypeRef ref) {
  if (ref == nullptr) return 0;
  // A snapshot: other threads may change the count before the caller reads it.
  return static_cast<const RefObject*>(ref)->count();
}

OSStatus PlatformServices::itemCopyKeychain(SecKeychainItemRef itemRef, SecKeychainRef* keychainRef) {
  if (keychainRef == nullptr) return errSecParam;
  *keychainRef = nullptr;
  // The output is already null here, so a refused item leaves no stale reference.
  auto* item = asItem(itemRef);
  if (item == nullptr) return errSecInvalidItemRef;
  *keychainRef = newKeychainRef(item->store);
  return errSecSuccess;
}

}  // namespace kelto::platform
