// SHA-256, HMAC-SHA-256 and HKDF-SHA-256 on OpenSSL's SHA-256 primitive, and
// random bytes from the kernel: what the sealed keychain and the Secret
// Service session hash, key and draw, without going through EVP.
//
// A short process (one lookup) hashes a few blocks. Its first EVP fetch would
// set up OpenSSL's providers and name tables, about seven million
// instructions, several times the rest of the lookup
// (bench/desktop_tools_compare.sh); the primitive needs none of that. The
// kernel's getrandom is the system's random source that OpenSSL's own
// generator is seeded from, without the generator's set-up.
//
// Shared by the library and the store modules, each of which builds its own
// copy.
#pragma once

// The SHA-256 primitive is marked deprecated in OpenSSL 3 in favour of EVP; it
// is still part of it, and is what these functions want (see above).
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED 1
#endif
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace kelto::platform::primitives {

inline constexpr std::size_t kSha256Size = SHA256_DIGEST_LENGTH;
using Sha256 = std::array<std::uint8_t, kSha256Size>;
using Parts = std::initializer_list<std::span<const std::uint8_t>>;

// Wipes a buffer or an OpenSSL state when it goes.
template <class T>
struct Wiped {
  T value{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(&value, sizeof value); }
};

// Fills `out` from the kernel's random source (getrandom, which waits only
// until the kernel's generator has been seeded once after boot). False when
// the kernel gives none.
bool randomBytes(std::span<std::uint8_t> out);

// SHA-256 of the concatenated `parts`.
void sha256(Parts parts, Sha256* out);

// An HMAC-SHA-256 key made ready once (RFC 2104): the hash states after the
// inner and the outer pad, so each message costs only its own blocks. A plain
// value with no destructor, so that it can live in memory that its owner
// locks and wipes (sealed_crypto.h's key schedule); one on the stack is held
// in a Wiped.
struct HmacSha256Key {
  SHA256_CTX inner;
  SHA256_CTX outer;

  void init(std::span<const std::uint8_t> key);
  // The HMAC of the concatenated `parts`.
  void mac(Parts parts, Sha256* out) const;
};

// HMAC-SHA-256 of the concatenated `parts` under `key`.
void hmacSha256(std::span<const std::uint8_t> key, Parts parts, Sha256* out);

// HKDF-SHA-256 (RFC 5869) with no salt (HashLen zero bytes): the extract step
// once, then T(1) = HMAC(PRK, info || 0x01) for each info in `infos`, written
// to the output of the same place. Each output is 32 bytes; a caller wanting
// fewer takes the first bytes of one.
void hkdfSha256(std::span<const std::uint8_t> inputKey, std::span<const std::span<const std::uint8_t>> infos,
                std::span<Sha256* const> outputs);

inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace kelto::platform::primitives
