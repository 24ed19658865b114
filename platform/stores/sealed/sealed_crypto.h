// The sealed keychain's cryptography: AES-256-GCM sealing, the keyed blind index
// (HMAC-SHA-256), the subkeys derived from a keychain's data key (HKDF-SHA-256),
// random bytes, constant-time comparison, and memory locked in RAM for keys.
//
// Shared by every store that keeps sealed keychains (the file store, the
// PostgreSQL store); free of any database. The cryptography is Nettle's
// (platform/sha256_primitives.h), its headers in sealed_crypto.cpp. Sealed
// values have one layout: nonce (12 random bytes) || ciphertext || GCM tag (16 bytes).
#pragma once

#include "platform/secure_bytes.h"
#include "platform/sha256_primitives.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kelto::platform::sealed {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSealOverhead = kNonceSize + kTagSize;
inline constexpr std::size_t kBlindIndexSize = 32;
inline constexpr std::size_t kDigestSize = 32;

// Random bytes from the system and comparison of secret material in
// constant time, as platform/sha256_primitives.h gives them.
using primitives::constantTimeEqual;
using primitives::randomBytes;

// SHA-256 of `data` (not keyed: only for the header's damage check).
std::array<std::uint8_t, kDigestSize> sha256(std::span<const std::uint8_t> data);

// HMAC-SHA-256 of `data` under `key`.
std::array<std::uint8_t, kDigestSize> hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

using BlindIndex = std::array<std::uint8_t, kBlindIndexSize>;

// One-off sealing under a given key (the data-key wrap). False on failure,
// including a wrong key or any change to the sealed bytes or the associated data.
bool sealWithKey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                 std::span<const std::uint8_t> associatedData, Bytes* sealed);
bool unsealWithKey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed,
                   std::span<const std::uint8_t> associatedData, SecureBytes* plaintext);

// A few bytes of memory that are kept out of swap where the system allows
// (mlock; not in core dumps) and wiped when dropped. Owned by its creator.
class LockedBuffer {
 public:
  explicit LockedBuffer(std::size_t size);
  ~LockedBuffer();
  LockedBuffer(const LockedBuffer&) = delete;
  LockedBuffer& operator=(const LockedBuffer&) = delete;
  bool valid() const { return data_ != nullptr; }
  bool locked() const { return locked_; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
  bool locked_ = false;
};

// The keys of an unlocked keychain: the seal key (AES-256-GCM), the index
// key and the attribute-set key (HMAC-SHA-256), all derived from the data
// key. Their ready states (the AES round keys, the GCM hash key, the HMAC
// pads), set up once so each use costs no key setup, are all kept in a
// LockedBuffer (docs/file-format.md, "Keys in memory"). Not thread-safe: the
// store uses it under its own mutex.
class KeySchedule {
 public:
  // Null when the keys cannot be set up.
  static std::unique_ptr<KeySchedule> fromDataKey(std::span<const std::uint8_t> dataKey);
  ~KeySchedule();
  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;

  // Seals with a fresh random nonce; false on failure.
  bool seal(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> associatedData, Bytes* sealed);
  // False when the sealed bytes or the associated data were changed.
  bool unseal(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> associatedData,
              SecureBytes* plaintext);
  // The blind index of an attribute value: HMAC-SHA-256(index key, tag || value,
  // the tag as 4 bytes, most significant first). False on failure.
  bool blindIndex(std::uint32_t tag, std::span<const std::uint8_t> value, BlindIndex* out);
  // HMAC-SHA-256(attribute-set key, message): the authenticator of the set of
  // attribute rows an item holds (sealed_keychain.h builds the message).
  bool attributeSetMac(std::span<const std::uint8_t> message, std::array<std::uint8_t, kDigestSize>* out);

  bool keysLockedInMemory() const { return keys_.locked(); }

 private:
  struct LockedKeys;
  KeySchedule();
  LockedKeys& locked();
  LockedBuffer keys_;  // LockedKeys
};

}  // namespace kelto::platform::sealed
