// The on-disk format of a file keychain: one SQLite database.
//
// SQLite file header
//   application_id   0x4B4C544B ("KLTK"): marks the file as a keychain
//   user_version     the format version, 1; a higher one is a newer format and
//                    is refused (errSecUnimplemented), never misread
//   journal_mode     WAL, set when the file is created (it persists)
//
// Tables (exactly these, with exactly this SQL; anything else is not a keychain)
//   header      one row (id = 1)
//     format_version    1
//     keychain_id       16 random bytes: the keychain's identity
//     kdf_algorithm     'argon2id'
//     kdf_memory_kib, kdf_iterations, kdf_parallelism
//                       Argon2id costs; refused beyond 1 GiB, 10 passes, 16 lanes
//                       (default 64 MiB, 3 passes, 4 lanes; creation refuses
//                       below 19 MiB or 2 passes unless for tests)
//     kdf_salt          16 random bytes, new with every password
//     password_check    HMAC-SHA-256(KEK, "KeltoUtilities keychain v1 password check" || H)
//     wrapped_key       AES-256-GCM(KEK, data key), associated data H
//     header_digest     SHA-256(H || length (4) || password_check ||
//                       length (4) || wrapped_key): damage check
//   items       one row per generic password
//     id                INTEGER PRIMARY KEY AUTOINCREMENT: increasing, never reused
//     service_index     blind index of 'svce'  } UNIQUE together: (service,
//     account_index     blind index of 'acct'  } account) is unique across processes
//     secret            AES-256-GCM(seal key, secret), associated data S
//   attributes  one row per attribute value ('svce' and 'acct' always, also
//               when empty; others only when not empty: an attribute never
//               written reads as empty); WITHOUT ROWID, PRIMARY KEY (item, tag)
//     item, tag         the item's id; the four-character code as an integer
//     value_index       blind index of the value; INDEX (tag, value_index)
//     value             AES-256-GCM(seal key, value), associated data A
//
// Keys
//   KEK         Argon2id(password, kdf_salt, costs) -> 32 bytes
//   data key    32 random bytes, made at creation, kept only wrapped; a
//               password change rewraps it and nothing else
//   seal key    HKDF-SHA-256(data key, info "KeltoUtilities keychain v1 seal key")
//   index key   HKDF-SHA-256(data key, info "KeltoUtilities keychain v1 index key")
//   blind index HMAC-SHA-256(index key, tag (4 bytes, big-endian) || value)
//
// Associated data (integers big-endian)
//   H  "KeltoUtilities keychain" || version (4) || keychain_id (16) ||
//      "argon2id" || memory (4) || iterations (4) || parallelism (4) ||
//      salt length (4) || salt
//   A  "KLTK" || version (4) || keychain_id (16) || item id (8) || tag (4)
//   S  "KLTK" || version (4) || keychain_id (16) || item id (8) || 0 (4) ||
//      service_index (32) || account_index (32)
// Sealed values are nonce (12 random bytes, new at every sealing) ||
// ciphertext || GCM tag (16).
//
// This table is the one statement of the format; docs/file-format.md links
// here and tells what each part is for, what a reader answers and what is and
// is not detected.
#pragma once

#include "platform/stores/file/file_store_crypto.h"
#include "platform/stores/file/file_store_kdf.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace kelto::platform::filestore {

inline constexpr std::uint32_t kApplicationId = 0x4B4C544B;  // "KLTK"
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::size_t kKeychainIdSize = 16;
inline constexpr std::string_view kKdfAlgorithm = "argon2id";
// The 'what' of the secret's associated data: no attribute tag is 0.
inline constexpr std::uint32_t kSecretSlot = 0;

// The schema objects of a keychain file, in the order they are created.
struct SchemaObject {
  std::string_view type;
  std::string_view name;
  std::string_view sql;  // as stored in sqlite_schema; empty for none
};
std::span<const SchemaObject> schema();

using KeychainId = std::array<std::uint8_t, kKeychainIdSize>;

// The header row.
struct Header {
  std::uint32_t formatVersion = kFormatVersion;
  KeychainId keychainId{};
  std::string kdfAlgorithm{kKdfAlgorithm};
  KdfParameters kdf;
  Bytes salt;
  Bytes passwordCheck;
  Bytes wrappedKey;
  Bytes digest;
};

// H: the header's associated data.
Bytes headerAssociatedData(const Header& header);
// The header's damage check over every field.
std::array<std::uint8_t, kDigestSize> headerDigest(const Header& header);
// What proves a KEK right without unwrapping anything.
std::array<std::uint8_t, kDigestSize> passwordCheck(std::span<const std::uint8_t> kek, const Header& header);
// Wraps the data key under the KEK of the password (the header's salt and
// costs already set) and fills wrapped_key, password_check and header_digest:
// what a new keychain and a password change write.
OSStatus wrapDataKey(std::span<const std::uint8_t> password, std::span<const std::uint8_t> dataKey, Header* header);

// A and S.
Bytes attributeAssociatedData(const KeychainId& keychain, std::int64_t item, std::uint32_t tag);
Bytes secretAssociatedData(const KeychainId& keychain, std::int64_t item, std::span<const std::uint8_t> serviceIndex,
                           std::span<const std::uint8_t> accountIndex);

}  // namespace kelto::platform::filestore
