/*
 * Maps a "memory:" location to a MemoryStore held in one process-wide registry, so callers that
 * name the same location share one object. Create, open and delete first reduce the location to a
 * canonical key, which also becomes the new store's own location. Create refuses a key that is
 * held, where open reuses it.
 */
#include "platform/stores/memory/memory_store_factory.h"

#include "platform/stores/location_registry.h"
#include "platform/stores/memory/memory_store.h"

namespace kelto::platform {

namespace {
constexpr std::string_view kMemoryPrefix = "memory:";

// Memory keychains live until deleted, so reopening "memory:NAME" reaches the
// same items for the whole process.
LocationRegistry<MemoryStore>& memoryKeychains() {
  static auto* keychains =  // never destroyed: used until exit
      new LocationRegistry<MemoryStore>(LocationRegistry<MemoryStore>::Keep::UntilForgotten);
  return *keychains;
}

// The test compares lengths only, so the location must already start with the prefix. "memory:"
// becomes "memory:default"; a longer location comes back unchanged.
std::string canonicalMemoryLocation(const std::string& location) {
  return location.size() == kMemoryPrefix.size() ? std::string(kMemoryPrefix) + "default" : location;
}
}  // namespace

OSStatus createMemoryStore(const std::string& location, std::span<const std::uint8_t> password,
                           std::shared_ptr<KeychainStore>* out) {
  const std::string key = canonicalMemoryLocation(location);
  auto store = memoryKeychains().addNew(key, [&] { return std::make_shared<MemoryStore>(key, password); });
  if (!store) return errSecDuplicateKeychain;
  *out = std::move(store);
  return errSecSuccess;
}

OSStatus openMemoryStore(const std::string& location, std::shared_ptr<KeychainStore>* out) {
  const std::string key = canonicalMemoryLocation(location);
  *out = memoryKeychains().findOrMake(
      key, [&] { return std::make_shared<MemoryStore>(key, std::span<const std::uint8_t>{}); });
  return errSecSuccess;
}

OSStatus deleteMemoryStore(const std::string& location) {
  return memoryKeychains().forget(canonicalMemoryLocation(location)) ? errSecSuccess : errSecNoSuchKeychain;
}

}  // namespace kelto::platform
