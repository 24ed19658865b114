// Store modules: a store whose dependencies an application should not load
// unless it uses that store (the Secret Service store: GLib, GIO, libsecret)
// is built as a shared object of its own, installed beside the library in
// $libdir/kelto-modules/ and opened on the first use of its location prefix
// (store_module_loader.h).
//
// A module exports one C-linkage function, kelto_store_module_<kind> (the
// kind with '-' as '_'), answering its table below. The table holds C++ calls:
// a module is built with the library, from the same sources, and is only
// accepted when its table's ABI version and library version are this
// library's own (the file name carries the SONAME's major version too).
#pragma once

#include "platform/stores/keychain_store.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

// Raised whenever the table or a type it passes changes.
#define KELTO_STORE_MODULE_ABI 2

namespace kelto::platform {

struct StoreModuleTable {
  std::uint32_t abiVersion;    // KELTO_STORE_MODULE_ABI
  const char* libraryVersion;  // KELTO_UTILITIES_VERSION_STRING
  // `rest` is the location without the prefix ("secret-service:NAME" -> "NAME").
  OSStatus (*create)(const std::string& rest, std::span<const std::uint8_t> password,
                     std::shared_ptr<KeychainStore>* out);
  OSStatus (*open)(const std::string& rest, std::shared_ptr<KeychainStore>* out);
  OSStatus (*remove)(const std::string& rest);
  // Why the store's last call on this thread failed, in words ("" if it did not).
  std::string (*lastError)();
};

}  // namespace kelto::platform

extern "C" {
typedef const kelto::platform::StoreModuleTable* (*KeltoStoreModuleEntry)(void);
}
