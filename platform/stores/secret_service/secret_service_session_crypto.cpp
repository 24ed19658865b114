// The encrypted session's key exchange and sealing (secret_service_session_crypto.h).
#include "platform/stores/secret_service/secret_service_session_crypto.h"

#include <gmp.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>

#include <algorithm>

#include "platform/sha256_primitives.h"

namespace kelto::platform::secret_service {

namespace {

using primitives::Wiped;

// The private exponent: 256 random bits, well above the strength of a
// 1024-bit group, and a quarter of the work of a full-length one.
constexpr std::size_t kExponentBytes = 32;

// The prime of the 1024-bit MODP group (RFC 2409, section 6.2), big-endian.
constexpr std::uint8_t kPrime[kSessionPrimeBytes] = {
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
  mpz_srcptr get() const { return value_; }

  void setBytes(const std::uint8_t* data, std::size_t size) { mpz_import(value_, size, 1, 1, 1, 0, data); }
  // The value in exactly `size` big-endian bytes; false when it needs more.
  bool toBytes(std::uint8_t* out, std::size_t size) const {
    const std::size_t needed = (mpz_sizeinbase(value_, 2) + 7) / 8;
    if (needed > size) return false;
    std::fill(out, out + size, 0);
    std::size_t written = 0;
    if (mpz_sgn(value_) != 0) mpz_export(out + (size - needed), &written, 1, 1, 1, 0, value_);
    return true;
  }

 private:
  // Twice the prime: a product before its reduction.
  static constexpr std::size_t kRoomBits = 2 * 8 * kSessionPrimeBytes + 64;
  static constexpr std::size_t kRoomLimbs = (kRoomBits + GMP_NUMB_BITS - 1) / GMP_NUMB_BITS;
  mpz_t value_;
};

}  // namespace

struct SessionKeyPair::Integers {
  Integer prime;
  Integer secret;
};

std::span<const std::uint8_t> sessionGroupPrime() { return kPrime; }

// HKDF-SHA256 (RFC 5869) with no salt (a block of zeros) and no info; the key
// is the first 16 bytes of T(1).
void deriveSessionKey(const SecureBytes& shared, SecureBytes* key) {
  Wiped<primitives::Sha256> t1;
  const std::span<const std::uint8_t> noInfo[] = {{}};
  primitives::Sha256* const outputs[] = {&t1.value};
  primitives::hkdfSha256(shared, noInfo, outputs);
  key->assign(t1.value.begin(), t1.value.begin() + kSessionKeyBytes);
}

bool sessionPeerValueUsable(std::span<const std::uint8_t> peer) {
  if (peer.empty() || peer.size() > kSessionPrimeBytes) return false;
  Integer value;
  Integer prime;
  Integer upper;
  value.setBytes(peer.data(), peer.size());
  prime.setBytes(kPrime, sizeof kPrime);
  mpz_sub_ui(upper.get(), prime.get(), 1);
  return mpz_cmp_ui(value.get(), 1) > 0 && mpz_cmp(value.get(), upper.get()) < 0;
}

SessionKeyPair::SessionKeyPair() : integers_(std::make_unique<Integers>()) {
  integers_->prime.setBytes(kPrime, sizeof kPrime);
}

SessionKeyPair::~SessionKeyPair() = default;

bool SessionKeyPair::generate() {
  {
    Wiped<std::array<std::uint8_t, kExponentBytes>> exponent;
    if (!primitives::randomBytes(exponent.value)) return false;
    exponent.value[0] |= 0x80;  // a full 256 bits
    integers_->secret.setBytes(exponent.value.data(), exponent.value.size());
  }
  Integer generator;
  Integer ours;
  mpz_set_ui(generator.get(), 2);
  // In time and memory accesses independent of the exponent.
  mpz_powm_sec(ours.get(), generator.get(), integers_->secret.get(), integers_->prime.get());
  return ours.toBytes(public_.data(), public_.size());
}

SessionKeyPair::Derived SessionKeyPair::deriveKey(std::span<const std::uint8_t> peer, SecureBytes* key) const {
  if (!sessionPeerValueUsable(peer)) return Derived::kUnusablePeer;
  Integer theirs;
  Integer shared;
  theirs.setBytes(peer.data(), peer.size());
  mpz_powm_sec(shared.get(), theirs.get(), integers_->secret.get(), integers_->prime.get());
  SecureBytes sharedBytes(kSessionPrimeBytes, 0);
  if (!shared.toBytes(sharedBytes.data(), sharedBytes.size())) return Derived::kFailed;
  deriveSessionKey(sharedBytes, key);
  return Derived::kKey;
}

bool sealSessionSecret(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plain,
                       std::array<std::uint8_t, kSessionBlockBytes>* iv, std::vector<std::uint8_t>* sealed) {
  if (key.size() != kSessionKeyBytes || !primitives::randomBytes(*iv)) return false;
  // PKCS#7: 1 to 16 bytes of padding, each holding its count.
  const std::size_t padding = kSessionBlockBytes - plain.size() % kSessionBlockBytes;
  SecureBytes padded(plain.begin(), plain.end());
  padded.insert(padded.end(), padding, static_cast<std::uint8_t>(padding));
  sealed->assign(padded.size(), 0);
  Wiped<struct aes128_ctx> schedule;
  aes128_set_encrypt_key(&schedule.value, key.data());
  std::uint8_t chain[kSessionBlockBytes];
  std::copy(iv->begin(), iv->end(), chain);
  cbc_encrypt(&schedule.value, reinterpret_cast<nettle_cipher_func*>(aes128_encrypt), kSessionBlockBytes, chain,
              padded.size(), sealed->data(), padded.data());
  return true;
}

SessionOpened openSessionSecret(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                std::span<const std::uint8_t> sealed, SecureBytes* plain) {
  plain->clear();
  if (key.size() != kSessionKeyBytes || iv.size() != kSessionBlockBytes || sealed.empty() ||
      sealed.size() % kSessionBlockBytes != 0)
    return SessionOpened::kBadShape;
  Wiped<struct aes128_ctx> schedule;
  aes128_set_decrypt_key(&schedule.value, key.data());
  std::uint8_t chain[kSessionBlockBytes];
  std::copy(iv.begin(), iv.end(), chain);
  SecureBytes opened(sealed.size());
  cbc_decrypt(&schedule.value, reinterpret_cast<nettle_cipher_func*>(aes128_decrypt), kSessionBlockBytes, chain,
              sealed.size(), opened.data(), sealed.data());
  // The padding: its last byte tells its length (1 to 16), and every byte of
  // it holds that length.
  const std::size_t padding = opened.back();
  bool padded = padding >= 1 && padding <= kSessionBlockBytes;
  for (std::size_t i = 0; padded && i < padding; ++i) padded = opened[opened.size() - 1 - i] == padding;
  if (!padded) return SessionOpened::kBadPadding;
  opened.resize(opened.size() - padding);
  *plain = std::move(opened);
  return SessionOpened::kOpened;
}

}  // namespace kelto::platform::secret_service
