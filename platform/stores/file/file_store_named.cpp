// The file store from version 3: named attributes, the item set and the
// change stamp.
//
// A named attribute is one row of named_attributes: its name and its value
// sealed, bound to the item and to the name's blind index, beside a blind
// index of the (name, value) pair that searches look up. The rows are
// covered by the item's attribute authenticator with its tag rows, which the
// item authenticator binds to the sealed secret. The item set is a sealed XOR
// of one keyed entry per item over its id and item authenticator: each write takes the item's old entry out and puts
// its new one in, so it costs the same at any size, and a check (verify, the
// end of a listing) compares it with what the items make.
#include "platform/stores/file/file_store.h"

#include "platform/stores/file/file_store_statements.h"

namespace kelto::platform {

using namespace filestore;
using sqlite::StatementScope;
using sqlite::Transaction;

namespace {

constexpr const char* kItemSetDamage =
    "the keychain's set of items failed to authenticate: an item was deleted, or a deleted one put back, "
    "behind the keychain's back";

}  // namespace

OSStatus FileStore::readNamedRows(ItemId id, std::vector<NamedRowData>* rows) {
  rows->clear();
  if (formatVersion_ < 3) return errSecSuccess;
  sqlite::Statement& s = statements_->selectNamed;
  StatementScope scope(s);
  s.bindInt(1, id);
  int rc;
  auto blob = [&](int c) {
    auto b = s.columnBlob(c);
    return Bytes(b.begin(), b.end());
  };
  while ((rc = s.step()) == sqlite::kRow) rows->push_back({blob(0), blob(1), blob(2), blob(3)});
  return rc == sqlite::kDone ? errSecSuccess : failed(rc);
}

OSStatus FileStore::writeNamedAttributes(ItemId id, const NamedAttributes& named, bool added) {
  if (!added) {
    sqlite::Statement& s = statements_->deleteNamed;
    StatementScope scope(s);
    s.bindInt(1, id);
    if (int rc = s.step(); rc != sqlite::kDone) return failed(rc);
  }
  std::vector<NamedRowData> rows;
  if (OSStatus status = sealNamedRows(id, named, &rows); status != errSecSuccess) return status;
  return insertNamedRows(id, rows);
}

OSStatus FileStore::sealNamedRows(ItemId id, const NamedAttributes& named, std::vector<NamedRowData>* rows) {
  rows->clear();
  for (const auto& [name, value] : named) {
    NamedRowData row;
    BlindIndex nameIndex, valueIndex;
    if (!namedNameIndex(*keys_, name, &nameIndex) || !namedValueIndex(*keys_, name, value, &valueIndex))
      return errSecAllocate;
    const std::span<const std::uint8_t> nameBytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    if (!keys_->seal(nameBytes, namedAssociatedData(formatVersion_, keychainId_, id, kNamedNameSlot, nameIndex),
                     &row.name) ||
        !keys_->seal(value, namedAssociatedData(formatVersion_, keychainId_, id, kNamedValueSlot, nameIndex),
                     &row.value))
      return errSecAllocate;
    row.nameIndex.assign(nameIndex.begin(), nameIndex.end());
    row.valueIndex.assign(valueIndex.begin(), valueIndex.end());
    rows->push_back(std::move(row));
  }
  return errSecSuccess;
}

OSStatus FileStore::insertNamedRows(ItemId id, const std::vector<NamedRowData>& rows) {
  for (const auto& row : rows) {
    sqlite::Statement& s = statements_->insertNamed;
    StatementScope scope(s);
    s.bindInt(1, id);
    s.bindBlob(2, row.nameIndex);
    s.bindBlob(3, row.valueIndex);
    s.bindBlob(4, row.name);
    s.bindBlob(5, row.value);
    if (int rc = s.step(); rc != sqlite::kDone) return failed(rc);
  }
  return errSecSuccess;
}

OSStatus FileStore::openNamedRows(ItemId id, const std::vector<NamedRowData>& rows, NamedAttributes* named) {
  for (const auto& row : rows) {
    SecureBytes name, value;
    if (!keys_->unseal(row.name, namedAssociatedData(formatVersion_, keychainId_, id, kNamedNameSlot, row.nameIndex),
                       &name) ||
        !keys_->unseal(row.value, namedAssociatedData(formatVersion_, keychainId_, id, kNamedValueSlot, row.nameIndex),
                       &value))
      return damaged(id, "a named attribute failed to authenticate");
    const std::string text(name.begin(), name.end());
    // Both indexes must be the name's and the pair's: one copied from another
    // row would make searches find the wrong item.
    BlindIndex nameIndex, valueIndex;
    if (!namedNameIndex(*keys_, text, &nameIndex) || !namedValueIndex(*keys_, text, value, &valueIndex))
      return errSecAllocate;
    if (!constantTimeEqual(nameIndex, row.nameIndex) || !constantTimeEqual(valueIndex, row.valueIndex))
      return damaged(id, "the search index of its named attribute \"" + text + "\" is not its value's");
    (*named)[text] = Bytes(value.begin(), value.end());
  }
  return errSecSuccess;
}

// ---- The item set and the change count -----------------------------------------

OSStatus FileStore::readItemSet(std::int64_t* changeCount, Digest* set) {
  sqlite::Statement& s = statements_->selectItemSet;
  StatementScope scope(s);
  int rc = s.step();
  if (rc == sqlite::kDone) return damaged(0, "the keychain's set of items is missing");
  if (rc != sqlite::kRow) return failed(rc);
  *changeCount = s.columnInt(0);
  SecureBytes plain;
  if (!keys_->unseal(s.columnBlob(1), itemSetAssociatedData(formatVersion_, keychainId_), &plain) ||
      plain.size() != set->size())
    return damaged(0, kItemSetDamage);
  std::copy(plain.begin(), plain.end(), set->begin());
  return errSecSuccess;
}

OSStatus FileStore::writeItemSet(std::int64_t changeCount, const Digest& set) {
  Bytes sealed;
  if (!keys_->seal(set, itemSetAssociatedData(formatVersion_, keychainId_), &sealed)) return errSecAllocate;
  sqlite::Statement& s = statements_->writeItemSet;
  StatementScope scope(s);
  s.bindInt(1, changeCount);
  s.bindBlob(2, sealed);
  int rc = s.step();
  return rc == sqlite::kDone ? errSecSuccess : failed(rc);
}

OSStatus FileStore::changeItemSet(ItemId id, const Bytes* oldMac, const Bytes* newMac) {
  if (formatVersion_ < 3) return errSecSuccess;
  std::int64_t count = 0;
  Digest set{};
  if (OSStatus status = readItemSet(&count, &set); status != errSecSuccess) return status;
  for (const Bytes* mac : {oldMac, newMac}) {
    if (mac == nullptr) continue;
    Digest entry;
    if (!itemSetEntry(*keys_, keychainId_, id, *mac, &entry)) return errSecAllocate;
    xorInto(set, entry);
  }
  return writeItemSet(count + 1, set);
}

OSStatus FileStore::addToItemSet(const Digest& delta) {
  if (formatVersion_ < 3) return errSecSuccess;
  std::int64_t count = 0;
  Digest set{};
  if (OSStatus status = readItemSet(&count, &set); status != errSecSuccess) return status;
  xorInto(set, delta);
  return writeItemSet(count + 1, set);
}

OSStatus FileStore::computeItemSet(KeySchedule& keys, Digest* set) {
  set->fill(0);
  sqlite::Statement& s = statements_->selectAuthenticators;
  StatementScope scope(s);
  int rc;
  while ((rc = s.step()) == sqlite::kRow) {
    Digest entry;
    if (!itemSetEntry(keys, keychainId_, s.columnInt(0), s.columnBlob(1), &entry)) return errSecAllocate;
    xorInto(*set, entry);
  }
  return rc == sqlite::kDone ? errSecSuccess : failed(rc);
}

OSStatus FileStore::checkItemSetLocked() {
  if (formatVersion_ < 3) return errSecSuccess;  // nothing to check before version 3
  std::int64_t count = 0;
  Digest stored{}, computed{};
  if (OSStatus status = readItemSet(&count, &stored); status != errSecSuccess) return status;
  if (OSStatus status = computeItemSet(*keys_, &computed); status != errSecSuccess) return status;
  return constantTimeEqual(stored, computed) ? errSecSuccess : damaged(0, kItemSetDamage);
}

OSStatus FileStore::verifyItemSet() {
  if (OSStatus status = prepareItemOperation(); status != errSecSuccess) return status;
  base::MutexLock lock(mutex_);
  if (OSStatus status = itemReady(); status != errSecSuccess) return status;
  Transaction transaction(db_, Transaction::Kind::Read);
  if (int rc = transaction.begin(); rc != sqlite::kOk) return failed(rc);
  return checkItemSetLocked();
}

OSStatus FileStore::changeStamp(std::uint64_t* stamp) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = openFile(); status != errSecSuccess) return status;
  if (formatVersion_ >= 3) {
    sqlite::Statement& s = statements_->selectChangeCount;
    StatementScope scope(s);
    int rc = s.step();
    if (rc == sqlite::kDone) return damaged(0, "the keychain's set of items is missing");
    if (rc != sqlite::kRow) return failed(rc);
    *stamp = static_cast<std::uint64_t>(s.columnInt(0));
    return errSecSuccess;
  }
  // Before version 3 the file keeps no count; SQLite's data_version moves
  // when another connection commits (this process does not write such a
  // file before it upgrades it).
  sqlite::Statement s;
  if (int rc = s.prepare(db_, "PRAGMA data_version"); rc != sqlite::kOk) return failed(rc);
  if (int rc = s.step(); rc != sqlite::kRow) return failed(rc);
  *stamp = static_cast<std::uint64_t>(s.columnInt(0));
  return errSecSuccess;
}

// ---- Named attributes ------------------------------------------------------------

OSStatus FileStore::doCopyNamedAttributes(ItemId id, NamedAttributes* named) {
  return readOperation([&]() NO_THREAD_SAFETY_ANALYSIS { return copyNamedAttributesLocked(id, named); });
}

OSStatus FileStore::copyNamedAttributesLocked(ItemId id, NamedAttributes* named) {
  // The item's set of rows authenticates first (its tag rows and named
  // rows), and the named rows opened are those it was checked over.
  std::vector<Bytes> none;
  const SecKeychainAttrType identity[] = {kSecServiceItemAttr};
  return copyAttributesLocked(id, identity, &none, named);
}

OSStatus FileStore::doSetNamedAttributes(ItemId id, const NamedAttributes& named, const AttributeValues& values) {
  if (OSStatus status = prepareItemOperation(); status != errSecSuccess) return status;
  base::MutexLock lock(mutex_);
  if (OSStatus status = itemWritable(); status != errSecSuccess) return status;
  std::map<SecKeychainAttrType, BlindIndex> indexes;
  for (const auto& [tag, value] : values)
    if (OSStatus status = blind(tag, value, &indexes[tag]); status != errSecSuccess) return status;
  Transaction transaction(db_, Transaction::Kind::Write);
  if (int rc = transaction.begin(); rc != sqlite::kOk) return failed(rc);
  if (!keysMatchFile()) {
    keys_.reset();  // the password was changed meanwhile: these keys write nothing
    return errSecInteractionNotAllowed;
  }
  // A change never makes a tampered item look whole.
  if (OSStatus status = verifyAttributeSet(id); status != errSecSuccess) {
    if (status == errSecDecode) return damaged(id, "its set of attributes failed to authenticate");
    return status;
  }
  if (OSStatus status = writeNamedAttributes(id, named, false); status != errSecSuccess) return status;
  for (const auto& [tag, value] : values) {
    if (value.empty()) {  // never service or account here (the front door): empty reads as no row
      sqlite::Statement& s = statements_->deleteAttribute;
      StatementScope scope(s);
      s.bindInt(1, id);
      s.bindInt(2, tag);
      if (int rc = s.step(); rc != sqlite::kDone) return failed(rc);
      continue;
    }
    if (OSStatus status = sealAttribute(id, tag, value, indexes[tag]); status != errSecSuccess) return status;
  }
  if (OSStatus status = storeAttributeSet(id, false); status != errSecSuccess) return status;
  if (int rc = transaction.commit(); rc != sqlite::kOk) return failed(rc);
  return errSecSuccess;
}

OSStatus FileStore::doFindItemsWithAttributes(const FoldedQuery& query, const NamedAttributes& match, ItemId after,
                                              std::size_t limit, std::span<const SecKeychainAttrType> tags,
                                              std::vector<ListedItem>* items) {
  // One snapshot for the page: the items read are those the search found,
  // as they were when it found them.
  return readOperation([&]() NO_THREAD_SAFETY_ANALYSIS -> OSStatus {
    if (query.contradictory || (!match.empty() && formatVersion_ < 3)) return errSecSuccess;
    std::vector<ItemId> ids;
    if (OSStatus status = runQuery(query, match, after, limit, &ids); status != errSecSuccess) return status;
    items->reserve(ids.size());
    for (ItemId id : ids) {
      ListedItem& item = items->emplace_back();
      item.id = id;
      item.status = copyAttributesLocked(id, tags, &item.values, &item.named);
      if (item.status != errSecSuccess) {
        item.values.clear();
        item.named.clear();
      }
    }
    return errSecSuccess;
  });
}

OSStatus FileStore::doFindItemsNamed(const FoldedQuery& query, const NamedAttributes& match, ItemId after,
                                     std::size_t limit, std::vector<ItemId>* ids) {
  return readOperation([&]() NO_THREAD_SAFETY_ANALYSIS -> OSStatus {
    // A file not yet upgraded holds no named attribute: nothing matches.
    if (limit == 0 || query.contradictory || formatVersion_ < 3) return errSecSuccess;
    return runQuery(query, match, after, limit, ids);
  });
}

}  // namespace kelto::platform
