// The static build of the layers (tests, benchmarks) links the store modules
// in, so their programs reach one copy of each store, without a file.
#include "platform/stores/store_module_loader.h"

#ifdef KELTO_HAVE_SECRET_SERVICE
extern "C" const kelto::platform::StoreModuleTable* kelto_store_module_secret_service();
#endif

namespace kelto::platform {

const StoreModuleTable* builtinStoreModule(const std::string& kind) {
#ifdef KELTO_HAVE_SECRET_SERVICE
  if (kind == "secret-service") {
    const StoreModuleTable* table = kelto_store_module_secret_service();
    table->attachHost(&libraryHost());
    return table;
  }
#endif
  (void)kind;
  return nullptr;
}

}  // namespace kelto::platform
