// Fuzz target: git-credential-kelto's reading of what git sends and its
// operations (tools/git-credential-kelto/credential.cpp).
//
// The first byte picks the operation; the rest is the helper's standard
// input (key=value lines of gitcredentials(7): protocol, host, path,
// username, password, password_expiry_utc, oauth_refresh_token, any other
// key). Each run starts with a fresh memory keychain holding one credential
// (git:https://example.com, alice).
//  0  get: the answer is key=value lines that read back as a request;
//  1  store, 2 erase: 0 or a failure, never a crash;
//  3+ store, then get of the same request, then erase, then get again: a
//     credential stored comes back the same (user name, password, refresh
//     token, expiry; nothing once it has expired), and is gone once erased.
// A request that is refused (zero byte, a line without '=', an expiry that is
// not a number) throws BadInput before the keychain is reached.
#include "credential.h"

#include <KeltoUtilities/KeychainServices.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace gc = kelto::git_credential;
using namespace kelto;

namespace {

constexpr const char* kKeychain = "memory:git-credential-fuzz";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "git_credential_fuzz: %s\n", what.c_str());
  std::abort();
}

// Reads `text` as the helper reads its standard input; false when refused.
bool parse(const std::string& text, gc::Credential* out) {
  std::FILE* in = text.empty() ? std::fopen("/dev/null", "r")
                               : fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (in == nullptr) fail("cannot open the input as a stream");
  bool ok = true;
  try {
    gc::readCredential(in, out);
  } catch (const gc::BadInput& bad) {
    if (bad.message.empty()) fail("a refusal without a message");
    ok = false;
  }
  std::fclose(in);
  return ok;
}

// What get writes, and its exit code.
std::string answerOf(const gc::Keychain& keychain, const gc::Credential& credential, int* code) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  if (out == nullptr) fail("open_memstream");
  *code = gc::get(keychain, credential, out);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  if (*code != 0 && *code != gc::kExitFailure) fail("get returned " + std::to_string(*code));
  // Whole key=value lines, which read back as a request.
  if (!text.empty()) {
    if (text.back() != '\n') fail("get's answer does not end with a line feed");
    gc::Credential again;
    if (!parse(text, &again)) fail("get's answer does not read back as a request: " + text);
  }
  return text;
}

// The request get is given after a store: the fields that find the item.
void lookupOf(const gc::Credential& stored, gc::Credential* lookup) {
  lookup->protocol = stored.protocol;
  lookup->host = stored.host;
  lookup->path = stored.path;
  lookup->username = stored.username;
}

void roundTrip(const gc::Keychain& keychain, const gc::Credential& credential) {
  const int stored = gc::store(keychain, credential);
  if (stored != 0 && stored != gc::kExitFailure) fail("store returned " + std::to_string(stored));
  if (stored != 0 || !gc::serviceOf(credential) || !credential.username || !credential.hasPassword) return;
  gc::Credential lookup;
  lookupOf(credential, &lookup);
  int code = 0;
  const std::string answer = answerOf(keychain, lookup, &code);
  if (code != 0) fail("get of a credential just stored failed");
  std::uint64_t expiry = 0;
  const bool expires = credential.expiry.has_value();
  if (expires) expiry = std::stoull(*credential.expiry);
  if (expires && expiry <= static_cast<std::uint64_t>(std::time(nullptr))) {
    if (!answer.empty()) fail("get offered an expired credential");
  } else {
    gc::Credential back;
    if (!parse(answer, &back)) fail("get's answer is refused");
    if (back.username != credential.username) fail("get gives another user name: " + answer);
    if (!back.hasPassword || back.password.text != credential.password.text) fail("get gives another password");
    const bool token = credential.hasRefreshToken && !credential.refreshToken.text.empty();
    if (token != back.hasRefreshToken || (token && back.refreshToken.text != credential.refreshToken.text))
      fail("get gives another refresh token");
    if (expires != back.expiry.has_value() || (expires && std::stoull(*back.expiry) != expiry))
      fail("get gives another expiry");
  }
  if (gc::erase(keychain, credential) != 0) fail("erase of a credential just stored failed");
  if (!answerOf(keychain, lookup, &code).empty() || code != 0)
    fail("get still finds a credential after its erase");
}

void deleteKeychain() {
  SecKeychainRef keychain = nullptr;
  if (SecKeychainOpen(kKeychain, &keychain) != errSecSuccess) return;
  SecKeychainDelete(keychain);
  CFRelease(keychain);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("KELTO_KEYCHAIN_PASSWORD");
  unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
  setenv("KELTO_SESSION_CACHE", "0", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t operation = data[0];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  gc::Credential credential;
  if (!parse(input, &credential)) return 0;
  if (credential.expiry) {
    // An expiry read is a number of seconds.
    std::size_t used = 0;
    std::stoull(*credential.expiry, &used);
    if (used != credential.expiry->size()) fail("an expiry that is not a number was read");
  }
  if (const auto service = gc::serviceOf(credential); service && !service->starts_with("git:" + *credential.protocol + "://"))
    fail("a service not of the form git:PROTOCOL://...");

  deleteKeychain();
  SecKeychainRef ref = nullptr;
  if (SecKeychainCreate(kKeychain, 8, "password", false, nullptr, &ref) != errSecSuccess) fail("no memory keychain");
  {
    auto keychain = std::make_shared<KeltoUtilitiesKeychain>(ref);
    gc::Credential known;
    if (!parse("protocol=https\nhost=example.com\nusername=alice\npassword=s3cret\n", &known) ||
        gc::store(keychain, known) != 0)
      fail("cannot store the known credential");
    int code = 0;
    switch (operation) {
      case 0:
        answerOf(keychain, credential, &code);
        break;
      case 1:
        code = gc::store(keychain, credential);
        break;
      case 2:
        code = gc::erase(keychain, credential);
        break;
      default:
        roundTrip(keychain, credential);
        break;
    }
    if (code != 0 && code != gc::kExitFailure) fail("an operation returned " + std::to_string(code));
  }
  CFRelease(ref);
  deleteKeychain();
  return 0;
}
