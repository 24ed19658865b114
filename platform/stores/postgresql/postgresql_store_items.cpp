// The PostgreSQL store: items (the do... calls of the store front door).
#include "platform/stores/postgresql/postgresql_store.h"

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
