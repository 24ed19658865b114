// The Secret Service store's entry points: one SecretServiceStore per
// collection in the process, found by the collection's object path.
#include "platform/stores/secret_service/secret_service_store_factory.h"

#include "platform/stores/location_registry.h"
#include "platform/stores/secret_service/secret_service_store.h"
#include "platform/stores/secret_service/secret_service_store_codec.h"
#include "platform/stores/secret_service/secret_service_store_dbus.h"

namespace kelto::platform {

namespace codec = secret_service;
using secret_service::Connection;

namespace {

Connection& connection() { return Connection::instance(); }

constexpr std::string_view kPrefix = "secret-service:";
constexpr const char* kDefaultCollectionLabel = "Login";

struct Stores {
  // Held across the lookups and the creation, so one process never makes a
  // collection twice. Lock order: this mutex, then the registry's.
  base::Mutex mutex;
  // One store per collection, by its object path.
  LocationRegistry<SecretServiceStore> byPath{LocationRegistry<SecretServiceStore>::Keep::UntilForgotten};
};
Stores& stores() {
  static auto* s = new Stores;  // never destroyed: used until exit
  return *s;
}

bool validName(const std::string& name) {
  return codec::isDbusString({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
}

// The object path of the collection a name stands for; "" when there is none.
OSStatus findCollection(const std::string& name, std::string* path) {
  path->clear();
  if (name.empty()) return connection().readDefaultCollection(path);
  std::vector<secret_service::CollectionInfo> collections;
  if (OSStatus status = connection().listCollections(&collections); status != errSecSuccess) return status;
  for (const auto& c : collections)
    if (c.label == name) {
      *path = c.path;
      return errSecSuccess;
    }
  return errSecSuccess;
}

std::shared_ptr<SecretServiceStore> storeFor(Stores& s, const std::string& name, const std::string& path)
    REQUIRES(s.mutex) {
  return s.byPath.findOrMake(path,
                             [&] { return std::make_shared<SecretServiceStore>(std::string(kPrefix) + name, path); });
}

}  // namespace

OSStatus createSecretServiceStore(const std::string& collection, std::span<const std::uint8_t> password,
                                  std::shared_ptr<KeychainStore>* out) {
  if (!validName(collection)) return errSecParam;
  // GNOME Keyring keeps a collection with an empty password unencrypted on disk.
  if (password.empty()) return errSecParam;
  auto& s = stores();
  base::MutexLock lock(s.mutex);
  std::string path;
  if (OSStatus status = findCollection(collection, &path); status != errSecSuccess) return status;
  if (!path.empty()) return errSecDuplicateKeychain;
  const std::string label = collection.empty() ? kDefaultCollectionLabel : collection;
  if (OSStatus status = connection().createCollection(label, password, &path); status != errSecSuccess) return status;
  if (collection.empty()) {
    if (OSStatus status = connection().setDefaultCollection(path); status != errSecSuccess) return status;
  }
  *out = storeFor(s, collection, path);
  return errSecSuccess;
}

OSStatus openSecretServiceStore(const std::string& collection, std::shared_ptr<KeychainStore>* out) {
  if (!validName(collection)) return errSecParam;
  auto& s = stores();
  base::MutexLock lock(s.mutex);
  std::string path;
  if (!collection.empty()) {
    if (OSStatus status = findCollection(collection, &path); status != errSecSuccess) return status;
    if (path.empty()) return errSecNoSuchKeychain;
    *out = storeFor(s, collection, path);
    return errSecSuccess;
  }
  // The default collection and, in the same wait, its lock, which the caller
  // of an open asks next (kelto does).
  if (OSStatus status = connection().ensureConnected(); status != errSecSuccess) return status;
  const std::optional<SecretServiceStore::Stamp> stamp = SecretServiceStore::stampNow();
  std::optional<bool> locked;
  if (OSStatus status = connection().readDefaultCollection(&path, &locked); status != errSecSuccess) return status;
  if (path.empty()) return errSecNoSuchKeychain;
  auto store = storeFor(s, collection, path);
  if (stamp && locked == false) store->noteUnlocked(*stamp);
  *out = std::move(store);
  return errSecSuccess;
}

OSStatus deleteSecretServiceStore(const std::string& collection) {
  if (!validName(collection)) return errSecParam;
  // The default collection holds every desktop application's secrets: it is
  // not ours to delete. Named collections are.
  if (collection.empty()) return errSecParam;
  auto& s = stores();
  base::MutexLock lock(s.mutex);
  std::string path;
  if (OSStatus status = findCollection(collection, &path); status != errSecSuccess) return status;
  if (path.empty()) return errSecNoSuchKeychain;
  if (OSStatus status = connection().deleteCollection(path); status != errSecSuccess) return status;
  s.byPath.forget(path);
  return errSecSuccess;
}

std::string secretServiceLastError() { return secret_service::lastError(); }

}  // namespace kelto::platform
