#include "platform/stores/sealed/sealed_crypto.h"

// The cipher and the hashes are Nettle's (platform/sha256_primitives.h says
// why a lookup is better off without libcrypto). Its AES and GCM use the
// processor's AES and carry-less multiply instructions where it has them.
#include "platform/sha256_primitives.h"

#include <nettle/gcm.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string_view>

namespace kelto::platform::sealed {

namespace {

using primitives::HmacSha256Key;
using primitives::Wiped;

// GCM's own bound on the length of one message (2^36 - 32 bytes); the
// associated data is held to it too.
constexpr std::uint64_t kMaxMessage = (std::uint64_t{1} << 36) - 32;

// Seals with a GCM state that holds the key; the nonce is set per call.
bool sealWith(struct gcm_aes256_ctx* gcm, std::span<const std::uint8_t> plaintext,
              std::span<const std::uint8_t> aad, Bytes* sealed) {
  if (plaintext.size() > kMaxMessage || aad.size() > kMaxMessage) return false;
  sealed->assign(kNonceSize + plaintext.size() + kTagSize, 0);
  std::uint8_t* nonce = sealed->data();
  std::uint8_t* body = nonce + kNonceSize;
  std::uint8_t* tag = body + plaintext.size();
  if (!randomBytes({nonce, kNonceSize})) return false;
  gcm_aes256_set_iv(gcm, kNonceSize, nonce);
  if (!aad.empty()) gcm_aes256_update(gcm, aad.size(), aad.data());
  if (!plaintext.empty()) gcm_aes256_encrypt(gcm, plaintext.size(), body, plaintext.data());
  gcm_aes256_digest(gcm, kTagSize, tag);
  return true;
}

// Opens into a wiped buffer, handed out only once the tag has verified.
bool unsealWith(struct gcm_aes256_ctx* gcm, std::span<const std::uint8_t> sealed,
                std::span<const std::uint8_t> aad, SecureBytes* plaintext) {
  plaintext->clear();
  if (sealed.size() < kSealOverhead || sealed.size() - kSealOverhead > kMaxMessage || aad.size() > kMaxMessage)
    return false;
  const std::uint8_t* nonce = sealed.data();
  const std::uint8_t* body = nonce + kNonceSize;
  const std::size_t bodySize = sealed.size() - kSealOverhead;
  SecureBytes out(bodySize);
  gcm_aes256_set_iv(gcm, kNonceSize, nonce);
  if (!aad.empty()) gcm_aes256_update(gcm, aad.size(), aad.data());
  if (bodySize != 0) gcm_aes256_decrypt(gcm, bodySize, out.data(), body);
  std::uint8_t tag[kTagSize];
  gcm_aes256_digest(gcm, kTagSize, tag);
  if (!constantTimeEqual(tag, {body + bodySize, kTagSize})) return false;
  *plaintext = std::move(out);
  return true;
}

}  // namespace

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
  if (key.size() != kKeySize) return false;
  Wiped<struct gcm_aes256_ctx> gcm;
  gcm_aes256_set_key(&gcm.value, key.data());
  return sealWith(&gcm.value, plaintext, associatedData, sealed);
}

bool unsealWithKey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed,
                   std::span<const std::uint8_t> associatedData, SecureBytes* plaintext) {
  plaintext->clear();
  if (key.size() != kKeySize) return false;
  Wiped<struct gcm_aes256_ctx> gcm;
  gcm_aes256_set_key(&gcm.value, key.data());
  return unsealWith(&gcm.value, sealed, associatedData, plaintext);
}

// ---- LockedBuffer -------------------------------------------------------------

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
  explicit_bzero(data_, size_);
  if (mapped_ == 0) {
    ::operator delete(data_);
    return;
  }
  if (locked_) munlock(data_, mapped_);
  munmap(data_, mapped_);
}

// ---- KeySchedule ----------------------------------------------------------------

// What the key schedule keeps in its locked buffer: the GCM state of the seal
// key (its AES round keys and hash key) and the two HMAC keys made ready.
// Plain values, wiped with the buffer.
struct KeySchedule::LockedKeys {
  struct gcm_aes256_ctx seal;
  HmacSha256Key index;
  HmacSha256Key attributeSet;
};

KeySchedule::KeySchedule() : keys_(sizeof(LockedKeys)) {}

KeySchedule::~KeySchedule() = default;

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
  gcm_aes256_set_key(&schedule->seal, sealKey.value.data());
  schedule->index.init(indexKey.value);
  schedule->attributeSet.init(setKey.value);
  return keys;
}

bool KeySchedule::seal(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associatedData,
                       Bytes* sealed) {
  return sealWith(&locked().seal, plaintext, associatedData, sealed);
}

bool KeySchedule::unseal(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> associatedData,
                         SecureBytes* plaintext) {
  return unsealWith(&locked().seal, sealed, associatedData, plaintext);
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
