// The password-based key derivation of sealed keychains: Argon2id (libargon2),
// with the limits that apply when a keychain is created and when one is opened.
#pragma once

#include "platform/secure_bytes.h"

#include <KeltoUtilities/KeychainServices.h>

#include <cstdint>
#include <span>

namespace kelto::platform::sealed {

struct KdfParameters {
  std::uint32_t memoryKiB = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
};

// RFC 9106's second recommended option.
inline constexpr KdfParameters kDefaultKdf{64 * 1024, 3, 4};
// Nothing weaker is created, unless the creation asks for a test keychain.
inline constexpr KdfParameters kCreationFloor{19 * 1024, 2, 1};
// What a file may ask for: beyond this it is refused before any derivation, so
// a hostile header cannot stall or exhaust the machine.
inline constexpr KdfParameters kOpeningCeiling{1024 * 1024, 10, 16};
inline constexpr std::size_t kSaltSize = 16;

// True when the parameters are ones Argon2id can run (at least 8 KiB of memory
// per lane, one pass, one lane) and within kOpeningCeiling.
bool kdfParametersAcceptable(const KdfParameters& p);

// The costs of a new keychain, for every store that creates one: zero fields
// take kDefaultKdf's; errSecParam beyond kdfParametersAcceptable or below
// kCreationFloor, unless `testKeychain` allows weaker costs (tests only).
OSStatus creationKdf(const KdfParameters& asked, bool testKeychain, KdfParameters* out);

// Derives a 32-byte key from the password and salt. errSecParam for
// parameters outside kdfParametersAcceptable, errSecAllocate when the memory
// cannot be had.
OSStatus deriveKey(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                   const KdfParameters& parameters, SecureBytes* key);

}  // namespace kelto::platform::sealed
