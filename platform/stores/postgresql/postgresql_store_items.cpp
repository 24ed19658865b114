// The PostgreSQL store: items (the do... calls of the store front door).
#include "platform/stores/postgresql/postgresql_store.h"

#include "platform/stores/postgresql/postgresql_item_rows.h"

#include "platform/stores/sealed/sealed_password_sources.h"
#include "platform/stores/postgresql/postgresql_schema.h"
#include "platform/stores/postgresql/postgresql_store_rows.h"
#include "platform/stores/store_module_host.h"

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <utility>

namespace kelto::platform::postgresql {

// ---- Named rows and authenticators -------------------------------------------------------

bool parseNamedRows(std::span<const std::uint8_t> bytes, std::vector<NamedRowBytes>* rows) {
  rows->clear();
  std::size_t at = 0;
  auto field = [&](Bytes* out) {
    if (bytes.size() - at < 4) return false;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | bytes[at++];
    if (bytes.size() - at < n) return false;
    out->assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return true;
  };
  while (at < bytes.size()) {
    NamedRowBytes row;
    if (!field(&row.nameIndex) || !field(&row.valueIndex) || !field(&row.name) || !field(&row.value)) return false;
    rows->push_back(std::move(row));
  }
  return true;
}

bool attributesAuthentic(ItemKeys& keys, std::int64_t item, const ItemState& stored) {
  Digest mac;
  if (stored.macVersion == 2) {
    // Not written since the tables' version 3: the tag rows' M, and no
    // named row can belong to it.
    return stored.named.empty() && attributeSetOf(keys, item, stored.rows, &mac) &&
           equalBytes(mac, stored.attributeMac);
  }
  sealed::ItemContents contents;
  for (const auto& [tag, value] : stored.rows) contents.rows.push_back({tag, value});
  for (const auto& n : stored.named) contents.named.push_back({n.nameIndex, n.name, n.value});
  contents.sharesServiceAndAccount = stored.shares;
  return keys.itemAuthenticator(item, std::move(contents), &mac) && equalBytes(mac, stored.attributeMac);
}

bool secretBound(ItemKeys& keys, std::int64_t item, const ItemState& stored) {
  if (stored.macVersion == 2) return true;
  Digest binding;
  return keys.secretBinding(item, stored.attributeMac, stored.secret, &binding) && equalBytes(binding, stored.itemMac);
}

bool authenticatorsOf(ItemKeys& keys, std::int64_t item, const ItemState& stored, Digest* attributeMac,
                      Digest* itemMac) {
  sealed::ItemContents contents;
  for (const auto& [tag, value] : stored.rows) contents.rows.push_back({tag, value});
  for (const auto& n : stored.named) contents.named.push_back({n.nameIndex, n.name, n.value});
  contents.sharesServiceAndAccount = stored.shares;
  return keys.itemAuthenticator(item, std::move(contents), attributeMac) &&
         keys.secretBinding(item, *attributeMac, stored.secret, itemMac);
}

bool sealNamedRows(ItemKeys& keys, std::int64_t item, const NamedAttributes& named, std::vector<NamedRowBytes>* rows) {
  rows->clear();
  for (const auto& [name, value] : named) {
    NamedRowBytes row;
    BlindIndex nameIndex, valueIndex;
    if (!keys.namedIndexes(name, value, &nameIndex, &valueIndex)) return false;
    row.nameIndex.assign(nameIndex.begin(), nameIndex.end());
    row.valueIndex.assign(valueIndex.begin(), valueIndex.end());
    const std::span<const std::uint8_t> nameBytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    if (!keys.sealNamed(item, sealed::kNamedNameSlot, row.nameIndex, nameBytes, &row.name) ||
        !keys.sealNamed(item, sealed::kNamedValueSlot, row.nameIndex, value, &row.value))
      return false;
    rows->push_back(std::move(row));
  }
  return true;
}

OSStatus changedItemSet(ItemKeys& keys, bool isNull, std::span<const std::uint8_t> sealedSet, std::int64_t item,
                        std::span<const std::uint8_t> out, std::span<const std::uint8_t> in,
                        std::optional<Bytes>* next) {
  next->reset();
  if (isNull) return errSecSuccess;
  Digest set{};
  if (!keys.openItemSet(sealedSet, &set)) {
    module_host::noteFailureDetail(kItemSetDamage);
    return errSecDecode;
  }
  for (std::span<const std::uint8_t> authenticator : {out, in}) {
    if (authenticator.empty()) continue;
    Digest entry;
    if (!keys.itemSetEntry(item, authenticator, &entry)) return errSecAllocate;
    sealed::xorInto(set, entry);
  }
  Bytes sealedNext;
  if (!keys.sealItemSet(set, &sealedNext)) return errSecAllocate;
  *next = std::move(sealedNext);
  return errSecSuccess;
}

// ---- Items ---------------------------------------------------------------------------------

namespace {
// Adds that take the row's lock first after one found another client's
// change (see PostgresStore::lockedAdds_).
constexpr int kLockedAddsAfterAnother = 8;
}  // namespace

OSStatus PostgresStore::doAddItem(const AttributeValues& given, std::span<const std::uint8_t> secret, ItemId* id) {
  return doAddItemWithOptions(given, AddOptions{}, secret, id);
}

OSStatus PostgresStore::doAddItemWithOptions(const AttributeValues& given, const AddOptions& options,
                                             std::span<const std::uint8_t> secret, ItemId* id) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  AttributeValues values = given;
  values.try_emplace(kSecServiceItemAttr);  // an absent identity tag is an empty value
  values.try_emplace(kSecAccountItemAttr);
  BlindIndexes indexes;
  for (const auto& [tag, value] : values)
    if (!keys_->blindIndex(tag, value, &indexes[tag])) return errSecAllocate;

  // Item ids increase in the order adds commit, so a reader paging by id
  // never passes an id that commits later below its cursor. (A sequence
  // alone hands out ids in order but lets adds commit out of it.) So an id
  // is only ever taken under the keychain row's lock, and used while no
  // other change of the keychain committed since it was taken: every id
  // committed in the keychain before is below it, every one after above.
  //
  // One round trip when this client made the keychain's last change (an
  // add of ours took the next id and left the row as nextAdd_ has it): the
  // item is sealed under that id and written in one statement, which locks
  // the row and writes only if the row is still as we left it.
  std::optional<NextAdd> known = std::exchange(nextAdd_, std::nullopt);
  if (known && known->id != 0 && lockedAdds_ == 0) {
    InsertData data;
    Connection::Statement insert;
    if (OSStatus status =
            insertStatement(known->id, values, indexes, options, secret, known->state, data, &insert);
        status != errSecSuccess)
      return status;
    Result r;
    OSStatus status = connection_.execCommitted(insert.sql, insert.params, &r);
    if (status == errSecIO && connection_.lastSqlState() == "23503") return errSecNoSuchKeychain;
    if (status != errSecSuccess) return status;
    bool inserted = false, moved = false;
    if (OSStatus s = insertAnswer(r, data, &inserted, &moved); s != errSecSuccess) return s;
    if (!moved) {
      if (!inserted) return errSecDuplicateItem;  // the pair is held
      *id = known->id;
      return errSecSuccess;
    }
    // Another client changed the keychain meanwhile: nothing was written;
    // this add and the next ones take the lock first, until one finds the
    // row as our previous add left it.
    lockedAdds_ = kLockedAddsAfterAnother;
  } else if (lockedAdds_ > 0) {
    --lockedAdds_;
  }

  // Two round trips: BEGIN with the lock, the row and an id; the item with
  // COMMIT. NO KEY UPDATE: it does not wait for the key-share locks other
  // statements take on the row. The CTE's row comes only once locked, so the
  // id is taken under the lock.
  const std::int64_t generation = generation_;
  bool stale = false;
  ItemId newId = 0;
  const Connection::Statement takeId{
      "WITH locked AS MATERIALIZED (SELECT id, generation, change_count, item_set FROM kelto_keychains "
      "WHERE id = $1 FOR NO KEY UPDATE) SELECT nextval(pg_get_serial_sequence('kelto_items', 'id')), generation, "
      "item_set, change_count FROM locked",
      {Param::int64(keychainRow_)}};
  Result idResult, answer;
  // The sealed values, the authenticators and the row as read live here
  // while the statement's parameters point at them.
  InsertData data;
  KeychainState state;
  OSStatus status = connection_.pipelinedTransaction(
      takeId, &idResult,
      [&](const Result& r, Connection::Statement* insert) REQUIRES(mutex_) -> OSStatus {
        if (r.rows() != 1) return errSecNoSuchKeychain;  // deleted by another client
        // Read under the row's lock: a password change committed before it
        // means these keys must seal nothing.
        if (r.integer(0, 1) != generation) {
          stale = true;
          return errSecInteractionNotAllowed;
        }
        newId = r.integer(0, 0);
        // The row as it is now (read under its lock): the insert writes the
        // set with this item's entry in.
        state.generation = generation;
        state.setIsNull = r.isNull(0, 2);
        state.set.assign(r.bytes(0, 2).begin(), r.bytes(0, 2).end());
        state.changeCount = r.integer(0, 3);
        // Whether another client changed the keychain since our previous
        // add: if not, the next add is one round trip again.
        if (known) {
          const bool same = known->state.changeCount == state.changeCount && known->state.setIsNull == state.setIsNull &&
                            known->state.set == state.set;
          lockedAdds_ = same ? 0 : std::max(lockedAdds_, kLockedAddsAfterAnother);
        }
        data = InsertData{};
        return insertStatement(newId, values, indexes, options, secret, state, data, insert);
      },
      &answer);
  // The keychain's row went away under us (deleted by another client).
  if (status == errSecIO && connection_.lastSqlState() == "23503") return errSecNoSuchKeychain;
  if (stale) return sameGeneration(-1);
  if (status != errSecSuccess) return status;
  bool inserted = false, moved = false;
  if (OSStatus s = insertAnswer(answer, data, &inserted, &moved); s != errSecSuccess) return s;
  if (moved) {  // cannot be, under the lock
    nextAdd_.reset();
    return errSecIO;
  }
  if (!inserted) return errSecDuplicateItem;  // the pair is held
  *id = newId;
  return errSecSuccess;
}

OSStatus PostgresStore::insertStatement(ItemId newId, const AttributeValues& values, BlindIndexes& indexes,
                                       const AddOptions& options, std::span<const std::uint8_t> secret,
                                       const KeychainState& state, InsertData& data, Connection::Statement* insert) {
  const BlindIndex& service = indexes[kSecServiceItemAttr];
  const BlindIndex& account = indexes[kSecAccountItemAttr];
  const bool shares = options.allowSameServiceAndAccount;
  std::vector<Bytes>& sealed = data.sealed;
  sealed.assign(values.size() + 1, Bytes{});
  // The id is bound into every sealed value of the item.
  if (!keys_->sealSecret(newId, service, account, secret, &sealed[0])) return errSecAllocate;
  ItemState item;
  item.shares = shares;
  std::vector<std::int32_t> tags;
  std::vector<Bytes> valueIndexes, sealedValues;
  std::size_t slot = 1;
  for (const auto& [tag, value] : values) {
    if (value.empty() && !isIdentityTag(tag)) continue;  // never written reads as empty
    Bytes& sealedValue = sealed[slot++];
    if (!keys_->sealAttribute(newId, tag, value, &sealedValue)) return errSecAllocate;
    item.rows[tag] = sealedValue;
    tags.push_back(static_cast<std::int32_t>(tag));
    valueIndexes.emplace_back(indexes[tag].begin(), indexes[tag].end());
    sealedValues.push_back(sealedValue);
  }
  if (!sealNamedRows(*keys_, newId, options.named, &data.named)) return errSecAllocate;
  item.named = data.named;
  item.secret = sealed[0];
  if (!authenticatorsOf(*keys_, newId, item, &data.mac, &data.binding)) return errSecAllocate;
  if (OSStatus status = changedItemSet(*keys_, state.setIsNull, state.set, newId, {}, data.binding, &data.nextSet);
      status != errSecSuccess)
    return status;
  data.tags = int4Array(tags);
  data.valueIndexes = byteaArray(valueIndexes);
  data.values = byteaArray(sealedValues);
  std::vector<Bytes> nameIndexes, namedValueIndexes, names, namedValues;
  for (const auto& row : data.named) {
    nameIndexes.push_back(row.nameIndex);
    namedValueIndexes.push_back(row.valueIndex);
    names.push_back(row.name);
    namedValues.push_back(row.value);
  }
  data.nameIndexes = byteaArray(nameIndexes);
  data.namedValueIndexes = byteaArray(namedValueIndexes);
  data.names = byteaArray(names);
  data.namedValues = byteaArray(namedValues);
  insert->params = {Param::int64(newId),
                    Param::int64(keychainRow_),
                    Param::bytes(service),
                    Param::bytes(account),
                    Param::bytes(sealed[0]),
                    Param::bytes(data.mac),
                    Param::int32(shares ? 1 : 0),
                    Param::bytes(data.binding),
                    Param::int64(state.generation),
                    Param::int64(state.changeCount),
                    state.setIsNull ? Param::nullBytes() : Param::bytes(state.set),
                    data.nextSet ? Param::bytes(*data.nextSet) : Param::nullBytes(),
                    Param::int4Array(data.tags),
                    Param::byteaArray(data.valueIndexes),
                    Param::byteaArray(data.values),
                    Param::byteaArray(data.nameIndexes),
                    Param::byteaArray(data.namedValueIndexes),
                    Param::byteaArray(data.names),
                    Param::byteaArray(data.namedValues),
                    // An id for the next add only when that add will use it
                    // (a sequence's number is written ahead to its log).
                    Param::int32(lockedAdds_ == 0 ? 1 : 0)};
  // The row locked first (k), or not at all when another client holds the
  // lock (SKIP LOCKED: that client is changing the keychain, so the row
  // will not be `state`; a caller that took the lock before holds it
  // itself); the writes only when it is still `state` (ok). A row changed by a commit after this statement's snapshot was
  // taken is read here as it is now, and then differs, so the pair check,
  // which reads the snapshot, always sees every add committed before the
  // row was as `state` has it.
  insert->sql =
      "WITH k AS MATERIALIZED (SELECT generation, change_count, item_set FROM kelto_keychains WHERE id = $2 "
      "FOR NO KEY UPDATE SKIP LOCKED), "
      "ok AS MATERIALIZED (SELECT 1 FROM k WHERE generation = $9 AND change_count = $10 AND "
      "item_set IS NOT DISTINCT FROM $11), "
      "item AS (INSERT INTO kelto_items (id, keychain, service_index, account_index, secret, "
      "attribute_mac, shares_pair, mac_version, item_mac) SELECT $1, $2, $3, $4, $5, $6, $7 <> 0, 3, $8 FROM ok "
      "WHERE $7 <> 0 OR NOT EXISTS (SELECT 1 FROM kelto_items WHERE keychain = $2 AND service_index = $3 "
      "AND account_index = $4) RETURNING id), "
      "attrs AS (INSERT INTO kelto_attributes (item, tag, value_index, value) SELECT item.id, v.tag, "
      "v.value_index, v.value FROM item CROSS JOIN unnest($13::integer[], $14::bytea[], $15::bytea[]) "
      "AS v(tag, value_index, value)), "
      "named AS (INSERT INTO kelto_named_attributes (item, name_index, value_index, name, value) SELECT "
      "item.id, v.name_index, v.value_index, v.name, v.value FROM item CROSS JOIN "
      "unnest($16::bytea[], $17::bytea[], $18::bytea[], $19::bytea[]) AS v(name_index, value_index, name, value)), "
      "bump AS (UPDATE kelto_keychains SET change_count = change_count + 1, item_set = $12 "
      "WHERE id = $2 AND EXISTS (SELECT 1 FROM item) RETURNING change_count) "
      "SELECT (SELECT count(*) FROM item), (SELECT count(*) FROM ok), coalesce(k.generation, s.generation), "
      "(SELECT change_count FROM bump), "
      "CASE WHEN $20 <> 0 AND EXISTS (SELECT 1 FROM ok) THEN nextval(pg_get_serial_sequence('kelto_items', 'id')) "
      "END "
      "FROM kelto_keychains s LEFT JOIN k ON true WHERE s.id = $2";
  return errSecSuccess;
}

OSStatus PostgresStore::insertAnswer(const Result& r, const InsertData& data, bool* inserted, bool* moved) {
  nextAdd_.reset();
  *inserted = *moved = false;
  if (r.rows() != 1) return errSecNoSuchKeychain;  // deleted by another client
  if (OSStatus status = sameGeneration(r.integer(0, 2)); status != errSecSuccess) return status;
  if (r.integer(0, 1) != 1) {
    *moved = true;
    return errSecSuccess;
  }
  *inserted = r.integer(0, 0) == 1;
  // The row as this statement left it, and the id it took for our next add.
  NextAdd next;
  next.state.generation = generation_;
  if (*inserted) {
    next.state.changeCount = r.integer(0, 3);
    next.state.setIsNull = !data.nextSet;
    if (data.nextSet) next.state.set = *data.nextSet;
  } else {
    // Nothing written: the row is as the statement found it, which is the
    // state the statement was given (its parameters 10 and 11).
    return errSecSuccess;
  }
  if (r.isNull(0, 3)) return errSecSuccess;
  next.id = r.isNull(0, 4) ? 0 : r.integer(0, 4);  // none when the next add takes the lock anyway
  nextAdd_ = std::move(next);
  return errSecSuccess;
}

OSStatus PostgresStore::doFindItems(const FoldedQuery& query, ItemId after, std::size_t limit,
                                    std::vector<ItemId>* ids) {
  return doFindItemsNamed(query, {}, after, limit, ids);
}

OSStatus PostgresStore::doFindItemsNamed(const FoldedQuery& query, const NamedAttributes& match, ItemId after,
                                         std::size_t limit, std::vector<ItemId>* ids) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  return findLocked(query, match, after, limit, ids, nullptr);
}

OSStatus PostgresStore::doFindFirst(const FoldedQuery& query, ItemId* id, SecureBytes* secret) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  std::vector<ItemId> ids;
  if (OSStatus status = findLocked(query, {}, 0, 1, &ids, secret); status != errSecSuccess) return status;
  if (!ids.empty()) *id = ids.front();
  return errSecSuccess;
}

OSStatus PostgresStore::findLocked(const FoldedQuery& query, const NamedAttributes& match, ItemId after,
                                   std::size_t limit, std::vector<ItemId>* ids, SecureBytes* secret) {
  if (limit == 0 || query.contradictory) return errSecSuccess;
  // The text depends only on which tags are asked for and how many named
  // pairs; every value is a parameter. Parameters point into `indexes` and
  // `namedIndexes`.
  std::vector<BlindIndex> indexes, namedIndexes;
  std::vector<Param> params{Param::int64(keychainRow_), Param::int64(after)};
  // The keychain's generation in the same statement (one row, with a null id
  // when nothing matches): blind indexes of stale keys would find nothing.
  // With `secret`, the found item's secret comes in the same statement: one
  // snapshot, so it is the secret of an item that matched.
  const char* columns = secret != nullptr ? "i.id, i.service_index, i.account_index, i.secret, i.mac_version, "
                                            "i.attribute_mac, i.item_mac"
                                          : "i.id";
  std::string sql = std::string("SELECT k.generation, f.* FROM kelto_keychains k LEFT JOIN LATERAL (SELECT ") + columns +
                    " FROM kelto_items i WHERE i.keychain = $1 AND i.id > $2";
  if (OSStatus status = searchConditions(query, match, indexes, namedIndexes, &params, &sql); status != errSecSuccess)
    return status;
  auto next = [&] { return "$" + std::to_string(params.size() + 1); };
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
  if (secret != nullptr && !ids->empty()) {
    // The secret, and that it is the one bound to the item's attributes.
    ItemState state;
    state.macVersion = r.integer(0, 5);
    auto copy = [](std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); };
    state.secret = copy(r.bytes(0, 4));
    state.attributeMac = copy(r.bytes(0, 6));
    state.itemMac = copy(r.bytes(0, 7));
    if (!keys_->openSecret(ids->front(), r.bytes(0, 2), r.bytes(0, 3), r.bytes(0, 4), secret) ||
        !secretBound(*keys_, ids->front(), state)) {
      ids->clear();
      *secret = SecureBytes();
      return errSecDecode;
    }
  }
  return errSecSuccess;
}

OSStatus PostgresStore::readItemLocked(ItemId id, Result* r, ItemState* stored) {
  // One statement: one snapshot of the item, its attributes and its named rows.
  if (OSStatus status = connection_.exec(
          std::string("SELECT i.service_index, i.account_index, a.tag, a.value_index, a.value, i.attribute_mac, "
                      "k.generation, i.mac_version, i.shares_pair::integer, i.item_mac, i.secret, ") +
              kNamedRowsOfItem +
              " FROM kelto_items i JOIN kelto_keychains k ON k.id = i.keychain "
              "LEFT JOIN kelto_attributes a ON a.item = i.id WHERE i.id = $1 AND i.keychain = $2",
          {Param::int64(id), Param::int64(keychainRow_)}, r);
      status != errSecSuccess)
    return status;
  if (r->rows() == 0) return errSecInvalidItemRef;
  if (OSStatus status = sameGeneration(r->integer(0, 6)); status != errSecSuccess) return status;
  auto copy = [](std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); };
  stored->macVersion = r->integer(0, 7);
  stored->shares = r->integer(0, 8) != 0;
  stored->attributeMac = copy(r->bytes(0, 5));
  stored->itemMac = copy(r->bytes(0, 9));
  stored->secret = copy(r->bytes(0, 10));
  for (int row = 0; row < r->rows(); ++row)
    if (!r->isNull(row, 2))
      stored->rows[static_cast<SecKeychainAttrType>(static_cast<std::uint32_t>(r->integer(row, 2)))] =
          copy(r->bytes(row, 4));
  if (!parseNamedRows(r->bytes(0, 11), &stored->named)) return errSecDecode;
  // The rows must be the set the item holds: a tag flipped to another code,
  // a row deleted or one brought back is damage, not an empty or stale value.
  return attributesAuthentic(*keys_, id, *stored) ? errSecSuccess : errSecDecode;
}

OSStatus PostgresStore::doCopyNamedAttributes(ItemId id, NamedAttributes* named) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  Result r;
  ItemState stored;
  if (OSStatus status = readItemLocked(id, &r, &stored); status != errSecSuccess) return status;
  for (const auto& row : stored.named) {
    SecureBytes name, value;
    if (!keys_->openNamed(id, sealed::kNamedNameSlot, row.nameIndex, row.name, &name) ||
        !keys_->openNamed(id, sealed::kNamedValueSlot, row.nameIndex, row.value, &value))
      return errSecDecode;
    const std::string text(name.begin(), name.end());
    // Both indexes must be the name's and the pair's: one copied from another
    // row would make searches find the wrong item.
    BlindIndex nameIndex, valueIndex;
    if (!keys_->namedIndexes(text, value, &nameIndex, &valueIndex)) return errSecAllocate;
    if (!equalBytes(nameIndex, row.nameIndex) || !equalBytes(valueIndex, row.valueIndex)) return errSecDecode;
    (*named)[text] = Bytes(value.begin(), value.end());
  }
  return errSecSuccess;
}

OSStatus PostgresStore::doCopyAttributes(ItemId id, std::span<const SecKeychainAttrType> tags,
                                         std::vector<Bytes>* values) {
  return doCopyItem(id, tags, values, nullptr);
}

OSStatus PostgresStore::doCopyItem(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values,
                                   SecureBytes* secret) {
  return doCopyItemWithNamed(id, tags, values, nullptr, secret);
}

OSStatus PostgresStore::doCopyItemWithNamed(ItemId id, std::span<const SecKeychainAttrType> tags,
                                            std::vector<Bytes>* values, NamedAttributes* named, SecureBytes* secret) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  // One statement: one snapshot of the item, its secret, its attributes and
  // its named rows (which its authenticator covers).
  static constexpr const char* kItemFrom =
      "FROM kelto_items i JOIN kelto_keychains k ON k.id = i.keychain "
      "LEFT JOIN kelto_attributes a ON a.item = i.id WHERE i.id = $1 AND i.keychain = $2";
  // (The secret comes on every row; it is small next to a round trip.)
  Result r;
  if (OSStatus status = connection_.exec(
          secret != nullptr
              ? std::string("SELECT i.service_index, i.account_index, a.tag, a.value_index, a.value, "
                            "i.attribute_mac, k.generation, i.mac_version, i.shares_pair::integer, i.item_mac, ") +
                    kNamedRowsOfItem + ", i.secret " + kItemFrom
              : std::string("SELECT i.service_index, i.account_index, a.tag, a.value_index, a.value, "
                            "i.attribute_mac, k.generation, i.mac_version, i.shares_pair::integer, i.item_mac, ") +
                    kNamedRowsOfItem + " " + kItemFrom,
          {Param::int64(id), Param::int64(keychainRow_)}, &r);
      status != errSecSuccess)
    return status;
  if (r.rows() == 0) return errSecInvalidItemRef;
  if (OSStatus status = sameGeneration(r.integer(0, 6)); status != errSecSuccess) return status;
  auto copy = [](std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); };
  StoredItem item{copy(r.bytes(0, 0)), copy(r.bytes(0, 1)), copy(r.bytes(0, 5)), std::nullopt, {}};
  item.macVersion = r.integer(0, 7);
  item.shares = r.integer(0, 8) != 0;
  item.itemMac = copy(r.bytes(0, 9));
  if (!parseNamedRows(r.bytes(0, 10), &item.named)) return errSecDecode;
  if (secret != nullptr) item.secret = copy(r.bytes(0, 11));
  for (int row = 0; row < r.rows(); ++row)
    if (!r.isNull(row, 2)) item.attributes.push_back({r.integer(row, 2), copy(r.bytes(row, 3)), copy(r.bytes(row, 4))});
  if (OSStatus status = readItem(*keys_, id, item, tags, values, secret); status != errSecSuccess) return status;
  if (named == nullptr) return errSecSuccess;
  // The rows the authenticator was just checked over.
  if (OSStatus status = openNamedRows(*keys_, id, item.named, named); status != errSecSuccess) {
    values->clear();
    if (secret != nullptr) secret->clear();
    return status;
  }
  return errSecSuccess;
}

OSStatus PostgresStore::doModifyItem(ItemId id, const AttributeValues& values,
                                     const std::span<const std::uint8_t>* secret) {
  return changeItem(id, values, secret, nullptr);
}

OSStatus PostgresStore::doModifyItemWithNamed(ItemId id, const AttributeValues& values,
                                              const std::span<const std::uint8_t>* secret,
                                              const NamedAttributes& named) {
  return changeItem(id, values, secret, &named);
}

OSStatus PostgresStore::doSetNamedAttributes(ItemId id, const NamedAttributes& named, const AttributeValues& values) {
  return changeItem(id, values, nullptr, &named);
}

struct PostgresStore::ChangeData {
  KeychainState found;  // the keychain's row as read under its lock
  ItemState stored;     // the item as read, then as it will be written
  Bytes oldAuthenticator;
  Bytes newService, newAccount;
  Digest mac{}, binding{};
  std::optional<Bytes> nextSet;
  Bytes goneTags, tags, valueIndexes, values, nameIndexes, namedValueIndexes, names, namedValues;
};

OSStatus PostgresStore::changeItem(ItemId id, const AttributeValues& values, const std::span<const std::uint8_t>* secret,
                                   const NamedAttributes* named) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  BlindIndexes indexes;
  for (const auto& [tag, value] : values)
    if (!keys_->blindIndex(tag, value, &indexes[tag])) return errSecAllocate;
  // Two round trips: BEGIN with the rows locked and the item read; every
  // write with COMMIT.
  bool stale = false;
  std::optional<NextAdd> known = std::exchange(nextAdd_, std::nullopt);
  ChangeData data;
  const Connection::Statement lockRows = lockItemStatement(id);
  Result locked, answer;
  OSStatus status = connection_.pipelinedTransaction(
      lockRows, &locked,
      [&](const Result& r, Connection::Statement* write) REQUIRES(mutex_) -> OSStatus {
        stale = false;
        data = ChangeData{};
        bool fresh = false;
        OSStatus s = lockedItemAnswer(id, r, secret, &stale, &fresh, &data);
        if (s == errSecSuccess && !fresh) {
          // Read again under the locks now held: this snapshot has every change.
          Result again;
          data = ChangeData{};
          if (s = connection_.exec(lockRows.sql, lockRows.params, &again); s != errSecSuccess) return s;
          s = lockedItemAnswer(id, again, secret, &stale, &fresh, &data);
          if (s == errSecSuccess && !fresh) s = errSecIO;
        }
        if (s != errSecSuccess) return s;
        return changeStatement(id, values, indexes, secret, named, data, write);
      },
      &answer);
  if (stale) return sameGeneration(-1);
  if (status != errSecSuccess) return status;
  if (status = changeAnswer(answer); status != errSecSuccess) return status;
  keepNextAdd(std::move(known), data.found, data.nextSet);
  return errSecSuccess;
}

void PostgresStore::keepNextAdd(std::optional<NextAdd> known, const KeychainState& found,
                                const std::optional<Bytes>& written) {
  nextAdd_.reset();
  if (!known || known->state.generation != found.generation || known->state.changeCount != found.changeCount ||
      known->state.setIsNull != found.setIsNull || known->state.set != found.set || found.setIsNull == written.has_value())
    return;
  known->state.changeCount = found.changeCount + 1;
  if (written) known->state.set = *written;
  nextAdd_ = std::move(known);
}

Connection::Statement PostgresStore::lockItemStatement(ItemId id) {
  // The keychain's row first, as an add takes it (FOR NO KEY UPDATE): the
  // check that a pair is free and the change count are then one change at
  // a time per keychain, and a password change (which locks the row before
  // the items) never deadlocks with it. Then the item's row (FOR UPDATE).
  // A locked row is read as last committed, the other rows as of the
  // statement's start: `fresh` says whether the keychain's row was the same
  // at both (every change of an item moves the row's count or generation),
  // so whether the item's rows read are the ones under the lock.
  return {std::string("WITH k AS MATERIALIZED (SELECT generation, item_set, change_count FROM kelto_keychains "
                      "WHERE id = $2 FOR NO KEY UPDATE), "
                      "t AS MATERIALIZED (SELECT id, service_index, account_index, attribute_mac, mac_version, "
                      "shares_pair, item_mac, secret FROM kelto_items WHERE id = $1 AND keychain = $2 "
                      "AND EXISTS (SELECT 1 FROM k) FOR UPDATE) "
                      "SELECT k.generation, k.item_set, k.change_count, "
                      "(SELECT count(*) FROM kelto_keychains s WHERE s.id = $2 AND s.generation = k.generation "
                      "AND s.change_count = k.change_count), "
                      "i.id, i.service_index, i.account_index, i.attribute_mac, i.mac_version, "
                      "i.shares_pair::integer, i.item_mac, i.secret, ") +
              kNamedRowsOfItem +
              ", a.tag, a.value FROM k LEFT JOIN t i ON true LEFT JOIN kelto_attributes a ON a.item = i.id",
          {Param::int64(id), Param::int64(keychainRow_)}};
}

OSStatus PostgresStore::lockedItemAnswer(ItemId id, const Result& r, const std::span<const std::uint8_t>* secret,
                                         bool* stale, bool* fresh, ChangeData* data) {
  *stale = *fresh = false;
  if (r.rows() == 0) return errSecInvalidItemRef;  // the keychain was deleted
  if (r.integer(0, 0) != generation_) {
    *stale = true;
    return errSecInteractionNotAllowed;
  }
  if (r.isNull(0, 4)) return errSecInvalidItemRef;
  *fresh = r.integer(0, 3) == 1;
  auto copy = [](std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); };
  data->found.generation = r.integer(0, 0);
  data->found.setIsNull = r.isNull(0, 1);
  data->found.set = copy(r.bytes(0, 1));
  data->found.changeCount = r.integer(0, 2);
  ItemState& stored = data->stored;
  data->newService = copy(r.bytes(0, 5));
  data->newAccount = copy(r.bytes(0, 6));
  stored.attributeMac = copy(r.bytes(0, 7));
  stored.macVersion = r.integer(0, 8);
  stored.shares = r.integer(0, 9) != 0;
  stored.itemMac = copy(r.bytes(0, 10));
  stored.secret = copy(r.bytes(0, 11));
  for (int row = 0; row < r.rows(); ++row)
    if (!r.isNull(row, 13))
      stored.rows[static_cast<SecKeychainAttrType>(static_cast<std::uint32_t>(r.integer(row, 13)))] =
          copy(r.bytes(row, 14));
  if (!*fresh) return errSecSuccess;  // read again before anything is checked
  if (!parseNamedRows(r.bytes(0, 12), &stored.named)) return errSecDecode;
  // The item as stored must authenticate before it is changed: a damaged
  // item is not made whole by a modification; nor is a secret put back
  // from an older copy, unless this change replaces it.
  if (!attributesAuthentic(*keys_, id, stored)) return errSecDecode;
  if (secret == nullptr && !secretBound(*keys_, id, stored)) return errSecDecode;
  data->oldAuthenticator = copy(setAuthenticatorOf(stored));
  return errSecSuccess;
}

OSStatus PostgresStore::changeStatement(ItemId id, const AttributeValues& values, BlindIndexes& indexes,
                                        const std::span<const std::uint8_t>* secret, const NamedAttributes* named,
                                        ChangeData& data, Connection::Statement* write) {
  ItemState& stored = data.stored;
  const Bytes oldService = data.newService, oldAccount = data.newAccount;
  if (auto it = indexes.find(kSecServiceItemAttr); it != indexes.end())
    data.newService.assign(it->second.begin(), it->second.end());
  if (auto it = indexes.find(kSecAccountItemAttr); it != indexes.end())
    data.newAccount.assign(it->second.begin(), it->second.end());
  const bool identityChanged = data.newService != oldService || data.newAccount != oldAccount;
  if (secret != nullptr || identityChanged) {
    // The secret's associated data holds the identity, so a new identity
    // reseals it; an old secret that does not open stays as it was.
    SecureBytes kept;
    std::span<const std::uint8_t> plain;
    if (secret != nullptr) {
      plain = *secret;
    } else {
      if (!keys_->openSecret(id, oldService, oldAccount, stored.secret, &kept)) return errSecDecode;
      plain = kept;
    }
    if (!keys_->sealSecret(id, data.newService, data.newAccount, plain, &stored.secret)) return errSecAllocate;
  }
  std::vector<std::int32_t> gone, tags;
  std::vector<Bytes> valueIndexes, sealedValues;
  for (const auto& [tag, value] : values) {
    if (value.empty() && !isIdentityTag(tag)) {  // never written reads as empty
      stored.rows.erase(tag);
      gone.push_back(static_cast<std::int32_t>(tag));
      continue;
    }
    Bytes& sealedValue = stored.rows[tag];
    if (!keys_->sealAttribute(id, tag, value, &sealedValue)) return errSecAllocate;
    tags.push_back(static_cast<std::int32_t>(tag));
    valueIndexes.emplace_back(indexes[tag].begin(), indexes[tag].end());
    sealedValues.push_back(sealedValue);
  }
  std::vector<Bytes> nameIndexes, namedValueIndexes, names, namedValues;
  if (named != nullptr) {
    if (!sealNamedRows(*keys_, id, *named, &stored.named)) return errSecAllocate;
    for (const auto& row : stored.named) {
      nameIndexes.push_back(row.nameIndex);
      namedValueIndexes.push_back(row.valueIndex);
      names.push_back(row.name);
      namedValues.push_back(row.value);
    }
  }
  // Written from here on as the tables' version 3 has it (M3 and B).
  if (!authenticatorsOf(*keys_, id, stored, &data.mac, &data.binding)) return errSecAllocate;
  // The set of items: the item's old entry out, its new one in.
  if (OSStatus s = changedItemSet(*keys_, data.found.setIsNull, data.found.set, id, data.oldAuthenticator,
                                  data.binding, &data.nextSet);
      s != errSecSuccess)
    return s;
  data.goneTags = int4Array(gone);
  data.tags = int4Array(tags);
  data.valueIndexes = byteaArray(valueIndexes);
  data.values = byteaArray(sealedValues);
  data.nameIndexes = byteaArray(nameIndexes);
  data.namedValueIndexes = byteaArray(namedValueIndexes);
  data.names = byteaArray(names);
  data.namedValues = byteaArray(namedValues);
  // An item added beside a held pair may move onto another held one; the
  // check reads this statement's snapshot, taken under the keychain's lock,
  // so it sees every add committed before.
  const bool checkPair = identityChanged && !stored.shares;
  write->params = {Param::int64(id),
                   Param::int64(keychainRow_),
                   Param::bytes(data.newService),
                   Param::bytes(data.newAccount),
                   Param::bytes(stored.secret),
                   Param::bytes(data.mac),
                   Param::bytes(data.binding),
                   Param::int32(checkPair ? 1 : 0),
                   // A set still null (a keychain of before the tables'
                   // version 4) stays null.
                   data.nextSet ? Param::bytes(*data.nextSet) : Param::nullBytes(),
                   Param::int4Array(data.goneTags),
                   Param::int4Array(data.tags),
                   Param::byteaArray(data.valueIndexes),
                   Param::byteaArray(data.values),
                   Param::int32(named != nullptr ? 1 : 0),
                   Param::byteaArray(data.nameIndexes),
                   Param::byteaArray(data.namedValueIndexes),
                   Param::byteaArray(data.names),
                   Param::byteaArray(data.namedValues)};
  // Every write only when the pair is free (ok), so a held pair changes
  // nothing. The rows each write touches are apart from the others' (the
  // deleted tags and names are not the written ones).
  write->sql =
      "WITH ok AS MATERIALIZED (SELECT 1 WHERE $8 = 0 OR NOT EXISTS (SELECT 1 FROM kelto_items "
      "WHERE keychain = $2 AND service_index = $3 AND account_index = $4 AND id <> $1)), "
      "item AS (UPDATE kelto_items SET service_index = $3, account_index = $4, secret = $5, attribute_mac = $6, "
      "item_mac = $7, mac_version = 3 WHERE id = $1 AND keychain = $2 AND EXISTS (SELECT 1 FROM ok) RETURNING id), "
      "gone AS (DELETE FROM kelto_attributes WHERE item = $1 AND tag = ANY ($10::integer[]) "
      "AND EXISTS (SELECT 1 FROM ok)), "
      "attrs AS (INSERT INTO kelto_attributes (item, tag, value_index, value) SELECT $1, v.tag, v.value_index, "
      "v.value FROM ok CROSS JOIN unnest($11::integer[], $12::bytea[], $13::bytea[]) AS v(tag, value_index, value) "
      "ON CONFLICT (item, tag) DO UPDATE SET value_index = EXCLUDED.value_index, value = EXCLUDED.value), "
      "named_gone AS (DELETE FROM kelto_named_attributes WHERE $14 <> 0 AND item = $1 "
      "AND name_index <> ALL ($15::bytea[]) AND EXISTS (SELECT 1 FROM ok)), "
      "named AS (INSERT INTO kelto_named_attributes (item, name_index, value_index, name, value) SELECT $1, "
      "v.name_index, v.value_index, v.name, v.value FROM ok CROSS JOIN "
      "unnest($15::bytea[], $16::bytea[], $17::bytea[], $18::bytea[]) AS v(name_index, value_index, name, value) "
      "ON CONFLICT (item, name_index) DO UPDATE SET value_index = EXCLUDED.value_index, name = EXCLUDED.name, "
      "value = EXCLUDED.value), "
      "bump AS (UPDATE kelto_keychains SET change_count = change_count + 1, item_set = $9 "
      "WHERE id = $2 AND EXISTS (SELECT 1 FROM item) RETURNING 1) "
      "SELECT (SELECT count(*) FROM ok), (SELECT count(*) FROM item), (SELECT count(*) FROM bump)";
  return errSecSuccess;
}

OSStatus PostgresStore::changeAnswer(const Result& r) {
  if (r.rows() != 1) return errSecIO;
  if (r.integer(0, 0) != 1) return errSecDuplicateItem;  // the pair is held: nothing written
  // Both rows were locked by the change: they are there.
  if (r.integer(0, 1) != 1 || r.integer(0, 2) != 1) return errSecIO;
  return errSecSuccess;
}

OSStatus PostgresStore::changeItemInTransaction(ItemId id, const AttributeValues& values, BlindIndexes& indexes,
                                                const std::span<const std::uint8_t>* secret,
                                                const NamedAttributes* named, bool* stale, KeychainState* found,
                                                std::optional<Bytes>* written) {
  written->reset();
  ChangeData data;
  const Connection::Statement lockRows = lockItemStatement(id);
  Result r;
  if (OSStatus s = connection_.exec(lockRows.sql, lockRows.params, &r); s != errSecSuccess) return s;
  bool fresh = false;
  if (OSStatus s = lockedItemAnswer(id, r, secret, stale, &fresh, &data); s != errSecSuccess) return s;
  // The caller took the keychain's lock in an earlier statement of the
  // transaction: this statement's snapshot has every change before it.
  if (!fresh) return errSecIO;
  *found = data.found;
  Connection::Statement write;
  if (OSStatus s = changeStatement(id, values, indexes, secret, named, data, &write); s != errSecSuccess) return s;
  Result answer;
  if (OSStatus s = connection_.exec(write.sql, write.params, &answer); s != errSecSuccess) return s;
  if (OSStatus s = changeAnswer(answer); s != errSecSuccess) return s;
  *written = data.nextSet;
  return errSecSuccess;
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
  InsertData data;
  nextAdd_.reset();
  // The lookup and the write in one transaction. The keychain's row is
  // locked as an add locks it (NO KEY UPDATE), so no add of the same service
  // and account comes between them and the id is taken in order, and the
  // owner row FOR UPDATE, as a change locks it. Of several items of the pair
  // the earliest is the one replaced, as a lookup finds it.
  OSStatus status = connection_.transaction([&]() REQUIRES(mutex_) -> OSStatus {
    stale = replaced = false;
    owner = 0;
    nextAdd_.reset();
    Result k;
    if (OSStatus s = connection_.exec(
            "SELECT generation, item_set, change_count FROM kelto_keychains WHERE id = $1 FOR NO KEY UPDATE",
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
            "SELECT id FROM kelto_items WHERE keychain = $1 AND service_index = $2 AND account_index = $3 "
            "ORDER BY id LIMIT 1 FOR UPDATE",
            {Param::int64(keychainRow_), Param::bytes(indexes[kSecServiceItemAttr]),
             Param::bytes(indexes[kSecAccountItemAttr])},
            &o);
        s != errSecSuccess)
      return s;
    if (o.rows() == 1) {
      owner = o.integer(0, 0);
      replaced = true;
      KeychainState found;
      std::optional<Bytes> written;
      return changeItemInTransaction(owner, values, indexes, &secret, nullptr, &stale, &found, &written);
    }
    Result n;
    if (OSStatus s = connection_.exec("SELECT nextval(pg_get_serial_sequence('kelto_items', 'id'))", {}, &n);
        s != errSecSuccess)
      return s;
    owner = n.integer(0, 0);
    KeychainState state;
    state.generation = generation_;
    state.setIsNull = k.isNull(0, 1);
    state.set.assign(k.bytes(0, 1).begin(), k.bytes(0, 1).end());
    state.changeCount = k.integer(0, 2);
    data = InsertData{};
    Connection::Statement insert;
    if (OSStatus s = insertStatement(owner, newItem, indexes, AddOptions{}, secret, state, data, &insert);
        s != errSecSuccess)
      return s;
    Result answer;
    if (OSStatus s = connection_.exec(insert.sql, insert.params, &answer); s != errSecSuccess) return s;
    bool inserted = false, moved = false;
    if (OSStatus s = insertAnswer(answer, data, &inserted, &moved); s != errSecSuccess) return s;
    return inserted && !moved ? errSecSuccess : errSecIO;
  });
  if (status != errSecSuccess || replaced) nextAdd_.reset();  // only an add that committed leaves its next id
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
                           "(SELECT generation FROM kelto_keychains WHERE id = $2), mac_version, attribute_mac, "
                           "item_mac FROM kelto_items WHERE id = $1 AND keychain = $2",
                           {Param::int64(id), Param::int64(keychainRow_)}, &r);
      status != errSecSuccess)
    return status;
  if (r.rows() != 1) return errSecInvalidItemRef;
  if (OSStatus status = sameGeneration(r.integer(0, 3)); status != errSecSuccess) return status;
  if (!keys_->openSecret(id, r.bytes(0, 0), r.bytes(0, 1), r.bytes(0, 2), secret)) return errSecDecode;
  // The secret must be the one bound to the item's attributes: an older one
  // put back is damage, not a stale answer.
  ItemState stored;
  stored.macVersion = r.integer(0, 4);
  auto mac = r.bytes(0, 5), itemMac = r.bytes(0, 6), sealedSecret = r.bytes(0, 2);
  stored.attributeMac.assign(mac.begin(), mac.end());
  stored.itemMac.assign(itemMac.begin(), itemMac.end());
  stored.secret.assign(sealedSecret.begin(), sealedSecret.end());
  if (!secretBound(*keys_, id, stored)) {
    *secret = SecureBytes();
    return errSecDecode;
  }
  return errSecSuccess;
}

OSStatus PostgresStore::doDeleteItem(ItemId id) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  // Two round trips: the keychain's row locked (as every change locks it,
  // so the set of items is changed by one writer at a time) with its
  // generation and set, and the item's row locked with its authenticator
  // (a locked row is read as last committed); then the delete with the set
  // that has the item's entry out, and COMMIT. The attributes go with the
  // item (ON DELETE CASCADE).
  const Connection::Statement lockRows{
      std::string("WITH k AS MATERIALIZED (SELECT generation, item_set, change_count FROM kelto_keychains "
                  "WHERE id = $2 FOR NO KEY UPDATE), "
                  "t AS MATERIALIZED (SELECT ") +
          kSetAuthenticator +
          " AS authenticator FROM kelto_items i WHERE i.id = $1 AND i.keychain = $2 AND EXISTS (SELECT 1 FROM k) "
          "FOR UPDATE) SELECT k.generation, k.item_set, t.authenticator, k.change_count FROM k LEFT JOIN t ON true",
      {Param::int64(id), Param::int64(keychainRow_)}};
  Result locked, deleted;
  bool stale = false, missing = false;
  std::optional<NextAdd> known = std::exchange(nextAdd_, std::nullopt);
  KeychainState found;
  std::optional<Bytes> nextSet;
  OSStatus status = connection_.pipelinedTransaction(
      lockRows, &locked,
      [&](const Result& r, Connection::Statement* remove) REQUIRES(mutex_) -> OSStatus {
        stale = missing = false;
        // The keychain was deleted, or the item is not there.
        if (r.rows() != 1 || r.isNull(0, 2)) {
          missing = true;
          return errSecInvalidItemRef;
        }
        // A client whose keys are stale deletes nothing until it unlocked
        // again, as for every other change.
        if (r.integer(0, 0) != generation_) {
          stale = true;
          return errSecInteractionNotAllowed;
        }
        if (OSStatus s = changedItemSet(*keys_, r.isNull(0, 1), r.bytes(0, 1), id, r.bytes(0, 2), {}, &nextSet);
            s != errSecSuccess)
          return s;
        found.generation = r.integer(0, 0);
        found.setIsNull = r.isNull(0, 1);
        found.set.assign(r.bytes(0, 1).begin(), r.bytes(0, 1).end());
        found.changeCount = r.integer(0, 3);
        remove->params = {Param::int64(id), Param::int64(keychainRow_)};
        remove->sql =
            "WITH d AS (DELETE FROM kelto_items WHERE id = $1 AND keychain = $2 RETURNING 1), "
            "u AS (UPDATE kelto_keychains SET change_count = change_count + 1";
        if (nextSet) {
          remove->params.push_back(Param::bytes(*nextSet));
          remove->sql += ", item_set = $3";
        }
        remove->sql += " WHERE id = $2 AND EXISTS (SELECT 1 FROM d)) SELECT count(*) FROM d";
        return errSecSuccess;
      },
      &deleted);
  if (stale) return sameGeneration(-1);
  if (missing) return errSecInvalidItemRef;
  if (status != errSecSuccess) return status;
  if (deleted.rows() != 1 || deleted.integer(0, 0) != 1) return errSecInvalidItemRef;
  keepNextAdd(std::move(known), found, nextSet);
  return errSecSuccess;
}

OSStatus PostgresStore::verifyItemSet() {
  base::MutexLock lock(mutex_);
  if (OSStatus status = ready(); status != errSecSuccess) return status;
  // One statement: the set and every item's authenticator in one snapshot.
  Result r;
  if (OSStatus status = connection_.exec(
          std::string("SELECT k.generation, k.item_set, i.id, ") + kSetAuthenticator +
              " FROM kelto_keychains k LEFT JOIN kelto_items i ON i.keychain = k.id WHERE k.id = $1",
          {Param::int64(keychainRow_)}, &r);
      status != errSecSuccess)
    return status;
  if (r.rows() == 0) return errSecSuccess;  // the keychain was deleted: nothing was listed
  if (OSStatus status = sameGeneration(r.integer(0, 0)); status != errSecSuccess) return status;
  if (r.isNull(0, 1)) return errSecSuccess;  // made before the tables' version 4, not filled yet
  Digest stored{}, computed{};
  if (!keys_->openItemSet(r.bytes(0, 1), &stored)) {
    module_host::noteFailureDetail(kItemSetDamage);
    return errSecDecode;
  }
  for (int row = 0; row < r.rows(); ++row) {
    if (r.isNull(row, 2)) continue;  // no items
    Digest entry;
    if (!keys_->itemSetEntry(r.integer(row, 2), r.bytes(row, 3), &entry)) return errSecAllocate;
    sealed::xorInto(computed, entry);
  }
  if (equalBytes(stored, computed)) return errSecSuccess;
  module_host::noteFailureDetail(kItemSetDamage);
  return errSecDecode;
}

OSStatus PostgresStore::verify(VerifyReport* report) {
  *report = VerifyReport{};
  std::vector<ItemId> ids;
  {
    base::MutexLock lock(mutex_);
    if (OSStatus status = ready(); status != errSecSuccess) return status;
    Result r;
    if (OSStatus status = connection_.exec(
            "SELECT k.generation, i.id FROM kelto_keychains k LEFT JOIN kelto_items i ON i.keychain = k.id "
            "WHERE k.id = $1 ORDER BY i.id",
            {Param::int64(keychainRow_)}, &r);
        status != errSecSuccess)
      return status;
    if (r.rows() == 0) return errSecNoSuchKeychain;
    if (OSStatus status = sameGeneration(r.integer(0, 0)); status != errSecSuccess) return status;
    for (int row = 0; row < r.rows(); ++row)
      if (!r.isNull(row, 1)) ids.push_back(r.integer(row, 1));
  }
  const std::vector<SecKeychainAttrType> everyTag(std::begin(kGenericPasswordSchema), std::end(kGenericPasswordSchema));
  for (ItemId id : ids) {
    // Each item as the ordinary reads see it, in one statement each: every
    // value opened beside its index, the rows against the authenticator,
    // the secret against its binding, then the named rows.
    std::vector<Bytes> values;
    SecureBytes secret;
    std::string kind;
    OSStatus status = doCopyItem(id, everyTag, &values, &secret);
    if (status == errSecDecode) {
      kind = "its rows, values or secret do not authenticate (edited, moved from another item or put back on "
             "the server)";
    } else if (status == errSecSuccess) {
      NamedAttributes named;
      status = doCopyNamedAttributes(id, &named);
      if (status == errSecDecode) kind = "its named attributes do not open or their indexes are not their own";
    }
    if (status == errSecInvalidItemRef) continue;  // deleted by a client meanwhile
    if (status != errSecSuccess && status != errSecDecode) return status;
    ++report->itemsChecked;
    if (kind.empty()) continue;
    VerifyFinding finding;
    finding.id = id;
    finding.kind = std::move(kind);
    // Its name, where the value itself still opens (the damage may be
    // elsewhere in the item).
    base::MutexLock lock(mutex_);
    if (OSStatus s = ready(); s != errSecSuccess) return s;
    Result rows;
    if (connection_.exec("SELECT tag, value FROM kelto_attributes WHERE item = $1 AND tag IN ($2, $3)",
                         {Param::int64(id), tagParam(kSecServiceItemAttr), tagParam(kSecAccountItemAttr)},
                         &rows) == errSecSuccess) {
      for (int row = 0; row < rows.rows(); ++row) {
        const auto tag = static_cast<SecKeychainAttrType>(static_cast<std::uint32_t>(rows.integer(row, 0)));
        SecureBytes plain;
        if (!keys_->openAttribute(id, tag, rows.bytes(row, 1), &plain)) continue;
        (tag == kSecServiceItemAttr ? finding.service : finding.account) = std::string(plain.begin(), plain.end());
      }
    }
    report->damaged.push_back(std::move(finding));
  }
  // The set of items as a whole: one deleted or put back behind the
  // keychain's back leaves every remaining item whole, but not the set.
  OSStatus status = verifyItemSet();
  if (status == errSecDecode) {
    report->damaged.push_back({0, std::nullopt, std::nullopt, kItemSetDamage});
  } else if (status != errSecSuccess) {
    return status;
  }
  return errSecSuccess;
}

OSStatus PostgresStore::fillItemSet() {
  return connection_.transaction([&]() REQUIRES(mutex_) -> OSStatus {
    Result k;
    if (OSStatus s = connection_.exec(
            "SELECT generation, item_set IS NULL FROM kelto_keychains WHERE id = $1 FOR NO KEY UPDATE",
            {Param::int64(keychainRow_)}, &k);
        s != errSecSuccess)
      return s;
    // Filled by another client meanwhile, or keys of another generation.
    if (k.rows() != 1 || k.bytes(0, 1).empty() || k.bytes(0, 1)[0] == 0 || k.integer(0, 0) != generation_)
      return errSecSuccess;
    Result items;
    if (OSStatus s = connection_.exec(std::string("SELECT i.id, ") + kSetAuthenticator +
                                          " FROM kelto_items i WHERE i.keychain = $1",
                                      {Param::int64(keychainRow_)}, &items);
        s != errSecSuccess)
      return s;
    Digest set{};
    for (int row = 0; row < items.rows(); ++row) {
      Digest entry;
      if (!keys_->itemSetEntry(items.integer(row, 0), items.bytes(row, 1), &entry)) return errSecAllocate;
      sealed::xorInto(set, entry);
    }
    Bytes sealedSet;
    if (!keys_->sealItemSet(set, &sealedSet)) return errSecAllocate;
    return connection_.exec("UPDATE kelto_keychains SET item_set = $1 WHERE id = $2",
                            {Param::bytes(sealedSet), Param::int64(keychainRow_)});
  });
}

}  // namespace kelto::platform::postgresql

namespace kelto::platform::postgresql {

OSStatus PostgresStore::changeStamp(std::uint64_t* stamp) {
  base::MutexLock lock(mutex_);
  Result r;
  // By name: no key is needed, and a keychain made again under the name
  // starts anew.
  OSStatus status = connection_.exec("SELECT change_count, generation FROM kelto_keychains WHERE name = $1",
                                     {Param::text(parsed_.keychain)}, &r);
  if (status == errSecIO && connection_.lastSqlState() == "42P01") return errSecNoSuchKeychain;  // no tables yet
  if (status != errSecSuccess) return status;
  if (r.rows() != 1) return errSecNoSuchKeychain;
  // A password change moves the generation; every other change the count.
  *stamp = static_cast<std::uint64_t>(r.integer(0, 0)) + (static_cast<std::uint64_t>(r.integer(0, 1)) << 40);
  return errSecSuccess;
}

}  // namespace kelto::platform::postgresql
