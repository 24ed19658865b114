#include "platform/stores/store_registry.h"

#include "platform/stores/file_store_factory.h"
#include "platform/stores/memory_store.h"
#include "platform/stores/secret_service_store_factory.h"
#include "base/thread_annotations.h"

#include <cstdlib>
#include <map>

namespace kelto::platform {

namespace {
constexpr std::string_view kMemoryPrefix = "memory:";
constexpr std::string_view kSecretServicePrefix = "secret-service:";

// Memory keychains live until deleted, so reopening "memory:NAME" reaches the
// same items for the whole process.
struct MemoryKeychains {
  base::Mutex mutex;
  std::map<std::string, std::shared_ptr<MemoryStore>> byLocation GUARDED_BY(mutex);
};
MemoryKeychains& memoryKeychains() {
  static auto* keychains = new MemoryKeychains;  // never destroyed: used until exit
  return *keychains;
}

std::string canonicalMemoryLocation(const std::string& location) {
  return location.size() == kMemoryPrefix.size() ? std::string(kMemoryPrefix) + "default" : location;
}
}  // namespace

StoreKind storeKindOf(const std::string& location) {
  if (location.starts_with(kMemoryPrefix)) return StoreKind::Memory;
  if (location.starts_with(kSecretServicePrefix)) return StoreKind::SecretService;
  return StoreKind::File;
}

OSStatus createStore(const std::string& location, std::span<const std::uint8_t> password,
                     const CreateOptions& options, std::shared_ptr<KeychainStore>* out) {
  if (location.empty()) return errSecParam;
  switch (storeKindOf(location)) {
    case StoreKind::Memory: {
      auto& keychains = memoryKeychains();
      std::string key = canonicalMemoryLocation(location);
      base::MutexLock lock(keychains.mutex);
      if (keychains.byLocation.count(key) != 0) return errSecDuplicateKeychain;
      auto store = std::make_shared<MemoryStore>(key, password);
      keychains.byLocation[key] = store;
      *out = store;
      return errSecSuccess;
    }
    case StoreKind::SecretService:
      return createSecretServiceStore(location.substr(kSecretServicePrefix.size()), password, out);
    case StoreKind::File:
      return createFileStore(location, password, options, out);
  }
  return errSecParam;
}

OSStatus openStore(const std::string& location, std::shared_ptr<KeychainStore>* out) {
  if (location.empty()) return errSecNoSuchKeychain;
  switch (storeKindOf(location)) {
    case StoreKind::Memory: {
      auto& keychains = memoryKeychains();
      std::string key = canonicalMemoryLocation(location);
      base::MutexLock lock(keychains.mutex);
      auto& slot = keychains.byLocation[key];
      if (!slot) slot = std::make_shared<MemoryStore>(key, std::span<const std::uint8_t>{});
      *out = slot;
      return errSecSuccess;
    }
    case StoreKind::SecretService:
      return openSecretServiceStore(location.substr(kSecretServicePrefix.size()), out);
    case StoreKind::File:
      return openFileStore(location, out);
  }
  return errSecParam;
}

OSStatus deleteStore(const std::shared_ptr<KeychainStore>& store) {
  const std::string location = store->location();
  switch (storeKindOf(location)) {
    case StoreKind::Memory: {
      auto& keychains = memoryKeychains();
      base::MutexLock lock(keychains.mutex);
      return keychains.byLocation.erase(location) != 0 ? errSecSuccess : errSecNoSuchKeychain;
    }
    case StoreKind::SecretService:
      return deleteSecretServiceStore(location.substr(kSecretServicePrefix.size()));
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
