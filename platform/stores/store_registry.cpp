/*
 * Routes a keychain location to the store that serves it. The prefix picks a kind, and create,
 * open and delete each switch on that kind: memory and file locations go to their own factory
 * functions, the other two through a module's table of calls. Why a module could not be opened is
 * kept per thread, so a later question about that kind can still be answered in words.
 */
#include "platform/stores/store_registry.h"

#include "platform/last_status.h"
#include "platform/stores/file/file_store_factory.h"
#include "platform/stores/memory/memory_store_factory.h"
#include "platform/stores/store_module_loader.h"

#include <KeltoUtilities/KeltoExtensions.h>

#include <cstdlib>

namespace kelto::platform {

namespace {
constexpr std::string_view kMemoryPrefix = "memory:";
constexpr std::string_view kSecretServicePrefix = "secret-service:";
constexpr std::string_view kPostgresqlPrefix = "postgresql:";

thread_local std::string tlsModuleError;

// The Secret Service and PostgreSQL stores live in modules of their own
// (store_module.h), opened here on first use; without one (or the libraries
// it needs) its locations answer errSecNotAvailable, the reason kept for
// diagnostics.
const char* moduleKind(StoreKind kind) {
  switch (kind) {
    case StoreKind::SecretService: return "secret-service";
    case StoreKind::PostgreSQL: return "postgresql";
    default: return nullptr;
  }
}
// A module that cannot be loaded says why in the failing call's message.
const StoreModuleTable* moduleFor(StoreKind kind) {
  const char* name = moduleKind(kind);
  if (name == nullptr) return nullptr;
  // The loader remembers a failed load as well, so a module that was missing once stays
  // unavailable for this process, with the same reason each time.
  const StoreModuleTable* table = storeModule(name, &tlsModuleError);
  if (table == nullptr) noteFailureDetail(tlsModuleError);
  return table;
}
// Right for the two module kinds alone: whatever is not SecretService gets the PostgreSQL prefix.
std::string_view prefixOf(StoreKind kind) {
  return kind == StoreKind::SecretService ? kSecretServicePrefix : kPostgresqlPrefix;
}
}  // namespace

// Asking can itself open the module, when no call has needed it yet.
std::string storeModuleLastError(StoreKind kind) {
  if (moduleKind(kind) == nullptr) return {};
  const StoreModuleTable* table = moduleFor(kind);
  return table != nullptr ? table->lastError() : tlsModuleError;
}

// The colon is part of the prefix and case counts, so "memory" and "Memory:x" are file paths. So
// is the empty string, which is why create and open turn it away first.
StoreKind storeKindOf(const std::string& location) {
  if (location.starts_with(kMemoryPrefix)) return StoreKind::Memory;
  if (location.starts_with(kSecretServicePrefix)) return StoreKind::SecretService;
  if (location.starts_with(kPostgresqlPrefix)) return StoreKind::PostgreSQL;
  return StoreKind::File;
}

OSStatus createStore(const std::string& location, std::span<const std::uint8_t> password,
                     const CreateOptions& options, std::shared_ptr<KeychainStore>* out) {
  if (location.empty()) return errSecParam;
  switch (storeKindOf(location)) {
    case StoreKind::Memory:
      return createMemoryStore(location, password, out);
    case StoreKind::SecretService:
    case StoreKind::PostgreSQL: {
      const StoreKind kind = storeKindOf(location);
      // The module sees only what follows the prefix: "secret-service:work" loses 15 characters
      // and arrives as "work".
      if (const StoreModuleTable* module = moduleFor(kind))
        return module->create(location.substr(prefixOf(kind).size()), password, options, out);
      return errSecNotAvailable;
    }
    case StoreKind::File:
      return createFileStore(location, password, options, out);
  }
  return errSecParam;
}

OSStatus openStore(const std::string& location, std::shared_ptr<KeychainStore>* out) {
  if (location.empty()) return errSecNoSuchKeychain;
  switch (storeKindOf(location)) {
    case StoreKind::Memory:
      return openMemoryStore(location, out);
    case StoreKind::SecretService:
    case StoreKind::PostgreSQL: {
      const StoreKind kind = storeKindOf(location);
      if (const StoreModuleTable* module = moduleFor(kind))
        return module->open(location.substr(prefixOf(kind).size()), out);
      return errSecNotAvailable;
    }
    case StoreKind::File:
      return openFileStore(location, out);
  }
  return errSecParam;
}

OSStatus deleteStore(const std::shared_ptr<KeychainStore>& store) {
  const std::string location = store->location();
  switch (storeKindOf(location)) {
    case StoreKind::Memory:
      return deleteMemoryStore(location);
    case StoreKind::SecretService:
    case StoreKind::PostgreSQL:
      // The module gets the store object, not a name cut from location(); here the location only
      // has to keep its prefix.
      if (const StoreModuleTable* module = moduleFor(storeKindOf(location))) return module->remove(store);
      return errSecNotAvailable;
    case StoreKind::File:
      return deleteFileStore(location);
  }
  return errSecParam;
}

std::string defaultKeychainLocationFromSettings() {
  if (const char* setting = secure_getenv("KELTO_KEYCHAIN"); setting != nullptr && *setting != '\0') return setting;
  std::string base;
  // A relative or empty XDG_DATA_HOME is passed over and HOME is tried: HOME=/home/u gives
  // /home/u/.local/share/KeltoUtilities/login.keychain. With neither, the answer is empty.
  if (const char* xdg = secure_getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (const char* home = secure_getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::string(home) + "/.local/share";
  } else {
    return {};
  }
  return base + "/KeltoUtilities/login.keychain";
}

}  // namespace kelto::platform

namespace kelto {

// The pointer stays good until this thread's next call here, which overwrites the text. A null
// location gives "".
const char* KeltoStoreErrorDetail(const char* location) {
  thread_local std::string detail;
  detail = location == nullptr ? std::string() : platform::storeModuleLastError(platform::storeKindOf(location));
  return detail.c_str();
}

}  // namespace kelto
