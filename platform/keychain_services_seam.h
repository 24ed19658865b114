// The seam below the keychain-services functions.
//
// KELTO_KEYCHAIN_SERVICES is the one list of the calls that go through the
// seam. From it come the pure virtual calls of KeychainServices, the forwarding
// calls of KeychainServicesWrapper, the calls the real implementation defines
// (platform/platform_services.h) and the exported functions of
// <KeltoUtilities/KeychainServices.h> that forward to whatever services are
// installed (platform/keychain_services_entry_points.cpp). Adding a call means:
// its declaration in the public header, its line here, its body in the real
// implementation.
//
// Keychain code above never sees this seam; it calls the functions by their
// platform names. Nothing here leaves the shared library: the tests, which
// install doubles, link the static copy of the layers.
//
// Threads: the installed services are called from any thread; install and
// restore them while no call is running.
#pragma once

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>

namespace kelto::platform {

// X(result, call, exported function, (parameters), (arguments)): one line a call.
#define KELTO_KEYCHAIN_SERVICES(X)                                                                                \
  X(CFTypeRef, retain, CFRetain, (CFTypeRef ref), (ref))                                                          \
  X(void, release, CFRelease, (CFTypeRef ref), (ref))                                                             \
  X(CFIndex, retainCount, CFGetRetainCount, (CFTypeRef ref), (ref))                                               \
  X(OSStatus, findGenericPassword, SecKeychainFindGenericPassword,                                                \
    (CFTypeRef keychainOrArray, UInt32 serviceNameLength, const char* serviceName, UInt32 accountNameLength,      \
     const char* accountName, UInt32* passwordLength, void** passwordData, SecKeychainItemRef* itemRef),          \
    (keychainOrArray, serviceNameLength, serviceName, accountNameLength, accountName, passwordLength,             \
     passwordData, itemRef))                                                                                      \
  X(OSStatus, addGenericPassword, SecKeychainAddGenericPassword,                                                  \
    (SecKeychainRef keychain, UInt32 serviceNameLength, const char* serviceName, UInt32 accountNameLength,        \
     const char* accountName, UInt32 passwordLength, const void* passwordData, SecKeychainItemRef* itemRef),      \
    (keychain, serviceNameLength, serviceName, accountNameLength, accountName, passwordLength, passwordData,      \
     itemRef))                                                                                                    \
  X(OSStatus, itemCreateFromContent, SecKeychainItemCreateFromContent,                                            \
    (SecItemClass itemClass, SecKeychainAttributeList* attrList, UInt32 length, const void* data,                 \
     SecKeychainRef keychainRef, const void* initialAccess, SecKeychainItemRef* itemRef),                         \
    (itemClass, attrList, length, data, keychainRef, initialAccess, itemRef))                                     \
  X(OSStatus, searchCreateFromAttributes, SecKeychainSearchCreateFromAttributes,                                  \
    (CFTypeRef keychainOrArray, SecItemClass itemClass, const SecKeychainAttributeList* attrList,                 \
     SecKeychainSearchRef* searchRef),                                                                            \
    (keychainOrArray, itemClass, attrList, searchRef))                                                            \
  X(OSStatus, searchCopyNext, SecKeychainSearchCopyNext,                                                          \
    (SecKeychainSearchRef searchRef, SecKeychainItemRef* itemRef), (searchRef, itemRef))                          \
  X(OSStatus, itemCopyAttributesAndData, SecKeychainItemCopyAttributesAndData,                                    \
    (SecKeychainItemRef itemRef, SecKeychainAttributeInfo* info, SecItemClass* itemClass,                         \
     SecKeychainAttributeList** attrList, UInt32* length, void** outData),                                        \
    (itemRef, info, itemClass, attrList, length, outData))                                                        \
  X(OSStatus, itemFreeAttributesAndData, SecKeychainItemFreeAttributesAndData,                                    \
    (SecKeychainAttributeList* attrList, void* data), (attrList, data))                                           \
  X(OSStatus, itemModifyAttributesAndData, SecKeychainItemModifyAttributesAndData,                                \
    (SecKeychainItemRef itemRef, const SecKeychainAttributeList* attrList, UInt32 length, const void* data),      \
    (itemRef, attrList, length, data))                                                                            \
  X(OSStatus, itemCopyContent, SecKeychainItemCopyContent,                                                        \
    (SecKeychainItemRef itemRef, SecItemClass* itemClass, SecKeychainAttributeList* attrList, UInt32* length,     \
     void** outData),                                                                                             \
    (itemRef, itemClass, attrList, length, outData))                                                              \
  X(OSStatus, itemFreeContent, SecKeychainItemFreeContent, (SecKeychainAttributeList* attrList, void* data),      \
    (attrList, data))                                                                                             \
  X(OSStatus, itemModifyContent, SecKeychainItemModifyContent,                                                    \
    (SecKeychainItemRef itemRef, const SecKeychainAttributeList* attrList, UInt32 length, const void* data),      \
    (itemRef, attrList, length, data))                                                                            \
  X(OSStatus, itemDelete, SecKeychainItemDelete, (SecKeychainItemRef itemRef), (itemRef))                         \
  X(OSStatus, itemCopyKeychain, SecKeychainItemCopyKeychain,                                                      \
    (SecKeychainItemRef itemRef, SecKeychainRef* keychainRef), (itemRef, keychainRef))                            \
  X(OSStatus, setGenericPassword, KeltoKeychainSetGenericPassword,                                                \
    (SecKeychainRef keychain, UInt32 serviceNameLength, const char* serviceName, UInt32 accountNameLength,        \
     const char* accountName, UInt32 passwordLength, const void* passwordData,                                    \
     const SecKeychainAttributeList* attrList, SecKeychainItemRef* itemRef),                                      \
    (keychain, serviceNameLength, serviceName, accountNameLength, accountName, passwordLength, passwordData,      \
     attrList, itemRef))

// The calls of the seam, each with the contract of its exported function.
class KeychainServices {
 public:
  virtual ~KeychainServices();

#define KELTO_SEAM_DECLARE(result, call, exported, parameters, arguments) virtual result call parameters = 0;
  KELTO_KEYCHAIN_SERVICES(KELTO_SEAM_DECLARE)
#undef KELTO_SEAM_DECLARE
};

// Forwards every call to target(). A double derives from it and overrides only
// the calls it changes. The target is not owned and must outlive the wrapper.
class KeychainServicesWrapper : public KeychainServices {
 public:
  explicit KeychainServicesWrapper(KeychainServices* target) : target_(target) {}

  KeychainServices* target() const { return target_; }

#define KELTO_SEAM_FORWARD(result, call, exported, parameters, arguments) \
  result call parameters override { return target_->call arguments; }
  KELTO_KEYCHAIN_SERVICES(KELTO_SEAM_FORWARD)
#undef KELTO_SEAM_FORWARD

 private:
  KeychainServices* target_;
};

// The real implementation, over the stores (one per process, never destroyed).
KeychainServices& platformServices();

// The services the exported functions call now: the last installed, or the
// real implementation.
KeychainServices& installedKeychainServices();

// For tests: installs `services` for the whole process and returns the one it
// replaces; null puts the real implementation back. Install before the calls
// under test start and restore after they have all returned.
KeychainServices* installKeychainServices(KeychainServices* services);

}  // namespace kelto::platform
