// The PostgreSQL store: items (the do... calls of the store front door).
#include "platform/stores/postgresql/postgresql_store.h"

#include "platform/stores/postgresql/postgresql_item_rows.h"

#include "platform/stores/sealed/sealed_password_sources.h"
#include "platform/stores/postgresql/postgresql_schema.h"
#include "platform/stores/postgresql/postgresql_store_rows.h"

#include <climits>
#include <map>
#include <set>

namespace kelto::platform::postgresql {
// ---- Items ---------------------------------------------------------------------------------

OSStatus PostgresStore::doAddItem(const AttributeValues& given, std::span<const std::uint8_t> secret, ItemId* id) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  AttributeValues values = given;
  values.try_emplace(kSecServiceItemAttr);  // an absent identity tag is an empty value
  values.try_emplace(kSecAccountItemAttr);
  BlindIndexes indexes;
  for (const auto& [tag, value] : values)
    if (!keys_->blindIndex(tag, value, &indexes[tag])) return errSecAllocate;

  // The body runs under the lock held here (REQUIRES tells the analysis).
  Connection& connection = connection_;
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
  // The sealed values and the authenticator live here while the statement's
  // parameters point at them.
  std::vector<Bytes> sealed;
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
        return insertStatement(newId, values, indexes, secret, sealed, mac, insert);
      });
  // The keychain's row went away under us (deleted by another client).
  if (status == errSecIO && connection.lastSqlState() == "23503") return errSecNoSuchKeychain;
  if (stale) return sameGeneration(-1);
  if (status != errSecSuccess) return status;
  *id = newId;
  return errSecSuccess;
}

OSStatus PostgresStore::insertStatement(ItemId newId, const AttributeValues& values, BlindIndexes& indexes,
                                       std::span<const std::uint8_t> secret, std::vector<Bytes>& sealed, Digest& mac,
                                       Connection::Statement* insert) {
  const BlindIndex& service = indexes[kSecServiceItemAttr];
  const BlindIndex& account = indexes[kSecAccountItemAttr];
  sealed.assign(values.size() + 1, Bytes{});
  // The item and its attributes in one statement. Its text depends only
  // on how many attributes there are; every value is a parameter. The
  // id is bound into every sealed value of the item.
  if (!keys_->sealSecret(newId, service, account, secret, &sealed[0])) return errSecAllocate;
  std::vector<AttributeRow> rows;
  std::vector<SecKeychainAttrType> tags;
  std::size_t slot = 1;
  for (const auto& [tag, value] : values) {
    if (value.empty() && !isIdentityTag(tag)) continue;  // never written reads as empty
    Bytes& sealedValue = sealed[slot++];
    if (!keys_->sealAttribute(newId, tag, value, &sealedValue)) return errSecAllocate;
    rows.push_back({tag, sealedValue});
    tags.push_back(tag);
  }
  if (!keys_->attributeSet(newId, rows, &mac)) return errSecAllocate;
  insert->params = {Param::int64(newId), Param::int64(keychainRow_), Param::bytes(service),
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
}

OSStatus PostgresStore::doFindItems(const FoldedQuery& query, ItemId after, std::size_t limit,
                                    std::vector<ItemId>* ids) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  return findLocked(query, after, limit, ids, nullptr);
}

OSStatus PostgresStore::doFindFirst(const FoldedQuery& query, ItemId* id, SecureBytes* secret) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  std::vector<ItemId> ids;
  if (OSStatus status = findLocked(query, 0, 1, &ids, secret); status != errSecSuccess) return status;
  if (!ids.empty()) *id = ids.front();
  return errSecSuccess;
}

OSStatus PostgresStore::findLocked(const FoldedQuery& query, ItemId after, std::size_t limit,
                                   std::vector<ItemId>* ids, SecureBytes* secret) {
  if (limit == 0 || query.contradictory) return errSecSuccess;
  const AttributeValues& wanted = query.wanted;
  // The text depends only on which tags are asked for; every value is a
  // parameter. Parameters point into `indexes`, sized up front.
  std::vector<BlindIndex> indexes(wanted.size());
  std::vector<Param> params{Param::int64(keychainRow_), Param::int64(after)};
  // The keychain's generation in the same statement (one row, with a null id
  // when nothing matches): blind indexes of stale keys would find nothing.
  // With `secret`, the found item's secret comes in the same statement: one
  // snapshot, so it is the secret of an item that matched.
  const char* columns = secret != nullptr ? "i.id, i.service_index, i.account_index, i.secret" : "i.id";
  std::string sql = std::string("SELECT k.generation, f.* FROM kelto_keychains k LEFT JOIN LATERAL (SELECT ") + columns +
                    " FROM kelto_items i WHERE i.keychain = k.id AND i.id > $2";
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
  if (secret != nullptr && !ids->empty() &&
      !keys_->openSecret(ids->front(), r.bytes(0, 2), r.bytes(0, 3), r.bytes(0, 4), secret)) {
    ids->clear();
    secret->clear();
    return errSecDecode;
  }
  return errSecSuccess;
}

OSStatus PostgresStore::doCopyAttributes(ItemId id, std::span<const SecKeychainAttrType> tags,
                                         std::vector<Bytes>* values) {
  return doCopyItem(id, tags, values, nullptr);
}

OSStatus PostgresStore::doCopyItem(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values,
                                   SecureBytes* secret) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  // One statement: one snapshot of the item, its secret and its attributes.
  // (The secret comes on every row; it is small next to a round trip.)
  Result r;
  if (OSStatus status = connection_.exec(
          secret != nullptr
              ? "SELECT i.service_index, i.account_index, a.tag, a.value_index, a.value, i.attribute_mac, "
                "k.generation, i.secret "
                "FROM kelto_items i JOIN kelto_keychains k ON k.id = i.keychain "
                "LEFT JOIN kelto_attributes a ON a.item = i.id WHERE i.id = $1 AND i.keychain = $2"
              : "SELECT i.service_index, i.account_index, a.tag, a.value_index, a.value, i.attribute_mac, "
                "k.generation "
                "FROM kelto_items i JOIN kelto_keychains k ON k.id = i.keychain "
                "LEFT JOIN kelto_attributes a ON a.item = i.id WHERE i.id = $1 AND i.keychain = $2",
          {Param::int64(id), Param::int64(keychainRow_)}, &r);
      status != errSecSuccess)
    return status;
  if (r.rows() == 0) return errSecInvalidItemRef;
  if (OSStatus status = sameGeneration(r.integer(0, 6)); status != errSecSuccess) return status;
  auto copy = [](std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); };
  StoredItem item{copy(r.bytes(0, 0)), copy(r.bytes(0, 1)), copy(r.bytes(0, 5)), std::nullopt, {}};
  if (secret != nullptr) item.secret = copy(r.bytes(0, 7));
  for (int row = 0; row < r.rows(); ++row)
    if (!r.isNull(row, 2)) item.attributes.push_back({r.integer(row, 2), copy(r.bytes(row, 3)), copy(r.bytes(row, 4))});
  return readItem(*keys_, id, item, tags, values, secret);
}

OSStatus PostgresStore::doModifyItem(ItemId id, const AttributeValues& values,
                                     const std::span<const std::uint8_t>* secret) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  BlindIndexes indexes;
  for (const auto& [tag, value] : values)
    if (!keys_->blindIndex(tag, value, &indexes[tag])) return errSecAllocate;
  bool stale = false;
  OSStatus status = connection_.transaction([&]() REQUIRES(mutex_) -> OSStatus {
    stale = false;
    return changeItemInTransaction(id, values, indexes, secret, &stale);
  });
  if (stale) return sameGeneration(-1);
  return status;
}

OSStatus PostgresStore::changeItemInTransaction(ItemId id, const AttributeValues& values, BlindIndexes& indexes,
                                                const std::span<const std::uint8_t>* secret, bool* stale) {
  // The keychain's row first (FOR KEY SHARE: it waits only for a password
  // change, which locks the row before the items, so the two never
  // deadlock), and its generation read under that lock.
  Result g;
  if (OSStatus s = connection_.exec("SELECT generation FROM kelto_keychains WHERE id = $1 FOR KEY SHARE",
                                   {Param::int64(keychainRow_)}, &g);
      s != errSecSuccess)
    return s;
  if (g.rows() != 1) return errSecInvalidItemRef;
  if (g.integer(0, 0) != generation_) {
    *stale = true;
    return errSecInteractionNotAllowed;
  }
  // The item locked first, then read by a statement of its own: a row
  // locking statement that waited for another change sees that change in
  // the locked row only, and would pair the new authenticator with the
  // attribute rows of before (its snapshot is from before the wait).
  Result locked;
  if (OSStatus s = connection_.exec("SELECT 1 FROM kelto_items WHERE id = $1 AND keychain = $2 FOR UPDATE",
                                    {Param::int64(id), Param::int64(keychainRow_)}, &locked);
      s != errSecSuccess)
    return s;
  if (locked.rows() == 0) return errSecInvalidItemRef;
  Result r;
  if (OSStatus s = connection_.exec(
          "SELECT i.service_index, i.account_index, i.secret, i.attribute_mac, a.tag, a.value FROM kelto_items i "
          "LEFT JOIN kelto_attributes a ON a.item = i.id WHERE i.id = $1 AND i.keychain = $2",
          {Param::int64(id), Param::int64(keychainRow_)}, &r);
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
  if (!attributeSetOf(*keys_, id, rows, &mac) || !equalBytes(mac, r.bytes(0, 3))) return errSecDecode;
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
      if (!keys_->openSecret(id, oldService, oldAccount, r.bytes(0, 2), &kept)) return errSecDecode;
      plain = kept;
    }
    if (!keys_->sealSecret(id, newService, newAccount, plain, &sealedSecret)) return errSecAllocate;
  }
  for (const auto& [tag, value] : values) {
    if (value.empty() && !isIdentityTag(tag)) {
      rows.erase(tag);
      if (OSStatus s = connection_.exec("DELETE FROM kelto_attributes WHERE item = $1 AND tag = $2",
                                        {Param::int64(id), tagParam(tag)});
          s != errSecSuccess)
        return s;
      continue;
    }
    Bytes& sealedValue = rows[tag];
    if (!keys_->sealAttribute(id, tag, value, &sealedValue)) return errSecAllocate;
    if (OSStatus s = connection_.exec(kUpsertAttribute, {Param::int64(id), tagParam(tag), Param::bytes(indexes[tag]),
                                                         Param::bytes(sealedValue)});
        s != errSecSuccess)
      return s;
  }
  if (!attributeSetOf(*keys_, id, rows, &mac)) return errSecAllocate;
  // The unique constraint refuses a (service, account) another item has.
  if (!sealedSecret.empty())
    return connection_.exec(
        "UPDATE kelto_items SET service_index = $1, account_index = $2, secret = $3, attribute_mac = $4 "
        "WHERE id = $5",
        {Param::bytes(newService), Param::bytes(newAccount), Param::bytes(sealedSecret), Param::bytes(mac),
         Param::int64(id)});
  return connection_.exec("UPDATE kelto_items SET attribute_mac = $1 WHERE id = $2",
                         {Param::bytes(mac), Param::int64(id)});
}

OSStatus PostgresStore::doSetItem(const AttributeValues& values, std::span<const std::uint8_t> secret,
                                  const Bytes& creationDate, ItemId* id, bool* added) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  AttributeValues newItem = values;
  newItem.try_emplace(kSecCreationDateItemAttr, creationDate);
  BlindIndexes indexes;
  for (const auto& [tag, value] : newItem)
    if (!keys_->blindIndex(tag, value, &indexes[tag])) return errSecAllocate;
  bool stale = false, replaced = false;
  ItemId owner = 0;
  std::vector<Bytes> sealed;
  Digest mac;
  // The lookup and the write in one transaction. The keychain's row is
  // locked as an add locks it (NO KEY UPDATE), so no add of the same service
  // and account comes between them and the id is taken in order, and the
  // owner row FOR UPDATE, as a change locks it.
  OSStatus status = connection_.transaction([&]() REQUIRES(mutex_) -> OSStatus {
    stale = replaced = false;
    owner = 0;
    Result k;
    if (OSStatus s = connection_.exec("SELECT generation FROM kelto_keychains WHERE id = $1 FOR NO KEY UPDATE",
                                      {Param::int64(keychainRow_)}, &k);
        s != errSecSuccess)
      return s;
    if (k.rows() != 1) return errSecNoSuchKeychain;  // deleted by another client
    if (k.integer(0, 0) != generation_) {
      stale = true;
      return errSecInteractionNotAllowed;
    }
    Result o;
    if (OSStatus s = connection_.exec(
            "SELECT id FROM kelto_items WHERE keychain = $1 AND service_index = $2 AND account_index = $3 FOR UPDATE",
            {Param::int64(keychainRow_), Param::bytes(indexes[kSecServiceItemAttr]),
             Param::bytes(indexes[kSecAccountItemAttr])},
            &o);
        s != errSecSuccess)
      return s;
    if (o.rows() == 1) {
      owner = o.integer(0, 0);
      replaced = true;
      return changeItemInTransaction(owner, values, indexes, &secret, &stale);
    }
    Result n;
    if (OSStatus s = connection_.exec("SELECT nextval(pg_get_serial_sequence('kelto_items', 'id'))", {}, &n);
        s != errSecSuccess)
      return s;
    owner = n.integer(0, 0);
    Connection::Statement insert;
    if (OSStatus s = insertStatement(owner, newItem, indexes, secret, sealed, mac, &insert); s != errSecSuccess)
      return s;
    return connection_.exec(insert.sql, insert.params);
  });
  if (status == errSecIO && connection_.lastSqlState() == "23503") return errSecNoSuchKeychain;
  if (stale) return sameGeneration(-1);
  if (status != errSecSuccess) return status;
  *id = owner;
  *added = !replaced;
  return errSecSuccess;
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
