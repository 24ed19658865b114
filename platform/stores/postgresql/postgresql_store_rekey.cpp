// The PostgreSQL store: a password change rotates the data key, resealing
// every item in one transaction under the keychain row's lock.
#include "platform/stores/postgresql/postgresql_store.h"

#include "platform/stores/sealed/sealed_password_sources.h"
#include "platform/stores/postgresql/postgresql_schema.h"
#include "platform/stores/postgresql/postgresql_store_rows.h"
#include "platform/stores/store_module_host.h"

#include <climits>
#include <map>
#include <set>

namespace kelto::platform::postgresql {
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
    if (OSStatus status = rotateKeys(header, parsed_.keychain, oldPassword, newPassword, &next, &oldKeys, &newKeys);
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
    identity_ = sessionIdentity(newKeys->keychainId(), parsed_.keychain);
    sessionCache_.forget(*identity_);
    sessionCache_.keep(*identity_, newKeys->dataKey());
    keys_ = std::move(newKeys);
    nextAdd_.reset();
    keychainRow_ = row;
    generation_ = generation + 1;
    return errSecSuccess;
  }
  return errSecIO;  // the header kept changing under us
}

OSStatus PostgresStore::rewriteItems(std::int64_t keychainRow, ItemKeys& oldKeys, ItemKeys& newKeys) {
  struct Item {
    std::int64_t id;
    Bytes service, account;
    ItemState stored;
  };
  std::int64_t after = 0;
  // The set of items as the old keys have it, recomputed, and under the new ones.
  Digest oldSet{}, newSet{};
  for (;;) {
    Result items;
    if (OSStatus s = connection_.exec(
            std::string("SELECT i.id, i.service_index, i.account_index, i.secret, i.attribute_mac, i.mac_version, "
                        "i.shares_pair::integer, i.item_mac, ") +
                kNamedRowsOfItem + " FROM kelto_items i WHERE i.keychain = $1 AND i.id > $2 ORDER BY i.id LIMIT 512",
            {Param::int64(keychainRow), Param::int64(after)}, &items);
        s != errSecSuccess)
      return s;
    if (items.rows() == 0) break;
    std::map<std::int64_t, Item> batch;
    auto copy = [](std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); };
    for (int i = 0; i < items.rows(); ++i) {
      const std::int64_t id = items.integer(i, 0);
      Item item{id, copy(items.bytes(i, 1)), copy(items.bytes(i, 2)), {}};
      item.stored.secret = copy(items.bytes(i, 3));
      item.stored.attributeMac = copy(items.bytes(i, 4));
      item.stored.macVersion = items.integer(i, 5);
      item.stored.shares = items.integer(i, 6) != 0;
      item.stored.itemMac = copy(items.bytes(i, 7));
      if (!parseNamedRows(items.bytes(i, 8), &item.stored.named)) return errSecDecode;
      batch[id] = std::move(item);
    }
    const std::int64_t first = batch.begin()->first, last = batch.rbegin()->first;
    // Each page moves forward, or the rewrite stops: a server handing back
    // an id at or below the last one would start the same page for ever.
    if (first <= after) return errSecDecode;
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
      it->second.stored.rows[tag] = copy(attributes.bytes(i, 2));
    }
    for (auto& [id, item] : batch) {
      // A damaged item is refused, not laundered under the new key.
      if (!attributesAuthentic(oldKeys, id, item.stored) || !secretBound(oldKeys, id, item.stored)) return errSecDecode;
      Digest entry;
      if (!oldKeys.itemSetEntry(id, setAuthenticatorOf(item.stored), &entry)) return errSecAllocate;
      sealed::xorInto(oldSet, entry);
      SecureBytes secret;
      if (!oldKeys.openSecret(id, item.service, item.account, item.stored.secret, &secret)) return errSecDecode;
      // The named rows, opened and resealed (new indexes: new index key).
      NamedAttributes named;
      for (const auto& row : item.stored.named) {
        SecureBytes name, value;
        if (!oldKeys.openNamed(id, sealed::kNamedNameSlot, row.nameIndex, row.name, &name) ||
            !oldKeys.openNamed(id, sealed::kNamedValueSlot, row.nameIndex, row.value, &value))
          return errSecDecode;
        named[std::string(name.begin(), name.end())] = Bytes(value.begin(), value.end());
      }
      ItemState next;
      next.shares = item.stored.shares;
      if (!sealNamedRows(newKeys, id, named, &next.named)) return errSecAllocate;
      std::map<SecKeychainAttrType, std::pair<BlindIndex, Bytes>> resealed;
      for (const auto& [tag, value] : item.stored.rows) {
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
      next.rows = newRows;
      Digest newMac, binding;
      if (!newKeys.sealSecret(id, service, account, secret, &next.secret) ||
          !authenticatorsOf(newKeys, id, next, &newMac, &binding))
        return errSecAllocate;
      Digest newEntry;
      if (!newKeys.itemSetEntry(id, binding, &newEntry)) return errSecAllocate;
      sealed::xorInto(newSet, newEntry);
      if (OSStatus s = connection_.exec(
              "UPDATE kelto_items SET service_index = $1, account_index = $2, secret = $3, attribute_mac = $4, "
              "item_mac = $5, mac_version = 3 WHERE id = $6",
              {Param::bytes(service), Param::bytes(account), Param::bytes(next.secret), Param::bytes(newMac),
               Param::bytes(binding), Param::int64(id)});
          s != errSecSuccess)
        return s;
      if (!next.named.empty() || !item.stored.named.empty()) {
        if (OSStatus s = connection_.exec("DELETE FROM kelto_named_attributes WHERE item = $1", {Param::int64(id)});
            s != errSecSuccess)
          return s;
        for (const auto& row : next.named)
          if (OSStatus s = connection_.exec(
                  "INSERT INTO kelto_named_attributes (item, name_index, value_index, name, value) "
                  "VALUES ($1, $2, $3, $4, $5)",
                  {Param::int64(id), Param::bytes(row.nameIndex), Param::bytes(row.valueIndex), Param::bytes(row.name),
                   Param::bytes(row.value)});
              s != errSecSuccess)
            return s;
      }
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
  // The stored set must be the items' (under the row's lock, which the
  // rotation holds): one deleted or put back is refused, not laundered under
  // the new key. A keychain of before the tables' version 4 gets its set here.
  Result k;
  if (OSStatus s = connection_.exec("SELECT item_set FROM kelto_keychains WHERE id = $1", {Param::int64(keychainRow)}, &k);
      s != errSecSuccess)
    return s;
  if (k.rows() != 1) return errSecNoSuchKeychain;
  if (!k.isNull(0, 0)) {
    Digest stored{};
    if (!oldKeys.openItemSet(k.bytes(0, 0), &stored) || !equalBytes(stored, oldSet)) {
      module_host::noteFailureDetail(kItemSetDamage);
      return errSecDecode;
    }
  }
  Bytes sealedSet;
  if (!newKeys.sealItemSet(newSet, &sealedSet)) return errSecAllocate;
  return connection_.exec("UPDATE kelto_keychains SET item_set = $1 WHERE id = $2",
                          {Param::bytes(sealedSet), Param::int64(keychainRow)});
}

}  // namespace kelto::platform::postgresql
