// Placeholder until the encrypted file store lands.
#include "platform/stores/file_store_factory.h"

namespace kelto::platform {

// Each of these three calls answers errSecUnimplemented without reading its arguments. The
// shared_ptr output stays as the caller passed it, so look at the status first.
OSStatus createFileStore(const std::string&, std::span<const std::uint8_t>, const CreateOptions&,
                         std::shared_ptr<KeychainStore>*) {
  return errSecUnimplemented;
}
OSStatus openFileStore(const std::string&, std::shared_ptr<KeychainStore>*) { return errSecUnimplemented; }
OSStatus deleteFileStore(const std::string&) { return errSecUnimplemented; }

}  // namespace kelto::platform
