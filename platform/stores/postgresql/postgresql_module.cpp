// The module's side of postgresql_module.h: the stores it makes are
// PostgresStore, sealed as file keychains are.
#include "platform/stores/postgresql/postgresql_module.h"

#include "platform/stores/postgresql/postgresql_store.h"

namespace kelto::platform::postgresql {

namespace {

OSStatus create(const std::string& location, std::span<const std::uint8_t> password, const CreateOptions& options,
                std::shared_ptr<KeychainStore>* out, std::string* problem) {
  KdfParameters kdf;
  // The costs of a new keychain, by the rules of every sealed keychain.
  if (OSStatus status = sealed::creationKdf({options.kdfMemoryKiB, options.kdfIterations, options.kdfParallelism},
                                            options.allowTestKdfParameters, &kdf);
      status != errSecSuccess) {
    *problem = "key-derivation costs out of range";
    return status;
  }
  std::shared_ptr<PostgresStore> store;
  OSStatus status = PostgresStore::create(location, password, kdf, &store, problem);
  if (status == errSecSuccess) *out = std::move(store);
  return status;
}

OSStatus open(const std::string& location, std::shared_ptr<KeychainStore>* out, std::string* problem) {
  std::shared_ptr<PostgresStore> store;
  OSStatus status = PostgresStore::open(location, &store, problem);
  if (status == errSecSuccess) *out = std::move(store);
  return status;
}

OSStatus destroy(KeychainStore& store, std::string* problem) {
  // Every store the loader hands this call was made by create or open above.
  auto& postgres = static_cast<PostgresStore&>(store);
  OSStatus status = postgres.destroy();
  if (status != errSecSuccess) *problem = postgres.lastError();
  return status;
}

std::string connectionLocation(const KeychainStore& store) {
  return static_cast<const PostgresStore&>(store).connectionLocation();
}

constexpr ModuleCalls kCalls{kModuleCallsVersion, create, open, destroy, connectionLocation};

}  // namespace

}  // namespace kelto::platform::postgresql

extern "C" __attribute__((visibility("default"))) const kelto::platform::postgresql::ModuleCalls*
kelto_postgresql_module_calls(void) {
  return &kelto::platform::postgresql::kCalls;
}
