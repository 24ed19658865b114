// Text helpers of kelto: making outside text safe to show on a terminal,
// UTF-8 checks, dates and shell quoting.
//
// Values come from keychains and command lines, which anyone may have filled;
// everything kelto prints for a person goes through printable() so a stored
// label cannot move the cursor, change the terminal's title or hide a line.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace keltocli {

// The text with control characters (C0, DEL, C1), backslashes and bytes that
// are not UTF-8 written as escapes (\n, \t, \\, \xHH), and Unicode format
// characters (U+200B..U+200F, U+202A..U+202E, U+2060..U+206F, U+FEFF, ...) and
// the separators U+2028/U+2029 as \u{XXXX}; other UTF-8 unchanged.
std::string printable(std::string_view text);
// printable() in double quotes, a double quote inside escaped.
std::string inQuotes(std::string_view text);

bool isUtf8(std::string_view text);

// "2026-12-22 16:31:23 UTC", or "-" for no date.
std::string displayDate(const std::optional<std::chrono::sys_seconds>& when);
// "2026-12-22T16:31:23Z".
std::string isoDate(std::chrono::sys_seconds when);

// A word the POSIX shell reads back as exactly `text`: single quotes, a single
// quote inside written as '\''.
std::string shellQuote(std::string_view text);

// The number of terminal columns `shown` (a printable() result) takes: two
// for East Asian wide and full-width characters, none for combining marks,
// one for every other code point.
std::size_t displayWidth(std::string_view shown);
// The longest start of `shown` that fits in `columns` terminal columns.
std::string cutToWidth(std::string_view shown, std::size_t columns);

}  // namespace keltocli
