// Entry points of the PostgreSQL store, for the store registry. They open the
// store module (libkelto-postgresql.so) on first use (postgresql_loader.cpp),
// so a program that never names a postgresql: location never loads libpq.
// Without the module (or libpq) each answers errSecNotAvailable, with the
// loader's reason in postgresqlLastError().
#pragma once

#include "platform/stores/keychain_store.h"
#include "platform/stores/store_registry.h"

#include <memory>
#include <span>
#include <string>

namespace kelto::platform {

// `location` is the whole "postgresql:KEYCHAIN@CONNINFO".
OSStatus createPostgresStore(const std::string& location, std::span<const std::uint8_t> password,
                             const CreateOptions& options, std::shared_ptr<KeychainStore>* out);
// The one store object of the process for that location (while referenced);
// errSecNoSuchKeychain when the server has no such keychain.
OSStatus openPostgresStore(const std::string& location, std::shared_ptr<KeychainStore>* out);
// Removes the keychain from the server and forgets it.
OSStatus deletePostgresStore(const std::shared_ptr<KeychainStore>& store);

// Why the last PostgreSQL call of this thread failed (libpq's or the loader's
// words, never a password); empty if it did not.
std::string postgresqlLastError();

}  // namespace kelto::platform
