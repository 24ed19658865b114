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

// Whether the tables are there, and the version they record (0 for none).
// The catalog is read by a plain query, never through to_regclass(): inside
// a transaction that waited on the lock, the name lookup may still answer
// from this session's cache that the table is absent.
OSStatus readVersion(Connection& connection, bool* present, std::int64_t* version) {
  Result r;
  if (OSStatus status = connection.exec(
          "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c"
          " JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
          " WHERE n.nspname = current_schema() AND c.relname = 'kelto_schema')",
          {}, &r);
      status != errSecSuccess)
    return status;
  *present = r.rows() == 1 && r.bytes(0, 0).size() == 1 && r.bytes(0, 0)[0] != 0;
  *version = 0;
  if (!*present) return errSecSuccess;
  if (OSStatus status = connection.exec("SELECT version FROM kelto_schema WHERE id = 1", {}, &r);
      status != errSecSuccess)
    return status;
  *version = r.rows() == 1 ? r.integer(0, 0) : 0;
  return errSecSuccess;
}

OSStatus checkVersion(std::int64_t version) {
  if (version == kSchemaVersion) return errSecSuccess;
  if (version > kSchemaVersion) return errSecUnimplemented;
  return errSecInvalidKeychain;
}
}  // namespace

OSStatus ensureSchema(Connection& connection) {
  // The common case reads one row and takes no lock.
  bool present = false;
  std::int64_t version = 0;
  if (OSStatus status = readVersion(connection, &present, &version); status != errSecSuccess) return status;
  if (present) return checkVersion(version);
  return connection.transaction([&]() -> OSStatus {
    if (OSStatus status = connection.exec("SELECT pg_advisory_xact_lock($1)", {Param::int64(kSchemaLockKey)});
        status != errSecSuccess)
      return status;
    // Another client may have made them while we waited for the lock.
    if (OSStatus status = readVersion(connection, &present, &version); status != errSecSuccess) return status;
    if (present) return checkVersion(version);
    for (const char* sql : kCreateStatements)
      if (OSStatus status = connection.exec(sql, {}); status != errSecSuccess) return status;
    return connection.exec("INSERT INTO kelto_schema (id, version) VALUES (1, $1)", {Param::int32(kSchemaVersion)});
  });
}

}  // namespace kelto::platform::postgresql
