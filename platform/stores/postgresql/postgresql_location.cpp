/*
 * Splits a location into keychain name and conninfo, and joins the two again in a form fit for
 * display. The checks run from the prefix inward and stop at the first failure, leaving the reason
 * in *problem. *out is written only after the last check, so a refused location leaves it
 * untouched. libpq merely parses the conninfo here; no connection is made.
 */
#include "platform/stores/postgresql/postgresql_location.h"

#include "base/utf8.h"
#include "platform/stores/postgresql/postgresql_connection.h"

#include <libpq-fe.h>

namespace kelto::platform::postgresql {

OSStatus parseLocation(std::string_view location, Location* out, std::string* problem) {
  if (!location.starts_with(kLocationPrefix)) {
    *problem = "a PostgreSQL location begins with \"postgresql:\"";
    return errSecParam;
  }
  std::string_view rest = location.substr(kLocationPrefix.size());
  // With rest "work@host=db user=a@b" this finds index 4: the name is "work", and the later '@'
  // stays in the conninfo.
  const std::size_t at = rest.find('@');
  if (at == std::string_view::npos) {
    *problem = "a PostgreSQL location is postgresql:KEYCHAIN@CONNINFO (the '@' is missing)";
    return errSecParam;
  }
  std::string_view name = rest.substr(0, at);
  if (name.empty() || name.size() > kMaxKeychainName) {
    *problem = "the keychain name must be 1 to " + std::to_string(kMaxKeychainName) + " bytes";
    return errSecParam;
  }
  if (!base::isValidUtf8(name)) {
    *problem = "the keychain name must be UTF-8 text";
    return errSecParam;
  }
  // Unsigned, so the bytes of multi-byte UTF-8 characters (0x80 and up) never compare as negative
  // and fall below 0x20.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      *problem = "the keychain name must not hold control characters";
      return errSecParam;
    }
  }
  std::string_view conninfo = rest.substr(at + 1);
  // PQconninfoParse takes a C string and would stop at a zero byte, leaving the rest unchecked.
  if (conninfo.find('\0') != std::string_view::npos) {
    *problem = "the connection string holds a zero byte";
    return errSecParam;
  }
  // Read by libpq now, so a conninfo it cannot read is bad input, not a
  // server that is away. Its message never holds the conninfo's values.
  if (!conninfo.empty()) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(std::string(conninfo).c_str(), &error);
    if (options == nullptr) {
      std::string reason = error != nullptr ? error : "libpq could not read it";
      while (!reason.empty() && reason.back() == '\n') reason.pop_back();
      if (error != nullptr) PQfreemem(error);
      *problem = "the connection string is not valid: " + reason;
      return errSecParam;
    }
    PQconninfoFree(options);
  }
  out->keychain.assign(name);
  out->conninfo.assign(conninfo);
  return errSecSuccess;
}

std::string displayLocation(const Location& location) {
  return std::string(kLocationPrefix) + location.keychain + "@" +
         (location.conninfo.empty() ? std::string() : redactConninfo(location.conninfo));
}

}  // namespace kelto::platform::postgresql
