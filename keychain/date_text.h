// Reading the date text of 'cdat' / 'mdat' values.
//
// The value opens with YYYYMMDDhhmmss (UTC). It is read like sscanf with
// "%04d%02d%02d%02d%02d%02d" would read a terminated copy of it, but in place:
// never past the value's length, and stopping at a zero byte.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelto::keychain {

// Year, month, day, hour, minute, second as read; null unless all six were.
std::optional<std::array<int, 6>> readDateFields(const std::uint8_t* value, std::size_t length);

// The instant of the fields on the proleptic Gregorian calendar in UTC, with
// out-of-range fields carried into the next larger unit.
std::chrono::sys_seconds instantOfDateFields(const std::array<int, 6>& fields);

}  // namespace kelto::keychain
