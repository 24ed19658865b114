// The Secret Service store as a store module (platform/stores/store_module.h):
// the library opens it on the first "secret-service:" location, so programs
// that never use one load no GLib, GIO or libsecret.
#include "platform/stores/secret_service/secret_service_store_factory.h"
#include "platform/stores/store_module.h"

#include <KeltoUtilities/Version.h>

namespace {

const kelto::platform::StoreModuleTable kTable = {
    KELTO_STORE_MODULE_ABI,
    KELTO_UTILITIES_VERSION_STRING,
    &kelto::platform::createSecretServiceStore,
    &kelto::platform::openSecretServiceStore,
    &kelto::platform::deleteSecretServiceStore,
    &kelto::platform::secretServiceLastError,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const kelto::platform::StoreModuleTable*
kelto_store_module_secret_service() {
  return &kTable;
}
