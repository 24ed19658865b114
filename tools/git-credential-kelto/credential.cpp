// The credential helper's reading of git's input and its operations
// (credential.h), on the library's public calls only.
#include "credential.h"

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>
#include <KeltoUtilities/KeychainServices.h>

#include <charconv>
#include <cstring>
#include <ctime>
#include <iostream>
#include <span>
#include <utility>
#include <vector>

namespace kelto::git_credential {

namespace {

// Input larger than this is not a credential.
constexpr std::size_t kMaxLine = 64 * 1024;
// Counted over the whole request, line feeds included. The check runs after each byte is added, so
// exactly 1048576 bytes pass and one more is refused.
constexpr std::size_t kMaxInput = 1024 * 1024;

// Both keys serve twice: as the format inside a stored item and as the line get writes to git. The
// '=' belongs to the key, so starts_with matches the whole name. Items already stored are found by
// these exact bytes.
constexpr std::string_view kRefreshTokenKey = "oauth_refresh_token=";
constexpr std::string_view kExpiryKey = "password_expiry_utc=";

// Callers rely on this not returning: the code after each call assumes the condition it tested is
// false.
void failInput(const std::string& message) { throw BadInput{message}; }

// The secret stored: the password, then the refresh token on a line of its
// own (a password holds no line feed: the protocol could not carry it).
void secretOf(const Credential& credential, WipedString* secret) {
  // With password "pw" and token "t1" the secret is "pw\noauth_refresh_token=t1"; get splits it
  // again at the first line feed. An empty token adds nothing, so the secret is then the bare
  // password.
  secret->text = credential.password.text;
  if (credential.hasRefreshToken && !credential.refreshToken.text.empty()) {
    secret->text += '\n';
    secret->text += kRefreshTokenKey;
    secret->text += credential.refreshToken.text;
  }
}

// The generic attribute stored: small key=value lines of what is no secret.
std::string genericOf(const Credential& credential) {
  // The expiry was checked as a number by readCredential and is stored as its text, e.g.
  // "password_expiry_utc=17\n", which expiryIn reads back. Without an expiry the attribute is
  // empty text.
  return credential.expiry ? std::string(kExpiryKey) + *credential.expiry + "\n" : std::string();
}

// A line feed inside a value would end its line early, and the remainder would reach git as a
// key=value line of its own.
bool fitsOneLine(std::string_view value) {
  return value.find('\n') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

// Reads the library's last error, so call it before any further library call.
std::string reason() { return KeltoLastErrorMessage(); }

// Strict UTF-8: no overlong form, no surrogate, nothing past U+10FFFF.
bool isUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      // A byte below 0x80 is a whole character; it skips the checks on continuation bytes below.
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // Lead bytes 0xC0 and 0xC1 are left out because they could only begin an overlong form of an
      // ASCII character.
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Keeps text[i + k] inside the text. The subtraction cannot wrap, since i < size here: for the
    // two bytes E2 82, extra is 2 and only 1 byte remains, so the text is refused.
    if (extra > text.size() - i - 1) return false;  // cut short
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (next & 0x3F);
    }
    // The lead byte ranges alone still admit some bad forms: E0 80 80 is overlong (cp 0), ED A0 80
    // is the surrogate 0xD800, and F4 90 80 80 is 0x110000, past the end.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

// Collects the whole request first, then parses it, so the size limit holds before any field is
// set. A throw during parsing can leave out partly filled; the caller must drop it then.
void readCredential(std::FILE* in, Credential* out) {
  WipedString all;
  int c;
  bool ended = false;
  while (!ended && (c = std::fgetc(in)) != EOF) {
    if (c == '\0') failInput("the input holds a zero byte");
    all.text.push_back(static_cast<char>(c));
    if (all.text.size() > kMaxInput) failInput("the input is larger than 1 MiB");
    // A blank line is a line feed at the very start or one right after another. Stopping here
    // matters when the writer keeps the pipe open: waiting for its end would hang.
    if (c == '\n' && (all.text.size() == 1 || all.text[all.text.size() - 2] == '\n')) ended = true;
  }
  // fgetc gives EOF for a read error too; without this test a request cut short would pass as
  // complete.
  if (std::ferror(in)) failInput("standard input could not be read");
  std::string_view rest = all.text;
  std::size_t lineNumber = 0;
  while (!rest.empty()) {
    // A last line without a line feed is accepted: end is npos, the line takes all that is left
    // and rest becomes empty.
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    ++lineNumber;
    if (line.empty()) break;  // the blank line that ends the request
    if (line.size() > kMaxLine) failInput("line " + std::to_string(lineNumber) + " is longer than 64 KiB");
    // Only the first '=' separates, so "password=a=b" gives the value "a=b".
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0)
      failInput("line " + std::to_string(lineNumber) + " is not of the form key=value");
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    // A key given twice keeps its last value, and an unknown key falls through the chain without
    // an error.
    if (key == "protocol") out->protocol = std::string(value);
    else if (key == "host") out->host = std::string(value);
    else if (key == "path") out->path = std::string(value);
    else if (key == "username") out->username = std::string(value);
    else if (key == "password_expiry_utc") out->expiry = std::string(value);
    else if (key == "password") {
      out->password.text.assign(value);
      // Kept apart from the text, so that an empty "password=" still counts as a password given.
      out->hasPassword = true;
    } else if (key == "oauth_refresh_token") {
      out->refreshToken.text.assign(value);
      out->hasRefreshToken = true;
    }
  }
  // The fields that name the item are kept as text: the keychain reads
  // bytes that are not UTF-8 as Mac OS Roman, so two hosts (or user names)
  // could name one item, and a user name would come back changed.
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"protocol", &out->protocol}, {"host", &out->host}, {"path", &out->path}, {"username", &out->username}};
  for (const auto& [key, value] : texts)
    if (value->has_value() && !isUtf8(**value)) failInput(std::string(key) + " is not UTF-8 text");
  if (out->expiry) {
    std::uint64_t seconds = 0;
    const auto* first = out->expiry->data();
    const auto* last = first + out->expiry->size();
    // Only the check matters here; the text itself is kept for genericOf. "12x" stops before last,
    // "-5" does not parse as unsigned and a number past 64 bits sets ec, so all three are refused.
    auto [ptr, ec] = std::from_chars(first, last, seconds);
    if (out->expiry->empty() || ec != std::errc{} || ptr != last)
      failInput("password_expiry_utc is not a number of seconds");
  }
}

std::optional<std::string> serviceOf(const Credential& credential) {
  if (!credential.protocol || credential.protocol->empty()) return std::nullopt;
  const std::string host = credential.host.value_or("");
  const std::string path = credential.path.value_or("");
  if (host.empty() && path.empty()) return std::nullopt;
  std::string service = "git:" + *credential.protocol + "://" + host;
  if (!path.empty()) service += (path.front() == '/' ? "" : "/") + path;
  return service;
}

// The first expiry line that is a whole number wins; a malformed one is passed over and the scan
// goes on.
std::optional<std::uint64_t> expiryIn(std::string_view generic) {
  while (!generic.empty()) {
    const auto end = generic.find('\n');
    std::string_view line = generic.substr(0, end);
    // Moved on before the line is judged, so the continue below cannot loop forever.
    generic = end == std::string_view::npos ? std::string_view{} : generic.substr(end + 1);
    if (!line.starts_with(kExpiryKey)) continue;
    line.remove_prefix(kExpiryKey.size());
    std::uint64_t seconds = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), seconds);
    if (ec == std::errc{} && ptr == line.data() + line.size()) return seconds;
  }
  return std::nullopt;
}

bool isQuietMiss(OSStatus status) {
  return status == errSecItemNotFound || status == errSecInteractionNotAllowed || status == errSecNoDefaultKeychain ||
         status == errSecNoSuchKeychain;
}

int get(const Keychain& keychain, const Credential& credential, std::FILE* out) {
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
  // The user name of the answer comes from the item, as the request may name none.
  auto account = item->account();
  if (!content || !account) {
    if (isQuietMiss(KeltoLastStatus())) return 0;
    std::cerr << "git-credential-kelto: cannot read " << *service << ": " << reason() << "\n";
    return kExitFailure;
  }
  WipedString secret(std::string(content->begin(), content->end()));
  // The copy in secret is used from here on, so the buffer that came from the item is zeroed at
  // once.
  if (!content->empty()) explicit_bzero(content->data(), content->size());
  const auto generic = item->genericAttribute();
  std::optional<std::uint64_t> expiry;
  if (generic) expiry = expiryIn(std::string_view(reinterpret_cast<const char*>(generic->data()), generic->size()));
  // An expired password is not offered: git would only be refused with it.
  if (expiry && *expiry <= static_cast<std::uint64_t>(std::time(nullptr))) return 0;
  const std::string_view whole = secret.text;
  // Undoes secretOf. Without a line feed the whole secret is the password and the token stays
  // empty.
  const auto newline = whole.find('\n');
  const std::string_view password = whole.substr(0, newline);
  std::string_view token;
  if (newline != std::string_view::npos) {
    std::string_view extra = whole.substr(newline + 1);
    if (extra.starts_with(kRefreshTokenKey)) token = extra.substr(kRefreshTokenKey.size());
  }
  // The token runs to the end of the secret, so a third line would sit inside it and is refused
  // here.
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
  // The answer is written only when complete, so an earlier failure gives git no partial
  // credential.
  std::fwrite(answer.text.data(), 1, answer.text.size(), out);
  // Flushing here brings a failed write, such as a closed pipe, into the exit code.
  return std::fflush(out) == 0 ? 0 : kExitFailure;
}

int store(const Keychain& keychain, const Credential& credential) {
  const auto service = serviceOf(credential);
  // git sends both; a request without them has nothing to keep.
  if (!service || !credential.username || !credential.hasPassword) return 0;
  WipedString secret;
  secretOf(credential, &secret);
  const std::string label = "Git: " + (credential.host && !credential.host->empty() ? *credential.host : *service);
  const std::string generic = genericOf(credential);
  // These records point at their text instead of holding it, so label and generic must live until
  // the call below is done.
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
  // Without a user name the service alone selects, so items of several accounts can match.
  std::vector<SecKeychainAttribute> records{attributeFromText(kSecServiceItemAttr, *service)};
  if (credential.username) records.push_back(attributeFromText(kSecAccountItemAttr, *credential.username));
  auto items = keychain->findGenericPasswordsMatchingAttributes(std::span<const SecKeychainAttribute>(records));
  if (!items) {
    if (isQuietMiss(KeltoLastStatus())) return 0;
    std::cerr << "git-credential-kelto: cannot look up " << *service << ": " << reason() << "\n";
    return kExitFailure;
  }
  // One item that cannot be removed does not stop the others; the failure is kept for the exit
  // code.
  int result = 0;
  for (const auto& item : *items) {
    // Given a password, git erases the credential it just saw refused: a
    // newer one stored meanwhile stays.
    if (credential.hasPassword) {
      auto content = item->content();
      if (!content) continue;
      WipedString secret(std::string(content->begin(), content->end()));
      if (!content->empty()) explicit_bzero(content->data(), content->size());
      // Only the part before the first line feed is compared, so a stored
      // "pw\noauth_refresh_token=t1" matches the password "pw".
      if (std::string_view(secret.text).substr(0, secret.text.find('\n')) != credential.password.text) continue;
    }
    if (!item->removeFromKeychain()) {
      std::cerr << "git-credential-kelto: cannot erase the credential of " << *service << ": " << reason() << "\n";
      result = kExitFailure;
    }
  }
  return result;
}

}  // namespace kelto::git_credential
