#include "text.h"

#include <cstdio>

namespace keltocli {

namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  // char may be signed, so without the cast a byte such as 0xC2 could compare as negative and miss
  // the ranges below.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so the range begins at 0xC2. A stray
  // continuation byte (0x80 to 0xBF) falls through to the final 0 as well.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no encoded surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below: a sequence cut off by the end of the text would be read past
  // its end.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

// The code point of the well-formed sequence at text[i] of `length` bytes.
char32_t decode(std::string_view text, std::size_t i, std::size_t length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if (length == 1) return byte(0);
  // Masks off the length bits of the lead byte; each further byte adds six bits. E2 82 AC gives
  // 0x2, then 0x82, then 0x20AC.
  char32_t c = length == 2 ? byte(0) & 0x1F : length == 3 ? byte(0) & 0x0F : byte(0) & 0x07;
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (byte(k) & 0x3F);
  return c;
}

// Unicode format characters (general category Cf) and the line and paragraph
// separators: invisible, or they reorder the text around them (a label can
// show reversed, "paypal<ZWSP>.com" looks like "paypal.com").
bool isFormatCharacter(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}};
  for (const auto& [low, high] : kRanges)
    if (c >= low && c <= high) return true;
  return false;
}

// Terminal columns of a code point: 2 for East Asian wide and full-width
// characters, 0 for combining marks, else 1.
std::size_t columnsOf(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> kZero[] = {
      {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
      {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0x3099, 0x309A}};
  static constexpr std::pair<char32_t, char32_t> kWide[] = {
      {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x2E80, 0x303E},
      {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},
      {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
      {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
  if (c < kZero[0].first) return 1;  // below every range: most text, at once
  for (const auto& [low, high] : kZero)
    if (c >= low && c <= high) return 0;
  for (const auto& [low, high] : kWide)
    if (c >= low && c <= high) return 2;
  return 1;
}

void appendHex(std::string& out, unsigned char byte) {
  // Four characters such as \x1B and the terminating zero.
  char buffer[5];
  std::snprintf(buffer, sizeof buffer, "\\x%02X", byte);
  out += buffer;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = utf8SequenceLength(text, i);
    // Only the one bad byte is escaped and the scan resumes right after it, so C3 41 shows as
    // \xC3A and the A is not lost.
    if (length == 0) {
      appendHex(out, c);
      ++i;
      continue;
    }
    if (length == 1) {
      if (c == '\n') out += "\\n";
      else if (c == '\t') out += "\\t";
      else if (c == '\r') out += "\\r";
      else if (c == '\\') out += "\\\\";
      else if (c < 0x20 || c == 0x7F) appendHex(out, c);
      else out += static_cast<char>(c);
    } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // C1 controls (U+0080..U+009F) act on many terminals.
      appendHex(out, c);
      // Both bytes of the sequence are written: U+009B, stored as C2 9B, shows as \xC2\x9B.
      appendHex(out, static_cast<unsigned char>(text[i + 1]));
    } else if (char32_t code = decode(text, i, length); isFormatCharacter(code)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%04X}", static_cast<unsigned>(code));
      out += buffer;
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string inQuotes(std::string_view text) {
  std::string out = "\"";
  for (char c : printable(text)) {
    // printable() leaves double quotes alone and has already doubled the backslashes, so only the
    // quote needs escaping here.
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool isUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string isoDate(std::chrono::sys_seconds when) {
  using namespace std::chrono;
  // floor rounds towards the past, so times before 1970 work too: one second before the epoch is
  // 1969-12-31 with 23:59:59 left over, not a negative time.
  const auto day = floor<days>(when);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> time{when - day};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buffer;
}

std::string displayDate(const std::optional<std::chrono::sys_seconds>& when) {
  if (!when) return "-";
  std::string iso = isoDate(*when);
  // "YYYY-MM-DDThh:mm:ssZ" -> "YYYY-MM-DD hh:mm:ss UTC"
  const auto t = iso.find('T');
  if (t != std::string::npos) iso[t] = ' ';
  if (!iso.empty() && iso.back() == 'Z') iso.pop_back();
  return iso + " UTC";
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot be escaped inside single quotes, so the word is closed, a quote added
    // and the word reopened: it's becomes 'it'\''s'. Empty text gives '', still one word.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::size_t displayWidth(std::string_view shown) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < shown.size();) {
    const std::size_t length = utf8SequenceLength(shown, i);
    if (length == 0) {
      ++width;
      ++i;
      continue;
    }
    width += columnsOf(decode(shown, i, length));
    i += length;
  }
  return width;
}

std::string cutToWidth(std::string_view shown, std::size_t columns) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < shown.size()) {
    std::size_t length = utf8SequenceLength(shown, i);
    const std::size_t w = length == 0 ? 1 : columnsOf(decode(shown, i, length));
    // A byte that is not UTF-8 counts as one column and is stepped over alone, as in
    // displayWidth().
    if (length == 0) length = 1;
    // A wide character with one column left does not fit, so the result can be one column short.
    // Zero-width marks still pass when the width is used up, which keeps an accent with its
    // letter.
    if (width + w > columns) break;
    width += w;
    i += length;
  }
  return std::string(shown.substr(0, i));
}

}  // namespace keltocli
