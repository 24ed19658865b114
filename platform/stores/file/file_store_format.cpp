/*
 * Holds the exact SQL of each keychain format version as constant tables, and hands out either a
 * version's table or the script that lifts an older file to the current one. Both functions are
 * pure: they touch no database and keep no state, so running the SQL and wrapping it in a
 * transaction is left to the caller. The tables here and the upgrade constants in the header are
 * two halves of one rule. Applying an upgrade script to the tables of one version has to leave the
 * texts listed for the next, character for character.
 */
#include "platform/stores/file/file_store_format.h"

namespace kelto::platform::filestore {

namespace {

// SQLite keeps the text of a CREATE statement in sqlite_schema as it was written, spaces and line
// breaks included, so reformatting a string here makes it differ from existing files. ALTER TABLE
// ADD COLUMN splices the new column in before the closing parenthesis, which is why later versions
// carry added columns on the last line. The sqlite_sequence entry is the table SQLite makes by
// itself for AUTOINCREMENT.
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

// Version 3: what kUpgradeSchemaSqlFrom2 makes of version 2, and what creation writes.
constexpr SchemaObject kSchemaV3[] = {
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
     "  secret BLOB NOT NULL, attribute_mac BLOB, shares_pair INTEGER NOT NULL DEFAULT 0, item_mac BLOB)"},
    {"table", "sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)"},
    {"index", "items_by_service_account", "CREATE INDEX items_by_service_account ON items (service_index, account_index)"},
    {"table", "attributes",
     "CREATE TABLE attributes (\n"
     "  item INTEGER NOT NULL,\n"
     "  tag INTEGER NOT NULL,\n"
     "  value_index BLOB NOT NULL,\n"
     "  value BLOB NOT NULL,\n"
     "  PRIMARY KEY (item, tag)) WITHOUT ROWID"},
    {"index", "attributes_by_value", "CREATE INDEX attributes_by_value ON attributes (tag, value_index)"},
    {"table", "named_attributes",
     "CREATE TABLE named_attributes (\n"
     "  item INTEGER NOT NULL,\n"
     "  name_index BLOB NOT NULL,\n"
     "  value_index BLOB NOT NULL,\n"
     "  name BLOB NOT NULL,\n"
     "  value BLOB NOT NULL,\n"
     "  PRIMARY KEY (item, name_index)) WITHOUT ROWID"},
    {"index", "named_attributes_by_value", "CREATE INDEX named_attributes_by_value ON named_attributes (value_index, item)"},
    {"table", "item_set",
     "CREATE TABLE item_set (\n"
     "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
     "  change_count INTEGER NOT NULL,\n"
     "  sealed_set BLOB NOT NULL)"},
};

}  // namespace

// The span points into a constexpr array with static storage, so it stays valid for the whole run.
// A number other than 1 or 2 gets the version 3 list, also 0 or 4, so the version must be checked
// before this is asked.
std::span<const SchemaObject> schema(std::uint32_t version) {
  if (version == 1) return kSchemaV1;
  if (version == 2) return kSchemaV2;
  return kSchemaV3;
}

// The steps add up: from 1 gives the version 2 script followed by the version 3 script, from 2
// gives the second alone. The text holds no BEGIN or COMMIT.
std::string upgradeSchemaSql(std::uint32_t from) {
  std::string sql;
  // The first script ends without a semicolon, so the separator keeps its last ADD COLUMN from
  // running into the ALTER TABLE that follows.
  if (from < 2) sql += std::string(kUpgradeSchemaSql) + "; ";
  // Added whatever `from` is, so a file already at version 3 must not be sent here: its columns
  // and tables exist and the statements would fail.
  sql += kUpgradeSchemaSqlFrom2;
  return sql;
}

}  // namespace kelto::platform::filestore
