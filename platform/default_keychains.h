// The default keychain and the default search list of the process.
//
// Until one is set, the default keychain is the one the settings name
// (KELTO_KEYCHAIN or the settings file, platform/stores/store_registry.h) and
// the search list is the default keychain alone. Setting either holds the
// stores until it is changed again or the keychain is deleted.
// Threads: any thread; one mutex guards both.
#pragma once

#include <KeltoUtilities/KeychainServices.h>

#include <memory>
#include <vector>

namespace kelto::platform {

class KeychainStore;

// The default keychain's store; errSecNoDefaultKeychain when there is none.
OSStatus defaultStore(std::shared_ptr<KeychainStore>* out);

// The store of `keychain`, or the default one for null.
OSStatus storeOf(SecKeychainRef keychain, std::shared_ptr<KeychainStore>* out);

// The stores to search: the one keychain given, or the default search list
// for null.
OSStatus searchStores(CFTypeRef keychainOrArray, std::vector<std::shared_ptr<KeychainStore>>* out);

// The store an add goes to: the keychain's, or the default keychain's for
// null. When it is the default keychain and that is a file keychain that does
// not exist yet, the add creates it here, with the default key-derivation
// costs and the password of the first password source that has one
// (KELTO_KEYCHAIN_PASSWORD_FILE, KELTO_KEYCHAIN_PASSWORD). Without one it
// answers errSecNoDefaultKeychain and notes why (platform/last_status.h).
// This is the one place of that rule: the tool relies on it too.
OSStatus storeForAdd(SecKeychainRef keychain, std::shared_ptr<KeychainStore>* out);

// True when `store` is a file keychain whose file does not exist.
bool isMissingFileKeychain(const KeychainStore& store);

// Drops `store` from the default keychain and the search list (it is deleted).
void forgetDefaultStore(const std::shared_ptr<KeychainStore>& store);

}  // namespace kelto::platform
