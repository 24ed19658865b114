// git-credential-kelto: git's credential helper over a KeltoUtilities keychain.
//
// git runs it as `git-credential-kelto [-k LOCATION] get|store|erase` and
// talks the protocol of gitcredentials(7): key=value lines on standard input
// up to a blank line or the end, answers as key=value lines on standard
// output. How a credential becomes an item is the table in
// docs/man/git-credential-kelto.1 (service "git:PROTOCOL://HOST[/PATH]",
// account = user name, label "Git: HOST").
//
// It never prompts: a keychain that is locked and that no password source
// unlocks answers `get` with nothing (git then asks the user itself), and
// `store`/`erase` with a message. Built on the library's public calls only.
#include "credential.h"

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeltoUtilitiesKeychain.h>
#include <KeltoUtilities/KeychainServices.h>
#include <KeltoUtilities/Version.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>

using namespace kelto;
using namespace kelto::git_credential;

namespace {

const char* const kUsage =
    "usage: git-credential-kelto [-k LOCATION] get|store|erase\n"
    "\n"
    "git's credential helper over a KeltoUtilities keychain. Configure it with\n"
    "  git config --global credential.helper kelto\n"
    "  git config --global credential.helper 'kelto -k LOCATION'\n"
    "Without -k it uses the default keychain (KELTO_KEYCHAIN, else the login keychain).\n"
    "It never prompts: unlock the keychain first (kelto keychain unlock) or set a\n"
    "password source (KELTO_KEYCHAIN_PASSWORD_FILE). See git-credential-kelto(1).\n";

// A location as messages show it: a postgresql: location's connection
// settings may hold the server's password.
std::string shown(const std::string& location) {
  if (!location.starts_with("postgresql:")) return location;
  const auto at = location.find('@');
  return at == std::string::npos ? location : location.substr(0, at + 1) + "(connection settings not shown)";
}

void keepSecretsOutOfCoreFiles() {
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  keepSecretsOutOfCoreFiles();
  std::optional<std::string> location;
  std::string operation;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-k" || arg == "--keychain") {
      if (i + 1 == argc) {
        std::cerr << "git-credential-kelto: " << arg << " needs a keychain location\n" << kUsage;
        return kExitUsage;
      }
      location = argv[++i];
    } else if (arg.starts_with("--keychain=")) {
      location = std::string(arg.substr(std::strlen("--keychain=")));
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--version") {
      std::cout << "git-credential-kelto " << KELTO_UTILITIES_VERSION_STRING << "\n";
      return 0;
    } else if (arg.starts_with("-") || !operation.empty()) {
      std::cerr << "git-credential-kelto: unexpected argument '" << arg << "'\n" << kUsage;
      return kExitUsage;
    } else {
      operation = arg;
    }
  }
  if (operation.empty()) {
    std::cerr << kUsage;
    return kExitUsage;
  }
  if (location && location->empty()) {
    std::cerr << "git-credential-kelto: the keychain location is empty\n";
    return kExitUsage;
  }
  // git may add operations; a helper ignores those it does not know.
  if (operation != "get" && operation != "store" && operation != "erase") return 0;

  Credential credential;
  try {
    readCredential(stdin, &credential);
  } catch (const BadInput& bad) {
    std::cerr << "git-credential-kelto: bad input: " << bad.message << "\n";
    return kExitUsage;
  }

  KeltoRef<SecKeychainRef> ref;
  const OSStatus opened = location ? SecKeychainOpen(location->c_str(), ref.out()) : SecKeychainCopyDefault(ref.out());
  if (opened != errSecSuccess) {
    if (operation == "get" && isQuietMiss(opened)) return 0;
    std::cerr << "git-credential-kelto: cannot open keychain '" << shown(location.value_or("(default)"))
              << "': " << KeltoLastErrorMessage() << "\n";
    return operation == "get" ? 0 : kExitFailure;
  }
  // A locked keychain is unlocked from what the system knows: the login
  // session's cache and the password sources (a server keychain is not
  // unlocked by its item calls alone). Never a prompt: without a source it
  // stays locked and the operation answers as for any locked keychain.
  SecKeychainStatus keychainStatus = 0;
  if (SecKeychainGetStatus(ref.get(), &keychainStatus) == errSecSuccess &&
      (keychainStatus & kSecUnlockStateStatus) == 0)
    SecKeychainUnlock(ref.get(), 0, nullptr, false);
  auto keychain = std::make_shared<KeltoUtilitiesKeychain>(ref.get());
  if (operation == "get") return get(keychain, credential, stdout);
  if (operation == "store") return store(keychain, credential);
  return erase(keychain, credential);
}
