#include "platform/stores/postgresql/postgresql_schema.h"

namespace kelto::platform::postgresql {

namespace {
// The key of the advisory lock that serializes schema creation ("KLTK").
constexpr std::int64_t kSchemaLockKey = 0x4B4C544B;

constexpr const char* kCreateStatements[] = {
    "CREATE TABLE kelto_schema ("
    " id integer PRIMARY KEY CHECK (id = 1),"
    " version integer NOT NULL)",
    "CREATE TABLE kelto_keychains ("
    " id bigserial PRIMARY KEY,"
    " name text NOT NULL UNIQUE,"
    " header bytea NOT NULL,"
    " generation bigint NOT NULL DEFAULT 1)",
    "CREATE TABLE kelto_items ("
    " id bigserial PRIMARY KEY,"
    " keychain bigint NOT NULL REFERENCES kelto_keychains (id) ON DELETE CASCADE,"
    " service_index bytea NOT NULL,"
    " account_index bytea NOT NULL,"
    " secret bytea NOT NULL,"
    " attribute_mac bytea NOT NULL,"
    " UNIQUE (keychain, service_index, account_index))",
    "CREATE TABLE kelto_attributes ("
    " item bigint NOT NULL REFERENCES kelto_items (id) ON DELETE CASCADE,"
    " tag integer NOT NULL,"
    " value_index bytea NOT NULL,"
    " value bytea NOT NULL,"
    " PRIMARY KEY (item, tag))",
    "CREATE INDEX kelto_attributes_lookup ON kelto_attributes (tag, value_index)",
};

// Version 2 to 3, also run right after the creation statements: the change
// count, items of one pair, the item authenticator, named attributes.
constexpr const char* kUpgradeTo3Statements[] = {
    "ALTER TABLE kelto_keychains ADD COLUMN change_count bigint NOT NULL DEFAULT 0",
    "ALTER TABLE kelto_items ADD COLUMN shares_pair boolean NOT NULL DEFAULT false",
    "ALTER TABLE kelto_items ADD COLUMN mac_version integer NOT NULL DEFAULT 2",
    "ALTER TABLE kelto_items ADD COLUMN item_mac bytea",
    "ALTER TABLE kelto_items DROP CONSTRAINT kelto_items_keychain_service_index_account_index_key",
    "CREATE INDEX kelto_items_pair ON kelto_items (keychain, service_index, account_index)",
    "CREATE TABLE kelto_named_attributes ("
    " item bigint NOT NULL REFERENCES kelto_items (id) ON DELETE CASCADE,"
    " name_index bytea NOT NULL,"
    " value_index bytea NOT NULL,"
    " name bytea NOT NULL,"
    " value bytea NOT NULL,"
    " PRIMARY KEY (item, name_index))",
    "CREATE INDEX kelto_named_attributes_lookup ON kelto_named_attributes (value_index, item)",
};

// Version 3 to 4: the keychain's sealed set of items (null until the
// keychain's next unlock fills it).
constexpr const char* kUpgradeTo4Statements[] = {
    "ALTER TABLE kelto_keychains ADD COLUMN item_set bytea",
};

// The index a listing's pages of one service are read through in id order:
// a page is a range of it that stops after its last row. It is no part of
// the layout (version 4 builds without it neither need nor mind it), so it
// is added to tables of this version that lack it and the version stays:
// those builds keep opening the tables.
constexpr const char* kServiceOrderIndex =
    "CREATE INDEX IF NOT EXISTS kelto_items_service ON kelto_items (keychain, service_index, id)";

// What the catalog and kelto_schema say of the tables.
struct Tables {
  bool present = false;      // kelto_schema is there
  std::int64_t version = 0;  // the version it records (0 for none)
  bool serviceOrder = false; // kelto_items_service is there
  bool mayIndex = false;     // this role may add it (it owns kelto_items)
};

// The catalog is read by plain queries, never through to_regclass(): inside
// a transaction that waited on the lock, the name lookup may still answer
// from this session's cache that the table is absent.
OSStatus readTables(Connection& connection, Tables* tables) {
  Result r;
  if (OSStatus status = connection.exec(
          "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c"
          " JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
          " WHERE n.nspname = current_schema() AND c.relname = 'kelto_schema'), " KELTO_POSTGRESQL_SERVICE_ORDER_PRESENT
          ", " KELTO_POSTGRESQL_SERVICE_ORDER_ADDABLE,
          {}, &r);
      status != errSecSuccess)
    return status;
  auto truth = [&](int column) { return r.rows() == 1 && r.bytes(0, column).size() == 1 && r.bytes(0, column)[0] != 0; };
  *tables = Tables{};
  tables->present = truth(0);
  tables->serviceOrder = truth(1);
  tables->mayIndex = truth(2);
  if (!tables->present) return errSecSuccess;
  if (OSStatus status = connection.exec("SELECT version FROM kelto_schema WHERE id = 1", {}, &r);
      status != errSecSuccess)
    return status;
  tables->version = r.rows() == 1 ? r.integer(0, 0) : 0;
  return errSecSuccess;
}

OSStatus checkVersion(std::int64_t version) {
  if (version == kSchemaVersion) return errSecSuccess;
  if (version > kSchemaVersion) return errSecUnimplemented;
  return errSecInvalidKeychain;
}

OSStatus upgradeTo3(Connection& connection) {
  for (const char* sql : kUpgradeTo3Statements)
    if (OSStatus status = connection.exec(sql, {}); status != errSecSuccess) return status;
  return errSecSuccess;
}

OSStatus upgradeTo4(Connection& connection) {
  for (const char* sql : kUpgradeTo4Statements)
    if (OSStatus status = connection.exec(sql, {}); status != errSecSuccess) return status;
  return errSecSuccess;
}
}  // namespace

OSStatus ensureSchema(Connection& connection) {
  // The common case reads two rows and takes no lock. A role that does not
  // own the tables cannot add the index and does without it (its pages are
  // slower, not wrong).
  Tables tables;
  if (OSStatus status = readTables(connection, &tables); status != errSecSuccess) return status;
  const bool movable = tables.version == 2 || tables.version == 3;
  const bool unindexed = tables.version == kSchemaVersion && !tables.serviceOrder && tables.mayIndex;
  if (tables.present && !movable && !unindexed) return checkVersion(tables.version);
  // Made, moved from version 2 or 3, or indexed, in one transaction under the lock.
  return connection.transaction([&]() -> OSStatus {
    if (OSStatus status = connection.exec("SELECT pg_advisory_xact_lock($1)", {Param::int64(kSchemaLockKey)});
        status != errSecSuccess)
      return status;
    // Another client may have made, moved or indexed them while we waited.
    if (OSStatus status = readTables(connection, &tables); status != errSecSuccess) return status;
    if (tables.present && (tables.version == 2 || tables.version == 3)) {
      if (tables.version == 2)
        if (OSStatus status = upgradeTo3(connection); status != errSecSuccess) return status;
      if (OSStatus status = upgradeTo4(connection); status != errSecSuccess) return status;
      if (OSStatus status =
              connection.exec("UPDATE kelto_schema SET version = $1 WHERE id = 1", {Param::int32(kSchemaVersion)});
          status != errSecSuccess)
        return status;
    } else if (tables.present) {
      if (OSStatus status = checkVersion(tables.version); status != errSecSuccess) return status;
      if (tables.serviceOrder || !tables.mayIndex) return errSecSuccess;
    } else {
      for (const char* sql : kCreateStatements)
        if (OSStatus status = connection.exec(sql, {}); status != errSecSuccess) return status;
      if (OSStatus status = upgradeTo3(connection); status != errSecSuccess) return status;
      if (OSStatus status = upgradeTo4(connection); status != errSecSuccess) return status;
      if (OSStatus status = connection.exec("INSERT INTO kelto_schema (id, version) VALUES (1, $1)",
                                            {Param::int32(kSchemaVersion)});
          status != errSecSuccess)
        return status;
    }
    return connection.exec(kServiceOrderIndex, {});
  });
}

}  // namespace kelto::platform::postgresql
