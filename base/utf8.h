// Well-formed UTF-8: the one check every layer uses to tell text from bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kelto::base {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no encoded
// surrogates, nothing above U+10FFFF). A zero byte is U+0000 and counts as
// text here; callers that cannot carry it check for it themselves.
bool isValidUtf8(std::span<const std::uint8_t> bytes);
inline bool isValidUtf8(std::string_view text) {
  return isValidUtf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace kelto::base
