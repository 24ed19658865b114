// The sealed keychain's primitives against published answers (FIPS 180-2's
// SHA-256 example, RFC 4231's HMAC-SHA-256 cases, test case 16 of McGrew and
// Viega's GCM paper: AES-256 with associated data), so that every value
// sealed or indexed by any build keeps opening and matching; and what
// sealing refuses.
#include "platform/stores/sealed/sealed_crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/sha256_primitives.h"

using namespace kelto::platform;
using namespace kelto::platform::sealed;

namespace {

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

template <class Range>
Bytes asBytes(const Range& r) {
  return {r.begin(), r.end()};
}

}  // namespace

TEST(SealedCrypto, HashesMatchPublishedAnswers) {
  EXPECT_EQ(asBytes(sha256(bytes("abc"))), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  struct Case {
    Bytes key;
    Bytes data;
    const char* mac;
  };
  const Case cases[] = {
      // RFC 4231 case 1, and case 6: a key longer than a block is hashed first.
      {Bytes(20, 0x0b), bytes("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes(131, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asBytes(hmacSha256(c.key, c.data)), hex(c.mac));
    // A key made ready once gives the same answer, message after message, and
    // the message may come in parts.
    primitives::Wiped<primitives::HmacSha256Key> ready;
    ready.value.init(c.key);
    for (int round = 0; round < 2; ++round) {
      primitives::Sha256 out{};
      const std::size_t half = c.data.size() / 2;
      ready.value.mac({std::span(c.data).first(half), std::span(c.data).subspan(half)}, &out);
      EXPECT_EQ(asBytes(out), hex(c.mac));
    }
  }
}

TEST(SealedCrypto, OpensThePublishedAes256GcmCaseAndNothingChanged) {
  const Bytes key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const Bytes plain =
      hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c"
          "0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
          "ba637b39");
  // nonce || ciphertext || tag
  const Bytes sealed =
      hex("cafebabefacedbaddecaf888"
          "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb0"
          "8e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
          "bcc9f662"
          "76fc6ece0f4e1768cddf8853bb2d551b");
  SecureBytes opened;
  ASSERT_TRUE(unsealWithKey(key, sealed, aad, &opened));
  EXPECT_EQ(Bytes(opened.begin(), opened.end()), plain);

  // Any change to the nonce, the ciphertext, the tag or the associated data,
  // a cut, or another key: refused, and nothing handed out.
  for (std::size_t at : {std::size_t{0}, kNonceSize, sealed.size() - 1}) {
    Bytes changed = sealed;
    changed[at] ^= 0x01;
    opened.assign(3, 0x55);
    EXPECT_FALSE(unsealWithKey(key, changed, aad, &opened)) << "byte " << at;
    EXPECT_TRUE(opened.empty());
  }
  Bytes otherAad = aad;
  otherAad.back() ^= 0x80;
  Bytes otherKey = key;
  otherKey[5] ^= 0x01;
  EXPECT_FALSE(unsealWithKey(key, sealed, otherAad, &opened));
  EXPECT_FALSE(unsealWithKey(otherKey, sealed, aad, &opened));
  EXPECT_FALSE(unsealWithKey(key, std::span(sealed).first(sealed.size() - 1), aad, &opened));
  EXPECT_FALSE(unsealWithKey(key, std::span(sealed).first(kSealOverhead - 1), aad, &opened));
  EXPECT_FALSE(unsealWithKey(std::span(key).first(16), sealed, aad, &opened));
}

TEST(SealedCrypto, SealsOfEveryLengthOpenUnderTheSameKeyOnly) {
  const Bytes key(kKeySize, 0x42);
  auto schedule = KeySchedule::fromDataKey(key);
  ASSERT_NE(schedule, nullptr);
  for (std::size_t length : {0, 1, 15, 16, 17, 64, 1000}) {
    const Bytes plain(length, static_cast<std::uint8_t>(length));
    const Bytes aad = length % 2 ? Bytes{} : bytes("item 7");
    Bytes once, twice, oneOff;
    ASSERT_TRUE(schedule->seal(plain, aad, &once));
    ASSERT_TRUE(schedule->seal(plain, aad, &twice));
    EXPECT_EQ(once.size(), plain.size() + kSealOverhead);
    EXPECT_NE(once, twice) << "each seal takes a fresh nonce";
    SecureBytes opened;
    ASSERT_TRUE(schedule->unseal(twice, aad, &opened)) << length;
    EXPECT_EQ(Bytes(opened.begin(), opened.end()), plain);
    // The schedule seals under a subkey, not under the data key itself.
    EXPECT_FALSE(unsealWithKey(key, once, aad, &opened));
    ASSERT_TRUE(sealWithKey(key, plain, aad, &oneOff));
    EXPECT_FALSE(schedule->unseal(oneOff, aad, &opened));
    ASSERT_TRUE(unsealWithKey(key, oneOff, aad, &opened));
    EXPECT_EQ(Bytes(opened.begin(), opened.end()), plain);
  }
}
