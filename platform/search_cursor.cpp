// The search cursor: SecKeychainSearchCreateFromAttributes and
// SecKeychainSearchCopyNext.
//
// A cursor holds the stores to search in turn, the query (owned), and the id
// after which the next batch starts, so items added or deleted meanwhile never
// disturb it and no item comes twice. The first batch is fetched at create, so
// a keychain that cannot be searched (locked, damaged) answers there; later
// batches grow, so a long search costs few store queries.
#include "base/thread_annotations.h"
#include "platform/default_keychains.h"
#include "platform/item_attributes.h"
#include "platform/keychain_and_item_refs.h"
#include "platform/platform_services.h"
#include "platform/unlock_hook.h"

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
  std::deque<ItemId> pending GUARDED_BY(mutex);
};

SearchObject* asSearch(CFTypeRef ref) { return refAs<SearchObject>(ref, RefKind::Search); }

// One step of searchCopyNext, under the search's lock.
OSStatus copyNextLocked(SearchObject* search, SecKeychainItemRef* itemRef) REQUIRES(search->mutex) {
  while (search->pending.empty()) {
    if (search->storeIndex >= search->stores.size()) return errSecItemNotFound;
    if (search->storeExhausted) {
      // A listing of every item ends, once it has given all it could read,
      // with the check that none was deleted or put back behind the
      // keychain's back (a cost in proportion to the items, as the listing).
      if (search->query.empty() && !search->setChecked) {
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
    std::vector<ItemId> ids;
    OSStatus status = search->stores[search->storeIndex]->findItems(search->query, search->after, search->batch, &ids);
    if (status != errSecSuccess) return status;
    search->pending.assign(ids.begin(), ids.end());
    search->storeExhausted = ids.size() < search->batch;
    if (!ids.empty()) search->after = ids.back();
  }
  ItemId id = search->pending.front();
  search->pending.pop_front();
  *itemRef = newItemRef(search->stores[search->storeIndex], id);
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
  std::vector<std::shared_ptr<KeychainStore>> stores;
  if (OSStatus status = searchStores(keychainOrArray, &stores); status != errSecSuccess) return status;
  // Fetch the first matches now, so a keychain that cannot be searched (locked,
  // damaged) answers here rather than looking empty.
  constexpr std::size_t kFirstBatch = 16;
  std::vector<ItemId> ids;
  if (!stores.empty()) {
    if (OSStatus status = withUnlockHook(stores[0], [&] { return stores[0]->findItems(query, 0, kFirstBatch, &ids); });
        status != errSecSuccess)
      return status;
  }
  auto* search = new SearchObject;
  {
    base::MutexLock lock(search->mutex);
    search->batch = kFirstBatch;
    search->storeExhausted = stores.empty() || ids.size() < kFirstBatch;
    if (!ids.empty()) search->after = ids.back();
    search->pending.assign(ids.begin(), ids.end());
    search->stores = std::move(stores);
    search->query = std::move(query);
  }
  *searchRef = reinterpret_cast<SecKeychainSearchRef>(static_cast<RefObject*>(search));
  return errSecSuccess;
}

OSStatus PlatformServices::searchCopyNext(SecKeychainSearchRef searchRef, SecKeychainItemRef* itemRef) {
  if (itemRef == nullptr) return errSecParam;
  *itemRef = nullptr;
  auto* search = asSearch(searchRef);
  if (search == nullptr) return errSecInvalidSearchRef;
  // A locked keychain met midway is unlocked through the hook with the
  // search's lock let go, then the step is run once more.
  std::shared_ptr<KeychainStore> locked;
  {
    base::MutexLock lock(search->mutex);
    OSStatus status = copyNextLocked(search, itemRef);
    if (status != errSecInteractionNotAllowed || search->storeIndex >= search->stores.size()) return status;
    locked = search->stores[search->storeIndex];
  }
  if (unlockThroughHook(locked) != errSecSuccess) return errSecInteractionNotAllowed;
  base::MutexLock lock(search->mutex);
  return copyNextLocked(search, itemRef);
}

}  // namespace kelto::platform
