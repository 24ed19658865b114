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
  return sealed::constantTimeEqual(a, b);
}

// The attribute-set authenticator of rows as read (tag, sealed value).
bool attributeSetOf(ItemKeys& keys, std::int64_t item, const std::map<SecKeychainAttrType, Bytes>& rows, Digest* out) {
  std::vector<AttributeRow> view;
  view.reserve(rows.size());
  for (const auto& [tag, value] : rows) view.push_back({tag, value});
  return keys.attributeSet(item, std::move(view), out);
}

constexpr const char* kUpsertAttribute =
    "INSERT INTO kelto_attributes (item, tag, value_index, value) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (item, tag) DO UPDATE SET value_index = EXCLUDED.value_index, value = EXCLUDED.value";

}  // namespace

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
  if (OSStatus status = makeStore(location, &store, problem); status != errSecSuccess)
    return status;
  // The derivation runs before anything is written and outside any
  // transaction.
  Bytes header;
  std::unique_ptr<ItemKeys> keys;
  if (OSStatus status = createHeader(password, kdf, &header, &keys); status != errSecSuccess) return status;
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
  store->generation_ = 1;  // the column's default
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
  std::int64_t row = 0, generation = 0;
  Bytes header;
  if (OSStatus status = store->readKeychain(&row, &header, &generation); status != errSecSuccess) {
    setProblem(problem, store->connection_.lastError());
    return status;
  }
  store->keychainRow_ = row;
  store->noteIdentity(header);
  *out = std::move(store);
  return errSecSuccess;
}

void PostgresStore::noteIdentity(std::span<const std::uint8_t> header) {
  sealed::Header h;
  if (decodeHeader(header, &h) == errSecSuccess) identity_ = h.keychainId;
}

std::string PostgresStore::lastError() {
  base::MutexLock lock(mutex_);
  return connection_.lastError();
}

OSStatus PostgresStore::readKeychain(std::int64_t* row, Bytes* header, std::int64_t* generation) {
  Result r;
  OSStatus status =
      connection_.exec("SELECT id, header, generation FROM kelto_keychains WHERE name = $1", {Param::text(parsed_.keychain)}, &r);
  if (status == errSecIO && connection_.lastSqlState() == "42P01") return errSecNoSuchKeychain;  // no tables yet
  if (status != errSecSuccess) return status;
  if (r.rows() != 1) return errSecNoSuchKeychain;
  *row = r.integer(0, 0);
  auto bytes = r.bytes(0, 1);
  header->assign(bytes.begin(), bytes.end());
  *generation = r.integer(0, 2);
  return errSecSuccess;
}

OSStatus PostgresStore::ready() { return keys_ ? errSecSuccess : errSecInteractionNotAllowed; }

OSStatus PostgresStore::sameGeneration(std::int64_t generation) {
  if (generation == generation_) return errSecSuccess;
  // The password was changed (the data key rotated) by another client: these
  // keys open nothing stored now and must seal nothing more.
  keys_.reset();
  return errSecInteractionNotAllowed;
}

// ---- Lock state --------------------------------------------------------------------------

bool PostgresStore::isLocked() {
  base::MutexLock lock(mutex_);
  return keys_ == nullptr;
}

OSStatus PostgresStore::unlock(std::span<const std::uint8_t> password) {
  std::int64_t row = 0, generation = 0;
  Bytes header;
  {
    base::MutexLock lock(mutex_);
    if (OSStatus status = readKeychain(&row, &header, &generation); status != errSecSuccess) return status;
  }
  std::unique_ptr<ItemKeys> keys;  // derived outside the lock
  if (OSStatus status = openKeys(header, password, &keys); status != errSecSuccess) return status;
  base::MutexLock lock(mutex_);
  identity_ = keys->keychainId();
  sessionCache_.keep(*identity_, keys->dataKey());
  keys_ = std::move(keys);
  keychainRow_ = row;
  generation_ = generation;
  return errSecSuccess;
}

bool PostgresStore::unlockFromSessionCache() {
  if (!sessionCache_.enabled()) return false;
  std::int64_t row = 0, generation = 0;
  Bytes header;
  {
    base::MutexLock lock(mutex_);
    if (readKeychain(&row, &header, &generation) != errSecSuccess) return false;
  }
  sealed::Header h;
  SecureBytes dataKey;
  std::unique_ptr<ItemKeys> keys;
  if (decodeHeader(header, &h) != errSecSuccess || !sessionCache_.fetch(h.keychainId, &dataKey)) return false;
  // The identity alone does not prove the key: it must be the one the
  // header commits to (a key of before a password change is not).
  if (keysFromDataKey(header, dataKey, &keys) != errSecSuccess) {
    sessionCache_.forget(h.keychainId);
    return false;
  }
  base::MutexLock lock(mutex_);
  if (keys_) return true;  // unlocked by another thread meanwhile
  keys_ = std::move(keys);
  keychainRow_ = row;
  generation_ = generation;
  identity_ = h.keychainId;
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
  if (newPassword.empty()) return errSecParam;  // as at creation
  // A new data key, and every value resealed under it, in one transaction.
  // The derivations run outside the lock and outside any transaction; the
  // rewrite happens only if no other client changed the header meanwhile
  // (the generation, read under the row's lock), else it starts over.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::int64_t row = 0, generation = 0;
    Bytes header;
    {
      base::MutexLock lock(mutex_);
      if (OSStatus status = readKeychain(&row, &header, &generation); status != errSecSuccess) return status;
    }
    Bytes next;
    std::unique_ptr<ItemKeys> oldKeys, newKeys;
    if (OSStatus status = rotateKeys(header, oldPassword, newPassword, &next, &oldKeys, &newKeys);
        status != errSecSuccess)
      return status;
    base::MutexLock lock(mutex_);
    Connection& connection = connection_;  // the body runs under the lock held here
    bool changed = false;
    OSStatus status = connection.transaction([&]() REQUIRES(mutex_) -> OSStatus {
      changed = false;
      // FOR UPDATE waits for adds (FOR NO KEY UPDATE) and modifies (FOR KEY
      // SHARE) in progress, and holds off new ones until the commit.
      Result r;
      if (OSStatus s = connection.exec("SELECT generation FROM kelto_keychains WHERE id = $1 FOR UPDATE",
                                       {Param::int64(row)}, &r);
          s != errSecSuccess)
        return s;
      if (r.rows() != 1) return errSecNoSuchKeychain;
      if (r.integer(0, 0) != generation) {
        changed = true;
        return errSecSuccess;
      }
      if (OSStatus s = rewriteItems(row, *oldKeys, *newKeys); s != errSecSuccess) return s;
      if (OSStatus s = connection.exec(
              "UPDATE kelto_keychains SET header = $1, generation = generation + 1 WHERE id = $2 AND generation = $3",
              {Param::bytes(next), Param::int64(row), Param::int64(generation)}, &r);
          s != errSecSuccess)
        return s;
      return r.affectedRows() == 1 ? errSecSuccess : errSecIO;
    });
    if (status != errSecSuccess) return status;
    if (changed) continue;
    // The old key opens nothing now: dropped here and from the session.
    identity_ = newKeys->keychainId();
    sessionCache_.forget(*identity_);
    sessionCache_.keep(*identity_, newKeys->dataKey());
    keys_ = std::move(newKeys);
    keychainRow_ = row;
    generation_ = generation + 1;
    return errSecSuccess;
  }
  return errSecIO;  // the header kept changing under us
}

OSStatus PostgresStore::rewriteItems(std::int64_t keychainRow, ItemKeys& oldKeys, ItemKeys& newKeys) {
  struct Item {
    std::int64_t id;
    Bytes service, account, secret, mac;
    std::map<SecKeychainAttrType, Bytes> rows;
  };
  std::int64_t after = 0;
  for (;;) {
    Result items;
    if (OSStatus s = connection_.exec(
            "SELECT id, service_index, account_index, secret, attribute_mac FROM kelto_items "
            "WHERE keychain = $1 AND id > $2 ORDER BY id LIMIT 512",
            {Param::int64(keychainRow), Param::int64(after)}, &items);
        s != errSecSuccess)
      return s;
    if (items.rows() == 0) return errSecSuccess;
    std::map<std::int64_t, Item> batch;
    auto copy = [](std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); };
    for (int i = 0; i < items.rows(); ++i) {
      const std::int64_t id = items.integer(i, 0);
      batch[id] = Item{id, copy(items.bytes(i, 1)), copy(items.bytes(i, 2)), copy(items.bytes(i, 3)),
                       copy(items.bytes(i, 4)), {}};
    }
    const std::int64_t first = batch.begin()->first, last = batch.rbegin()->first;
    Result attributes;
    if (OSStatus s = connection_.exec(
            "SELECT item, tag, value FROM kelto_attributes WHERE item >= $1 AND item <= $2",
            {Param::int64(first), Param::int64(last)}, &attributes);
        s != errSecSuccess)
      return s;
    for (int i = 0; i < attributes.rows(); ++i) {
      auto it = batch.find(attributes.integer(i, 0));
      if (it == batch.end()) continue;  // not of this keychain
      const auto tag = static_cast<SecKeychainAttrType>(static_cast<std::uint32_t>(attributes.integer(i, 1)));
      it->second.rows[tag] = copy(attributes.bytes(i, 2));
    }
    for (auto& [id, item] : batch) {
      // A damaged item is refused, not laundered under the new key.
      Digest mac;
      if (!attributeSetOf(oldKeys, id, item.rows, &mac) || !equalBytes(mac, item.mac)) return errSecDecode;
      SecureBytes secret;
      if (!oldKeys.openSecret(id, item.service, item.account, item.secret, &secret)) return errSecDecode;
      std::map<SecKeychainAttrType, std::pair<BlindIndex, Bytes>> resealed;
      for (const auto& [tag, value] : item.rows) {
        SecureBytes plain;
        auto& [index, sealedValue] = resealed[tag];
        if (!oldKeys.openAttribute(id, tag, value, &plain)) return errSecDecode;
        if (!newKeys.blindIndex(tag, plain, &index) || !newKeys.sealAttribute(id, tag, plain, &sealedValue))
          return errSecAllocate;
      }
      if (resealed.count(kSecServiceItemAttr) == 0 || resealed.count(kSecAccountItemAttr) == 0) return errSecDecode;
      const BlindIndex& service = resealed[kSecServiceItemAttr].first;
      const BlindIndex& account = resealed[kSecAccountItemAttr].first;
      std::map<SecKeychainAttrType, Bytes> newRows;
      for (const auto& [tag, pair] : resealed) newRows[tag] = pair.second;
      Bytes sealedSecret;
      Digest newMac;
      if (!newKeys.sealSecret(id, service, account, secret, &sealedSecret) ||
          !attributeSetOf(newKeys, id, newRows, &newMac))
        return errSecAllocate;
      if (OSStatus s = connection_.exec(
              "UPDATE kelto_items SET service_index = $1, account_index = $2, secret = $3, attribute_mac = $4 "
              "WHERE id = $5",
              {Param::bytes(service), Param::bytes(account), Param::bytes(sealedSecret), Param::bytes(newMac),
               Param::int64(id)});
          s != errSecSuccess)
        return s;
      for (const auto& [tag, pair] : resealed)
        if (OSStatus s = connection_.exec("UPDATE kelto_attributes SET value_index = $1, value = $2 "
                                          "WHERE item = $3 AND tag = $4",
                                          {Param::bytes(pair.first), Param::bytes(pair.second), Param::int64(id),
                                           tagParam(tag)});
            s != errSecSuccess)
          return s;
    }
    after = last;
  }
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
  sealed::Header header;
  if (OSStatus s = decodeHeader(r.bytes(0, 0), &header); s != errSecSuccess) return s;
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
  const std::int64_t generation = generation_;
  bool stale = false;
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
      "WITH locked AS MATERIALIZED (SELECT id, generation FROM kelto_keychains WHERE id = $1 FOR NO KEY UPDATE) "
      "SELECT nextval(pg_get_serial_sequence('kelto_items', 'id')), generation FROM locked",
      {Param::int64(keychainRow)}};
  Result idResult;
  // The sealed values live here while the statement's parameters point at them.
  std::vector<Bytes> sealed(values.size() + 1);
  Digest mac;
  OSStatus status = connection.pipelinedTransaction(
      takeId, &idResult, [&](const Result& r, Connection::Statement* insert) REQUIRES(mutex_) -> OSStatus {
        if (r.rows() != 1) return errSecNoSuchKeychain;  // deleted by another client
        // Read under the row's lock: a password change committed before it
        // means these keys must seal nothing.
        if (r.integer(0, 1) != generation) {
          stale = true;
          return errSecInteractionNotAllowed;
        }
        newId = r.integer(0, 0);
        // The item and its attributes in one statement. Its text depends only
        // on how many attributes there are; every value is a parameter. The
        // id is bound into every sealed value of the item.
        if (!keys.sealSecret(newId, service, account, secret, &sealed[0])) return errSecAllocate;
        std::vector<AttributeRow> rows;
        std::vector<SecKeychainAttrType> tags;
        std::size_t slot = 1;
        for (const auto& [tag, value] : values) {
          if (value.empty() && !isIdentityTag(tag)) continue;  // never written reads as empty
          Bytes& sealedValue = sealed[slot++];
          if (!keys.sealAttribute(newId, tag, value, &sealedValue)) return errSecAllocate;
          rows.push_back({tag, sealedValue});
          tags.push_back(tag);
        }
        if (!keys.attributeSet(newId, rows, &mac)) return errSecAllocate;
        insert->params = {Param::int64(newId), Param::int64(keychainRow), Param::bytes(service),
                          Param::bytes(account), Param::bytes(sealed[0]), Param::bytes(mac)};
        insert->sql =
            "WITH item AS (INSERT INTO kelto_items (id, keychain, service_index, account_index, secret, "
            "attribute_mac) VALUES ($1, $2, $3, $4, $5, $6)) "
            "INSERT INTO kelto_attributes (item, tag, value_index, value) VALUES ";
        for (std::size_t i = 0; i < tags.size(); ++i) {
          const std::size_t n = insert->params.size();
          if (i > 0) insert->sql += ", ";
          insert->sql += "($1, $" + std::to_string(n + 1) + ", $" + std::to_string(n + 2) + ", $" +
                         std::to_string(n + 3) + ")";
          insert->params.push_back(tagParam(tags[i]));
          insert->params.push_back(Param::bytes(indexes[tags[i]]));
          insert->params.push_back(Param::bytes(sealed[i + 1]));
        }
        // The identity tags are always written, so the list is never empty.
        return errSecSuccess;
      });
  // The keychain's row went away under us (deleted by another client).
  if (status == errSecIO && connection.lastSqlState() == "23503") return errSecNoSuchKeychain;
  if (stale) return sameGeneration(-1);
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
  // The keychain's generation in the same statement (one row, with a null id
  // when nothing matches): blind indexes of stale keys would find nothing.
  std::string sql =
      "SELECT k.generation, f.id FROM kelto_keychains k LEFT JOIN LATERAL ("
      "SELECT i.id FROM kelto_items i WHERE i.keychain = k.id AND i.id > $2";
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
  sql += ") f ON true WHERE k.id = $1 ORDER BY f.id";
  params.push_back(Param::int64(static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX))));
  Result r;
  if (OSStatus status = connection_.exec(sql, params, &r); status != errSecSuccess) return status;
  if (r.rows() == 0) return errSecSuccess;  // the keychain was deleted
  if (OSStatus status = sameGeneration(r.integer(0, 0)); status != errSecSuccess) return status;
  ids->reserve(static_cast<std::size_t>(r.rows()));
  for (int row = 0; row < r.rows(); ++row)
    if (!r.isNull(row, 1)) ids->push_back(r.integer(row, 1));
  return errSecSuccess;
}

OSStatus PostgresStore::doCopyAttributes(ItemId id, std::span<const SecKeychainAttrType> tags,
                                         std::vector<Bytes>* values) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  // One statement: one snapshot of the item and its attributes.
  Result r;
  if (OSStatus status = connection_.exec(
          "SELECT i.service_index, i.account_index, a.tag, a.value_index, a.value, i.attribute_mac, k.generation "
          "FROM kelto_items i JOIN kelto_keychains k ON k.id = i.keychain "
          "LEFT JOIN kelto_attributes a ON a.item = i.id WHERE i.id = $1 AND i.keychain = $2",
          {Param::int64(id), Param::int64(keychainRow_)}, &r);
      status != errSecSuccess)
    return status;
  if (r.rows() == 0) return errSecInvalidItemRef;
  if (OSStatus status = sameGeneration(r.integer(0, 6)); status != errSecSuccess) return status;
  // The rows must be the set the item holds: a tag flipped to another code,
  // a row deleted or one brought back is damage, not an empty or stale value.
  std::vector<AttributeRow> rows;
  for (int row = 0; row < r.rows(); ++row)
    if (!r.isNull(row, 2))
      rows.push_back({static_cast<std::uint32_t>(r.integer(row, 2)), r.bytes(row, 4)});
  Digest mac;
  if (!keys_->attributeSet(id, std::move(rows), &mac) || !equalBytes(mac, r.bytes(0, 5))) return errSecDecode;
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
  const std::int64_t generation = generation_;
  bool stale = false;
  OSStatus status = connection.transaction([&]() REQUIRES(mutex_) -> OSStatus {
    stale = false;
    // The keychain's row first (FOR KEY SHARE: it waits only for a password
    // change, which locks the row before the items, so the two never
    // deadlock), and its generation read under that lock.
    Result g;
    if (OSStatus s = connection.exec("SELECT generation FROM kelto_keychains WHERE id = $1 FOR KEY SHARE",
                                     {Param::int64(keychainRow)}, &g);
        s != errSecSuccess)
      return s;
    if (g.rows() != 1) return errSecInvalidItemRef;
    if (g.integer(0, 0) != generation) {
      stale = true;
      return errSecInteractionNotAllowed;
    }
    Result r;
    if (OSStatus s = connection.exec(
            "SELECT i.service_index, i.account_index, i.secret, i.attribute_mac, a.tag, a.value FROM kelto_items i "
            "LEFT JOIN kelto_attributes a ON a.item = i.id WHERE i.id = $1 AND i.keychain = $2 FOR UPDATE OF i",
            {Param::int64(id), Param::int64(keychainRow)}, &r);
        s != errSecSuccess)
      return s;
    if (r.rows() == 0) return errSecInvalidItemRef;
    // The set of rows as stored must authenticate before it is changed: a
    // damaged item is not made whole by a modification.
    std::map<SecKeychainAttrType, Bytes> rows;
    for (int row = 0; row < r.rows(); ++row) {
      if (r.isNull(row, 4)) continue;
      auto value = r.bytes(row, 5);
      rows[static_cast<SecKeychainAttrType>(static_cast<std::uint32_t>(r.integer(row, 4)))] =
          Bytes(value.begin(), value.end());
    }
    Digest mac;
    if (!attributeSetOf(keys, id, rows, &mac) || !equalBytes(mac, r.bytes(0, 3))) return errSecDecode;
    auto oldServiceSpan = r.bytes(0, 0), oldAccountSpan = r.bytes(0, 1);
    Bytes oldService(oldServiceSpan.begin(), oldServiceSpan.end());
    Bytes oldAccount(oldAccountSpan.begin(), oldAccountSpan.end());
    Bytes newService = oldService, newAccount = oldAccount;
    if (auto it = indexes.find(kSecServiceItemAttr); it != indexes.end())
      newService.assign(it->second.begin(), it->second.end());
    if (auto it = indexes.find(kSecAccountItemAttr); it != indexes.end())
      newAccount.assign(it->second.begin(), it->second.end());
    const bool identityChanged = newService != oldService || newAccount != oldAccount;
    Bytes sealedSecret;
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
      if (!keys.sealSecret(id, newService, newAccount, plain, &sealedSecret)) return errSecAllocate;
    }
    for (const auto& [tag, value] : values) {
      if (value.empty() && !isIdentityTag(tag)) {
        rows.erase(tag);
        if (OSStatus s = connection.exec("DELETE FROM kelto_attributes WHERE item = $1 AND tag = $2",
                                          {Param::int64(id), tagParam(tag)});
            s != errSecSuccess)
          return s;
        continue;
      }
      Bytes& sealedValue = rows[tag];
      if (!keys.sealAttribute(id, tag, value, &sealedValue)) return errSecAllocate;
      if (OSStatus s = connection.exec(kUpsertAttribute, {Param::int64(id), tagParam(tag), Param::bytes(indexes[tag]),
                                                           Param::bytes(sealedValue)});
          s != errSecSuccess)
        return s;
    }
    if (!attributeSetOf(keys, id, rows, &mac)) return errSecAllocate;
    // The unique constraint refuses a (service, account) another item has.
    if (!sealedSecret.empty())
      return connection.exec(
          "UPDATE kelto_items SET service_index = $1, account_index = $2, secret = $3, attribute_mac = $4 "
          "WHERE id = $5",
          {Param::bytes(newService), Param::bytes(newAccount), Param::bytes(sealedSecret), Param::bytes(mac),
           Param::int64(id)});
    return connection.exec("UPDATE kelto_items SET attribute_mac = $1 WHERE id = $2",
                           {Param::bytes(mac), Param::int64(id)});
  });
  if (stale) return sameGeneration(-1);
  return status;
}

OSStatus PostgresStore::doCopySecret(ItemId id, SecureBytes* secret) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  Result r;
  if (OSStatus status =
          connection_.exec("SELECT service_index, account_index, secret, "
                           "(SELECT generation FROM kelto_keychains WHERE id = $2) FROM kelto_items "
                           "WHERE id = $1 AND keychain = $2",
                           {Param::int64(id), Param::int64(keychainRow_)}, &r);
      status != errSecSuccess)
    return status;
  if (r.rows() != 1) return errSecInvalidItemRef;
  if (OSStatus status = sameGeneration(r.integer(0, 3)); status != errSecSuccess) return status;
  if (!keys_->openSecret(id, r.bytes(0, 0), r.bytes(0, 1), r.bytes(0, 2), secret)) return errSecDecode;
  return errSecSuccess;
}

OSStatus PostgresStore::doDeleteItem(ItemId id) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  Result r;
  // One statement; the attributes go with the item (ON DELETE CASCADE).
  // The generation in the same statement: a client whose keys are stale
  // deletes nothing until it unlocked again, as for every other change.
  if (OSStatus status = connection_.exec(
          "WITH g AS (SELECT generation FROM kelto_keychains WHERE id = $2), "
          "d AS (DELETE FROM kelto_items WHERE id = $1 AND keychain = $2 AND $3 = (SELECT generation FROM g) "
          "RETURNING 1) SELECT (SELECT generation FROM g), (SELECT count(*) FROM d)",
          {Param::int64(id), Param::int64(keychainRow_), Param::int64(generation_)}, &r);
      status != errSecSuccess)
    return status;
  if (r.rows() != 1 || r.isNull(0, 0)) return errSecInvalidItemRef;  // the keychain was deleted
  if (OSStatus status = sameGeneration(r.integer(0, 0)); status != errSecSuccess) return status;
  return r.integer(0, 1) == 1 ? errSecSuccess : errSecInvalidItemRef;
}

}  // namespace kelto::platform::postgresql
