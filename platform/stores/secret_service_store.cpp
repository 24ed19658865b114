// Placeholder until the Secret Service store lands.
#include "platform/stores/secret_service_store_factory.h"

namespace kelto::platform {

// Create, open and delete each answer errSecUnimplemented without reading their arguments; create
// and open leave `*out` untouched, so callers must check the status before using the store.
OSStatus createSecretServiceStore(const std::string&, std::span<const std::uint8_t>,
                                  std::shared_ptr<KeychainStore>*) {
  return errSecUnimplemented;
}
OSStatus openSecretServiceStore(const std::string&, std::shared_ptr<KeychainStore>*) { return errSecUnimplemented; }
OSStatus deleteSecretServiceStore(const std::string&) { return errSecUnimplemented; }

}  // namespace kelto::platform
