// The C names of <KeltoUtilities/keltoutilities.h>: each forwards to its C++
// namesake in namespace kelto. The C types are the C++ types' layouts (checked
// below), so arguments pass through as they are.
#include <KeltoUtilities/keltoutilities.h>

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>

#include <cstddef>
#include <type_traits>

namespace {

// The same layout on both sides: every C struct is its C++ struct.
template <class C, class Cxx>
constexpr bool sameSize = sizeof(C) == sizeof(Cxx) && alignof(C) == alignof(Cxx);
// These four must be the very same types, not merely equal in size: the wrappers below pass
// kelto_UInt32* lengths and kelto_OSStatus* results on without a cast, and that compiles only when
// both names mean one type.
static_assert(std::is_same_v<kelto_OSStatus, kelto::OSStatus> && std::is_same_v<kelto_UInt32, kelto::UInt32> &&
              std::is_same_v<kelto_Boolean, kelto::Boolean> && std::is_same_v<kelto_CFIndex, kelto::CFIndex>);
// An attribute record is a tag, a length and a pointer. Equal size and alignment let a caller's
// array of records be stepped through as C++ records, and the offset of data breaks the build when
// a field of another width gets in front of it. With 64-bit pointers the two four-byte fields put
// data at offset 8 and the size at 16.
static_assert(sameSize<kelto_SecKeychainAttribute, kelto::SecKeychainAttribute> &&
              offsetof(kelto_SecKeychainAttribute, data) == offsetof(kelto::SecKeychainAttribute, data));
// This check and the record check above have to hold together. A cast list is not walked or
// copied: the C++ side reads the caller's count, follows attr, and takes what it finds there as
// its own records.
static_assert(sameSize<kelto_SecKeychainAttributeList, kelto::SecKeychainAttributeList> &&
              offsetof(kelto_SecKeychainAttributeList, attr) == offsetof(kelto::SecKeychainAttributeList, attr));
static_assert(sameSize<kelto_SecKeychainAttributeInfo, kelto::SecKeychainAttributeInfo>);
// The member's offset is compared besides the size because padding can hide a move: a one-byte
// flag shifted within a struct's padding leaves sizeof as it was, yet the C++ side would then read
// the wrong byte.
static_assert(sameSize<kelto_KeychainCreateOptions, kelto::KeltoKeychainCreateOptions> &&
              offsetof(kelto_KeychainCreateOptions, allowTestKdfParameters) ==
                  offsetof(kelto::KeltoKeychainCreateOptions, allowTestKdfParameters));
static_assert(sameSize<kelto_KeychainUnlockOptions, kelto::KeltoKeychainUnlockOptions>);
static_assert(sameSize<kelto_SessionCacheStatus, kelto::KeltoSessionCacheStatus>);
// The C++ call is given the caller's own kelto_KeychainInfo as its struct. If the C++ struct were
// the larger one, it would reach past the end of the caller's object, so a field added on one side
// has to be added on the other in the same change.
static_assert(sameSize<kelto_KeychainInfo, kelto::KeltoKeychainInfo> &&
              offsetof(kelto_KeychainInfo, kdfParallelism) == offsetof(kelto::KeltoKeychainInfo, kdfParallelism));
// This struct travels the other way: the C++ side makes the finding and a C callback reads it, in
// kelto_KeychainVerify. A mismatch would show up in the caller's program rather than in the
// library.
static_assert(sameSize<kelto_VerifyFinding, kelto::KeltoVerifyFinding> &&
              offsetof(kelto_VerifyFinding, kind) == offsetof(kelto::KeltoVerifyFinding, kind));
// A named attribute is a name, a length and a value, with two pointers around a 32-bit length.
// With 64-bit pointers the length is at 8 and four bytes of padding put the value at 16, so both
// offsets are compared and not only the last.
static_assert(sameSize<kelto_NamedAttribute, kelto::KeltoNamedAttribute> &&
              offsetof(kelto_NamedAttribute, length) == offsetof(kelto::KeltoNamedAttribute, length) &&
              offsetof(kelto_NamedAttribute, value) == offsetof(kelto::KeltoNamedAttribute, value));
static_assert(sameSize<kelto_NamedAttributeList, kelto::KeltoNamedAttributeList> &&
              offsetof(kelto_NamedAttributeList, attributes) == offsetof(kelto::KeltoNamedAttributeList, attributes));
// The request is made by the C++ side and read by the installed C hook, which callCHook hands the
// same memory under the C type.
static_assert(sameSize<kelto_UnlockRequest, kelto::KeltoUnlockRequest> &&
              offsetof(kelto_UnlockRequest, attempt) == offsetof(kelto::KeltoUnlockRequest, attempt));

// The same numbers on both sides (each side an enum of its own).
constexpr bool same(long long a, long long b) { return a == b; }
// same takes both values as long long, which avoids comparing enumerators of two different enum
// types directly. The class number then passes from C to C++ as a plain value, with no table to
// translate it.
static_assert(same(kelto_kSecGenericPasswordItemClass, kelto::kSecGenericPasswordItemClass));
// Tags sit inside the caller's attribute records, where no wrapper looks at them. A tag with
// different numbers on the two sides would therefore quietly name another attribute, so a tag
// added to both headers needs its own line here.
static_assert(same(kelto_kSecCreationDateItemAttr, kelto::kSecCreationDateItemAttr) &&
              same(kelto_kSecModDateItemAttr, kelto::kSecModDateItemAttr) &&
              same(kelto_kSecDescriptionItemAttr, kelto::kSecDescriptionItemAttr) &&
              same(kelto_kSecCommentItemAttr, kelto::kSecCommentItemAttr) &&
              same(kelto_kSecCreatorItemAttr, kelto::kSecCreatorItemAttr) &&
              same(kelto_kSecTypeItemAttr, kelto::kSecTypeItemAttr) &&
              same(kelto_kSecScriptCodeItemAttr, kelto::kSecScriptCodeItemAttr) &&
              same(kelto_kSecLabelItemAttr, kelto::kSecLabelItemAttr) &&
              same(kelto_kSecInvisibleItemAttr, kelto::kSecInvisibleItemAttr) &&
              same(kelto_kSecNegativeItemAttr, kelto::kSecNegativeItemAttr) &&
              same(kelto_kSecCustomIconItemAttr, kelto::kSecCustomIconItemAttr) &&
              same(kelto_kSecAccountItemAttr, kelto::kSecAccountItemAttr) &&
              same(kelto_kSecServiceItemAttr, kelto::kSecServiceItemAttr) &&
              same(kelto_kSecGenericItemAttr, kelto::kSecGenericItemAttr));
// Wrappers return the C++ status unchanged and a C program compares it with its own constants. A
// code missing from this list is not checked at all, so a new status should be added here along
// with its two enumerators.
static_assert(same(kelto_errSecUnimplemented, kelto::errSecUnimplemented) && same(kelto_errSecDiskFull, kelto::errSecDiskFull) &&
              same(kelto_errSecIO, kelto::errSecIO) && same(kelto_errSecParam, kelto::errSecParam) &&
              same(kelto_errSecAllocate, kelto::errSecAllocate) && same(kelto_errSecNotAvailable, kelto::errSecNotAvailable) &&
              same(kelto_errSecReadOnly, kelto::errSecReadOnly) && same(kelto_errSecAuthFailed, kelto::errSecAuthFailed) &&
              same(kelto_errSecNoSuchKeychain, kelto::errSecNoSuchKeychain) &&
              same(kelto_errSecInvalidKeychain, kelto::errSecInvalidKeychain) &&
              same(kelto_errSecDuplicateKeychain, kelto::errSecDuplicateKeychain) &&
              same(kelto_errSecDuplicateItem, kelto::errSecDuplicateItem) &&
              same(kelto_errSecItemNotFound, kelto::errSecItemNotFound) &&
              same(kelto_errSecDataTooLarge, kelto::errSecDataTooLarge) && same(kelto_errSecNoSuchAttr, kelto::errSecNoSuchAttr) &&
              same(kelto_errSecInvalidItemRef, kelto::errSecInvalidItemRef) &&
              same(kelto_errSecInvalidSearchRef, kelto::errSecInvalidSearchRef) &&
              same(kelto_errSecNoSuchClass, kelto::errSecNoSuchClass) &&
              same(kelto_errSecNoDefaultKeychain, kelto::errSecNoDefaultKeychain) &&
              same(kelto_errSecInteractionNotAllowed, kelto::errSecInteractionNotAllowed) &&
              same(kelto_errSecDecode, kelto::errSecDecode));
// kelto_SecKeychainGetStatus lets the C++ call write these straight into the caller's status word,
// so C code tests it with the C constants and needs the same values.
static_assert(same(kelto_kSecUnlockStateStatus, kelto::kSecUnlockStateStatus) &&
              same(kelto_kSecReadPermStatus, kelto::kSecReadPermStatus) &&
              same(kelto_kSecWritePermStatus, kelto::kSecWritePermStatus));
// These values reach the caller inside kelto_SessionCacheStatus, which is filled through a cast
// pointer. The size check on that struct says nothing about the meaning of the numbers, so they
// are compared one by one.
static_assert(same(kelto_SessionCacheNone, kelto::kKeltoSessionCacheNone) && same(kelto_SessionCacheOff, kelto::kKeltoSessionCacheOff) &&
              same(kelto_SessionCacheBadSetting, kelto::kKeltoSessionCacheBadSetting) &&
              same(kelto_SessionCacheUnavailable, kelto::kKeltoSessionCacheUnavailable) &&
              same(kelto_SessionCacheEmpty, kelto::kKeltoSessionCacheEmpty) &&
              same(kelto_SessionCacheHoldsKey, kelto::kKeltoSessionCacheHoldsKey));

// A C type's pointer as its C++ type's, and back.
template <class To, class From>
To as(From from) {
  // Only the type of the pointer changes: the address stays as it is and null stays null. The
  // compiler accepts a wrong pairing here, so a struct cast this way needs its layout assertion
  // above. Const cannot be dropped by this cast, which is why a const list from C has to name a
  // const target, as in as<const List*>.
  return reinterpret_cast<To>(from);
}

using KRef = kelto::SecKeychainRef;
using IRef = kelto::SecKeychainItemRef;
using SRef = kelto::SecKeychainSearchRef;
using List = kelto::SecKeychainAttributeList;
using Named = kelto::KeltoNamedAttributeList;
using Info = kelto::SecKeychainAttributeInfo;

// The unlock hook's C form, called through the C++ one: the request's layout
// is the same, so the C hook is given it as it is.
struct CUnlockHook {
  // The C++ setter has room for one context pointer. This pair takes that place, with the C
  // function and the caller's own context inside it, and callCHook takes it apart again.
  kelto_UnlockHook hook;
  void* context;
};

}  // namespace

extern "C" {

// Both languages count references with the same functions, so an item or keychain obtained under a
// C name can be released under a C++ one and the other way round. The password calls depend on
// this: they hand references they got from C++ calls to C callers.
kelto_CFTypeRef kelto_CFRetain(kelto_CFTypeRef ref) { return kelto::CFRetain(ref); }
void kelto_CFRelease(kelto_CFTypeRef ref) { kelto::CFRelease(ref); }
kelto_CFIndex kelto_CFGetRetainCount(kelto_CFTypeRef ref) { return kelto::CFGetRetainCount(ref); }

// The first argument is a CFTypeRef because it may be one keychain or an array of them, and it
// needs no cast. The texts go through with their lengths and this layer never measures them, so it
// does not ask for a terminating zero.
kelto_OSStatus kelto_SecKeychainFindGenericPassword(kelto_CFTypeRef keychainOrArray, kelto_UInt32 serviceNameLength,
                                                    const char* serviceName, kelto_UInt32 accountNameLength,
                                                    const char* accountName, kelto_UInt32* passwordLength,
                                                    void** passwordData, kelto_SecKeychainItemRef* itemRef) {
  return kelto::SecKeychainFindGenericPassword(keychainOrArray, serviceNameLength, serviceName, accountNameLength,
                                               accountName, passwordLength, passwordData, as<IRef*>(itemRef));
}

// Unlike the find call, this takes exactly one keychain, hence the cast to KRef. The password is
// bytes with a length, so zero bytes within it pass through here unharmed.
kelto_OSStatus kelto_SecKeychainAddGenericPassword(kelto_SecKeychainRef keychain, kelto_UInt32 serviceNameLength,
                                                   const char* serviceName, kelto_UInt32 accountNameLength,
                                                   const char* accountName, kelto_UInt32 passwordLength,
                                                   const void* passwordData, kelto_SecKeychainItemRef* itemRef) {
  return kelto::SecKeychainAddGenericPassword(as<KRef>(keychain), serviceNameLength, serviceName, accountNameLength,
                                              accountName, passwordLength, passwordData, as<IRef*>(itemRef));
}

// The list is not const in this signature, unlike in the search and modify calls, so its cast
// names a plain List*. The item class is passed as a number and relies on the class assertion
// above.
kelto_OSStatus kelto_SecKeychainItemCreateFromContent(kelto_SecItemClass itemClass,
                                                      kelto_SecKeychainAttributeList* attrList, kelto_UInt32 length,
                                                      const void* data, kelto_SecKeychainRef keychainRef,
                                                      const void* initialAccess, kelto_SecKeychainItemRef* itemRef) {
  return kelto::SecKeychainItemCreateFromContent(itemClass, as<List*>(attrList), length, data, as<KRef>(keychainRef),
                                                 initialAccess, as<IRef*>(itemRef));
}

// The reference stored in searchRef is what kelto_SecKeychainSearchCopyNext is called with. It is
// a counted reference, given back with kelto_CFRelease when the caller is done with the search.
kelto_OSStatus kelto_SecKeychainSearchCreateFromAttributes(kelto_CFTypeRef keychainOrArray,
                                                           kelto_SecItemClass itemClass,
                                                           const kelto_SecKeychainAttributeList* attrList,
                                                           kelto_SecKeychainSearchRef* searchRef) {
  return kelto::SecKeychainSearchCreateFromAttributes(keychainOrArray, itemClass, as<const List*>(attrList),
                                                      as<SRef*>(searchRef));
}

// The search reference goes in by value and keeps its position between calls, while itemRef is the
// address of the caller's variable. One level of indirection more or less in these casts would
// still compile, so check it when copying the pattern.
kelto_OSStatus kelto_SecKeychainSearchCopyNext(kelto_SecKeychainSearchRef searchRef,
                                               kelto_SecKeychainItemRef* itemRef) {
  return kelto::SecKeychainSearchCopyNext(as<SRef>(searchRef), as<IRef*>(itemRef));
}

// attrList has two levels here: the C++ call stores the address of a list of its own in the
// caller's variable. The list and the data are given back with
// kelto_SecKeychainItemFreeAttributesAndData, not with free.
kelto_OSStatus kelto_SecKeychainItemCopyAttributesAndData(kelto_SecKeychainItemRef itemRef,
                                                          kelto_SecKeychainAttributeInfo* info,
                                                          kelto_SecItemClass* itemClass,
                                                          kelto_SecKeychainAttributeList** attrList,
                                                          kelto_UInt32* length, void** outData) {
  return kelto::SecKeychainItemCopyAttributesAndData(as<IRef>(itemRef), as<kelto::SecKeychainAttributeInfo*>(info),
                                                     itemClass, as<List**>(attrList), length, outData);
}

// The two blocks need not be given back together. The password calls free a list alone through the
// C++ namesake, with null for the data, when a search returned attributes and no secret.
kelto_OSStatus kelto_SecKeychainItemFreeAttributesAndData(kelto_SecKeychainAttributeList* attrList, void* data) {
  return kelto::SecKeychainItemFreeAttributesAndData(as<List*>(attrList), data);
}

// The list and the data are separate changes. kelto_PasswordStore calls the C++ namesake with a
// null list when it replaces a password without having a label to write.
kelto_OSStatus kelto_SecKeychainItemModifyAttributesAndData(kelto_SecKeychainItemRef itemRef,
                                                            const kelto_SecKeychainAttributeList* attrList,
                                                            kelto_UInt32 length, const void* data) {
  return kelto::SecKeychainItemModifyAttributesAndData(as<IRef>(itemRef), as<const List*>(attrList), length, data);
}

// attrList has one level here, so the list itself is the caller's, unlike in
// kelto_SecKeychainItemCopyAttributesAndData. A caller who wants the password alone passes null
// for the class and the list, as kelto_PasswordLookup does with the C++ namesake.
kelto_OSStatus kelto_SecKeychainItemCopyContent(kelto_SecKeychainItemRef itemRef, kelto_SecItemClass* itemClass,
                                                kelto_SecKeychainAttributeList* attrList, kelto_UInt32* length,
                                                void** outData) {
  return kelto::SecKeychainItemCopyContent(as<IRef>(itemRef), itemClass, as<List*>(attrList), length, outData);
}

// Password data from kelto_SecKeychainItemCopyContent is given back here, with a null list if none
// was read. kelto_PasswordFree ends in the same C++ call, so the two are interchangeable for a
// password.
kelto_OSStatus kelto_SecKeychainItemFreeContent(kelto_SecKeychainAttributeList* attrList, void* data) {
  return kelto::SecKeychainItemFreeContent(as<List*>(attrList), data);
}

kelto_OSStatus kelto_SecKeychainItemModifyContent(kelto_SecKeychainItemRef itemRef,
                                                  const kelto_SecKeychainAttributeList* attrList, kelto_UInt32 length,
                                                  const void* data) {
  return kelto::SecKeychainItemModifyContent(as<IRef>(itemRef), as<const List*>(attrList), length, data);
}

// Deleting takes the item from its keychain but does not give back the reference, which still
// needs its own release. kelto_PasswordClear shows the order: delete the items first, then free
// the list of references.
kelto_OSStatus kelto_SecKeychainItemDelete(kelto_SecKeychainItemRef itemRef) {
  return kelto::SecKeychainItemDelete(as<IRef>(itemRef));
}

kelto_OSStatus kelto_SecKeychainItemCopyKeychain(kelto_SecKeychainItemRef itemRef, kelto_SecKeychainRef* keychainRef) {
  return kelto::SecKeychainItemCopyKeychain(as<IRef>(itemRef), as<KRef*>(keychainRef));
}

kelto_OSStatus kelto_SecKeychainCreate(const char* pathName, kelto_UInt32 passwordLength, const void* password,
                                       kelto_Boolean promptUser, const void* initialAccess,
                                       kelto_SecKeychainRef* keychain) {
  return kelto::SecKeychainCreate(pathName, passwordLength, password, promptUser, initialAccess, as<KRef*>(keychain));
}

kelto_OSStatus kelto_SecKeychainOpen(const char* pathName, kelto_SecKeychainRef* keychain) {
  return kelto::SecKeychainOpen(pathName, as<KRef*>(keychain));
}

kelto_OSStatus kelto_SecKeychainDelete(kelto_SecKeychainRef keychain) {
  return kelto::SecKeychainDelete(as<KRef>(keychain));
}

kelto_OSStatus kelto_SecKeychainLock(kelto_SecKeychainRef keychain) { return kelto::SecKeychainLock(as<KRef>(keychain)); }

kelto_OSStatus kelto_SecKeychainUnlock(kelto_SecKeychainRef keychain, kelto_UInt32 passwordLength, const void* password,
                                       kelto_Boolean usePassword) {
  return kelto::SecKeychainUnlock(as<KRef>(keychain), passwordLength, password, usePassword);
}

// The old and the new password are neighbouring pairs of the same types, so swapping them would
// compile without a warning. The order has to stay the same as in the C++ namesake.
kelto_OSStatus kelto_SecKeychainChangePassword(kelto_SecKeychainRef keychain, kelto_UInt32 oldPasswordLength,
                                               const void* oldPassword, kelto_UInt32 newPasswordLength,
                                               const void* newPassword) {
  return kelto::SecKeychainChangePassword(as<KRef>(keychain), oldPasswordLength, oldPassword, newPasswordLength,
                                          newPassword);
}

kelto_OSStatus kelto_SecKeychainGetStatus(kelto_SecKeychainRef keychain, kelto_SecKeychainStatus* keychainStatus) {
  return kelto::SecKeychainGetStatus(as<KRef>(keychain), keychainStatus);
}

kelto_OSStatus kelto_SecKeychainGetPath(kelto_SecKeychainRef keychain, kelto_UInt32* ioPathLength, char* pathName) {
  return kelto::SecKeychainGetPath(as<KRef>(keychain), ioPathLength, pathName);
}

// The stored reference belongs to the caller and has to be released. The replacing path of
// kelto_PasswordStore does so for the default keychain it fetches through the C++ namesake.
kelto_OSStatus kelto_SecKeychainCopyDefault(kelto_SecKeychainRef* keychain) {
  return kelto::SecKeychainCopyDefault(as<KRef*>(keychain));
}

kelto_OSStatus kelto_SecKeychainSetDefault(kelto_SecKeychainRef keychain) {
  return kelto::SecKeychainSetDefault(as<KRef>(keychain));
}

// The pointer is passed on and no copy is made, so the text lives as long as the C++ function's
// result does. The same holds for the two message calls below.
const char* kelto_SecStatusMessage(kelto_OSStatus status) { return kelto::SecStatusMessage(status); }

kelto_OSStatus kelto_LastStatus(void) { return kelto::KeltoLastStatus(); }
const char* kelto_LastErrorMessage(void) { return kelto::KeltoLastErrorMessage(); }
const char* kelto_StoreErrorDetail(const char* location) { return kelto::KeltoStoreErrorDetail(location); }

// A null options pointer is still null after the cast, so what it stands for is settled by the C++
// call alone. The wrapper sets no defaults of its own.
kelto_OSStatus kelto_KeychainCreateWithOptions(const char* pathName, kelto_UInt32 passwordLength, const void* password,
                                               const kelto_KeychainCreateOptions* options,
                                               kelto_SecKeychainRef* keychain) {
  return kelto::KeltoKeychainCreateWithOptions(pathName, passwordLength, password,
                                               as<const kelto::KeltoKeychainCreateOptions*>(options),
                                               as<KRef*>(keychain));
}

kelto_OSStatus kelto_KeychainUnlockWithOptions(kelto_SecKeychainRef keychain, kelto_UInt32 passwordLength,
                                               const void* password, kelto_Boolean usePassword,
                                               const kelto_KeychainUnlockOptions* options) {
  return kelto::KeltoKeychainUnlockWithOptions(as<KRef>(keychain), passwordLength, password, usePassword,
                                               as<const kelto::KeltoKeychainUnlockOptions*>(options));
}

kelto_OSStatus kelto_KeychainGetSessionCacheStatus(kelto_SecKeychainRef keychain, kelto_SessionCacheStatus* status) {
  return kelto::KeltoKeychainGetSessionCacheStatus(as<KRef>(keychain), as<kelto::KeltoSessionCacheStatus*>(status));
}

kelto_OSStatus kelto_SessionCacheDropAll(void) { return kelto::KeltoSessionCacheDropAll(); }

// The descriptor is passed as a number; this layer neither opens nor closes it. The reason goes
// into the caller's buffer, whose size travels beside it.
kelto_OSStatus kelto_CheckPasswordFile(int fd, char* reason, kelto_UInt32 reasonSize) {
  return kelto::KeltoCheckPasswordFile(fd, reason, reasonSize);
}

kelto_OSStatus kelto_CheckKeychainFile(const char* path, char* note, kelto_UInt32 noteSize) {
  return kelto::KeltoCheckKeychainFile(path, note, noteSize);
}

// The cast has two levels because the C++ call stores the address of an array of references in the
// caller's variable. The array and its references go back through kelto_KeychainFreeList with the
// count written here.
kelto_OSStatus kelto_KeychainCopySearchList(kelto_SecKeychainRef** keychains, kelto_UInt32* count) {
  return kelto::KeltoKeychainCopySearchList(as<KRef**>(keychains), count);
}

// The array is only read, so const applies to its elements. Casting the whole array works because
// both kinds of reference are plain pointers of one size.
kelto_OSStatus kelto_KeychainSetSearchList(const kelto_SecKeychainRef* keychains, kelto_UInt32 count) {
  return kelto::KeltoKeychainSetSearchList(as<const KRef*>(keychains), count);
}

void kelto_KeychainFreeList(kelto_SecKeychainRef* keychains, kelto_UInt32 count) {
  kelto::KeltoKeychainFreeList(as<KRef*>(keychains), count);
}

kelto_OSStatus kelto_KeychainGetInfo(kelto_SecKeychainRef keychain, kelto_KeychainInfo* info) {
  return kelto::KeltoKeychainGetInfo(as<KRef>(keychain), as<kelto::KeltoKeychainInfo*>(info));
}

kelto_OSStatus kelto_KeychainBackup(kelto_SecKeychainRef keychain, const char* path) {
  return kelto::KeltoKeychainBackup(as<KRef>(keychain), path);
}

// The three stars are the caller's variable, the array it receives and the strings in that array.
// These are char pointers on both sides and need no cast; the free call below takes the array with
// the same count.
kelto_OSStatus kelto_KeychainItemCopyForeignAttributeNames(kelto_SecKeychainItemRef item, char*** names,
                                                           kelto_UInt32* count) {
  return kelto::KeltoKeychainItemCopyForeignAttributeNames(as<IRef>(item), names, count);
}

void kelto_KeychainItemFreeForeignAttributeNames(char** names, kelto_UInt32 count) {
  kelto::KeltoKeychainItemFreeForeignAttributeNames(names, count);
}

kelto_OSStatus kelto_KeychainVerify(kelto_SecKeychainRef keychain, kelto_VerifyCallback report, void* context,
                                    uint64_t* itemsChecked, uint64_t* damagedCount) {
  // The finding's layout is the same: the C callback is the C++ one's type
  // over an identical struct, called through a C++ callback that passes it on.
  struct Forward {
    // The C++ verification offers its callback one context pointer, while two things have to
    // arrive: the C function and the caller's context. The struct is on the stack, so it can be
    // used only until this function returns.
    kelto_VerifyCallback report;
    void* context;
  } forward{report, context};
  // The lambda captures nothing and gets its state through its first argument, which is what
  // allows it to become an ordinary function pointer.
  auto call = [](void* c, const kelto::KeltoVerifyFinding* finding) {
    auto* f = static_cast<Forward*>(c);
    f->report(f->context, reinterpret_cast<const kelto_VerifyFinding*>(finding));
  };
  // Without a report callback the C++ call gets null rather than the lambda, which would otherwise
  // call a null pointer at the first finding. The unary plus turns the lambda into a function
  // pointer, so the two choices have a type in common.
  return kelto::KeltoKeychainVerify(as<KRef>(keychain), report == nullptr ? nullptr : +call, &forward, itemsChecked,
                                    damagedCount);
}

kelto_OSStatus kelto_KeychainSetGenericPassword(kelto_SecKeychainRef keychain, kelto_UInt32 serviceNameLength,
                                                const char* serviceName, kelto_UInt32 accountNameLength,
                                                const char* accountName, kelto_UInt32 passwordLength,
                                                const void* passwordData,
                                                const kelto_SecKeychainAttributeList* attrList,
                                                kelto_SecKeychainItemRef* itemRef) {
  return kelto::KeltoKeychainSetGenericPassword(as<KRef>(keychain), serviceNameLength, serviceName,
                                                accountNameLength, accountName, passwordLength, passwordData,
                                                as<const List*>(attrList), as<IRef*>(itemRef));
}

// Attributes come in two lists, one keyed by tag and one by name. kelto_PasswordStore uses the C++
// namesake with allowSameServiceAndAccount set to true.
kelto_OSStatus kelto_KeychainItemCreateWithNamedAttributes(kelto_SecKeychainRef keychain,
                                                           const kelto_SecKeychainAttributeList* attrList,
                                                           const kelto_NamedAttributeList* named, kelto_UInt32 length,
                                                           const void* data, kelto_Boolean allowSameServiceAndAccount,
                                                           kelto_SecKeychainItemRef* itemRef) {
  return kelto::KeltoKeychainItemCreateWithNamedAttributes(as<KRef>(keychain), as<const List*>(attrList),
                                                           as<const Named*>(named), length, data,
                                                           allowSameServiceAndAccount, as<IRef*>(itemRef));
}

// The list stored in named is allocated by the C++ side and goes back through
// kelto_NamedAttributeListFree as a whole; its names and values are not freed one by one.
kelto_OSStatus kelto_KeychainItemCopyNamedAttributes(kelto_SecKeychainItemRef item, kelto_NamedAttributeList** named) {
  return kelto::KeltoKeychainItemCopyNamedAttributes(as<IRef>(item), as<Named**>(named));
}

void kelto_NamedAttributeListFree(kelto_NamedAttributeList* named) {
  kelto::KeltoNamedAttributeListFree(as<Named*>(named));
}

kelto_OSStatus kelto_KeychainItemSetNamedAttributes(kelto_SecKeychainItemRef item,
                                                    const kelto_NamedAttributeList* named) {
  return kelto::KeltoKeychainItemSetNamedAttributes(as<IRef>(item), as<const Named*>(named));
}

// Items are narrowed by tag and by name in one call. A count of zero comes with success, not with
// errSecItemNotFound: kelto_PasswordLookup and kelto_PasswordClear check the count themselves and
// then have no array to free.
kelto_OSStatus kelto_KeychainSearchNamedAttributes(kelto_CFTypeRef keychainOrArray,
                                                   const kelto_SecKeychainAttributeList* tags,
                                                   const kelto_NamedAttributeList* match,
                                                   kelto_SecKeychainItemRef** items, kelto_UInt32* count) {
  return kelto::KeltoKeychainSearchNamedAttributes(keychainOrArray, as<const List*>(tags), as<const Named*>(match),
                                                   as<IRef**>(items), count);
}

// This gives back the references together with the array. A caller who wants to keep one item has
// to retain it first, as kelto_PasswordLookup does with the item it returns.
void kelto_KeychainItemFreeList(kelto_SecKeychainItemRef* items, kelto_UInt32 count) {
  kelto::KeltoKeychainItemFreeList(as<IRef*>(items), count);
}

// read names the tags to be delivered with each item. The password calls ask for three tags this
// way and later pick the records out by position, in the order they asked for them.
kelto_OSStatus kelto_KeychainSearchCreateWithAttributes(kelto_CFTypeRef keychainOrArray,
                                                        const kelto_SecKeychainAttributeList* attrList,
                                                        const kelto_NamedAttributeList* match,
                                                        const kelto_SecKeychainAttributeInfo* read,
                                                        kelto_SecKeychainSearchRef* searchRef) {
  return kelto::KeltoKeychainSearchCreateWithAttributes(keychainOrArray, as<const List*>(attrList),
                                                        as<const Named*>(match), as<const Info*>(read),
                                                        as<SRef*>(searchRef));
}

// Two statuses come back. The returned one is about the search, and errSecItemNotFound there is
// the normal end; itemStatus is about the one item, so an item that cannot be read does not have
// to end the listing.
kelto_OSStatus kelto_KeychainSearchCopyNextWithAttributes(kelto_SecKeychainSearchRef search,
                                                          kelto_SecKeychainItemRef* itemRef, kelto_OSStatus* itemStatus,
                                                          kelto_SecKeychainAttributeList** attrList,
                                                          kelto_NamedAttributeList** named) {
  return kelto::KeltoKeychainSearchCopyNextWithAttributes(as<SRef>(search), as<IRef*>(itemRef), itemStatus,
                                                          as<List**>(attrList), as<Named**>(named));
}

}  // extern "C"

namespace {
// The C hook installed, kept for the C++ hook that calls it.
CUnlockHook cHook;

// This has the type of a C++ unlock hook and is registered in place of the C function. The
// password buffer, its capacity and the length pointer reach the C hook untouched, and its answer
// is returned as it is.
kelto::Boolean callCHook(void* context, const kelto::KeltoUnlockRequest* request, char* password,
                         kelto::UInt32 capacity, kelto::UInt32* length) {
  // The context here is the address of cHook given at registration, not the pointer the C program
  // supplied; that one is inside it and is passed on in the next line.
  const auto* hook = static_cast<const CUnlockHook*>(context);
  return hook->hook(hook->context, reinterpret_cast<const kelto_UnlockRequest*>(request), password, capacity, length);
}
}  // namespace

extern "C" void kelto_SetUnlockHook(kelto_UnlockHook hook, void* context) {
  // The hook's function type has the same C-compatible signature over
  // identical structs; it is called through a C++ function that passes the
  // request on. Replacing it follows the C++ call's rule: while no call runs.
  if (hook == nullptr) {
    // Removing the hook happens on the C++ side only. cHook keeps its old contents, which
    // callCHook no longer reads because it is not registered any more.
    kelto::KeltoSetUnlockHook(nullptr, nullptr);
    return;
  }
  // The pair is filled in before callCHook is registered, so the first request already finds the
  // function and its context. There is one cHook for the process, and installing another hook
  // overwrites it in place.
  cHook = CUnlockHook{hook, context};
  // cHook has static storage, so its address stays valid for as long as the hook is installed; the
  // address of a local pair would dangle once this function returned.
  kelto::KeltoSetUnlockHook(&callCHook, &cHook);
}
