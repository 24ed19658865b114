// The cryptography of the Secret Service's encrypted session,
// "dh-ietf1024-sha256-aes128-cbc-pkcs7", the same on both ends of the bus (the
// store as a client, tools/kelto-secret-service as the service): a
// Diffie-Hellman exchange in the 1024-bit MODP group of RFC 2409 (generator
// 2); HKDF-SHA256 (no salt, no info) of the shared value, left-padded to the
// prime's length, whose first 16 bytes are the AES-128 key; each secret
// sealed with AES-128-CBC and PKCS#7 padding under a new random IV.
//
// The arithmetic is GMP's constant-time modular power, hashing and the cipher
// Nettle's (platform/sha256_primitives.h), randomness the kernel's. Its own
// small library, so that the service links these and not the store.
#pragma once

#include "platform/secure_bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kelto::platform::secret_service {

inline constexpr std::size_t kSessionPrimeBytes = 128;  // 1024 bits
inline constexpr std::size_t kSessionKeyBytes = 16;     // AES-128
inline constexpr std::size_t kSessionBlockBytes = 16;

// The prime of the session's Diffie-Hellman group, big-endian.
std::span<const std::uint8_t> sessionGroupPrime();

// The session's AES key from the shared Diffie-Hellman value (its bytes,
// left-padded to the prime's length): HKDF-SHA256, no salt, no info, 16 bytes.
void deriveSessionKey(const SecureBytes& shared, SecureBytes* key);

// Whether a peer's public value may be used: not empty, at most the prime's
// length, and in [2, p - 2]. A value of 0, 1 or p - 1 would give a known key.
bool sessionPeerValueUsable(std::span<const std::uint8_t> peer);

// One end's key pair for one exchange. The private exponent lives in GMP
// integers sized for the whole exchange up front and wiped when they go.
class SessionKeyPair {
 public:
  SessionKeyPair();
  ~SessionKeyPair();
  SessionKeyPair(const SessionKeyPair&) = delete;
  SessionKeyPair& operator=(const SessionKeyPair&) = delete;

  // Draws the private exponent and computes the public value; false when the
  // system gives no random bytes.
  bool generate();
  // The public value, in exactly the prime's length (after generate()).
  std::span<const std::uint8_t> publicValue() const { return public_; }

  enum class Derived { kKey, kUnusablePeer, kFailed };
  // The AES key shared with the peer whose public value is `peer`;
  // kUnusablePeer when sessionPeerValueUsable() refuses it.
  Derived deriveKey(std::span<const std::uint8_t> peer, SecureBytes* key) const;

 private:
  struct Integers;
  std::unique_ptr<Integers> integers_;
  std::array<std::uint8_t, kSessionPrimeBytes> public_{};
};

// Seals `plain` under the 16-byte `key`: PKCS#7 padding, AES-128-CBC, a new
// random IV. False when the key has another length or no IV could be drawn.
bool sealSessionSecret(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plain,
                       std::array<std::uint8_t, kSessionBlockBytes>* iv, std::vector<std::uint8_t>* sealed);

enum class SessionOpened { kOpened, kBadShape, kBadPadding };
// Opens what sealSessionSecret (or the other end) sealed. kBadShape when the
// key or IV has another length or the sealed bytes are empty or not whole
// blocks; kBadPadding when the padding does not check.
SessionOpened openSessionSecret(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                std::span<const std::uint8_t> sealed, SecureBytes* plain);

}  // namespace kelto::platform::secret_service
