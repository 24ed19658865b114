// KeltoUtilitiesDigest: the digest of a string under any algorithm OpenSSL
// knows by name ("sha256", "md5", "sha3-256", ...), as lower-case hex.
//
// Ownership: the result is a new string that belongs to the caller.
// Threads: stateless; any thread may call it, also several at once.
#pragma once

#include <KeltoUtilities/Export.h>

#include <optional>
#include <string>
#include <string_view>

namespace KeltoUtilitiesDigest {

// The digest of the text up to its first zero byte, two lower-case hex digits
// a byte; null when OpenSSL knows no algorithm of that name (or it is null, or
// holds a zero byte), and when a known algorithm cannot run in this process
// (its implementation is not loaded) or yields no bytes.
KELTO_EXPORT std::optional<std::string> keltoUtilities_digestWithAlgorithm(std::string_view text,
                                                                         std::optional<std::string_view> algorithm);

}  // namespace KeltoUtilitiesDigest
