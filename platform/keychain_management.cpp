// Keychain management: create, open, delete, lock, unlock, change password,
// and what a keychain tells about itself (status, path, kind, costs, session
// cache). These calls reach the stores directly: they are not part of the seam.
#include "platform/default_keychains.h"
#include "platform/keychain_and_item_refs.h"
#include "platform/last_status.h"
#include "platform/stores/store_registry.h"
#include "platform/unlock_hook.h"

#include <KeltoUtilities/KeltoExtensions.h>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

namespace kelto::platform {

namespace {

// Implements the exported calls that manage a whole keychain, plus the listing of an item's
// foreign attribute names. Each status-returning call runs its body inside platform::decided. A
// typical body checks its pointers, turns the keychain reference into a store with storeOf, and
// passes the work to that store. Create and open go through the store registry instead and wrap
// the resulting store in a new reference, which the caller must release. Passwords travel as spans
// over the caller's memory, so that memory must stay valid during the call.
std::span<const std::uint8_t> passwordSpan(UInt32 length, const void* password) {
  // A null password becomes an empty span whatever the length says. Callers refuse a null password
  // with a non-zero length beforehand, so such a mistake is not taken for an empty password.
  return {static_cast<const std::uint8_t*>(password), password == nullptr ? 0 : length};
}

// Shared by both create functions. The output is set to null once the pointers are known to be
// usable, and gets a reference only after createStore succeeds. Null options keep the defaults of
// CreateOptions; given options replace all four settings, zeros included.
OSStatus createKeychain(const char* pathName, UInt32 passwordLength, const void* password,
                        const KeltoKeychainCreateOptions* options, SecKeychainRef* keychain) {
  if (keychain == nullptr || pathName == nullptr) return errSecParam;
  *keychain = nullptr;
  if (passwordLength != 0 && password == nullptr) return errSecParam;
  CreateOptions settings;
  if (options != nullptr) {
    settings.kdfMemoryKiB = options->kdfMemoryKiB;
    settings.kdfIterations = options->kdfIterations;
    settings.kdfParallelism = options->kdfParallelism;
    settings.allowTestKdfParameters = options->allowTestKdfParameters != 0;
  }
  std::shared_ptr<KeychainStore> store;
  OSStatus status = createStore(pathName, passwordSpan(passwordLength, password), settings, &store);
  if (status != errSecSuccess) return status;
  *keychain = newKeychainRef(std::move(store));
  return errSecSuccess;
}

// An unlock without a password: the store's own sources, then the
// application's unlock hook.
OSStatus unlockFromSourcesOrHook(const std::shared_ptr<KeychainStore>& store) {
  // Only errSecInteractionNotAllowed leads on to the hook. Success, or any other failure of the
  // sources, is returned as it is.
  OSStatus status = store->unlockFromSources();
  if (status != errSecInteractionNotAllowed) return status;
  // A failure of the hook is not reported as such: the caller gets errSecInteractionNotAllowed
  // from the first attempt.
  return unlockThroughHook(store) == errSecSuccess ? errSecSuccess : status;
}

}  // namespace

}  // namespace kelto::platform

namespace kelto {

// A request to prompt is refused before the other arguments are looked at, so *keychain is not
// written in that case.
OSStatus SecKeychainCreate(const char* pathName, UInt32 passwordLength, const void* password, Boolean promptUser,
                           const void* /*initialAccess*/, SecKeychainRef* keychain) {
  return platform::decided([&]() -> OSStatus {
    if (promptUser) return errSecInteractionNotAllowed;
    return platform::createKeychain(pathName, passwordLength, password, nullptr, keychain);
  });
}

// Null options give the same result as SecKeychainCreate without a prompt.
OSStatus KeltoKeychainCreateWithOptions(const char* pathName, UInt32 passwordLength, const void* password,
                                        const KeltoKeychainCreateOptions* options, SecKeychainRef* keychain) {
  return platform::decided([&]() -> OSStatus {
    return platform::createKeychain(pathName, passwordLength, password, options, keychain);
  });
}

// The caller owns the new reference on success; after a failed openStore, *keychain is null.
OSStatus SecKeychainOpen(const char* pathName, SecKeychainRef* keychain) {
  return platform::decided([&]() -> OSStatus {
    if (keychain == nullptr || pathName == nullptr) return errSecParam;
    *keychain = nullptr;
    std::shared_ptr<platform::KeychainStore> store;
    if (OSStatus status = platform::openStore(pathName, &store); status != errSecSuccess) return status;
    *keychain = platform::newKeychainRef(std::move(store));
    return errSecSuccess;
  });
}

// Takes the store from the reference itself through asKeychain, not through storeOf as the calls
// below do. The reference is not released here, so the caller still owes its CFRelease.
OSStatus SecKeychainDelete(SecKeychainRef keychain) {
  return platform::decided([&]() -> OSStatus {
    auto* object = platform::asKeychain(keychain);
    if (object == nullptr) return errSecInvalidKeychain;
    // Runs before the deletion and does not depend on its outcome.
    platform::forgetDefaultStore(object->store);
    return platform::deleteStore(object->store);
  });
}

OSStatus SecKeychainLock(SecKeychainRef keychain) {
  return platform::decided([&]() -> OSStatus {
    std::shared_ptr<platform::KeychainStore> store;
    if (OSStatus status = platform::storeOf(keychain, &store); status != errSecSuccess) return status;
    return store->lock();
  });
}

// Without usePassword, the password and its length are ignored and the store's sources or the hook
// must supply the key. With it, a null password of length 0 is tried as an empty password.
OSStatus SecKeychainUnlock(SecKeychainRef keychain, UInt32 passwordLength, const void* password,
                           Boolean usePassword) {
  return platform::decided([&]() -> OSStatus {
    std::shared_ptr<platform::KeychainStore> store;
    if (OSStatus status = platform::storeOf(keychain, &store); status != errSecSuccess) return status;
    if (!usePassword) return platform::unlockFromSourcesOrHook(store);
    if (passwordLength != 0 && password == nullptr) return errSecParam;
    return store->unlock(platform::passwordSpan(passwordLength, password));
  });
}

OSStatus KeltoKeychainUnlockWithOptions(SecKeychainRef keychain, UInt32 passwordLength, const void* password,
                                        Boolean usePassword, const KeltoKeychainUnlockOptions* options) {
  return platform::decided([&]() -> OSStatus {
    // Checked before the session cache setting is touched, so a malformed password argument
    // changes nothing.
    if (usePassword && passwordLength != 0 && password == nullptr) return errSecParam;
    std::shared_ptr<platform::KeychainStore> store;
    if (OSStatus status = platform::storeOf(keychain, &store); status != errSecSuccess) return status;
    // The setting is applied before either kind of unlock, and a failure to apply it ends the
    // call. The flag is inverted: noSessionCache 1 disables the cache and 0 enables it. Null
    // options leave the setting as it was.
    if (options != nullptr)
      if (OSStatus status = store->setSessionCacheEnabled(!options->noSessionCache); status != errSecSuccess)
        return status;
    if (!usePassword) return platform::unlockFromSourcesOrHook(store);
    return store->unlock(platform::passwordSpan(passwordLength, password));
  });
}

// Translates the store's own state enum into the public constants, so the two can be numbered
// independently. *status is written only on success.
OSStatus KeltoKeychainGetSessionCacheStatus(SecKeychainRef keychain, KeltoSessionCacheStatus* status) {
  return platform::decided([&]() -> OSStatus {
    if (status == nullptr) return errSecParam;
    std::shared_ptr<platform::KeychainStore> store;
    if (OSStatus result = platform::storeOf(keychain, &store); result != errSecSuccess) return result;
    platform::SessionCacheInfo info;
    if (OSStatus result = store->sessionCacheInfo(&info); result != errSecSuccess) return result;
    using State = platform::SessionCacheState;
    UInt32 state = kKeltoSessionCacheNone;
    // A new SessionCacheState needs a case here; without one it would be reported as
    // kKeltoSessionCacheNone, the starting value.
    switch (info.state) {
      case State::None: state = kKeltoSessionCacheNone; break;
      case State::Off: state = kKeltoSessionCacheOff; break;
      case State::BadSetting: state = kKeltoSessionCacheBadSetting; break;
      case State::Unavailable: state = kKeltoSessionCacheUnavailable; break;
      case State::Empty: state = kKeltoSessionCacheEmpty; break;
      case State::HoldsKey: state = kKeltoSessionCacheHoldsKey; break;
    }
    *status = KeltoSessionCacheStatus{state, info.timeoutSeconds};
    return errSecSuccess;
  });
}

// Both passwords are checked before the store is looked up. Either may be null if its length is 0,
// and then reaches the store as an empty span.
OSStatus SecKeychainChangePassword(SecKeychainRef keychain, UInt32 oldPasswordLength, const void* oldPassword,
                                   UInt32 newPasswordLength, const void* newPassword) {
  return platform::decided([&]() -> OSStatus {
    if ((oldPasswordLength != 0 && oldPassword == nullptr) || (newPasswordLength != 0 && newPassword == nullptr))
      return errSecParam;
    std::shared_ptr<platform::KeychainStore> store;
    if (OSStatus status = platform::storeOf(keychain, &store); status != errSecSuccess) return status;
    return store->changePassword(platform::passwordSpan(oldPasswordLength, oldPassword),
                                 platform::passwordSpan(newPasswordLength, newPassword));
  });
}

// The read and write bits are set whether or not the keychain is locked; only
// kSecUnlockStateStatus tells the two states apart.
OSStatus SecKeychainGetStatus(SecKeychainRef keychain, SecKeychainStatus* keychainStatus) {
  return platform::decided([&]() -> OSStatus {
    if (keychainStatus == nullptr) return errSecParam;
    std::shared_ptr<platform::KeychainStore> store;
    if (OSStatus status = platform::storeOf(keychain, &store); status != errSecSuccess) return status;
    // Without this check, a keychain whose file is missing would be given a lock state like any
    // other.
    if (platform::isMissingFileKeychain(*store)) return errSecNoSuchKeychain;
    *keychainStatus = store->isLocked() ? kSecReadPermStatus | kSecWritePermStatus
                                        : kSecUnlockStateStatus | kSecReadPermStatus | kSecWritePermStatus;
    return errSecSuccess;
  });
}

// ioPathLength holds the buffer size on entry and the path length, without the terminating null,
// on success.
OSStatus SecKeychainGetPath(SecKeychainRef keychain, UInt32* ioPathLength, char* pathName) {
  return platform::decided([&]() -> OSStatus {
    if (ioPathLength == nullptr || pathName == nullptr) return errSecParam;
    std::shared_ptr<platform::KeychainStore> store;
    if (OSStatus status = platform::storeOf(keychain, &store); status != errSecSuccess) return status;
    const std::string location = store->location();
    // The extra byte is for the terminating null: a path of 10 characters needs a buffer of at
    // least 11 and reports 10. When the buffer is too small, neither the buffer nor the length is
    // changed.
    if (location.size() + 1 > *ioPathLength) return errSecParam;
    std::memcpy(pathName, location.c_str(), location.size() + 1);
    *ioPathLength = static_cast<UInt32>(location.size());
    return errSecSuccess;
  });
}

// The path is checked first, so a null or empty one is refused before the keychain is looked up.
OSStatus KeltoKeychainBackup(SecKeychainRef keychain, const char* path) {
  return platform::decided([&]() -> OSStatus {
    if (path == nullptr || path[0] == '\0') return errSecParam;
    std::shared_ptr<platform::KeychainStore> store;
    if (OSStatus status = platform::storeOf(keychain, &store); status != errSecSuccess) return status;
    return store->backup(path);
  });
}

// Hands out an array of separately allocated strings, which
// KeltoKeychainItemFreeForeignAttributeNames takes back with the same count. These come from
// malloc and calloc and carry no block header, so the block-based Free functions must not be used
// on them.
OSStatus KeltoKeychainItemCopyForeignAttributeNames(SecKeychainItemRef itemRef, char*** names, UInt32* count) {
  return platform::decided([&]() -> OSStatus {
    if (names != nullptr) *names = nullptr;
    if (count != nullptr) *count = 0;
    if (names == nullptr || count == nullptr) return errSecParam;
    auto* item = platform::asItem(itemRef);
    if (item == nullptr) return errSecInvalidItemRef;
    std::vector<std::string> found;
    if (OSStatus status = item->store->foreignAttributeNames(item->id, &found); status != errSecSuccess) return status;
    // No names is a success with a null array and a count of 0.
    if (found.empty()) return errSecSuccess;
    // The count is handed out as a UInt32, so a larger list could not be described.
    if (found.size() > 0xFFFFFFFFu) return errSecAllocate;
    auto** array = static_cast<char**>(std::calloc(found.size(), sizeof(char*)));
    if (array == nullptr) return errSecAllocate;
    for (std::size_t i = 0; i < found.size(); ++i) {
      array[i] = static_cast<char*>(std::malloc(found[i].size() + 1));
      if (array[i] == nullptr) {
        // Slots 0 to i - 1 hold strings at this point, so i is the count to free. If the third
        // allocation fails, i is 2 and two names are freed along with the array.
        KeltoKeychainItemFreeForeignAttributeNames(array, static_cast<UInt32>(i));
        return errSecAllocate;
      }
      std::memcpy(array[i], found[i].c_str(), found[i].size() + 1);
    }
    *names = array;
    *count = static_cast<UInt32>(found.size());
    return errSecSuccess;
  });
}

// The count must be the one handed out with the array, since the array has no end marker. Null is
// a no-op.
void KeltoKeychainItemFreeForeignAttributeNames(char** names, UInt32 count) {
  if (names == nullptr) return;
  for (UInt32 i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
}

// The result is cleared and filled only after the store has answered, so a failure leaves *info as
// it was.
OSStatus KeltoKeychainGetInfo(SecKeychainRef keychain, KeltoKeychainInfo* info) {
  return platform::decided([&]() -> OSStatus {
    if (info == nullptr) return errSecParam;
    std::shared_ptr<platform::KeychainStore> store;
    if (OSStatus status = platform::storeOf(keychain, &store); status != errSecSuccess) return status;
    platform::StoreInfo s;
    if (OSStatus status = store->info(&s); status != errSecSuccess) return status;
    *info = KeltoKeychainInfo{};
    // Copies at most one byte less than the field holds. The structure was just zeroed, so the
    // last byte stays null and a longer kind is cut short but still terminated.
    std::strncpy(info->kind, s.kind.c_str(), sizeof info->kind - 1);
    info->locked = s.locked;
    info->itemCount = s.itemCount;
    info->formatVersion = s.formatVersion;
    info->kdfMemoryKiB = s.kdfMemoryKiB;
    info->kdfIterations = s.kdfIterations;
    info->kdfParallelism = s.kdfParallelism;
    return errSecSuccess;
  });
}

// Finding damage is not a failure: the call returns success and tells of damage through
// damagedCount and the callback. Both counts and the callback are optional.
OSStatus KeltoKeychainVerify(SecKeychainRef keychain, KeltoVerifyCallback report, void* context, std::uint64_t* itemsChecked,
                             std::uint64_t* damagedCount) {
  return platform::decided([&]() -> OSStatus {
    // Cleared first, so a failed call leaves zeros instead of old counts.
    if (itemsChecked != nullptr) *itemsChecked = 0;
    if (damagedCount != nullptr) *damagedCount = 0;
    std::shared_ptr<platform::KeychainStore> store;
    if (OSStatus status = platform::storeOf(keychain, &store); status != errSecSuccess) return status;
    if (platform::isMissingFileKeychain(*store)) return errSecNoSuchKeychain;
    platform::VerifyReport found;
    if (OSStatus status = store->verify(&found); status != errSecSuccess) return status;
    if (itemsChecked != nullptr) *itemsChecked = found.itemsChecked;
    if (damagedCount != nullptr) *damagedCount = found.damaged.size();
    if (report != nullptr) {
      for (const auto& f : found.damaged) {
        // The strings belong to the local report, so the callback must copy whatever it wants to
        // keep. A service or account that the finding lacks is passed as null. Callbacks run one
        // after another on the calling thread, before this function returns.
        const KeltoVerifyFinding finding{static_cast<std::uint64_t>(f.id), f.service ? f.service->c_str() : nullptr,
                                         f.account ? f.account->c_str() : nullptr, f.kind.c_str()};
        report(context, &finding);
      }
    }
    return errSecSuccess;
  });
}
}  // namespace kelto
