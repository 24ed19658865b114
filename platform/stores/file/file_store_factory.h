// Entry points of the file store, for the store registry.
#pragma once

#include "platform/stores/keychain_store.h"
#include "platform/stores/store_registry.h"

#include <memory>
#include <span>
#include <string>

namespace kelto::platform {

OSStatus createFileStore(const std::string& path, std::span<const std::uint8_t> password,
                         const CreateOptions& options, std::shared_ptr<KeychainStore>* out);
OSStatus openFileStore(const std::string& path, std::shared_ptr<KeychainStore>* out);
OSStatus deleteFileStore(const std::string& path);

}  // namespace kelto::platform
