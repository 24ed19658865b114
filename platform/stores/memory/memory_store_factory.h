// Entry points of the memory store, for the store registry: one MemoryStore
// per "memory:NAME" in the process, kept until deleted ("memory:" is
// "memory:default").
#pragma once

#include "platform/stores/keychain_store.h"

#include <memory>
#include <span>
#include <string>

namespace kelto::platform {

// errSecDuplicateKeychain when the location holds a keychain.
OSStatus createMemoryStore(const std::string& location, std::span<const std::uint8_t> password,
                           std::shared_ptr<KeychainStore>* out);
// A location that holds no keychain yet gets a new, unlocked one without
// password.
OSStatus openMemoryStore(const std::string& location, std::shared_ptr<KeychainStore>* out);
// errSecNoSuchKeychain when the location holds none.
OSStatus deleteMemoryStore(const std::string& location);

}  // namespace kelto::platform
