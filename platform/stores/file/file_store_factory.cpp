// The file store's entry points: one FileStore object per keychain file in
// the process, found by canonical path.
#include "platform/stores/file/file_store_factory.h"

#include "platform/stores/file/file_store.h"
#include "platform/stores/location_registry.h"

#include <filesystem>
#include <system_error>

namespace kelto::platform {

namespace {

// A keychain nobody refers to is closed; opening it again reads it anew.
LocationRegistry<FileStore>& openFileStores() {
  static auto* stores =  // never destroyed: used until exit
      new LocationRegistry<FileStore>(LocationRegistry<FileStore>::Keep::WhileReferenced);
  return *stores;
}

// The absolute path with the folder's symlinks and dots resolved (the last
// component is kept as it is: it may not exist yet, and a symlink there must
// be seen and refused, not followed). Empty when the path names no file.
std::string canonicalPath(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path absolute = fs::absolute(fs::path(path), error);
  if (error) return {};
  fs::path name = absolute.filename();
  if (name.empty() || name == "." || name == "..") return {};
  fs::path folder = fs::weakly_canonical(absolute.parent_path(), error);
  if (error) folder = absolute.parent_path().lexically_normal();
  return (folder / name).string();
}

std::shared_ptr<FileStore> storeFor(const std::string& canonical) {
  return openFileStores().findOrMake(canonical, [&] { return std::make_shared<FileStore>(canonical); });
}

// The key-derivation costs of a new keychain (the rules every sealed store shares).
OSStatus checkedKdfParameters(const CreateOptions& options, filestore::KdfParameters* out) {
  return sealed::creationKdf({options.kdfMemoryKiB, options.kdfIterations, options.kdfParallelism},
                             options.allowTestKdfParameters, out);
}

}  // namespace

OSStatus createFileStore(const std::string& path, std::span<const std::uint8_t> password,
                         const CreateOptions& options, std::shared_ptr<KeychainStore>* out) {
  filestore::KdfParameters kdf;
  if (OSStatus status = checkedKdfParameters(options, &kdf); status != errSecSuccess) return status;
  std::string canonical = canonicalPath(path);
  if (canonical.empty()) return errSecParam;
  std::shared_ptr<FileStore> store = storeFor(canonical);
  if (OSStatus status = store->create(password, kdf); status != errSecSuccess) return status;
  *out = std::move(store);
  return errSecSuccess;
}

OSStatus openFileStore(const std::string& path, std::shared_ptr<KeychainStore>* out) {
  std::string canonical = canonicalPath(path);
  if (canonical.empty()) return errSecNoSuchKeychain;
  *out = storeFor(canonical);
  return errSecSuccess;
}

OSStatus deleteFileStore(const std::string& path) {
  std::string canonical = canonicalPath(path);
  if (canonical.empty()) return errSecNoSuchKeychain;
  return storeFor(canonical)->destroy();
}

}  // namespace kelto::platform
