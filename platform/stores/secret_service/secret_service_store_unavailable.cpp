// The Secret Service store in a build without libsecret: every location
// "secret-service:..." answers that no such service is available.
#include "platform/stores/secret_service/secret_service_store_factory.h"

namespace kelto::platform {

OSStatus createSecretServiceStore(const std::string&, std::span<const std::uint8_t>,
                                  std::shared_ptr<KeychainStore>*) {
  return errSecNotAvailable;
}
OSStatus openSecretServiceStore(const std::string&, std::shared_ptr<KeychainStore>*) { return errSecNotAvailable; }
OSStatus deleteSecretServiceStore(const std::string&) { return errSecNotAvailable; }
std::string secretServiceLastError() { return "this build of KeltoUtilities has no Secret Service support (libsecret)"; }

}  // namespace kelto::platform
