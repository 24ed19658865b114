// The encrypted session with the Secret Service, negotiated and used with
// OpenSSL on our own bus connection: the one algorithm we accept,
// "dh-ietf1024-sha256-aes128-cbc-pkcs7". A Diffie-Hellman exchange in the
// 1024-bit MODP group of RFC 2409 (generator 2) gives a shared value; its
// bytes, left-padded to the length of the prime, are the input of HKDF-SHA256
// (no salt, no info), whose first 16 bytes are the AES-128 key. Each secret
// crosses the bus as (session, IV, AES-128-CBC with PKCS#7 padding, content
// type), with a new random IV.
//
// Hashing and the cipher use OpenSSL's SHA-256 and AES primitives directly
// rather than through EVP (platform/sha256_primitives.h): a lookup hashes
// three blocks and encrypts one secret, and the first EVP use would start
// OpenSSL's providers (its configuration, algorithm tables, and their teardown
// at exit), which costs a short-lived process several times the whole
// exchange. Randomness comes from the kernel (getrandom), for the same reason.
#include "platform/stores/secret_service/secret_service_dbus_calls.h"

// The primitives are marked deprecated in OpenSSL 3 in favour of EVP; they are
// still part of it and are what this file wants (see above).
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/aes.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <memory>

#include "platform/sha256_primitives.h"

namespace kelto::platform::secret_service::dbus {

namespace {

constexpr std::size_t kPrimeBytes = 128;  // 1024 bits
constexpr std::size_t kKeyBytes = 16;     // AES-128
constexpr std::size_t kBlockBytes = 16;
// The private exponent: 256 random bits, well above the strength of a
// 1024-bit group, and a quarter of the work of a full-length one.
constexpr std::size_t kExponentBytes = 32;

struct BnFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

using primitives::Wiped;
using Digest = primitives::Sha256;

bool randomBytes(std::uint8_t* out, std::size_t size) { return primitives::randomBytes({out, size}); }

// Text secrets are marked text/plain so other clients read them as passwords;
// any other bytes travel as they are, marked as binary.
const char* contentTypeOf(std::span<const std::uint8_t> secret) {
  for (std::uint8_t c : secret)
    if (c == 0) return "application/octet-stream";
  return g_utf8_validate(reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()), nullptr)
             ? "text/plain"
             : "application/octet-stream";
}

GVariant* bytesVariant(const std::uint8_t* data, std::size_t size) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1);
}

}  // namespace

// HKDF-SHA256 (RFC 5869) with no salt (a block of zeros) and no info; the key
// is the first 16 bytes of T(1).
void deriveSessionKey(const SecureBytes& shared, SecureBytes* key) {
  Wiped<Digest> t1;
  const std::span<const std::uint8_t> noInfo[] = {{}};
  Digest* const outputs[] = {&t1.value};
  primitives::hkdfSha256(shared, noInfo, outputs);
  key->assign(t1.value.begin(), t1.value.begin() + kKeyBytes);
}

OSStatus openSession(GDBusConnection* bus, int timeoutMs, std::string* path, std::shared_ptr<const SecureBytes>* key) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
  Bn prime(BN_get_rfc2409_prime_1024(nullptr));
  Bn generator(BN_new());
  Bn secret(BN_secure_new());
  Bn ours(BN_new());
  if (!ctx || !prime || !generator || !secret || !ours || BN_set_word(generator.get(), 2) != 1) return errSecAllocate;
  {
    Wiped<std::array<std::uint8_t, kExponentBytes>> exponent;
    if (!randomBytes(exponent.value.data(), exponent.value.size())) {
      recordError("no random bytes from the system for the session key");
      return errSecAllocate;
    }
    exponent.value[0] |= 0x80;  // a full 256 bits
    if (BN_bin2bn(exponent.value.data(), static_cast<int>(exponent.value.size()), secret.get()) == nullptr)
      return errSecAllocate;
  }
  BN_set_flags(secret.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp_mont_consttime(ours.get(), generator.get(), secret.get(), prime.get(), ctx.get(), nullptr) != 1)
    return errSecAllocate;
  std::uint8_t ourBytes[kPrimeBytes];
  if (BN_bn2binpad(ours.get(), ourBytes, sizeof ourBytes) != static_cast<int>(sizeof ourBytes)) return errSecAllocate;

  state().calls.fetch_add(1, std::memory_order_relaxed);
  ErrorSlot error;
  Variant reply(g_dbus_connection_call_sync(
      bus, kBusName, kServicePath, kServiceInterface, "OpenSession",
      g_variant_new("(sv)", std::string(kEncryptedAlgorithm).c_str(), bytesVariant(ourBytes, sizeof ourBytes)),
      G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, error.out()));
  if (!reply) {
    Error e = error.take();
    if (unsupported(e.get())) {
      // Secrets must never cross the bus in the clear.
      recordError("the Secret Service offers no encrypted session");
    } else if (timedOut(e.get())) {
      recordError(noAnswerWithin("the opening of a session", timeoutMs, "KELTO_SECRET_SERVICE_TIMEOUT_MS"));
    } else {
      g_dbus_error_strip_remote_error(e.get());
      recordError(std::string("no Secret Service on the session bus: ") + e->message);
    }
    return errSecNotAvailable;
  }
  GVariant* output = nullptr;
  const gchar* session = nullptr;
  g_variant_get(reply.get(), "(v&o)", &output, &session);
  Variant theirs(output);
  if (!g_variant_is_of_type(theirs.get(), G_VARIANT_TYPE_BYTESTRING) || std::string_view(session) == "/") {
    recordError(
        "the Secret Service answered the opening of an encrypted "
        "session with no key");
    return errSecNotAvailable;
  }
  gsize theirSize = 0;
  const auto* theirBytes = static_cast<const unsigned char*>(g_variant_get_fixed_array(theirs.get(), &theirSize, 1));
  Bn peer(BN_bin2bn(theirBytes, static_cast<int>(theirSize), nullptr));
  Bn upper(BN_dup(prime.get()));
  Bn shared(BN_secure_new());
  if (!peer || !upper || !shared || BN_sub_word(upper.get(), 1) != 1) return errSecAllocate;
  // A public value of 0, 1 or p - 1 (or out of range) would give a known key.
  if (BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), upper.get()) >= 0) {
    recordError("the Secret Service sent an unusable session key");
    return errSecNotAvailable;
  }
  if (BN_mod_exp_mont_consttime(shared.get(), peer.get(), secret.get(), prime.get(), ctx.get(), nullptr) != 1)
    return errSecAllocate;
  SecureBytes sharedBytes(kPrimeBytes, 0);
  if (BN_bn2binpad(shared.get(), sharedBytes.data(), static_cast<int>(sharedBytes.size())) !=
      static_cast<int>(kPrimeBytes))
    return errSecAllocate;
  auto derived = std::make_shared<SecureBytes>();
  deriveSessionKey(sharedBytes, derived.get());
  *path = session;
  *key = std::move(derived);
  return errSecSuccess;
}

GVariant* encodeSecret(const Link& link, std::span<const std::uint8_t> secret) {
  if (!link.key || link.key->size() != kKeyBytes) return nullptr;
  std::uint8_t iv[kBlockBytes];
  if (!randomBytes(iv, sizeof iv)) return nullptr;
  // PKCS#7: 1 to 16 bytes of padding, each holding its count.
  const std::size_t padding = kBlockBytes - secret.size() % kBlockBytes;
  SecureBytes plain(secret.begin(), secret.end());
  plain.insert(plain.end(), padding, static_cast<std::uint8_t>(padding));
  std::vector<std::uint8_t> sealed(plain.size());
  Wiped<AES_KEY> schedule;
  if (AES_set_encrypt_key(link.key->data(), 8 * kKeyBytes, &schedule.value) != 0) return nullptr;
  std::uint8_t chain[kBlockBytes];
  std::copy(std::begin(iv), std::end(iv), chain);
  AES_cbc_encrypt(plain.data(), sealed.data(), plain.size(), &schedule.value, chain, AES_ENCRYPT);
  return g_variant_ref_sink(g_variant_new("(o@ay@ays)", link.session.c_str(), bytesVariant(iv, sizeof iv),
                                          bytesVariant(sealed.data(), sealed.size()), contentTypeOf(secret)));
}

OSStatus decodeSecret(const Link& link, GVariant* encoded, SecureBytes* out) {
  out->clear();
  auto refuse = [](const char* why) {
    recordError(why);
    return errSecDecode;
  };
  if (!link.key || !g_variant_is_of_type(encoded, G_VARIANT_TYPE("(oayays)")))
    return refuse("the secret could not be decrypted for this session");
  const gchar* session = nullptr;
  GVariant* parameters = nullptr;
  GVariant* value = nullptr;
  g_variant_get(encoded, "(&o@ay@ay&s)", &session, &parameters, &value, nullptr);
  Variant ownedParameters(parameters);
  Variant ownedValue(value);
  gsize ivSize = 0;
  gsize sealedSize = 0;
  const auto* iv = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(parameters, &ivSize, 1));
  const auto* sealed = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &sealedSize, 1));
  if (link.session != session) return refuse("the secret came for another session");
  if (ivSize != kBlockBytes || sealedSize == 0 || sealedSize % kBlockBytes != 0)
    return refuse("the secret could not be decrypted for this session");
  Wiped<AES_KEY> schedule;
  if (AES_set_decrypt_key(link.key->data(), 8 * kKeyBytes, &schedule.value) != 0)
    return refuse("the secret could not be decrypted for this session");
  std::uint8_t chain[kBlockBytes];
  std::copy(iv, iv + kBlockBytes, chain);
  SecureBytes plain(sealedSize);
  AES_cbc_encrypt(sealed, plain.data(), sealedSize, &schedule.value, chain, AES_DECRYPT);
  // The padding: its last byte tells its length (1 to 16), and every byte of
  // it holds that length.
  const std::size_t padding = plain.back();
  bool padded = padding >= 1 && padding <= kBlockBytes;
  for (std::size_t i = 0; padded && i < padding; ++i) padded = plain[plain.size() - 1 - i] == padding;
  if (!padded) return refuse("the secret could not be decrypted for this session");
  plain.resize(plain.size() - padding);
  *out = std::move(plain);
  return errSecSuccess;
}

}  // namespace kelto::platform::secret_service::dbus
