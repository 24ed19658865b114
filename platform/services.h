// The seam below the keychain-services functions.
//
// Each public function of KeychainServices.h forwards to the KeychainServices
// object installed for the process: PlatformServices (the real implementation
// over the stores) unless a test installed a double that records calls, counts
// references or answers with a chosen status. Keychain code above never sees
// this seam; it calls the functions by their platform names.
#pragma once

#include <KeltoUtilities/Export.h>
#include <KeltoUtilities/KeychainServices.h>

namespace kelto::platform {

class KELTO_EXPORT KeychainServices {
 public:
  virtual ~KeychainServices();

  virtual CFTypeRef retain(CFTypeRef ref) = 0;
  virtual void release(CFTypeRef ref) = 0;
  virtual CFIndex retainCount(CFTypeRef ref) = 0;

  virtual OSStatus findGenericPassword(CFTypeRef keychainOrArray, UInt32 serviceNameLength, const char* serviceName,
                                       UInt32 accountNameLength, const char* accountName, UInt32* passwordLength,
                                       void** passwordData, SecKeychainItemRef* itemRef) = 0;
  virtual OSStatus addGenericPassword(SecKeychainRef keychain, UInt32 serviceNameLength, const char* serviceName,
                                      UInt32 accountNameLength, const char* accountName, UInt32 passwordLength,
                                      const void* passwordData, SecKeychainItemRef* itemRef) = 0;
  virtual OSStatus searchCreateFromAttributes(CFTypeRef keychainOrArray, SecItemClass itemClass,
                                              const SecKeychainAttributeList* attrList,
                                              SecKeychainSearchRef* searchRef) = 0;
  virtual OSStatus searchCopyNext(SecKeychainSearchRef searchRef, SecKeychainItemRef* itemRef) = 0;
  virtual OSStatus itemCopyAttributesAndData(SecKeychainItemRef itemRef, SecKeychainAttributeInfo* info,
                                             SecItemClass* itemClass, SecKeychainAttributeList** attrList,
                                             UInt32* length, void** outData) = 0;
  virtual OSStatus itemFreeAttributesAndData(SecKeychainAttributeList* attrList, void* data) = 0;
  virtual OSStatus itemModifyAttributesAndData(SecKeychainItemRef itemRef, const SecKeychainAttributeList* attrList,
                                               UInt32 length, const void* data) = 0;
  virtual OSStatus itemCopyContent(SecKeychainItemRef itemRef, SecItemClass* itemClass,
                                   SecKeychainAttributeList* attrList, UInt32* length, void** outData) = 0;
  virtual OSStatus itemFreeContent(SecKeychainAttributeList* attrList, void* data) = 0;
  virtual OSStatus itemModifyContent(SecKeychainItemRef itemRef, const SecKeychainAttributeList* attrList,
                                     UInt32 length, const void* data) = 0;
  virtual OSStatus itemDelete(SecKeychainItemRef itemRef) = 0;
  virtual OSStatus itemCopyKeychain(SecKeychainItemRef itemRef, SecKeychainRef* keychainRef) = 0;
};

// The real implementation, over the stores.
class KELTO_EXPORT PlatformServices final : public KeychainServices {
 public:
  CFTypeRef retain(CFTypeRef ref) override;
  void release(CFTypeRef ref) override;
  CFIndex retainCount(CFTypeRef ref) override;
  OSStatus findGenericPassword(CFTypeRef keychainOrArray, UInt32 serviceNameLength, const char* serviceName,
                               UInt32 accountNameLength, const char* accountName, UInt32* passwordLength,
                               void** passwordData, SecKeychainItemRef* itemRef) override;
  OSStatus addGenericPassword(SecKeychainRef keychain, UInt32 serviceNameLength, const char* serviceName,
                              UInt32 accountNameLength, const char* accountName, UInt32 passwordLength,
                              const void* passwordData, SecKeychainItemRef* itemRef) override;
  OSStatus searchCreateFromAttributes(CFTypeRef keychainOrArray, SecItemClass itemClass,
                                      const SecKeychainAttributeList* attrList,
                                      SecKeychainSearchRef* searchRef) override;
  OSStatus searchCopyNext(SecKeychainSearchRef searchRef, SecKeychainItemRef* itemRef) override;
  OSStatus itemCopyAttributesAndData(SecKeychainItemRef itemRef, SecKeychainAttributeInfo* info,
                                     SecItemClass* itemClass, SecKeychainAttributeList** attrList, UInt32* length,
                                     void** outData) override;
  OSStatus itemFreeAttributesAndData(SecKeychainAttributeList* attrList, void* data) override;
  OSStatus itemModifyAttributesAndData(SecKeychainItemRef itemRef, const SecKeychainAttributeList* attrList,
                                       UInt32 length, const void* data) override;
  OSStatus itemCopyContent(SecKeychainItemRef itemRef, SecItemClass* itemClass, SecKeychainAttributeList* attrList,
                           UInt32* length, void** outData) override;
  OSStatus itemFreeContent(SecKeychainAttributeList* attrList, void* data) override;
  OSStatus itemModifyContent(SecKeychainItemRef itemRef, const SecKeychainAttributeList* attrList, UInt32 length,
                             const void* data) override;
  OSStatus itemDelete(SecKeychainItemRef itemRef) override;
  OSStatus itemCopyKeychain(SecKeychainItemRef itemRef, SecKeychainRef* keychainRef) override;
};

// The real implementation (one per process).
KELTO_EXPORT KeychainServices& platformServices();

// Installs `services` for the whole process and returns the one it replaces;
// null puts the real implementation back. For tests: install before the calls
// under test start and restore after they have all returned.
KELTO_EXPORT KeychainServices* installKeychainServices(KeychainServices* services);

}  // namespace kelto::platform
