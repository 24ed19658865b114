#include "platform/stores/postgresql/postgresql_store.h"

#include "platform/stores/file/file_store_password_sources.h"
#include "platform/stores/postgresql/postgresql_schema.h"

#include <climits>
#include <map>
#include <set>

namespace kelto::platform::postgresql {

namespace {

bool isIdentityTag(std::uint32_t tag) { return tag == kSecServiceItemAttr || tag == kSecAccountItemAttr; }

void setProblem(std::string* problem, std::string text) {
  if (problem != nullptr) *problem = std::move(text);
}

// Tags are four-character codes; the column is a signed integer.
Param tagParam(std::uint32_t tag) { return Param::int32(static_cast<std::int32_t>(tag)); }

bool equalBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return filestore::constantTimeEqual(a, b);
}

constexpr const char* kUpsertAttribute =
    "INSERT INTO kelto_attributes (item, tag, value_index, value) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (item, tag) DO UPDATE SET value_index = EXCLUDED.value_index, value = EXCLUDED.value";

}  // namespace

PostgresStore::PostgresStore(std::string location, Location parsed, std::chrono::milliseconds timeout,
                             std::shared_ptr<HeaderSealing> sealing)
    : location_(std::move(location)),
      parsed_(std::move(parsed)),
      sealing_(std::move(sealing)),
      connection_(parsed_.conninfo, timeout) {}

namespace {
OSStatus makeStore(const std::string& location, std::shared_ptr<HeaderSealing> sealing,
                   std::shared_ptr<PostgresStore>* out, std::string* problem) {
  Location parsed;
  std::string why;
  if (OSStatus status = parseLocation(location, &parsed, &why); status != errSecSuccess) {
    setProblem(problem, why);
    return status;
  }
  auto timeout = timeoutFromSettings();
  if (!timeout) {
    setProblem(problem, std::string(kTimeoutSetting) + " must be seconds from 0.1 to 3600");
    return errSecParam;
  }
  *out = std::make_shared<PostgresStore>(location, std::move(parsed), *timeout, std::move(sealing));
  return errSecSuccess;
}
}  // namespace

OSStatus PostgresStore::create(const std::string& location, std::span<const std::uint8_t> password,
                               const KdfParameters& kdf, std::shared_ptr<HeaderSealing> sealing,
                               std::shared_ptr<PostgresStore>* out, std::string* problem) {
  std::shared_ptr<PostgresStore> store;
  if (OSStatus status = makeStore(location, std::move(sealing), &store, problem); status != errSecSuccess)
    return status;
  // The derivation runs before anything is written and outside any
  // transaction.
  Bytes header;
  std::unique_ptr<ItemKeys> keys;
  if (OSStatus status = store->sealing_->create(password, kdf, &header, &keys); status != errSecSuccess) return status;
  base::MutexLock lock(store->mutex_);
  Connection& c = store->connection_;
  if (OSStatus status = ensureSchema(c); status != errSecSuccess) {
    setProblem(problem, c.lastError());
    return status;
  }
  Result r;
  OSStatus status = c.exec("INSERT INTO kelto_keychains (name, header) VALUES ($1, $2) RETURNING id",
                           {Param::text(store->parsed_.keychain), Param::bytes(header)}, &r);
  if (status == errSecDuplicateItem) return errSecDuplicateKeychain;
  if (status != errSecSuccess) {
    setProblem(problem, c.lastError());
    return status;
  }
  store->keychainRow_ = r.integer(0, 0);
  store->keys_ = std::move(keys);
  store->noteIdentity(header);
  *out = std::move(store);
  return errSecSuccess;
}

OSStatus PostgresStore::open(const std::string& location, std::shared_ptr<HeaderSealing> sealing,
                             std::shared_ptr<PostgresStore>* out, std::string* problem) {
  std::shared_ptr<PostgresStore> store;
  if (OSStatus status = makeStore(location, std::move(sealing), &store, problem); status != errSecSuccess)
    return status;
  base::MutexLock lock(store->mutex_);
  // Tables of a newer layout are refused, never misread.
  Result version;
  OSStatus checked = store->connection_.exec("SELECT version FROM kelto_schema WHERE id = 1", {}, &version);
  if (checked == errSecIO && store->connection_.lastSqlState() == "42P01") return errSecNoSuchKeychain;
  if (checked != errSecSuccess) {
    setProblem(problem, store->connection_.lastError());
    return checked;
  }
  if (version.rows() != 1 || version.integer(0, 0) != kSchemaVersion) {
    setProblem(problem, "the server's kelto_schema names a layout this build does not know");
    return version.rows() == 1 && version.integer(0, 0) > kSchemaVersion ? errSecUnimplemented
                                                                          : errSecInvalidKeychain;
  }
  std::int64_t row = 0;
  Bytes header;
  if (OSStatus status = store->readKeychain(&row, &header); status != errSecSuccess) {
    setProblem(problem, store->connection_.lastError());
    return status;
  }
  store->keychainRow_ = row;
  store->noteIdentity(header);
  *out = std::move(store);
  return errSecSuccess;
}

void PostgresStore::noteIdentity(std::span<const std::uint8_t> header) {
  KeychainId id;
  if (sealing_->identity(header, &id) == errSecSuccess) identity_ = id;
}

std::string PostgresStore::lastError() {
  base::MutexLock lock(mutex_);
  return connection_.lastError();
}

OSStatus PostgresStore::readKeychain(std::int64_t* row, Bytes* header) {
  Result r;
  OSStatus status =
      connection_.exec("SELECT id, header FROM kelto_keychains WHERE name = $1", {Param::text(parsed_.keychain)}, &r);
  if (status == errSecIO && connection_.lastSqlState() == "42P01") return errSecNoSuchKeychain;  // no tables yet
  if (status != errSecSuccess) return status;
  if (r.rows() != 1) return errSecNoSuchKeychain;
  *row = r.integer(0, 0);
  auto bytes = r.bytes(0, 1);
  header->assign(bytes.begin(), bytes.end());
  return errSecSuccess;
}

OSStatus PostgresStore::ready() { return keys_ ? errSecSuccess : errSecInteractionNotAllowed; }

// ---- Lock state --------------------------------------------------------------------------

bool PostgresStore::isLocked() {
  base::MutexLock lock(mutex_);
  return keys_ == nullptr;
}

OSStatus PostgresStore::unlock(std::span<const std::uint8_t> password) {
  std::int64_t row = 0;
  Bytes header;
  {
    base::MutexLock lock(mutex_);
    if (OSStatus status = readKeychain(&row, &header); status != errSecSuccess) return status;
  }
  std::unique_ptr<ItemKeys> keys;  // derived outside the lock
  if (OSStatus status = sealing_->open(header, password, &keys); status != errSecSuccess) return status;
  base::MutexLock lock(mutex_);
  noteIdentity(header);
  if (identity_) sessionCache_.keep(*identity_, keys->dataKey());
  keys_ = std::move(keys);
  keychainRow_ = row;
  return errSecSuccess;
}

bool PostgresStore::unlockFromSessionCache() {
  if (!sessionCache_.enabled()) return false;
  std::int64_t row = 0;
  Bytes header;
  {
    base::MutexLock lock(mutex_);
    if (readKeychain(&row, &header) != errSecSuccess) return false;
  }
  KeychainId id;
  SecureBytes dataKey;
  std::unique_ptr<ItemKeys> keys;
  if (sealing_->identity(header, &id) != errSecSuccess || !sessionCache_.fetch(id, &dataKey) ||
      sealing_->openWithDataKey(header, dataKey, &keys) != errSecSuccess)
    return false;
  base::MutexLock lock(mutex_);
  if (keys_) return true;  // unlocked by another thread meanwhile
  // The identity alone does not prove the key: one sealed value of the
  // keychain must open under it and carry its blind index (an empty keychain
  // has none to check, and nothing to misread).
  Result r;
  if (connection_.exec("SELECT a.item, a.tag, a.value_index, a.value FROM kelto_attributes a "
                       "JOIN kelto_items i ON i.id = a.item WHERE i.keychain = $1 LIMIT 1",
                       {Param::int64(row)}, &r) != errSecSuccess)
    return false;
  if (r.rows() == 1) {
    const auto tag = static_cast<SecKeychainAttrType>(static_cast<std::uint32_t>(r.integer(0, 1)));
    SecureBytes plain;
    BlindIndex index;
    if (!keys->openAttribute(r.integer(0, 0), tag, r.bytes(0, 3), &plain) || !keys->blindIndex(tag, plain, &index) ||
        !equalBytes(index, r.bytes(0, 2))) {
      sessionCache_.forget(id);
      return false;
    }
  }
  keys_ = std::move(keys);
  keychainRow_ = row;
  identity_ = id;
  sourceProblem_.clear();
  return true;
}

OSStatus PostgresStore::setSessionCacheEnabled(bool enabled) {
  sessionCache_.setEnabled(enabled);
  base::MutexLock lock(mutex_);
  if (!enabled && identity_) sessionCache_.forget(*identity_);
  return errSecSuccess;
}

OSStatus PostgresStore::sessionCacheInfo(SessionCacheInfo* out) {
  base::MutexLock lock(mutex_);
  if (!identity_) return errSecNoSuchKeychain;
  *out = sessionCache_.info(*identity_);
  return errSecSuccess;
}

// The password sources of file keychains (a password file, the
// environment), asked in their order; a source's refusal or wrong password
// is kept for sourceProblem().
OSStatus PostgresStore::unlockFromSources() {
  {
    base::MutexLock lock(mutex_);
    if (keys_) return errSecSuccess;
  }
  if (unlockFromSessionCache()) return errSecSuccess;
  bool wrongPassword = false;
  std::string problem;
  for (auto& source : filestore::defaultPasswordSources()) {
    SecureBytes password;
    std::string why;
    switch (source->fetch(location(), &password, &why)) {
      case filestore::PasswordSource::Result::Absent:
        continue;
      case filestore::PasswordSource::Result::Refused:
        if (problem.empty()) problem = source->name() + ": " + why;
        continue;
      case filestore::PasswordSource::Result::Found:
        break;
    }
    OSStatus status = unlock(password);
    if (status == errSecSuccess) {
      base::MutexLock lock(mutex_);
      sourceProblem_.clear();
      return errSecSuccess;
    }
    if (status != errSecAuthFailed) return status;  // the server or the header is the problem
    wrongPassword = true;
    if (problem.empty()) problem = source->name() + ": the password is not correct for this keychain";
  }
  base::MutexLock lock(mutex_);
  sourceProblem_ = problem.empty() ? "no password source is set" : problem;
  return wrongPassword ? errSecAuthFailed : errSecInteractionNotAllowed;
}

std::string PostgresStore::sourceProblem() {
  base::MutexLock lock(mutex_);
  return sourceProblem_;
}

OSStatus PostgresStore::lock() {
  base::MutexLock lock(mutex_);
  // As for file keychains: locking drops the key from the session too.
  if (identity_) sessionCache_.forget(*identity_);
  keys_.reset();
  return errSecSuccess;
}

OSStatus PostgresStore::changePassword(std::span<const std::uint8_t> oldPassword,
                                       std::span<const std::uint8_t> newPassword) {
  // The header is replaced only if no other client changed it meanwhile (one
  // statement compares and writes); else it starts over.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::int64_t row = 0;
    Bytes header;
    {
      base::MutexLock lock(mutex_);
      if (OSStatus status = readKeychain(&row, &header); status != errSecSuccess) return status;
    }
    Bytes next;
    std::unique_ptr<ItemKeys> keys;
    if (OSStatus status = sealing_->rewrap(header, oldPassword, newPassword, &next, &keys); status != errSecSuccess)
      return status;
    base::MutexLock lock(mutex_);
    Result r;
    if (OSStatus status = connection_.exec("UPDATE kelto_keychains SET header = $1 WHERE id = $2 AND header = $3",
                                           {Param::bytes(next), Param::int64(row), Param::bytes(header)}, &r);
        status != errSecSuccess)
      return status;
    if (r.affectedRows() != 1) continue;
    keys_ = std::move(keys);
    keychainRow_ = row;
    return errSecSuccess;
  }
  return errSecIO;  // the header kept changing under us
}

OSStatus PostgresStore::info(StoreInfo* out) {
  base::MutexLock lock(mutex_);
  Result r;
  OSStatus status = connection_.exec(
      "SELECT k.header, (SELECT count(*) FROM kelto_items i WHERE i.keychain = k.id) "
      "FROM kelto_keychains k WHERE k.name = $1",
      {Param::text(parsed_.keychain)}, &r);
  if (status == errSecIO && connection_.lastSqlState() == "42P01") return errSecNoSuchKeychain;
  if (status != errSecSuccess) return status;
  if (r.rows() != 1) return errSecNoSuchKeychain;
  HeaderInfo header;
  if (OSStatus s = sealing_->describe(r.bytes(0, 0), &header); s != errSecSuccess) return s;
  *out = StoreInfo{};
  out->kind = "postgresql";
  out->locked = keys_ == nullptr;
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
  if (identity_) sessionCache_.forget(*identity_);
  keys_.reset();
  return r.affectedRows() == 1 ? errSecSuccess : errSecNoSuchKeychain;
}

// ---- Items ---------------------------------------------------------------------------------

OSStatus PostgresStore::doAddItem(const AttributeValues& given, std::span<const std::uint8_t> secret, ItemId* id) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  AttributeValues values = given;
  values.try_emplace(kSecServiceItemAttr);  // an absent identity tag is an empty value
  values.try_emplace(kSecAccountItemAttr);
  std::map<SecKeychainAttrType, BlindIndex> indexes;
  for (const auto& [tag, value] : values)
    if (!keys_->blindIndex(tag, value, &indexes[tag])) return errSecAllocate;
  const BlindIndex& service = indexes[kSecServiceItemAttr];
  const BlindIndex& account = indexes[kSecAccountItemAttr];

  // The body runs under the lock held here (REQUIRES tells the analysis).
  Connection& connection = connection_;
  ItemKeys& keys = *keys_;
  const std::int64_t keychainRow = keychainRow_;
  ItemId newId = 0;
  // Two round trips: BEGIN with the lock and the id; the item with COMMIT.
  //
  // Adds to one keychain take their ids one at a time: the keychain's row is
  // locked until the commit, so an add's id is taken only after the previous
  // add committed or gave up. Ids then become visible in increasing order,
  // and a reader paging by id never passes an id that commits later below its
  // cursor. (A sequence alone hands out ids in order but lets the adds commit
  // out of it.) NO KEY UPDATE: it does not wait for the key-share locks other
  // statements take on the row. The CTE's row comes only once locked, so the
  // id is taken under the lock.
  const Connection::Statement takeId{
      "WITH locked AS MATERIALIZED (SELECT id FROM kelto_keychains WHERE id = $1 FOR NO KEY UPDATE) "
      "SELECT nextval(pg_get_serial_sequence('kelto_items', 'id')) FROM locked",
      {Param::int64(keychainRow)}};
  Result idResult;
  // The sealed values live here while the statement's parameters point at them.
  std::vector<Bytes> sealed(values.size() + 1);
  OSStatus status = connection.pipelinedTransaction(
      takeId, &idResult, [&](const Result& r, Connection::Statement* insert) REQUIRES(mutex_) -> OSStatus {
        if (r.rows() != 1) return errSecNoSuchKeychain;  // deleted by another client
        newId = r.integer(0, 0);
        // The item and its attributes in one statement. Its text depends only
        // on how many attributes there are; every value is a parameter. The
        // id is bound into every sealed value of the item.
        if (!keys.sealSecret(newId, service, account, secret, &sealed[0])) return errSecAllocate;
        insert->params = {Param::int64(newId), Param::int64(keychainRow), Param::bytes(service),
                          Param::bytes(account), Param::bytes(sealed[0])};
        insert->sql =
            "WITH item AS (INSERT INTO kelto_items (id, keychain, service_index, account_index, secret) "
            "VALUES ($1, $2, $3, $4, $5)) INSERT INTO kelto_attributes (item, tag, value_index, value) VALUES ";
        std::size_t slot = 1;
        for (const auto& [tag, value] : values) {
          if (value.empty() && !isIdentityTag(tag)) continue;  // never written reads as empty
          Bytes& sealedValue = sealed[slot++];
          if (!keys.sealAttribute(newId, tag, value, &sealedValue)) return errSecAllocate;
          const std::size_t n = insert->params.size();
          if (slot > 2) insert->sql += ", ";
          insert->sql += "($1, $" + std::to_string(n + 1) + ", $" + std::to_string(n + 2) + ", $" +
                         std::to_string(n + 3) + ")";
          insert->params.push_back(tagParam(tag));
          insert->params.push_back(Param::bytes(indexes[tag]));
          insert->params.push_back(Param::bytes(sealedValue));
        }
        // The identity tags are always written, so the list is never empty.
        return errSecSuccess;
      });
  // The keychain's row went away under us (deleted by another client).
  if (status == errSecIO && connection.lastSqlState() == "23503") return errSecNoSuchKeychain;
  if (status != errSecSuccess) return status;
  *id = newId;
  return errSecSuccess;
}

OSStatus PostgresStore::doFindItems(const FoldedQuery& query, ItemId after, std::size_t limit,
                                    std::vector<ItemId>* ids) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  if (limit == 0 || query.contradictory) return errSecSuccess;
  const AttributeValues& wanted = query.wanted;
  // The text depends only on which tags are asked for; every value is a
  // parameter. Parameters point into `indexes`, sized up front.
  std::vector<BlindIndex> indexes(wanted.size());
  std::vector<Param> params{Param::int64(keychainRow_), Param::int64(after)};
  std::string sql = "SELECT i.id FROM kelto_items i WHERE i.keychain = $1 AND i.id > $2";
  auto next = [&] { return "$" + std::to_string(params.size() + 1); };
  const bool byIdentity = wanted.count(kSecServiceItemAttr) != 0 && wanted.count(kSecAccountItemAttr) != 0;
  std::size_t slot = 0;
  for (const auto& [tag, value] : wanted) {
    BlindIndex& index = indexes[slot++];
    const bool indexed = isIdentityTag(tag) || !value.empty();
    if (indexed && !keys_->blindIndex(tag, value, &index)) return errSecAllocate;
    if (byIdentity && isIdentityTag(tag)) {
      sql += std::string(" AND i.") + (tag == kSecServiceItemAttr ? "service_index" : "account_index") + " = " + next();
      params.push_back(Param::bytes(index));
    } else if (indexed) {
      sql += " AND EXISTS (SELECT 1 FROM kelto_attributes x WHERE x.item = i.id AND x.tag = " + next();
      params.push_back(tagParam(tag));
      sql += " AND x.value_index = " + next() + ")";
      params.push_back(Param::bytes(index));
    } else {
      sql += " AND NOT EXISTS (SELECT 1 FROM kelto_attributes x WHERE x.item = i.id AND x.tag = " + next() + ")";
      params.push_back(tagParam(tag));
    }
  }
  sql += " ORDER BY i.id LIMIT " + next();
  params.push_back(Param::int64(static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX))));
  Result r;
  if (OSStatus status = connection_.exec(sql, params, &r); status != errSecSuccess) return status;
  ids->reserve(static_cast<std::size_t>(r.rows()));
  for (int row = 0; row < r.rows(); ++row) ids->push_back(r.integer(row, 0));
  return errSecSuccess;
}

OSStatus PostgresStore::doCopyAttributes(ItemId id, std::span<const SecKeychainAttrType> tags,
                                         std::vector<Bytes>* values) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  // One statement: one snapshot of the item and its attributes.
  Result r;
  if (OSStatus status = connection_.exec(
          "SELECT i.service_index, i.account_index, a.tag, a.value_index, a.value FROM kelto_items i "
          "LEFT JOIN kelto_attributes a ON a.item = i.id WHERE i.id = $1 AND i.keychain = $2",
          {Param::int64(id), Param::int64(keychainRow_)}, &r);
      status != errSecSuccess)
    return status;
  if (r.rows() == 0) return errSecInvalidItemRef;
  std::set<SecKeychainAttrType> asked(tags.begin(), tags.end());
  std::map<SecKeychainAttrType, Bytes> found;
  for (int row = 0; row < r.rows(); ++row) {
    if (r.isNull(row, 2)) continue;
    auto tag = static_cast<SecKeychainAttrType>(static_cast<std::uint32_t>(r.integer(row, 2)));
    if (asked.count(tag) == 0) continue;
    SecureBytes plain;
    if (!keys_->openAttribute(id, tag, r.bytes(row, 4), &plain)) return errSecDecode;
    // The index beside the value must be the value's: an index copied from
    // another row would make searches find the wrong item.
    BlindIndex expected;
    if (!keys_->blindIndex(tag, plain, &expected)) return errSecAllocate;
    if (!equalBytes(expected, r.bytes(row, 3))) return errSecDecode;
    if (tag == kSecServiceItemAttr && !equalBytes(expected, r.bytes(row, 0))) return errSecDecode;
    if (tag == kSecAccountItemAttr && !equalBytes(expected, r.bytes(row, 1))) return errSecDecode;
    found[tag] = Bytes(plain.begin(), plain.end());
  }
  for (auto tag : {kSecServiceItemAttr, kSecAccountItemAttr})
    if (asked.count(tag) != 0 && found.count(tag) == 0) return errSecDecode;
  values->reserve(tags.size());
  for (auto tag : tags) {
    auto it = found.find(tag);
    values->push_back(it == found.end() ? Bytes{} : it->second);
  }
  return errSecSuccess;
}

OSStatus PostgresStore::doModifyItem(ItemId id, const AttributeValues& values,
                                     const std::span<const std::uint8_t>* secret) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  std::map<SecKeychainAttrType, BlindIndex> indexes;
  for (const auto& [tag, value] : values)
    if (!keys_->blindIndex(tag, value, &indexes[tag])) return errSecAllocate;
  Connection& connection = connection_;  // as in addItem
  ItemKeys& keys = *keys_;
  const std::int64_t keychainRow = keychainRow_;
  return connection.transaction([&]() REQUIRES(mutex_) -> OSStatus {
    Result r;
    if (OSStatus s = connection.exec(
            "SELECT service_index, account_index, secret FROM kelto_items WHERE id = $1 AND keychain = $2 FOR UPDATE",
            {Param::int64(id), Param::int64(keychainRow)}, &r);
        s != errSecSuccess)
      return s;
    if (r.rows() != 1) return errSecInvalidItemRef;
    auto oldServiceSpan = r.bytes(0, 0), oldAccountSpan = r.bytes(0, 1);
    Bytes oldService(oldServiceSpan.begin(), oldServiceSpan.end());
    Bytes oldAccount(oldAccountSpan.begin(), oldAccountSpan.end());
    Bytes newService = oldService, newAccount = oldAccount;
    if (auto it = indexes.find(kSecServiceItemAttr); it != indexes.end())
      newService.assign(it->second.begin(), it->second.end());
    if (auto it = indexes.find(kSecAccountItemAttr); it != indexes.end())
      newAccount.assign(it->second.begin(), it->second.end());
    const bool identityChanged = newService != oldService || newAccount != oldAccount;
    if (secret != nullptr || identityChanged) {
      // The secret's associated data holds the identity, so a new identity
      // reseals it; an old secret that does not open stays as it was.
      SecureBytes kept;
      std::span<const std::uint8_t> plain;
      if (secret != nullptr) {
        plain = *secret;
      } else {
        if (!keys.openSecret(id, oldService, oldAccount, r.bytes(0, 2), &kept)) return errSecDecode;
        plain = kept;
      }
      Bytes sealed;
      if (!keys.sealSecret(id, newService, newAccount, plain, &sealed)) return errSecAllocate;
      // The unique constraint refuses a (service, account) another item has.
      if (OSStatus s = connection.exec(
              "UPDATE kelto_items SET service_index = $1, account_index = $2, secret = $3 WHERE id = $4",
              {Param::bytes(newService), Param::bytes(newAccount), Param::bytes(sealed), Param::int64(id)});
          s != errSecSuccess)
        return s;
    }
    for (const auto& [tag, value] : values) {
      if (value.empty() && !isIdentityTag(tag)) {
        if (OSStatus s = connection.exec("DELETE FROM kelto_attributes WHERE item = $1 AND tag = $2",
                                          {Param::int64(id), tagParam(tag)});
            s != errSecSuccess)
          return s;
        continue;
      }
      Bytes sealedValue;
      if (!keys.sealAttribute(id, tag, value, &sealedValue)) return errSecAllocate;
      if (OSStatus s = connection.exec(kUpsertAttribute, {Param::int64(id), tagParam(tag), Param::bytes(indexes[tag]),
                                                           Param::bytes(sealedValue)});
          s != errSecSuccess)
        return s;
    }
    return errSecSuccess;
  });
}

OSStatus PostgresStore::doCopySecret(ItemId id, SecureBytes* secret) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  Result r;
  if (OSStatus status =
          connection_.exec("SELECT service_index, account_index, secret FROM kelto_items WHERE id = $1 AND keychain = $2",
                           {Param::int64(id), Param::int64(keychainRow_)}, &r);
      status != errSecSuccess)
    return status;
  if (r.rows() != 1) return errSecInvalidItemRef;
  if (!keys_->openSecret(id, r.bytes(0, 0), r.bytes(0, 1), r.bytes(0, 2), secret)) return errSecDecode;
  return errSecSuccess;
}

OSStatus PostgresStore::doDeleteItem(ItemId id) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  Result r;
  // One statement; the attributes go with the item (ON DELETE CASCADE).
  if (OSStatus status = connection_.exec("DELETE FROM kelto_items WHERE id = $1 AND keychain = $2",
                                         {Param::int64(id), Param::int64(keychainRow_)}, &r);
      status != errSecSuccess)
    return status;
  return r.affectedRows() == 1 ? errSecSuccess : errSecInvalidItemRef;
}

}  // namespace kelto::platform::postgresql
