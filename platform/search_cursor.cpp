// The search cursor: SecKeychainSearchCreateFromAttributes and
// SecKeychainSearchCopyNext.
//
// A cursor holds the stores to search in turn, the query (owned), and the id
// after which the next batch starts, so items added or deleted meanwhile never
// disturb it and no item comes twice. The first batch is fetched at create, so
// a keychain that cannot be searched (locked, damaged) answers there; later
// batches grow, so a long search costs few store queries.
//
// A search made to read (KeltoKeychainSearchCreateWithAttributes) fetches
// each batch with its items' attributes and named attributes in one store
// call (KeychainStore::findItemsWithAttributes), and hands them out with the
// items (KeltoKeychainSearchCopyNextWithAttributes).
#include "base/thread_annotations.h"
#include "platform/default_keychains.h"
#include "platform/item_attributes.h"
#include "platform/keychain_and_item_refs.h"
#include "platform/platform_services.h"
#include "platform/last_status.h"
#include "platform/unlock_hook.h"

#include <KeltoUtilities/KeltoExtensions.h>

#include <algorithm>
#include <deque>

namespace kelto::platform {

namespace {

// Lock order: `mutex` is held while the cursor calls into a store, which takes
// its own lock; stores never call back into a search.
struct SearchObject final : RefObject {
  SearchObject() : RefObject(RefKind::Search) {}
  base::Mutex mutex;
  std::vector<std::shared_ptr<KeychainStore>> stores GUARDED_BY(mutex);
  Query query GUARDED_BY(mutex);
  std::size_t storeIndex GUARDED_BY(mutex) = 0;
  ItemId after GUARDED_BY(mutex) = 0;
  bool storeExhausted GUARDED_BY(mutex) = false;
  bool setChecked GUARDED_BY(mutex) = false;  // the item set of the store at storeIndex
  std::size_t batch GUARDED_BY(mutex) = 16;
  // Of a search made to read: the tags read with each item, and the named
  // pairs every item holds.
  bool reads = false;  // set at creation only
  std::vector<SecKeychainAttrType> tags GUARDED_BY(mutex);
  NamedAttributes match GUARDED_BY(mutex);
  std::deque<ListedItem> pending GUARDED_BY(mutex);
};

constexpr std::size_t kFirstBatch = 16;

// One batch of the search's current store after `after`.
OSStatus fetchBatch(SearchObject* search, const std::shared_ptr<KeychainStore>& store, ItemId after,
                    std::size_t limit, std::vector<ListedItem>* batch) REQUIRES(search->mutex) {
  batch->clear();
  if (search->reads) return store->findItemsWithAttributes(search->query, search->match, after, limit, search->tags, batch);
  std::vector<ItemId> ids;
  if (OSStatus status = store->findItems(search->query, after, limit, &ids); status != errSecSuccess) return status;
  batch->reserve(ids.size());
  for (ItemId id : ids) batch->emplace_back().id = id;
  return errSecSuccess;
}

// Takes a batch as the search's pending items. An item deleted between the
// search and its read is left out: the list is of the items there now.
void takeBatch(SearchObject* search, std::vector<ListedItem>& batch, std::size_t asked) REQUIRES(search->mutex) {
  search->storeExhausted = batch.size() < asked;
  if (!batch.empty()) search->after = batch.back().id;
  search->pending.clear();
  for (ListedItem& item : batch)
    if (item.status != errSecInvalidItemRef) search->pending.push_back(std::move(item));
}

SearchObject* asSearch(CFTypeRef ref) { return refAs<SearchObject>(ref, RefKind::Search); }

// One step of searchCopyNext, under the search's lock; `read` (may be null)
// gets what was read with the item.
OSStatus copyNextLocked(SearchObject* search, SecKeychainItemRef* itemRef, ListedItem* read) REQUIRES(search->mutex) {
  while (search->pending.empty()) {
    if (search->storeIndex >= search->stores.size()) return errSecItemNotFound;
    if (search->storeExhausted) {
      // A listing of every item ends, once it has given all it could read,
      // with the check that none was deleted or put back behind the
      // keychain's back (a cost in proportion to the items, as the listing).
      if (search->query.empty() && search->match.empty() && !search->setChecked) {
        search->setChecked = true;
        if (OSStatus status = search->stores[search->storeIndex]->verifyItemSet(); status != errSecSuccess)
          return status;
      }
      search->setChecked = false;
      if (++search->storeIndex >= search->stores.size()) return errSecItemNotFound;
      search->after = 0;
      search->storeExhausted = false;
    }
    // Later batches grow, so a long search costs few store queries.
    search->batch = std::min<std::size_t>(search->batch * 4, 4096);
    std::vector<ListedItem> batch;
    OSStatus status = fetchBatch(search, search->stores[search->storeIndex], search->after, search->batch, &batch);
    if (status != errSecSuccess) return status;
    takeBatch(search, batch, search->batch);
  }
  ListedItem& next = search->pending.front();
  *itemRef = newItemRef(search->stores[search->storeIndex], next.id);
  if (read != nullptr) *read = std::move(next);
  search->pending.pop_front();
  return errSecSuccess;
}

// searchCopyNext's step, unlocking through the hook a keychain met locked
// midway (with the search's lock let go), then running the step once more.
OSStatus copyNext(SearchObject* search, SecKeychainItemRef* itemRef, ListedItem* read) {
  std::shared_ptr<KeychainStore> locked;
  {
    base::MutexLock lock(search->mutex);
    OSStatus status = copyNextLocked(search, itemRef, read);
    if (status != errSecInteractionNotAllowed || search->storeIndex >= search->stores.size()) return status;
    locked = search->stores[search->storeIndex];
  }
  if (unlockThroughHook(locked) != errSecSuccess) return errSecInteractionNotAllowed;
  base::MutexLock lock(search->mutex);
  return copyNextLocked(search, itemRef, read);
}

// A new search over the stores of `keychainOrArray` with its first batch
// fetched, so a keychain that cannot be searched (locked, damaged) answers
// here rather than looking empty.
OSStatus createSearch(CFTypeRef keychainOrArray, Query query, bool reads, std::vector<SecKeychainAttrType> tags,
                      NamedAttributes match, SecKeychainSearchRef* searchRef) {
  std::vector<std::shared_ptr<KeychainStore>> stores;
  if (OSStatus status = searchStores(keychainOrArray, &stores); status != errSecSuccess) return status;
  const std::shared_ptr<KeychainStore> first = stores.empty() ? nullptr : stores[0];
  auto* search = new SearchObject;
  search->reads = reads;
  {
    base::MutexLock lock(search->mutex);
    search->batch = kFirstBatch;
    search->stores = std::move(stores);
    search->query = std::move(query);
    search->tags = std::move(tags);
    search->match = std::move(match);
    search->storeExhausted = first == nullptr;
  }
  if (first != nullptr) {
    std::vector<ListedItem> batch;
    OSStatus status = withUnlockHook(first, [&]() NO_THREAD_SAFETY_ANALYSIS {
      base::MutexLock lock(search->mutex);
      return fetchBatch(search, first, 0, kFirstBatch, &batch);
    });
    if (status != errSecSuccess) {
      delete search;  // never handed out
      return status;
    }
    base::MutexLock lock(search->mutex);
    takeBatch(search, batch, kFirstBatch);
  }
  *searchRef = reinterpret_cast<SecKeychainSearchRef>(static_cast<RefObject*>(search));
  return errSecSuccess;
}

}  // namespace

OSStatus PlatformServices::searchCreateFromAttributes(CFTypeRef keychainOrArray, SecItemClass itemClass,
                                                      const SecKeychainAttributeList* attrList,
                                                      SecKeychainSearchRef* searchRef) {
  if (searchRef == nullptr) return errSecParam;
  *searchRef = nullptr;
  if (itemClass != kSecGenericPasswordItemClass) return errSecNoSuchClass;
  std::vector<Attribute> query;
  if (OSStatus status = attributesOf(attrList, &query); status != errSecSuccess) return status;
  return createSearch(keychainOrArray, std::move(query), false, {}, {}, searchRef);
}

OSStatus PlatformServices::searchCopyNext(SecKeychainSearchRef searchRef, SecKeychainItemRef* itemRef) {
  if (itemRef == nullptr) return errSecParam;
  *itemRef = nullptr;
  auto* search = asSearch(searchRef);
  if (search == nullptr) return errSecInvalidSearchRef;
  return copyNext(search, itemRef, nullptr);
}

}  // namespace kelto::platform

namespace kelto {

OSStatus KeltoKeychainSearchCreateWithAttributes(CFTypeRef keychainOrArray, const SecKeychainAttributeList* attrList,
                                                 const KeltoNamedAttributeList* match,
                                                 const SecKeychainAttributeInfo* read,
                                                 SecKeychainSearchRef* searchRef) {
  return platform::decided([&]() -> OSStatus {
    if (searchRef == nullptr) return errSecParam;
    *searchRef = nullptr;
    if (read != nullptr && read->count != 0 && read->tag == nullptr) return errSecParam;
    std::vector<platform::Attribute> query;
    if (OSStatus status = platform::attributesOf(attrList, &query); status != errSecSuccess) return status;
    platform::NamedAttributes wanted;
    if (OSStatus status = platform::namedOf(match, &wanted); status != errSecSuccess) return status;
    std::vector<SecKeychainAttrType> tags;
    if (read != nullptr) tags.assign(read->tag, read->tag + read->count);
    for (auto tag : tags)
      if (!platform::isGenericPasswordAttribute(tag)) return errSecNoSuchAttr;
    return platform::createSearch(keychainOrArray, std::move(query), true, std::move(tags), std::move(wanted),
                                  searchRef);
  });
}

OSStatus KeltoKeychainSearchCopyNextWithAttributes(SecKeychainSearchRef searchRef, SecKeychainItemRef* itemRef,
                                                   OSStatus* itemStatus, SecKeychainAttributeList** attrList,
                                                   KeltoNamedAttributeList** named) {
  return platform::decided([&]() -> OSStatus {
    if (attrList != nullptr) *attrList = nullptr;
    if (named != nullptr) *named = nullptr;
    if (itemStatus != nullptr) *itemStatus = errSecSuccess;
    if (itemRef == nullptr || itemStatus == nullptr) return errSecParam;
    *itemRef = nullptr;
    auto* search = platform::asSearch(searchRef);
    if (search == nullptr) return errSecInvalidSearchRef;
    if (!search->reads) return errSecParam;  // made by SecKeychainSearchCreateFromAttributes: nothing was read
    platform::ListedItem read;
    if (OSStatus status = platform::copyNext(search, itemRef, &read); status != errSecSuccess) return status;
    *itemStatus = read.status;
    if (read.status != errSecSuccess) return errSecSuccess;
    std::vector<SecKeychainAttrType> tags;
    {
      base::MutexLock lock(search->mutex);
      tags = search->tags;
    }
    OSStatus status = errSecSuccess;
    if (attrList != nullptr) status = platform::handOutAttributes(tags, read.values, attrList);
    if (status == errSecSuccess && named != nullptr) status = platform::handOutNamed(read.named, named);
    if (status != errSecSuccess) {
      // Memory ran short: nothing is handed out, the item stays taken.
      if (attrList != nullptr && *attrList != nullptr) platform::platformServices().itemFreeAttributesAndData(*attrList, nullptr);
      if (attrList != nullptr) *attrList = nullptr;
      platform::platformServices().release(*itemRef);
      *itemRef = nullptr;
    }
    return status;
  });
}

}  // namespace kelto
