// The PostgreSQL store as a store module (platform/stores/store_module.h):
// libkelto-postgresql.so.MAJOR in kelto-modules/, which the library opens on
// the first "postgresql:" location, so a program that never names one never
// loads libpq. The stores it makes are PostgresStore, one per location while
// referenced.
#include "platform/stores/location_registry.h"
#include "platform/stores/postgresql/postgresql_store.h"
#include "platform/stores/store_module.h"
#include "platform/stores/store_module_host.h"

#include <KeltoUtilities/Version.h>

namespace kelto::platform::postgresql {

namespace {

constexpr std::string_view kPrefix = "postgresql:";

// libpq's or the store's reason for this thread's last failure (never a
// password: the store's messages show the conninfo without it).
thread_local std::string lastProblem;

LocationRegistry<KeychainStore>& registry() {
  static auto* stores = new LocationRegistry<KeychainStore>(LocationRegistry<KeychainStore>::Keep::WhileReferenced);
  return *stores;
}

OSStatus create(const std::string& rest, std::span<const std::uint8_t> password, const CreateOptions& options,
                std::shared_ptr<KeychainStore>* out) {
  lastProblem.clear();
  const std::string location = std::string(kPrefix) + rest;
  KdfParameters kdf;
  // The costs of a new keychain, by the rules of every sealed keychain.
  if (OSStatus status = sealed::creationKdf({options.kdfMemoryKiB, options.kdfIterations, options.kdfParallelism},
                                            options.allowTestKdfParameters, &kdf);
      status != errSecSuccess) {
    lastProblem = "key-derivation costs out of range";
    module_host::noteFailureDetail(lastProblem);
    return status;
  }
  // The server says whether the name is taken; the registry only keeps the
  // new store so later opens share it.
  std::shared_ptr<PostgresStore> made;
  if (OSStatus status = PostgresStore::create(location, password, kdf, &made, &lastProblem); status != errSecSuccess)
    return status;
  registry().forget(location);  // a store of a keychain deleted elsewhere
  *out = registry().findOrMake(location, [&]() -> std::shared_ptr<KeychainStore> { return made; });
  return errSecSuccess;
}

OSStatus open(const std::string& rest, std::shared_ptr<KeychainStore>* out) {
  lastProblem.clear();
  const std::string location = std::string(kPrefix) + rest;
  OSStatus status = errSecSuccess;
  auto store = registry().findOrMake(location, [&]() -> std::shared_ptr<KeychainStore> {
    std::shared_ptr<PostgresStore> opened;
    status = PostgresStore::open(location, &opened, &lastProblem);
    return opened;
  });
  if (!store) {
    registry().forget(location);
    return status != errSecSuccess ? status : errSecNoSuchKeychain;
  }
  *out = std::move(store);
  return errSecSuccess;
}

OSStatus remove(const std::shared_ptr<KeychainStore>& store) {
  lastProblem.clear();
  // Every store the registry hands this call was made by create or open above.
  auto& postgres = static_cast<PostgresStore&>(*store);
  registry().forget(postgres.connectionLocation());
  OSStatus status = postgres.destroy();
  if (status != errSecSuccess) lastProblem = postgres.lastError();
  return status;
}

std::string lastError() { return lastProblem; }

const StoreModuleTable kTable = {
    KELTO_STORE_MODULE_ABI, KELTO_UTILITIES_VERSION_STRING, &create, &open, &remove, &lastError,
    &module_host::attach,
};

}  // namespace

}  // namespace kelto::platform::postgresql

extern "C" __attribute__((visibility("default"))) const kelto::platform::StoreModuleTable*
kelto_store_module_postgresql() {
  return &kelto::platform::postgresql::kTable;
}
