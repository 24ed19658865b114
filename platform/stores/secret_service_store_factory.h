// Entry points of the Secret Service store, for the store registry.
#pragma once

#include "platform/stores/keychain_store.h"
#include "platform/stores/store_registry.h"

#include <memory>
#include <span>
#include <string>

namespace kelto::platform {

// `collection` is what follows "secret-service:" (empty: the default collection).
OSStatus createSecretServiceStore(const std::string& collection, std::span<const std::uint8_t> password,
                                  std::shared_ptr<KeychainStore>* out);
OSStatus openSecretServiceStore(const std::string& collection, std::shared_ptr<KeychainStore>* out);
OSStatus deleteSecretServiceStore(const std::string& collection);

}  // namespace kelto::platform
