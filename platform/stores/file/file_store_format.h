// The on-disk format of a file keychain: one SQLite database.
//
// SQLite file header
//   application_id   0x4B4C544B ("KLTK"): marks the file as a keychain
//   user_version     the format version, 3 (1 and 2 still open: see
//                    "Versions 1 and 2");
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
//     format_version    3
//     keychain_id, kdf_algorithm, kdf_memory_kib, kdf_iterations,
//     kdf_parallelism, kdf_salt, password_check, wrapped_key, header_digest,
//     key_commitment
//   items       one row per generic password
//     id                INTEGER PRIMARY KEY AUTOINCREMENT: increasing, never reused
//     service_index     blind index of 'svce'  } INDEX together (not UNIQUE: the
//     account_index     blind index of 'acct'  } store keeps the pair rule)
//     secret            AES-256-GCM(seal key, secret), associated data S
//     attribute_mac     HMAC-SHA-256(set key, M3): the item's attribute rows
//     shares_pair       1 when added with allowSameServiceAndAccount, else 0
//     item_mac          HMAC-SHA-256(set key, B): the secret bound to attribute_mac
//   attributes  one row per attribute value ('svce' and 'acct' always, also
//               when empty; others only when not empty: an attribute never
//               written reads as empty); WITHOUT ROWID, PRIMARY KEY (item, tag)
//     item, tag         the item's id; the four-character code as an integer
//                       (only the tags of a generic password)
//     value_index       blind index of the value; INDEX (tag, value_index)
//     value             AES-256-GCM(seal key, value), associated data A
//   named_attributes  one row per named attribute; WITHOUT ROWID,
//               PRIMARY KEY (item, name_index)
//     item              the item's id
//     name_index        HMAC-SHA-256(index key, "NAME" (4) || name)
//     value_index       HMAC-SHA-256(index key, "NVAL" (4) || name length (4) ||
//                       name || value); INDEX (value_index, item): searches
//     name, value       AES-256-GCM(seal key, ...), associated data N
//   item_set    one row (id = 1)
//     change_count      moved by every write transaction (the change stamp)
//     sealed_set        AES-256-GCM(seal key, X), associated data I, where X is
//                       the XOR over every item of HMAC-SHA-256(set key, E)
//
// The keys, H, A, S, M, M3, B, N, E and I and the sealed values are the
// sealed keychain's (platform/stores/sealed/sealed_keychain.h).
//
// Versions 1 and 2 (still opened). Version 2: no shares_pair and item_mac
// columns, a UNIQUE (service_index, account_index) index, no named_attributes
// and item_set tables, attribute_mac over M (tag rows only), version 2 in H, A
// and S. Version 1 besides: no key_commitment and no attribute_mac column
// (the v1 CREATE TABLE texts are those above without the ", key_commitment
// BLOB" and ", attribute_mac BLOB" that end them), version 1 in H, A and S,
// and header_digest without the commitment. The first unlock with the
// password upgrades either file in one transaction: the schema moved
// (upgradeSchemaSql), a new data key and salt, every value resealed, every
// index and authenticator computed, the item set written, user_version 3.
// Until then a version 1 file opens only with its password (a cached key
// cannot be checked without a commitment) and a version 2 file opened with a
// cached key is only read; when the upgrade cannot be written, the process
// reads the file as its version and refuses writes (errSecReadOnly).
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
#include <string>
#include <string_view>

namespace kelto::platform::filestore {

// The file store names the shared sealed keychain's parts as its own.
using namespace kelto::platform::sealed;

inline constexpr std::uint32_t kApplicationId = 0x4B4C544B;  // "KLTK"

// The schema objects of a keychain file of a version (1, 2 or 3), in the order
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
// What turns a version 2 schema into the version 3 one. The item_set row is
// written by the rewrite that follows, in the same transaction.
inline constexpr std::string_view kUpgradeSchemaSqlFrom2 =
    "ALTER TABLE items ADD COLUMN shares_pair INTEGER NOT NULL DEFAULT 0; "
    "ALTER TABLE items ADD COLUMN item_mac BLOB; "
    "DROP INDEX items_by_service_account; "
    "CREATE INDEX items_by_service_account ON items (service_index, account_index); "
    "CREATE TABLE named_attributes (\n"
    "  item INTEGER NOT NULL,\n"
    "  name_index BLOB NOT NULL,\n"
    "  value_index BLOB NOT NULL,\n"
    "  name BLOB NOT NULL,\n"
    "  value BLOB NOT NULL,\n"
    "  PRIMARY KEY (item, name_index)) WITHOUT ROWID; "
    "CREATE INDEX named_attributes_by_value ON named_attributes (value_index, item); "
    "CREATE TABLE item_set (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  change_count INTEGER NOT NULL,\n"
    "  sealed_set BLOB NOT NULL)";
// The SQL that takes a file of version `from` (1 or 2) to kFormatVersion.
std::string upgradeSchemaSql(std::uint32_t from);

}  // namespace kelto::platform::filestore
