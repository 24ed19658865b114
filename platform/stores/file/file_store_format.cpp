/*
 * Keeps the CREATE statements of both format versions as constant tables and hands out the one
 * asked for. The entries stand in creation order: FileStore::create runs them front to back in one
 * transaction, passing over sqlite_sequence, which SQLite makes itself. The texts serve as the
 * exact wording expected in a keychain file, so a changed space or line break is a change of
 * format. The returned spans point at static constants, so they stay valid for the life of the
 * process.
 */
#include "platform/stores/file/file_store_format.h"

namespace kelto::platform::filestore {

namespace {

// The tables, columns and indexes a version 1 file holds, frozen because such files still open.
// Against version 2 it lacks key_commitment in header and attribute_mac in items; the other four
// entries are the same in both.
constexpr SchemaObject kSchemaV1[] = {
    {"table", "header",
     "CREATE TABLE header (\n"
     "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
     "  format_version INTEGER NOT NULL,\n"
     "  keychain_id BLOB NOT NULL,\n"
     "  kdf_algorithm TEXT NOT NULL,\n"
     "  kdf_memory_kib INTEGER NOT NULL,\n"
     "  kdf_iterations INTEGER NOT NULL,\n"
     "  kdf_parallelism INTEGER NOT NULL,\n"
     "  kdf_salt BLOB NOT NULL,\n"
     "  password_check BLOB NOT NULL,\n"
     "  wrapped_key BLOB NOT NULL,\n"
     "  header_digest BLOB NOT NULL)"},
    {"table", "items",
     "CREATE TABLE items (\n"
     "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
     "  service_index BLOB NOT NULL,\n"
     "  account_index BLOB NOT NULL,\n"
     "  secret BLOB NOT NULL)"},
    {"table", "sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)"},
    {"index", "items_by_service_account", "CREATE UNIQUE INDEX items_by_service_account ON items (service_index, account_index)"},
    {"table", "attributes",
     "CREATE TABLE attributes (\n"
     "  item INTEGER NOT NULL,\n"
     "  tag INTEGER NOT NULL,\n"
     "  value_index BLOB NOT NULL,\n"
     "  value BLOB NOT NULL,\n"
     "  PRIMARY KEY (item, tag)) WITHOUT ROWID"},
    {"index", "attributes_by_value", "CREATE INDEX attributes_by_value ON attributes (tag, value_index)"},
};

// Version 2: what kUpgradeSchemaSql makes of version 1, and what creation writes.
constexpr SchemaObject kSchemaV2[] = {
    {"table", "header",
     "CREATE TABLE header (\n"
     "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
     "  format_version INTEGER NOT NULL,\n"
     "  keychain_id BLOB NOT NULL,\n"
     "  kdf_algorithm TEXT NOT NULL,\n"
     "  kdf_memory_kib INTEGER NOT NULL,\n"
     "  kdf_iterations INTEGER NOT NULL,\n"
     "  kdf_parallelism INTEGER NOT NULL,\n"
     "  kdf_salt BLOB NOT NULL,\n"
     "  password_check BLOB NOT NULL,\n"
     "  wrapped_key BLOB NOT NULL,\n"
     "  header_digest BLOB NOT NULL, key_commitment BLOB)"},
    {"table", "items",
     "CREATE TABLE items (\n"
     "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
     "  service_index BLOB NOT NULL,\n"
     "  account_index BLOB NOT NULL,\n"
     "  secret BLOB NOT NULL, attribute_mac BLOB)"},
    {"table", "sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)"},
    {"index", "items_by_service_account", "CREATE UNIQUE INDEX items_by_service_account ON items (service_index, account_index)"},
    {"table", "attributes",
     "CREATE TABLE attributes (\n"
     "  item INTEGER NOT NULL,\n"
     "  tag INTEGER NOT NULL,\n"
     "  value_index BLOB NOT NULL,\n"
     "  value BLOB NOT NULL,\n"
     "  PRIMARY KEY (item, tag)) WITHOUT ROWID"},
    {"index", "attributes_by_value", "CREATE INDEX attributes_by_value ON attributes (tag, value_index)"},
};

}  // namespace

// Without an argument this answers for kFormatVersion, which is what creation relies on.
std::span<const SchemaObject> schema(std::uint32_t version) {
  // The array turns into a span that carries its own length, so the two tables may differ in size.
  if (version == 1) return kSchemaV1;
  // This is also the answer for a number other than 1 or 2, so a caller must have judged the
  // version before asking.
  return kSchemaV2;
}

}  // namespace kelto::platform::filestore
