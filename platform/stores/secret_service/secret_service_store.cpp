// The Secret Service store: lock state, identities, and finding and reading
// items (the writes: secret_service_store_writes.cpp). The mapping and its
// reasons are in secret_service_store.h; the D-Bus calls in
// secret_service_store_dbus.h (secret_service_dbus_*.cpp).
#include "platform/stores/secret_service/secret_service_store.h"

#include "platform/stores/secret_service/secret_service_store_codec.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace kelto::platform {

using secret_service::AttributeMap;
using secret_service::Connection;
namespace codec = secret_service;

namespace {

Connection& connection() { return Connection::instance(); }

std::atomic<std::uint64_t> lastMicros{0};

// Keeps ids made later in this process above every id it has seen.
void noteSeenId(ItemId id) {
  if (codec::isDerivedId(id)) return;
  std::uint64_t seen = codec::microsOfId(id);
  std::uint64_t current = lastMicros.load();
  while (seen > current && !lastMicros.compare_exchange_weak(current, seen)) {
  }
}
}  // namespace

// ---- View ----------------------------------------------------------------------------

Bytes SecretServiceStore::View::value(SecKeychainAttrType tag) const {
  const AttributeMap& attributes = properties.attributes;
  auto stored = [&](std::string_view name) -> const std::string* {
    auto it = attributes.find(std::string(name));
    return it == attributes.end() ? nullptr : &it->second;
  };
  switch (tag) {
    case kSecLabelItemAttr:
      return codec::decodeValue(properties.label);
    case kSecCreationDateItemAttr:
      if (const std::string* v = stored(codec::kCreatedAttribute)) return codec::decodeValue(*v);
      return codec::dateText(properties.created);
    case kSecModDateItemAttr: {
      const std::string* v = stored(codec::kModifiedAttribute);
      const std::string* at = stored(codec::kModifiedBaseAttribute);
      if (v != nullptr && (at == nullptr || *at == std::to_string(properties.modified))) return codec::decodeValue(*v);
      return codec::dateText(properties.modified);
    }
    default:
      break;
  }
  auto name = codec::attributeNameOf(tag);
  if (!name) return {};
  const std::string* v = stored(*name);
  return v == nullptr ? Bytes{} : codec::decodeValue(*v);
}

// ---- Store ---------------------------------------------------------------------------

SecretServiceStore::SecretServiceStore(std::string location, std::string collectionPath)
    : location_(std::move(location)), collection_(std::move(collectionPath)) {}

OSStatus SecretServiceStore::lockedOrGone(OSStatus gone) {
  bool locked = false;
  if (OSStatus status = connection().collectionLocked(collection_, &locked); status != errSecSuccess) return status;
  return locked ? errSecInteractionNotAllowed : gone;
}

void SecretServiceStore::noteUnlocked(const Stamp& stamp) {
  base::MutexLock lock(cacheMutex_);
  if (!unlockedAt_ || unlockedAt_->at < stamp.at) unlockedAt_ = stamp;
}

bool SecretServiceStore::isLocked() {
  const std::optional<Stamp> now = stampNow();
  if (now) {
    // The opening of the keychain, or the operation that asked just before.
    base::MutexLock lock(cacheMutex_);
    if (unlockedAt_ && lockStillCurrent(*unlockedAt_, now)) return false;
  }
  bool locked = true;
  connection().collectionLocked(collection_, &locked);
  // The operation that asked (kelto opens a keychain this way) need not ask again.
  if (!locked && now) {
    base::MutexLock lock(cacheMutex_);
    unlockedAt_ = *now;
  }
  return locked;
}

OSStatus SecretServiceStore::unlock(std::span<const std::uint8_t> password) {
  return connection().unlockWithPassword(collection_, password);
}

OSStatus SecretServiceStore::unlockFromSources() {
  bool locked = true;
  if (OSStatus status = connection().collectionLocked(collection_, &locked); status != errSecSuccess) return status;
  if (!locked) return errSecSuccess;
  if (!secret_service::currentSettings().promptAllowed) return errSecInteractionNotAllowed;
  return connection().unlockWithPrompt(collection_);
}

OSStatus SecretServiceStore::lock() { return connection().lock(collection_); }

OSStatus SecretServiceStore::changePassword(std::span<const std::uint8_t> oldPassword,
                                            std::span<const std::uint8_t> newPassword) {
  if (newPassword.empty()) return errSecParam;  // the service would keep the collection unencrypted
  return connection().changePassword(collection_, oldPassword, newPassword);
}

OSStatus SecretServiceStore::info(StoreInfo* out) {
  *out = StoreInfo{};
  out->kind = "secret-service";
  const std::optional<Stamp> now = stampNow();
  bool locked = true;
  std::uint32_t count = 0;
  if (OSStatus status = connection().collectionState(collection_, &locked, &count); status != errSecSuccess)
    return status;
  out->locked = locked;
  if (!locked) out->itemCount = count;
  // The operation that asked (kelto opens a keychain this way) need not ask again.
  if (!locked && now) {
    base::MutexLock lock(cacheMutex_);
    unlockedAt_ = *now;
  }
  return errSecSuccess;
}

void SecretServiceStore::remember(ItemId id, const std::string& path) {
  noteSeenId(id);
  base::MutexLock lock(cacheMutex_);
  paths_[id] = path;
}

void SecretServiceStore::forget(ItemId id) {
  base::MutexLock lock(cacheMutex_);
  paths_.erase(id);
}

ItemId SecretServiceStore::allocateId() {
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::uint64_t current = lastMicros.load();
  std::uint64_t next;
  do {
    next = std::max(now, current + 1);
  } while (!lastMicros.compare_exchange_weak(current, next));
  return codec::makeId(next, static_cast<std::uint8_t>(static_cast<unsigned>(getpid()) % 255));
}

std::optional<SecretServiceStore::Stamp> SecretServiceStore::stampNow() {
  auto changes = secret_service::changeCount();
  if (!changes) return std::nullopt;
  return Stamp{Clock::now(), changes->any, changes->collections};
}

bool SecretServiceStore::stillCurrent(const Stamp& stamp, const std::optional<Stamp>& now) {
  return now && now->changes == stamp.changes && now->at - stamp.at < kReuseFor;
}

bool SecretServiceStore::lockStillCurrent(const Stamp& stamp, const std::optional<Stamp>& now) {
  return now && now->collectionChanges == stamp.collectionChanges && now->at - stamp.at < kReuseFor;
}

OSStatus SecretServiceStore::viewOf(const std::string& path, View* view, Reads reads) {
  // A write's own checks neither use nor leave reads to reuse.
  const std::optional<Stamp> now = reads == Reads::Reuse ? stampNow() : std::nullopt;
  if (now) {
    base::MutexLock lock(cacheMutex_);
    if (auto it = views_.find(path); it != views_.end() && stillCurrent(it->second.stamp, now)) {
      *view = it->second.view;
      return errSecSuccess;
    }
  }
  view->path = path;
  if (OSStatus status = connection().itemProperties(path, &view->properties); status != errSecSuccess) return status;
  const auto& attributes = view->properties.attributes;
  auto it = attributes.find(std::string(codec::kIdAttribute));
  std::optional<ItemId> own = it == attributes.end() ? std::nullopt : codec::parseId(it->second);
  view->id = own ? *own : codec::derivedId(view->properties.created, path);
  if (now) {
    base::MutexLock lock(cacheMutex_);
    // Kept small: what is out of date goes once there are many.
    if (views_.size() >= 4096)
      std::erase_if(views_, [&](const auto& entry) { return !stillCurrent(entry.second.stamp, now); });
    views_[path] = ReadView{*view, *now};
  }
  return errSecSuccess;
}

OSStatus SecretServiceStore::searchPaths(const AttributeMap& match, std::vector<std::string>* paths, Reads reads) {
  // A write's own checks neither use nor leave reads to reuse.
  const std::optional<Stamp> now = reads == Reads::Reuse ? stampNow() : std::nullopt;
  if (now) {
    base::MutexLock lock(cacheMutex_);
    if (lastSearch_ && lastSearch_->match == match && stillCurrent(lastSearch_->stamp, now)) {
      *paths = lastSearch_->paths;
      return errSecSuccess;
    }
  }
  if (OSStatus status = connection().searchItems(collection_, match, paths); status != errSecSuccess) return status;
  if (now) {
    base::MutexLock lock(cacheMutex_);
    lastSearch_ = ReadSearch{match, *paths, *now};
  }
  return errSecSuccess;
}

OSStatus SecretServiceStore::refuseIfLocked(Reads reads) {
  // A write's own checks neither use nor leave reads to reuse.
  const std::optional<Stamp> now = reads == Reads::Reuse ? stampNow() : std::nullopt;
  if (now) {
    base::MutexLock lock(cacheMutex_);
    if (unlockedAt_ && lockStillCurrent(*unlockedAt_, now)) return errSecSuccess;
  }
  bool locked = false;
  if (OSStatus status = connection().collectionLocked(collection_, &locked); status != errSecSuccess) return status;
  if (locked) return errSecInteractionNotAllowed;
  if (now) {
    base::MutexLock lock(cacheMutex_);
    unlockedAt_ = *now;
  }
  return errSecSuccess;
}

OSStatus SecretServiceStore::search(const FoldedQuery& query, ItemId after, std::size_t limit,
                                    std::vector<Match>* out, Reads reads, const NamedAttributes* named,
                                    std::vector<View>* views) {
  out->clear();
  if (views != nullptr) views->clear();
  if (query.contradictory) return refuseIfLocked(reads);  // two values of one tag: nothing matches
  // The service matches exact attribute values; records on the label, the
  // dates and empty values (which also match an item without the attribute)
  // are checked here on what the items hold.
  AttributeMap match;
  for (const auto& [tag, value] : query.wanted) {
    auto name = codec::attributeNameOf(tag);
    if (!name || value.empty()) continue;
    match.emplace(*name, codec::encodeValue(value));
  }
  if (named != nullptr) {
    for (const auto& [name, value] : *named)
      if (!value.empty()) match.emplace(codec::attributeNameOfNamed(name), codec::encodeValue(value));
  }
  std::vector<std::string> paths;
  if (OSStatus status = searchPaths(match, &paths, reads); status != errSecSuccess) return status;
  // A locked collection still tells attributes (GNOME Keyring), so a search
  // is refused by the lock: with nothing found, the collection's (a service
  // may hide locked items); otherwise each item's own, which its read tells.
  if (paths.empty()) {
    if (OSStatus status = refuseIfLocked(reads); status != errSecSuccess) return status;
  }
  // Each item is read whole, in one call: the records on the label and the
  // dates need it, the id of another client's item needs its Created time,
  // and the reads of the results that follow need the rest.
  std::vector<Match> found;
  std::vector<std::string> matched;
  std::map<std::string, View> viewsOfFound;
  for (const auto& path : paths) {
    View view;
    OSStatus status = viewOf(path, &view, reads);
    if (status == errSecInvalidItemRef) continue;  // deleted since the search
    if (status != errSecSuccess) return status;
    if (view.properties.locked) return errSecInteractionNotAllowed;
    bool matches = std::all_of(query.wanted.begin(), query.wanted.end(),
                               [&](const auto& r) { return view.value(r.first) == r.second; });
    if (matches && named != nullptr) {
      const NamedAttributes held = codec::namedAttributesOf(view.properties.attributes);
      matches = std::all_of(named->begin(), named->end(), [&](const auto& pair) {
        auto it = held.find(pair.first);
        return it != held.end() && it->second == pair.second;
      });
    }
    if (matches) matched.push_back(path);
    if (matches && view.id > after) {
      found.push_back({view.id, path});
      if (views != nullptr) viewsOfFound.emplace(path, std::move(view));
    }
  }
  std::sort(found.begin(), found.end(), [](const Match& a, const Match& b) { return a.id < b.id; });
  found.erase(std::unique(found.begin(), found.end(), [](const Match& a, const Match& b) { return a.id == b.id; }),
              found.end());
  if (found.size() > limit) found.resize(limit);
  for (const auto& m : found) remember(m.id, m.path);
  if (views != nullptr)
    for (const auto& m : found) views->push_back(viewsOfFound[m.path]);
  if (reads == Reads::Reuse) {
    // A cursor's next batch is the same search: its secrets stay one set.
    const std::optional<Stamp> now = stampNow();
    base::MutexLock lock(cacheMutex_);
    if (!now) {
      searchSecrets_.reset();
    } else if (!searchSecrets_ || searchSecrets_->matched != matched || !stillCurrent(searchSecrets_->stamp, now)) {
      searchSecrets_ = SearchSecrets{matched, matched, *now, 0, {}};
    }
  }
  *out = std::move(found);
  return errSecSuccess;
}

OSStatus SecretServiceStore::doFindItems(const FoldedQuery& query, ItemId after, std::size_t limit,
                                         std::vector<ItemId>* ids) {
  if (limit == 0) return errSecSuccess;
  std::vector<Match> found;
  OSStatus status = unlockingIfAllowed([&] { return search(query, after, limit, &found); });
  if (status != errSecSuccess) return status;
  for (const auto& m : found) ids->push_back(m.id);
  return errSecSuccess;
}

OSStatus SecretServiceStore::doFindItemsNamed(const FoldedQuery& query, const NamedAttributes& match, ItemId after,
                                              std::size_t limit, std::vector<ItemId>* ids) {
  if (limit == 0) return errSecSuccess;
  std::vector<Match> found;
  OSStatus status = unlockingIfAllowed([&] { return search(query, after, limit, &found, Reads::Reuse, &match); });
  if (status != errSecSuccess) return status;
  for (const auto& m : found) ids->push_back(m.id);
  return errSecSuccess;
}

OSStatus SecretServiceStore::resolve(ItemId id, View* view, Reads reads) {
  std::string cached;
  {
    base::MutexLock lock(cacheMutex_);
    if (auto it = paths_.find(id); it != paths_.end()) cached = it->second;
  }
  if (!cached.empty()) {
    OSStatus status = viewOf(cached, view, reads);
    if (status == errSecSuccess && view->id == id) return errSecSuccess;
    if (status != errSecSuccess && status != errSecInvalidItemRef) return status;
    forget(id);  // gone, or the path now holds another item
  }
  if (!codec::isDerivedId(id)) {
    std::vector<std::string> paths;
    OSStatus status = connection().searchItems(collection_, {{std::string(codec::kIdAttribute), codec::idText(id)}},
                                               &paths);
    if (status != errSecSuccess) return status;
    for (const auto& path : paths) {
      status = viewOf(path, view, reads);
      if (status == errSecInvalidItemRef) continue;
      if (status != errSecSuccess) return status;
      if (view->id == id) {
        remember(id, path);
        return errSecSuccess;
      }
    }
  }
  return lockedOrGone(errSecInvalidItemRef);
}

bool SecretServiceStore::secretOfSearch(const std::string& path, const Stamp& stamp, SecureBytes* secret) {
  std::vector<std::string> rest;
  {
    base::MutexLock lock(cacheMutex_);
    const std::optional<Stamp> now = stampNow();
    if (!searchSecrets_ || !stillCurrent(searchSecrets_->stamp, now) || !stillCurrent(stamp, now)) {
      searchSecrets_.reset();
      return false;
    }
    SearchSecrets& results = *searchSecrets_;
    if (auto it = results.fetched.find(path); it != results.fetched.end()) {
      *secret = std::move(it->second);
      results.fetched.erase(it);
      return true;
    }
    auto pending = std::find(results.paths.begin(), results.paths.end(), path);
    if (pending == results.paths.end()) return false;
    // The first secret is read alone (a lookup wants one); at the second,
    // the caller is reading the results' secrets, and gets the rest at once.
    if (++results.read < 2) {
      results.paths.erase(pending);
      return false;
    }
    rest = results.paths;
    results.paths.clear();  // fetched once only
  }
  std::map<std::string, SecureBytes> fetched;
  if (connection().getSecrets(rest, &fetched) != errSecSuccess) return false;
  auto mine = fetched.find(path);
  if (mine == fetched.end()) return false;  // read alone, for its own answer
  *secret = std::move(mine->second);
  fetched.erase(mine);
  base::MutexLock lock(cacheMutex_);
  if (searchSecrets_ && stillCurrent(searchSecrets_->stamp, stampNow())) searchSecrets_->fetched = std::move(fetched);
  return true;
}

bool SecretServiceStore::reusedView(ItemId id, View* view, Stamp* stamp) {
  const std::optional<Stamp> now = stampNow();
  base::MutexLock lock(cacheMutex_);
  auto path = paths_.find(id);
  if (path == paths_.end()) return false;
  auto it = views_.find(path->second);
  if (it == views_.end() || it->second.view.id != id || !stillCurrent(it->second.stamp, now)) return false;
  *view = it->second.view;
  if (stamp != nullptr) *stamp = it->second.stamp;
  return true;
}

OSStatus SecretServiceStore::doCopyAttributes(ItemId id, std::span<const SecKeychainAttrType> tags,
                                              std::vector<Bytes>* values) {
  return unlockingIfAllowed([&] {
    values->clear();
    View view;
    if (OSStatus status = resolve(id, &view); status != errSecSuccess) return status;
    if (view.properties.locked) return OSStatus{errSecInteractionNotAllowed};
    values->reserve(tags.size());
    for (auto tag : tags) values->push_back(view.value(tag));
    return OSStatus{errSecSuccess};
  });
}

OSStatus SecretServiceStore::foreignAttributeNames(ItemId id, std::vector<std::string>* names) {
  names->clear();
  return unlockingIfAllowed([&] {
    names->clear();
    View view;
    if (OSStatus status = resolve(id, &view); status != errSecSuccess) return status;
    if (view.properties.locked) return OSStatus{errSecInteractionNotAllowed};
    // By the names of the named attributes they are, in name order, the ones
    // over the limits of a named attribute too. The generic schema is what
    // every keychain item is (GNOME Keyring gives it to items written without
    // a schema, ours included): nothing is lost without it.
    for (const auto& [attribute, value] : view.properties.attributes)
      if (auto name = codec::namedNameOfAttribute(attribute, value)) names->push_back(std::move(*name));
    std::sort(names->begin(), names->end());
    names->erase(std::unique(names->begin(), names->end()), names->end());
    return OSStatus{errSecSuccess};
  });
}

OSStatus SecretServiceStore::doCopyNamedAttributes(ItemId id, NamedAttributes* named) {
  return unlockingIfAllowed([&] {
    named->clear();
    View view;
    if (OSStatus status = resolve(id, &view); status != errSecSuccess) return status;
    if (view.properties.locked) return OSStatus{errSecInteractionNotAllowed};
    *named = codec::namedAttributesOf(view.properties.attributes);
    return OSStatus{errSecSuccess};
  });
}

OSStatus SecretServiceStore::doCopySecret(ItemId id, SecureBytes* secret) {
  return unlockingIfAllowed([&]() -> OSStatus {
    secret->clear();
    std::string path;
    View read;
    Stamp readAt;
    if (reusedView(id, &read, &readAt)) {
      // This operation has read the item at that path, and nothing changed since.
      if (read.properties.locked) return errSecInteractionNotAllowed;
      if (secretOfSearch(read.path, readAt, secret)) return errSecSuccess;
      path = read.path;
    } else if (!codec::isDerivedId(id)) {
      // The service finds our item by its id, which also proves the path
      // still holds it: one call instead of reading the whole item.
      std::vector<std::string> paths;
      OSStatus status = connection().searchItems(
          collection_, {{std::string(codec::kIdAttribute), codec::idText(id)}}, &paths);
      if (status != errSecSuccess) return status;
      if (paths.empty()) {
        forget(id);
        return lockedOrGone(errSecInvalidItemRef);
      }
      path = paths.front();
      remember(id, path);
    } else {
      View view;
      if (OSStatus status = resolve(id, &view); status != errSecSuccess) return status;
      if (view.properties.locked) return errSecInteractionNotAllowed;
      path = view.path;
    }
    OSStatus status = connection().getSecret(path, secret);
    return status == errSecInvalidItemRef ? lockedOrGone(status) : status;
  });
}

}  // namespace kelto::platform
