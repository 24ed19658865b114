#include "platform/stores/sealed/sealed_crypto.h"

// The cipher and the hashes use OpenSSL's AES block, GCM mode and SHA-256
// primitives rather than EVP: a lookup opens one value and computes a few
// HMACs, and the first EVP fetch in a process costs several times the whole
// lookup (platform/sha256_primitives.h). The AES block is OpenSSL's
// "compact" one, which works from a 256-byte S-box that it reads whole first
// (against cache-timing), and the GCM hash uses the carry-less multiply
// instruction where the processor has one. The primitives are marked deprecated
// in OpenSSL 3 in favour of EVP; they are still part of it.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/modes.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string_view>

#include "platform/sha256_primitives.h"

namespace kelto::platform::sealed {

namespace {

using primitives::HmacSha256Key;
using primitives::Wiped;

// GCM mode's block function: one AES block under the schedule it was given.
void aesBlock(const unsigned char in[16], unsigned char out[16], const void* key) {
  AES_encrypt(in, out, static_cast<const AES_KEY*>(key));
}

struct GcmFree {
  void operator()(GCM128_CONTEXT* g) const { CRYPTO_gcm128_release(g); }  // wipes it
};
using GcmPtr = std::unique_ptr<GCM128_CONTEXT, GcmFree>;

// GCM's own bound on the length of one message (2^36 - 32 bytes) and of its
// associated data (2^61 bytes).
constexpr std::uint64_t kMaxMessage = (std::uint64_t{1} << 36) - 32;

// Seals with a GCM context that holds the key; the nonce is set per call.
bool sealWith(GCM128_CONTEXT* gcm, std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
              Bytes* sealed) {
  if (plaintext.size() > kMaxMessage || aad.size() > kMaxMessage) return false;
  sealed->assign(kNonceSize + plaintext.size() + kTagSize, 0);
  std::uint8_t* nonce = sealed->data();
  std::uint8_t* body = nonce + kNonceSize;
  std::uint8_t* tag = body + plaintext.size();
  if (!randomBytes({nonce, kNonceSize})) return false;
  CRYPTO_gcm128_setiv(gcm, nonce, kNonceSize);
  if (!aad.empty() && CRYPTO_gcm128_aad(gcm, aad.data(), aad.size()) != 0) return false;
  if (!plaintext.empty() && CRYPTO_gcm128_encrypt(gcm, plaintext.data(), body, plaintext.size()) != 0) return false;
  CRYPTO_gcm128_tag(gcm, tag, kTagSize);
  return true;
}

// Opens into a wiped buffer, handed out only once the tag has verified.
bool unsealWith(GCM128_CONTEXT* gcm, std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad,
                SecureBytes* plaintext) {
  plaintext->clear();
  if (sealed.size() < kSealOverhead || sealed.size() - kSealOverhead > kMaxMessage || aad.size() > kMaxMessage)
    return false;
  const std::uint8_t* nonce = sealed.data();
  const std::uint8_t* body = nonce + kNonceSize;
  const std::size_t bodySize = sealed.size() - kSealOverhead;
  SecureBytes out(bodySize);
  CRYPTO_gcm128_setiv(gcm, nonce, kNonceSize);
  if (!aad.empty() && CRYPTO_gcm128_aad(gcm, aad.data(), aad.size()) != 0) return false;
  if (bodySize != 0 && CRYPTO_gcm128_decrypt(gcm, body, out.data(), bodySize) != 0) return false;
  // Compares in constant time; non-zero when the tag did not verify.
  if (CRYPTO_gcm128_finish(gcm, body + bodySize, kTagSize) != 0) return false;
  *plaintext = std::move(out);
  return true;
}

bool aesKey(std::span<const std::uint8_t> key, AES_KEY* schedule) {
  return key.size() == kKeySize && AES_set_encrypt_key(key.data(), 8 * kKeySize, schedule) == 0;
}

}  // namespace

bool randomBytes(std::span<std::uint8_t> out) { return primitives::randomBytes(out); }

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

std::array<std::uint8_t, kDigestSize> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kDigestSize> out{};
  primitives::sha256({data}, &out);
  return out;
}

std::array<std::uint8_t, kDigestSize> hmacSha256(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kDigestSize> out{};
  primitives::hmacSha256(key, {data}, &out);
  return out;
}

bool sealWithKey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                 std::span<const std::uint8_t> associatedData, Bytes* sealed) {
  Wiped<AES_KEY> schedule;
  if (!aesKey(key, &schedule.value)) return false;
  GcmPtr gcm(CRYPTO_gcm128_new(&schedule.value, aesBlock));
  return gcm && sealWith(gcm.get(), plaintext, associatedData, sealed);
}

bool unsealWithKey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed,
                   std::span<const std::uint8_t> associatedData, SecureBytes* plaintext) {
  plaintext->clear();
  Wiped<AES_KEY> schedule;
  if (!aesKey(key, &schedule.value)) return false;
  GcmPtr gcm(CRYPTO_gcm128_new(&schedule.value, aesBlock));
  return gcm && unsealWith(gcm.get(), sealed, associatedData, plaintext);
}

// ---- LockedBuffer
// -------------------------------------------------------------

LockedBuffer::LockedBuffer(std::size_t size) : size_(size) {
  long page = sysconf(_SC_PAGESIZE);
  std::size_t pageSize = page > 0 ? static_cast<std::size_t>(page) : 4096;
  mapped_ = (size + pageSize - 1) / pageSize * pageSize;
  if (mapped_ == 0) mapped_ = pageSize;
  void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    // Without a mapping of its own, the buffer lives on the heap, unlocked.
    mapped_ = 0;
    data_ = static_cast<std::uint8_t*>(::operator new(size == 0 ? 1 : size));
    return;
  }
  data_ = static_cast<std::uint8_t*>(p);
  // Where RLIMIT_MEMLOCK allows; the buffer works either way.
  locked_ = mlock(p, mapped_) == 0;
  madvise(p, mapped_, MADV_DONTDUMP);
}

LockedBuffer::~LockedBuffer() {
  if (data_ == nullptr) return;
  OPENSSL_cleanse(data_, size_);
  if (mapped_ == 0) {
    ::operator delete(data_);
    return;
  }
  if (locked_) munlock(data_, mapped_);
  munmap(data_, mapped_);
}

// ---- KeySchedule
// ----------------------------------------------------------------

// What the key schedule keeps in its locked buffer: the AES key schedule of
// the seal key and the two HMAC keys made ready. Plain values, wiped with
// the buffer.
struct KeySchedule::LockedKeys {
  AES_KEY seal;
  HmacSha256Key index;
  HmacSha256Key attributeSet;
};

struct KeySchedule::Contexts {
  // GCM's state for the seal key (its hash key table), on OpenSSL's heap
  // and wiped when it is freed; it points at the locked AES schedule.
  GcmPtr gcm;
};

KeySchedule::KeySchedule() : keys_(sizeof(LockedKeys)), contexts_(std::make_unique<Contexts>()) {}

KeySchedule::~KeySchedule() {
  contexts_.reset();  // before the schedule it points at
}

KeySchedule::LockedKeys& KeySchedule::locked() { return *std::launder(reinterpret_cast<LockedKeys*>(keys_.data())); }

std::unique_ptr<KeySchedule> KeySchedule::fromDataKey(std::span<const std::uint8_t> dataKey) {
  if (dataKey.size() != kKeySize) return nullptr;
  std::unique_ptr<KeySchedule> keys(new KeySchedule);
  if (!keys->keys_.valid()) return nullptr;
  LockedKeys* schedule = new (keys->keys_.data()) LockedKeys;
  // The labels keep their "v1": the format version is in every associated
  // data and message, not in the subkeys.
  static constexpr std::string_view kLabels[] = {"KeltoUtilities keychain v1 seal key",
                                                 "KeltoUtilities keychain v1 index key",
                                                 "KeltoUtilities keychain v2 attribute set key"};
  const std::span<const std::uint8_t> infos[] = {primitives::bytesOf(kLabels[0]), primitives::bytesOf(kLabels[1]),
                                                 primitives::bytesOf(kLabels[2])};
  Wiped<primitives::Sha256> sealKey;
  Wiped<primitives::Sha256> indexKey;
  Wiped<primitives::Sha256> setKey;
  primitives::Sha256* const outputs[] = {&sealKey.value, &indexKey.value, &setKey.value};
  primitives::hkdfSha256(dataKey, infos, outputs);
  if (!aesKey(sealKey.value, &schedule->seal)) return nullptr;
  schedule->index.init(indexKey.value);
  schedule->attributeSet.init(setKey.value);
  keys->contexts_->gcm.reset(CRYPTO_gcm128_new(&schedule->seal, aesBlock));
  if (!keys->contexts_->gcm) return nullptr;
  return keys;
}

bool KeySchedule::seal(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associatedData,
                       Bytes* sealed) {
  return sealWith(contexts_->gcm.get(), plaintext, associatedData, sealed);
}

bool KeySchedule::unseal(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> associatedData,
                         SecureBytes* plaintext) {
  return unsealWith(contexts_->gcm.get(), sealed, associatedData, plaintext);
}

bool KeySchedule::blindIndex(std::uint32_t tag, std::span<const std::uint8_t> value, BlindIndex* out) {
  const std::uint8_t tagBytes[4] = {static_cast<std::uint8_t>(tag >> 24), static_cast<std::uint8_t>(tag >> 16),
                                    static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag)};
  locked().index.mac({tagBytes, value}, out);
  return true;
}

bool KeySchedule::attributeSetMac(std::span<const std::uint8_t> message, std::array<std::uint8_t, kDigestSize>* out) {
  locked().attributeSet.mac({message}, out);
  return true;
}

}  // namespace kelto::platform::sealed
