// The key-derivation settings of every test, benchmark and fuzz keychain: the
// cheapest costs Argon2id runs (8 KiB, one pass, one lane), so a test keychain
// is made and unlocked at once. Below the creation floor, so each form asks
// for a test keychain explicitly. Header only, and free of the library's
// headers: bench/, fuzz/ and the tool's tests (which do not link the library)
// use it too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelto::testing {

inline constexpr std::uint32_t kCheapKdfMemoryKiB = 8;
inline constexpr std::uint32_t kCheapKdfIterations = 1;
inline constexpr std::uint32_t kCheapKdfParallelism = 1;

// The options of a cheap test keychain: cheapKdf<KeltoKeychainCreateOptions>(),
// or of the platform's CreateOptions (which has the same fields).
template <class Options>
Options cheapKdf() {
  Options options{};
  options.kdfMemoryKiB = kCheapKdfMemoryKiB;
  options.kdfIterations = kCheapKdfIterations;
  options.kdfParallelism = kCheapKdfParallelism;
  options.allowTestKdfParameters = true;
  return options;
}

// The same settings as arguments of `kelto keychain create`.
inline std::vector<std::string> cheapKdfArguments() {
  return {"--kdf-memory",      std::to_string(kCheapKdfMemoryKiB),   "--kdf-iterations", std::to_string(kCheapKdfIterations),
          "--kdf-parallelism", std::to_string(kCheapKdfParallelism), "--test-kdf"};
}

}  // namespace kelto::testing
