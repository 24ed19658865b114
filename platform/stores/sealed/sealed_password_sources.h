// Where a locked file keychain finds its password without being handed one.
//
// Sources are asked in order until one has a password:
//   1. the password file named by KELTO_KEYCHAIN_PASSWORD_FILE: its whole
//      content, less one trailing newline. A file that is not a regular
//      file, not owned by the user, or that group or others may read or write,
//      is refused: the password would not be a secret there, or not the
//      user's (passwordFileProblem(), also kelto's rule for --password-file).
//   2. the environment variable KELTO_KEYCHAIN_PASSWORD: a last resort for CI
//      and containers. It is less safe (the environment is inherited by child
//      processes and readable by the same user through /proc).
// The session cache (sealed_session_cache.h) is asked before these; it
// keeps the unwrapped data key rather than a password, so it is not one of
// them. remember() tells a source the password after an unlock succeeded.
//
// Threads: the sources keep no state of their own and may be called from any
// thread.
#pragma once

#include "platform/secure_bytes.h"

#include <memory>
#include <string>
#include <vector>

namespace kelto::platform::sealed {

class PasswordSource {
 public:
  virtual ~PasswordSource() = default;
  // For messages: "password file", "environment".
  virtual std::string name() const = 0;
  enum class Result { Found, Absent, Refused };
  // Fills `password` when Found; on Refused, `why` says what is wrong.
  virtual Result fetch(const std::string& keychainPath, SecureBytes* password, std::string* why) = 0;
  // Told the password that unlocked the keychain (a cache keeps it).
  virtual void remember(const std::string& /*keychainPath*/, const SecureBytes& /*password*/) {}
};

// Why the open password file `fd` must not be used (a phrase that follows
// "the password file"), or empty when it may be. The one rule for password
// files; exported as KeltoCheckPasswordFile.
std::string passwordFileProblem(int fd);

// The sources in the order they are asked.
std::vector<std::unique_ptr<PasswordSource>> defaultPasswordSources();

}  // namespace kelto::platform::sealed
