// The shared library links no store module in: each is opened from its file.
#include "platform/stores/store_module_loader.h"

namespace kelto::platform {

const StoreModuleTable* builtinStoreModule(const std::string&) { return nullptr; }

}  // namespace kelto::platform
