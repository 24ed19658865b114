// KeltoUtilitiesBase64: Base64 (RFC 4648 alphabet, "=" padding) over OpenSSL's
// Base64 filter.
//
// Line mode (the default) splits the text into lines of 64 characters, each
// ending with a line feed; single-line mode writes no line feed at all.
//
// Ownership: results are new values that belong to the caller.
// Threads: stateless; any thread may call any function, also several at once.
#pragma once

#include <KeltoUtilities/Export.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace KeltoUtilitiesBase64 {

// The Base64 text of the bytes, or null when the encoder fails. An empty
// buffer gives empty text. Inputs of 2 GiB or more, and inputs whose text would
// pass 2 GiB (from about 1.5 GiB of bytes), are refused with null; a result is
// never cut short.
KELTO_EXPORT std::optional<std::string> keltoUtilities_encodeBase64WithNewlines(std::span<const std::uint8_t> data,
                                                                              bool newlines);
// Line mode.
KELTO_EXPORT std::optional<std::string> keltoUtilities_encodeBase64(std::span<const std::uint8_t> data);

// The bytes of the Base64 text; never fails: text that is not Base64 for the
// mode gives what decoded before the fault (possibly nothing), and text with a
// byte outside ASCII, or of 2 GiB or more, gives an empty buffer. In line mode a
// text without any line feed decodes to nothing.
KELTO_EXPORT std::vector<std::uint8_t> keltoUtilities_decodeBase64WithNewlines(std::string_view text, bool newlines);
// Line mode.
KELTO_EXPORT std::vector<std::uint8_t> keltoUtilities_decodeBase64(std::string_view text);

}  // namespace KeltoUtilitiesBase64
