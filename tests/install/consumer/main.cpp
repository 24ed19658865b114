// A program outside the project, built against an installed KeltoUtilities.
#include <KeltoUtilities/KeltoUtilities.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

static_assert(KELTO_UTILITIES_VERSION >= KELTO_UTILITIES_MAKE_VERSION(1, 1, 0), "the installed headers carry their version");

int main() {
  kelto::KeltoRef<kelto::SecKeychainRef> ref;
  if (kelto::SecKeychainCreate("memory:install-check", 2, "pw", false, nullptr, ref.out()) != kelto::errSecSuccess)
    return 1;
  auto keychain = std::make_shared<KeltoUtilitiesKeychain>(ref.get());
  if (!keychain->addGenericUTF8Password("hunter2", "example.org", "alice")) return 2;
  if (keychain->addGenericUTF8Password("again", "example.org", "alice") ||
      kelto::KeltoLastStatus() != kelto::errSecDuplicateItem)
    return 6;
  auto item = keychain->findGenericPasswordForService("example.org", "alice");
  if (!item || item->contentString() != "hunter2") return 3;

  // The Secret Service store is a module installed beside the library and
  // opened here; the check runs without a session bus, so the module itself
  // must answer (not the loader, which would name a file it cannot load) in
  // a build that made the module (the install check says so).
  kelto::SecKeychainRef service = nullptr;
  const kelto::OSStatus opened = kelto::SecKeychainOpen("secret-service:", &service);
  const std::string message = kelto::KeltoLastErrorMessage();
  const std::string detail = kelto::KeltoStoreErrorDetail("secret-service:");
  if (opened == kelto::errSecSuccess) kelto::CFRelease(service);
  // The module's reason for a failure is in the call's own message too.
  if (opened != kelto::errSecSuccess && !detail.empty() && message.find(detail) == std::string::npos) {
    std::printf("the module's reason (%s) is not in the message (%s)\n", detail.c_str(), message.c_str());
    return 7;
  }
  const char* expected = std::getenv("KELTO_INSTALL_CHECK_SECRET_SERVICE_MODULE");
  if (expected != nullptr && *expected == '1' && detail.find("cannot be loaded") != std::string::npos) {
    std::printf("the Secret Service module was not loaded: %s\n", detail.c_str());
    return 6;
  }
  // Likewise the PostgreSQL module, on a server that is not there: libpq's
  // reason, not the loader's.
  const char* noServer = "postgresql:none@host=/nonexistent-kelto-socket-folder dbname=none";
  kelto::SecKeychainRef server = nullptr;
  if (kelto::SecKeychainOpen(noServer, &server) == kelto::errSecSuccess) kelto::CFRelease(server);
  const std::string serverDetail = kelto::KeltoStoreErrorDetail(noServer);
  const char* expectServer = std::getenv("KELTO_INSTALL_CHECK_POSTGRESQL_MODULE");
  if (expectServer != nullptr && *expectServer == '1' && serverDetail.find("cannot be loaded") != std::string::npos) {
    std::printf("the PostgreSQL module was not loaded: %s\n", serverDetail.c_str());
    return 6;
  }

  const std::string text = "foobar";
  const auto encoded = KeltoUtilitiesBase64::keltoUtilities_encodeBase64WithNewlines(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false);
  if (encoded != "Zm9vYmFy") return 4;
  const auto digest = KeltoUtilitiesDigest::keltoUtilities_digestWithAlgorithm(text, "sha256");
  std::printf("installed KeltoUtilities %s works: %s %s\n", KELTO_UTILITIES_VERSION_STRING, encoded->c_str(), digest ? digest->c_str() : "(no digest)");
  return digest ? 0 : 5;
}
