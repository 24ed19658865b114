// The encrypted session with the Secret Service, negotiated and used on our
// own bus connection: the one algorithm we accept,
// "dh-ietf1024-sha256-aes128-cbc-pkcs7". A Diffie-Hellman exchange in the
// 1024-bit MODP group of RFC 2409 (generator 2) gives a shared value; its
// bytes, left-padded to the length of the prime, are the input of HKDF-SHA256
// (no salt, no info), whose first 16 bytes are the AES-128 key. Each secret
// crosses the bus as (session, IV, AES-128-CBC with PKCS#7 padding, content
// type), with a new random IV.
//
// The arithmetic is GMP's (its constant-time modular power), hashing and the
// cipher Nettle's (platform/sha256_primitives.h), randomness the kernel's: a
// lookup exchanges one key, hashes three blocks and opens one secret, and
// loading libcrypto for that would cost a short-lived process more than the
// whole exchange (bench/desktop_tools_compare.sh).
#include "platform/stores/secret_service/secret_service_dbus_calls.h"

#include <gmp.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>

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

// The prime of the 1024-bit MODP group (RFC 2409, section 6.2), big-endian.
constexpr std::uint8_t kPrime[kPrimeBytes] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6, 0xF4, 0x06, 0xB7, 0xED,
    0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11, 0x7C, 0x4B, 0x1F, 0xE6,
    0x49, 0x28, 0x66, 0x51, 0xEC, 0xE6, 0x53, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A GMP integer with room for any value of the exchange from the start (so
// GMP never moves it), wiped before it is freed.
class Integer {
 public:
  Integer() { mpz_init2(value_, kRoomBits); }
  ~Integer() {
    explicit_bzero(mpz_limbs_write(value_, kRoomLimbs), kRoomLimbs * sizeof(mp_limb_t));
    mpz_clear(value_);
  }
  Integer(const Integer&) = delete;
  Integer& operator=(const Integer&) = delete;
  mpz_ptr get() { return value_; }

  void setBytes(const std::uint8_t* data, std::size_t size) { mpz_import(value_, size, 1, 1, 1, 0, data); }
  // The value in exactly `size` big-endian bytes; false when it needs more.
  bool toBytes(std::uint8_t* out, std::size_t size) const {
    const std::size_t needed = (mpz_sizeinbase(value_, 2) + 7) / 8;
    if (needed > size) return false;
    std::fill(out, out + size, 0);
    std::size_t written = 0;
    mpz_export(out + (size - needed), &written, 1, 1, 1, 0, value_);
    return true;
  }

 private:
  // Twice the prime: a product before its reduction.
  static constexpr std::size_t kRoomBits = 2 * 8 * kPrimeBytes + 64;
  static constexpr std::size_t kRoomLimbs = (kRoomBits + GMP_NUMB_BITS - 1) / GMP_NUMB_BITS;
  mpz_t value_;
};

using primitives::Wiped;
using Digest = primitives::Sha256;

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

std::span<const std::uint8_t> sessionGroupPrime() { return kPrime; }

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
  Integer prime;
  Integer generator;
  Integer secret;
  Integer ours;
  prime.setBytes(kPrime, sizeof kPrime);
  mpz_set_ui(generator.get(), 2);
  {
    Wiped<std::array<std::uint8_t, kExponentBytes>> exponent;
    if (!primitives::randomBytes(exponent.value)) {
      recordError("no random bytes from the system for the session key");
      return errSecAllocate;
    }
    exponent.value[0] |= 0x80;  // a full 256 bits
    secret.setBytes(exponent.value.data(), exponent.value.size());
  }
  // In time and memory accesses independent of the exponent.
  mpz_powm_sec(ours.get(), generator.get(), secret.get(), prime.get());
  std::uint8_t ourBytes[kPrimeBytes];
  if (!ours.toBytes(ourBytes, sizeof ourBytes)) return errSecAllocate;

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
  // A public value of 0, 1 or p - 1 (or out of range) would give a known key.
  Integer peer;
  Integer upper;
  if (theirSize <= kPrimeBytes) peer.setBytes(theirBytes, theirSize);
  mpz_sub_ui(upper.get(), prime.get(), 1);
  if (theirSize > kPrimeBytes || mpz_cmp_ui(peer.get(), 1) <= 0 || mpz_cmp(peer.get(), upper.get()) >= 0) {
    recordError("the Secret Service sent an unusable session key");
    return errSecNotAvailable;
  }
  Integer shared;
  mpz_powm_sec(shared.get(), peer.get(), secret.get(), prime.get());
  SecureBytes sharedBytes(kPrimeBytes, 0);
  if (!shared.toBytes(sharedBytes.data(), sharedBytes.size())) return errSecAllocate;
  auto derived = std::make_shared<SecureBytes>();
  deriveSessionKey(sharedBytes, derived.get());
  *path = session;
  *key = std::move(derived);
  return errSecSuccess;
}

GVariant* encodeSecret(const Link& link, std::span<const std::uint8_t> secret) {
  if (!link.key || link.key->size() != kKeyBytes) return nullptr;
  std::uint8_t iv[kBlockBytes];
  if (!primitives::randomBytes(iv)) return nullptr;
  // PKCS#7: 1 to 16 bytes of padding, each holding its count.
  const std::size_t padding = kBlockBytes - secret.size() % kBlockBytes;
  SecureBytes plain(secret.begin(), secret.end());
  plain.insert(plain.end(), padding, static_cast<std::uint8_t>(padding));
  std::vector<std::uint8_t> sealed(plain.size());
  Wiped<struct aes128_ctx> schedule;
  aes128_set_encrypt_key(&schedule.value, link.key->data());
  std::uint8_t chain[kBlockBytes];
  std::copy(std::begin(iv), std::end(iv), chain);
  cbc_encrypt(&schedule.value, reinterpret_cast<nettle_cipher_func*>(aes128_encrypt), kBlockBytes, chain,
              plain.size(), sealed.data(), plain.data());
  return g_variant_ref_sink(g_variant_new("(o@ay@ays)", link.session.c_str(), bytesVariant(iv, sizeof iv),
                                          bytesVariant(sealed.data(), sealed.size()), contentTypeOf(secret)));
}

OSStatus decodeSecret(const Link& link, GVariant* encoded, SecureBytes* out) {
  out->clear();
  auto refuse = [](const char* why) {
    recordError(why);
    return errSecDecode;
  };
  if (!link.key || link.key->size() != kKeyBytes || !g_variant_is_of_type(encoded, G_VARIANT_TYPE("(oayays)")))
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
  Wiped<struct aes128_ctx> schedule;
  aes128_set_decrypt_key(&schedule.value, link.key->data());
  std::uint8_t chain[kBlockBytes];
  std::copy(iv, iv + kBlockBytes, chain);
  SecureBytes plain(sealedSize);
  cbc_decrypt(&schedule.value, reinterpret_cast<nettle_cipher_func*>(aes128_decrypt), kBlockBytes, chain, sealedSize,
              plain.data(), sealed);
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
