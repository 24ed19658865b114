// Base64 encoding and decoding through OpenSSL's Base64 filter: the text's
// exact shape in both modes, round trips, agreement with OpenSSL's one-shot
// encoder, refusal of inputs the BIO calls cannot take, and the error queue.
#include "tests/support/untouchable_region.h"

#include <KeltoUtilities/KeltoUtilitiesBase64.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace KeltoUtilitiesBase64;
using kelto::testing::UntouchableRegion;
using Bytes = std::vector<std::uint8_t>;

// Built from the iterators, so zero bytes inside the text are kept.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string repeat(std::string_view s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

// The same length and seed give the same bytes on every run, so a failure can be repeated from the
// length in its message.
Bytes randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// OpenSSL's one-shot encoder, which shares no code path with the filter's
// line handling: single-line text as it comes, line mode cut into lines of 64
// characters, each ending with a line feed.
std::string referenceEncode(const Bytes& data, bool newlines) {
  // Four characters for each started group of three bytes, and one more for the zero byte that
  // EVP_EncodeBlock writes at the end. 49 bytes make 17 groups, so 69 are reserved; the returned
  // count, 68, leaves the zero byte out, and the resize cuts it off.
  std::string flat((data.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(flat.data()), data.data(),
                                static_cast<int>(data.size()));
  flat.resize(static_cast<std::size_t>(n));
  if (!newlines) return flat;
  std::string lines;
  // append stops at the end of flat, so the last line may be shorter, and it gets its line feed
  // too. Empty input runs no turn and gives no line feed at all.
  for (std::size_t i = 0; i < flat.size(); i += 64) {
    lines.append(flat, i, 64);
    lines += '\n';
  }
  return lines;
}

// The input is a std::string so that a case can hold zero bytes; the name only labels a failure.
struct EncodeCase {
  const char* name;
  std::string input;
  bool newlines;
  std::string expected;
};

TEST(Base64Encode, ShapeOfTheTextInBothModes) {
  const std::string a48(48, 'a');
  const std::string a49(49, 'a');
  // Three 'a' encode to "YWFh", so 48 bytes are 16 groups and fill a line of 64 characters
  // exactly. The 49th byte stands alone and becomes "YQ==".
  const std::string line = repeat("YWFh", 16);  // 64 characters for 48 'a'
  const std::vector<EncodeCase> cases = {
      {"empty, line mode", "", true, ""},
      {"empty, single-line mode", "", false, ""},
      {"48 bytes fill one line", a48, true, line + "\n"},
      {"49 bytes start a second line", a49, true, line + "\nYQ==\n"},
      {"49 bytes on one line", a49, false, line + "YQ=="},
      {"48 bytes on one line", a48, false, line},
      // RFC 4648, section 10.
      {"f", "f", false, "Zg=="},
      {"fo", "fo", false, "Zm8="},
      {"foo", "foo", false, "Zm9v"},
      {"foob", "foob", false, "Zm9vYg=="},
      {"fooba", "fooba", false, "Zm9vYmE="},
      {"foobar", "foobar", false, "Zm9vYmFy"},
      {"f, line mode", "f", true, "Zg==\n"},
      {"foobar, line mode", "foobar", true, "Zm9vYmFy\n"},
      {"all byte values", std::string("\x00\xff\xfe\x7f\x80", 5), false, "AP/+f4A="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = keltoUtilities_encodeBase64WithNewlines(bytesOf(c.input), c.newlines);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.expected);
  }
  // 64 characters and a line feed make 65. One more byte adds "YQ==" and a second line feed, 70 in
  // all; without line feeds 64 and 4 make 68.
  EXPECT_EQ(keltoUtilities_encodeBase64WithNewlines(bytesOf(a48), true)->size(), 65u);
  EXPECT_EQ(keltoUtilities_encodeBase64WithNewlines(bytesOf(a49), true)->size(), 70u);
  EXPECT_EQ(keltoUtilities_encodeBase64WithNewlines(bytesOf(a49), false)->size(), 68u);
}

// The decoder returns plain bytes with no separate sign of failure, so an empty expected value
// stands both for refused text and for text that holds nothing.
struct DecodeCase {
  const char* name;
  std::string text;
  bool newlines;
  std::string expected;
};

TEST(Base64Decode, TextsInBothModes) {
  // The same full line as in the encoding test, 48 times 'a'. Whether it ends with a line feed
  // decides in line mode between all 48 bytes and none.
  const std::string line = repeat("YWFh", 16);
  const std::vector<DecodeCase> cases = {
      {"empty, line mode", "", true, ""},
      {"empty, single-line mode", "", false, ""},
      {"line mode needs a line feed", "Zm9vYmFy", true, ""},
      {"line mode, with the line feed", "Zm9vYmFy\n", true, "foobar"},
      {"a full line without line feed", line, true, ""},
      {"a full line with line feed", line + "\n", true, std::string(48, 'a')},
      {"two lines", line + "\nYQ==\n", true, std::string(49, 'a')},
      {"single-line mode needs none", "Zm9vYmFy", false, "foobar"},
      {"single-line, long", line + "YQ==", false, std::string(49, 'a')},
      // RFC 4648, section 10.
      {"Zg==", "Zg==", false, "f"},
      {"Zm8=", "Zm8=", false, "fo"},
      {"Zm9v", "Zm9v", false, "foo"},
      {"Zm9vYg==", "Zm9vYg==", false, "foob"},
      {"Zm9vYmE=", "Zm9vYmE=", false, "fooba"},
      {"Zm9vYmE=, line mode", "Zm9vYmE=\n", true, "fooba"},
      {"all byte values", "AP/+f4A=", false, std::string("\x00\xff\xfe\x7f\x80", 5)},
      // Text outside ASCII: nothing, wherever the byte sits.
      {"non-ASCII inside, line mode", "Zm9v\xc3\xa9Zm9v\n", true, ""},
      {"non-ASCII inside, single-line", "Zm9v\xc3\xa9Zm9v", false, ""},
      {"non-ASCII after valid text", "Zm9vYmFy\n\xc3\xa9", true, ""},
      {"lone high byte", "Zm9vYmFy\x80", false, ""},
      {"high byte deep in a long text", line.substr(0, 40) + "\xff" + line.substr(40) + "\n", true, ""},
      {"high byte first in a long text", "\x80" + line + "\n" + line + "\n", true, ""},
      // Not Base64 at all.
      {"punctuation, line mode", "@#$%^&*!\n", true, ""},
      {"punctuation, single-line", "@#$%^&*!", false, ""},
      {"a sentence", "this is no base64 text, is it?\n", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keltoUtilities_decodeBase64WithNewlines(c.text, c.newlines), bytesOf(c.expected));
  }
}

TEST(Base64, ShortFormsAreLineMode) {
  // Inputs on which the two modes differ, so a short form in the wrong mode shows.
  for (const std::size_t n : {0u, 1u, 48u, 49u, 200u}) {
    const Bytes data = randomBytes(n, static_cast<std::uint32_t>(n));
    EXPECT_EQ(keltoUtilities_encodeBase64(data), keltoUtilities_encodeBase64WithNewlines(data, true));
  }
  // "Zm9vYmFy" tells the modes apart: nothing in line mode, "foobar" in single-line mode.
  for (const std::string text : {"", "Zm9vYmFy", "Zm9vYmFy\n", "not base64\n"}) {
    EXPECT_EQ(keltoUtilities_decodeBase64(text), keltoUtilities_decodeBase64WithNewlines(text, true));
  }
  // The result is pinned as well, since the comparison above would also pass if both forms were
  // wrong in the same way.
  EXPECT_TRUE(keltoUtilities_decodeBase64("Zm9vYmFy").empty());
}

TEST(Base64, RoundTripsEveryLengthUpTo300) {
  for (const bool newlines : {true, false}) {
    // The range covers each remainder of a division by three, hence each kind of padding, and
    // texts from none to seven lines: 300 bytes make 400 characters.
    for (std::size_t n = 0; n <= 300; ++n) {
      SCOPED_TRACE(testing::Message() << "length " << n << (newlines ? " line mode" : " single-line"));
      // newlines counts as 0 or 1, so each pair of length and mode gets a seed of its own.
      const Bytes data = randomBytes(n, static_cast<std::uint32_t>(n * 2 + newlines));
      const auto text = keltoUtilities_encodeBase64WithNewlines(data, newlines);
      ASSERT_TRUE(text.has_value());
      // A round trip alone would accept an encoder and a decoder that share a mistake; the
      // reference text rules that out.
      ASSERT_EQ(*text, referenceEncode(data, newlines));
      ASSERT_EQ(keltoUtilities_decodeBase64WithNewlines(*text, newlines), data);
    }
  }
}

TEST(Base64, LargeBuffersRoundTripAndAgreeWithTheOneShotEncoder) {
  // Sizes around the filter's internal blocks and the lines, and a few MiB.
  const std::size_t sizes[] = {1023, 1024, 1025, 3 * 1024 + 1, 65536 + 2, (1u << 20) + 1, 3u << 20};
  std::uint32_t seed = 7;
  for (const bool newlines : {true, false}) {
    for (const std::size_t n : sizes) {
      SCOPED_TRACE(testing::Message() << "length " << n << (newlines ? " line mode" : " single-line"));
      const Bytes data = randomBytes(n, ++seed);
      const auto text = keltoUtilities_encodeBase64WithNewlines(data, newlines);
      ASSERT_TRUE(text.has_value());
      // The comparison is made inside EXPECT_TRUE so that a mismatch does not print megabytes of
      // text.
      EXPECT_TRUE(*text == referenceEncode(data, newlines));
      EXPECT_TRUE(keltoUtilities_decodeBase64WithNewlines(*text, newlines) == data);
    }
  }
}

TEST(Base64, AgreesWithTheOneShotEncoderOnRandomInputs) {
  std::mt19937 rng(2024);
  std::uniform_int_distribution<std::size_t> length(0, 5000);
  for (int i = 0; i < 200; ++i) {
    const Bytes data = randomBytes(length(rng), rng());
    // Even turns use line mode and odd ones single-line, a hundred of each.
    const bool newlines = (i % 2) == 0;
    const auto text = keltoUtilities_encodeBase64WithNewlines(data, newlines);
    ASSERT_TRUE(text.has_value());
    ASSERT_EQ(*text, referenceEncode(data, newlines)) << "length " << data.size();
  }
}

TEST(Base64, RefusesWhatTheBioCallsCannotTake) {
  if (sizeof(std::size_t) < 8) GTEST_SKIP() << "needs a 64-bit address space";
  // 2 to the power of 31 is one more than INT_MAX, and OpenSSL's BIO calls take their lengths as
  // int.
  constexpr std::size_t k2GiB = std::size_t{1} << 31;
  UntouchableRegion region(k2GiB);
  ASSERT_TRUE(region.ok());
  const std::span<const std::uint8_t> huge = region.bytes();
  const std::string_view hugeText = region.text();

  // Encoding reports the refusal as nullopt, decoding as an empty result.
  EXPECT_EQ(keltoUtilities_encodeBase64WithNewlines(huge, true), std::nullopt);
  EXPECT_EQ(keltoUtilities_encodeBase64WithNewlines(huge, false), std::nullopt);
  EXPECT_TRUE(keltoUtilities_decodeBase64WithNewlines(hugeText, true).empty());
  EXPECT_TRUE(keltoUtilities_decodeBase64WithNewlines(hugeText, false).empty());

  // Under 2 GiB, but the text would be longer than the memory sink can count.
  const std::size_t tooLongText = std::size_t{INT_MAX} / 4 * 3;
  EXPECT_EQ(keltoUtilities_encodeBase64WithNewlines(huge.first(tooLongText), true), std::nullopt);
  EXPECT_EQ(keltoUtilities_encodeBase64WithNewlines(huge.first(tooLongText), false), std::nullopt);
}

TEST(Base64, LeavesOpenSslErrorQueueAsFound) {
  const Bytes data = randomBytes(100, 1);
  // Successful calls and failing ones are mixed, since either could leave something behind; the
  // results do not matter here.
  auto exercise = [&] {
    keltoUtilities_encodeBase64WithNewlines(data, true);
    keltoUtilities_encodeBase64WithNewlines({}, false);
    keltoUtilities_decodeBase64WithNewlines("@@@@\n", true);
    keltoUtilities_decodeBase64WithNewlines("Zm9v\xc3\xa9", false);
    keltoUtilities_decodeBase64WithNewlines("Zm9vYmFy", true);
  };

  // The queue belongs to the thread and may still hold errors from earlier tests, so it is emptied
  // before the check for zero.
  ERR_clear_error();
  exercise();
  EXPECT_EQ(ERR_peek_error(), 0u);

  // An error the caller left behind stays, and nothing joins it.
  ERR_raise(ERR_LIB_USER, 42);
  const unsigned long callers = ERR_peek_last_error();
  exercise();
  // ERR_get_error removes the oldest entry. The caller's error first and then 0 show that it was
  // the only one: a wrapper that cleared the queue would fail the first check, one that added an
  // error the second.
  EXPECT_EQ(ERR_get_error(), callers);
  EXPECT_EQ(ERR_get_error(), 0u);
}

}  // namespace
