// The sessions' key agreement and the sealing of secrets for them. The
// arithmetic is GMP's constant-time modular power, hashing and the cipher
// Nettle's (secure.h), randomness the kernel's.
#include "tools/kelto-secret-service/session.h"

#include <gmp.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>

#include <algorithm>
#include <array>


namespace kelto::provider {

namespace {

constexpr std::size_t kPrimeBytes = 128;  // 1024 bits
constexpr std::size_t kKeyBytes = 16;     // AES-128
constexpr std::size_t kBlockBytes = 16;
// 256 random bits: well above the strength of a 1024-bit group.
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
  bool toBytes(std::uint8_t* out, std::size_t size) const {
    const std::size_t needed = (mpz_sizeinbase(value_, 2) + 7) / 8;
    if (needed > size) return false;
    std::fill(out, out + size, 0);
    std::size_t written = 0;
    if (mpz_sgn(value_) != 0) mpz_export(out + (size - needed), &written, 1, 1, 1, 0, value_);
    return true;
  }

 private:
  static constexpr std::size_t kRoomBits = 2 * 8 * kPrimeBytes + 64;
  static constexpr std::size_t kRoomLimbs = (kRoomBits + GMP_NUMB_BITS - 1) / GMP_NUMB_BITS;
  mpz_t value_;
};

GVariant* bytesVariant(const std::uint8_t* data, std::size_t size) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1);
}

}  // namespace

std::unique_ptr<Session> Session::open(std::string_view algorithm, GVariant* input, std::string path,
                                       std::string owner, GVariant** output, const char** errorName,
                                       std::string* error) {
  std::unique_ptr<Session> session(new Session(std::move(path), std::move(owner)));
  if (algorithm == "plain") {
    *output = g_variant_new_variant(g_variant_new_string(""));
    return session;
  }
  if (algorithm != "dh-ietf1024-sha256-aes128-cbc-pkcs7") {
    *errorName = kErrorNotSupported;
    *error = "the algorithm " + std::string(algorithm.substr(0, 64)) +
             " is not supported (plain or dh-ietf1024-sha256-aes128-cbc-pkcs7)";
    return nullptr;
  }
  if (!g_variant_is_of_type(input, G_VARIANT_TYPE_BYTESTRING)) {
    *errorName = kErrorInvalidArgs;
    *error = "the session input must be the client's public key (ay)";
    return nullptr;
  }
  gsize theirSize = 0;
  const auto* theirs = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(input, &theirSize, 1));
  Integer prime;
  Integer peer;
  Integer upper;
  prime.setBytes(kPrime, sizeof kPrime);
  mpz_sub_ui(upper.get(), prime.get(), 1);
  if (theirSize <= kPrimeBytes && theirSize != 0) peer.setBytes(theirs, theirSize);
  // A public value of 0, 1, p - 1 or out of range would give a known key.
  if (theirSize == 0 || theirSize > kPrimeBytes || mpz_cmp_ui(peer.get(), 1) <= 0 ||
      mpz_cmp(peer.get(), upper.get()) >= 0) {
    *errorName = kErrorInvalidArgs;
    *error = "the client's public key is not a usable value of the group";
    return nullptr;
  }
  Integer secret;
  {
    Wiped<std::array<std::uint8_t, kExponentBytes>> exponent;
    if (!randomBytes(exponent.value)) {
      *errorName = kErrorFailed;
      *error = "no random bytes from the system for the session key";
      return nullptr;
    }
    exponent.value[0] |= 0x80;
    secret.setBytes(exponent.value.data(), exponent.value.size());
  }
  Integer generator;
  Integer ours;
  mpz_set_ui(generator.get(), 2);
  mpz_powm_sec(ours.get(), generator.get(), secret.get(), prime.get());
  Integer shared;
  mpz_powm_sec(shared.get(), peer.get(), secret.get(), prime.get());
  std::uint8_t ourBytes[kPrimeBytes];
  SecureBytes sharedBytes(kPrimeBytes, 0);
  if (!ours.toBytes(ourBytes, sizeof ourBytes) || !shared.toBytes(sharedBytes.data(), sharedBytes.size())) {
    *errorName = kErrorFailed;
    *error = "the session key could not be computed";
    return nullptr;
  }
  session->key_.assign(kKeyBytes, 0);
  hkdfSha256(sharedBytes, session->key_);
  *output = g_variant_new_variant(bytesVariant(ourBytes, sizeof ourBytes));
  return session;
}

GVariant* Session::encode(std::span<const std::uint8_t> secret, const std::string& contentType) const {
  if (!encrypted()) {
    return g_variant_new("(o@ay@ays)", path_.c_str(), bytesVariant(nullptr, 0),
                         bytesVariant(secret.data(), secret.size()), contentType.c_str());
  }
  std::uint8_t iv[kBlockBytes];
  if (!randomBytes(iv)) return nullptr;
  const std::size_t padding = kBlockBytes - secret.size() % kBlockBytes;
  SecureBytes plain(secret.begin(), secret.end());
  plain.insert(plain.end(), padding, static_cast<std::uint8_t>(padding));
  std::vector<std::uint8_t> sealed(plain.size());
  Wiped<struct aes128_ctx> schedule;
  aes128_set_encrypt_key(&schedule.value, key_.data());
  std::uint8_t chain[kBlockBytes];
  std::copy(std::begin(iv), std::end(iv), chain);
  cbc_encrypt(&schedule.value, reinterpret_cast<nettle_cipher_func*>(aes128_encrypt), kBlockBytes, chain,
              plain.size(), sealed.data(), plain.data());
  return g_variant_new("(o@ay@ays)", path_.c_str(), bytesVariant(iv, sizeof iv),
                       bytesVariant(sealed.data(), sealed.size()), contentType.c_str());
}

bool Session::decode(GVariant* secret, SecureBytes* out, std::string* contentType, std::string* why) const {
  out->clear();
  if (!g_variant_is_of_type(secret, G_VARIANT_TYPE("(oayays)"))) {
    *why = "a secret is (oayays)";
    return false;
  }
  const gchar* session = nullptr;
  const gchar* type = nullptr;
  GVariant* parameters = nullptr;
  GVariant* value = nullptr;
  g_variant_get(secret, "(&o@ay@ay&s)", &session, &parameters, &value, &type);
  Variant ownedParameters(parameters);
  Variant ownedValue(value);
  if (path_ != session) {
    *why = "the secret names another session";
    return false;
  }
  gsize parametersSize = 0;
  gsize valueSize = 0;
  const auto* iv = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(parameters, &parametersSize, 1));
  const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &valueSize, 1));
  if (valueSize > kMaxSecretBytes + kBlockBytes) {
    *why = "the secret is larger than the service keeps (1 MiB)";
    return false;
  }
  if (std::strlen(type) > 255) {
    *why = "the content type is longer than 255 bytes";
    return false;
  }
  *contentType = type;
  if (!encrypted()) {
    out->assign(bytes, bytes + valueSize);
  } else {
    if (parametersSize != kBlockBytes || valueSize == 0 || valueSize % kBlockBytes != 0) {
      *why = "the secret is not sealed for this session (IV or length)";
      return false;
    }
    Wiped<struct aes128_ctx> schedule;
    aes128_set_decrypt_key(&schedule.value, key_.data());
    std::uint8_t chain[kBlockBytes];
    std::copy(iv, iv + kBlockBytes, chain);
    SecureBytes plain(valueSize);
    cbc_decrypt(&schedule.value, reinterpret_cast<nettle_cipher_func*>(aes128_decrypt), kBlockBytes, chain,
                valueSize, plain.data(), bytes);
    const std::size_t padding = plain.back();
    bool padded = padding >= 1 && padding <= kBlockBytes;
    for (std::size_t i = 0; padded && i < padding; ++i) padded = plain[plain.size() - 1 - i] == padding;
    if (!padded) {
      *why = "the secret is not sealed for this session (padding)";
      return false;
    }
    plain.resize(plain.size() - padding);
    *out = std::move(plain);
  }
  if (out->size() > kMaxSecretBytes) {
    out->clear();
    *why = "the secret is larger than the service keeps (1 MiB)";
    return false;
  }
  return true;
}

}  // namespace kelto::provider
