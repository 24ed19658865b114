// Finding the store behind a keychain location, and the default keychain.
//
// Locations: "memory:" / "memory:NAME", "secret-service:" /
// "secret-service:NAME", "postgresql:KEYCHAIN@CONNINFO" (docs/postgresql.md),
// anything else a file path. One process holds one
// store object per location (platform/stores/location_registry.h), so every
// reference to the same keychain shares its lock state and connection. Each
// kind of store has its entry points in its folder's *_factory.h; the Secret
// Service store is reached through its module (store_module_loader.h).
#pragma once

#include "platform/stores/keychain_store.h"

#include <memory>
#include <span>
#include <string>

namespace kelto::platform {

struct CreateOptions {
  std::uint32_t kdfMemoryKiB = 0;  // 0: the store's default
  std::uint32_t kdfIterations = 0;
  std::uint32_t kdfParallelism = 0;
  bool allowTestKdfParameters = false;  // tests only: costs below the creation floor
};

enum class StoreKind { Memory, File, SecretService, PostgreSQL };
StoreKind storeKindOf(const std::string& location);

// Why the last call of this thread to a store of that kind failed, in words,
// for the stores kept in a module (the Secret Service: also when its module
// cannot be loaded, naming what is missing); "" otherwise.
std::string storeModuleLastError(StoreKind kind);

// Creates a new keychain; errSecDuplicateKeychain when one exists there.
OSStatus createStore(const std::string& location, std::span<const std::uint8_t> password,
                     const CreateOptions& options, std::shared_ptr<KeychainStore>* out);
// The store at a location. A memory location that holds no keychain yet gets a
// new, unlocked one without password. A file keychain is not read until used.
OSStatus openStore(const std::string& location, std::shared_ptr<KeychainStore>* out);
// Deletes the keychain's storage and forgets the location.
OSStatus deleteStore(const std::shared_ptr<KeychainStore>& store);

// The location of the default keychain when none was set in the process: the
// KELTO_KEYCHAIN environment variable, else
// $XDG_DATA_HOME/KeltoUtilities/login.keychain (or ~/.local/share/...).
std::string defaultKeychainLocationFromSettings();

}  // namespace kelto::platform
