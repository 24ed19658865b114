// The sealed keychain: what a store keeps so that it holds no secret,
// attribute value or key in the clear (the file and PostgreSQL stores). Free
// of any database: a store reads and writes the fields and rows, this code
// makes and checks them. Its byte layouts are the table below; from version 3
// it also authenticates named attributes, binds each secret to its item's
// attributes and keeps the set of items (a sealed keyed XOR, one entry a item).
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
//   format_version    3 (1 and 2 still open: below; the PostgreSQL store
//                     writes 2)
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
//               every blind index and authenticator in one transaction) and
//               at every upgrade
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
//   M  (version 2) "KeltoUtilities keychain v2 attribute set" || "KLTK" ||
//      2 (4) || keychain_id (16) || item id (8) || 0 (4) || row count (4) ||
//      for each attribute row of the item, by tag: tag (4) || SHA-256(value)
//   M3 (version 3, the attribute authenticator) "KeltoUtilities keychain v3
//      attribute set" || "KLTK" || 3 (4) || keychain_id (16) || item id (8) ||
//      0 (4) || shares_pair (1) || row count (4) || for each attribute row, by
//      tag: tag (4) || SHA-256(value) || named row count (4) || for each
//      named row, by name_index: 32 (4) || name_index || SHA-256(sealed name)
//      || SHA-256(sealed value)
//   B  (version 3, the item authenticator) "KeltoUtilities keychain v3 item and
//      secret" || "KLTK" || 3 (4) || keychain_id (16) || item id (8) || 0 (4) ||
//      32 (4) || the attribute authenticator || SHA-256(sealed secret)
//   N  "KLTK" || version (4) || keychain_id (16) || item id (8) ||
//      "NAME" or "NVAL" (4) || name_index (32): a named attribute's sealed
//      name and value
//   name_index   HMAC-SHA-256(index key, "NAME" (4) || name)
//   value_index  HMAC-SHA-256(index key, "NVAL" (4) || name length (4) || name
//                || value): what a search by named attribute looks up
//   E  "KeltoUtilities keychain v3 item set entry" || keychain_id (16) ||
//      item id (8) || 32 (4) || the item authenticator; the set X is the XOR
//      over every item of HMAC-SHA-256(set key, E)
//   I  "KLTK" || version (4) || keychain_id (16) || 0 (8) || "ISET" (4): the
//      sealed X
// MACs under the set key; sealed values are nonce (12 random bytes, new at
// every sealing) || ciphertext || GCM tag (16).
//
// Version 2: no M3, B, N, E or I (M authenticates the tag rows). Version 1
// besides: no key_commitment and no M, version 1 in H, A and S, and
// header_digest without the commitment.

namespace kelto::platform::sealed {

// The format this build writes; kOldestFormatVersion is the oldest it opens
// (and upgrades on the first unlock with the password).
inline constexpr std::uint32_t kFormatVersion = 3;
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
// `version` is kFormatVersion but for a store that writes an older one.
OSStatus makeHeader(std::span<const std::uint8_t> password, const KeychainId& id, const KdfParameters& kdf,
                    Header* header, SecureBytes* dataKey, std::uint32_t version = kFormatVersion);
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

// ---- Version 3: named attributes, the item authenticator, the item set ----

// The 'what' of a named attribute's sealed name and value, and of the sealed
// item set: four-character codes no tag of a generic password has.
inline constexpr std::uint32_t kNamedNameSlot = 0x4E414D45;   // "NAME"
inline constexpr std::uint32_t kNamedValueSlot = 0x4E56414C;  // "NVAL"
inline constexpr std::uint32_t kItemSetSlot = 0x49534554;     // "ISET"

// The blind index of a name (its row's key) and of a (name, value) pair (what
// a search looks up): HMAC(index key, slot || ...), see the format table.
bool namedNameIndex(KeySchedule& keys, std::string_view name, BlindIndex* out);
bool namedValueIndex(KeySchedule& keys, std::string_view name, std::span<const std::uint8_t> value,
                     BlindIndex* out);
// The associated data N of a sealed name (kNamedNameSlot) or value
// (kNamedValueSlot): the item's prefix with the slot, then the name's index.
Bytes namedAssociatedData(std::uint32_t version, const KeychainId& keychain, std::int64_t item, std::uint32_t slot,
                          std::span<const std::uint8_t> nameIndex);

// One named attribute row of an item as stored.
struct NamedRow {
  std::span<const std::uint8_t> nameIndex;
  std::span<const std::uint8_t> sealedName;
  std::span<const std::uint8_t> sealedValue;
};
// What an item's attribute authenticator covers from version 3 on.
struct ItemContents {
  std::vector<AttributeRow> rows;
  std::vector<NamedRow> named;
  bool sharesServiceAndAccount = false;
};
// The attribute authenticator of version 3: a MAC over the keychain, the
// item id, the flag, each tag row (tag, SHA-256 of the sealed value) in tag
// order and each named row (name index, SHA-256 of the sealed name and
// value) in index order. False when the keys fail or two rows share a tag or
// a name index.
bool itemAuthenticator(KeySchedule& keys, const KeychainId& keychain, std::int64_t item, ItemContents contents,
                       Digest* out);
// The item authenticator of version 3: a MAC binding the sealed secret to the
// attribute authenticator, so an older secret put back beside newer
// attributes (or the reverse) is damage, while a damaged attribute value
// leaves the secret readable and a damaged secret the attributes.
bool itemSecretBinding(KeySchedule& keys, const KeychainId& keychain, std::int64_t item,
                       std::span<const std::uint8_t> attributeAuthenticator, std::span<const std::uint8_t> sealedSecret,
                       Digest* out);

// The item set: the XOR of one entry per item, HMAC(set key, label ||
// keychain || item id || its item authenticator). XOR-ing an entry in adds the
// item, XOR-ing it again takes it out, so each change costs one entry out and
// one in. Kept sealed (itemSetAssociatedData), never in the clear.
bool itemSetEntry(KeySchedule& keys, const KeychainId& keychain, std::int64_t item,
                  std::span<const std::uint8_t> authenticator, Digest* out);
void xorInto(Digest& set, const Digest& entry);
Bytes itemSetAssociatedData(std::uint32_t version, const KeychainId& keychain);

}  // namespace kelto::platform::sealed
