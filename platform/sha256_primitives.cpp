#include "platform/sha256_primitives.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

namespace kelto::platform::primitives {

bool randomBytes(std::span<std::uint8_t> out) {
  std::uint8_t* next = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t got = getrandom(next, left, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    next += got;
    left -= static_cast<std::size_t>(got);
  }
  return true;
}

void sha256(Parts parts, Sha256* out) {
  Wiped<SHA256_CTX> hash;
  SHA256_Init(&hash.value);
  for (auto part : parts) SHA256_Update(&hash.value, part.data(), part.size());
  SHA256_Final(out->data(), &hash.value);
}

void HmacSha256Key::init(std::span<const std::uint8_t> key) {
  // A key longer than a block is replaced by its hash; a shorter one is
  // padded with zeros to the block.
  Wiped<std::array<std::uint8_t, SHA256_CBLOCK>> block;
  if (key.size() > block.value.size()) {
    Wiped<Sha256> hashed;
    sha256({key}, &hashed.value);
    std::copy(hashed.value.begin(), hashed.value.end(), block.value.begin());
  } else {
    std::copy(key.begin(), key.end(), block.value.begin());
  }
  Wiped<std::array<std::uint8_t, SHA256_CBLOCK>> pad;
  for (std::size_t i = 0; i < pad.value.size(); ++i) pad.value[i] = block.value[i] ^ 0x36;
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad.value.data(), pad.value.size());
  for (std::size_t i = 0; i < pad.value.size(); ++i) pad.value[i] = block.value[i] ^ 0x5c;
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad.value.data(), pad.value.size());
}

void HmacSha256Key::mac(Parts parts, Sha256* out) const {
  Wiped<SHA256_CTX> hash;
  Wiped<Sha256> innerDigest;
  hash.value = inner;
  for (auto part : parts) SHA256_Update(&hash.value, part.data(), part.size());
  SHA256_Final(innerDigest.value.data(), &hash.value);
  hash.value = outer;
  SHA256_Update(&hash.value, innerDigest.value.data(), innerDigest.value.size());
  SHA256_Final(out->data(), &hash.value);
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
  static const std::uint8_t kCounter[] = {0x01};
  const std::size_t count = std::min(infos.size(), outputs.size());
  for (std::size_t i = 0; i < count; ++i) expand.value.mac({infos[i], kCounter}, outputs[i]);
}

}  // namespace kelto::platform::primitives
