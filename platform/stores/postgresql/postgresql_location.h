// The form of a PostgreSQL keychain location:
//
//   postgresql:KEYCHAIN@CONNINFO
//
// KEYCHAIN is the keychain's name on the server: 1 to 200 bytes of UTF-8
// without '@' and without control characters. The first '@' ends it, so
// CONNINFO (which may itself hold '@', as in postgresql://user@host/db) is
// always everything after it, passed to libpq as it is: a URI
// (postgresql://... or postgres://...) or key/value pairs (host=... dbname=...).
// An empty CONNINFO uses libpq's defaults (PGHOST, PGDATABASE, service files,
// ~/.pgpass). docs/postgresql.md describes it for users.
#pragma once

#include <KeltoUtilities/KeychainServices.h>

#include <string>
#include <string_view>

namespace kelto::platform::postgresql {

inline constexpr std::string_view kLocationPrefix = "postgresql:";
inline constexpr std::size_t kMaxKeychainName = 200;

struct Location {
  std::string keychain;
  std::string conninfo;
};

// errSecParam, with the reason in *problem, for a location not of that form.
OSStatus parseLocation(std::string_view location, Location* out, std::string* problem);

// The location fit for messages and `keychain info`: the conninfo redacted
// (redactConninfo), the keychain name as it is.
std::string displayLocation(const Location& location);

}  // namespace kelto::platform::postgresql
