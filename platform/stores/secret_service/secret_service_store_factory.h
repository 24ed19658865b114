// Entry points of the Secret Service store, for the store registry.
#pragma once

#include "platform/stores/keychain_store.h"
#include "platform/stores/store_registry.h"

#include <memory>
#include <span>
#include <string>

namespace kelto::platform {

// `collection` is what follows "secret-service:" (empty: the default
// collection, the one the service's alias "default" names; otherwise the
// collection with that label). Without a Secret Service on the session bus
// (or a build without GIO) each answers errSecNotAvailable.

// Makes a new collection locked by the password (which must not be empty: the
// service would keep the collection unencrypted); errSecDuplicateKeychain when
// one of that label (or, for "", a default collection) exists.
OSStatus createSecretServiceStore(const std::string& collection, std::span<const std::uint8_t> password,
                                  std::shared_ptr<KeychainStore>* out);
// The one store object of the process for the collection; errSecNoSuchKeychain
// when there is no such collection.
OSStatus openSecretServiceStore(const std::string& collection, std::shared_ptr<KeychainStore>* out);
// Deletes a named collection with its items. The default collection holds the
// secrets of every desktop application and is refused (errSecParam).
OSStatus deleteSecretServiceStore(const std::string& collection);

// Why the last Secret Service call of this thread failed, in words (for
// diagnostics such as the command-line tool's messages); empty if it did not.
std::string secretServiceLastError();

}  // namespace kelto::platform
