// kelto base64 and kelto digest: round trips, the exact text of both modes,
// and bad input refused with nothing written.
#include "tests/cli/kelto_runner.h"

#include <gtest/gtest.h>

#include <string>

namespace kelto::clitest {
namespace {

// Holds one byte of each value, 0 to 255 in order, so it contains a zero byte, a line feed at 10
// and a carriage return at 13. The round trip below fails if the command treats its input as text.
std::string allBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

TEST(Base64Command, RoundTripsAnyBytesInBothModes) {
  Kelto kelto;
  // The sizes sit at the edge of a line: 48 bytes encode to exactly 64 characters (48 / 3 * 4),
  // one full line, and 49 spill onto a second. The last input ends in two line feeds of its own,
  // which would be lost if either direction trimmed its input or output.
  const std::string inputs[] = {"", "a", std::string(48, 'x'), std::string(49, 'y'), allBytes(), allBytes() + "\n\n"};
  for (const bool singleLine : {false, true}) {
    for (const auto& input : inputs) {
      std::vector<std::string> encode{"base64", "encode"}, decode{"base64", "decode"};
      if (singleLine) {
        encode.push_back("--single-line");
        decode.push_back("--single-line");
      }
      Result encoded = kelto.run(encode, input);
      ASSERT_EQ(encoded.exitCode, 0) << encoded.err;
      // The encoder's output goes back unchanged, final line feed included, so the decoder has to
      // accept that ending in single-line mode as well.
      Result decoded = kelto.run(decode, encoded.out);
      ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
      EXPECT_EQ(decoded.out, input) << "single-line " << singleLine << ", " << input.size() << " bytes";
      EXPECT_EQ(decoded.err, "");
    }
  }
}

TEST(Base64Command, WritesLinesOf64OrOneLine) {
  Kelto kelto;
  const std::string input(49, 'y');
  Result lineMode = kelto.run({"base64", "encode"}, input);
  ASSERT_EQ(lineMode.exitCode, 0);
  // The first 48 bytes fill a line of 64 characters and the byte left over becomes "eQ==", so the
  // size is 64 + 1 + 4 + 1 = 70 with both line feeds.
  ASSERT_EQ(lineMode.out.size(), 70u);
  EXPECT_EQ(lineMode.out[64], '\n');
  EXPECT_EQ(lineMode.out.substr(65), "eQ==\n");

  Result singleLine = kelto.run({"base64", "encode", "--single-line"}, input);
  ASSERT_EQ(singleLine.exitCode, 0);
  EXPECT_EQ(singleLine.out, lineMode.out.substr(0, 64) + "eQ==\n");  // one line, ended once

  Result empty = kelto.run({"base64", "encode", "--single-line"}, "");
  // Empty input gives empty output, without even the line feed that ends other encoded text.
  EXPECT_EQ(empty.out, "");
}

TEST(Base64Command, ReadsAFileAndNamesAMissingOne) {
  Kelto kelto;
  const std::string file = kelto.writeFile("data.bin", "hello");
  Result encoded = kelto.run({"base64", "encode", file});
  EXPECT_EQ(encoded.exitCode, 0);
  EXPECT_EQ(encoded.out, "aGVsbG8=\n");

  Result missing = kelto.run({"base64", "decode", kelto.home() + "/nothing-here"});
  // A file that cannot be opened exits with 1, while malformed Base64 in the refusal test exits
  // with 2, so scripts can tell the two apart.
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("cannot open \"" + kelto.home() + "/nothing-here\""), std::string::npos) << missing.err;
}

TEST(Base64Command, DecodeTakesLineBreaksAnywhereInLineMode) {
  Kelto kelto;
  // Lines of any length, CR LF line ends, and no line feed at the end.
  Result decoded = kelto.run({"base64", "decode"}, "aGVs\r\nbG8g\nd29y\nbGQ=");
  EXPECT_EQ(decoded.exitCode, 0) << decoded.err;
  EXPECT_EQ(decoded.out, "hello world");
}

TEST(Base64Command, DecodeRefusesWhatIsNotBase64) {
  Kelto kelto;
  struct Case {
    const char* name;
    std::string input;
    bool singleLine;
    const char* says;
  };
  // Positions in the messages count from zero: in "aGV*bG8=" the star is byte 3. "Q===" has four
  // characters, so its length is fine and only the number of pads is wrong. The string holding
  // \xc3\xa9 is split because the b that follows would otherwise be read as another hex digit of
  // the escape.
  const Case cases[] = {
      {"letter outside the alphabet", "aGV*bG8=\n", false, "the byte \"*\" at byte 3"},
      {"missing padding", "aGVsbG8\n", false, "not a multiple of four"},
      {"text after padding", "QQ==QUFB\n", false, "after the '=' padding"},
      {"three pads", "Q===\n", false, "more than two '='"},
      {"line break inside single-line text", "aGVs\nbG8=\n", true, "line break at byte 4"},
      {"byte outside ASCII", "aGVs\xc3\xa9" "bG8=\n", false, "at byte 4"},
      {"blank inside", "aGVs bG8=\n", false, "the byte \" \" at byte 4"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"base64", "decode"};
    // Only the line break case sets this flag, since line mode accepts breaks between groups of
    // four.
    if (c.singleLine) args.push_back("--single-line");
    Result result = kelto.run(args, c.input);
    EXPECT_EQ(result.exitCode, 2) << c.name;
    // Several cases begin with the valid group "aGVs". Its three bytes must not reach standard
    // output before the fault further on is found.
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_NE(result.err.find("the input is not valid Base64"), std::string::npos) << c.name << ": " << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << c.name << ": " << result.err;
    EXPECT_EQ(lines(result.err).size(), 1u) << c.name;
  }
}

TEST(DigestCommand, DigestsTextOrStandardInput) {
  Kelto kelto;
  struct Case {
    const char* algorithm;
    std::string text;
    const char* hex;
  };
  const Case cases[] = {
      {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha3-256", "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
  };
  for (const auto& c : cases) {
    // The cases with empty text also check that an empty --text value counts as input given, not
    // as an option left out.
    Result argument = kelto.run({"digest", c.algorithm, "--text", c.text});
    EXPECT_EQ(argument.exitCode, 0) << argument.err;
    EXPECT_EQ(argument.out, std::string(c.hex) + "\n") << c.algorithm;
    Result input = kelto.run({"digest", c.algorithm}, c.text);
    EXPECT_EQ(input.out, argument.out) << c.algorithm << ": standard input, every byte";
  }
  // A line feed on standard input is part of the input.
  Result withNewline = kelto.run({"digest", "sha256"}, "abc\n");
  // This differs from the digest of "abc" in the table, so a command that stripped the final line
  // feed would fail here.
  EXPECT_EQ(withNewline.out, "edeaaff3f1774ad2888673770c6d64097e391bc362d7d6fb34982ddf0efd18cb\n");
  // FILE and - read bytes as base64 does; the path's text is not what is digested.
  const std::string file = kelto.writeFile("abc.txt", "abc\n");
  EXPECT_EQ(kelto.run({"digest", "sha256", file}).out, withNewline.out);
  EXPECT_EQ(kelto.run({"digest", "sha256", "-"}, "abc\n").out, withNewline.out);
  Result missingFile = kelto.run({"digest", "sha256", kelto.home() + "/none"});
  EXPECT_EQ(missingFile.exitCode, 1);
  EXPECT_NE(missingFile.err.find("cannot open"), std::string::npos) << missingFile.err;
}

TEST(DigestCommand, RefusesUnknownAlgorithmAndZeroBytes) {
  Kelto kelto;
  Result unknown = kelto.run({"digest", "sha257", "--text", "abc"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "kelto: unknown digest algorithm \"sha257\" (OpenSSL names such as sha256, sha512, sha3-256, md5)\n");

  // Refused before the input is read.
  Result unknownStdin = kelto.run({"digest", "nope"}, std::string(1 << 20, 'a'));
  EXPECT_EQ(unknownStdin.exitCode, 2);

  // Any bytes: zero bytes are bytes like the others (hashlib's sha256 of them).
  const std::string zeroDigest = "1bd95cf6379b94fd3b6ceb1390b70b822c76442c4bfb8273b941e09d8dfd9b56\n";
  // The explicit length of 5 is needed: built from the literal alone, the string would stop at the
  // zero byte and hold just "ab".
  Result zero = kelto.run({"digest", "sha256"}, std::string("ab\0cd", 5));
  EXPECT_EQ(zero.exitCode, 0) << zero.err;
  EXPECT_EQ(zero.out, zeroDigest);
  // The same five bytes from a file must give the same digest, so neither way of reading may stop
  // at the zero byte.
  EXPECT_EQ(kelto.run({"digest", "sha256", kelto.writeFile("zero.bin", std::string("ab\0cd", 5))}).out, zeroDigest);

  Result missing = kelto.run({"digest"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.err.find("algorithm is required"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace kelto::clitest
