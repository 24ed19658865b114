// Text conversions of the keychain classes: UTF-8 checks, the Mac OS Roman
// fallback for attribute values, and the cut at the first zero byte that
// service and account texts take.
#pragma once

#include "base/utf8.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelto::keychain {

// UTF-8 checks are base's (base/utf8.h); the keychain classes use them by
// this name.
using base::isValidUtf8;

// The UTF-8 text of bytes read as Mac OS Roman (Apple's mapping: every byte is
// one character; 0xDB is the euro sign, 0xF0 the Apple logo U+F8FF).
std::string macRomanToUtf8(std::span<const std::uint8_t> bytes);

// The Unicode code point of one Mac OS Roman byte.
char32_t macRomanCodePoint(std::uint8_t byte);

// The text up to, not including, its first zero byte.
inline std::string_view beforeFirstZero(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace kelto::keychain
