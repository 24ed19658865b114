// The one entry point of the PostgreSQL store module (libkelto-postgresql.so)
// and the calls it hands the library. The library opens the module the first
// time a postgresql: location is named (postgresql_loader.cpp), so a program
// that never names one never loads libpq.
//
// The module and the library are built together from one tree: the calls use
// C++ types, and the version below only guards against a module of another
// build found beside the library. The module is never closed, so a store it
// made may outlive any use of the calls.
#pragma once

#include "platform/stores/keychain_store.h"
#include "platform/stores/store_registry.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kelto::platform::postgresql {

// Raised whenever the calls or the types they carry change.
inline constexpr std::uint32_t kModuleCallsVersion = 1;

struct ModuleCalls {
  std::uint32_t version;
  // A new keychain at the location (the tables made when absent), unlocked;
  // errSecDuplicateKeychain when the server has one of that name.
  OSStatus (*create)(const std::string& location, std::span<const std::uint8_t> password,
                     const CreateOptions& options, std::shared_ptr<KeychainStore>* out, std::string* problem);
  // A locked store for the keychain; errSecNoSuchKeychain when there is none.
  OSStatus (*open)(const std::string& location, std::shared_ptr<KeychainStore>* out, std::string* problem);
  // Removes the keychain and its items from the server.
  OSStatus (*destroy)(KeychainStore& store, std::string* problem);
  // The location the store was made with, password and all: the key the
  // loader keeps it under. (location() is the form fit to show.)
  std::string (*connectionLocation)(const KeychainStore& store);
};

}  // namespace kelto::platform::postgresql

// The module's exported symbol, found with dlsym.
inline constexpr const char* kPostgresqlModuleEntry = "kelto_postgresql_module_calls";
extern "C" const kelto::platform::postgresql::ModuleCalls* kelto_postgresql_module_calls(void);
