// SHA-256, HMAC-SHA-256 and HKDF-SHA-256 on Nettle, and random bytes from the
// kernel: what the sealed keychain and the Secret Service session hash, key
// and draw.
//
// A short process (one lookup) hashes a few blocks and opens one value.
// Nettle is a small library that loads in a fraction of a millisecond and
// needs no set-up; libcrypto's load alone (its relocations and the pages they
// write) costs a lookup about twice the rest of its work, and its first EVP
// fetch several times more (bench/desktop_tools_compare.sh). The kernel's
// getrandom is the system's random source, the one OpenSSL's own generator
// is seeded from.
//
// Shared by the library and the store modules, each of which builds its own
// copy.
#pragma once

#include <string.h>  // explicit_bzero

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace kelto::platform::primitives {

inline constexpr std::size_t kSha256Size = 32;
using Sha256 = std::array<std::uint8_t, kSha256Size>;
using Parts = std::initializer_list<std::span<const std::uint8_t>>;

// Wipes a buffer or a hash state when it goes.
template <class T>
struct Wiped {
  T value{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { explicit_bzero(&value, sizeof value); }
};

// Fills `out` from the kernel's random source (getrandom, which waits only
// until the kernel's generator has been seeded once after boot). False when
// the kernel gives none.
bool randomBytes(std::span<std::uint8_t> out);

// Equality of secret material in time independent of where they differ.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// SHA-256 of the concatenated `parts`.
void sha256(Parts parts, Sha256* out);

// An HMAC-SHA-256 key made ready once (RFC 2104): the hash states after the
// inner and the outer pad, so each message costs only its own blocks. A plain
// value with no destructor, so that it can live in memory that its owner
// locks and wipes (sealed_crypto.h's key schedule); one on the stack is held
// in a Wiped.
struct HmacSha256Key {
  // Nettle's HMAC-SHA-256 state, kept as bytes so that Nettle's headers stay
  // in sha256_primitives.cpp (which checks that it fits).
  static constexpr std::size_t kStateSize = 336;
  alignas(8) std::uint8_t state[kStateSize];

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
