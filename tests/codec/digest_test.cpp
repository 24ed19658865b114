// String digests by algorithm name: known answers, the text's cut at its
// first zero byte, names OpenSSL does not know or cannot run, the hex form,
// and the error queue.
#include <KeltoUtilities/KeltoUtilitiesDigest.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

using KeltoUtilitiesDigest::keltoUtilities_digestWithAlgorithm;

const std::string kNonAscii = "Gr\xc3\xbc\xc3\x9f" "e, \xe4\xb8\x96\xe7\x95\x8c";  // "Grüße, 世界" in UTF-8

struct KnownAnswer {
  const char* algorithm;
  std::string text;
  const char* hex;
};

TEST(Digest, KnownAnswers) {
  const std::vector<KnownAnswer> answers = {
      {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"md5", kNonAscii, "3f09d838cd485bfad6c29ac11286f1ac"},
      {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha1", kNonAscii, "3e5721529bceb180397d308b1fcf4ddcd13552d9"},
      {"sha224", "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
      {"sha224", "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {"sha224", kNonAscii, "9301969ddd62c5d1d5dc377f78d28fa04a1721f2a8aee107c64ab415"},
      {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256", kNonAscii, "49837434716aa6f6917104cbba82bd5b8e82a970ddc5bfef7bcc45e3d6ea60b6"},
      {"sha384", "",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {"sha384", "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"sha384", kNonAscii,
       "564416edef858f974f99dbc4f2fa65e63dd6b4dfd7b8ea1389b45e9e0e678375a5d5daa8d6f818997725271a737d4d57"},
      {"sha512", "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"sha512", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"sha512", kNonAscii,
       "0d79353f8f649ab846f0231c291e5da4c97e6ac88ab8583074ba69b94aef85f3"
       "3eba3e12f34ce718f826dc88bb6489a5823d1c7159d07918c274c0ed45f00ac3"},
      {"sha3-256", "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"sha3-256", "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"sha3-256", kNonAscii, "9ea0d4204b31059b97ecbc4d36d75a71e5dfe5c87a789b977e53850f2d07df0f"},
      {"blake2b512", "",
       "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
       "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce"},
      {"blake2b512", "abc",
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
       "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
      {"blake2b512", kNonAscii,
       "0d50025492e59fcb3dcbbc2a572caf9827385980bfcb341f82b571e5b74f5aed"
       "4368c4695bf7150c07ac981f6650cd5f83856afd2130efc8a38364a5f5ee0d7d"},
      // The first byte is below 16: its leading zero is written.
      {"sha256", "text34", "0f945ed480ded37a88d44be86e4bb9fbe89fd4d0bfea21da521f516c356e1ace"},
      // Names are OpenSSL's: other spellings of the same algorithm work.
      {"SHA256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"SHA2-256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(testing::Message() << a.algorithm << " of \"" << a.text << "\"");
    EVP_MD* available = EVP_MD_fetch(nullptr, a.algorithm, nullptr);
    if (available == nullptr) {
      // sha3 and blake2 depend on how OpenSSL was built.
      EXPECT_EQ(keltoUtilities_digestWithAlgorithm(a.text, a.algorithm), std::nullopt);
      continue;
    }
    EVP_MD_free(available);
    EXPECT_EQ(keltoUtilities_digestWithAlgorithm(a.text, a.algorithm), a.hex);
  }
}

TEST(Digest, TextEndsAtItsFirstZeroByte) {
  using namespace std::string_view_literals;
  EXPECT_EQ(keltoUtilities_digestWithAlgorithm("abc\0def"sv, "sha256"),
            keltoUtilities_digestWithAlgorithm("abc", "sha256"));
  EXPECT_EQ(keltoUtilities_digestWithAlgorithm("\0abc"sv, "md5"), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Digest, UnknownOrMissingNamesGiveNull) {
  using namespace std::string_view_literals;
  EXPECT_EQ(keltoUtilities_digestWithAlgorithm("abc", std::nullopt), std::nullopt);
  for (const std::string_view name : {""sv, "no-such-digest"sv, "sha257"sv, " sha256"sv, "aes-128-cbc"sv,
                                      // A name cut short by a zero byte is not the shorter name.
                                      "sha256\0"sv, "sha256\0garbage"sv}) {
    SCOPED_TRACE(testing::Message() << "name \"" << name << "\"");
    EXPECT_EQ(keltoUtilities_digestWithAlgorithm("abc", name), std::nullopt);
  }
}

// OpenSSL knows md4 by name, but its implementation lives in the legacy
// provider; where that is not loaded the digest cannot run, and the answer is
// null rather than an unset buffer printed as hex.
TEST(Digest, KnownNameThatCannotRunGivesNullOrTheRightAnswer) {
  EVP_MD* md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
  const auto hex = keltoUtilities_digestWithAlgorithm("abc", "md4");
  if (md4 == nullptr) {
    EXPECT_EQ(hex, std::nullopt);
  } else {
    EXPECT_EQ(hex, "a448017aaf21d8525fc10ae87aa6729d");
    EVP_MD_free(md4);
  }
}

TEST(Digest, HexIsLowerCaseAndTwiceTheDigestSize) {
  const struct {
    const char* algorithm;
    std::size_t hexLength;
  } sizes[] = {{"md5", 32}, {"sha1", 40}, {"sha256", 64}, {"sha512", 128}, {"blake2b512", 128}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.algorithm);
    for (const std::string text : {"", "abc", kNonAscii.c_str(), "text34"}) {
      const auto hex = keltoUtilities_digestWithAlgorithm(text, s.algorithm);
      ASSERT_TRUE(hex.has_value());
      EXPECT_EQ(hex->size(), s.hexLength);
      EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
    }
  }
}

TEST(Digest, LeavesOpenSslErrorQueueAsFound) {
  // md4 fails inside OpenSSL where the legacy provider is missing, and an
  // unknown name may leave lookup errors: none of them may remain.
  auto exercise = [] {
    keltoUtilities_digestWithAlgorithm("abc", "md4");
    keltoUtilities_digestWithAlgorithm("abc", "no-such-digest");
    keltoUtilities_digestWithAlgorithm("abc", "sha256");
  };
  ERR_clear_error();
  exercise();
  EXPECT_EQ(ERR_peek_error(), 0u);

  ERR_raise(ERR_LIB_USER, 42);
  const unsigned long callers = ERR_peek_last_error();
  exercise();
  EXPECT_EQ(ERR_get_error(), callers);
  EXPECT_EQ(ERR_get_error(), 0u);
}

}  // namespace
