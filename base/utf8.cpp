/*
 * Scans the bytes once from the front: each lead byte fixes its sequence's length and the range of
 * its second byte, and the first violation ends the scan.
 */
#include "base/utf8.h"

namespace kelto::base {

bool isValidUtf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only begin overlong forms, so they fall through to the rejection below, like
    // stray continuation bytes.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;        // no overlong forms
      if (b == 0xED) hi = 0x9F;        // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;        // nothing above U+10FFFF
    } else {
      return false;
    }
    // Keeps the reads below in bounds: a final E2 82 leaves 2 bytes where 3 are needed.
    if (n - i < len) return false;
    if (bytes[i + 1] < lo || bytes[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace kelto::base
