// The on-disk format of a file keychain: one SQLite database.
//
// SQLite file header
//   application_id   0x4B4C544B ("KLTK"): marks the file as a keychain
//   user_version     the format version, 2 (1 still opens: see "Version 1");
//                    a higher one is a newer format and is refused
//                    (errSecUnimplemented), never misread
//   journal_mode     WAL, set when the file is created (it persists)
//   secure_delete    set ON by every connection at open (not stored in the
//                    file): freed pages are zeroed, so a deleted sealed value
//                    leaves the file
//
// Tables (exactly these, with exactly this SQL; anything else is not a keychain)
//   header      one row (id = 1): the sealed keychain's header, each field
//               as platform/stores/sealed/sealed_keychain.h lays it out
//     format_version    2
//     keychain_id, kdf_algorithm, kdf_memory_kib, kdf_iterations,
//     kdf_parallelism, kdf_salt, password_check, wrapped_key, header_digest,
//     key_commitment
//   items       one row per generic password
//     id                INTEGER PRIMARY KEY AUTOINCREMENT: increasing, never reused
//     service_index     blind index of 'svce'  } UNIQUE together: (service,
//     account_index     blind index of 'acct'  } account) is unique across processes
//     secret            AES-256-GCM(seal key, secret), associated data S
//     attribute_mac     HMAC-SHA-256(set key, M): the item's set of attribute rows
//   attributes  one row per attribute value ('svce' and 'acct' always, also
//               when empty; others only when not empty: an attribute never
//               written reads as empty); WITHOUT ROWID, PRIMARY KEY (item, tag)
//     item, tag         the item's id; the four-character code as an integer
//                       (only the tags of a generic password)
//     value_index       blind index of the value; INDEX (tag, value_index)
//     value             AES-256-GCM(seal key, value), associated data A
//
// The keys, H, A, S and M and the sealed values are the sealed keychain's
// (platform/stores/sealed/sealed_keychain.h).
//
// Version 1 (still opened): no key_commitment and no attribute_mac column
// (the v1 CREATE TABLE texts are those above without the ", key_commitment
// BLOB" and ", attribute_mac BLOB" that end them), version 1 in H, A and S,
// and header_digest without the commitment. The first unlock with the
// password upgrades the file in one transaction: the two columns added, a new
// data key and salt, every value resealed, every index and attribute_mac
// computed, user_version 2. Until then a version 1 file opens only with its
// password (a cached key cannot be checked without a commitment); when the
// upgrade cannot be written, the process reads it as version 1 and refuses
// writes (errSecReadOnly).
//
// This table and sealed_keychain.h's are the one statement of the format;
// docs/file-format.md links here and tells what each part is for, what a
// reader answers and what is and is not detected.
#pragma once

#include "platform/stores/sealed/sealed_crypto.h"
#include "platform/stores/sealed/sealed_kdf.h"
#include "platform/stores/sealed/sealed_keychain.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelto::platform::filestore {

// The file store names the shared sealed keychain's parts as its own.
using namespace kelto::platform::sealed;

inline constexpr std::uint32_t kApplicationId = 0x4B4C544B;  // "KLTK"

// The schema objects of a keychain file of a version (1 or 2), in the order
// they are created.
struct SchemaObject {
  std::string_view type;
  std::string_view name;
  std::string_view sql;  // as stored in sqlite_schema; empty for none
};
std::span<const SchemaObject> schema(std::uint32_t version = kFormatVersion);

// What turns a version 1 schema into the version 2 one.
inline constexpr std::string_view kUpgradeSchemaSql =
    "ALTER TABLE header ADD COLUMN key_commitment BLOB; ALTER TABLE items ADD COLUMN attribute_mac BLOB";

}  // namespace kelto::platform::filestore
