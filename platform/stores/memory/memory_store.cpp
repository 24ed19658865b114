#include "platform/stores/memory/memory_store.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace kelto::platform {

namespace {
const Bytes kEmpty;

const Bytes* findValue(const AttributeValues& values, SecKeychainAttrType tag) {
  auto it = values.find(tag);
  return it == values.end() ? nullptr : &it->second;
}
}  // namespace

const Bytes& MemoryStore::Item::value(SecKeychainAttrType tag) const {
  auto it = attributes.find(tag);
  return it == attributes.end() ? kEmpty : it->second;
}

MemoryStore::MemoryStore(std::string location, std::span<const std::uint8_t> password)
    : location_(std::move(location)) {
  base::MutexLock lock(mutex_);
  password_.assign(password.begin(), password.end());
}

bool MemoryStore::passwordMatches(std::span<const std::uint8_t> password) const {
  return password.size() == password_.size() &&
         (password.empty() || CRYPTO_memcmp(password.data(), password_.data(), password.size()) == 0);
}

bool MemoryStore::isLocked() {
  base::MutexLock lock(mutex_);
  return locked_;
}

OSStatus MemoryStore::unlock(std::span<const std::uint8_t> password) {
  base::MutexLock lock(mutex_);
  if (!passwordMatches(password)) return errSecAuthFailed;
  locked_ = false;
  return errSecSuccess;
}

OSStatus MemoryStore::unlockFromSources() {
  base::MutexLock lock(mutex_);
  return locked_ ? errSecInteractionNotAllowed : errSecSuccess;
}

OSStatus MemoryStore::lock() {
  base::MutexLock lock(mutex_);
  locked_ = true;
  return errSecSuccess;
}

OSStatus MemoryStore::changePassword(std::span<const std::uint8_t> oldPassword,
                                     std::span<const std::uint8_t> newPassword) {
  base::MutexLock lock(mutex_);
  if (!passwordMatches(oldPassword)) return errSecAuthFailed;
  password_.assign(newPassword.begin(), newPassword.end());
  locked_ = false;
  return errSecSuccess;
}

OSStatus MemoryStore::info(StoreInfo* out) {
  base::MutexLock lock(mutex_);
  *out = StoreInfo{};
  out->kind = "memory";
  out->locked = locked_;
  out->itemCount = static_cast<std::uint32_t>(items_.size());
  return errSecSuccess;
}

void MemoryStore::index(ItemId id, const Item& item) {
  const Bytes& service = item.value(kSecServiceItemAttr);
  const Bytes& account = item.value(kSecAccountItemAttr);
  byService_[service].insert(id);
  byAccount_[account].insert(id);
  byServiceAccount_[{service, account}] = id;
}

void MemoryStore::unindex(ItemId id, const Item& item) {
  const Bytes& service = item.value(kSecServiceItemAttr);
  const Bytes& account = item.value(kSecAccountItemAttr);
  auto drop = [id](std::map<Bytes, std::set<ItemId>>& index, const Bytes& key) {
    auto it = index.find(key);
    if (it == index.end()) return;
    it->second.erase(id);
    if (it->second.empty()) index.erase(it);
  };
  drop(byService_, service);
  drop(byAccount_, account);
  byServiceAccount_.erase({service, account});
}

OSStatus MemoryStore::doAddItem(const AttributeValues& values, std::span<const std::uint8_t> secret, ItemId* id) {
  Item item;
  item.attributes = values;
  item.secret.assign(secret.begin(), secret.end());
  base::MutexLock lock(mutex_);
  if (locked_) return errSecInteractionNotAllowed;
  if (byServiceAccount_.count({item.value(kSecServiceItemAttr), item.value(kSecAccountItemAttr)}) != 0)
    return errSecDuplicateItem;
  ItemId newId = ++lastId_;
  index(newId, item);
  items_.emplace(newId, std::move(item));
  *id = newId;
  return errSecSuccess;
}

bool MemoryStore::matches(const Item& item, const AttributeValues& wanted) const {
  return std::all_of(wanted.begin(), wanted.end(), [&](const auto& r) { return item.value(r.first) == r.second; });
}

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

void MemoryStore::findLocked(const FoldedQuery& query, ItemId after, std::size_t limit, std::vector<ItemId>* ids) {
  if (query.contradictory) return;
  // Walk the smallest candidate set an index gives, in id order.
  const std::set<ItemId>* candidates = nullptr;
  static const std::set<ItemId> kNone;
  for (const auto& [tag, value] : query.wanted) {
    auto* index = tag == kSecServiceItemAttr ? &byService_ : tag == kSecAccountItemAttr ? &byAccount_ : nullptr;
    if (index == nullptr) continue;
    auto it = index->find(value);
    const std::set<ItemId>* set = it == index->end() ? &kNone : &it->second;
    if (candidates == nullptr || set->size() < candidates->size()) candidates = set;
  }
  if (candidates != nullptr) {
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
  auto it = items_.find(id);
  if (it == items_.end()) return errSecInvalidItemRef;
  Item& item = it->second;
  const Bytes* newService = findValue(values, kSecServiceItemAttr);
  const Bytes* newAccount = findValue(values, kSecAccountItemAttr);
  const Bytes& service = newService ? *newService : item.value(kSecServiceItemAttr);
  const Bytes& account = newAccount ? *newAccount : item.value(kSecAccountItemAttr);
  auto owner = byServiceAccount_.find({service, account});
  if (owner != byServiceAccount_.end() && owner->second != id) return errSecDuplicateItem;
  unindex(id, item);
  for (const auto& [tag, value] : values) item.attributes[tag] = value;
  if (secret != nullptr) item.secret.assign(secret->begin(), secret->end());
  index(id, item);
  return errSecSuccess;
}

OSStatus MemoryStore::doSetItem(const AttributeValues& values, std::span<const std::uint8_t> secret,
                               const Bytes& creationDate, ItemId* id, bool* added) {
  base::MutexLock lock(mutex_);
  if (locked_) return errSecInteractionNotAllowed;
  auto owner = byServiceAccount_.find({values.at(kSecServiceItemAttr), values.at(kSecAccountItemAttr)});
  if (owner != byServiceAccount_.end()) {
    Item& item = items_.at(owner->second);
    for (const auto& [tag, value] : values) item.attributes[tag] = value;
    item.secret.assign(secret.begin(), secret.end());
    *id = owner->second;
    return errSecSuccess;
  }
  Item item;
  item.attributes = values;
  item.attributes.try_emplace(kSecCreationDateItemAttr, creationDate);
  item.secret.assign(secret.begin(), secret.end());
  ItemId newId = ++lastId_;
  index(newId, item);
  items_.emplace(newId, std::move(item));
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

OSStatus MemoryStore::doDeleteItem(ItemId id) {
  base::MutexLock lock(mutex_);
  if (locked_) return errSecInteractionNotAllowed;
  auto it = items_.find(id);
  if (it == items_.end()) return errSecInvalidItemRef;
  unindex(id, it->second);
  items_.erase(it);
  return errSecSuccess;
}

}  // namespace kelto::platform
