// Random bytes and HKDF-SHA256 for the sessions (secure.h).
#include "tools/kelto-secret-service/secure.h"

#include <nettle/hmac.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

namespace kelto::provider {

// Fills buffers from the kernel's random source and derives a short key by one extract and one
// expand step. randomBytes goes on after short reads and interrupting signals; on false, part of
// `out` may already be written.
bool randomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The salt, PRK, T(1) and context are all Wiped, so no copy of key material stays on the stack.
// One block gives 32 bytes: a 16-byte `out` gets its first half.
void hkdfSha256(std::span<const std::uint8_t> inputKey, std::span<std::uint8_t> out) {
  // Extract: PRK = HMAC(salt = 32 zero bytes, IKM).
  Wiped<std::array<std::uint8_t, SHA256_DIGEST_SIZE>> salt;
  Wiped<std::array<std::uint8_t, SHA256_DIGEST_SIZE>> prk;
  Wiped<struct hmac_sha256_ctx> context;
  hmac_sha256_set_key(&context.value, salt.value.size(), salt.value.data());
  hmac_sha256_update(&context.value, inputKey.size(), inputKey.data());
  hmac_sha256_digest(&context.value, prk.value.size(), prk.value.data());
  // Expand: T(1) = HMAC(PRK, info (none) || 0x01).
  Wiped<std::array<std::uint8_t, SHA256_DIGEST_SIZE>> t1;
  const std::uint8_t counter = 1;
  hmac_sha256_set_key(&context.value, prk.value.size(), prk.value.data());
  hmac_sha256_update(&context.value, 1, &counter);
  hmac_sha256_digest(&context.value, t1.value.size(), t1.value.data());
  std::copy_n(t1.value.begin(), std::min(out.size(), t1.value.size()), out.begin());
}

}  // namespace kelto::provider
