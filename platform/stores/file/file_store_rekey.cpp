// The file store: rewriting the keychain under a new data key, in one
// transaction. A password change rotates the data key (rewriteItems reseals
// every value, blind index and attribute-set authenticator, then writes the
// new header), and the first unlock of a version 1 or 2 file with its
// password upgrades it the same way (upgrade), its schema moved first. A kill at any moment leaves the old
// file or the new one: SQLite rolls an unfinished transaction back.
#include "platform/stores/file/file_store.h"

#include "platform/last_status.h"
#include "platform/stores/file/file_store_statements.h"

namespace kelto::platform {

using namespace filestore;
using sqlite::StatementScope;
using sqlite::Transaction;

OSStatus FileStore::upgrade(std::span<const std::uint8_t> password, const Header& old,
                            std::span<const std::uint8_t> dataKey) {
  // A new data key, as for a password change: the upgrade reseals every
  // value anyway (the version is in every associated data).
  Header next;
  SecureBytes newKey;
  if (OSStatus status = makeHeader(password, old.keychainId, old.kdf, &next, &newKey); status != errSecSuccess)
    return status;
  std::unique_ptr<KeySchedule> oldKeys = KeySchedule::fromDataKey(dataKey);
  std::unique_ptr<KeySchedule> newKeys = KeySchedule::fromDataKey(newKey);
  if (!oldKeys || !newKeys) return errSecAllocate;
  {
    base::MutexLock lock(mutex_);
    if (!db_.isOpen()) return errSecNoSuchKeychain;
    // Whatever ends the transaction other than its commit, the connection is
    // opened again afterwards, as what the file then is.
    bool reopen = true;
    OSStatus status = errSecSuccess;
    {
      Transaction transaction(db_, Transaction::Kind::Write);
      status = [&]() REQUIRES(mutex_) -> OSStatus {
        if (int rc = transaction.begin(); rc != sqlite::kOk) return failed(rc);
        sqlite::Statement pragma;
        if (int rc = pragma.prepare(db_, "PRAGMA user_version"); rc != sqlite::kOk) return failed(rc);
        if (int rc = pragma.step(); rc != sqlite::kRow) return failed(rc);
        const std::int64_t version = pragma.columnInt(0);
        pragma = sqlite::Statement();
        if (version != static_cast<std::int64_t>(old.formatVersion)) return kUpgradedElsewhere;
        Header now;
        if (OSStatus s = readHeader(&now); s != errSecSuccess) return s;
        if (now.digest != old.digest) return kUpgradedElsewhere;
        if (int rc = db_.exec(upgradeSchemaSql(old.formatVersion).c_str()); rc != sqlite::kOk) return failed(rc);
        // The statements of the new schema, inside the transaction.
        auto statements = std::make_unique<Statements>();
        cachedStatements_.clear();
        statements->prepare(db_, kFormatVersion);
        statements_ = std::move(statements);
        // The rewrite reads the named rows and the item set of the new schema.
        formatVersion_ = kFormatVersion;
        if (OSStatus s = rewriteItems(*oldKeys, old, *newKeys, next); s != errSecSuccess) return s;
        std::string pragmaSql = "PRAGMA user_version = " + std::to_string(kFormatVersion);
        if (int rc = db_.exec(pragmaSql.c_str()); rc != sqlite::kOk) return failed(rc);
        if (int rc = transaction.commit(); rc != sqlite::kOk) return failed(rc);
        reopen = false;
        return errSecSuccess;
      }();
    }
    if (reopen) {
      closeFile();
      return status;
    }
    formatVersion_ = kFormatVersion;
    keys_ = std::move(newKeys);
    keychainId_ = next.keychainId;
    headerDigest_ = next.digest;
    sourcesGaveWrongPassword_ = false;
  }
  sessionCache_.forget(next.keychainId);
  sessionCache_.keep(next.keychainId, newKey);
  return errSecSuccess;
}

OSStatus FileStore::writeHeader(const Header& h) {
  sqlite::Statement& s = statements_->updateHeader;
  StatementScope scope(s);
  s.bindInt(1, h.formatVersion);
  s.bindInt(2, h.kdf.memoryKiB);
  s.bindInt(3, h.kdf.iterations);
  s.bindInt(4, h.kdf.parallelism);
  s.bindBlob(5, h.salt);
  s.bindBlob(6, h.passwordCheck);
  s.bindBlob(7, h.wrappedKey);
  s.bindBlob(8, h.digest);
  s.bindBlob(9, h.keyCommitment);
  int rc = s.step();
  return rc == sqlite::kDone ? errSecSuccess : failed(rc);
}

OSStatus FileStore::checkTree() {
  // quick_check reads every page of every tree (order of keys, free lists,
  // cell sizes) but not each index against its table: damage a rewrite could
  // trip over, at the cost of one read of the file.
  sqlite::Statement check;
  if (int rc = check.prepare(db_, "PRAGMA quick_check"); rc != sqlite::kOk) return failed(rc);
  int rc = check.step();
  if (rc != sqlite::kRow) return failed(rc);
  const std::string first = check.columnText(0);
  if (first == "ok") return errSecSuccess;
  noteFailureDetail("the keychain's file is damaged (" + first + "); it is left as it is");
  return errSecDecode;
}

OSStatus FileStore::rewriteItems(KeySchedule& oldKeys, const Header& oldHeader, KeySchedule& newKeys,
                                 const Header& newHeader) {
  // Rewriting a damaged tree could loop or spread the damage: checked first.
  if (OSStatus status = checkTree(); status != errSecSuccess) return status;
  const std::uint32_t oldVersion = oldHeader.formatVersion;
  const KeychainId& id = newHeader.keychainId;
  // Every row changes, and the indexes change at random places: a page cache
  // of 64 MiB for the rewrite (back to SQLite's default after it) keeps
  // SQLite from reading the same index pages again and again.
  db_.exec("PRAGMA cache_size = -65536");
  struct CacheBack {
    sqlite::Database& db;
    ~CacheBack() { db.exec("PRAGMA cache_size = -2000"); }
  } cacheBack{db_};
  sqlite::Statement selectItems, updateItem, updateAttribute;
  // (The upgrade has added shares_pair, 0 for every item, before the rewrite.)
  const char* itemsSql = oldVersion >= 2
                             ? "SELECT id, service_index, account_index, secret, attribute_mac, shares_pair, item_mac FROM items "
                               "WHERE id > ? ORDER BY id LIMIT 512"
                             : "SELECT id, service_index, account_index, secret, NULL, shares_pair, NULL FROM items "
                               "WHERE id > ? ORDER BY id LIMIT 512";
  // What the old item set and the items as they were stored made: a set
  // that did not match stays one that does not match.
  bool oldSetIntact = true;
  std::int64_t oldChangeCount = 0;
  if (oldVersion >= 3) {
    Digest stored{}, computed{};
    SecureBytes plain;
    sqlite::Statement& s = statements_->selectItemSet;
    {
      StatementScope scope(s);
      int rc = s.step();
      if (rc != sqlite::kRow && rc != sqlite::kDone) return failed(rc);
      oldSetIntact = rc == sqlite::kRow &&
                     oldKeys.unseal(s.columnBlob(1), itemSetAssociatedData(oldVersion, oldHeader.keychainId), &plain) &&
                     plain.size() == stored.size();
      if (rc == sqlite::kRow) oldChangeCount = s.columnInt(0);
    }
    if (oldSetIntact) {
      std::copy(plain.begin(), plain.end(), stored.begin());
      if (OSStatus status = computeItemSet(oldKeys, &computed); status != errSecSuccess) return status;
      oldSetIntact = constantTimeEqual(stored, computed);
    }
  }
  Digest newSet{};
  sqlite::Statement updateNamed;
  if (int rc = updateNamed.prepare(db_, "UPDATE named_attributes SET name_index = ?, value_index = ?, name = ?, "
                                        "value = ? WHERE item = ? AND name_index = ?");
      rc != sqlite::kOk)
    return failed(rc);
  if (int rc = selectItems.prepare(db_, itemsSql); rc != sqlite::kOk) return failed(rc);
  if (int rc = updateItem.prepare(db_, "UPDATE items SET service_index = ?, account_index = ?, secret = ?, "
                                       "attribute_mac = ? WHERE id = ?");
      rc != sqlite::kOk)
    return failed(rc);
  if (int rc = updateAttribute.prepare(db_, "UPDATE attributes SET value_index = ?, value = ? WHERE item = ? AND tag = ?");
      rc != sqlite::kOk)
    return failed(rc);
  struct Item {
    ItemId id;
    Bytes service, account, secret, mac;
    bool shares = false;
    Bytes binding;  // version 3's item authenticator
  };
  struct Row {
    std::uint32_t tag;
    Bytes index, sealed;
  };
  ItemId after = 0;
  for (;;) {
    std::vector<Item> batch;
    {
      StatementScope scope(selectItems);
      selectItems.bindInt(1, after);
      int rc;
      while ((rc = selectItems.step()) == sqlite::kRow) {
        auto blob = [&](int c) {
          auto b = selectItems.columnBlob(c);
          return Bytes(b.begin(), b.end());
        };
        batch.push_back({selectItems.columnInt(0), blob(1), blob(2), blob(3), blob(4), selectItems.columnInt(5) != 0, blob(6)});
      }
      if (rc != sqlite::kDone) return failed(rc);
    }
    if (batch.empty()) break;
    // Each page moves forward, or the rewrite stops: a damaged tree handing
    // back an earlier id would start the same page again for ever.
    for (const Item& item : batch) {
      if (item.id <= after) {
        noteFailureDetail("the keychain's items came out of order (item " + std::to_string(item.id) + " after " +
                          std::to_string(after) + "): its file is damaged");
        return errSecDecode;
      }
      after = item.id;
    }
    for (Item& item : batch) {
      std::vector<Row> rows;
      {
        sqlite::Statement& s = statements_->selectAttributes;
        StatementScope scope(s);
        s.bindInt(1, item.id);
        int rc;
        while ((rc = s.step()) == sqlite::kRow) {
          auto a = s.columnBlob(1), b = s.columnBlob(2);
          rows.push_back({static_cast<std::uint32_t>(s.columnInt(0)), Bytes(a.begin(), a.end()), Bytes(b.begin(), b.end())});
        }
        if (rc != sqlite::kDone) return failed(rc);
      }
      // A set that does not authenticate keeps its old authenticator, which
      // does not verify under the new keys either: damage stays damage.
      bool setIntact = true, bindingIntact = true;
      std::vector<NamedRowData> named;
      if (oldVersion >= 3) {
        if (OSStatus status = readNamedRows(item.id, &named); status != errSecSuccess) return status;
        ItemContents old;
        for (const Row& r : rows) old.rows.push_back({r.tag, r.sealed});
        for (const auto& n : named) old.named.push_back({n.nameIndex, n.name, n.value});
        old.sharesServiceAndAccount = item.shares;
        Digest mac;
        setIntact = itemAuthenticator(oldKeys, id, item.id, std::move(old), &mac) && constantTimeEqual(mac, item.mac);
        Digest binding;
        bindingIntact = itemSecretBinding(oldKeys, id, item.id, item.mac, item.secret, &binding) &&
                        constantTimeEqual(binding, item.binding);
      } else if (oldVersion >= 2) {
        std::vector<AttributeRow> view;
        for (const Row& r : rows) view.push_back({r.tag, r.sealed});
        Digest mac;
        setIntact = attributeSetAuthenticator(oldKeys, id, item.id, view, &mac) && constantTimeEqual(mac, item.mac);
      }
      Bytes newService, newAccount;
      bool identityOpened = true;
      std::vector<AttributeRow> newView;
      for (Row& r : rows) {
        SecureBytes plain;
        BlindIndex index;
        const bool opens =
            oldKeys.unseal(r.sealed, attributeAssociatedData(oldVersion, oldHeader.keychainId, item.id, r.tag), &plain) &&
            oldKeys.blindIndex(r.tag, plain, &index) && constantTimeEqual(index, r.index);
        if (opens) {
          if (!newKeys.blindIndex(r.tag, plain, &index) ||
              !newKeys.seal(plain, attributeAssociatedData(kFormatVersion, id, item.id, r.tag), &r.sealed))
            return errSecAllocate;
          r.index.assign(index.begin(), index.end());
          StatementScope scope(updateAttribute);
          updateAttribute.bindBlob(1, r.index);
          updateAttribute.bindBlob(2, r.sealed);
          updateAttribute.bindInt(3, item.id);
          updateAttribute.bindInt(4, r.tag);
          if (int rc = updateAttribute.step(); rc != sqlite::kDone) return failed(rc);
        }
        if (r.tag == kSecServiceItemAttr) {
          identityOpened = identityOpened && opens;
          newService = r.index;
        } else if (r.tag == kSecAccountItemAttr) {
          identityOpened = identityOpened && opens;
          newAccount = r.index;
        }
        newView.push_back({r.tag, r.sealed});
      }
      Bytes secret = item.secret;
      if (identityOpened && !newService.empty() && !newAccount.empty()) {
        SecureBytes plain;
        if (oldKeys.unseal(item.secret,
                           secretAssociatedData(oldVersion, oldHeader.keychainId, item.id, item.service, item.account),
                           &plain) &&
            !newKeys.seal(plain, secretAssociatedData(kFormatVersion, id, item.id, newService, newAccount), &secret))
          return errSecAllocate;
      } else {
        newService = item.service;  // the identity does not open: the item stays as damaged as it was
        newAccount = item.account;
      }
      // Named rows (version 3 on) resealed as the tag rows are.
      for (NamedRowData& n : named) {
        SecureBytes name, value;
        BlindIndex nameIndex, valueIndex;
        const bool opens =
            oldKeys.unseal(n.name, namedAssociatedData(oldVersion, oldHeader.keychainId, item.id, kNamedNameSlot, n.nameIndex), &name) &&
            oldKeys.unseal(n.value, namedAssociatedData(oldVersion, oldHeader.keychainId, item.id, kNamedValueSlot, n.nameIndex), &value);
        if (!opens) continue;  // stays as damaged as it was
        const std::string text(name.begin(), name.end());
        const Bytes oldNameIndex = n.nameIndex;
        if (!newKeys.blindIndex(kNamedNameSlot, name, &nameIndex) || !namedValueIndex(newKeys, text, value, &valueIndex) ||
            !newKeys.seal(name, namedAssociatedData(kFormatVersion, id, item.id, kNamedNameSlot, nameIndex), &n.name) ||
            !newKeys.seal(value, namedAssociatedData(kFormatVersion, id, item.id, kNamedValueSlot, nameIndex), &n.value))
          return errSecAllocate;
        n.nameIndex.assign(nameIndex.begin(), nameIndex.end());
        n.valueIndex.assign(valueIndex.begin(), valueIndex.end());
        StatementScope scope(updateNamed);
        updateNamed.bindBlob(1, n.nameIndex);
        updateNamed.bindBlob(2, n.valueIndex);
        updateNamed.bindBlob(3, n.name);
        updateNamed.bindBlob(4, n.value);
        updateNamed.bindInt(5, item.id);
        updateNamed.bindBlob(6, oldNameIndex);
        if (int rc = updateNamed.step(); rc != sqlite::kDone) return failed(rc);
      }
      Bytes mac = item.mac;
      if (setIntact) {
        Digest computed;
        ItemContents contents;
        contents.rows = newView;
        for (const auto& n : named) contents.named.push_back({n.nameIndex, n.name, n.value});
        contents.sharesServiceAndAccount = item.shares;
        if (!itemAuthenticator(newKeys, id, item.id, std::move(contents), &computed)) {
          mac.clear();  // two rows of one tag: no authenticator verifies
        } else {
          mac.assign(computed.begin(), computed.end());
        }
      }
      StatementScope scope(updateItem);
      updateItem.bindBlob(1, newService);
      updateItem.bindBlob(2, newAccount);
      updateItem.bindBlob(3, secret);
      updateItem.bindBlob(4, mac);
      updateItem.bindInt(5, item.id);
      int rc = updateItem.step();
      if ((rc & 0xff) == sqlite::kConstraint) return errSecDecode;  // two damaged items claiming one identity
      if (rc != sqlite::kDone) return failed(rc);
      // The secret bound to the attributes again, unless the binding was
      // broken: then the old one stays, which verifies under no key.
      Bytes binding = item.binding;
      if (bindingIntact) {
        Digest computed;
        if (!itemSecretBinding(newKeys, id, item.id, mac, secret, &computed)) return errSecAllocate;
        binding.assign(computed.begin(), computed.end());
      }
      {
        sqlite::Statement& s = statements_->updateItemMac;
        StatementScope scope(s);
        s.bindBlob(1, binding);
        s.bindInt(2, item.id);
        if (int rc2 = s.step(); rc2 != sqlite::kDone) return failed(rc2);
      }
      Digest entry;
      if (!itemSetEntry(newKeys, id, item.id, binding, &entry)) return errSecAllocate;
      xorInto(newSet, entry);
    }
  }
  // A set that did not match (or did not open) is written so that it still
  // does not: a password change never makes a deletion behind the keychain's
  // back look whole.
  if (!oldSetIntact) newSet[0] ^= 0x01;
  {
    Bytes sealed;
    if (!newKeys.seal(newSet, itemSetAssociatedData(kFormatVersion, id), &sealed)) return errSecAllocate;
    sqlite::Statement& s = statements_->writeItemSet;
    StatementScope scope(s);
    s.bindInt(1, oldChangeCount + 1);
    s.bindBlob(2, sealed);
    if (int rc = s.step(); rc != sqlite::kDone) return failed(rc);
  }
  return writeHeader(newHeader);
}

}  // namespace kelto::platform
