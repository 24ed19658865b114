// The sealed keychain module on its own, as a store other than the file store
// uses it: a header made and opened, keys checked against the commitment, and
// the attribute-set authenticator.
#include "platform/stores/sealed/sealed_keychain.h"
#include "tests/support/cheap_kdf.h"

#include <gtest/gtest.h>

#include <string>

using namespace kelto;
using namespace kelto::platform::sealed;
using kelto::platform::SecureBytes;

namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const KdfParameters kCheap{kelto::testing::kCheapKdfMemoryKiB, kelto::testing::kCheapKdfIterations,
                           kelto::testing::kCheapKdfParallelism};

}  // namespace

TEST(SealedKeychain, HeaderOpensOnlyWithItsPasswordAndNamesOnlyItsKey) {
  KeychainId id{};
  id[0] = 7;
  Header header, other;
  SecureBytes key, otherKey;
  ASSERT_EQ(makeHeader(bytes("pw"), id, kCheap, &header, &key), errSecSuccess);
  ASSERT_EQ(makeHeader(bytes("pw"), id, kCheap, &other, &otherKey), errSecSuccess);
  EXPECT_EQ(header.formatVersion, kFormatVersion);
  EXPECT_NE(key, otherKey);  // a new data key every time
  ASSERT_EQ(checkHeader(header), errSecSuccess);

  SecureBytes opened;
  EXPECT_EQ(openHeader(bytes("wrong"), header, &opened), errSecAuthFailed);
  ASSERT_EQ(openHeader(bytes("pw"), header, &opened), errSecSuccess);
  EXPECT_EQ(opened, key);
  EXPECT_TRUE(keyMatchesCommitment(key, header));
  EXPECT_FALSE(keyMatchesCommitment(otherKey, header));
  EXPECT_FALSE(keyMatchesCommitment(SecureBytes(kKeySize, 0x5a), header));

  // Another header's commitment: damage, with or without a recomputed digest.
  Header swapped = header;
  swapped.keyCommitment = other.keyCommitment;
  EXPECT_EQ(checkHeader(swapped), errSecDecode);
  Digest digest = headerDigest(swapped);
  swapped.digest.assign(digest.begin(), digest.end());
  ASSERT_EQ(checkHeader(swapped), errSecSuccess);
  EXPECT_EQ(openHeader(bytes("pw"), swapped, &opened), errSecDecode);
  EXPECT_FALSE(keyMatchesCommitment(key, swapped));

  // A version 1 header has no commitment: no key from elsewhere matches it.
  Header v1 = header;
  v1.formatVersion = 1;
  v1.keyCommitment.clear();
  EXPECT_FALSE(keyMatchesCommitment(key, v1));
  v1.formatVersion = kFormatVersion + 1;
  digest = headerDigest(v1);
  v1.digest.assign(digest.begin(), digest.end());
  EXPECT_EQ(checkHeader(v1), errSecUnimplemented);
}

TEST(SealedKeychain, AttributeSetAuthenticatorCoversEveryRowAndOnlyThem) {
  SecureBytes dataKey(kKeySize, 0x11);
  auto keys = KeySchedule::fromDataKey(dataKey);
  ASSERT_NE(keys, nullptr);
  KeychainId id{};
  const std::string a = "sealed service", b = "sealed account", c = "sealed label";
  const std::vector<AttributeRow> rows{{1, bytes(a)}, {2, bytes(b)}, {3, bytes(c)}};
  Digest whole, reordered, changed;
  ASSERT_TRUE(attributeSetAuthenticator(*keys, id, 5, rows, &whole));
  ASSERT_TRUE(attributeSetAuthenticator(*keys, id, 5, {rows[2], rows[0], rows[1]}, &reordered));
  EXPECT_EQ(whole, reordered);  // in tag order, whatever order the rows come in
  const std::vector<std::vector<AttributeRow>> others{
      {rows[0], rows[1]},                             // a row gone
      {rows[0], rows[1], rows[2], {4, bytes(c)}},     // a row added
      {rows[0], rows[1], {4, bytes(c)}},              // a row re-tagged
      {rows[0], rows[1], {3, bytes(a)}},              // another value
  };
  for (const auto& set : others) {
    ASSERT_TRUE(attributeSetAuthenticator(*keys, id, 5, set, &changed));
    EXPECT_NE(changed, whole);
  }
  ASSERT_TRUE(attributeSetAuthenticator(*keys, id, 6, rows, &changed));
  EXPECT_NE(changed, whole);  // another item
  EXPECT_FALSE(attributeSetAuthenticator(*keys, id, 5, {rows[0], rows[0]}, &changed));  // one tag twice
}
