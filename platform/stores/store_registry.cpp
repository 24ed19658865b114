#include "platform/stores/store_registry.h"

#include "platform/stores/file/file_store_factory.h"
#include "platform/stores/memory/memory_store_factory.h"
#include "platform/stores/postgresql/postgresql_store_factory.h"
#include "platform/stores/store_module_loader.h"

#include <KeltoUtilities/KeltoExtensions.h>

#include <cstdlib>

namespace kelto::platform {

namespace {
constexpr std::string_view kMemoryPrefix = "memory:";
constexpr std::string_view kSecretServicePrefix = "secret-service:";
constexpr std::string_view kPostgresqlPrefix = "postgresql:";
constexpr const char* kSecretServiceModule = "secret-service";

thread_local std::string tlsModuleError;

// The Secret Service store lives in a module of its own (store_module.h),
// opened here on first use; without it (or the libraries it needs) its
// locations answer errSecNotAvailable, the reason kept for diagnostics.
const StoreModuleTable* secretService() {
  const StoreModuleTable* table = storeModule(kSecretServiceModule, &tlsModuleError);
  return table;
}
}  // namespace

std::string storeModuleLastError(StoreKind kind) {
  if (kind != StoreKind::SecretService) return {};
  const StoreModuleTable* table = secretService();
  return table != nullptr ? table->lastError() : tlsModuleError;
}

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
      if (const StoreModuleTable* module = secretService())
        return module->create(location.substr(kSecretServicePrefix.size()), password, out);
      return errSecNotAvailable;
    case StoreKind::PostgreSQL:
      return createPostgresStore(location, password, options, out);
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
      if (const StoreModuleTable* module = secretService())
        return module->open(location.substr(kSecretServicePrefix.size()), out);
      return errSecNotAvailable;
    case StoreKind::PostgreSQL:
      return openPostgresStore(location, out);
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
      if (const StoreModuleTable* module = secretService())
        return module->remove(location.substr(kSecretServicePrefix.size()));
      return errSecNotAvailable;
    case StoreKind::PostgreSQL:
      return deletePostgresStore(store);
    case StoreKind::File:
      return deleteFileStore(location);
  }
  return errSecParam;
}

std::string defaultKeychainLocationFromSettings() {
  if (const char* setting = std::getenv("KELTO_KEYCHAIN"); setting != nullptr && *setting != '\0') return setting;
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::string(home) + "/.local/share";
  } else {
    return {};
  }
  return base + "/KeltoUtilities/login.keychain";
}

}  // namespace kelto::platform

namespace kelto {

const char* KeltoStoreErrorDetail(const char* location) {
  thread_local std::string detail;
  detail = location == nullptr ? std::string() : platform::storeModuleLastError(platform::storeKindOf(location));
  return detail.c_str();
}

}  // namespace kelto
