/* keltoutilities.h: the keychain-services calls and KeltoUtilities' own
 * extensions for C (C99 or later) and for every language that binds to C
 * (ctypes/cffi, Rust, Go).
 *
 * Every name is the C++ name of <KeltoUtilities/KeychainServices.h> or
 * <KeltoUtilities/KeltoExtensions.h> with the prefix "kelto_" (and without the
 * "Kelto" our own names start with):
 *   kelto::SecKeychainOpen            -> kelto_SecKeychainOpen
 *   kelto::CFRelease                  -> kelto_CFRelease
 *   kelto::errSecItemNotFound         -> kelto_errSecItemNotFound
 *   kelto::SecKeychainAttribute       -> kelto_SecKeychainAttribute
 *   kelto::KeltoLastErrorMessage      -> kelto_LastErrorMessage
 *   kelto::KeltoKeychainCreateOptions -> kelto_KeychainCreateOptions
 *   kelto::kKeltoSessionCacheOff      -> kelto_SessionCacheOff
 * so nothing here collides with a platform's own keychain or reference-counting
 * library loaded in the same process. The kelto_Password calls alone have no
 * C++ namesake: they are built on the named-attribute calls. Each function does exactly what its C++ namesake does,
 * and the contracts there (ownership, threads, statuses) are these calls'
 * contracts; the short notes below say only what C needs besides.
 *
 * Ownership: every reference handed out through an out parameter starts with
 * a count of 1 and is the caller's, dropped with kelto_CFRelease. Memory a
 * Copy call hands out is freed only by its Free call. Texts are UTF-8 bytes
 * with an explicit length unless said to be zero-terminated.
 *
 * Threads: every function may be called from any thread; a search reference
 * is used by one thread at a time. kelto_LastStatus and kelto_LastErrorMessage
 * are the calling thread's.
 *
 * Link with -lKeltoUtilities (pkg-config KeltoUtilities). */
#ifndef KELTOUTILITIES_KELTOUTILITIES_H
#define KELTOUTILITIES_KELTOUTILITIES_H

#include <stdint.h>

#if defined(__GNUC__)
#define KELTO_C_EXPORT __attribute__((visibility("default")))
#else
#define KELTO_C_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t kelto_OSStatus;
typedef uint32_t kelto_UInt32;
typedef uint8_t kelto_UInt8;
typedef unsigned char kelto_Boolean;
typedef uint32_t kelto_FourCharCode;
typedef kelto_FourCharCode kelto_SecItemClass;
typedef kelto_FourCharCode kelto_SecKeychainAttrType;
typedef long kelto_CFIndex;
typedef const void* kelto_CFTypeRef;

typedef struct kelto_OpaqueSecKeychainRef* kelto_SecKeychainRef;
typedef struct kelto_OpaqueSecKeychainItemRef* kelto_SecKeychainItemRef;
typedef struct kelto_OpaqueSecKeychainSearchRef* kelto_SecKeychainSearchRef;

/* A four-character code: the first character is the most significant byte. */
#define KELTO_FOUR_CHAR_CODE(a, b, c, d) \
  ((kelto_FourCharCode)(((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d)))

/* Item class of a generic password ('genp') and its attributes. */
enum {
  kelto_kSecGenericPasswordItemClass = 0x67656e70, /* genp */
  kelto_kSecCreationDateItemAttr = 0x63646174,     /* cdat */
  kelto_kSecModDateItemAttr = 0x6d646174,          /* mdat */
  kelto_kSecDescriptionItemAttr = 0x64657363,      /* desc */
  kelto_kSecCommentItemAttr = 0x69636d74,          /* icmt */
  kelto_kSecCreatorItemAttr = 0x63727472,          /* crtr */
  kelto_kSecTypeItemAttr = 0x74797065,             /* type */
  kelto_kSecScriptCodeItemAttr = 0x73637270,       /* scrp */
  kelto_kSecLabelItemAttr = 0x6c61626c,            /* labl */
  kelto_kSecInvisibleItemAttr = 0x696e7669,        /* invi */
  kelto_kSecNegativeItemAttr = 0x6e656761,         /* nega */
  kelto_kSecCustomIconItemAttr = 0x63757369,       /* cusi */
  kelto_kSecAccountItemAttr = 0x61636374,          /* acct */
  kelto_kSecServiceItemAttr = 0x73766365,          /* svce */
  kelto_kSecGenericItemAttr = 0x67656e61           /* gena */
};

/* Statuses. Only kelto_errSecSuccess (0) is success. */
enum {
  kelto_errSecSuccess = 0,
  kelto_errSecUnimplemented = -4,
  kelto_errSecDiskFull = -34,
  kelto_errSecIO = -36,
  kelto_errSecParam = -50,
  kelto_errSecAllocate = -108,
  kelto_errSecNotAvailable = -25291,
  kelto_errSecReadOnly = -25292,
  kelto_errSecAuthFailed = -25293,
  kelto_errSecNoSuchKeychain = -25294,
  kelto_errSecInvalidKeychain = -25295,
  kelto_errSecDuplicateKeychain = -25296,
  kelto_errSecDuplicateItem = -25299,
  kelto_errSecItemNotFound = -25300,
  kelto_errSecDataTooLarge = -25302,
  kelto_errSecNoSuchAttr = -25303,
  kelto_errSecInvalidItemRef = -25304,
  kelto_errSecInvalidSearchRef = -25305,
  kelto_errSecNoSuchClass = -25306,
  kelto_errSecNoDefaultKeychain = -25307,
  kelto_errSecInteractionNotAllowed = -25308,
  kelto_errSecDecode = -26275
};

/* One attribute value: a tag, a length in bytes and the bytes (not owned). */
typedef struct kelto_SecKeychainAttribute {
  kelto_SecKeychainAttrType tag;
  kelto_UInt32 length;
  void* data;
} kelto_SecKeychainAttribute;

typedef struct kelto_SecKeychainAttributeList {
  kelto_UInt32 count;
  kelto_SecKeychainAttribute* attr;
} kelto_SecKeychainAttributeList;

typedef struct kelto_SecKeychainAttributeInfo {
  kelto_UInt32 count;
  kelto_UInt32* tag;
  kelto_UInt32* format;
} kelto_SecKeychainAttributeInfo;

enum { kelto_kSecUnlockStateStatus = 1, kelto_kSecReadPermStatus = 2, kelto_kSecWritePermStatus = 4 };
typedef kelto_UInt32 kelto_SecKeychainStatus;

/* ---- References ---- */
KELTO_C_EXPORT kelto_CFTypeRef kelto_CFRetain(kelto_CFTypeRef ref);
KELTO_C_EXPORT void kelto_CFRelease(kelto_CFTypeRef ref);
KELTO_C_EXPORT kelto_CFIndex kelto_CFGetRetainCount(kelto_CFTypeRef ref);

/* ---- Generic passwords ---- */
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainFindGenericPassword(
    kelto_CFTypeRef keychainOrArray, kelto_UInt32 serviceNameLength, const char* serviceName,
    kelto_UInt32 accountNameLength, const char* accountName, kelto_UInt32* passwordLength, void** passwordData,
    kelto_SecKeychainItemRef* itemRef);
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainAddGenericPassword(
    kelto_SecKeychainRef keychain, kelto_UInt32 serviceNameLength, const char* serviceName,
    kelto_UInt32 accountNameLength, const char* accountName, kelto_UInt32 passwordLength, const void* passwordData,
    kelto_SecKeychainItemRef* itemRef);
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainItemCreateFromContent(
    kelto_SecItemClass itemClass, kelto_SecKeychainAttributeList* attrList, kelto_UInt32 length, const void* data,
    kelto_SecKeychainRef keychainRef, const void* initialAccess, kelto_SecKeychainItemRef* itemRef);
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainSearchCreateFromAttributes(
    kelto_CFTypeRef keychainOrArray, kelto_SecItemClass itemClass, const kelto_SecKeychainAttributeList* attrList,
    kelto_SecKeychainSearchRef* searchRef);
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainSearchCopyNext(kelto_SecKeychainSearchRef searchRef,
                                                              kelto_SecKeychainItemRef* itemRef);
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainItemCopyAttributesAndData(
    kelto_SecKeychainItemRef itemRef, kelto_SecKeychainAttributeInfo* info, kelto_SecItemClass* itemClass,
    kelto_SecKeychainAttributeList** attrList, kelto_UInt32* length, void** outData);
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainItemFreeAttributesAndData(kelto_SecKeychainAttributeList* attrList,
                                                                         void* data);
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainItemModifyAttributesAndData(
    kelto_SecKeychainItemRef itemRef, const kelto_SecKeychainAttributeList* attrList, kelto_UInt32 length,
    const void* data);
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainItemCopyContent(kelto_SecKeychainItemRef itemRef,
                                                               kelto_SecItemClass* itemClass,
                                                               kelto_SecKeychainAttributeList* attrList,
                                                               kelto_UInt32* length, void** outData);
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainItemFreeContent(kelto_SecKeychainAttributeList* attrList, void* data);
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainItemModifyContent(kelto_SecKeychainItemRef itemRef,
                                                                 const kelto_SecKeychainAttributeList* attrList,
                                                                 kelto_UInt32 length, const void* data);
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainItemDelete(kelto_SecKeychainItemRef itemRef);
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainItemCopyKeychain(kelto_SecKeychainItemRef itemRef,
                                                                kelto_SecKeychainRef* keychainRef);

/* ---- Keychains ---- */
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainCreate(const char* pathName, kelto_UInt32 passwordLength,
                                                      const void* password, kelto_Boolean promptUser,
                                                      const void* initialAccess, kelto_SecKeychainRef* keychain);
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainOpen(const char* pathName, kelto_SecKeychainRef* keychain);
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainDelete(kelto_SecKeychainRef keychain);
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainLock(kelto_SecKeychainRef keychain);
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainUnlock(kelto_SecKeychainRef keychain, kelto_UInt32 passwordLength,
                                                      const void* password, kelto_Boolean usePassword);
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainChangePassword(kelto_SecKeychainRef keychain,
                                                              kelto_UInt32 oldPasswordLength, const void* oldPassword,
                                                              kelto_UInt32 newPasswordLength, const void* newPassword);
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainGetStatus(kelto_SecKeychainRef keychain,
                                                         kelto_SecKeychainStatus* keychainStatus);
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainGetPath(kelto_SecKeychainRef keychain, kelto_UInt32* ioPathLength,
                                                       char* pathName);
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainCopyDefault(kelto_SecKeychainRef* keychain);
KELTO_C_EXPORT kelto_OSStatus kelto_SecKeychainSetDefault(kelto_SecKeychainRef keychain);
/* Never null; the text is static. */
KELTO_C_EXPORT const char* kelto_SecStatusMessage(kelto_OSStatus status);

/* ---- The reason for the last failure (this thread's) ---- */
KELTO_C_EXPORT kelto_OSStatus kelto_LastStatus(void);
/* Valid until this thread's next deciding call. */
KELTO_C_EXPORT const char* kelto_LastErrorMessage(void);
KELTO_C_EXPORT const char* kelto_StoreErrorDetail(const char* location);

/* ---- Creating, unlocking, the session cache ---- */
typedef struct kelto_KeychainCreateOptions {
  kelto_UInt32 kdfMemoryKiB;
  kelto_UInt32 kdfIterations;
  kelto_UInt32 kdfParallelism;
  kelto_Boolean allowTestKdfParameters; /* TEST ONLY, never in an application */
} kelto_KeychainCreateOptions;
KELTO_C_EXPORT kelto_OSStatus kelto_KeychainCreateWithOptions(const char* pathName, kelto_UInt32 passwordLength,
                                                              const void* password,
                                                              const kelto_KeychainCreateOptions* options,
                                                              kelto_SecKeychainRef* keychain);

typedef struct kelto_KeychainUnlockOptions {
  kelto_Boolean noSessionCache;
} kelto_KeychainUnlockOptions;
KELTO_C_EXPORT kelto_OSStatus kelto_KeychainUnlockWithOptions(kelto_SecKeychainRef keychain,
                                                              kelto_UInt32 passwordLength, const void* password,
                                                              kelto_Boolean usePassword,
                                                              const kelto_KeychainUnlockOptions* options);

enum {
  kelto_SessionCacheNone = 0,
  kelto_SessionCacheOff = 1,
  kelto_SessionCacheBadSetting = 2,
  kelto_SessionCacheUnavailable = 3,
  kelto_SessionCacheEmpty = 4,
  kelto_SessionCacheHoldsKey = 5
};
typedef struct kelto_SessionCacheStatus {
  kelto_UInt32 state;
  kelto_UInt32 timeoutSeconds;
} kelto_SessionCacheStatus;
KELTO_C_EXPORT kelto_OSStatus kelto_KeychainGetSessionCacheStatus(kelto_SecKeychainRef keychain,
                                                                  kelto_SessionCacheStatus* status);
KELTO_C_EXPORT kelto_OSStatus kelto_SessionCacheDropAll(void);

KELTO_C_EXPORT kelto_OSStatus kelto_CheckPasswordFile(int fd, char* reason, kelto_UInt32 reasonSize);
KELTO_C_EXPORT kelto_OSStatus kelto_CheckKeychainFile(const char* path, char* note, kelto_UInt32 noteSize);

/* The default search list; the copy is freed (with its references) by kelto_KeychainFreeList. */
KELTO_C_EXPORT kelto_OSStatus kelto_KeychainCopySearchList(kelto_SecKeychainRef** keychains, kelto_UInt32* count);
KELTO_C_EXPORT kelto_OSStatus kelto_KeychainSetSearchList(const kelto_SecKeychainRef* keychains, kelto_UInt32 count);
KELTO_C_EXPORT void kelto_KeychainFreeList(kelto_SecKeychainRef* keychains, kelto_UInt32 count);

typedef struct kelto_KeychainInfo {
  char kind[16];
  kelto_Boolean locked;
  kelto_UInt32 itemCount;
  kelto_UInt32 formatVersion;
  kelto_UInt32 kdfMemoryKiB;
  kelto_UInt32 kdfIterations;
  kelto_UInt32 kdfParallelism;
} kelto_KeychainInfo;
KELTO_C_EXPORT kelto_OSStatus kelto_KeychainGetInfo(kelto_SecKeychainRef keychain, kelto_KeychainInfo* info);
KELTO_C_EXPORT kelto_OSStatus kelto_KeychainBackup(kelto_SecKeychainRef keychain, const char* path);

KELTO_C_EXPORT kelto_OSStatus kelto_KeychainItemCopyForeignAttributeNames(kelto_SecKeychainItemRef item,
                                                                          char*** names, kelto_UInt32* count);
KELTO_C_EXPORT void kelto_KeychainItemFreeForeignAttributeNames(char** names, kelto_UInt32 count);

/* ---- Checking every item ---- */
typedef struct kelto_VerifyFinding {
  uint64_t itemId;
  const char* service; /* zero-terminated, or null; valid during the callback */
  const char* account;
  const char* kind;
} kelto_VerifyFinding;
typedef void (*kelto_VerifyCallback)(void* context, const kelto_VerifyFinding* finding);
KELTO_C_EXPORT kelto_OSStatus kelto_KeychainVerify(kelto_SecKeychainRef keychain, kelto_VerifyCallback report,
                                                   void* context, uint64_t* itemsChecked, uint64_t* damagedCount);

/* ---- Storing or replacing in one call ---- */
KELTO_C_EXPORT kelto_OSStatus kelto_KeychainSetGenericPassword(
    kelto_SecKeychainRef keychain, kelto_UInt32 serviceNameLength, const char* serviceName,
    kelto_UInt32 accountNameLength, const char* accountName, kelto_UInt32 passwordLength, const void* passwordData,
    const kelto_SecKeychainAttributeList* attrList, kelto_SecKeychainItemRef* itemRef);

/* ---- Named attributes ---- */
/* An attribute named by text ("application", "uri", "xdg:schema", ...): a
 * name of 1 to 255 bytes of UTF-8, zero-terminated, and a value of at most
 * 64 KiB of any bytes. A counted list, as kelto_SecKeychainAttributeList; a
 * name given twice, a name that is not UTF-8 or a value over the limit is
 * errSecParam and nothing is stored. */
typedef struct kelto_NamedAttribute {
  const char* name;
  kelto_UInt32 length;
  const void* value; /* may be null when length is 0 */
} kelto_NamedAttribute;
typedef struct kelto_NamedAttributeList {
  kelto_UInt32 count;
  kelto_NamedAttribute* attributes; /* null when count is 0 */
} kelto_NamedAttributeList;

KELTO_C_EXPORT kelto_OSStatus kelto_KeychainItemCreateWithNamedAttributes(
    kelto_SecKeychainRef keychain, const kelto_SecKeychainAttributeList* attrList,
    const kelto_NamedAttributeList* named, kelto_UInt32 length, const void* data,
    kelto_Boolean allowSameServiceAndAccount, kelto_SecKeychainItemRef* itemRef);
/* In name order, one block freed (and wiped) by kelto_NamedAttributeListFree. */
KELTO_C_EXPORT kelto_OSStatus kelto_KeychainItemCopyNamedAttributes(kelto_SecKeychainItemRef item,
                                                                    kelto_NamedAttributeList** named);
KELTO_C_EXPORT void kelto_NamedAttributeListFree(kelto_NamedAttributeList* named);
KELTO_C_EXPORT kelto_OSStatus kelto_KeychainItemSetNamedAttributes(kelto_SecKeychainItemRef item,
                                                                   const kelto_NamedAttributeList* named);
/* The array (and its references) is freed by kelto_KeychainItemFreeList. */
KELTO_C_EXPORT kelto_OSStatus kelto_KeychainSearchNamedAttributes(kelto_CFTypeRef keychainOrArray,
                                                                  const kelto_SecKeychainAttributeList* tags,
                                                                  const kelto_NamedAttributeList* match,
                                                                  kelto_SecKeychainItemRef** items,
                                                                  kelto_UInt32* count);
KELTO_C_EXPORT void kelto_KeychainItemFreeList(kelto_SecKeychainItemRef* items, kelto_UInt32 count);
KELTO_C_EXPORT kelto_OSStatus kelto_KeychainSearchCreateWithAttributes(kelto_CFTypeRef keychainOrArray,
                                                                       const kelto_SecKeychainAttributeList* attrList,
                                                                       const kelto_NamedAttributeList* match,
                                                                       const kelto_SecKeychainAttributeInfo* read,
                                                                       kelto_SecKeychainSearchRef* searchRef);
KELTO_C_EXPORT kelto_OSStatus kelto_KeychainSearchCopyNextWithAttributes(kelto_SecKeychainSearchRef search,
                                                                         kelto_SecKeychainItemRef* itemRef,
                                                                         kelto_OSStatus* itemStatus,
                                                                         kelto_SecKeychainAttributeList** attrList,
                                                                         kelto_NamedAttributeList** named);

/* ---- Passwords by attributes ----
 * Calls of C alone (no C++ namesake), built on the named-attribute calls
 * above, for programs that store a password under a set of attributes and
 * find it by them, as libsecret's secret_password_* calls do
 * (docs/c-passwords.md). An item's attributes are its named attributes, and
 * "service" and "username" are also its tags kelto_kSecServiceItemAttr and
 * kelto_kSecAccountItemAttr: so a password stored here is found by
 * kelto_SecKeychainFindGenericPassword, by `kelto find -s S -a A` and, in a
 * "secret-service:" keychain, by `secret-tool lookup service S username U`,
 * and an item those stored is found here by "service" and "username". A
 * match is of every pair given, byte for byte; items come in the order they
 * were added. NULL as keychainOrArray is the default search list. Every call
 * but the two frees sets kelto_LastStatus. */

/* Stores a password under `attributes` (at least one) with `label` (UTF-8,
 * zero-terminated; may be null: none, or kept when replacing). With replace
 * true and an item of the keychain whose attributes are exactly these
 * (besides the library's own, named "kelto:..."), that item's password and
 * label are replaced in one change; otherwise a new item is added, beside
 * any with the same attributes. NULL as keychain is the default keychain.
 * On failure the keychain is as it was. itemRef may be null. */
KELTO_C_EXPORT kelto_OSStatus kelto_PasswordStore(kelto_SecKeychainRef keychain, const char* label,
                                                  const kelto_NamedAttributeList* attributes,
                                                  kelto_UInt32 passwordLength, const void* passwordData,
                                                  kelto_Boolean replace, kelto_SecKeychainItemRef* itemRef);

/* The password of the earliest item holding every pair of `attributes` (at
 * least one): errSecItemNotFound when none does. *passwordData is freed (and
 * wiped) by kelto_PasswordFree; passwordLength, passwordData and itemRef may
 * each be null. */
KELTO_C_EXPORT kelto_OSStatus kelto_PasswordLookup(kelto_CFTypeRef keychainOrArray,
                                                   const kelto_NamedAttributeList* attributes,
                                                   kelto_UInt32* passwordLength, void** passwordData,
                                                   kelto_SecKeychainItemRef* itemRef);
/* Wipes and frees a password kelto_PasswordLookup handed out; null is a no-op. */
KELTO_C_EXPORT void kelto_PasswordFree(void* passwordData);

/* Deletes every item holding every pair of `attributes` (at least one, so a
 * clear never empties a keychain by mistake); *deletedCount (may be null)
 * gets how many. errSecItemNotFound when none matched. Each item is one
 * change: when one cannot be deleted the call stops with that status, the
 * items before it deleted and counted. */
KELTO_C_EXPORT kelto_OSStatus kelto_PasswordClear(kelto_CFTypeRef keychainOrArray,
                                                  const kelto_NamedAttributeList* attributes,
                                                  kelto_UInt32* deletedCount);

/* One item a search found. When status is errSecSuccess, label (zero-
 * terminated, "" when none) and attributes (with "service" and "username"
 * from the tags where the item has no such named attribute) are set, and,
 * when the search loaded secrets, the password; otherwise status says why
 * the item could not be read (errSecDecode: damaged; a locked keychain's
 * status when its secret could not be read) and only item is set. */
typedef struct kelto_PasswordItem {
  kelto_SecKeychainItemRef item;
  kelto_OSStatus status;
  char* label;
  kelto_NamedAttributeList* attributes;
  kelto_UInt32 passwordLength;
  void* passwordData; /* null unless the secrets were loaded */
} kelto_PasswordItem;

/* Every item holding every pair of `attributes` (null or none: every item),
 * with its label and attributes and, when loadSecrets is true, its password.
 * *items gets an array of *count (null and 0 when none matches:
 * errSecSuccess), freed with its references, texts and wiped passwords by
 * kelto_PasswordItemsFree. */
KELTO_C_EXPORT kelto_OSStatus kelto_PasswordSearch(kelto_CFTypeRef keychainOrArray,
                                                   const kelto_NamedAttributeList* attributes,
                                                   kelto_Boolean loadSecrets, kelto_PasswordItem** items,
                                                   kelto_UInt32* count);
KELTO_C_EXPORT void kelto_PasswordItemsFree(kelto_PasswordItem* items, kelto_UInt32 count);

/* ---- The unlock hook (docs/unlock-hook.md) ---- */
typedef struct kelto_UnlockRequest {
  kelto_SecKeychainRef keychain; /* valid during the call */
  const char* location;          /* zero-terminated */
  kelto_UInt32 attempt;          /* 1, then 2 and 3 after wrong passwords */
} kelto_UnlockRequest;
/* Writes the password into `password` (capacity bytes), sets *length and
 * answers 1, or answers 0 to decline. Called on the thread that found the
 * keychain locked. */
typedef kelto_Boolean (*kelto_UnlockHook)(void* context, const kelto_UnlockRequest* request, char* password,
                                          kelto_UInt32 capacity, kelto_UInt32* length);
KELTO_C_EXPORT void kelto_SetUnlockHook(kelto_UnlockHook hook, void* context);

#ifdef __cplusplus
}
#endif

#endif /* KELTOUTILITIES_KELTOUTILITIES_H */
