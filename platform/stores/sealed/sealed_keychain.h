// The sealed keychain: what a store keeps so that it holds no secret,
// attribute value or key in the clear (the file and PostgreSQL stores). Free
// of any database: a store reads and writes the fields and rows, this code
// makes and checks them. Its byte layouts are the table below.
#pragma once

#include "platform/secure_bytes.h"
#include "platform/stores/sealed/sealed_crypto.h"
#include "platform/stores/sealed/sealed_kdf.h"

#include <KeltoUtilities/KeychainServices.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Byte layouts (integers big-endian)
//
// Header fields
//   format_version    2 (1 still opens: version 1 below)
//   keychain_id       16 random bytes: the keychain's identity
//   kdf_algorithm     'argon2id'
//   kdf_memory_kib, kdf_iterations, kdf_parallelism
//                     Argon2id costs; refused beyond 1 GiB, 10 passes, 16 lanes
//                     (default 64 MiB, 3 passes, 4 lanes; creation refuses
//                     below 19 MiB or 2 passes unless for tests)
//   kdf_salt          16 random bytes, new with every password
//   password_check    HMAC-SHA-256(KEK, "KeltoUtilities keychain v1 password check" || H)
//   wrapped_key       AES-256-GCM(KEK, data key), associated data H
//   header_digest     SHA-256(H || length (4) || password_check ||
//                     length (4) || wrapped_key || length (4) ||
//                     key_commitment): damage check (unkeyed)
//   key_commitment    HMAC-SHA-256(data key, "KeltoUtilities keychain v2 key
//                     commitment" || H || length (4) || password_check ||
//                     length (4) || wrapped_key): every data key, unwrapped
//                     or from the session cache, must match it before use
//
// Keys
//   KEK         Argon2id(password, kdf_salt, costs) -> 32 bytes
//   data key    32 random bytes, kept only wrapped; new at creation, at every
//               password change (which reseals every value and recomputes
//               every blind index and attribute_mac in one transaction) and
//               at the upgrade from version 1
//   seal key    HKDF-SHA-256(data key, info "KeltoUtilities keychain v1 seal key")
//   index key   HKDF-SHA-256(data key, info "KeltoUtilities keychain v1 index key")
//   set key     HKDF-SHA-256(data key, info "KeltoUtilities keychain v2 attribute set key")
//   blind index HMAC-SHA-256(index key, tag (4 bytes, big-endian) || value)
//
// Associated data and messages (integers big-endian)
//   H  "KeltoUtilities keychain" || version (4) || keychain_id (16) ||
//      "argon2id" || memory (4) || iterations (4) || parallelism (4) ||
//      salt length (4) || salt
//   A  "KLTK" || version (4) || keychain_id (16) || item id (8) || tag (4)
//   S  "KLTK" || version (4) || keychain_id (16) || item id (8) || 0 (4) ||
//      service_index (32) || account_index (32)
//   M  "KeltoUtilities keychain v2 attribute set" || "KLTK" || version (4) ||
//      keychain_id (16) || item id (8) || 0 (4) || row count (4) ||
//      for each attribute row of the item, by tag: tag (4) || SHA-256(value)
// Sealed values are nonce (12 random bytes, new at every sealing) ||
// ciphertext || GCM tag (16).
//
// Version 1: no key_commitment and no attribute-set MAC (M), version 1 in H,
// A and S, and header_digest without the commitment.

namespace kelto::platform::sealed {

// The format this build writes; kOldestFormatVersion is the oldest it opens
// (and upgrades on the first unlock with the password).
inline constexpr std::uint32_t kFormatVersion = 2;
inline constexpr std::uint32_t kOldestFormatVersion = 1;
inline constexpr std::size_t kKeychainIdSize = 16;
inline constexpr std::string_view kKdfAlgorithm = "argon2id";
// The 'what' of the secret's associated data: no attribute tag is 0.
inline constexpr std::uint32_t kSecretSlot = 0;

using KeychainId = std::array<std::uint8_t, kKeychainIdSize>;
using Digest = std::array<std::uint8_t, kDigestSize>;

struct Header {
  std::uint32_t formatVersion = kFormatVersion;
  KeychainId keychainId{};
  std::string kdfAlgorithm{kKdfAlgorithm};
  KdfParameters kdf;
  Bytes salt;
  Bytes passwordCheck;
  Bytes wrappedKey;
  Bytes keyCommitment;  // empty in version 1
  Bytes digest;
};

// H: the header's associated data.
Bytes headerAssociatedData(const Header& header);
// The header's damage check over every field (unkeyed).
Digest headerDigest(const Header& header);
// What proves a KEK right without unwrapping anything.
Digest passwordCheck(std::span<const std::uint8_t> kek, const Header& header);
// HMAC-SHA-256(data key, label || H || password_check || wrapped_key).
Digest keyCommitment(std::span<const std::uint8_t> dataKey, const Header& header);

// Checks a header as read: errSecDecode for damage (digest, sizes),
// errSecUnimplemented for a newer format, errSecInvalidKeychain for one this
// build cannot use (algorithm, costs beyond the opening ceiling, salt).
OSStatus checkHeader(const Header& header);

// A new data key and salt for this identity and costs, wrapped under the
// password, in a header of kFormatVersion: what a new keychain, a password
// change (key rotation) and an upgrade write.
OSStatus makeHeader(std::span<const std::uint8_t> password, const KeychainId& id, const KdfParameters& kdf,
                    Header* header, SecureBytes* dataKey);
// The data key of a checked header: errSecAuthFailed for a wrong password,
// errSecDecode when the password is right and the wrap or the commitment is
// not, errSecInvalidKeychain for costs the derivation refuses.
OSStatus openHeader(std::span<const std::uint8_t> password, const Header& header, SecureBytes* dataKey);
// Whether a data key from elsewhere (a session cache) is this header's.
// Always false for version 1, which has no commitment.
bool keyMatchesCommitment(std::span<const std::uint8_t> dataKey, const Header& header);

// A and S of the format table, for a keychain of this version.
Bytes attributeAssociatedData(std::uint32_t version, const KeychainId& keychain, std::int64_t item,
                              std::uint32_t tag);
Bytes secretAssociatedData(std::uint32_t version, const KeychainId& keychain, std::int64_t item,
                           std::span<const std::uint8_t> serviceIndex, std::span<const std::uint8_t> accountIndex);

// One attribute row of an item as stored.
struct AttributeRow {
  std::uint32_t tag;
  std::span<const std::uint8_t> sealed;
};
// The item's attribute-set authenticator (version 2 and later): a MAC over
// the keychain, the item id and each row's tag and SHA-256 of its sealed
// value, in tag order. False when the keys fail or two rows share a tag.
bool attributeSetAuthenticator(KeySchedule& keys, const KeychainId& keychain, std::int64_t item,
                               std::vector<AttributeRow> rows, Digest* out);

}  // namespace kelto::platform::sealed
