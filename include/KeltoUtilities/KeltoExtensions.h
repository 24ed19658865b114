// This system's own additions to the keychain-services calls, and C++
// conveniences over them.
//
// <KeltoUtilities/KeychainServices.h> holds the platform's names; this header
// adds what is ours: create and unlock options, the session cache, the default
// search list, keychain info, the reason for the last failure (per thread), an
// owner for counted references, makers of attribute records and a helper for
// the four-byte tag buffers of the item's attribute engine.
#pragma once

#include <KeltoUtilities/Export.h>
#include <KeltoUtilities/KeychainServices.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace kelto {

// ---- The reason for the last failure ------------------------------------------

// The status of the last keychain-services call of this thread that decides an
// outcome: every function of <KeltoUtilities/KeychainServices.h> and of this
// header that answers an OSStatus (but KeltoLastStatus itself), except
// SecKeychainItemFreeAttributesAndData and SecKeychainItemFreeContent
// (CFRetain, CFRelease and CFGetRetainCount do not count either).
// errSecSuccess before any call. Read it right after the call, on the same
// thread, as errno: the next deciding call replaces it. Reading it changes
// nothing. The keychain classes run their keychain calls on
// the caller's thread, so it also tells why a handle or item operation failed
// (the class headers say which call decides each operation).
KELTO_EXPORT OSStatus KeltoLastStatus();

// The message of that status (SecStatusMessage), followed, where the keychain
// knows more, by what failed in parentheses: "Stored data is damaged or was
// tampered with: it could not be decoded. (item 3: its secret failed to
// authenticate)"; for a Secret Service or PostgreSQL keychain, the service's
// or libpq's own words, or what is missing to load its module. Never null, never holds a secret; the text is this thread's
// and stays valid until its next deciding call.
KELTO_EXPORT const char* KeltoLastErrorMessage();

// Why the last call of this thread on a keychain of the kind `location`
// names failed, in words, for a store that knows more than its status (the
// Secret Service store: the service's own reason, or what is missing when
// its module or a library it needs cannot be loaded); "" otherwise. The text
// lasts until this thread's next call. The same words are in
// KeltoLastErrorMessage() of the failing call; this form is kept for callers
// of 1.1.0, and also answers after later calls that did not touch the store.
KELTO_EXPORT const char* KeltoStoreErrorDetail(const char* location);

// ---- Creating, unlocking, the session cache -------------------------------------

// Settings for a new keychain. Zero fields take the defaults (file keychains:
// 64 MiB, 3 passes, 4 lanes). A file keychain is never created with less than
// 19 MiB or 2 passes (errSecParam) unless allowTestKdfParameters is set.
struct KeltoKeychainCreateOptions {
  UInt32 kdfMemoryKiB;    // Argon2id memory cost in KiB (file keychains)
  UInt32 kdfIterations;   // Argon2id time cost
  UInt32 kdfParallelism;  // Argon2id lanes
  // TEST ONLY, never in an application: allows costs below the floor (down
  // to what Argon2id can run, 8 KiB per lane and 1 pass), so a test keychain
  // opens in microseconds. Such a keychain protects nothing against a guessed
  // password.
  Boolean allowTestKdfParameters;
};

// As SecKeychainCreate, with explicit settings (options may be null).
KELTO_EXPORT OSStatus KeltoKeychainCreateWithOptions(const char* pathName, UInt32 passwordLength, const void* password,
                                                     const KeltoKeychainCreateOptions* options,
                                                     SecKeychainRef* keychain);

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

// Drops every key the session cache holds for this user in this login session,
// whatever keychain it belongs to, also one whose file is damaged or gone
// (`kelto keychain lock --all`). Processes that already unlocked a keychain
// keep it unlocked. errSecSuccess also when nothing was held or there is no
// kernel keyring.
KELTO_EXPORT OSStatus KeltoSessionCacheDropAll(void);

// The rule for password files (KELTO_KEYCHAIN_PASSWORD_FILE, and the tool's
// --password-file), checked on the open file `fd`: a regular file, owned by
// this process's user, neither readable nor writable by group or others, at
// most 64 KiB. errSecSuccess when it may be used; otherwise errSecParam and,
// when reason is not null, the reason as a phrase that follows the words "the
// password file" (e.g. "is writable by group or others (mode 0620); make it
// private (chmod 600)"), cut to reasonSize bytes with its terminating zero.
KELTO_EXPORT OSStatus KeltoCheckPasswordFile(int fd, char* reason, UInt32 reasonSize);

// The rule for where a file keychain may be (path: its absolute path, as
// SecKeychainGetPath gives it; other locations pass). errSecInvalidKeychain,
// and the reason, for a file owned by another user or a folder others could
// replace it in (the file store refuses such a keychain with the same
// status); errSecSuccess otherwise, with a warning in note when the file is
// open to group or others (the store makes it private, 0600, at its next
// use). note (may be null) gets a phrase that follows "the keychain", or an
// empty text, cut to noteSize bytes with its terminating zero.
KELTO_EXPORT OSStatus KeltoCheckKeychainFile(const char* path, char* note, UInt32 noteSize);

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

// Writes a consistent copy of an open file keychain (SQLite's online backup:
// the keychain as it is at one moment, whatever other processes write
// meanwhile) to a new file at `path`, private (0600), which opens with the
// same password. Never replaces a file: errSecDuplicateKeychain when one is
// at the path (also one that appears during the backup). The keychain need
// not be unlocked: the copy holds the encrypted file as it is. Keychains
// other than file keychains: errSecUnimplemented.
KELTO_EXPORT OSStatus KeltoKeychainBackup(SecKeychainRef keychain, const char* path);

// The names of the item's attributes that no tag of a keychain item stands
// for (their values are its named attributes, which a copy carries into a
// keychain that keeps them): the attributes of a Secret Service item other
// than "service", "username", the store's own "kelto:..." names and the
// generic schema, org.freedesktop.Secret.Generic, which every keychain item
// is (e.g. "xdg:schema" of another schema, "uri"), by the names of the named
// attributes they are, also those too long to be one.
// Items of other keychains have none (*count 0, *names null). The names are
// in name order, each a zero-terminated text; the array and its texts are
// freed by KeltoKeychainItemFreeForeignAttributeNames.
KELTO_EXPORT OSStatus KeltoKeychainItemCopyForeignAttributeNames(SecKeychainItemRef item, char*** names,
                                                                 UInt32* count);
KELTO_EXPORT void KeltoKeychainItemFreeForeignAttributeNames(char** names, UInt32 count);

// ---- The unlock hook: asking the user for a keychain's password -------------------

// The library never prompts. An application that can ask its user (a dialog,
// a terminal) registers a hook: when a keychain-services call is about to use
// a keychain that is locked and that no password source (the session cache,
// KELTO_KEYCHAIN_PASSWORD_FILE, KELTO_KEYCHAIN_PASSWORD) unlocks, the library
// calls the hook, unlocks the keychain with the password it answers and goes
// on with the call, which then succeeds as if the keychain had been unlocked
// before. SecKeychainUnlock with usePassword false asks it too, after the
// password sources.
//
// What the hook is told. `keychain` is a reference valid during the call
// (retain it to keep it); `location` is its location as messages show it
// (a postgresql: location without its connection password), zero-terminated;
// `attempt` is 1 for the first question and counts up after each wrong
// password (the hook can say "wrong password, try again").
struct KeltoUnlockRequest {
  SecKeychainRef keychain;
  const char* location;
  UInt32 attempt;
};
// The hook writes the password's bytes (any bytes, not terminated) into
// `password`, which holds `capacity` bytes (4096), sets *length and answers
// true; or answers false to decline (the user cancelled). The library wipes
// the buffer after use; the hook should wipe any copy of its own.
typedef Boolean (*KeltoUnlockHook)(void* context, const KeltoUnlockRequest* request, char* password,
                                   UInt32 capacity, UInt32* length);
//
// Threads and re-entry:
//  - The hook is process-wide. It is called on the thread whose call found
//    the keychain locked, while that call waits; the library holds none of
//    its own locks during the hook, so other threads keep using keychains
//    meanwhile. Two threads that find the same keychain locked at once may
//    both call the hook; an application that wants one dialog serializes in
//    its hook (and may find, after waiting, that the keychain is unlocked:
//    SecKeychainGetStatus) — a password answered for a keychain unlocked
//    meanwhile is not checked.
//  - The hook may call the library, also for other keychains (which may call
//    the hook again, for those). A call it makes that needs the keychain it is
//    being asked about answers errSecInteractionNotAllowed at once, without
//    calling the hook again, on that thread; it never deadlocks.
//  - A hook asked during an operation of a KeltoUtilitiesKeychain handle or
//    item runs inside that object's queue task: it must not call operations
//    of objects sharing that queue (the handle and its items; SerialQueue
//    aborts a task that waits on its own queue). Keychain-services calls, and
//    other handles, are fine.
//  - A declined question, or three wrong passwords, leave the keychain locked:
//    the call answers errSecInteractionNotAllowed, and KeltoLastErrorMessage()
//    says that the unlock hook declined or that its passwords were wrong.
//
// KeltoSetUnlockHook replaces the hook (null: none, the default). Set it
// before the calls that may use it start, or keep the old context valid
// until they have returned: a call already running may still use the old one.
KELTO_EXPORT void KeltoSetUnlockHook(KeltoUnlockHook hook, void* context);

// ---- Storing or replacing in one call ----------------------------------------------

// Stores the secret under (service, account) in the keychain (null: the
// default keychain, created on its first add as SecKeychainAddGenericPassword
// does), in one change of the store, so no other writer, in this process or
// another, comes between the lookup and the write:
//  - when the keychain holds a generic password with that service and
//    account, its secret is replaced, the records of attrList written and
//    its 'mdat' moved to now ('cdat' and every other attribute kept);
//  - otherwise a new item is added with the secret, the service, the account
//    and the records of attrList, 'cdat' and 'mdat' now.
// A null service or account is an empty value. attrList (may be null) must
// not name 'svce' or 'acct' (errSecParam): they are the item's identity. On
// failure the keychain is as it was. itemRef (may be null) gets the item
// stored or replaced. The secret is read, never kept.
KELTO_EXPORT OSStatus KeltoKeychainSetGenericPassword(SecKeychainRef keychain, UInt32 serviceNameLength,
                                                      const char* serviceName, UInt32 accountNameLength,
                                                      const char* accountName, UInt32 passwordLength,
                                                      const void* passwordData, const SecKeychainAttributeList* attrList,
                                                      SecKeychainItemRef* itemRef);

// ---- Named attributes, several items of one service and account ------------------

// Besides its fourteen tags an item may carry attributes named by text: what
// Secret Service clients store ("xdg:schema", "application", "uri", ...). A
// name is 1 to 255 bytes of UTF-8 without a zero byte; a value is at most
// 64 KiB of any bytes (Secret Service clients store UTF-8 text). Names that
// start with "kelto:" are the library's and the provider's own (e.g.
// "kelto:content-type"): they are kept and searched like any other, and a
// Secret Service client never sees them. The file and PostgreSQL stores keep
// them sealed like the tags and covered, with the secret, by the item's
// authenticator; a Secret Service keychain keeps each as an attribute of its
// item, which other clients read (docs/secret-service.md). A keychain whose
// store keeps none answers errSecUnimplemented to a call that would store,
// read, change or search one (an add or a search with none works on every
// keychain); nothing is dropped silently.
struct KeltoNamedAttribute {
  const char* name;   // zero-terminated
  UInt32 length;      // of value, in bytes
  const void* value;  // may be null when length is 0
};
struct KeltoNamedAttributeList {
  UInt32 count;
  KeltoNamedAttribute* attributes;  // null when count is 0
};

// As SecKeychainItemCreateFromContent for a generic password, with the named
// attributes `named` (may be null: none; a name given twice: errSecParam).
// When allowSameServiceAndAccount is true the item is stored even where
// another item has its service and account (what a Secret Service client
// does with CreateItem and replace false); it is then one of several that
// SecKeychainFindGenericPassword may find, the earliest added first, and its
// own later changes of service or account may meet another item's pair too.
// SecKeychainAddGenericPassword and SecKeychainItemCreateFromContent keep
// refusing such a duplicate with errSecDuplicateItem, and so does a change
// that moves an ordinarily added item onto a pair held. itemRef may be null.
KELTO_EXPORT OSStatus KeltoKeychainItemCreateWithNamedAttributes(SecKeychainRef keychain,
                                                                 const SecKeychainAttributeList* attrList,
                                                                 const KeltoNamedAttributeList* named, UInt32 length,
                                                                 const void* data, Boolean allowSameServiceAndAccount,
                                                                 SecKeychainItemRef* itemRef);

// The item's named attributes in name order (count 0 when it has none), in
// one list freed, with its names and values, by KeltoNamedAttributeListFree.
KELTO_EXPORT OSStatus KeltoKeychainItemCopyNamedAttributes(SecKeychainItemRef item, KeltoNamedAttributeList** named);
KELTO_EXPORT void KeltoNamedAttributeListFree(KeltoNamedAttributeList* named);

// As SecKeychainItemCopyAttributesAndData (info may be null: no tags; then
// attrList may be null too; length and outData both given or both null: no
// secret), with the item's named attributes in *named (required; none where
// the keychain keeps none), freed by KeltoNamedAttributeListFree. In a file,
// memory or PostgreSQL keychain the tags, the named attributes and the secret
// are one read of the item: never the named attributes of one change with the
// tags or secret of another, and the item is authenticated once for all. A
// Secret Service keychain reads the named attributes after the rest. On
// failure every output is null (0).
KELTO_EXPORT OSStatus KeltoKeychainItemCopyAttributesNamedAndData(SecKeychainItemRef item,
                                                                  const SecKeychainAttributeInfo* info,
                                                                  SecKeychainAttributeList** attrList,
                                                                  KeltoNamedAttributeList** named, UInt32* length,
                                                                  void** outData);

// Replaces the item's whole set of named attributes with `named` (null or
// empty: none left), in one change that moves its modification date.
KELTO_EXPORT OSStatus KeltoKeychainItemSetNamedAttributes(SecKeychainItemRef item, const KeltoNamedAttributeList* named);

// The generic passwords of the keychain (null: the default search list) whose
// tags equal every record of `tags` (may be null) and whose named attributes
// hold every pair of `match` (may be null) byte for byte, in the order they
// were added. Hands out `*count` references in an array freed, with its
// references, by KeltoKeychainItemFreeList (null and 0 when none matches:
// errSecSuccess). Stores look the pairs up by their blind index, not by
// unsealing every item.
KELTO_EXPORT OSStatus KeltoKeychainSearchNamedAttributes(CFTypeRef keychainOrArray, const SecKeychainAttributeList* tags,
                                                         const KeltoNamedAttributeList* match,
                                                         SecKeychainItemRef** items, UInt32* count);
KELTO_EXPORT void KeltoKeychainItemFreeList(SecKeychainItemRef* items, UInt32 count);

// One change of KeltoKeychainApplyChanges: with `replace` null, an add of a
// generic password as KeltoKeychainItemCreateWithNamedAttributes makes it
// (attributes, named attributes, allowSameServiceAndAccount, the secret);
// otherwise a replacement of that item of the keychain as
// SecKeychainItemModifyAttributesAndData makes it (the records of
// `attributes` and the secret), with, when `named` is not null, its whole
// set of named attributes replaced as KeltoKeychainItemSetNamedAttributes
// does (allowSameServiceAndAccount is then ignored). Dates are stamped as
// those calls stamp them, unless the list gives them.
struct KeltoItemChange {
  SecKeychainItemRef replace;
  const SecKeychainAttributeList* attributes;  // may be null
  const KeltoNamedAttributeList* named;        // may be null
  Boolean allowSameServiceAndAccount;
  UInt32 length;     // of data, the secret
  const void* data;  // may be null when length is 0
};

// Makes `count` changes in the keychain, in the order given. With
// allOrNothing true they are one transaction: all are made or none is, also
// when the process is killed midway (file and memory keychains); a keychain
// whose store cannot (Secret Service, PostgreSQL) answers
// errSecUnimplemented and changes nothing. With allOrNothing false the
// changes are made one by one and the first failure stops them; those
// before it stay. On failure *failedIndex (may be null) is the index of the
// change that failed, or `count` for a failure of no one change (a locked
// keychain, a refused transaction); the status is that change's
// (errSecDuplicateItem for an add onto a held pair, errSecInvalidItemRef for
// an item gone or of another keychain, ...). No changes with allOrNothing
// true ask whether the keychain can: errSecSuccess or errSecUnimplemented.
KELTO_EXPORT OSStatus KeltoKeychainApplyChanges(SecKeychainRef keychain, const KeltoItemChange* changes, UInt32 count,
                                                Boolean allOrNothing, UInt32* failedIndex);

// ---- Listing items with what they hold ---------------------------------------------

// A search, as SecKeychainSearchCreateFromAttributes for generic passwords
// (attrList: the tag records every item equals; may be null) with the pairs
// of `match` as KeltoKeychainSearchNamedAttributes takes them (may be
// null), whose items come with the attributes of `read` (the tags, as
// SecKeychainItemCopyAttributesAndData takes them; may be null: none) and
// their named attributes. The search reads its items with it, a page at a
// time: in a file keychain a page of the search and the reads of its items
// are one read of the keychain, so each item is as the search found it
// (never one changed or deleted since), read and authenticated once, which
// costs far less than a read per item. Other keychains read each item after
// its page. The first page is read here, so a keychain that cannot be
// searched (locked, damaged) answers here. The search reference (count 1) is
// the caller's, dropped with CFRelease.
KELTO_EXPORT OSStatus KeltoKeychainSearchCreateWithAttributes(CFTypeRef keychainOrArray,
                                                              const SecKeychainAttributeList* attrList,
                                                              const KeltoNamedAttributeList* match,
                                                              const SecKeychainAttributeInfo* read,
                                                              SecKeychainSearchRef* searchRef);

// The next item of such a search, as SecKeychainSearchCopyNext (errSecItemNotFound
// at the end; a listing of every item of a keychain, with no records and no
// pairs, ends with errSecDecode when an item was deleted or put back behind
// the keychain's back), with what was read of it. *itemRef gets a new
// reference (count 1, the caller's). Then:
//  - *itemStatus errSecSuccess: *attrList (may be null: not wanted) gets the
//    values of the tags of `read` in that order, freed by
//    SecKeychainItemFreeAttributesAndData(list, nullptr), and *named (may be
//    null) the item's named attributes in name order (none where the
//    keychain keeps none), freed by KeltoNamedAttributeListFree;
//  - otherwise *itemStatus tells why the item could not be read (errSecDecode:
//    it is damaged; a read of it alone, SecKeychainItemCopyAttributesAndData,
//    says what of it) and both are null. The search goes on past it.
// An item deleted between the search and its read is left out. A search made
// by SecKeychainSearchCreateFromAttributes answers errSecParam (it reads
// nothing); SecKeychainSearchCopyNext takes the items of this one, without
// what was read.
KELTO_EXPORT OSStatus KeltoKeychainSearchCopyNextWithAttributes(SecKeychainSearchRef search, SecKeychainItemRef* itemRef,
                                                                OSStatus* itemStatus,
                                                                SecKeychainAttributeList** attrList,
                                                                KeltoNamedAttributeList** named);

// The keychain's number of the item ("item N" in messages): stable for the
// item's life, never given to another item of the keychain.
KELTO_EXPORT OSStatus KeltoKeychainItemGetId(SecKeychainItemRef item, std::uint64_t* itemId);
// The item of the keychain with that number (errSecItemNotFound when none).
KELTO_EXPORT OSStatus KeltoKeychainItemCopyById(SecKeychainRef keychain, std::uint64_t itemId,
                                                SecKeychainItemRef* itemRef);

// A number that changes whenever the keychain changes, by this process or any
// other (an item added, changed or deleted; a password change): a watcher
// compares it with the last it read to learn that it must look again. Read
// without unlocking; errSecNoSuchKeychain when a file keychain is gone.
KELTO_EXPORT OSStatus KeltoKeychainGetChangeStamp(SecKeychainRef keychain, std::uint64_t* stamp);

// ---- Checking every item ------------------------------------------------------

// One damaged item KeltoKeychainVerify found. The texts are valid during the
// callback only.
struct KeltoVerifyFinding {
  std::uint64_t itemId;        // the keychain's number of the item ("item N" in messages); 0 when no one item
  const char* service;  // its service, or null when that cannot be read
  const char* account;  // its account, or null
  const char* kind;     // what is damaged: "its attribute labl failed to authenticate", ...
};
typedef void (*KeltoVerifyCallback)(void* context, const KeltoVerifyFinding* finding);

// Reads every item of the keychain whole, as no search or read does at once:
// every sealed value is opened, every search index is compared with its
// value's (a damaged index makes a search answer errSecItemNotFound for an
// item that is there), every row's tag and the set of rows an item holds are
// checked, and the secret is opened. Calls `report` (may be null) once per
// damaged item, in item order; `itemsChecked` and `damagedCount` (may be
// null) get the counts. errSecSuccess when the check ran, whatever it found:
// the keychain is whole when *damagedCount is 0. A locked keychain is unlocked
// from its password sources first (errSecInteractionNotAllowed when none
// can). Keychains without such a check (memory, Secret Service, PostgreSQL)
// answer errSecUnimplemented. Nothing is changed. The secret is never given
// to the callback.
KELTO_EXPORT OSStatus KeltoKeychainVerify(SecKeychainRef keychain, KeltoVerifyCallback report, void* context,
                                          std::uint64_t* itemsChecked, std::uint64_t* damagedCount);

// ---- C++ conveniences ----------------------------------------------------------

// Owns one count of a keychain, item or search reference (CFRelease at the
// end). Move-only.
//   kelto::KeltoRef<kelto::SecKeychainRef> keychain;
//   SecKeychainCreate("memory:demo", 2, "pw", false, nullptr, keychain.out());
//   use(keychain.get());
template <class Ref>
class KeltoRef {
 public:
  KeltoRef() = default;
  // Takes over a count the caller holds (null: nothing).
  explicit KeltoRef(Ref ref) noexcept : ref_(ref) {}
  ~KeltoRef() { reset(); }
  KeltoRef(const KeltoRef&) = delete;
  KeltoRef& operator=(const KeltoRef&) = delete;
  KeltoRef(KeltoRef&& other) noexcept : ref_(other.release()) {}
  KeltoRef& operator=(KeltoRef&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  Ref get() const noexcept { return ref_; }
  explicit operator bool() const noexcept { return ref_ != nullptr; }
  // Gives up the count without releasing it: the caller owns it now.
  Ref release() noexcept {
    Ref ref = ref_;
    ref_ = nullptr;
    return ref;
  }
  // Releases the count held (if any) and takes over `ref`.
  void reset(Ref ref = nullptr) noexcept {
    if (ref_ != nullptr) CFRelease(ref_);
    ref_ = ref;
  }
  // For a call that hands out a reference: releases what is held and gives
  // the address to fill.
  Ref* out() noexcept {
    reset();
    return &ref_;
  }

 private:
  Ref ref_ = nullptr;
};

// Attribute records over bytes or text the caller keeps alive (a record never
// owns its bytes). The keychain calls only read the records of a search, a
// lookup, an add or a change, so a record over const bytes is sound; these and
// attributeListOf are the one place that drops the const of the records. A value of
// 4 GiB or more does not fit a record: the length is cut to 0xFFFFFFFF bytes
// (the keychain refuses such a value anyway).
inline SecKeychainAttribute attributeFromBytes(SecKeychainAttrType tag, std::span<const std::uint8_t> bytes) noexcept {
  const auto length = bytes.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<UInt32>(bytes.size());
  return SecKeychainAttribute{tag, length, const_cast<std::uint8_t*>(bytes.data())};
}
inline SecKeychainAttribute attributeFromText(SecKeychainAttrType tag, std::string_view text) noexcept {
  return attributeFromBytes(tag, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A list over records the caller keeps alive (null data for none); the
// keychain calls only read a list they are given.
inline SecKeychainAttributeList attributeListOf(std::span<const SecKeychainAttribute> records) noexcept {
  const auto count = records.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<UInt32>(records.size());
  return SecKeychainAttributeList{count, records.empty() ? nullptr : const_cast<SecKeychainAttribute*>(records.data())};
}

// Stores or replaces the secret of (service, account) in one call
// (KeltoKeychainSetGenericPassword) over views; the records of `attributes`
// (made with attributeFromText, say) are written too. Answers the status;
// `item` (may be null) gets the item stored or replaced. A text, secret or
// list too long for the call's 32-bit lengths answers errSecDataTooLarge
// without a call.
//   kelto::setGenericPassword(keychain.get(), "example.org", "alice", secretBytes);
inline OSStatus setGenericPassword(SecKeychainRef keychain, std::string_view service, std::string_view account,
                                   std::span<const std::uint8_t> secret,
                                   std::span<const SecKeychainAttribute> attributes = {},
                                   KeltoRef<SecKeychainItemRef>* item = nullptr) {
  constexpr std::size_t kMax = 0xFFFFFFFFu;
  if (service.size() > kMax || account.size() > kMax || secret.size() > kMax || attributes.size() > kMax)
    return errSecDataTooLarge;
  const SecKeychainAttributeList list = attributeListOf(attributes);
  return KeltoKeychainSetGenericPassword(keychain, static_cast<UInt32>(service.size()),
                                         service.data() != nullptr ? service.data() : "",
                                         static_cast<UInt32>(account.size()),
                                         account.data() != nullptr ? account.data() : "",
                                         static_cast<UInt32>(secret.size()), secret.data(),
                                         attributes.empty() ? nullptr : &list,
                                         item != nullptr ? item->out() : nullptr);
}

// The named attributes "service" and "username" of a generic password (what
// a Secret Service client stores, and the kelto_Password calls) are also its
// 'svce' and 'acct' tags, so every program of the library finds the item by
// its service and account; an item stored with tags only (by kelto, say)
// shows those tags under these two names. kelto-secret-service and the
// kelto_Password calls both keep items this way.
inline constexpr std::string_view kServiceAttributeName = "service";
inline constexpr std::string_view kAccountAttributeName = "username";

// The tag a named attribute is also kept as: kSecServiceItemAttr for
// "service", kSecAccountItemAttr for "username", 0 for any other name.
inline constexpr SecKeychainAttrType tagOfNamedAttribute(std::string_view name) noexcept {
  if (name == kServiceAttributeName) return kSecServiceItemAttr;
  if (name == kAccountAttributeName) return kSecAccountItemAttr;
  return 0;
}

// The tag buffer the item's attribute engine reads (attributes, setAttributes):
// the tag's four bytes in host byte order.
inline std::vector<std::uint8_t> tagBuffer(SecKeychainAttrType tag) {
  std::vector<std::uint8_t> buffer(4);
  std::memcpy(buffer.data(), &tag, 4);
  return buffer;
}

}  // namespace kelto
