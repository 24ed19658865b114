#include "failure.h"

#include <KeltoUtilities/KeltoExtensions.h>

#include "text.h"

#include <cstdlib>

namespace keltocli {

const char* const kExitCodesHelp =
    "Exit codes:\n"
    "  0  success\n"
    "  1  failure not listed below (input/output error, damaged keychain, ...)\n"
    "  2  usage error or bad input (unknown command or option, unknown tag, malformed\n"
    "     TAG=VALUE, invalid Base64, unknown digest algorithm)\n"
    "  3  not found (no such item, no such keychain)\n"
    "  4  keychain locked and no password could unlock it, or wrong password\n"
    "  5  already exists (duplicate item, keychain already at that location)\n"
    "  6  damaged items: `list` showed the readable items and named each damaged\n"
    "     one on standard error; `keychain verify` found damage\n"
    "Every failure prints one line on standard error naming what failed and, for\n"
    "keychain work, which keychain.";

int exitCodeForStatus(kelto::OSStatus status) {
  using namespace kelto;
  switch (status) {
    case errSecSuccess: return kExitOk;
    case errSecItemNotFound:
    case errSecNoSuchKeychain:
    case errSecNoDefaultKeychain: return kExitNotFound;
    case errSecInteractionNotAllowed:
    case errSecAuthFailed: return kExitLocked;
    case errSecDuplicateItem:
    case errSecDuplicateKeychain: return kExitExists;
    case errSecParam:
    case errSecNoSuchAttr:
    case errSecDataTooLarge: return kExitUsage;
    default: return kExitFailure;
  }
}

namespace {
std::string& locationSlot() {
  static std::string location;
  return location;
}
}  // namespace

void noteLocationAtHand(const std::string& location) { locationSlot() = location; }
const std::string& locationAtHand() { return locationSlot(); }

void failWithStatus(const std::string& what, kelto::OSStatus status) {
  const int code = exitCodeForStatus(status);
  // The platform's message for its last status carries what it knows more (a
  // damaged item names the item and what of it failed).
  const bool fresh = status == kelto::KeltoLastStatus();
  const std::string lastMessage = fresh ? kelto::KeltoLastErrorMessage() : std::string();
  std::string message = what + ": " + (fresh ? lastMessage : std::string(kelto::SecStatusMessage(status)));
  // A store that is a module of its own (Secret Service, PostgreSQL) gives
  // its reason (the service's or libpq's words, or what is missing to load
  // it) to the call's message; a failure kelto did not read the status of
  // right away still finds it kept for the location at hand.
  if (status == kelto::errSecNotAvailable) {
    std::string location = locationAtHand();
    if (location.empty())
      if (const char* setting = std::getenv("KELTO_KEYCHAIN"); setting != nullptr) location = setting;
    if (location.starts_with("postgresql:"))  // the library's words are about the Secret Service
      message = what + ": the PostgreSQL server of this keychain is not available";
    std::string detail = location.empty() ? std::string() : kelto::KeltoStoreErrorDetail(location.c_str());
    // Else the reason the call's own message carries, in its parentheses.
    if (detail.empty())
      if (auto open = lastMessage.find('('); open != std::string::npos && lastMessage.ends_with(')'))
        detail = lastMessage.substr(open + 1, lastMessage.size() - open - 2);
    // One line: libpq ends its lines with a newline and indents hints with a tab.
    for (char& c : detail)
      if (c == '\n' || c == '\t') c = ' ';
    while (!detail.empty() && detail.back() == ' ') detail.pop_back();
    if (!detail.empty() && message.find(detail) == std::string::npos) message += " (" + detail + ")";
  }
  throw Failure(code == kExitOk ? kExitFailure : code, message);
}

std::string inKeychain(const std::string& location) { return " in keychain " + inQuotes(location); }

void failUsage(const std::string& message) { throw Failure(kExitUsage, message); }

}  // namespace keltocli
