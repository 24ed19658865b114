// How kelto fails: the exit codes (listed in `kelto --help`) and the one
// exception every command throws to stop with a one-line message.
//
// main() catches Failure, prints "kelto: " and the message on standard error
// and exits with the code. Messages name what failed and, for keychain work,
// which keychain, with the platform's words for the status.
#pragma once

#include <KeltoUtilities/KeychainServices.h>

#include <stdexcept>
#include <string>

namespace keltocli {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,   // anything not listed below (I/O, damaged keychain, ...)
  kExitUsage = 2,     // bad command line or bad input (tag, tag=value, Base64, digest name)
  kExitNotFound = 3,  // no such item, no such keychain
  kExitLocked = 4,    // locked and no password could unlock it, or a wrong password
  kExitExists = 5,    // duplicate item, a keychain already at that location
  kExitDamaged = 6,   // some items are damaged: list showed the others, verify found damage
};

// The text of the exit codes for --help.
extern const char* const kExitCodesHelp;

class Failure : public std::runtime_error {
 public:
  Failure(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The exit code that stands for a keychain status.
int exitCodeForStatus(kelto::OSStatus status);

// Throws the failure of `what` for a keychain status: the message is
// `what: <the status in words>` and the exit code the status's. `what` names
// the keychain, e.g. `cannot find the item (service "a") in keychain "/p"`.
[[noreturn]] void failWithStatus(const std::string& what, kelto::OSStatus status);

// The keychain location the command is working on (as given, possibly with
// a password in a connection string: never shown, only handed to the library
// for its reason of a failure). Empty: the default keychain.
void noteLocationAtHand(const std::string& location);
const std::string& locationAtHand();

// ` in keychain "LOCATION"`, for messages.
std::string inKeychain(const std::string& location);

// Throws a usage error (exit code 2).
[[noreturn]] void failUsage(const std::string& message);

}  // namespace keltocli
