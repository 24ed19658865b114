/*
 * Turns date text into a UTC instant in two steps: readDateFields takes six signed integers from a
 * byte buffer, and instantOfDateFields converts them to seconds since 1970. The reader checks no
 * ranges, because the conversion carries months, days and times arithmetically.
 */
#include "keychain/date_text.h"

namespace kelto::keychain {

namespace {
bool isSpace(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Days from 1970-01-01 to the first of the month (month 1..12), proleptic
// Gregorian, year 0 being 1 BC.
std::int64_t daysFromCivil(std::int64_t y, unsigned m) {
  // Years are counted from March, which puts the leap day last. January 1970 becomes year 1969:
  // era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;  // day 1 of the month
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

std::optional<std::array<int, 6>> readDateFields(const std::uint8_t* value, std::size_t length) {
  static constexpr int kWidths[6] = {4, 2, 2, 2, 2, 2};
  std::size_t end = 0;
  while (end < length && value[end] != 0) ++end;
  std::array<int, 6> fields{};
  std::size_t i = 0;
  for (int f = 0; f < 6; ++f) {
    while (i < end && isSpace(value[i])) ++i;
    std::size_t left = static_cast<std::size_t>(kWidths[f]);
    bool negative = false;
    // A sign uses up one character of the field's width, so a two-character field "-5" reads as
    // -5.
    if (i < end && left > 0 && (value[i] == '+' || value[i] == '-')) {
      negative = value[i] == '-';
      ++i;
      --left;
    }
    int number = 0;
    std::size_t digits = 0;
    while (i < end && left > 0 && isDigit(value[i])) {
      number = number * 10 + (value[i] - '0');
      ++i;
      --left;
      ++digits;
    }
    // Text that ends early fails here: "20240131" fills three fields and finds no hour.
    if (digits == 0) return std::nullopt;
    fields[static_cast<std::size_t>(f)] = negative ? -number : number;
  }
  return fields;
}

std::chrono::sys_seconds instantOfDateFields(const std::array<int, 6>& f) {
  const std::int64_t monthIndex = static_cast<std::int64_t>(f[1]) - 1;
  // Flooring keeps the month in 1..12 for low input: month 0 gives index -1, hence December of the
  // year before.
  const std::int64_t year = f[0] + floorDiv(monthIndex, 12);
  const auto month = static_cast<unsigned>(monthIndex - floorDiv(monthIndex, 12) * 12 + 1);
  const std::int64_t days = daysFromCivil(year, month) + (static_cast<std::int64_t>(f[2]) - 1);
  const std::int64_t seconds = days * 86400 + static_cast<std::int64_t>(f[3]) * 3600 +
                               static_cast<std::int64_t>(f[4]) * 60 + f[5];
  return std::chrono::sys_seconds{std::chrono::seconds{seconds}};
}

}  // namespace kelto::keychain
