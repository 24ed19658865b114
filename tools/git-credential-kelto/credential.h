// The credential helper's part that git's input reaches: the key=value
// lines of gitcredentials(7) read into a Credential, and the operations get,
// store and erase on a keychain. main.cpp owns the process (arguments, the
// keychain to open); the fuzz target git_credential calls these directly.
#pragma once

#include <KeltoUtilities/KeltoUtilitiesKeychain.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::git_credential {

inline constexpr int kExitFailure = 1;  // the keychain refused
inline constexpr int kExitUsage = 2;    // bad arguments or bad input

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

// Input that is no credential request: its reason, for the message.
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

// Reads key=value lines up to a blank line or the end of input; throws
// BadInput for input that is no request (a zero byte, a line without '=',
// more than 1 MiB, a line over 64 KiB, an expiry that is not a number).
void readCredential(std::FILE* in, Credential* out);

// The item's service: "git:PROTOCOL://HOST[/PATH]". Nothing when the request
// names no protocol, or neither host nor path: it matches no item.
std::optional<std::string> serviceOf(const Credential& credential);

// The expiry kept in an item's generic attribute, if any.
std::optional<std::uint64_t> expiryIn(std::string_view generic);

// Statuses that mean "nothing to answer here", not a fault: git goes on to
// the next helper or asks the user.
bool isQuietMiss(OSStatus status);

using Keychain = std::shared_ptr<KeltoUtilitiesKeychain>;

// The operations; 0, or kExitFailure with a message on standard error. get
// writes its answer to `out`.
int get(const Keychain& keychain, const Credential& credential, std::FILE* out);
int store(const Keychain& keychain, const Credential& credential);
int erase(const Keychain& keychain, const Credential& credential);

}  // namespace kelto::git_credential
