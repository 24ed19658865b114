/*
 * Turns a password and salt into a 32-byte key with Argon2id and settles which costs may be used
 * for it. Choosing the costs of a new keychain and deriving the key both go through one
 * acceptability check, so costs granted at creation are not refused later by the derivation.
 */
#include "platform/stores/sealed/sealed_kdf.h"

#include "platform/stores/sealed/sealed_crypto.h"

#include <argon2.h>

namespace kelto::platform::sealed {

bool kdfParametersAcceptable(const KdfParameters& p) {
  // Parallelism is bounded to 16 before it is multiplied, so 8 * parallelism stays at or below 128
  // and cannot wrap.
  return p.parallelism >= 1 && p.parallelism <= kOpeningCeiling.parallelism && p.iterations >= 1 &&
         p.iterations <= kOpeningCeiling.iterations && p.memoryKiB >= 8 * p.parallelism &&
         p.memoryKiB <= kOpeningCeiling.memoryKiB;
}

OSStatus creationKdf(const KdfParameters& asked, bool testKeychain, KdfParameters* out) {
  KdfParameters p{asked.memoryKiB != 0 ? asked.memoryKiB : kDefaultKdf.memoryKiB,
                  asked.iterations != 0 ? asked.iterations : kDefaultKdf.iterations,
                  asked.parallelism != 0 ? asked.parallelism : kDefaultKdf.parallelism};
  if (!kdfParametersAcceptable(p)) return errSecParam;
  // The floor's parallelism of 1 needs no test, as the check above already demands it.
  if (!testKeychain && (p.memoryKiB < kCreationFloor.memoryKiB || p.iterations < kCreationFloor.iterations))
    return errSecParam;
  *out = p;
  return errSecSuccess;
}

OSStatus deriveKey(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                   const KdfParameters& parameters, SecureBytes* key) {
  if (!kdfParametersAcceptable(parameters) || salt.size() < 8) return errSecParam;
  // Derived into a local buffer, so `*key` is left untouched on failure.
  SecureBytes out(kKeySize);
  // An empty password is a password; libargon2 wants a non-null pointer.
  static const std::uint8_t kNothing = 0;
  int rc = argon2id_hash_raw(parameters.iterations, parameters.memoryKiB, parameters.parallelism,
                             password.empty() ? &kNothing : password.data(), password.size(), salt.data(),
                             salt.size(), out.data(), out.size());
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) return errSecAllocate;
  if (rc != ARGON2_OK) return errSecParam;
  *key = std::move(out);
  return errSecSuccess;
}

}  // namespace kelto::platform::sealed
