// Helpers of the file store's tests: cheap test keychains, the sqlite3 tool,
// and whole-file reads.
#pragma once

#include "tests/support/cheap_kdf.h"
#include "tests/support/temp_dir.h"

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kelto::testing {

// A new file keychain with cheap costs; null on failure (with the status).
inline SecKeychainRef createTestKeychain(const std::string& path, const std::string& password,
                                         OSStatus* status = nullptr) {
  KeltoKeychainCreateOptions options = cheapKdf<KeltoKeychainCreateOptions>();
  SecKeychainRef ref = nullptr;
  OSStatus s = KeltoKeychainCreateWithOptions(path.c_str(), static_cast<UInt32>(password.size()), password.data(),
                                              &options, &ref);
  if (status != nullptr) *status = s;
  return ref;
}

inline SecKeychainRef openKeychain(const std::string& path) {
  SecKeychainRef ref = nullptr;
  return SecKeychainOpen(path.c_str(), &ref) == errSecSuccess ? ref : nullptr;
}

inline OSStatus unlockKeychain(SecKeychainRef ref, const std::string& password) {
  return SecKeychainUnlock(ref, static_cast<UInt32>(password.size()), password.data(), true);
}

inline OSStatus addPassword(SecKeychainRef keychain, const std::string& service, const std::string& account,
                            const std::string& secret) {
  return SecKeychainAddGenericPassword(keychain, static_cast<UInt32>(service.size()), service.data(),
                                       static_cast<UInt32>(account.size()), account.data(),
                                       static_cast<UInt32>(secret.size()), secret.data(), nullptr);
}

// The secret of (service, account), or the status that refused it.
struct Found {
  OSStatus status = errSecSuccess;
  std::string secret;
};
inline Found findPassword(SecKeychainRef keychain, const std::string& service, const std::string& account) {
  Found found;
  UInt32 length = 0;
  void* data = nullptr;
  found.status = SecKeychainFindGenericPassword(keychain, static_cast<UInt32>(service.size()), service.data(),
                                                static_cast<UInt32>(account.size()), account.data(), &length, &data,
                                                nullptr);
  if (found.status == errSecSuccess) {
    found.secret.assign(static_cast<const char*>(data), length);
    SecKeychainItemFreeContent(nullptr, data);
  }
  return found;
}

// Runs the sqlite3 tool on a database with the SQL on its input; returns its
// output (trailing newline dropped). Fails the test when the tool fails.
std::string runSqlite(const std::string& database, const std::string& sql);

std::vector<std::uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes, unsigned mode = 0600);

// File mode bits (permissions only) of a path, or -1.
int modeOf(const std::string& path);

}  // namespace kelto::testing
