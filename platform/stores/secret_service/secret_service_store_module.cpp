// The Secret Service store as a store module (platform/stores/store_module.h):
// the library opens it on the first "secret-service:" location, so programs
// that never use one load neither GLib nor GIO.
#include "platform/stores/secret_service/secret_service_store_factory.h"
#include "platform/stores/store_module.h"
#include "platform/stores/store_module_host.h"

#include <KeltoUtilities/Version.h>

namespace kelto::platform {
namespace {

OSStatus create(const std::string& collection, std::span<const std::uint8_t> password, const CreateOptions&,
                std::shared_ptr<KeychainStore>* out) {
  return createSecretServiceStore(collection, password, out);  // no costs to choose: the service seals
}

OSStatus remove(const std::shared_ptr<KeychainStore>& store) {
  constexpr std::string_view kPrefix = "secret-service:";
  const std::string location = store->location();
  return deleteSecretServiceStore(location.starts_with(kPrefix) ? location.substr(kPrefix.size()) : location);
}

const StoreModuleTable kTable = {
    KELTO_STORE_MODULE_ABI, KELTO_UTILITIES_VERSION_STRING, &create, &openSecretServiceStore, &remove,
    &secretServiceLastError, &module_host::attach,
};

}  // namespace
}  // namespace kelto::platform

extern "C" __attribute__((visibility("default"))) const kelto::platform::StoreModuleTable*
kelto_store_module_secret_service() {
  return &kelto::platform::kTable;
}
