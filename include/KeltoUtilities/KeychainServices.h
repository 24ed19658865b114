// Keychain services: the platform calls the keychain classes are written against.
//
// These are the operations a keychain platform supplies: counted references to
// keychains, items and searches; finding, adding, searching, reading, changing
// and deleting generic passwords; and what an application needs to get a
// keychain at all (create, open, lock, unlock, change password, the default
// keychain and the default search list, a message for each status).
//
// Everything lives in namespace `kelto`, so these names never collide with
// another keychain library loaded in the same process.
//
// Ownership:
//  - Every reference a function hands out through an out parameter
//    (SecKeychainRef, SecKeychainItemRef, SecKeychainSearchRef) starts with a
//    retain count of 1 and belongs to the caller, who drops it with CFRelease.
//  - Memory handed out by SecKeychainItemCopyAttributesAndData is freed only by
//    SecKeychainItemFreeAttributesAndData; memory handed out by
//    SecKeychainItemCopyContent only by SecKeychainItemFreeContent. Secrets are
//    wiped when freed.
//  - Texts are UTF-8 bytes with an explicit length; nothing is terminated.
//
// Threads: every function may be called from any thread. Keychains are shared
// safely between threads and between processes; a search reference is used by
// one thread at a time.
//
// Keychain locations (SecKeychainCreate, SecKeychainOpen, KELTO_KEYCHAIN):
//  - "memory:" or "memory:NAME": a keychain that lives in this process only;
//  - "secret-service:" or "secret-service:NAME": the desktop's Secret Service
//    (the default collection, or the collection labelled NAME);
//  - anything else: the path of an encrypted keychain file.
#pragma once

#include <KeltoUtilities/Export.h>

#include <cstdint>

namespace kelto {

using OSStatus = std::int32_t;
using UInt32 = std::uint32_t;
using UInt8 = std::uint8_t;
using Boolean = unsigned char;
using FourCharCode = UInt32;
using SecItemClass = FourCharCode;
using SecKeychainAttrType = FourCharCode;
using CFIndex = long;
using CFTypeRef = const void*;

struct OpaqueSecKeychainRef;
struct OpaqueSecKeychainItemRef;
struct OpaqueSecKeychainSearchRef;
using SecKeychainRef = OpaqueSecKeychainRef*;
using SecKeychainItemRef = OpaqueSecKeychainItemRef*;
using SecKeychainSearchRef = OpaqueSecKeychainSearchRef*;

// Builds a four-character code: the first character is the most significant byte.
constexpr FourCharCode fourCharCode(const char (&code)[5]) {
  return (static_cast<UInt32>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<UInt32>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<UInt32>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<UInt32>(static_cast<unsigned char>(code[3]));
}

// Item class of a generic password.
constexpr SecItemClass kSecGenericPasswordItemClass = fourCharCode("genp");

// The attributes of a generic password.
enum : SecKeychainAttrType {
  kSecCreationDateItemAttr = fourCharCode("cdat"),
  kSecModDateItemAttr = fourCharCode("mdat"),
  kSecDescriptionItemAttr = fourCharCode("desc"),
  kSecCommentItemAttr = fourCharCode("icmt"),
  kSecCreatorItemAttr = fourCharCode("crtr"),
  kSecTypeItemAttr = fourCharCode("type"),
  kSecScriptCodeItemAttr = fourCharCode("scrp"),
  kSecLabelItemAttr = fourCharCode("labl"),
  kSecInvisibleItemAttr = fourCharCode("invi"),
  kSecNegativeItemAttr = fourCharCode("nega"),
  kSecCustomIconItemAttr = fourCharCode("cusi"),
  kSecAccountItemAttr = fourCharCode("acct"),
  kSecServiceItemAttr = fourCharCode("svce"),
  kSecGenericItemAttr = fourCharCode("gena"),
};

// Statuses. Only errSecSuccess (0) is success.
enum : OSStatus {
  errSecSuccess = 0,
  errSecUnimplemented = -4,
  errSecDiskFull = -34,
  errSecIO = -36,
  errSecParam = -50,
  errSecAllocate = -108,
  errSecNotAvailable = -25291,
  errSecReadOnly = -25292,
  errSecAuthFailed = -25293,
  errSecNoSuchKeychain = -25294,
  errSecInvalidKeychain = -25295,
  errSecDuplicateKeychain = -25296,
  errSecDuplicateItem = -25299,
  errSecItemNotFound = -25300,
  errSecDataTooLarge = -25302,
  errSecNoSuchAttr = -25303,
  errSecInvalidItemRef = -25304,
  errSecInvalidSearchRef = -25305,
  errSecNoSuchClass = -25306,
  errSecNoDefaultKeychain = -25307,
  errSecInteractionNotAllowed = -25308,
  errSecDecode = -26275,
};

// One attribute value: a tag, a length in bytes and the bytes (not owned).
struct SecKeychainAttribute {
  SecKeychainAttrType tag;
  UInt32 length;
  void* data;
};

struct SecKeychainAttributeList {
  UInt32 count;
  SecKeychainAttribute* attr;
};

// The tags to read with SecKeychainItemCopyAttributesAndData; formats are 0.
struct SecKeychainAttributeInfo {
  UInt32 count;
  UInt32* tag;
  UInt32* format;
};

// ---- References ------------------------------------------------------------

// Adds one to the count of a keychain, item or search reference; returns it.
// A null reference is returned unchanged.
KELTO_EXPORT CFTypeRef CFRetain(CFTypeRef ref);
// Drops one; the object is freed when the count reaches 0. Null is ignored.
KELTO_EXPORT void CFRelease(CFTypeRef ref);
// The current count (for tests and diagnostics); 0 for null.
KELTO_EXPORT CFIndex CFGetRetainCount(CFTypeRef ref);

// ---- Generic passwords -----------------------------------------------------

// Finds the first generic password (in the order items were added) whose
// service and account equal the given bytes. A null service or account matches
// any value; a present one of length 0 matches only an empty value. A null
// keychain searches the default search list. The secret outputs may be null;
// when given, the secret is handed out and freed with SecKeychainItemFreeContent.
KELTO_EXPORT OSStatus SecKeychainFindGenericPassword(CFTypeRef keychainOrArray, UInt32 serviceNameLength,
                                                     const char* serviceName, UInt32 accountNameLength,
                                                     const char* accountName, UInt32* passwordLength,
                                                     void** passwordData, SecKeychainItemRef* itemRef);

// Adds a generic password. A null keychain adds to the default keychain. A null
// service or account is stored as an empty value. A second item with the same
// service and account answers errSecDuplicateItem. The creation and
// modification dates are set to now. itemRef may be null.
KELTO_EXPORT OSStatus SecKeychainAddGenericPassword(SecKeychainRef keychain, UInt32 serviceNameLength,
                                                    const char* serviceName, UInt32 accountNameLength,
                                                    const char* accountName, UInt32 passwordLength,
                                                    const void* passwordData, SecKeychainItemRef* itemRef);

// Starts a search for items of the class whose attributes equal every record of
// the list, byte for byte (records are ANDed). A null or empty list matches every
// item of the class. A null keychain searches the default search list.
KELTO_EXPORT OSStatus SecKeychainSearchCreateFromAttributes(CFTypeRef keychainOrArray, SecItemClass itemClass,
                                                            const SecKeychainAttributeList* attrList,
                                                            SecKeychainSearchRef* searchRef);

// Hands out the next match, in the order the items were added; errSecItemNotFound
// once the matches are exhausted. Items added or deleted meanwhile never make the
// search fail, and no item is reported twice.
KELTO_EXPORT OSStatus SecKeychainSearchCopyNext(SecKeychainSearchRef searchRef, SecKeychainItemRef* itemRef);

// Reads the attributes named by info (one record per tag, in that order) and,
// when length and outData are given, the secret. An attribute the item was never
// given comes back as a record of length 0. A tag outside the generic-password
// attributes answers errSecNoSuchAttr.
KELTO_EXPORT OSStatus SecKeychainItemCopyAttributesAndData(SecKeychainItemRef itemRef, SecKeychainAttributeInfo* info,
                                                           SecItemClass* itemClass,
                                                           SecKeychainAttributeList** attrList, UInt32* length,
                                                           void** outData);

KELTO_EXPORT OSStatus SecKeychainItemFreeAttributesAndData(SecKeychainAttributeList* attrList, void* data);

// Writes the attribute values of the list and, when data is not null, the
// secret, in one change. The modification date moves to now unless the list
// writes 'mdat' itself; a 'cdat' or 'mdat' given is stored as given.
KELTO_EXPORT OSStatus SecKeychainItemModifyAttributesAndData(SecKeychainItemRef itemRef,
                                                             const SecKeychainAttributeList* attrList, UInt32 length,
                                                             const void* data);

// Reads the secret (length and outData not null) and/or fills the records of
// attrList (each names a tag; length and data are filled in). The item's class
// is written to itemClass when it is not null.
KELTO_EXPORT OSStatus SecKeychainItemCopyContent(SecKeychainItemRef itemRef, SecItemClass* itemClass,
                                                 SecKeychainAttributeList* attrList, UInt32* length, void** outData);

// Frees what SecKeychainItemCopyContent filled: the values of attrList's records
// and the secret.
KELTO_EXPORT OSStatus SecKeychainItemFreeContent(SecKeychainAttributeList* attrList, void* data);

// Replaces the secret (and the attributes of attrList, when given).
KELTO_EXPORT OSStatus SecKeychainItemModifyContent(SecKeychainItemRef itemRef, const SecKeychainAttributeList* attrList,
                                                   UInt32 length, const void* data);

// Deletes the item from its keychain. The reference stays valid as an object;
// later calls through it answer errSecInvalidItemRef.
KELTO_EXPORT OSStatus SecKeychainItemDelete(SecKeychainItemRef itemRef);

// Hands out a reference to the keychain that holds the item.
KELTO_EXPORT OSStatus SecKeychainItemCopyKeychain(SecKeychainItemRef itemRef, SecKeychainRef* keychainRef);

// ---- Keychains -------------------------------------------------------------

// Settings for a new keychain. Zero fields take the defaults (file keychains:
// 64 MiB, 3 passes, 4 lanes). A file keychain is never created with less than
// 19 MiB or 2 passes (errSecParam) unless allowTestKdfParameters is set.
struct KeltoKeychainCreateOptions {
  UInt32 kdfMemoryKiB;    // Argon2id memory cost in KiB (file keychains)
  UInt32 kdfIterations;   // Argon2id time cost
  UInt32 kdfParallelism;  // Argon2id lanes
  // For tests only: allows costs below the floor (down to what Argon2id can
  // run, 8 KiB per lane and 1 pass), so a test keychain opens in microseconds.
  // Such a keychain protects nothing against a guessed password.
  Boolean allowTestKdfParameters;
};

// Creates a keychain at a location (see the top of this file) locked with the
// password, and hands out an unlocked reference. An existing keychain answers
// errSecDuplicateKeychain. promptUser must be false: there is no prompt.
KELTO_EXPORT OSStatus SecKeychainCreate(const char* pathName, UInt32 passwordLength, const void* password,
                                        Boolean promptUser, const void* initialAccess, SecKeychainRef* keychain);

// As SecKeychainCreate, with explicit settings (options may be null).
KELTO_EXPORT OSStatus KeltoKeychainCreateWithOptions(const char* pathName, UInt32 passwordLength, const void* password,
                                                     const KeltoKeychainCreateOptions* options,
                                                     SecKeychainRef* keychain);

// Hands out a reference to the keychain at a location. A file keychain is not
// read until it is used, so a missing or damaged file answers at its first use.
KELTO_EXPORT OSStatus SecKeychainOpen(const char* pathName, SecKeychainRef* keychain);

// Deletes the keychain (its file) and forgets it as default.
KELTO_EXPORT OSStatus SecKeychainDelete(SecKeychainRef keychain);

// Locks a keychain (null: the default keychain): item operations then answer
// errSecInteractionNotAllowed until it is unlocked. A file keychain's key is
// also dropped from the login session's cache.
KELTO_EXPORT OSStatus SecKeychainLock(SecKeychainRef keychain);

// Unlocks a keychain (null: the default keychain) with the password when
// usePassword is true, else from the login session's cache or the configured
// password sources. A wrong password answers errSecAuthFailed and changes
// nothing. A file keychain unlocked keeps its key in the session cache
// (unless turned off: KeltoKeychainUnlockWithOptions).
KELTO_EXPORT OSStatus SecKeychainUnlock(SecKeychainRef keychain, UInt32 passwordLength, const void* password,
                                        Boolean usePassword);

// Settings of one unlock (KeltoKeychainUnlockWithOptions).
struct KeltoKeychainUnlockOptions {
  // The session cache keeps a file keychain's unwrapped key in the kernel
  // keyring of the login session, so later processes of the same user in that
  // session unlock it without the password (docs/session-cache.md; the
  // setting KELTO_SESSION_CACHE=0 turns it off for every keychain).
  // True: from now on this process neither takes this keychain's key from the
  // cache nor keeps it there, and a key of it the session holds is dropped.
  // False: this process uses the cache for it again, as the setting allows.
  Boolean noSessionCache;
};

// As SecKeychainUnlock, with settings (options may be null: as
// SecKeychainUnlock). Keychains other than file keychains have no session
// cache and ignore the settings.
KELTO_EXPORT OSStatus KeltoKeychainUnlockWithOptions(SecKeychainRef keychain, UInt32 passwordLength,
                                                     const void* password, Boolean usePassword,
                                                     const KeltoKeychainUnlockOptions* options);

// What the session cache holds for a keychain (KeltoKeychainGetSessionCacheStatus).
enum : UInt32 {
  kKeltoSessionCacheNone = 0,         // the keychain has no session cache (not a file keychain)
  kKeltoSessionCacheOff = 1,          // turned off: KELTO_SESSION_CACHE, or for this keychain in this process
  kKeltoSessionCacheBadSetting = 2,   // KELTO_SESSION_CACHE or KELTO_SESSION_CACHE_TIMEOUT not understood: off
  kKeltoSessionCacheUnavailable = 3,  // no kernel keyring here: unlocking uses the password
  kKeltoSessionCacheEmpty = 4,        // on; the session holds no key of this keychain
  kKeltoSessionCacheHoldsKey = 5,     // on; the session holds its key
};
struct KeltoSessionCacheStatus {
  UInt32 state;           // one of kKeltoSessionCache...
  UInt32 timeoutSeconds;  // the idle timeout (KELTO_SESSION_CACHE_TIMEOUT, default 600)
};
// Reads the state without using the cached key (its timeout is not restarted).
// A file keychain must be readable: errSecNoSuchKeychain when it is missing.
KELTO_EXPORT OSStatus KeltoKeychainGetSessionCacheStatus(SecKeychainRef keychain, KeltoSessionCacheStatus* status);

// Changes the password; the old one must be right (errSecAuthFailed otherwise).
KELTO_EXPORT OSStatus SecKeychainChangePassword(SecKeychainRef keychain, UInt32 oldPasswordLength,
                                                const void* oldPassword, UInt32 newPasswordLength,
                                                const void* newPassword);

enum : UInt32 {
  kSecUnlockStateStatus = 1,
  kSecReadPermStatus = 2,
  kSecWritePermStatus = 4,
};
using SecKeychainStatus = UInt32;

KELTO_EXPORT OSStatus SecKeychainGetStatus(SecKeychainRef keychain, SecKeychainStatus* keychainStatus);

// Copies the keychain's location into pathName (ioPathLength: in, the buffer's
// size; out, the location's length without terminator). The copy is terminated;
// a buffer too small for it answers errSecParam.
KELTO_EXPORT OSStatus SecKeychainGetPath(SecKeychainRef keychain, UInt32* ioPathLength, char* pathName);

// The default keychain: the one SecKeychainSetDefault named in this process,
// else the location in the KELTO_KEYCHAIN environment variable, else the file
// keychain "login.keychain" in $XDG_DATA_HOME/KeltoUtilities (or
// ~/.local/share/KeltoUtilities). Hands out a reference.
KELTO_EXPORT OSStatus SecKeychainCopyDefault(SecKeychainRef* keychain);
// Names the default keychain for this process (null: back to the setting).
KELTO_EXPORT OSStatus SecKeychainSetDefault(SecKeychainRef keychain);

// The default search list: the keychains a null keychain reference searches.
// Unless set, it is the default keychain alone. The copy hands out `*count`
// references in an array freed (with its references) by KeltoKeychainFreeList.
KELTO_EXPORT OSStatus KeltoKeychainCopySearchList(SecKeychainRef** keychains, UInt32* count);
KELTO_EXPORT OSStatus KeltoKeychainSetSearchList(const SecKeychainRef* keychains, UInt32 count);
KELTO_EXPORT void KeltoKeychainFreeList(SecKeychainRef* keychains, UInt32 count);

// What `kelto keychain info` shows. Fields a store does not have are 0.
struct KeltoKeychainInfo {
  char kind[16];          // "file", "memory" or "secret-service"
  Boolean locked;
  UInt32 itemCount;       // generic passwords (0 while locked, where unknown)
  UInt32 formatVersion;   // on-disk format of a file keychain
  UInt32 kdfMemoryKiB;    // Argon2id parameters of a file keychain
  UInt32 kdfIterations;
  UInt32 kdfParallelism;
};
KELTO_EXPORT OSStatus KeltoKeychainGetInfo(SecKeychainRef keychain, KeltoKeychainInfo* info);

// Why the last call of this thread on a keychain of the kind `location`
// names failed, in words, for a store that knows more than its status (the
// Secret Service store: the service's own reason, or what is missing when
// its module or a library it needs cannot be loaded); "" otherwise. The text
// lasts until this thread's next call.
KELTO_EXPORT const char* KeltoStoreErrorDetail(const char* location);

// A short message for a status, in words ("The specified item could not be
// found in the keychain."). Never null; the text is static.
KELTO_EXPORT const char* SecStatusMessage(OSStatus status);

}  // namespace kelto
