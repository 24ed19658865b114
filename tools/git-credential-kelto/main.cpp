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
#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeltoUtilitiesKeychain.h>
#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>
#include <KeltoUtilities/KeychainServices.h>
#include <KeltoUtilities/Version.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/prctl.h>
#include <sys/resource.h>

using namespace kelto;

namespace {

constexpr int kExitFailure = 1;  // the keychain refused
constexpr int kExitUsage = 2;    // bad arguments or bad input

// Input larger than this is not a credential.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kMaxInput = 1024 * 1024;

constexpr std::string_view kRefreshTokenKey = "oauth_refresh_token=";
constexpr std::string_view kExpiryKey = "password_expiry_utc=";

const char* const kUsage =
    "usage: git-credential-kelto [-k LOCATION] get|store|erase\n"
    "\n"
    "git's credential helper over a KeltoUtilities keychain. Configure it with\n"
    "  git config --global credential.helper kelto\n"
    "  git config --global credential.helper 'kelto -k LOCATION'\n"
    "Without -k it uses the default keychain (KELTO_KEYCHAIN, else the login keychain).\n"
    "It never prompts: unlock the keychain first (kelto keychain unlock) or set a\n"
    "password source (KELTO_KEYCHAIN_PASSWORD_FILE). See git-credential-kelto(1).\n";

// A text that is wiped when it ends (passwords, tokens, secrets).
struct WipedString {
  std::string text;
  WipedString() = default;
  explicit WipedString(std::string s) : text(std::move(s)) {}
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  ~WipedString() { wipe(); }
  void wipe() {
    explicit_bzero(text.data(), text.size());
    text.clear();
  }
};

struct BadInput {
  std::string message;
};

// The fields git sends that the helper uses; every other key is ignored.
struct Credential {
  std::optional<std::string> protocol, host, path, username;
  std::optional<std::string> expiry;  // password_expiry_utc, seconds since 1970 UTC
  WipedString password, refreshToken;
  bool hasPassword = false, hasRefreshToken = false;
};

void failInput(const std::string& message) { throw BadInput{message}; }

// Reads key=value lines up to a blank line or the end of input.
void readCredential(std::FILE* in, Credential* out) {
  WipedString all;
  int c;
  bool ended = false;
  while (!ended && (c = std::fgetc(in)) != EOF) {
    if (c == '\0') failInput("the input holds a zero byte");
    all.text.push_back(static_cast<char>(c));
    if (all.text.size() > kMaxInput) failInput("the input is larger than 1 MiB");
    if (c == '\n' && (all.text.size() == 1 || all.text[all.text.size() - 2] == '\n')) ended = true;
  }
  if (std::ferror(in)) failInput("standard input could not be read");
  std::string_view rest = all.text;
  std::size_t lineNumber = 0;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    ++lineNumber;
    if (line.empty()) break;  // the blank line that ends the request
    if (line.size() > kMaxLine) failInput("line " + std::to_string(lineNumber) + " is longer than 64 KiB");
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0)
      failInput("line " + std::to_string(lineNumber) + " is not of the form key=value");
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == "protocol") out->protocol = std::string(value);
    else if (key == "host") out->host = std::string(value);
    else if (key == "path") out->path = std::string(value);
    else if (key == "username") out->username = std::string(value);
    else if (key == "password_expiry_utc") out->expiry = std::string(value);
    else if (key == "password") {
      out->password.text.assign(value);
      out->hasPassword = true;
    } else if (key == "oauth_refresh_token") {
      out->refreshToken.text.assign(value);
      out->hasRefreshToken = true;
    }
  }
  if (out->expiry) {
    std::uint64_t seconds = 0;
    const auto* first = out->expiry->data();
    const auto* last = first + out->expiry->size();
    auto [ptr, ec] = std::from_chars(first, last, seconds);
    if (out->expiry->empty() || ec != std::errc{} || ptr != last)
      failInput("password_expiry_utc is not a number of seconds");
  }
}

// The item's service: "git:PROTOCOL://HOST[/PATH]". Nothing when the request
// names no protocol, or neither host nor path: it matches no item.
std::optional<std::string> serviceOf(const Credential& credential) {
  if (!credential.protocol || credential.protocol->empty()) return std::nullopt;
  const std::string host = credential.host.value_or("");
  const std::string path = credential.path.value_or("");
  if (host.empty() && path.empty()) return std::nullopt;
  std::string service = "git:" + *credential.protocol + "://" + host;
  if (!path.empty()) service += (path.front() == '/' ? "" : "/") + path;
  return service;
}

// The secret stored: the password, then the refresh token on a line of its
// own (a password holds no line feed: the protocol could not carry it).
void secretOf(const Credential& credential, WipedString* secret) {
  secret->text = credential.password.text;
  if (credential.hasRefreshToken && !credential.refreshToken.text.empty()) {
    secret->text += '\n';
    secret->text += kRefreshTokenKey;
    secret->text += credential.refreshToken.text;
  }
}

// The generic attribute stored: small key=value lines of what is no secret.
std::string genericOf(const Credential& credential) {
  return credential.expiry ? std::string(kExpiryKey) + *credential.expiry + "\n" : std::string();
}

std::optional<std::uint64_t> expiryIn(std::string_view generic) {
  while (!generic.empty()) {
    const auto end = generic.find('\n');
    std::string_view line = generic.substr(0, end);
    generic = end == std::string_view::npos ? std::string_view{} : generic.substr(end + 1);
    if (!line.starts_with(kExpiryKey)) continue;
    line.remove_prefix(kExpiryKey.size());
    std::uint64_t seconds = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), seconds);
    if (ec == std::errc{} && ptr == line.data() + line.size()) return seconds;
  }
  return std::nullopt;
}

bool fitsOneLine(std::string_view value) {
  return value.find('\n') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

std::string reason() { return KeltoLastErrorMessage(); }

// Statuses that mean "nothing to answer here", not a fault: git goes on to
// the next helper or asks the user.
bool isQuietMiss(OSStatus status) {
  return status == errSecItemNotFound || status == errSecInteractionNotAllowed || status == errSecNoDefaultKeychain ||
         status == errSecNoSuchKeychain;
}

using Keychain = std::shared_ptr<KeltoUtilitiesKeychain>;

int get(const Keychain& keychain, const Credential& credential) {
  const auto service = serviceOf(credential);
  if (!service) return 0;
  auto item = keychain->findGenericPasswordForService(*service, credential.username);
  if (!item) {
    const OSStatus status = KeltoLastStatus();
    if (isQuietMiss(status)) return 0;
    std::cerr << "git-credential-kelto: cannot look up " << *service << ": " << reason() << "\n";
    return kExitFailure;
  }
  auto content = item->content();
  auto account = item->account();
  if (!content || !account) {
    if (isQuietMiss(KeltoLastStatus())) return 0;
    std::cerr << "git-credential-kelto: cannot read " << *service << ": " << reason() << "\n";
    return kExitFailure;
  }
  WipedString secret(std::string(content->begin(), content->end()));
  explicit_bzero(content->data(), content->size());
  const auto generic = item->genericAttribute();
  std::optional<std::uint64_t> expiry;
  if (generic) expiry = expiryIn(std::string_view(reinterpret_cast<const char*>(generic->data()), generic->size()));
  // An expired password is not offered: git would only be refused with it.
  if (expiry && *expiry <= static_cast<std::uint64_t>(std::time(nullptr))) return 0;
  const std::string_view whole = secret.text;
  const auto newline = whole.find('\n');
  const std::string_view password = whole.substr(0, newline);
  std::string_view token;
  if (newline != std::string_view::npos) {
    std::string_view extra = whole.substr(newline + 1);
    if (extra.starts_with(kRefreshTokenKey)) token = extra.substr(kRefreshTokenKey.size());
  }
  if (!fitsOneLine(*account) || !fitsOneLine(password) || !fitsOneLine(token)) {
    std::cerr << "git-credential-kelto: the item of " << *service
              << " holds a line feed or a zero byte in its account or secret; git cannot be given it\n";
    return kExitFailure;
  }
  WipedString answer;
  answer.text = "username=" + *account + "\npassword=";
  answer.text += password;
  answer.text += '\n';
  if (expiry) answer.text += std::string(kExpiryKey) + std::to_string(*expiry) + "\n";
  if (!token.empty()) {
    answer.text += kRefreshTokenKey;
    answer.text += token;
    answer.text += '\n';
  }
  std::fwrite(answer.text.data(), 1, answer.text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : kExitFailure;
}

int store(const Keychain& keychain, const Credential& credential) {
  const auto service = serviceOf(credential);
  // git sends both; a request without them has nothing to keep.
  if (!service || !credential.username || !credential.hasPassword) return 0;
  WipedString secret;
  secretOf(credential, &secret);
  const std::string label = "Git: " + (credential.host && !credential.host->empty() ? *credential.host : *service);
  const std::string generic = genericOf(credential);
  const SecKeychainAttribute extra[] = {
      attributeFromText(kSecLabelItemAttr, label),
      attributeFromText(kSecDescriptionItemAttr, "git credential"),
      attributeFromText(kSecGenericItemAttr, generic),
  };
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(secret.text.data()),
                                            secret.text.size());
  if (!keychain->setGenericPassword(bytes, *service, *credential.username, extra)) {
    std::cerr << "git-credential-kelto: cannot store the credential of " << *service << ": " << reason() << "\n";
    return kExitFailure;
  }
  return 0;
}

int erase(const Keychain& keychain, const Credential& credential) {
  const auto service = serviceOf(credential);
  if (!service) return 0;
  std::vector<SecKeychainAttribute> records{attributeFromText(kSecServiceItemAttr, *service)};
  if (credential.username) records.push_back(attributeFromText(kSecAccountItemAttr, *credential.username));
  auto items = keychain->findGenericPasswordsMatchingAttributes(std::span<const SecKeychainAttribute>(records));
  if (!items) {
    if (isQuietMiss(KeltoLastStatus())) return 0;
    std::cerr << "git-credential-kelto: cannot look up " << *service << ": " << reason() << "\n";
    return kExitFailure;
  }
  int result = 0;
  for (const auto& item : *items) {
    // Given a password, git erases the credential it just saw refused: a
    // newer one stored meanwhile stays.
    if (credential.hasPassword) {
      auto content = item->content();
      if (!content) continue;
      WipedString secret(std::string(content->begin(), content->end()));
      explicit_bzero(content->data(), content->size());
      if (std::string_view(secret.text).substr(0, secret.text.find('\n')) != credential.password.text) continue;
    }
    if (!item->removeFromKeychain()) {
      std::cerr << "git-credential-kelto: cannot erase the credential of " << *service << ": " << reason() << "\n";
      result = kExitFailure;
    }
  }
  return result;
}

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
              << "': " << reason() << "\n";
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
  if (operation == "get") return get(keychain, credential);
  if (operation == "store") return store(keychain, credential);
  return erase(keychain, credential);
}
