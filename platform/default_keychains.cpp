// The default keychain and search list, and the public calls that read and set them.
#include "platform/default_keychains.h"

#include "base/thread_annotations.h"
#include "platform/keychain_and_item_refs.h"
#include "platform/last_status.h"
#include "platform/stores/sealed/sealed_password_sources.h"
#include "platform/stores/store_registry.h"

#include <sys/stat.h>

#include <cerrno>

#include <KeltoUtilities/KeltoExtensions.h>
#include <cstdlib>
#include <string>

namespace kelto::platform {

namespace {

// Holds the process-wide default keychain and search list, and resolves keychain references to the
// stores behind them. An explicit reference wins; null leads to the default that was set, and
// failing that to the location named by the settings, which is looked up again on each such call.
// storeForAdd extends this path by creating a missing default file keychain before handing out its
// store. The public calls at the end run inside platform::decided and work on the same state.
struct Defaults {
  base::Mutex mutex;
  std::shared_ptr<KeychainStore> defaultKeychain GUARDED_BY(mutex);
  // Tells a list set to no keychains from one never set: when true, an empty list means that
  // searchStores succeeds with no stores; when false, it falls back to the default keychain.
  bool searchListSet GUARDED_BY(mutex) = false;
  std::vector<std::shared_ptr<KeychainStore>> searchList GUARDED_BY(mutex);
};
Defaults& defaults() {
  static auto* d = new Defaults;  // never destroyed: used until exit
  return *d;
}

}  // namespace

OSStatus defaultStore(std::shared_ptr<KeychainStore>* out) {
  {
    auto& d = defaults();
    // The lock covers only this block, so reading the settings and opening the store happen
    // without it.
    base::MutexLock lock(d.mutex);
    if (d.defaultKeychain) {
      *out = d.defaultKeychain;
      return errSecSuccess;
    }
  }
  std::string location = defaultKeychainLocationFromSettings();
  if (location.empty()) return errSecNoDefaultKeychain;
  OSStatus status = openStore(location, out);
  // A configured keychain that does not exist is reported as having no default; other failures
  // pass through unchanged.
  return status == errSecNoSuchKeychain ? errSecNoDefaultKeychain : status;
}

OSStatus storeOf(SecKeychainRef keychain, std::shared_ptr<KeychainStore>* out) {
  if (keychain == nullptr) return defaultStore(out);
  auto* object = asKeychain(keychain);
  // A non-null reference that is not a keychain is an error and does not fall back to the default.
  if (object == nullptr) return errSecInvalidKeychain;
  *out = object->store;
  return errSecSuccess;
}

OSStatus searchStores(CFTypeRef keychainOrArray, std::vector<std::shared_ptr<KeychainStore>>* out) {
  out->clear();
  if (keychainOrArray != nullptr) {
    auto* keychain = asKeychain(keychainOrArray);
    if (keychain == nullptr) return errSecInvalidKeychain;
    out->push_back(keychain->store);
    return errSecSuccess;
  }
  {
    auto& d = defaults();
    // defaultStore takes this same mutex, so this scope has to end before the call below.
    base::MutexLock lock(d.mutex);
    if (d.searchListSet) {
      *out = d.searchList;
      return errSecSuccess;
    }
  }
  std::shared_ptr<KeychainStore> store;
  OSStatus status = defaultStore(&store);
  if (status != errSecSuccess) return status;
  out->push_back(std::move(store));
  return errSecSuccess;
}

bool isMissingFileKeychain(const KeychainStore& store) {
  const std::string location = store.location();
  if (storeKindOf(location) != StoreKind::File) return false;
  struct stat st {};
  // lstat does not follow a final symbolic link, so a dangling link counts as present. Other
  // errors, such as denied permission, do not count as missing either, so they never lead to
  // creating a keychain.
  return ::lstat(location.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

namespace {

// Creates the missing default file keychain `store` stands for, with the
// password of the first source that has one.
OSStatus createDefaultFileKeychain(const std::shared_ptr<KeychainStore>& store) {
  const std::string location = store->location();
  SecureBytes password;
  bool found = false;
  std::string refusedWhy;
  for (auto& source : sealed::defaultPasswordSources()) {
    std::string why;
    auto result = source->fetch(location, &password, &why);
    if (result == sealed::PasswordSource::Result::Found) {
      found = true;
      break;
    }
    if (result == sealed::PasswordSource::Result::Refused && refusedWhy.empty())
      refusedWhy = source->name() + ": " + why;
  }
  if (!found) {
    noteFailureDetail("the default keychain " + location +
                      " does not exist yet, and no password source is set to create it: set "
                      "KELTO_KEYCHAIN_PASSWORD_FILE or KELTO_KEYCHAIN_PASSWORD" +
                      (refusedWhy.empty() ? std::string() : " (" + refusedWhy + ")"));
    return errSecNoDefaultKeychain;
  }
  std::shared_ptr<KeychainStore> created;
  OSStatus status = createStore(location, std::span(password.data(), password.size()), CreateOptions{}, &created);
  // Another process may have made it meanwhile: the add then goes to that one.
  if (status == errSecDuplicateKeychain) return errSecSuccess;
  if (status != errSecSuccess) noteFailureDetail("the default keychain " + location + " could not be created");
  return status;
}

}  // namespace

OSStatus storeForAdd(SecKeychainRef keychain, std::shared_ptr<KeychainStore>* out) {
  std::shared_ptr<KeychainStore> store;
  if (OSStatus status = storeOf(keychain, &store); status != errSecSuccess) return status;
  if (isMissingFileKeychain(*store)) {
    std::shared_ptr<KeychainStore> defaultOne;
    // An explicitly given keychain is created only if it is the very store object that
    // defaultStore returns. Any other missing file keychain is passed on as it is, without being
    // created.
    if (keychain == nullptr || (defaultStore(&defaultOne) == errSecSuccess && defaultOne == store))
      if (OSStatus status = createDefaultFileKeychain(store); status != errSecSuccess) return status;
  }
  *out = std::move(store);
  return errSecSuccess;
}

void forgetDefaultStore(const std::shared_ptr<KeychainStore>& store) {
  auto& d = defaults();
  base::MutexLock lock(d.mutex);
  if (d.defaultKeychain == store) d.defaultKeychain.reset();
  // searchListSet stays as it was, so a set list that loses its last store remains set and empty,
  // and searches do not return to the default keychain.
  std::erase(d.searchList, store);
}

}  // namespace kelto::platform

namespace kelto {

OSStatus SecKeychainCopyDefault(SecKeychainRef* keychain) {
  return platform::decided([&]() -> OSStatus {
    if (keychain == nullptr) return errSecParam;
    *keychain = nullptr;
    std::shared_ptr<platform::KeychainStore> store;
    if (OSStatus status = platform::defaultStore(&store); status != errSecSuccess) return status;
    *keychain = platform::newKeychainRef(std::move(store));
    return errSecSuccess;
  });
}

OSStatus SecKeychainSetDefault(SecKeychainRef keychain) {
  return platform::decided([&]() -> OSStatus {
    std::shared_ptr<platform::KeychainStore> store;
    if (keychain != nullptr) {
      auto* object = platform::asKeychain(keychain);
      if (object == nullptr) return errSecInvalidKeychain;
      store = object->store;
    }
    auto& d = platform::defaults();
    base::MutexLock lock(d.mutex);
    // For a null keychain the store is empty, which clears the setting and sends defaultStore back
    // to the settings.
    d.defaultKeychain = std::move(store);
    return errSecSuccess;
  });
}

OSStatus KeltoKeychainCopySearchList(SecKeychainRef** keychains, UInt32* count) {
  return platform::decided([&]() -> OSStatus {
    if (keychains == nullptr || count == nullptr) return errSecParam;
    *keychains = nullptr;
    *count = 0;
    std::vector<std::shared_ptr<platform::KeychainStore>> stores;
    if (OSStatus status = platform::searchStores(nullptr, &stores); status != errSecSuccess) return status;
    // The extra element keeps the request above zero bytes for an empty list, so a null result
    // means failure. It also leaves a null entry after the last reference.
    auto* array = static_cast<SecKeychainRef*>(std::calloc(stores.size() + 1, sizeof(SecKeychainRef)));
    if (array == nullptr) return errSecAllocate;
    for (std::size_t i = 0; i < stores.size(); ++i) array[i] = platform::newKeychainRef(stores[i]);
    *keychains = array;
    *count = static_cast<UInt32>(stores.size());
    return errSecSuccess;
  });
}

OSStatus KeltoKeychainSetSearchList(const SecKeychainRef* keychains, UInt32 count) {
  return platform::decided([&]() -> OSStatus {
    if (count != 0 && keychains == nullptr) return errSecParam;
    std::vector<std::shared_ptr<platform::KeychainStore>> stores;
    // All references are resolved before the shared state is touched, so an invalid one leaves the
    // previous list in place.
    for (UInt32 i = 0; i < count; ++i) {
      auto* object = platform::asKeychain(keychains[i]);
      if (object == nullptr) return errSecInvalidKeychain;
      stores.push_back(object->store);
    }
    auto& d = platform::defaults();
    base::MutexLock lock(d.mutex);
    // A null array returns to the default keychain alone, while a non-null array with count 0 sets
    // an empty list.
    d.searchListSet = keychains != nullptr;
    d.searchList = std::move(stores);
    return errSecSuccess;
  });
}

// Undoes KeltoKeychainCopySearchList: the count has to be the one returned there, as that many
// references are released before the calloc'd array is freed.
void KeltoKeychainFreeList(SecKeychainRef* keychains, UInt32 count) {
  if (keychains == nullptr) return;
  for (UInt32 i = 0; i < count; ++i) CFRelease(keychains[i]);
  std::free(keychains);
}

}  // namespace kelto
