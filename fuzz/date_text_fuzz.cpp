// Fuzz target: the reading of 'cdat' / 'mdat' date text.
//
// The input is the attribute value as a store hands it out. It is copied into
// a buffer of exactly its length, so a read past the value's end is a heap
// overflow that AddressSanitizer reports. Properties checked:
//  - the fields read agree with sscanf("%04d%02d%02d%02d%02d%02d") over a
//    terminated copy of the value cut at its first zero byte: fields come back
//    exactly when sscanf converts all six, and then with the same values;
//  - the instant of the fields agrees with the C++ calendar (std::chrono),
//    months carried into years and the other fields added as durations, which
//    for fields in their ordinary ranges is the UTC instant of that date.
#include "keychain/date_text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "date_text_fuzz: %s\n", what);
  std::abort();
}

std::chrono::sys_seconds calendarInstant(const std::array<int, 6>& f) {
  using namespace std::chrono;
  const year_month firstMonth = year{f[0]} / January;
  const year_month month = firstMonth + months{f[1] - 1};
  return sys_days{month / 1} + days{f[2] - 1} + hours{f[3]} + minutes{f[4]} + seconds{f[5]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly sized: nothing after the value is addressable.
  std::unique_ptr<std::uint8_t[]> value(new std::uint8_t[size == 0 ? 1 : size]);
  std::copy(data, data + size, value.get());
  const auto fields = kelto::keychain::readDateFields(size == 0 ? nullptr : value.get(), size);

  const std::string terminated(reinterpret_cast<const char*>(data), size);  // c_str() stops at the first zero
  int r[6] = {0, 0, 0, 0, 0, 0};
  const int converted = std::sscanf(terminated.c_str(), "%04d%02d%02d%02d%02d%02d", &r[0], &r[1], &r[2], &r[3],
                                    &r[4], &r[5]);
  if (fields.has_value() != (converted == 6)) fail("fields read where sscanf disagrees");
  if (!fields) return 0;
  for (int i = 0; i < 6; ++i)
    if ((*fields)[static_cast<std::size_t>(i)] != r[i]) fail("a field differs from sscanf's");

  // std::chrono's years stop at +-32767; four characters never get there.
  if (kelto::keychain::instantOfDateFields(*fields) != calendarInstant(*fields)) fail("instant differs from the calendar");
  return 0;
}
