// UTF-8 checks and the Mac OS Roman table.
#include "keychain/text_encoding.h"

#include <gtest/gtest.h>

#ifdef KELTO_HAVE_ICU
#include <unicode/ucnv.h>
#endif

using namespace kelto::keychain;

TEST(TextEncoding, WellFormedUtf8) {
  struct Case {
    // A view carries its own length, so the case with an embedded NUL passes 3 explicitly. Built
    // from the bare literal, it would end at the NUL and test only "a".
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {std::string_view("a\0b", 3), true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x94\x91", true},      // U+1F511
      {"\xC3", false},                  // cut short
      {"\x80", false},                  // stray continuation byte
      {"\xC0\xAF", false},              // overlong
      {"\xE0\x80\xAF", false},          // overlong
      {"\xED\xA0\x80", false},          // encoded surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(TextEncoding, MacRomanKnownPoints) {
  EXPECT_EQ(macRomanCodePoint(0xA5), U'\u2022');
  EXPECT_EQ(macRomanCodePoint(0xDB), U'\u20AC');
  EXPECT_EQ(macRomanCodePoint(0xF0), U'\uF8FF');
  EXPECT_EQ(macRomanCodePoint(0xC6), U'\u2206');
  // The last byte, 0x8E, becomes the two bytes C3 A9, so four bytes in give five bytes out.
  EXPECT_EQ(macRomanToUtf8(std::vector<std::uint8_t>{'c', 'a', 'f', 0x8E}), "caf\xC3\xA9");
}

#ifdef KELTO_HAVE_ICU
TEST(TextEncoding, MacRomanAgreesWithIcuForEveryByte) {
  UErrorCode error = U_ZERO_ERROR;
  UConverter* converter = ucnv_open("macos-0_2-10.2", &error);
  ASSERT_TRUE(U_SUCCESS(error)) << u_errorName(error);
  for (int b = 0; b < 256; ++b) {
    const char in = static_cast<char>(b);
    UChar out[4];
    // ICU functions return at once when the status passed in is already a failure, so it is set
    // back before each conversion.
    error = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(converter, out, 4, &in, 1, &error);
    ASSERT_TRUE(U_SUCCESS(error));
    // Exactly one UTF-16 unit per byte means no surrogate pairs, so out[0] alone is the whole code
    // point compared below.
    ASSERT_EQ(n, 1) << b;
    EXPECT_EQ(static_cast<char32_t>(out[0]), macRomanCodePoint(static_cast<std::uint8_t>(b))) << "byte " << b;
  }
  ucnv_close(converter);
}
#else
// Keeps the same test name without ICU, so the report shows a skipped test instead of lacking one.
TEST(TextEncoding, MacRomanAgreesWithIcuForEveryByte) { GTEST_SKIP() << "ICU (libicu-dev) not found at build time"; }
#endif
