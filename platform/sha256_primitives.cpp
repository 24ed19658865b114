/*
 * Runs the hashing, MAC and key derivation directly on Nettle's contexts and draws random bytes
 * through getrandom. The calls build on each other: hkdfSha256 extracts with hmacSha256, then
 * reuses one prepared HmacSha256Key for its outputs. Hash and key states sit in Wiped holders, so
 * they are cleared on return.
 */
#include "platform/sha256_primitives.h"

#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelto::platform::primitives {

bool randomBytes(std::span<std::uint8_t> out) {
  std::uint8_t* next = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t got = getrandom(next, left, 0);
    // A signal arrived before any byte was written, so the same request is repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    // getrandom may give less than was asked: 60 of 100 bytes moves `next` on by 60 and leaves 40
    // to draw.
    next += got;
    left -= static_cast<std::size_t>(got);
  }
  return true;
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Lengths are compared openly; only the contents take constant time. Empty spans, whose data
  // pointer may be null, skip memeql_sec.
  return a.size() == b.size() && (a.empty() || memeql_sec(a.data(), b.data(), a.size()) == 1);
}

void sha256(Parts parts, Sha256* out) {
  Wiped<struct sha256_ctx> hash;
  sha256_init(&hash.value);
  for (auto part : parts) sha256_update(&hash.value, part.size(), part.data());
  sha256_digest(&hash.value, out->size(), out->data());
}

static_assert(sizeof(struct hmac_sha256_ctx) <= HmacSha256Key::kStateSize && alignof(struct hmac_sha256_ctx) <= 8);
static_assert(kSha256Size == SHA256_DIGEST_SIZE);

void HmacSha256Key::init(std::span<const std::uint8_t> key) {
  Wiped<struct hmac_sha256_ctx> ready;
  hmac_sha256_set_key(&ready.value, key.size(), key.data());
  std::memcpy(state, &ready.value, sizeof ready.value);
}

void HmacSha256Key::mac(Parts parts, Sha256* out) const {
  // A copy, so that the key stays ready and a const key is never written.
  Wiped<struct hmac_sha256_ctx> message;
  std::memcpy(&message.value, state, sizeof message.value);
  for (auto part : parts) hmac_sha256_update(&message.value, part.size(), part.data());
  hmac_sha256_digest(&message.value, out->size(), out->data());
}

void hmacSha256(std::span<const std::uint8_t> key, Parts parts, Sha256* out) {
  Wiped<HmacSha256Key> prepared;
  prepared.value.init(key);
  prepared.value.mac(parts, out);
}

void hkdfSha256(std::span<const std::uint8_t> inputKey, std::span<const std::span<const std::uint8_t>> infos,
                std::span<Sha256* const> outputs) {
  const Sha256 noSalt{};
  Wiped<Sha256> prk;
  hmacSha256(noSalt, {inputKey}, &prk.value);
  Wiped<HmacSha256Key> expand;
  expand.value.init(prk.value);
  // Each output is a single 32-byte block, so the HKDF block counter stays at 1.
  static const std::uint8_t kCounter[] = {0x01};
  // Surplus infos or outputs are ignored.
  const std::size_t count = std::min(infos.size(), outputs.size());
  for (std::size_t i = 0; i < count; ++i) expand.value.mac({infos[i], kCounter}, outputs[i]);
}

}  // namespace kelto::platform::primitives
