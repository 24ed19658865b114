// kelto's own two uses of libcrypto (random bytes for `generate`, a SHA-256
// for the clipboard timer). libcrypto is opened when one of them is first
// used, as the library opens it, so commands that need neither start without
// loading it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keltocli {

// Fills data with `size` bytes of OpenSSL's RAND_bytes; false, with the
// reason in *why, when libcrypto cannot be opened or gives none.
bool randomBytesFromOpenSsl(unsigned char* data, std::size_t size, std::string* why);

// The SHA-256 of bytes (32 raw bytes); empty when it cannot be computed.
std::string sha256OfBytes(std::string_view bytes);

}  // namespace keltocli
