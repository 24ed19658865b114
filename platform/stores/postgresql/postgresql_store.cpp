// The PostgreSQL store: opening and creating a keychain on the server, its
// row and generation, info and removal. Lock state is
// postgresql_store_unlock.cpp, the rotation postgresql_store_rekey.cpp, the
// items postgresql_store_items.cpp.
#include "platform/stores/postgresql/postgresql_store.h"

#include "platform/stores/sealed/sealed_password_sources.h"
#include "platform/stores/postgresql/postgresql_schema.h"
#include "platform/stores/postgresql/postgresql_store_rows.h"
#include "platform/stores/store_module_host.h"

#include <climits>
#include <map>
#include <set>

namespace kelto::platform::postgresql {

// create and open both build the store through makeStore, hold its mutex, bring the tables to the
// expected layout and hand the store out only once the keychain's row was inserted or read. create
// leaves it unlocked at generation 1, while open leaves it locked, without keys. The statements
// here find the keychain by its name, and a missing table is answered as a missing keychain. Calls
// that use keys pass the generation they read to sameGeneration, which drops keys a rotation made
// stale.
PostgresStore::PostgresStore(std::string location, Location parsed, std::chrono::milliseconds timeout)
    : location_(std::move(location)),
      parsed_(std::move(parsed)),
      connection_(parsed_.conninfo, timeout) {}

namespace {
OSStatus makeStore(const std::string& location, std::shared_ptr<PostgresStore>* out, std::string* problem) {
  Location parsed;
  std::string why;
  if (OSStatus status = parseLocation(location, &parsed, &why); status != errSecSuccess) {
    setProblem(problem, why);
    return status;
  }
  // An empty result means the setting is unusable. It is checked before parsed is moved into the
  // store, and *out is set only on success.
  auto timeout = timeoutFromSettings();
  if (!timeout) {
    setProblem(problem, std::string(kTimeoutSetting) + " must be seconds from 0.1 to 3600");
    return errSecParam;
  }
  *out = std::make_shared<PostgresStore>(location, std::move(parsed), *timeout);
  return errSecSuccess;
}
}  // namespace

OSStatus PostgresStore::create(const std::string& location, std::span<const std::uint8_t> password,
                               const KdfParameters& kdf, std::shared_ptr<PostgresStore>* out,
                               std::string* problem) {
  std::shared_ptr<PostgresStore> store;
  // A bad location or timeout ends here, before the costly key derivation.
  if (OSStatus status = makeStore(location, &store, problem); status != errSecSuccess)
    return status;
  // The derivation runs before anything is written and outside any
  // transaction.
  Bytes header;
  std::unique_ptr<ItemKeys> keys;
  if (OSStatus status = createHeader(store->parsed_.keychain, password, kdf, &header, &keys); status != errSecSuccess) return status;
  // Declared after store, so an early return releases the mutex before the store holding it is
  // destroyed. On success *out keeps the store alive until the lock is released.
  base::MutexLock lock(store->mutex_);
  Connection& c = store->connection_;
  if (OSStatus status = ensureSchema(c); status != errSecSuccess) {
    setProblem(problem, c.lastError());
    return status;
  }
  // The set of items starts empty (all zero), sealed.
  Bytes noItems;
  if (!keys->sealItemSet(Digest{}, &noItems)) return errSecAllocate;
  Result r;
  // The insert itself decides whether the name is free, so two clients creating the same keychain
  // at once need no earlier query. The one row written here is the keychain's, so a duplicate item
  // from exec is reported as a duplicate keychain.
  OSStatus status = c.exec("INSERT INTO kelto_keychains (name, header, item_set) VALUES ($1, $2, $3) RETURNING id",
                           {Param::text(store->parsed_.keychain), Param::bytes(header), Param::bytes(noItems)}, &r);
  if (status == errSecDuplicateItem) return errSecDuplicateKeychain;
  if (status != errSecSuccess) {
    setProblem(problem, c.lastError());
    return status;
  }
  store->keychainRow_ = r.integer(0, 0);
  store->generation_ = 1;  // the column's default
  // Kept only now that the row exists: the new store starts unlocked, with keys matching
  // generation 1.
  store->keys_ = std::move(keys);
  store->noteIdentity(header);
  *out = std::move(store);
  return errSecSuccess;
}

OSStatus PostgresStore::open(const std::string& location, std::shared_ptr<PostgresStore>* out,
                             std::string* problem) {
  std::shared_ptr<PostgresStore> store;
  if (OSStatus status = makeStore(location, &store, problem); status != errSecSuccess)
    return status;
  base::MutexLock lock(store->mutex_);
  // Tables of a newer layout are refused, never misread.
  Result version;
  OSStatus checked = store->connection_.exec(kTablesStateQuery, {}, &version);
  // 42P01 is PostgreSQL's code for an undefined table. Any other failure is reported as it came.
  if (checked == errSecIO && store->connection_.lastSqlState() == "42P01") {
    // No tables yet: the server holds no keychain, which a create makes.
    const std::string why = "this database holds no keychains yet: it has no kelto tables";
    module_host::noteFailureDetail(why);
    setProblem(problem, why);
    return errSecNoSuchKeychain;
  }
  if (checked != errSecSuccess) {
    setProblem(problem, store->connection_.lastError());
    return checked;
  }
  // Tables of version 2 or 3 are moved to this one first, and tables of this
  // one without the index of a service's pages given it, in one transaction.
  const bool work = version.rows() == 1 && version.bytes(0, 1).size() == 1 && version.bytes(0, 1)[0] != 0;
  // Column 1 is a boolean read as one byte, nonzero for work left to do. A row of (kSchemaVersion,
  // 0) takes neither branch, so an ordinary open leaves the schema alone.
  if (version.rows() == 1 && (version.integer(0, 0) == 2 || version.integer(0, 0) == 3 ||
                              (version.integer(0, 0) == kSchemaVersion && work))) {
    if (OSStatus status = ensureSchema(store->connection_); status != errSecSuccess) {
      setProblem(problem, store->connection_.lastError());
      return status;
    }
  } else if (version.rows() != 1 || version.integer(0, 0) != kSchemaVersion) {
    setProblem(problem, "the server's kelto_schema names a layout this build does not know");
    // A version above kSchemaVersion gives errSecUnimplemented; version 1, or a table without
    // exactly one row, gives errSecInvalidKeychain.
    return version.rows() == 1 && version.integer(0, 0) > kSchemaVersion ? errSecUnimplemented
                                                                          : errSecInvalidKeychain;
  }
  std::int64_t row = 0, generation = 0;
  Bytes header;
  if (OSStatus status = store->readKeychain(&row, &header, &generation); status != errSecSuccess) {
    setProblem(problem, store->connection_.lastError());
    return status;
  }
  // The generation just read is not stored: generation_ describes keys_, and there are none until
  // an unlock.
  store->keychainRow_ = row;
  store->noteIdentity(header);
  *out = std::move(store);
  return errSecSuccess;
}

void PostgresStore::noteIdentity(std::span<const std::uint8_t> header) {
  sealed::Header h;
  // A header that does not decode leaves identity_ unset or as it was, and the caller goes on. The
  // session cache has no name to use until an identity is known.
  if (decodeHeader(header, &h) == errSecSuccess) identity_ = sessionIdentity(h.keychainId, parsed_.keychain);
}

std::uint64_t PostgresStore::roundTrips() {
  base::MutexLock lock(mutex_);
  return connection_.roundTrips();
}

std::string PostgresStore::lastError() {
  base::MutexLock lock(mutex_);
  return connection_.lastError();
}

// The outputs are written only on success, and setMissing may be null.
OSStatus PostgresStore::readKeychain(std::int64_t* row, Bytes* header, std::int64_t* generation, bool* setMissing) {
  Result r;
  OSStatus status = connection_.exec(
      "SELECT id, header, generation, item_set IS NULL FROM kelto_keychains WHERE name = $1",
      {Param::text(parsed_.keychain)}, &r);
  if (status == errSecIO && connection_.lastSqlState() == "42P01") return errSecNoSuchKeychain;  // no tables yet
  if (status != errSecSuccess) return status;
  if (r.rows() != 1) return errSecNoSuchKeychain;
  *row = r.integer(0, 0);
  // Copied out, because the result ends with this call.
  auto bytes = r.bytes(0, 1);
  header->assign(bytes.begin(), bytes.end());
  *generation = r.integer(0, 2);
  if (setMissing != nullptr) *setMissing = r.bytes(0, 3).size() == 1 && r.bytes(0, 3)[0] != 0;
  return errSecSuccess;
}

// Holding keys is what unlocked means; info reports the same test.
OSStatus PostgresStore::ready() { return keys_ ? errSecSuccess : errSecInteractionNotAllowed; }

// For example, keys of generation 3 meeting a row at 4 are dropped, and the store is locked from
// then on.
OSStatus PostgresStore::sameGeneration(std::int64_t generation) {
  if (generation == generation_) return errSecSuccess;
  // The password was changed (the data key rotated) by another client: these
  // keys open nothing stored now and must seal nothing more.
  keys_.reset();
  // What was noted for the next add includes a set of items sealed under the old data key, so it
  // goes with the keys.
  nextAdd_.reset();
  return errSecInteractionNotAllowed;
}

// Works on a locked store, since the header fields and the item count need no key.
OSStatus PostgresStore::info(StoreInfo* out) {
  base::MutexLock lock(mutex_);
  Result r;
  // The count is a subquery, so a keychain with no items still returns its row, with 0, and both
  // values come from one snapshot.
  OSStatus status = connection_.exec(
      "SELECT k.header, (SELECT count(*) FROM kelto_items i WHERE i.keychain = k.id) "
      "FROM kelto_keychains k WHERE k.name = $1",
      {Param::text(parsed_.keychain)}, &r);
  if (status == errSecIO && connection_.lastSqlState() == "42P01") return errSecNoSuchKeychain;
  if (status != errSecSuccess) return status;
  if (r.rows() != 1) return errSecNoSuchKeychain;
  sealed::Header header;
  // Checked before *out is touched, so a damaged header leaves the caller's value alone.
  if (OSStatus s = decodeHeader(r.bytes(0, 0), &header); s != errSecSuccess) return s;
  *out = StoreInfo{};
  out->kind = "postgresql";
  out->locked = keys_ == nullptr;
  // The server counts in 64 bits: 4294967296 items would be reported as 4294967295 instead of
  // wrapping to 0.
  out->itemCount = static_cast<std::uint32_t>(std::min<std::int64_t>(r.integer(0, 1), UINT32_MAX));
  out->formatVersion = header.formatVersion;
  out->kdfMemoryKiB = header.kdf.memoryKiB;
  out->kdfIterations = header.kdf.iterations;
  out->kdfParallelism = header.kdf.parallelism;
  return errSecSuccess;
}

OSStatus PostgresStore::destroy() {
  base::MutexLock lock(mutex_);
  Result r;
  OSStatus status =
      connection_.exec("DELETE FROM kelto_keychains WHERE name = $1", {Param::text(parsed_.keychain)}, &r);
  if (status == errSecIO && connection_.lastSqlState() == "42P01") return errSecNoSuchKeychain;
  if (status != errSecSuccess) return status;
  // Reached only when the delete ran; a failed statement leaves the cached key and the keys in
  // place.
  if (identity_) sessionCache_.forget(*identity_);
  keys_.reset();
  nextAdd_.reset();
  // Zero rows means the keychain was already gone, perhaps removed by another client. The local
  // keys are dropped in that case too.
  return r.affectedRows() == 1 ? errSecSuccess : errSecNoSuchKeychain;
}

}  // namespace kelto::platform::postgresql
