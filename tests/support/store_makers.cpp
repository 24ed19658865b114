#include "tests/support/store_makers.h"

#include "tests/support/cheap_kdf.h"
#include "tests/support/temp_dir.h"

#include <KeltoUtilities/KeltoExtensions.h>

#ifdef KELTO_HAVE_SECRET_SERVICE
#include "platform/stores/secret_service/secret_service_store_dbus.h"
#include "platform/stores/secret_service/secret_service_store_factory.h"
#endif

#include <KeltoUtilities/KeltoExtensions.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace kelto::testing {

namespace {

std::string uniqueSuffix() {
  static std::atomic<int> counter{0};
  // Process id plus counter, for example "4242-0" then "4242-1", so test programs running in
  // parallel do not collide either.
  return std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

SecKeychainRef newMemoryKeychain(const std::string& password) {
  const std::string location = "memory:store-suite-" + uniqueSuffix();
  SecKeychainRef ref = nullptr;
  OSStatus status =
      SecKeychainCreate(location.c_str(), static_cast<UInt32>(password.size()), password.data(), false, nullptr, &ref);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a reference.
  EXPECT_EQ(status, errSecSuccess) << "cannot create " << location;
  return ref;
}

SecKeychainRef newFileKeychain(const std::string& asked) {
  // For the whole run, each case deleting its keychain; removed at exit (a
  // leaked one stayed behind once per test process).
  static TempDir run;
  TempDir* folder = &run;
  // The file store refuses an empty password, so a case that asks for none gets this one.
  const std::string password = asked.empty() ? std::string("store suite keychain") : asked;
  const std::string path = folder->file("store-suite-" + uniqueSuffix() + ".keychain");
  KeltoKeychainCreateOptions options = cheapKdf<KeltoKeychainCreateOptions>();
  SecKeychainRef ref = nullptr;
  OSStatus status = KeltoKeychainCreateWithOptions(path.c_str(), static_cast<UInt32>(password.size()), password.data(),
                                                   &options, &ref);
  EXPECT_EQ(status, errSecSuccess) << "cannot create " << path;
  return ref;
}

// The service keeps a collection with an empty password unencrypted and the
// store refuses one, so a case that asks for no password gets this one.
constexpr const char* kCollectionPasswordForNone = "store suite collection";

SecKeychainRef newSecretServiceKeychain(const std::string& password) {
  const std::string location = "secret-service:kelto-store-suite-" + uniqueSuffix();
  // The conditional yields a temporary string in both cases, and binding it to a const reference
  // keeps it alive to the end of the function, past its use below.
  const std::string& used = password.empty() ? std::string(kCollectionPasswordForNone) : password;
  SecKeychainRef ref = nullptr;
  OSStatus status =
      SecKeychainCreate(location.c_str(), static_cast<UInt32>(used.size()), used.data(), false, nullptr, &ref);
#ifdef KELTO_HAVE_SECRET_SERVICE
  // The streamed detail is evaluated only when the check fails.
  EXPECT_EQ(status, errSecSuccess) << "cannot create " << location << ": " << platform::secretServiceLastError();
#else
  EXPECT_EQ(status, errSecSuccess) << "cannot create " << location;
#endif
  return ref;
}

// Each keychain its own name on the server with-postgresql.sh started; the
// cheap derivation, as for file keychains.
SecKeychainRef newPostgresqlKeychain(const std::string& password) {
  const char* conninfo = std::getenv("KELTO_TEST_POSTGRESQL_CONNINFO");
  // Without the variable the location ends in a bare "@"; postgresqlUnavailable reports that case,
  // so it must be asked first.
  const std::string location = "postgresql:store-suite-" + uniqueSuffix() + "@" + (conninfo ? conninfo : "");
  KeltoKeychainCreateOptions options = cheapKdf<KeltoKeychainCreateOptions>();
  SecKeychainRef ref = nullptr;
  OSStatus status = KeltoKeychainCreateWithOptions(location.c_str(), static_cast<UInt32>(password.size()),
                                                   password.data(), &options, &ref);
  EXPECT_EQ(status, errSecSuccess) << "cannot create " << location << ": " << KeltoStoreErrorDetail(location.c_str());
  return ref;
}

}  // namespace

std::string postgresqlUnavailable() {
  // An explicit skip reason wins over a connection string, and its text becomes the reason shown.
  if (const char* skip = std::getenv("KELTO_TEST_POSTGRESQL_SKIP")) return skip;
  if (std::getenv("KELTO_TEST_POSTGRESQL_CONNINFO") == nullptr)
    return "not started by tests/postgresql/with-postgresql.sh, which starts a private server";
  return {};
}

std::string secretServiceUnavailable() {
#ifdef KELTO_HAVE_SECRET_SERVICE
  if (const char* skip = std::getenv("KELTO_SECRET_SERVICE_TEST_SKIP")) return skip;
  // A private bus of GNOME Keyring (with-secret-service.sh) or of our own
  // provider (with-kelto-secret-service.sh); never the user's own keyring.
  const char* bus = std::getenv("KELTO_SECRET_SERVICE_TEST_BUS");
  if (bus == nullptr || (std::strcmp(bus, "with-service") != 0 && std::strcmp(bus, "kelto") != 0))
    return "not started by tests/secret_service/with-secret-service.sh, which gives it a private keyring";
  if (platform::secret_service::Connection::instance().ensureConnected() != errSecSuccess)
    return "no Secret Service: " + platform::secret_service::lastError();
  return {};
#else
  return "this build has no Secret Service store (gio-2.0 was not found)";
#endif
}

const std::vector<StoreMaker>& storeMakers() {
  // Built on first use and never destroyed, so references to it hold until the process ends. A
  // null third field makes an empty std::function, which throws when called: test it before asking
  // for a reason.
  static const auto* makers = new std::vector<StoreMaker>{
      {"memory", newMemoryKeychain, nullptr, 1500},
      {"file", newFileKeychain, nullptr, 300},
      {"secret_service", newSecretServiceKeychain, secretServiceUnavailable, 60},
      {"postgresql", newPostgresqlKeychain, postgresqlUnavailable, 300},
  };
  return *makers;
}

StoreMaker storeMaker(const std::string& name) {
  for (const auto& maker : storeMakers())
    if (maker.name == name) return maker;
  ADD_FAILURE() << "no store named " << name;
  // The returned maker has no name and an empty create function, so it must not be used to make a
  // keychain.
  return {};
}

}  // namespace kelto::testing
