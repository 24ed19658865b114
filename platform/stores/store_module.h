// Store modules: a store whose dependencies an application should not load
// unless it uses that store (the Secret Service store: GLib and GIO; the
// PostgreSQL store: libpq) is built as a shared object of its own, installed
// beside the library in $libdir/kelto-modules/ and opened on the first use of
// its location prefix (store_module_loader.h).
//
// A module exports one C-linkage function, kelto_store_module_<kind> (the
// kind with '-' as '_'), answering its table below. The table holds C++ calls:
// a module is built with the library, from the same sources, and is only
// accepted when its table's ABI version and library version are this
// library's own (the file name carries the SONAME's major version too).
#pragma once

#include "platform/stores/keychain_store.h"
#include "platform/stores/store_registry.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

// Raised whenever the table or a type it passes changes.
#define KELTO_STORE_MODULE_ABI 5

namespace kelto::platform {

// What the library gives a module at load: the one call back into it.
struct StoreModuleHost {
  // Adds what the module knows about the failure of the call running on this
  // thread (the service's or libpq's words) to the library's message for it
  // (KeltoLastErrorMessage), as a built-in store's detail is.
  void (*noteFailureDetail)(const std::string& detail);
};

struct StoreModuleTable {
  std::uint32_t abiVersion;    // KELTO_STORE_MODULE_ABI
  const char* libraryVersion;  // KELTO_UTILITIES_VERSION_STRING
  // `rest` is the location without the prefix ("secret-service:NAME" -> "NAME").
  OSStatus (*create)(const std::string& rest, std::span<const std::uint8_t> password, const CreateOptions& options,
                     std::shared_ptr<KeychainStore>* out);
  OSStatus (*open)(const std::string& rest, std::shared_ptr<KeychainStore>* out);
  // Removes the keychain of a store this module made (the store knows its
  // whole location, which location() may show only in part).
  OSStatus (*remove)(const std::shared_ptr<KeychainStore>& store);
  // Why the store's last call on this thread failed, in words ("" if it did not).
  std::string (*lastError)();
  // Called by the loader before any other call; `host` lives until exit.
  void (*attachHost)(const StoreModuleHost* host);
};

}  // namespace kelto::platform

extern "C" {
typedef const kelto::platform::StoreModuleTable* (*KeltoStoreModuleEntry)(void);
}
