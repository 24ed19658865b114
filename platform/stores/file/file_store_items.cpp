// The file store: adding, finding, reading, changing and deleting items.
#include "platform/stores/file/file_store.h"

#include "platform/last_status.h"

#include "platform/stores/file/file_store_statements.h"
#include "platform/stores/file/file_store_query_plan.h"

#include <set>
#include <string>

namespace kelto::platform {

using namespace filestore;
using sqlite::StatementScope;
using sqlite::Transaction;

namespace {

// Upper bound on the query shapes cachedStatement() keeps prepared. Reaching it drops them all
// instead of picking one: with 64 held, a 65th new shape empties the map and is then its only
// entry.
constexpr std::size_t kMaxCachedStatements = 64;

// Shared by changeItemLocked() and openSecretOfRow(), so a mismatch between a secret and its
// item_mac reads the same whether a change or a read found it.
constexpr const char* kSecretNotTheItems =
    "its secret does not belong with its attributes (an older copy of it was put back?)";

// These two tags keep a row even when their value is empty. For other tags an empty value means no
// row, so a missing row reads as empty there but as damage here.
bool isIdentityTag(std::uint32_t tag) { return tag == kSecServiceItemAttr || tag == kSecAccountItemAttr; }

// Damage found in item `id`: notes which item and what of it for the caller's
// last status, and answers errSecDecode.
thread_local std::string tlsLastDamage;

}  // namespace

// Id 0 stands for damage not tied to one item. damaged(7, "its secret failed to authenticate")
// notes "item 7: its secret failed to authenticate" for the caller, while lastDamageFound() gives
// the text without the item in front.
OSStatus filestore::damaged(ItemId id, const std::string& what) {
  tlsLastDamage = what;
  noteFailureDetail(id == 0 ? what : "item " + std::to_string(id) + ": " + what);
  return errSecDecode;
}

namespace {

// Spells a tag as its four characters, high byte first, for messages: 0x73766365 becomes 'svce'.
// The tag may come from a damaged row, so it can hold bytes of every kind.
std::string tagText(SecKeychainAttrType tag) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((tag >> shift) & 0xff);
    text += c >= 0x20 && c < 0x7f ? c : '?';
  }
  return "'" + text + "'";
}

}  // namespace

// Refers to this thread's own string, which the next damaged() on the thread overwrites. Success
// does not clear it, so it says something only right after damaged() has answered.
const std::string& filestore::lastDamageFound() { return tlsLastDamage; }

// ---- Items ------------------------------------------------------------------------

OSStatus FileStore::prepareItemOperation(bool checkKeys) {
  {
    // The mutex is held for this block only and is free again when unlockFromSources() is called
    // below. Callers take it anew afterwards, and since another thread may lock or close the store
    // in that gap, they must ask itemReady() or itemWritable() again.
    base::MutexLock lock(mutex_);
    if (OSStatus status = openFile(); status != errSecSuccess) return status;
    // Keys from before a password change elsewhere seal nothing more. (A
    // caller that checks them inside its own transaction skips this read.)
    if (checkKeys && keys_ && !keysMatchFile()) keys_.reset();
    if (keys_) return errSecSuccess;
    // Once this flag is set the sources are not asked again here; the problem noted at the time is
    // repeated to the caller instead.
    if (sourcesGaveWrongPassword_) {
      noteFailureDetail(sourceProblem_);
      return errSecInteractionNotAllowed;
    }
  }
  OSStatus status = unlockFromSources();
  // Locked either way; the caller's last status says which source failed how.
  if (status == errSecAuthFailed || status == errSecInteractionNotAllowed) {
    // A wrong password from a source is answered as errSecInteractionNotAllowed, the same as
    // having no usable source, so item callers see one status for a locked keychain. The detail
    // keeps the two apart.
    noteFailureDetail(passwordSourceProblem());
    return errSecInteractionNotAllowed;
  }
  // Success and other failures pass through unchanged.
  return status;
}

// Call with mutex_ held, after prepareItemOperation() has succeeded. Code past this check may
// dereference keys_ and statements_ without testing them again, as long as the mutex is not
// released.
OSStatus FileStore::itemReady() {
  if (!db_.isOpen()) return errSecNoSuchKeychain;
  if (!keys_) return errSecInteractionNotAllowed;  // locked by another thread meanwhile
  return errSecSuccess;
}

// The writing operations here call this before they open a transaction, so they go on only at the
// current format: versions 1 and 2 answer errSecReadOnly, 3 passes.
OSStatus FileStore::itemWritable() {
  if (OSStatus status = itemReady(); status != errSecSuccess) return status;
  // A version 1 file whose upgrade could not be written is only read.
  return formatVersion_ < kFormatVersion ? errSecReadOnly : errSecSuccess;
}

// Needs keys_ to be set. The tag goes into the index with the value, and equal inputs must give
// equal indexes, since searches compare these bytes in SQL without opening a value.
OSStatus FileStore::blind(std::uint32_t tag, std::span<const std::uint8_t> value, BlindIndex* out) {
  return keys_->blindIndex(tag, value, out) ? errSecSuccess : errSecAllocate;
}

// Writes one attribute row, replacing the item's row of that tag if there is one. The associated
// data names the format version, keychain, item and tag, so a sealed value moved to another item
// or tag does not open. The item's attribute_mac is out of date afterwards, so storeAttributeSet()
// has to follow in the same transaction.
OSStatus FileStore::sealAttribute(ItemId id, std::uint32_t tag, std::span<const std::uint8_t> value,
                                  const BlindIndex& index) {
  Bytes sealed;
  if (!keys_->seal(value, attributeAssociatedData(formatVersion_, keychainId_, id, tag), &sealed)) return errSecAllocate;
  sqlite::Statement& s = statements_->upsertAttribute;
  StatementScope scope(s);
  s.bindInt(1, id);
  s.bindInt(2, tag);
  s.bindBlob(3, index);
  s.bindBlob(4, sealed);
  int rc = s.step();
  return rc == sqlite::kDone ? errSecSuccess : failed(rc);
}

// Computes the authenticator from the rows as the database holds them now, so inside a transaction
// it sees changes not yet committed. It works on the sealed values and opens none of them. The
// keys are a parameter and need not be the ones in keys_.
OSStatus FileStore::computeAttributeSet(ItemId id, KeySchedule& keys, Digest* mac) {
  std::vector<std::pair<std::uint32_t, Bytes>> rows;
  {
    sqlite::Statement& s = statements_->selectAttributes;
    StatementScope scope(s);
    s.bindInt(1, id);
    int rc;
    while ((rc = s.step()) == sqlite::kRow) {
      // SQLite's column memory lasts only until the next step or reset, so the bytes are copied
      // before the loop moves on.
      auto sealed = s.columnBlob(2);
      rows.emplace_back(static_cast<std::uint32_t>(s.columnInt(0)), Bytes(sealed.begin(), sealed.end()));
    }
    if (rc != sqlite::kDone) return failed(rc);
  }
  std::vector<AttributeRow> view;
  for (const auto& [tag, sealed] : rows) {
    // A tag no generic password has is answered as plain errSecDecode, with no detail noted here;
    // what to report is up to the caller.
    if (!isGenericPasswordAttribute(tag)) return errSecDecode;
    view.push_back({tag, sealed});
  }
  if (formatVersion_ < 3) return attributeSetAuthenticator(keys, keychainId_, id, view, mac) ? errSecSuccess : errSecDecode;
  bool shares = false;
  {
    // From version 3 the shares_pair flag is part of what is authenticated. It lives in the items
    // row, so it takes a second read.
    sqlite::Statement& s = statements_->selectIdentity;
    StatementScope scope(s);
    if (OSStatus status = stepToItemRow(s, id); status != errSecSuccess) return status;
    shares = s.columnInt(3) != 0;
  }
  return computeItemAuthenticator(id, keys, std::move(view), shares, mac);
}

// Combines the tag rows, the named rows and the shares_pair flag, so altering one of them in the
// file changes the result. Pass `named` when the rows were already read in the same snapshot; null
// makes this read them itself.
OSStatus FileStore::computeItemAuthenticator(ItemId id, KeySchedule& keys, std::vector<AttributeRow> view, bool shares,
                                             Digest* mac, const std::vector<NamedRowData>* named) {
  // From version 3 the authenticator covers the named rows too.
  std::vector<NamedRowData> read;
  // `read` is declared outside this block because `named` is made to point at it and is used
  // further down.
  if (named == nullptr) {
    if (OSStatus status = readNamedRows(id, &read); status != errSecSuccess) return status;
    named = &read;
  }
  ItemContents contents;
  contents.rows = std::move(view);
  for (const auto& row : *named) contents.named.push_back({row.nameIndex, row.name, row.value});
  contents.sharesServiceAndAccount = shares;
  // Failure counts as errSecDecode here, which copyAttributesLocked() turns into a damage report.
  // insertItemLocked() calls the same function on rows it has just sealed and answers
  // errSecAllocate instead.
  return itemAuthenticator(keys, keychainId_, id, std::move(contents), mac) ? errSecSuccess : errSecDecode;
}

// Recomputes item_mac from the stored attribute_mac (column 3) and sealed secret (column 2) and
// compares it with column 5, without opening the secret. It does not show that attribute_mac fits
// the rows; verifyAttributeSet() does that, so a change needs both. Before version 3 there is no
// binding and the answer is success.
OSStatus FileStore::verifySecretBinding(ItemId id) {
  if (formatVersion_ < 3) return errSecSuccess;
  sqlite::Statement& s = statements_->selectItem;
  StatementScope scope(s);
  if (OSStatus status = stepToItemRow(s, id); status != errSecSuccess) return status;
  Digest binding;
  if (!itemSecretBinding(*keys_, keychainId_, id, s.columnBlob(3), s.columnBlob(2), &binding)) return errSecAllocate;
  return constantTimeEqual(binding, s.columnBlob(5)) ? errSecSuccess : errSecDecode;
}

// Compares the attribute_mac stored with the item to one computed from its rows. A difference
// means the rows are not the set last written through this store.
OSStatus FileStore::verifyAttributeSet(ItemId id) {
  Bytes stored;
  {
    // The stored value is copied and the scope closed before computeAttributeSet() runs, because
    // that uses the same selectIdentity statement in version 3 and would disturb a read still in
    // progress.
    sqlite::Statement& s = statements_->selectIdentity;
    StatementScope scope(s);
    if (OSStatus status = stepToItemRow(s, id); status != errSecSuccess) return status;
    auto c = s.columnBlob(2);
    stored.assign(c.begin(), c.end());
  }
  Digest mac;
  if (OSStatus status = computeAttributeSet(id, *keys_, &mac); status != errSecSuccess) return status;
  return constantTimeEqual(mac, stored) ? errSecSuccess : errSecDecode;
}

// Run this last in a change, once the item's attribute, named and secret bytes are final. Each
// value feeds the next: rows into attribute_mac, attribute_mac and secret into item_mac, item_mac
// into the item set. Stopping halfway leaves an item that later reads report as damaged, so it all
// belongs in the caller's transaction.
OSStatus FileStore::storeAttributeSet(ItemId id, bool added) {
  Digest mac;
  if (OSStatus status = computeAttributeSet(id, *keys_, &mac); status != errSecSuccess) return status;
  {
    sqlite::Statement& s = statements_->updateAttributeSet;
    StatementScope scope(s);
    s.bindBlob(1, mac);
    s.bindInt(2, id);
    int rc = s.step();
    if (rc != sqlite::kDone) return failed(rc);
  }
  if (formatVersion_ < 3) return errSecSuccess;
  // Version 3: the secret bound to the new attribute authenticator, and the
  // item set moved from the item's old binding to the new one.
  Bytes oldBinding, secret;
  {
    // The old item_mac has to be read before the update below overwrites it, since the item set
    // can drop the old entry only by knowing what it was made from.
    sqlite::Statement& s = statements_->selectItem;
    StatementScope scope(s);
    if (OSStatus status = stepToItemRow(s, id); status != errSecSuccess) return status;
    auto c = s.columnBlob(2), b = s.columnBlob(5);
    secret.assign(c.begin(), c.end());
    oldBinding.assign(b.begin(), b.end());
  }
  Digest binding;
  if (!itemSecretBinding(*keys_, keychainId_, id, mac, secret, &binding)) return errSecAllocate;
  {
    sqlite::Statement& s = statements_->updateItemMac;
    StatementScope scope(s);
    s.bindBlob(1, binding);
    s.bindInt(2, id);
    int rc = s.step();
    if (rc != sqlite::kDone) return failed(rc);
  }
  const Bytes stored(binding.begin(), binding.end());
  // The set is an XOR over the items' entries, so applying an entry a second time takes it out:
  // from a^b^c, replacing b with d gives a^b^c^b^d = a^c^d. A null old binding means the item has
  // no entry in the set yet.
  return changeItemSet(id, added ? nullptr : &oldBinding, &stored);
}

// Looks a statement up by its full SQL text and prepares it on first use. The map owns the result,
// so the pointer is for immediate use: a later call that finds the cache full destroys it. Null
// means the statement could not be prepared.
sqlite::Statement* FileStore::cachedStatement(const std::string& sql) {
  auto it = cachedStatements_.find(sql);
  if (it != cachedStatements_.end()) return &it->second;
  // Clearing finalizes the statements held, so none of them may still be stepping when a new shape
  // is asked for.
  if (cachedStatements_.size() >= kMaxCachedStatements) cachedStatements_.clear();
  sqlite::Statement statement;
  if (statement.prepare(db_, sql) != sqlite::kOk) return nullptr;
  return &cachedStatements_.emplace(sql, std::move(statement)).first->second;
}

// The transaction is opened before the keys are compared with the file. SQLite lets one writer in
// at a time, so a password change elsewhere cannot slip in between this check and the writes that
// follow. Dropping keys_ makes the next operation unlock afresh.
OSStatus FileStore::beginWrite(Transaction& transaction) {
  if (int rc = transaction.begin(); rc != sqlite::kOk) return failed(rc);
  if (!keysMatchFile()) {
    keys_.reset();  // the password was changed meanwhile: these keys write nothing
    return errSecInteractionNotAllowed;
  }
  return errSecSuccess;
}

OSStatus FileStore::doAddItem(const AttributeValues& given, std::span<const std::uint8_t> secret, ItemId* id) {
  return doAddItemWithOptions(given, AddOptions{}, secret, id);
}

// Adds one item with its secret and options. The duplicate check, the rows and the item set share
// one write transaction, and *id is set only after the commit, so a failed add leaves it as it
// was.
OSStatus FileStore::doAddItemWithOptions(const AttributeValues& given, const AddOptions& options,
                                         std::span<const std::uint8_t> secret, ItemId* id) {
  if (OSStatus status = prepareItemOperation(); status != errSecSuccess) return status;
  base::MutexLock lock(mutex_);
  if (OSStatus status = itemWritable(); status != errSecSuccess) return status;
  AttributeValues values = given;
  // try_emplace adds an empty value only where the caller gave none. An item given just a label
  // ends up with three entries: the label, an empty service and an empty account.
  values.try_emplace(kSecServiceItemAttr);  // identity values always have a row
  values.try_emplace(kSecAccountItemAttr);
  BlindIndexes indexes;
  // Indexes need the keys but not the database, so they are made before the write lock is taken.
  // If the keys turn out to be stale, beginWrite() refuses and these indexes are never written.
  for (const auto& [tag, value] : values)
    if (OSStatus status = blind(tag, value, &indexes[tag]); status != errSecSuccess) return status;

  Transaction transaction(db_, Transaction::Kind::Write);
  if (OSStatus status = beginWrite(transaction); status != errSecSuccess) return status;
  ItemId newId = 0;
  // All zero is the neutral start for XOR; insertItemLocked() folds the new item's entry into it.
  Digest itemSetDelta{};
  if (OSStatus status = insertItemLocked(values, indexes, options, secret, &newId, &itemSetDelta);
      status != errSecSuccess)
    return status;
  // The set must move in the same transaction as the rows. Committed apart, the file would for a
  // time hold an item its set does not count.
  if (OSStatus status = addToItemSet(itemSetDelta); status != errSecSuccess) return status;
  if (int rc = transaction.commit(); rc != sqlite::kOk) return failed(rc);
  *id = newId;
  return errSecSuccess;
}

// Adds all of the items or none. *ids is emptied at the start and filled only after the commit, so
// on failure it is empty and never names an item that was rolled back.
OSStatus FileStore::addItems(std::span<const NewItem> items, std::vector<ItemId>* ids) {
  ids->clear();
  // What the front door checks of a single add, for every item before any is
  // written.
  for (const NewItem& item : items) {
    for (const auto& [tag, value] : item.values)
      if (!isGenericPasswordAttribute(tag)) return errSecNoSuchAttr;
    if (OSStatus status = checkNamedAttributes(item.options.named); status != errSecSuccess) return status;
  }
  // An empty batch succeeds without opening or unlocking the file.
  if (items.empty()) return errSecSuccess;
  if (OSStatus status = prepareItemOperation(); status != errSecSuccess) return status;
  base::MutexLock lock(mutex_);
  if (OSStatus status = itemWritable(); status != errSecSuccess) return status;
  Transaction transaction(db_, Transaction::Kind::Write);
  if (OSStatus status = beginWrite(transaction); status != errSecSuccess) return status;
  std::vector<ItemId> added;
  added.reserve(items.size());
  // One delta serves the whole batch: three items leave e1^e2^e3 in it, and the item set is then
  // written once instead of three times.
  Digest itemSetDelta{};
  for (const NewItem& item : items) {
    AttributeValues values = item.values;
    values.try_emplace(kSecServiceItemAttr);
    values.try_emplace(kSecAccountItemAttr);
    BlindIndexes indexes;
    for (const auto& [tag, value] : values)
      if (OSStatus status = blind(tag, value, &indexes[tag]); status != errSecSuccess) return status;
    ItemId newId = 0;
    // Each insert sees the batch's earlier ones: a pair twice in it is a
    // duplicate as it would be in two adds, and the whole batch is refused.
    if (OSStatus status = insertItemLocked(values, indexes, item.options, item.secret, &newId, &itemSetDelta);
        status != errSecSuccess)
      return status;
    added.push_back(newId);
  }
  if (OSStatus status = addToItemSet(itemSetDelta); status != errSecSuccess) return status;
  if (int rc = transaction.commit(); rc != sqlite::kOk) return failed(rc);
  *ids = std::move(added);
  return errSecSuccess;
}

// Applies a list of adds and replacements as one transaction; a change whose `replace` is 0 is an
// add. Ids are appended while the loop runs, so *ids counts only when the result is success.
OSStatus FileStore::doApplyChanges(std::span<const FoldedChange> changes, std::vector<ItemId>* ids,
                                   std::size_t* failedAt) {
  if (OSStatus status = prepareItemOperation(); status != errSecSuccess) return status;
  base::MutexLock lock(mutex_);
  if (OSStatus status = itemWritable(); status != errSecSuccess) return status;
  Transaction transaction(db_, Transaction::Kind::Write);
  if (OSStatus status = beginWrite(transaction); status != errSecSuccess) return status;
  Digest itemSetDelta{};
  // *failedAt follows the change being worked on: with three changes, a duplicate in the second
  // leaves 1. A failure after the loop, in the item set or the commit, leaves the number of
  // changes. One before the loop leaves the caller's value alone.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    *failedAt = i;
    const ItemChange& change = *changes[i].change;
    AttributeValues values = changes[i].values;
    // Only an add gets the empty identity values. In a replacement a missing tag means unchanged,
    // so filling it in would blank the item's service or account.
    if (change.replace == 0) {
      values.try_emplace(kSecServiceItemAttr);  // identity values always have a row
      values.try_emplace(kSecAccountItemAttr);
    }
    BlindIndexes indexes;
    for (const auto& [tag, value] : values)
      if (OSStatus status = blind(tag, value, &indexes[tag]); status != errSecSuccess) return status;
    ItemId id = change.replace;
    if (change.replace == 0) {
      // Each insert sees the earlier changes: a pair twice is a duplicate as
      // it would be in two adds, and nothing is written.
      if (OSStatus status = insertItemLocked(values, indexes, change.options, change.secret, &id, &itemSetDelta);
          status != errSecSuccess)
        return status;
    } else {
      // A replacement moves the item set itself, through storeAttributeSet(); only inserts collect
      // in itemSetDelta for the end.
      if (OSStatus status = changeItemLocked(id, values, indexes, &change.secret); status != errSecSuccess)
        return status;
      if (change.replaceNamed) {
        // changeItemLocked() has already computed the authenticators, but over the old named rows.
        // After these are rewritten storeAttributeSet() has to run again, or the next read would
        // report the item as damaged.
        if (OSStatus status = writeNamedAttributes(id, change.options.named, false); status != errSecSuccess)
          return status;
        if (OSStatus status = storeAttributeSet(id, false); status != errSecSuccess) return status;
      }
    }
    ids->push_back(id);
  }
  *failedAt = changes.size();
  // Called also when every change was a replacement; the delta is then still all zero and alters
  // nothing in the XOR.
  if (OSStatus status = addToItemSet(itemSetDelta); status != errSecSuccess) return status;
  if (int rc = transaction.commit(); rc != sqlite::kOk) return failed(rc);
  return errSecSuccess;
}

// Writes one new item inside the caller's write transaction, with the mutex held and current keys.
// It neither commits nor writes the item set: it folds the item's entry into *itemSetDelta, which
// the caller must hand to addToItemSet() before committing. `indexes` must hold an index for each
// tag in `values`, service and account included.
OSStatus FileStore::insertItemLocked(const AttributeValues& values, BlindIndexes& indexes, const AddOptions& options,
                                     std::span<const std::uint8_t> secret, ItemId* id, Digest* itemSetDelta) {
  const BlindIndex& service = indexes[kSecServiceItemAttr];
  const BlindIndex& account = indexes[kSecAccountItemAttr];
  // The index over service and account is not UNIQUE in version 3, so this lookup is what keeps a
  // pair from being added twice.
  if (!options.allowSameServiceAndAccount) {
    sqlite::Statement& s = statements_->selectOwner;
    StatementScope scope(s);
    s.bindBlob(1, service);
    s.bindBlob(2, account);
    // A new item has no id yet, so 0 goes where changeItemLocked() passes the id of the item being
    // moved.
    s.bindInt(3, 0);
    int rc = s.step();
    if (rc == sqlite::kRow) return errSecDuplicateItem;
    if (rc != sqlite::kDone) return failed(rc);
  }
  ItemId newId = 0;
  {
    // The id is fetched before the insert because the associated data and the authenticators all
    // contain it. The write transaction keeps another process from taking the same one.
    sqlite::Statement& s = statements_->selectNextId;
    StatementScope scope(s);
    int rc = s.step();
    if (rc != sqlite::kRow) return failed(rc);
    newId = s.columnInt(0);
  }
  // Everything is sealed first, so the authenticators are computed once from
  // what is about to be written, not read back from the rows after.
  Bytes sealedSecret;
  // Service and account indexes are part of the secret's associated data, so the secret opens only
  // beside the pair it was sealed for.
  if (!keys_->seal(secret, secretAssociatedData(formatVersion_, keychainId_, newId, service, account), &sealedSecret))
    return errSecAllocate;
  struct SealedRow {
    SecKeychainAttrType tag;
    Bytes sealed;
  };
  std::vector<SealedRow> rows;
  rows.reserve(values.size());
  for (const auto& [tag, value] : values) {
    if (value.empty() && !isIdentityTag(tag)) continue;  // never written reads as empty
    Bytes sealed;
    if (!keys_->seal(value, attributeAssociatedData(formatVersion_, keychainId_, newId, tag), &sealed))
      return errSecAllocate;
    rows.push_back({tag, std::move(sealed)});
  }
  std::vector<NamedRowData> named;
  if (OSStatus status = sealNamedRows(newId, options.named, &named); status != errSecSuccess) return status;
  ItemContents contents;
  for (const SealedRow& row : rows) contents.rows.push_back({row.tag, row.sealed});
  for (const NamedRowData& row : named) contents.named.push_back({row.nameIndex, row.name, row.value});
  contents.sharesServiceAndAccount = options.allowSameServiceAndAccount;
  Digest attributeMac, binding, entry;
  // The order matters, since each result is an input of the next: attributeMac goes into binding
  // and binding into entry. The || chain runs left to right and stops at the first failure.
  if (!itemAuthenticator(*keys_, keychainId_, newId, std::move(contents), &attributeMac) ||
      !itemSecretBinding(*keys_, keychainId_, newId, attributeMac, sealedSecret, &binding) ||
      !itemSetEntry(*keys_, keychainId_, newId, binding, &entry))
    return errSecAllocate;
  {
    sqlite::Statement& s = statements_->insertItem;
    StatementScope scope(s);
    s.bindInt(1, newId);
    s.bindBlob(2, service);
    s.bindBlob(3, account);
    s.bindBlob(4, sealedSecret);
    s.bindInt(5, options.allowSameServiceAndAccount ? 1 : 0);
    s.bindBlob(6, attributeMac);
    s.bindBlob(7, binding);
    int rc = s.step();
    // The low byte of an extended SQLite result is its primary code: 2067, a UNIQUE violation,
    // masked with 0xff is 19, SQLITE_CONSTRAINT.
    if ((rc & 0xff) == sqlite::kConstraint) return errSecDuplicateItem;
    if (rc != sqlite::kDone) return failed(rc);
  }
  // The bytes stored must be the very ones the authenticator was computed over, so the rows sealed
  // above are written as they are and not sealed again.
  for (const SealedRow& row : rows) {
    sqlite::Statement& s = statements_->upsertAttribute;
    StatementScope scope(s);
    s.bindInt(1, newId);
    s.bindInt(2, row.tag);
    s.bindBlob(3, indexes[row.tag]);
    s.bindBlob(4, row.sealed);
    if (int rc = s.step(); rc != sqlite::kDone) return failed(rc);
  }
  if (OSStatus status = insertNamedRows(newId, named); status != errSecSuccess) return status;
  // Folded in only once all rows are written, so a failed insert leaves the delta as it came.
  xorInto(*itemSetDelta, entry);
  *id = newId;
  return errSecSuccess;
}

// Replaces the item with this service and account, or adds one if there is none. `values` must
// name both, as no empty defaults are filled in here. *added tells which of the two happened.
OSStatus FileStore::doSetItem(const AttributeValues& values, std::span<const std::uint8_t> secret,
                              const Bytes& creationDate, ItemId* id, bool* added) {
  if (OSStatus status = prepareItemOperation(); status != errSecSuccess) return status;
  base::MutexLock lock(mutex_);
  if (OSStatus status = itemWritable(); status != errSecSuccess) return status;
  AttributeValues newItem = values;
  // The creation date goes only into newItem, which is used for an insert; a replacement works
  // from `values` and keeps the date the item has. A date the caller put in `values` wins, because
  // try_emplace does not overwrite.
  newItem.try_emplace(kSecCreationDateItemAttr, creationDate);
  BlindIndexes indexes;
  // Covers newItem, so there may be an index for the date that a replacement does not need;
  // changeItemLocked() goes by `values` and passes over it.
  for (const auto& [tag, value] : newItem)
    if (OSStatus status = blind(tag, value, &indexes[tag]); status != errSecSuccess) return status;

  // The lookup and the write in one transaction: no other process adds,
  // changes or deletes the item in between.
  Transaction transaction(db_, Transaction::Kind::Write);
  if (OSStatus status = beginWrite(transaction); status != errSecSuccess) return status;
  ItemId owner = 0;
  {
    sqlite::Statement& s = statements_->selectOwner;
    StatementScope scope(s);
    s.bindBlob(1, indexes[kSecServiceItemAttr]);
    s.bindBlob(2, indexes[kSecAccountItemAttr]);
    s.bindInt(3, 0);
    int rc = s.step();
    if (rc == sqlite::kRow) owner = s.columnInt(0);  // the earliest of the pair
    else if (rc != sqlite::kDone) return failed(rc);
  }
  const bool replacing = owner != 0;
  if (replacing) {
    // The secret is passed by address and so is never null here: setting an item replaces the
    // secret even when the new one is empty.
    if (OSStatus status = changeItemLocked(owner, values, indexes, &secret); status != errSecSuccess) return status;
  } else {
    // The lookup above found no owner and the transaction is still open, so the duplicate check in
    // insertItemLocked() does not find one either.
    Digest itemSetDelta{};
    if (OSStatus status = insertItemLocked(newItem, indexes, AddOptions{}, secret, &owner, &itemSetDelta);
        status != errSecSuccess)
      return status;
    if (OSStatus status = addToItemSet(itemSetDelta); status != errSecSuccess) return status;
  }
  if (int rc = transaction.commit(); rc != sqlite::kOk) return failed(rc);
  *id = owner;
  *added = !replacing;
  return errSecSuccess;
}

OSStatus FileStore::doFindItems(const FoldedQuery& query, ItemId after, std::size_t limit,
                                std::vector<ItemId>* ids) {
  // The annotation switches off Clang's lock analysis inside the lambda, as that cannot see a
  // mutex held by whoever calls it.
  return readOperation([&]() NO_THREAD_SAFETY_ANALYSIS { return findItemsLocked(query, after, limit, ids); });
}

OSStatus FileStore::doFindFirst(const FoldedQuery& query, ItemId* id, SecureBytes* secret) {
  // One snapshot: the secret is that of the item the query found.
  return readOperation([&]() NO_THREAD_SAFETY_ANALYSIS { return findFirstLocked(query, id, secret); });
}

// Finding nothing is success with *id left alone, so the caller has to set it to 0 beforehand to
// tell the cases apart.
OSStatus FileStore::findFirstLocked(const FoldedQuery& query, ItemId* id, SecureBytes* secret) {
  // The common lookup with its secret, a service and an account and nothing
  // else: one statement reads the item's row with its secret. (Without the
  // secret the planner's query answers from the index alone.)
  if (secret != nullptr && formatVersion_ >= 3 && !query.contradictory && query.wanted.size() == 2 &&
      query.wanted.count(kSecServiceItemAttr) != 0 && query.wanted.count(kSecAccountItemAttr) != 0)
    return findPairLocked(query, id, secret);
  std::vector<ItemId> ids;
  if (OSStatus status = findItemsLocked(query, 0, 1, &ids); status != errSecSuccess) return status;
  if (ids.empty()) return errSecSuccess;
  // The secret is read before *id is set, so an item whose secret does not open is answered with
  // the failure and no id.
  if (secret != nullptr)
    if (OSStatus status = copySecretLocked(ids.front(), secret); status != errSecSuccess) return status;
  *id = ids.front();
  return errSecSuccess;
}

// The caller must have checked that both tags are in query.wanted; at() throws when one is
// missing.
OSStatus FileStore::findPairLocked(const FoldedQuery& query, ItemId* id, SecureBytes* secret) {
  BlindIndex service, account;
  if (OSStatus status = blind(kSecServiceItemAttr, query.wanted.at(kSecServiceItemAttr), &service);
      status != errSecSuccess)
    return status;
  if (OSStatus status = blind(kSecAccountItemAttr, query.wanted.at(kSecAccountItemAttr), &account);
      status != errSecSuccess)
    return status;
  sqlite::Statement& s = statements_->selectFirstOfPair;
  StatementScope scope(s);
  s.bindBlob(1, service);
  s.bindBlob(2, account);
  int rc = s.step();
  if (rc == sqlite::kDone) return errSecSuccess;  // none: *id stays 0
  if (rc != sqlite::kRow) return failed(rc);
  // Column 0 is the id and the item's columns start at 1, hence the 1 passed to openSecretOfRow().
  const ItemId found = s.columnInt(0);
  if (secret != nullptr)
    if (OSStatus status = openSecretOfRow(found, s, 1, secret); status != errSecSuccess) return status;
  *id = found;
  return errSecSuccess;
}

// A limit of 0 or a query that contradicts itself succeeds with nothing appended, and no SQL is
// run.
OSStatus FileStore::findItemsLocked(const FoldedQuery& query, ItemId after, std::size_t limit,
                                    std::vector<ItemId>* ids) {
  if (limit == 0 || query.contradictory) return errSecSuccess;
  return runQuery(query, {}, after, limit, ids);
}

// Turns a query into a plan, binds the plan's parameters in order and appends the ids found to
// *ids. A failure empties *ids completely, including what it held before the call.
OSStatus FileStore::runQuery(const FoldedQuery& query, const NamedAttributes& match, ItemId after, std::size_t limit,
                             std::vector<ItemId>* ids) {
  // The SQL text depends only on which tags are asked for and how many named
  // pairs (never on values), so it is kept prepared per shape; every value is
  // a bound parameter.
  const QueryPlan plan = planQuery(query.wanted, match.size());
  // Filled in the order of `match`; the plan refers to a named pair by its position in this list.
  std::vector<BlindIndex> namedIndexes;
  for (const auto& [name, value] : match) {
    if (!namedValueIndex(*keys_, name, value, &namedIndexes.emplace_back())) return errSecAllocate;
  }
  sqlite::Statement* s = cachedStatement(plan.sql);
  if (s == nullptr) return errSecIO;
  StatementScope scope(*s);
  // SQLite numbers parameters from 1. Each case below uses up exactly one number, so
  // plan.parameters has to list them in the order of the placeholders in the SQL.
  int parameter = 1;
  BlindIndex index;
  for (const auto& p : plan.parameters) {
    switch (p.bind) {
      case QueryPlan::Bind::Tag:
        s->bindInt(parameter++, p.tag);
        break;
      case QueryPlan::Bind::BlindIndex:
        if (OSStatus status = blind(p.tag, query.wanted.at(p.tag), &index); status != errSecSuccess) return status;
        s->bindBlob(parameter++, index);
        break;
      case QueryPlan::Bind::NamedIndex:
        s->bindBlob(parameter++, namedIndexes.at(p.named));
        break;
      case QueryPlan::Bind::After:
        s->bindInt(parameter++, after);
        break;
      case QueryPlan::Bind::Limit:
        // The bound value is a signed 64-bit integer. Without the clamp a limit of 2^64-1 would
        // become -1, which SQLite takes as no limit; with it, it becomes 2^63-1.
        s->bindInt(parameter++, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
        break;
    }
  }
  int rc;
  while ((rc = s->step()) == sqlite::kRow) ids->push_back(s->columnInt(0));
  if (rc != sqlite::kDone) {
    // Ids from before the failure are dropped, so a broken-off search cannot pass for a short
    // result.
    ids->clear();
    return failed(rc);
  }
  return errSecSuccess;
}

OSStatus FileStore::doCopyAttributes(ItemId id, std::span<const SecKeychainAttrType> tags,
                                     std::vector<Bytes>* values) {
  // Both reads see one snapshot.
  return readOperation([&]() NO_THREAD_SAFETY_ANALYSIS { return copyAttributesLocked(id, tags, values); });
}

// Reads an item's attributes in stages: the identity row, all attribute rows, a check of the whole
// set, and only then the values asked for. *values gets one entry per tag, in the order of `tags`,
// and is filled at the very end, so a failure leaves it alone. Call inside a read snapshot, or
// another process could change the rows between the reads.
OSStatus FileStore::copyAttributesLocked(ItemId id, std::span<const SecKeychainAttrType> tags,
                                         std::vector<Bytes>* values, NamedAttributes* named) {
  Bytes serviceIndex, accountIndex, storedSet;
  bool shares = false;
  {
    sqlite::Statement& s = statements_->selectIdentity;
    StatementScope scope(s);
    if (OSStatus status = stepToItemRow(s, id); status != errSecSuccess) return status;
    auto a = s.columnBlob(0), b = s.columnBlob(1), c = s.columnBlob(2);
    serviceIndex.assign(a.begin(), a.end());
    accountIndex.assign(b.begin(), b.end());
    storedSet.assign(c.begin(), c.end());
    shares = s.columnInt(3) != 0;
  }
  // With nothing asked for, the call just shows that the item exists.
  if (tags.empty() && named == nullptr) return errSecSuccess;
  struct Row {
    SecKeychainAttrType tag;
    Bytes index, sealed;
  };
  std::vector<Row> rows;
  {
    sqlite::Statement& s = statements_->selectAttributes;
    StatementScope scope(s);
    s.bindInt(1, id);
    int rc;
    while ((rc = s.step()) == sqlite::kRow) {
      auto a = s.columnBlob(1), b = s.columnBlob(2);
      rows.push_back({static_cast<SecKeychainAttrType>(s.columnInt(0)), Bytes(a.begin(), a.end()), Bytes(b.begin(), b.end())});
    }
    if (rc != sqlite::kDone) return failed(rc);
  }
  std::vector<NamedRowData> namedRows;  // version 3
  // The rows must be the set the item holds: a tag flipped to another code,
  // a row deleted or one brought back from an old copy is damage, not an
  // empty or stale value. (A version 1 file not yet upgraded has no
  // authenticator; its tags are still bound by each value's associated data.)
  if (formatVersion_ >= 3) {
    // Version 3's authenticator covers the named rows too; it is computed
    // from the rows just read, in this same snapshot, not read again.
    std::vector<AttributeRow> view;
    // Tags are checked before the authenticator is computed, so an unknown one is reported as
    // damage to the set.
    for (const Row& r : rows) {
      if (!isGenericPasswordAttribute(r.tag)) return damaged(id, "its set of attributes failed to authenticate");
      view.push_back({r.tag, r.sealed});
    }
    if (OSStatus status = readNamedRows(id, &namedRows); status != errSecSuccess) return status;
    Digest mac;
    OSStatus status = computeItemAuthenticator(id, *keys_, std::move(view), shares, &mac, &namedRows);
    // Rows that cannot be authenticated and rows that give another result are one finding to the
    // caller. Other failures, such as running out of memory, are passed on and not called damage.
    if (status == errSecDecode || (status == errSecSuccess && !constantTimeEqual(mac, storedSet)))
      return damaged(id, "its set of attributes failed to authenticate");
    if (status != errSecSuccess) return status;
  } else if (formatVersion_ >= 2) {
    std::vector<AttributeRow> view;
    for (const Row& r : rows) view.push_back({r.tag, r.sealed});
    Digest mac;
    if (!attributeSetAuthenticator(*keys_, keychainId_, id, view, &mac) || !constantTimeEqual(mac, storedSet))
      return damaged(id, "its set of attributes failed to authenticate");
  }
  // Version 3 has tested the tags already. For version 1, which has no authenticator, this is the
  // test that catches a row with an unknown tag.
  for (const Row& r : rows)
    if (!isGenericPasswordAttribute(r.tag)) return damaged(id, "it holds a row of no attribute (" + tagText(r.tag) + ")");
  // A set, so a tag asked for twice is opened once and still answered twice in the final loop.
  std::set<SecKeychainAttrType> asked(tags.begin(), tags.end());
  std::map<SecKeychainAttrType, Bytes> found;
  for (const Row& r : rows) {
    const SecKeychainAttrType tag = r.tag;
    // Rows not asked for took part in the check above but are never opened.
    if (asked.count(tag) == 0) continue;
    SecureBytes plain;
    if (!keys_->unseal(r.sealed, attributeAssociatedData(formatVersion_, keychainId_, id, tag), &plain))
      return damaged(id, "its attribute " + tagText(tag) + " failed to authenticate");
    // The index beside the value must be the value's: an index copied from
    // another row would make searches find the wrong item.
    BlindIndex expected;
    if (OSStatus status = blind(tag, plain, &expected); status != errSecSuccess) return status;
    // Service and account indexes are stored twice, in the attribute row and in the items row.
    // Both must fit the value, because pair lookups and the secret's associated data go by the one
    // in the items row.
    if (!constantTimeEqual(expected, r.index) ||
        (tag == kSecServiceItemAttr && !constantTimeEqual(expected, serviceIndex)) ||
        (tag == kSecAccountItemAttr && !constantTimeEqual(expected, accountIndex)))
      return damaged(id, "the search index of its attribute " + tagText(tag) + " is not its value's");
    found[tag] = Bytes(plain.begin(), plain.end());
  }
  // Service and account always have a row; one missing is damage.
  for (auto tag : {kSecServiceItemAttr, kSecAccountItemAttr})
    if (asked.count(tag) != 0 && found.count(tag) == 0)
      return damaged(id, "its attribute " + tagText(tag) + " is missing");
  if (named != nullptr)
    if (OSStatus status = openNamedRows(id, namedRows, named); status != errSecSuccess) return status;
  values->reserve(tags.size());
  for (auto tag : tags) {
    // A tag without a row gives an empty value: asking for service and label on an item with no
    // label answers the service and an empty entry, keeping positions in step with `tags`.
    auto it = found.find(tag);
    values->push_back(it == found.end() ? Bytes{} : it->second);
  }
  return errSecSuccess;
}

OSStatus FileStore::doModifyItem(ItemId id, const AttributeValues& values,
                                 const std::span<const std::uint8_t>* secret) {
  return modifyItemInTransaction(id, values, secret, nullptr);
}

OSStatus FileStore::doModifyItemWithNamed(ItemId id, const AttributeValues& values,
                                          const std::span<const std::uint8_t>* secret, const NamedAttributes& named) {
  return modifyItemInTransaction(id, values, secret, &named);
}

// Null for `secret` or `named` means keep what the item has. A pointer to an empty value is a real
// change: an empty secret is sealed and stored.
OSStatus FileStore::modifyItemInTransaction(ItemId id, const AttributeValues& values,
                                            const std::span<const std::uint8_t>* secret, const NamedAttributes* named) {
  if (OSStatus status = prepareItemOperation(); status != errSecSuccess) return status;
  base::MutexLock lock(mutex_);
  if (OSStatus status = itemWritable(); status != errSecSuccess) return status;
  BlindIndexes indexes;
  for (const auto& [tag, value] : values)
    if (OSStatus status = blind(tag, value, &indexes[tag]); status != errSecSuccess) return status;

  Transaction transaction(db_, Transaction::Kind::Write);
  if (OSStatus status = beginWrite(transaction); status != errSecSuccess) return status;
  if (OSStatus status = changeItemLocked(id, values, indexes, secret, named); status != errSecSuccess) return status;
  if (int rc = transaction.commit(); rc != sqlite::kOk) return failed(rc);
  return errSecSuccess;
}

// Changes one item inside the caller's write transaction. Only the tags in `values` are touched,
// and each needs its entry in `indexes`. Everything that can refuse the change on grounds of
// damage or a duplicate is looked at before the first row of the item is written, except that an
// old secret is opened only when it must be resealed.
OSStatus FileStore::changeItemLocked(ItemId id, const AttributeValues& values, BlindIndexes& indexes,
                                     const std::span<const std::uint8_t>* secret, const NamedAttributes* named) {
  Bytes oldService, oldAccount, oldSealed;
  bool shares = false;
  {
    sqlite::Statement& s = statements_->selectItem;
    StatementScope scope(s);
    if (OSStatus status = stepToItemRow(s, id); status != errSecSuccess) return status;
    auto a = s.columnBlob(0), b = s.columnBlob(1), c = s.columnBlob(2);
    oldService.assign(a.begin(), a.end());
    oldAccount.assign(b.begin(), b.end());
    oldSealed.assign(c.begin(), c.end());
    shares = s.columnInt(4) != 0;
  }
  // A change never makes a tampered set of rows look whole.
  if (OSStatus status = verifyAttributeSet(id); status != errSecSuccess) return status;
  // Starts from the stored identity and overrides what the change names, so renaming the account
  // alone keeps the service index.
  Bytes newService = oldService, newAccount = oldAccount;
  if (auto it = indexes.find(kSecServiceItemAttr); it != indexes.end()) newService.assign(it->second.begin(), it->second.end());
  if (auto it = indexes.find(kSecAccountItemAttr); it != indexes.end()) newAccount.assign(it->second.begin(), it->second.end());
  // Writing the same account again gives the same index and counts as no change, which skips both
  // the duplicate check and the resealing.
  const bool identityChanged = newService != oldService || newAccount != oldAccount;
  // An item added beside a held pair may move onto another held one.
  if (identityChanged && !shares) {
    sqlite::Statement& s = statements_->selectOwner;
    StatementScope scope(s);
    s.bindBlob(1, newService);
    s.bindBlob(2, newAccount);
    // The item's own id goes in so that it is not taken for the other holder of the pair.
    s.bindInt(3, id);
    int rc = s.step();
    if (rc == sqlite::kRow) return errSecDuplicateItem;
    if (rc != sqlite::kDone) return failed(rc);
  }
  // Nor a secret put back from an older copy: unless this change replaces
  // it, the secret must still be the one bound to the item.
  if (secret == nullptr)
    if (OSStatus status = verifySecretBinding(id); status != errSecSuccess)
      return status == errSecDecode ? damaged(id, kSecretNotTheItems) : status;
  if (secret != nullptr || identityChanged) {
    // The secret's associated data holds the identity, so a new identity
    // reseals it; an old secret that does not open stays as it was.
    SecureBytes kept;
    // Only a view: it points into the caller's secret or into `kept`, which is declared outside
    // the branches so that it outlives the sealing below.
    std::span<const std::uint8_t> plain;
    if (secret != nullptr) {
      plain = *secret;
    } else {
      // Opening takes the old identity and sealing takes the new one. Mixing them up would make
      // the secret fail to open, now or at the next read.
      if (!keys_->unseal(oldSealed, secretAssociatedData(formatVersion_, keychainId_, id, oldService, oldAccount), &kept))
        return damaged(id, "its secret failed to authenticate");
      plain = kept;
    }
    Bytes sealed;
    if (!keys_->seal(plain, secretAssociatedData(formatVersion_, keychainId_, id, newService, newAccount), &sealed))
      return errSecAllocate;
    // Both indexes and the secret are updated by one statement, since the secret opens only
    // together with the indexes it was sealed under.
    sqlite::Statement& s = statements_->updateItem;
    StatementScope scope(s);
    s.bindBlob(1, newService);
    s.bindBlob(2, newAccount);
    s.bindBlob(3, sealed);
    s.bindInt(4, id);
    int rc = s.step();
    if ((rc & 0xff) == sqlite::kConstraint) return errSecDuplicateItem;
    if (rc != sqlite::kDone) return failed(rc);
  }
  for (const auto& [tag, value] : values) {
    // Setting an attribute to empty deletes its row; deleting one that was never there also ends
    // in kDone. An empty service or account is sealed and stored like other values.
    if (value.empty() && !isIdentityTag(tag)) {
      sqlite::Statement& s = statements_->deleteAttribute;
      StatementScope scope(s);
      s.bindInt(1, id);
      s.bindInt(2, tag);
      if (int rc = s.step(); rc != sqlite::kDone) return failed(rc);
      continue;
    }
    if (OSStatus status = sealAttribute(id, tag, value, indexes[tag]); status != errSecSuccess) return status;
  }
  // Must come before storeAttributeSet(), whose authenticator reads the named rows back.
  if (named != nullptr)
    if (OSStatus status = writeNamedAttributes(id, *named, false); status != errSecSuccess) return status;
  return storeAttributeSet(id, false);
}

OSStatus FileStore::doCopySecret(ItemId id, SecureBytes* secret) {
  return readOperation([&]() NO_THREAD_SAFETY_ANALYSIS { return copySecretLocked(id, secret); });
}

OSStatus FileStore::doCopyItem(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values,
                               SecureBytes* secret) {
  // One snapshot: no other process's change commits between the two reads.
  return readOperation([&]() NO_THREAD_SAFETY_ANALYSIS { return copyItemLocked(id, tags, values, secret); });
}

OSStatus FileStore::doCopyItemWithNamed(ItemId id, std::span<const SecKeychainAttrType> tags,
                                        std::vector<Bytes>* values, NamedAttributes* named, SecureBytes* secret) {
  return readOperation([&]() NO_THREAD_SAFETY_ANALYSIS { return copyItemLocked(id, tags, values, secret, named); });
}

// Copies attributes, named attributes and secret as one answer. Null for `named` or `secret`
// leaves that part out.
OSStatus FileStore::copyItemLocked(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values,
                                   SecureBytes* secret, NamedAttributes* named) {
  // The secret alone (an item's content): its own read answers for the item
  // (errSecInvalidItemRef when it is gone) and checks its binding, so the
  // identity row is not read a second time before it.
  if (tags.empty() && named == nullptr && secret != nullptr) return copySecretLocked(id, secret);
  if (OSStatus status = copyAttributesLocked(id, tags, values, named); status != errSecSuccess) return status;
  if (secret == nullptr) return errSecSuccess;
  if (OSStatus status = copySecretLocked(id, secret); status != errSecSuccess) {
    // The attributes were already copied when the secret failed; they are taken back so that the
    // caller does not get half an item.
    values->clear();
    if (named != nullptr) named->clear();
    return status;
  }
  return errSecSuccess;
}

// The statement's six columns are the ones openSecretOfRow() expects, starting at 0.
OSStatus FileStore::copySecretLocked(ItemId id, SecureBytes* secret) {
  sqlite::Statement& s = statements_->selectItem;
  StatementScope scope(s);
  if (OSStatus status = stepToItemRow(s, id); status != errSecSuccess) return status;
  // selectItem: service_index, account_index, secret, attribute_mac, shares_pair, item_mac.
  return openSecretOfRow(id, s, 0, secret);
}

// Opens the secret of the row `s` stands on. Six columns must follow each other from `first`: with
// first = 1 the sealed secret is column 3 and item_mac column 6. The statement may not be stepped
// or reset meanwhile, as the blobs are read from its current row.
OSStatus FileStore::openSecretOfRow(ItemId id, sqlite::Statement& s, int first, SecureBytes* secret) {
  const auto serviceIndex = s.columnBlob(first), accountIndex = s.columnBlob(first + 1);
  const auto sealed = s.columnBlob(first + 2), attributeMac = s.columnBlob(first + 3);
  const auto itemMac = s.columnBlob(first + 5);
  // The identity comes from the same row, so a row whose service or account index was altered
  // fails here already.
  if (!keys_->unseal(sealed, secretAssociatedData(formatVersion_, keychainId_, id, serviceIndex, accountIndex), secret))
    return damaged(id, "its secret failed to authenticate");
  // From version 3 the secret is bound to the item's attributes as they are
  // (the same row holds both), so an older sealed secret put back is damage,
  // not a stale answer.
  if (formatVersion_ >= 3) {
    Digest binding;
    if (!itemSecretBinding(*keys_, keychainId_, id, attributeMac, sealed, &binding)) return errSecAllocate;
    if (!constantTimeEqual(binding, itemMac)) {
      *secret = SecureBytes();  // wiped as it goes
      return damaged(id, kSecretNotTheItems);
    }
  }
  return errSecSuccess;
}

// Removes an item and its entry in the item set in one transaction. Neither its secret nor its
// attributes are opened or verified here.
OSStatus FileStore::doDeleteItem(ItemId id) {
  if (OSStatus status = prepareItemOperation(); status != errSecSuccess) return status;
  base::MutexLock lock(mutex_);
  if (OSStatus status = itemWritable(); status != errSecSuccess) return status;
  Transaction transaction(db_, Transaction::Kind::Write);
  // The same order as in beginWrite(): first the transaction, then the keys.
  if (int rc = transaction.begin(); rc != sqlite::kOk) return failed(rc);
  if (!keysMatchFile()) {
    keys_.reset();  // the password was changed meanwhile: these keys write nothing
    return errSecInteractionNotAllowed;
  }
  Bytes binding;  // the item's entry in the item set
  {
    // item_mac has to be saved before the row goes, as changeItemSet() needs it to take the item's
    // entry out.
    sqlite::Statement& s = statements_->selectItem;
    StatementScope scope(s);
    if (OSStatus status = stepToItemRow(s, id); status != errSecSuccess) return status;
    auto c = s.columnBlob(5);
    binding.assign(c.begin(), c.end());
  }
  {
    sqlite::Statement& s = statements_->deleteItem;
    StatementScope scope(s);
    s.bindInt(1, id);
    if (int rc = s.step(); rc != sqlite::kDone) return failed(rc);
    // No row deleted means there was no such item, which is answered as an invalid reference and
    // not as success.
    if (db_.changes() == 0) return errSecInvalidItemRef;
  }
  {
    // The schema declares no foreign keys, so SQLite does not remove the item's attribute and
    // named rows by itself; these two deletes do.
    sqlite::Statement& s = statements_->deleteAttributes;
    StatementScope scope(s);
    s.bindInt(1, id);
    if (int rc = s.step(); rc != sqlite::kDone) return failed(rc);
  }
  {
    sqlite::Statement& s = statements_->deleteNamed;
    StatementScope scope(s);
    s.bindInt(1, id);
    if (int rc = s.step(); rc != sqlite::kDone) return failed(rc);
  }
  // A null new binding takes the entry out and puts none in its place: a^b^c becomes a^c when b is
  // deleted.
  if (OSStatus status = changeItemSet(id, &binding, nullptr); status != errSecSuccess) return status;
  if (int rc = transaction.commit(); rc != sqlite::kOk) return failed(rc);
  return errSecSuccess;
}

}  // namespace kelto::platform
