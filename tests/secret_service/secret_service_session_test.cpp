// The encrypted session's own parts, without a service: the key derivation
// and the sealing of secrets. (That the service reads what we seal, and we
// what it seals, is the store suite's work against the real daemon.)
#include "platform/stores/secret_service/secret_service_dbus_calls.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <string>
#include <vector>

using namespace kelto;
using namespace kelto::platform;
using namespace kelto::platform::secret_service::dbus;

namespace {

SecureBytes bytesOf(std::string_view s) { return SecureBytes(s.begin(), s.end()); }

Link testLink() {
  Link link;
  link.session = "/org/freedesktop/secrets/session/s1";
  auto key = std::make_shared<SecureBytes>();
  for (std::uint8_t i = 0; i < 16; ++i) key->push_back(static_cast<std::uint8_t>(0xA0 + i));
  link.key = std::move(key);
  return link;
}

std::vector<std::uint8_t> childBytes(GVariant* secret, std::size_t index) {
  Variant child(g_variant_get_child_value(secret, index));
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(child.get(), &size, 1));
  return std::vector<std::uint8_t>(data, data + size);
}

// The same secret with its parts replaced: session path, IV, ciphertext.
Variant rebuilt(GVariant* secret, const char* session, const std::vector<std::uint8_t>& iv,
                const std::vector<std::uint8_t>& sealed) {
  const gchar* type = nullptr;
  g_variant_get_child(secret, 3, "&s", &type);
  return Variant(g_variant_ref_sink(
      g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, iv.data(), iv.size(), 1),
                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, sealed.data(), sealed.size(), 1), type)));
}

}  // namespace

// RFC 5869, test case 3 (SHA-256, no salt, no info): the first 16 bytes of its
// output are the key.
TEST(SecretServiceSession, KeyIsHkdfSha256WithoutSaltOrInfo) {
  SecureBytes key;
  deriveSessionKey(SecureBytes(22, 0x0b), &key);
  const std::vector<std::uint8_t> expected = {0x8d, 0xa4, 0xe7, 0x75, 0xa5, 0x63, 0xc1, 0x8f,
                                              0x71, 0x5f, 0x80, 0x2a, 0x06, 0x3c, 0x5a, 0x31};
  EXPECT_EQ(std::vector<std::uint8_t>(key.begin(), key.end()), expected);
}

// The group's prime is the one RFC 2409 publishes, as OpenSSL carries it.
TEST(SecretServiceSession, GroupIsTheRfc2409Prime) {
  BIGNUM* published = BN_get_rfc2409_prime_1024(nullptr);
  ASSERT_NE(published, nullptr);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(published)));
  BN_bn2bin(published, bytes.data());
  BN_free(published);
  const auto ours = sessionGroupPrime();
  EXPECT_EQ(std::vector<std::uint8_t>(ours.begin(), ours.end()), bytes);
}

TEST(SecretServiceSession, SecretsOfAnyLengthComeBackAndAreMarkedByKind) {
  const Link link = testLink();
  struct Case {
    std::string secret;
    const char* contentType;
  } cases[] = {
      {"", "text/plain"},
      {"p", "text/plain"},
      {std::string(15, 'x'), "text/plain"},  // one byte of padding
      {std::string(16, 'x'), "text/plain"},  // a whole block of padding
      {std::string(17, 'x'), "text/plain"},
      {"Grüße 🔑", "text/plain"},
      {std::string("a\0b", 3), "application/octet-stream"},
      {"\xff\xfe", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SecureBytes secret = bytesOf(c.secret);
    Variant sealed(encodeSecret(link, secret));
    ASSERT_TRUE(sealed) << c.secret;
    ASSERT_TRUE(g_variant_is_of_type(sealed.get(), G_VARIANT_TYPE("(oayays)")));
    EXPECT_STREQ(g_variant_get_string(Variant(g_variant_get_child_value(sealed.get(), 0)).get(), nullptr),
                 link.session.c_str());
    EXPECT_EQ(childBytes(sealed.get(), 1).size(), 16u) << "the IV";
    EXPECT_EQ(childBytes(sealed.get(), 2).size(), (c.secret.size() / 16 + 1) * 16) << c.secret;
    const gchar* type = nullptr;
    g_variant_get_child(sealed.get(), 3, "&s", &type);
    EXPECT_STREQ(type, c.contentType) << c.secret;
    SecureBytes back;
    ASSERT_EQ(decodeSecret(link, sealed.get(), &back), errSecSuccess) << c.secret;
    EXPECT_EQ(back, secret) << c.secret;
  }
  // A new IV each time: the same secret never seals the same way twice.
  Variant once(encodeSecret(link, bytesOf("same")));
  Variant twice(encodeSecret(link, bytesOf("same")));
  EXPECT_NE(childBytes(once.get(), 1), childBytes(twice.get(), 1));
  EXPECT_NE(childBytes(once.get(), 2), childBytes(twice.get(), 2));
}

// What is not a secret sealed for this session is refused, never handed out
// as bytes.
TEST(SecretServiceSession, DamagedOrForeignSecretsAreRefused) {
  const Link link = testLink();
  // 15 bytes: the last plaintext byte is the padding byte 0x01. Changing the
  // IV's last byte changes that byte alone (CBC), so each case below sets a
  // padding that is wrong in one way.
  Variant sealed(encodeSecret(link, bytesOf(std::string(15, 'A'))));
  ASSERT_TRUE(sealed);
  const std::vector<std::uint8_t> iv = childBytes(sealed.get(), 1);
  const std::vector<std::uint8_t> data = childBytes(sealed.get(), 2);
  auto withIvLast = [&](std::uint8_t flip) {
    std::vector<std::uint8_t> changed = iv;
    changed.back() ^= flip;
    return changed;
  };
  struct Case {
    const char* what;
    Variant secret;
  };
  std::vector<Case> cases;
  cases.push_back({"another session", rebuilt(sealed.get(), "/org/freedesktop/secrets/session/s2", iv, data)});
  cases.push_back({"a short IV", rebuilt(sealed.get(), link.session.c_str(), {iv.begin(), iv.end() - 1}, data)});
  cases.push_back({"no ciphertext", rebuilt(sealed.get(), link.session.c_str(), iv, {})});
  cases.push_back(
      {"a partial block", rebuilt(sealed.get(), link.session.c_str(), iv, {data.begin(), data.end() - 1})});
  cases.push_back({"padding of 0", rebuilt(sealed.get(), link.session.c_str(), withIvLast(0x01), data)});
  cases.push_back({"padding of 2 over data", rebuilt(sealed.get(), link.session.c_str(), withIvLast(0x03), data)});
  cases.push_back({"padding of 17", rebuilt(sealed.get(), link.session.c_str(), withIvLast(0x10), data)});
  for (const auto& c : cases) {
    SecureBytes out = bytesOf("stale");
    EXPECT_EQ(decodeSecret(link, c.secret.get(), &out), errSecDecode) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
  // Not even the shape of a secret.
  Variant text(g_variant_ref_sink(g_variant_new_string("secret")));
  SecureBytes out;
  EXPECT_EQ(decodeSecret(link, text.get(), &out), errSecDecode);
  // A link without a session key seals nothing.
  EXPECT_EQ(encodeSecret(Link{}, bytesOf("x")), nullptr);
}

// Both ends of a session run the same exchange: two key pairs reach one key,
// and a public value that would give a known key is refused.
TEST(SecretServiceSession, KeyPairsAgreeAndRefuseUnusablePublicValues) {
  using secret_service::SessionKeyPair;
  SessionKeyPair client;
  SessionKeyPair service;
  ASSERT_TRUE(client.generate());
  ASSERT_TRUE(service.generate());
  SecureBytes clientKey;
  SecureBytes serviceKey;
  ASSERT_EQ(client.deriveKey(service.publicValue(), &clientKey), SessionKeyPair::Derived::kKey);
  ASSERT_EQ(service.deriveKey(client.publicValue(), &serviceKey), SessionKeyPair::Derived::kKey);
  EXPECT_EQ(clientKey.size(), 16u);
  EXPECT_EQ(clientKey, serviceKey);

  const auto prime = sessionGroupPrime();
  std::vector<std::uint8_t> pMinus1(prime.begin(), prime.end());
  pMinus1.back() -= 1;
  std::vector<std::uint8_t> pMinus2 = pMinus1;
  pMinus2.back() -= 1;
  const struct {
    const char* name;
    std::vector<std::uint8_t> value;
    bool usable;
  } cases[] = {
      {"empty", {}, false},
      {"0", {0}, false},
      {"1", {1}, false},
      {"1 left-padded", [] { std::vector<std::uint8_t> v(128, 0); v.back() = 1; return v; }(), false},
      {"p - 1", pMinus1, false},
      {"p", std::vector<std::uint8_t>(prime.begin(), prime.end()), false},
      {"129 bytes", std::vector<std::uint8_t>(129, 1), false},
      {"2", {2}, true},
      {"p - 2", pMinus2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secret_service::sessionPeerValueUsable(c.value), c.usable);
    SecureBytes key;
    EXPECT_EQ(client.deriveKey(c.value, &key) == SessionKeyPair::Derived::kKey, c.usable);
  }
}
