/*
 * Keeps a whole keychain in ordered maps inside the process, with one mutex guarding the items,
 * the password, the lock flag and the counters. The do... calls take that mutex, refuse when the
 * store is locked, and then work on the item map or hand over to a ...Locked helper, which expects
 * the mutex to be held already. Four indexes (service, account, the pair of both, and named
 * attribute with its value) map a value to the ids holding it, and searches start from them. They
 * are derived from the items, so a change to an indexed value has to unindex the item first and
 * index it again afterwards. Successful changes advance a counter that callers read as the change
 * stamp.
 */
#include "platform/stores/memory/memory_store.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace kelto::platform {

namespace {
// Item::value returns a reference, so an absent attribute needs an object that outlives the call.
const Bytes kEmpty;

// Null means the tag is not among the values at all, which modifyLocked must tell apart from a tag
// being set to an empty value.
const Bytes* findValue(const AttributeValues& values, SecKeychainAttrType tag) {
  auto it = values.find(tag);
  return it == values.end() ? nullptr : &it->second;
}
}  // namespace

// An absent tag reads as an empty value. Items without a service or account are therefore indexed
// under the empty value, and a query for an empty service finds them. The reference may point into
// the item, so it must not be relied on once the item's attributes change.
const Bytes& MemoryStore::Item::value(SecKeychainAttrType tag) const {
  auto it = attributes.find(tag);
  return it == attributes.end() ? kEmpty : it->second;
}

MemoryStore::MemoryStore(std::string location, std::span<const std::uint8_t> password)
    : location_(std::move(location)) {
  base::MutexLock lock(mutex_);
  password_.assign(password.begin(), password.end());
}

// The caller holds mutex_. CRYPTO_memcmp takes a time that does not depend on where the bytes
// differ; it needs equal lengths, so the sizes are compared first. The empty case is decided
// without it, since an empty span may carry a null pointer.
bool MemoryStore::passwordMatches(std::span<const std::uint8_t> password) const {
  return password.size() == password_.size() &&
         (password.empty() || CRYPTO_memcmp(password.data(), password_.data(), password.size()) == 0);
}

bool MemoryStore::isLocked() {
  base::MutexLock lock(mutex_);
  return locked_;
}

// The password is checked even when the store is already unlocked; a wrong one then fails and
// leaves the store unlocked.
OSStatus MemoryStore::unlock(std::span<const std::uint8_t> password) {
  base::MutexLock lock(mutex_);
  if (!passwordMatches(password)) return errSecAuthFailed;
  locked_ = false;
  return errSecSuccess;
}

// This store has no password source of its own, so the call only succeeds when there is nothing to
// unlock.
OSStatus MemoryStore::unlockFromSources() {
  base::MutexLock lock(mutex_);
  return locked_ ? errSecInteractionNotAllowed : errSecSuccess;
}

// Locking only sets the flag: items, indexes and password stay in memory. Each item call must
// therefore test locked_ itself, under the same mutex hold as its work.
OSStatus MemoryStore::lock() {
  base::MutexLock lock(mutex_);
  locked_ = true;
  return errSecSuccess;
}

// Works on a locked store too, since the old password is proof enough, and leaves it unlocked. The
// stamp moves although no item changed, because a password change counts as a change of the
// keychain.
OSStatus MemoryStore::changePassword(std::span<const std::uint8_t> oldPassword,
                                     std::span<const std::uint8_t> newPassword) {
  base::MutexLock lock(mutex_);
  if (!passwordMatches(oldPassword)) return errSecAuthFailed;
  password_.assign(newPassword.begin(), newPassword.end());
  locked_ = false;
  ++changes_;
  return errSecSuccess;
}

// Answers for a locked store as well. The format and key derivation fields keep their zeros, as
// nothing here is written in a format or sealed.
OSStatus MemoryStore::info(StoreInfo* out) {
  base::MutexLock lock(mutex_);
  *out = StoreInfo{};
  out->kind = "memory";
  out->locked = locked_;
  out->itemCount = static_cast<std::uint32_t>(items_.size());
  return errSecSuccess;
}

namespace {
// Removes the key together with its last id, so an index never keeps an empty set after a removal.
// doSetItem depends on this when it takes the first id of a set without checking for one.
template <class Key>
void dropFrom(std::map<Key, std::set<ItemId>>& index, const Key& key, ItemId id) {
  auto it = index.find(key);
  if (it == index.end()) return;
  it->second.erase(id);
  if (it->second.empty()) index.erase(it);
}
}  // namespace

// The caller holds mutex_. The item must already have its final service, account and named
// attributes, because the keys are copied from it now and do not follow later changes.
void MemoryStore::index(ItemId id, const Item& item) {
  const Bytes& service = item.value(kSecServiceItemAttr);
  const Bytes& account = item.value(kSecAccountItemAttr);
  byService_[service].insert(id);
  byAccount_[account].insert(id);
  byServiceAccount_[{service, account}].insert(id);
  for (const auto& [name, value] : item.named) byNamed_[{name, value}].insert(id);
}

// The exact reverse of index: it finds the entries by the item's present values. It must run
// before those values change; otherwise the old entries stay behind and searches return the id
// under values it no longer has.
void MemoryStore::unindex(ItemId id, const Item& item) {
  const Bytes& service = item.value(kSecServiceItemAttr);
  const Bytes& account = item.value(kSecAccountItemAttr);
  dropFrom(byService_, service, id);
  dropFrom(byAccount_, account, id);
  dropFrom(byServiceAccount_, std::pair{service, account}, id);
  for (const auto& [name, value] : item.named) dropFrom(byNamed_, std::pair{name, value}, id);
}

// Tells whether an item other than `self` holds the pair; 0 stands for an item not stored yet.
// With holders {7}, self 7 gives 1 > 1, not taken, while self 0 gives 1 > 0, taken. With holders
// {3, 7}, self 7 gives 2 > 1, taken.
bool MemoryStore::pairTaken(const Bytes& service, const Bytes& account, ItemId self) const {
  auto it = byServiceAccount_.find({service, account});
  if (it == byServiceAccount_.end()) return false;
  return it->second.size() > (it->second.count(self) != 0 ? 1u : 0u);
}

OSStatus MemoryStore::changeStamp(std::uint64_t* stamp) {
  base::MutexLock lock(mutex_);
  *stamp = changes_;
  return errSecSuccess;
}

// Takes no lock here because doAddItemWithOptions does. Default options mean no named attributes
// and a pair that must be unique.
OSStatus MemoryStore::doAddItem(const AttributeValues& values, std::span<const std::uint8_t> secret, ItemId* id) {
  return doAddItemWithOptions(values, AddOptions{}, secret, id);
}

OSStatus MemoryStore::doAddItemWithOptions(const AttributeValues& values, const AddOptions& options,
                                           std::span<const std::uint8_t> secret, ItemId* id) {
  base::MutexLock lock(mutex_);
  if (locked_) return errSecInteractionNotAllowed;
  return addLocked(values, options, secret, id);
}

// The caller holds mutex_ and has checked locked_. The pair is tested before an id is drawn, so a
// refused add uses up no id and leaves the store untouched.
OSStatus MemoryStore::addLocked(const AttributeValues& values, const AddOptions& options,
                                std::span<const std::uint8_t> secret, ItemId* id) {
  Item item;
  item.attributes = values;
  item.named = options.named;
  item.sharesServiceAndAccount = options.allowSameServiceAndAccount;
  item.secret.assign(secret.begin(), secret.end());
  if (!item.sharesServiceAndAccount &&
      pairTaken(item.value(kSecServiceItemAttr), item.value(kSecAccountItemAttr), 0))
    return errSecDuplicateItem;
  ItemId newId = ++lastId_;
  // Indexing reads the item's values, so it has to come before the item is moved into the map.
  index(newId, item);
  items_.emplace(newId, std::move(item));
  ++changes_;
  *id = newId;
  return errSecSuccess;
}

// Applies the changes directly to the live maps and puts saved copies back on the first failure.
// The mutex is held throughout, so no other thread sees a half-made batch. Say lastId_ is 7 and
// changes_ is 12: an add makes them 8 and 13, then a replacement of a missing item fails with
// *failedAt 1, and both return to 7 and 12.
OSStatus MemoryStore::doApplyChanges(std::span<const FoldedChange> changes, std::vector<ItemId>* ids,
                                     std::size_t* failedAt) {
  base::MutexLock lock(mutex_);
  if (locked_) return errSecInteractionNotAllowed;
  // What a failure puts back.
  const ItemId lastId = lastId_;
  const std::uint64_t changeCount = changes_;
  // These are full copies, secrets included, taken even when every change succeeds, so a batch
  // costs time and memory in proportion to the whole keychain. The items and all four indexes must
  // be restored together, or they would disagree.
  auto items = items_;
  auto byService = byService_;
  auto byAccount = byAccount_;
  auto byServiceAccount = byServiceAccount_;
  auto byNamed = byNamed_;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    *failedAt = i;
    const ItemChange& change = *changes[i].change;
    ItemId id = change.replace;
    // The ...Locked helpers are used because the mutex is already held; the do... calls would take
    // it again.
    OSStatus status = change.replace == 0 ? addLocked(changes[i].values, change.options, change.secret, &id)
                                          : modifyLocked(id, changes[i].values, &change.secret);
    // Runs only after modifyLocked has found the item, so the lookup below cannot miss.
    // modifyLocked has also counted the change, so the stamp is not moved a second time.
    if (status == errSecSuccess && change.replace != 0 && change.replaceNamed) {
      Item& item = items_.at(id);
      unindex(id, item);
      item.named = change.options.named;
      index(id, item);
    }
    if (status != errSecSuccess) {
      lastId_ = lastId;
      changes_ = changeCount;
      items_ = std::move(items);
      byService_ = std::move(byService);
      byAccount_ = std::move(byAccount);
      byServiceAccount_ = std::move(byServiceAccount);
      byNamed_ = std::move(byNamed);
      return status;
    }
    ids->push_back(id);
  }
  *failedAt = changes.size();
  return errSecSuccess;
}

// No wanted values match every item. A wanted empty value also matches an item that never had the
// tag.
bool MemoryStore::matches(const Item& item, const AttributeValues& wanted) const {
  return std::all_of(wanted.begin(), wanted.end(), [&](const auto& r) { return item.value(r.first) == r.second; });
}

// Unlike a tag, a missing name does not count as an empty value: the item must hold the name, even
// when the value asked for is empty.
bool MemoryStore::matchesNamed(const Item& item, const NamedAttributes& match) const {
  return std::all_of(match.begin(), match.end(), [&](const auto& pair) {
    auto it = item.named.find(pair.first);
    return it != item.named.end() && it->second == pair.second;
  });
}

// Search and secret are read under one mutex hold, so the secret belongs to an item that still
// matches. When nothing matches, *id keeps what the caller put there.
OSStatus MemoryStore::doFindFirst(const FoldedQuery& query, ItemId* id, SecureBytes* secret) {
  base::MutexLock lock(mutex_);
  if (locked_) return errSecInteractionNotAllowed;
  std::vector<ItemId> ids;
  findLocked(query, 0, 1, &ids);
  if (ids.empty()) return errSecSuccess;
  if (secret != nullptr) *secret = items_.at(ids.front()).secret;
  *id = ids.front();
  return errSecSuccess;
}

OSStatus MemoryStore::doFindItems(const FoldedQuery& query, ItemId after, std::size_t limit,
                                  std::vector<ItemId>* ids) {
  base::MutexLock lock(mutex_);
  if (locked_) return errSecInteractionNotAllowed;
  findLocked(query, after, limit, ids);
  return errSecSuccess;
}

// The caller holds mutex_. Service and account records each offer a candidate set, and the smaller
// is walked: with 40 items of the service and 2 of the account, only 2 are examined. Each
// candidate is still compared with the whole query. A query naming neither walks all items.
void MemoryStore::findLocked(const FoldedQuery& query, ItemId after, std::size_t limit, std::vector<ItemId>* ids) {
  if (query.contradictory) return;
  // Walk the smallest candidate set an index gives, in id order.
  const std::set<ItemId>* candidates = nullptr;
  static const std::set<ItemId> kNone;
  for (const auto& [tag, value] : query.wanted) {
    auto* index = tag == kSecServiceItemAttr ? &byService_ : tag == kSecAccountItemAttr ? &byAccount_ : nullptr;
    if (index == nullptr) continue;
    // A value no item holds gives the empty set rather than no candidates, which would fall back
    // to walking every item.
    auto it = index->find(value);
    const std::set<ItemId>* set = it == index->end() ? &kNone : &it->second;
    if (candidates == nullptr || set->size() < candidates->size()) candidates = set;
  }
  if (candidates != nullptr) {
    // upper_bound starts strictly after `after`, so the last id of one page can be passed for the
    // next: from {2, 5, 9} with `after` 5 the walk starts at 9. The limit counts matches, not
    // candidates examined.
    for (auto it = candidates->upper_bound(after); it != candidates->end() && ids->size() < limit; ++it)
      if (matches(items_.at(*it), query.wanted)) ids->push_back(*it);
  } else {
    for (auto it = items_.upper_bound(after); it != items_.end() && ids->size() < limit; ++it)
      if (matches(it->second, query.wanted)) ids->push_back(it->first);
  }
}

OSStatus MemoryStore::doCopyAttributes(ItemId id, std::span<const SecKeychainAttrType> tags,
                                       std::vector<Bytes>* values) {
  base::MutexLock lock(mutex_);
  if (locked_) return errSecInteractionNotAllowed;
  auto it = items_.find(id);
  if (it == items_.end()) return errSecInvalidItemRef;
  values->reserve(tags.size());
  for (auto tag : tags) values->push_back(it->second.value(tag));
  return errSecSuccess;
}

OSStatus MemoryStore::doModifyItem(ItemId id, const AttributeValues& values,
                                   const std::span<const std::uint8_t>* secret) {
  base::MutexLock lock(mutex_);
  if (locked_) return errSecInteractionNotAllowed;
  return modifyLocked(id, values, secret);
}

// The caller holds mutex_ and has checked locked_. Both refusals come before the first write, so a
// failed change leaves item and indexes as they were. A null secret keeps the stored one, while a
// given empty span replaces it with an empty secret.
OSStatus MemoryStore::modifyLocked(ItemId id, const AttributeValues& values,
                                   const std::span<const std::uint8_t>* secret) {
  auto it = items_.find(id);
  if (it == items_.end()) return errSecInvalidItemRef;
  Item& item = it->second;
  const Bytes* newService = findValue(values, kSecServiceItemAttr);
  const Bytes* newAccount = findValue(values, kSecAccountItemAttr);
  // The pair the item would have afterwards: the new value where one is given, otherwise the
  // present one. These references may point into the item itself, so they serve only until its
  // attributes are written below.
  const Bytes& service = newService ? *newService : item.value(kSecServiceItemAttr);
  const Bytes& account = newAccount ? *newAccount : item.value(kSecAccountItemAttr);
  // Only a move onto another pair can meet an item that holds it; an item that
  // already shares its pair may keep it.
  const bool moves = service != item.value(kSecServiceItemAttr) || account != item.value(kSecAccountItemAttr);
  if (moves && !item.sharesServiceAndAccount && pairTaken(service, account, id)) return errSecDuplicateItem;
  unindex(id, item);
  for (const auto& [tag, value] : values) item.attributes[tag] = value;
  if (secret != nullptr) item.secret.assign(secret->begin(), secret->end());
  index(id, item);
  ++changes_;
  return errSecSuccess;
}

// `values` must hold both service and account, since at() throws for a missing key. Lookup and
// write share one mutex hold, so the inherited retry loop is not needed.
OSStatus MemoryStore::doSetItem(const AttributeValues& values, std::span<const std::uint8_t> secret,
                               const Bytes& creationDate, ItemId* id, bool* added) {
  base::MutexLock lock(mutex_);
  if (locked_) return errSecInteractionNotAllowed;
  auto owner = byServiceAccount_.find({values.at(kSecServiceItemAttr), values.at(kSecAccountItemAttr)});
  if (owner != byServiceAccount_.end()) {
    const ItemId earliest = *owner->second.begin();  // of several items of the pair, as a lookup finds it
    Item& item = items_.at(earliest);
    // No reindexing is needed: the item was found by this very service and account, so writing
    // them again changes no key, and its named attributes are left alone.
    for (const auto& [tag, value] : values) item.attributes[tag] = value;
    item.secret.assign(secret.begin(), secret.end());
    *id = earliest;
    ++changes_;
    return errSecSuccess;
  }
  Item item;
  item.attributes = values;
  // try_emplace leaves a creation date given in `values` in place and fills in `creationDate` only
  // when there is none.
  item.attributes.try_emplace(kSecCreationDateItemAttr, creationDate);
  item.secret.assign(secret.begin(), secret.end());
  ItemId newId = ++lastId_;
  index(newId, item);
  items_.emplace(newId, std::move(item));
  ++changes_;
  *id = newId;
  *added = true;
  return errSecSuccess;
}

OSStatus MemoryStore::doCopySecret(ItemId id, SecureBytes* secret) {
  base::MutexLock lock(mutex_);
  if (locked_) return errSecInteractionNotAllowed;
  auto it = items_.find(id);
  if (it == items_.end()) return errSecInvalidItemRef;
  *secret = it->second.secret;
  return errSecSuccess;
}

// Overrides the inherited two-call version, between whose calls another thread could change the
// item.
OSStatus MemoryStore::doCopyItem(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values,
                                 SecureBytes* secret) {
  base::MutexLock lock(mutex_);
  if (locked_) return errSecInteractionNotAllowed;
  auto it = items_.find(id);
  if (it == items_.end()) return errSecInvalidItemRef;
  values->reserve(tags.size());
  for (auto tag : tags) values->push_back(it->second.value(tag));
  if (secret != nullptr) *secret = it->second.secret;
  return errSecSuccess;
}

OSStatus MemoryStore::doCopyItemWithNamed(ItemId id, std::span<const SecKeychainAttrType> tags,
                                          std::vector<Bytes>* values, NamedAttributes* named, SecureBytes* secret) {
  base::MutexLock lock(mutex_);
  if (locked_) return errSecInteractionNotAllowed;
  auto it = items_.find(id);
  if (it == items_.end()) return errSecInvalidItemRef;
  values->reserve(tags.size());
  for (auto tag : tags) values->push_back(it->second.value(tag));
  *named = it->second.named;
  if (secret != nullptr) *secret = it->second.secret;
  return errSecSuccess;
}

OSStatus MemoryStore::doDeleteItem(ItemId id) {
  base::MutexLock lock(mutex_);
  if (locked_) return errSecInteractionNotAllowed;
  auto it = items_.find(id);
  if (it == items_.end()) return errSecInvalidItemRef;
  // Must come before the erase, as the index keys are read from the item.
  unindex(id, it->second);
  items_.erase(it);
  ++changes_;
  return errSecSuccess;
}

OSStatus MemoryStore::doCopyNamedAttributes(ItemId id, NamedAttributes* named) {
  base::MutexLock lock(mutex_);
  if (locked_) return errSecInteractionNotAllowed;
  auto it = items_.find(id);
  if (it == items_.end()) return errSecInvalidItemRef;
  *named = it->second.named;
  return errSecSuccess;
}

// The tag values are written while the item is out of the indexes, but the pair is not checked for
// uniqueness here. The call relies on `values` never naming service or account.
OSStatus MemoryStore::doSetNamedAttributes(ItemId id, const NamedAttributes& named, const AttributeValues& values) {
  base::MutexLock lock(mutex_);
  if (locked_) return errSecInteractionNotAllowed;
  auto it = items_.find(id);
  if (it == items_.end()) return errSecInvalidItemRef;
  Item& item = it->second;
  unindex(id, item);
  item.named = named;
  for (const auto& [tag, value] : values) item.attributes[tag] = value;
  index(id, item);
  ++changes_;
  return errSecSuccess;
}

OSStatus MemoryStore::doFindItemsNamed(const FoldedQuery& query, const NamedAttributes& match, ItemId after,
                                       std::size_t limit, std::vector<ItemId>* ids) {
  base::MutexLock lock(mutex_);
  if (locked_) return errSecInteractionNotAllowed;
  findNamedLocked(query, match, after, limit, ids);
  return errSecSuccess;
}

// The caller holds mutex_, and `match` must not be empty, since only its pairs supply a candidate
// set to walk. Service and account in the query do not narrow the walk; they are checked on each
// candidate.
void MemoryStore::findNamedLocked(const FoldedQuery& query, const NamedAttributes& match, ItemId after,
                                  std::size_t limit, std::vector<ItemId>* ids) {
  if (query.contradictory) return;
  // The smallest set one pair's index gives, checked against the rest.
  const std::set<ItemId>* candidates = nullptr;
  static const std::set<ItemId> kNone;
  for (const auto& [name, value] : match) {
    auto it = byNamed_.find({name, value});
    const std::set<ItemId>* set = it == byNamed_.end() ? &kNone : &it->second;
    if (candidates == nullptr || set->size() < candidates->size()) candidates = set;
  }
  for (auto it = candidates->upper_bound(after); it != candidates->end() && ids->size() < limit; ++it) {
    const Item& item = items_.at(*it);
    if (matches(item, query.wanted) && matchesNamed(item, match)) ids->push_back(*it);
  }
}

OSStatus MemoryStore::doFindItemsWithAttributes(const FoldedQuery& query, const NamedAttributes& match, ItemId after,
                                                std::size_t limit, std::span<const SecKeychainAttrType> tags,
                                                std::vector<ListedItem>* items) {
  base::MutexLock lock(mutex_);
  if (locked_) return errSecInteractionNotAllowed;
  std::vector<ItemId> ids;
  // An empty `match` has to take the other search, which can also walk by service, account or all
  // items.
  if (match.empty()) findLocked(query, after, limit, &ids);
  else findNamedLocked(query, match, after, limit, &ids);
  items->reserve(ids.size());
  for (ItemId id : ids) {
    // The ids were found under this same mutex hold, so each item is still there and its status
    // keeps the default errSecSuccess.
    const Item& found = items_.at(id);
    ListedItem& item = items->emplace_back();
    item.id = id;
    item.values.reserve(tags.size());
    for (auto tag : tags) item.values.push_back(found.value(tag));
    item.named = found.named;
  }
  return errSecSuccess;
}

}  // namespace kelto::platform
