// kelto's own two uses of libcrypto (random bytes for `generate`, a SHA-256
// for the clipboard timer), and its set-up of OpenSSL for the library's
// uses. libcrypto is opened when one of them is first used, as the library
// opens it, so commands that need none start without loading it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keltocli {

// Sets libcrypto up for one short process, before anything else calls it:
// without OpenSSL's error texts (kelto prints its own messages) and without
// its clean-up at exit (its memory goes with the process). OpenSSL's
// configuration (openssl.cnf) still applies. Opens libcrypto; a libcrypto that
// cannot be opened is left to the command that needs it to report. kelto's
// own uses below set it up the same way on their first call.
//
// Called before the library's first OpenSSL call: by the commands that
// encode or digest, and on opening a keychain whose store uses OpenSSL
// (locationUsesLibcrypto). A file keychain's sealing and the Secret
// Service's session are Nettle's and GMP's, so lookups there never load
// libcrypto.
void setUpLibcryptoForOneShortProcess();

// Whether the store of `location` calls OpenSSL: PostgreSQL's connection
// (libpq's TLS).
bool locationUsesLibcrypto(std::string_view location);

// Whether libcrypto opens (what the library's Base64 and digests need too);
// the loader's words in *why when it does not.
bool libcryptoLoads(std::string* why);

// Fills data with `size` bytes of OpenSSL's RAND_bytes; false, with the
// reason in *why, when libcrypto cannot be opened or gives none.
bool randomBytesFromOpenSsl(unsigned char* data, std::size_t size, std::string* why);

// The SHA-256 of bytes (32 raw bytes); empty when it cannot be computed.
std::string sha256OfBytes(std::string_view bytes);

}  // namespace keltocli
