// The keychain-services functions over the stores.
//
// This file owns the references (keychain, item, search objects), checks every
// argument, turns attribute lists into store calls, hands out memory that only
// the matching Free function takes back, and keeps the dates: 'cdat' and 'mdat'
// are set at add, and 'mdat' moves on every change unless the change writes it.
#include "platform/refs.h"
#include "platform/secure_bytes.h"
#include "platform/services.h"
#include "platform/stores/keychain_store.h"
#include "platform/stores/store_registry.h"
#include "base/thread_annotations.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <new>
#include <string>

namespace kelto::platform {

namespace {

// ---- Reference objects -------------------------------------------------------

struct KeychainObject final : RefObject {
  // Takes its own share of the store, so the store lives as long as a reference to it does,
  // whatever happens to the default keychain or the search list.
  explicit KeychainObject(std::shared_ptr<KeychainStore> s) : RefObject(RefKind::Keychain), store(std::move(s)) {}
  std::shared_ptr<KeychainStore> store;
};

// Names an item by store and id and caches nothing of its content. Reads and changes go to the
// store each time, so two references to one item see the same state, and a reference may outlive
// the item it names.
struct ItemObject final : RefObject {
  ItemObject(std::shared_ptr<KeychainStore> s, ItemId i) : RefObject(RefKind::Item), store(std::move(s)), id(i) {}
  std::shared_ptr<KeychainStore> store;
  const ItemId id;
};

// A search cursor: the stores to search in turn, the query (owned), and the
// id after which the next batch starts, so items added or deleted meanwhile
// never disturb it and no item comes twice.
// Lock order: `mutex` is held while the cursor calls into a store, which takes
// its own lock; stores never call back into a search.
struct SearchObject final : RefObject {
  SearchObject() : RefObject(RefKind::Search) {}
  base::Mutex mutex;
  // Fixed once the search is created: later changes to the search list or the default keychain do
  // not reach a search that is under way.
  std::vector<std::shared_ptr<KeychainStore>> stores GUARDED_BY(mutex);
  Query query GUARDED_BY(mutex);
  // The store that the pending ids belong to. It moves on when pending is empty, so an id is
  // paired with the store it came from.
  std::size_t storeIndex GUARDED_BY(mutex) = 0;
  // The last id fetched, not the last one handed out: ids still in pending are already behind it.
  // It goes back to 0 when the search enters the next store, because ids count within one store.
  ItemId after GUARDED_BY(mutex) = 0;
  // True when the last batch came back shorter than asked for, which means that the current store
  // has no further matches. Pending may still hold ids then.
  bool storeExhausted GUARDED_BY(mutex) = false;
  std::size_t batch GUARDED_BY(mutex) = 16;
  std::deque<ItemId> pending GUARDED_BY(mutex);
};

// Makes a reference with a count of 1 that the receiver must release. The cast goes through
// RefObject first, so the opaque pointer holds the address of the base part, whichever kind of
// object it belongs to.
SecKeychainRef newKeychainRef(std::shared_ptr<KeychainStore> store) {
  return reinterpret_cast<SecKeychainRef>(static_cast<RefObject*>(new KeychainObject(std::move(store))));
}
SecKeychainItemRef newItemRef(std::shared_ptr<KeychainStore> store, ItemId id) {
  return reinterpret_cast<SecKeychainItemRef>(static_cast<RefObject*>(new ItemObject(std::move(store), id)));
}
// The three casts back check the kind stored in the object. Callers take null as a wrong reference
// and answer with the error for the kind they expected.
KeychainObject* asKeychain(CFTypeRef ref) { return refAs<KeychainObject>(ref, RefKind::Keychain); }
ItemObject* asItem(CFTypeRef ref) { return refAs<ItemObject>(ref, RefKind::Item); }
SearchObject* asSearch(CFTypeRef ref) { return refAs<SearchObject>(ref, RefKind::Search); }

// ---- Memory handed out ---------------------------------------------------------
// Every block a Copy function hands out carries a header with a magic word and
// its size, so its Free function can check the block is ours and wipe it.

struct BlockHeader {
  // The two words take 16 bytes, so the memory behind the header keeps the 16-byte alignment that
  // malloc gives on common 64-bit platforms. That matters for the attribute list, which is built
  // in place in such a block.
  std::uint64_t magic;
  std::uint64_t size;
};
constexpr std::uint64_t kBlockMagic = 0x4b454c544f424c4bULL;  // "KELTOBLK"

// The caller gets the address just behind the header. A request of 5 bytes takes 21 from malloc; a
// request of 0 takes 17, so that an empty block has an address of its own, yet its recorded size
// stays 0.
void* allocateBlock(std::size_t size) {
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + (size == 0 ? 1 : size)));
  if (header == nullptr) return nullptr;
  header->magic = kBlockMagic;
  header->size = size;
  return header + 1;
}

void* copyToBlock(const std::uint8_t* bytes, std::size_t size) {
  void* block = allocateBlock(size);
  // An empty source may have a null pointer, which memcpy must not be given even for zero bytes.
  if (block != nullptr && size != 0) std::memcpy(block, bytes, size);
  return block;
}

// False when the pointer is not a live block of ours.
bool freeBlock(void* block) {
  // Null counts as success, so the Free functions can pass records without a value, or a call
  // without data, straight through.
  if (block == nullptr) return true;
  // Steps back over the header to reach the address malloc returned. A pointer into the middle of
  // a block, or to other memory, is judged by the 16 bytes in front of it, which must therefore be
  // readable.
  auto* header = static_cast<BlockHeader*>(block) - 1;
  if (header->magic != kBlockMagic) return false;
  // The wipe covers the size asked for at allocation, read from the header, so it has to come
  // before the memory is given back. This is what removes a password copy once the caller is done
  // with it.
  secureWipe(block, header->size);
  header->magic = 0;
  std::free(header);
  return true;
}

// ---- Keychain resolution ------------------------------------------------------

struct Defaults {
  // Guards the three fields together, so a reader does not see a new search list with an old
  // searchListSet. It is held for short copies and updates, not while a store is opened.
  base::Mutex mutex;
  // Null until a default is set in this process, and again after it is cleared or its keychain
  // deleted; defaultStore then goes to the settings.
  std::shared_ptr<KeychainStore> defaultKeychain GUARDED_BY(mutex);
  // Tells a list set to empty from no list at all: with the flag on and an empty list, a search
  // covers no keychain instead of falling back to the default.
  bool searchListSet GUARDED_BY(mutex) = false;
  std::vector<std::shared_ptr<KeychainStore>> searchList GUARDED_BY(mutex);
};
Defaults& defaults() {
  static auto* d = new Defaults;  // never destroyed: used until exit
  return *d;
}

// Finds the default keychain: the one set in this process comes first, then the location from the
// settings. The store opened from the settings is not kept in Defaults, so a changed setting takes
// effect on the next call.
OSStatus defaultStore(std::shared_ptr<KeychainStore>* out) {
  {
    // The inner scope ends the lock before the settings are read and a store is opened, so slow
    // work does not hold up other threads that need the defaults.
    auto& d = defaults();
    base::MutexLock lock(d.mutex);
    if (d.defaultKeychain) {
      *out = d.defaultKeychain;
      return errSecSuccess;
    }
  }
  std::string location = defaultKeychainLocationFromSettings();
  if (location.empty()) return errSecNoDefaultKeychain;
  OSStatus status = openStore(location, out);
  // A configured location with no keychain behind it counts as having no default. Other failures,
  // such as a damaged file, keep their own status so the caller can tell them apart.
  return status == errSecNoSuchKeychain ? errSecNoDefaultKeychain : status;
}

// Chooses the stores for a search: the given keychain alone, else the search list if one is set,
// else the default keychain. The result is a copy of the shared pointers, so the search goes on
// without the lock.
OSStatus searchStores(CFTypeRef keychainOrArray, std::vector<std::shared_ptr<KeychainStore>>* out) {
  out->clear();
  if (keychainOrArray != nullptr) {
    auto* keychain = asKeychain(keychainOrArray);
    // A keychain reference is the one kind accepted here; a reference of another kind is an error
    // and does not fall back to the list.
    if (keychain == nullptr) return errSecInvalidKeychain;
    out->push_back(keychain->store);
    return errSecSuccess;
  }
  {
    // Scoped so that the lock is gone before defaultStore below, which takes the same mutex.
    auto& d = defaults();
    base::MutexLock lock(d.mutex);
    if (d.searchListSet) {
      *out = d.searchList;
      return errSecSuccess;
    }
  }
  std::shared_ptr<KeychainStore> store;
  OSStatus status = defaultStore(&store);
  if (status != errSecSuccess) return status;
  out->push_back(std::move(store));
  return errSecSuccess;
}

// ---- Attribute helpers ----------------------------------------------------------

// The current time as date text, YYYYMMDDhhmmssZ in UTC.
Bytes nowDateText() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // The variant that writes into the caller's structure, because plain gmtime uses a shared buffer
  // that another thread could overwrite.
  gmtime_r(&now, &utc);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
  // Takes the n characters without the closing zero: 14 digits and the Z make a value of 15 bytes
  // for a four-digit year.
  return Bytes(text, text + n);
}

// Length 0 gives an empty value, with or without a pointer. The bytes are copied, so the caller
// may reuse its buffer as soon as the call is over.
OSStatus bytesOf(UInt32 length, const void* data, Bytes* out) {
  if (length != 0 && data == nullptr) return errSecParam;
  const auto* p = static_cast<const std::uint8_t*>(data);
  out->assign(p, p + length);
  return errSecSuccess;
}

// Turns the caller's records into owned values, in list order and with repeated tags kept. It
// stops at the first bad record and may leave earlier ones in the output, so callers drop the
// output on an error.
OSStatus attributesOf(const SecKeychainAttributeList* list, std::vector<Attribute>* out) {
  out->clear();
  if (list == nullptr) return errSecSuccess;
  if (list->count != 0 && list->attr == nullptr) return errSecParam;
  out->reserve(list->count);
  for (UInt32 i = 0; i < list->count; ++i) {
    const SecKeychainAttribute& record = list->attr[i];
    // The tag is checked before the bytes, so a record that is wrong in both ways answers
    // errSecNoSuchAttr.
    if (!isGenericPasswordAttribute(record.tag)) return errSecNoSuchAttr;
    Attribute a{record.tag, {}};
    if (OSStatus status = bytesOf(record.length, record.data, &a.value); status != errSecSuccess) return status;
    out->push_back(std::move(a));
  }
  return errSecSuccess;
}

bool writes(const std::vector<Attribute>& attributes, SecKeychainAttrType tag) {
  for (const auto& a : attributes)
    if (a.tag == tag) return true;
  return false;
}

// Checks everything the caller passed before the store is touched, then makes one store call with
// attributes and secret together, so that this layer does not split a change in two.
OSStatus modify(SecKeychainItemRef itemRef, const SecKeychainAttributeList* attrList, bool writeSecret,
                UInt32 length, const void* data) {
  auto* item = asItem(itemRef);
  if (item == nullptr) return errSecInvalidItemRef;
  std::vector<Attribute> attributes;
  if (OSStatus status = attributesOf(attrList, &attributes); status != errSecSuccess) return status;
  if (length != 0 && data == nullptr) return errSecParam;
  // With null data the length is forced to 0, so the span does not claim bytes behind a null
  // pointer.
  std::span<const std::uint8_t> secret(static_cast<const std::uint8_t*>(data), data == nullptr ? 0 : length);
  // The date is added when something is written and the caller gave none of its own. A change with
  // neither records nor secret adds no date, so it does not make the item look modified.
  if ((!attributes.empty() || writeSecret) && !writes(attributes, kSecModDateItemAttr))
    attributes.push_back({kSecModDateItemAttr, nowDateText()});
  // Null says that the secret stays; a pointer to an empty span says that the new secret is empty.
  return item->store->modifyItem(item->id, attributes, writeSecret ? &secret : nullptr);
}

// Fills the records of `list` from values; on failure frees what it filled.
OSStatus fillRecords(SecKeychainAttributeList* list, const std::vector<Bytes>& values) {
  // Needs one value for each record, because values[i] is read without a check. Callers get this
  // by asking the store for the tags of the same list.
  for (UInt32 i = 0; i < list->count; ++i) {
    const Bytes& value = values[i];
    // An empty value gets no block: its record ends up with null data and length 0, which
    // freeBlock later passes over. The test below therefore checks for an empty value too, so this
    // null is not mistaken for a lack of memory.
    void* block = value.empty() ? nullptr : copyToBlock(value.data(), value.size());
    if (!value.empty() && block == nullptr) {
      // Takes back what this call handed out: if record 2 fails, records 0 and 1 are freed and
      // reset, while record 2 and those after it have not been written yet.
      for (UInt32 j = 0; j < i; ++j) {
        freeBlock(list->attr[j].data);
        list->attr[j].data = nullptr;
        list->attr[j].length = 0;
      }
      return errSecAllocate;
    }
    list->attr[i].length = static_cast<UInt32>(value.size());
    list->attr[i].data = block;
  }
  return errSecSuccess;
}

}  // namespace

// ---- PlatformServices ------------------------------------------------------------

OSStatus PlatformServices::findGenericPassword(CFTypeRef keychainOrArray, UInt32 serviceNameLength,
                                               const char* serviceName, UInt32 accountNameLength,
                                               const char* accountName, UInt32* passwordLength,
                                               void** passwordData, SecKeychainItemRef* itemRef) {
  // The two outputs come as a pair. Checking this before they are cleared is what allows the code
  // below to test one pointer and write through both.
  if ((passwordLength == nullptr) != (passwordData == nullptr)) return errSecParam;
  if (itemRef != nullptr) *itemRef = nullptr;
  if (passwordData != nullptr) {
    *passwordData = nullptr;
    *passwordLength = 0;
  }
  Query query;
  // A null name leaves the attribute out of the query, so it matches whatever the item has there.
  // A name with length 0 is different: it goes into the query and asks for an empty value. A
  // length without a name is refused.
  if (serviceName != nullptr) {
    query.push_back({kSecServiceItemAttr, {}});
    // The status can be ignored: bytesOf fails just for a null pointer, and that was ruled out by
    // the test above.
    bytesOf(serviceNameLength, serviceName, &query.back().value);
  } else if (serviceNameLength != 0) {
    return errSecParam;
  }
  if (accountName != nullptr) {
    query.push_back({kSecAccountItemAttr, {}});
    bytesOf(accountNameLength, accountName, &query.back().value);
  } else if (accountNameLength != 0) {
    return errSecParam;
  }
  std::vector<std::shared_ptr<KeychainStore>> stores;
  if (OSStatus status = searchStores(keychainOrArray, &stores); status != errSecSuccess) return status;
  // The first store with a match decides. A store that answers with an error ends the search, so a
  // match in a later keychain is not returned as if the earlier one had been searched.
  for (auto& store : stores) {
    std::vector<ItemId> ids;
    // Starts from id 0 and asks for one id, since the first match is enough.
    if (OSStatus status = store->findItems(query, 0, 1, &ids); status != errSecSuccess) return status;
    if (ids.empty()) continue;
    if (passwordData != nullptr) {
      SecureBytes secret;
      if (OSStatus status = store->copySecret(ids.front(), &secret); status != errSecSuccess) return status;
      // An empty password still gets a block, so the caller receives a non-null pointer with
      // length 0 and null can stand for a lack of memory.
      void* block = copyToBlock(secret.data(), secret.size());
      if (block == nullptr) return errSecAllocate;
      *passwordData = block;
      *passwordLength = static_cast<UInt32>(secret.size());
    }
    // The reference is made last, after the steps that can return an error, so a failed call
    // leaves none behind for the caller to release.
    if (itemRef != nullptr) *itemRef = newItemRef(store, ids.front());
    return errSecSuccess;
  }
  return errSecItemNotFound;
}

OSStatus PlatformServices::addGenericPassword(SecKeychainRef keychain, UInt32 serviceNameLength,
                                              const char* serviceName, UInt32 accountNameLength,
                                              const char* accountName, UInt32 passwordLength,
                                              const void* passwordData, SecKeychainItemRef* itemRef) {
  if (itemRef != nullptr) *itemRef = nullptr;
  // Service and account are stored even when the caller gives none: null with length 0 becomes an
  // empty value. In a search the same arguments would mean no condition at all.
  std::vector<Attribute> attributes(2);
  attributes[0].tag = kSecServiceItemAttr;
  attributes[1].tag = kSecAccountItemAttr;
  if (OSStatus status = bytesOf(serviceNameLength, serviceName, &attributes[0].value); status != errSecSuccess)
    return status;
  if (OSStatus status = bytesOf(accountNameLength, accountName, &attributes[1].value); status != errSecSuccess)
    return status;
  // Arguments are checked before the keychain is resolved, so a malformed call does not open the
  // default keychain.
  if (passwordLength != 0 && passwordData == nullptr) return errSecParam;
  std::shared_ptr<KeychainStore> store;
  if (keychain != nullptr) {
    auto* object = asKeychain(keychain);
    if (object == nullptr) return errSecInvalidKeychain;
    store = object->store;
  } else if (OSStatus status = defaultStore(&store); status != errSecSuccess) {
    return status;
  }
  // The clock is read once and used for both dates, so a new item has equal 'cdat' and 'mdat' even
  // if the second changes in between.
  Bytes now = nowDateText();
  attributes.push_back({kSecCreationDateItemAttr, now});
  attributes.push_back({kSecModDateItemAttr, now});
  std::span<const std::uint8_t> secret(static_cast<const std::uint8_t*>(passwordData),
                                       passwordData == nullptr ? 0 : passwordLength);
  ItemId id = 0;
  // The item is in the store from here on. The reference is made afterwards and just on request,
  // so passing a null itemRef does not change what is added.
  if (OSStatus status = store->addItem(attributes, secret, &id); status != errSecSuccess) return status;
  if (itemRef != nullptr) *itemRef = newItemRef(std::move(store), id);
  return errSecSuccess;
}

// Builds a cursor that owns its query and its stores, so the caller's list may go away after the
// call. An empty or null attribute list gives an empty query.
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
  // The first store alone is asked here; an error in a later one comes up in searchCopyNext when
  // the search gets there. An empty search list is valid and gives a cursor without results.
  if (!stores.empty()) {
    if (OSStatus status = stores[0]->findItems(query, 0, kFirstBatch, &ids); status != errSecSuccess) return status;
  }
  // The object is made after the steps that can fail with a status, so the error returns above
  // have nothing to free.
  auto* search = new SearchObject;
  {
    // No other thread can reach the object yet, but its fields are declared as guarded by this
    // mutex, so they are written while holding it.
    base::MutexLock lock(search->mutex);
    search->batch = kFirstBatch;
    // Fewer ids than asked for means that the store has no more. With 5 matches the first batch is
    // also the last; with exactly 16 the flag stays false, and a later query that finds nothing
    // settles it.
    search->storeExhausted = stores.empty() || ids.size() < kFirstBatch;
    // Without a match the position stays at 0; the flag above is true in that case, so this store
    // is not asked again.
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
  // Held for the whole call, so threads that share one search get different items, and one of them
  // fetches a batch while the others wait.
  base::MutexLock lock(search->mutex);
  // A loop and not a single test, because a fetch can come back empty: then the store is marked
  // exhausted and the next round moves on to the one after it.
  while (search->pending.empty()) {
    // Reached on the calls after the end, and at once for a search without stores. The index stays
    // at the end, so the answer remains errSecItemNotFound.
    if (search->storeIndex >= search->stores.size()) return errSecItemNotFound;
    if (search->storeExhausted) {
      // A new store starts from the beginning, so position and flag are reset together. With the
      // old position, items with lower ids in the next store would be skipped.
      if (++search->storeIndex >= search->stores.size()) return errSecItemNotFound;
      search->after = 0;
      search->storeExhausted = false;
    }
    // Later batches grow, so a long search costs few store queries.
    search->batch = std::min<std::size_t>(search->batch * 4, 4096);
    std::vector<ItemId> ids;
    OSStatus status = search->stores[search->storeIndex]->findItems(search->query, search->after, search->batch, &ids);
    // The cursor's position has not moved, so a later call asks the same store again from the same
    // id, for example once it has been unlocked.
    if (status != errSecSuccess) return status;
    search->pending.assign(ids.begin(), ids.end());
    // Compared with the size just asked for, so this has to stay in step with the batch growth
    // above.
    search->storeExhausted = ids.size() < search->batch;
    if (!ids.empty()) search->after = ids.back();
  }
  // The id is paired with the current store; the item may have been deleted since it was fetched,
  // in which case the store reports that when the reference is used.
  ItemId id = search->pending.front();
  search->pending.pop_front();
  *itemRef = newItemRef(search->stores[search->storeIndex], id);
  return errSecSuccess;
}

// Works in two stages: first everything is read from the store into local values, then the blocks
// for the caller are made. An error in the first stage thus has no handed-out memory to undo.
OSStatus PlatformServices::itemCopyAttributesAndData(SecKeychainItemRef itemRef, SecKeychainAttributeInfo* info,
                                                     SecItemClass* itemClass, SecKeychainAttributeList** attrList,
                                                     UInt32* length, void** outData) {
  // Cleared before the item is checked, so that after an error the caller can pass the same
  // variables to the Free function.
  if (attrList != nullptr) *attrList = nullptr;
  if (outData != nullptr) *outData = nullptr;
  if (length != nullptr) *length = 0;
  auto* item = asItem(itemRef);
  if (item == nullptr) return errSecInvalidItemRef;
  if ((length == nullptr) != (outData == nullptr)) return errSecParam;
  if (info != nullptr && info->count != 0 && info->tag == nullptr) return errSecParam;
  // A request for attributes needs a place to put them; without one the list block would be lost.
  // The reverse is allowed: attrList without info comes back as null.
  if (info != nullptr && attrList == nullptr) return errSecParam;
  std::vector<SecKeychainAttrType> tags;
  if (info != nullptr) tags.assign(info->tag, info->tag + info->count);
  std::vector<Bytes> values;
  // Also called with an empty tag list, so a request for the class alone still gets the store's
  // word on the item.
  if (OSStatus status = item->store->copyAttributes(item->id, tags, &values); status != errSecSuccess) return status;
  SecureBytes secret;
  if (outData != nullptr) {
    if (OSStatus status = item->store->copySecret(item->id, &secret); status != errSecSuccess) return status;
  }
  SecKeychainAttributeList* list = nullptr;
  if (info != nullptr) {
    // One block holds the list and its records; the values are blocks of their own.
    void* block = allocateBlock(sizeof(SecKeychainAttributeList) + tags.size() * sizeof(SecKeychainAttribute));
    if (block == nullptr) return errSecAllocate;
    list = static_cast<SecKeychainAttributeList*>(block);
    list->count = static_cast<UInt32>(tags.size());
    // The records lie directly behind the list header in the same block. For three tags the block
    // holds one list structure and three records, and one free gives back all of it.
    list->attr = reinterpret_cast<SecKeychainAttribute*>(list + 1);
    // Gives each record its tag and an empty value; fillRecords then replaces length and data but
    // leaves the tag alone.
    for (std::size_t i = 0; i < tags.size(); ++i) list->attr[i] = {tags[i], 0, nullptr};
    if (OSStatus status = fillRecords(list, values); status != errSecSuccess) {
      freeBlock(block);
      return status;
    }
  }
  if (outData != nullptr) {
    void* data = copyToBlock(secret.data(), secret.size());
    if (data == nullptr) {
      // Frees the value blocks and the list block in one go. With no info the list is null, which
      // the function skips.
      itemFreeAttributesAndData(list, nullptr);
      return errSecAllocate;
    }
    *outData = data;
    *length = static_cast<UInt32>(secret.size());
  }
  if (itemClass != nullptr) *itemClass = kSecGenericPasswordItemClass;
  if (attrList != nullptr) *attrList = list;
  return errSecSuccess;
}

// The counterpart of itemCopyAttributesAndData. It takes a list that was made there, since it
// frees the list block along with the values; a list the caller built goes to itemFreeContent.
OSStatus PlatformServices::itemFreeAttributesAndData(SecKeychainAttributeList* attrList, void* data) {
  OSStatus status = errSecSuccess;
  if (attrList != nullptr) {
    auto* header = reinterpret_cast<BlockHeader*>(attrList) - 1;
    // Checked before count and attr are used, because in a foreign block neither could be relied
    // on to name blocks of ours.
    if (header->magic != kBlockMagic) return errSecParam;
    // A value that is not ours is left alone and noted in the status, while the loop goes on, so
    // one bad record does not keep the others from being freed.
    for (UInt32 i = 0; i < attrList->count; ++i)
      if (!freeBlock(attrList->attr[i].data)) status = errSecParam;
    // Comes after the loop, because the records live inside this block.
    freeBlock(attrList);
  }
  if (!freeBlock(data)) status = errSecParam;
  return status;
}

OSStatus PlatformServices::itemModifyAttributesAndData(SecKeychainItemRef itemRef,
                                                       const SecKeychainAttributeList* attrList, UInt32 length,
                                                       const void* data) {
  // Here null data means that the secret is not part of the change, so attributes can be changed
  // alone. An empty secret needs a non-null pointer with length 0.
  return modify(itemRef, attrList, data != nullptr, length, data);
}

// Fills a list the caller made: the tags in it say what is wanted, and length and data are
// overwritten. Old data pointers are not freed, so a list that is used again has to go through
// itemFreeContent first.
OSStatus PlatformServices::itemCopyContent(SecKeychainItemRef itemRef, SecItemClass* itemClass,
                                           SecKeychainAttributeList* attrList, UInt32* length, void** outData) {
  if (outData != nullptr) *outData = nullptr;
  if (length != nullptr) *length = 0;
  auto* item = asItem(itemRef);
  if (item == nullptr) return errSecInvalidItemRef;
  if ((length == nullptr) != (outData == nullptr)) return errSecParam;
  if (attrList != nullptr && attrList->count != 0 && attrList->attr == nullptr) return errSecParam;
  std::vector<SecKeychainAttrType> tags;
  if (attrList != nullptr)
    for (UInt32 i = 0; i < attrList->count; ++i) tags.push_back(attrList->attr[i].tag);
  std::vector<Bytes> values;
  if (!tags.empty()) {
    if (OSStatus status = item->store->copyAttributes(item->id, tags, &values); status != errSecSuccess)
      return status;
  }
  SecureBytes secret;
  if (outData != nullptr) {
    if (OSStatus status = item->store->copySecret(item->id, &secret); status != errSecSuccess) return status;
  } else if (tags.empty()) {
    // Nothing to read: still answer for the item, so a deleted one is refused.
    std::vector<Bytes> none;
    if (OSStatus status = item->store->copyAttributes(item->id, {}, &none); status != errSecSuccess) return status;
  }
  // Done after both store reads, so a secret that cannot be read leaves the caller's records as
  // they were.
  if (!tags.empty()) {
    if (OSStatus status = fillRecords(attrList, values); status != errSecSuccess) return status;
  }
  if (outData != nullptr) {
    void* data = copyToBlock(secret.data(), secret.size());
    if (data == nullptr) {
      // Undoes the filled records so that the caller does not hold blocks after an error. The list
      // may be null here, which the function accepts.
      itemFreeContent(attrList, nullptr);
      return errSecAllocate;
    }
    *outData = data;
    *length = static_cast<UInt32>(secret.size());
  }
  if (itemClass != nullptr) *itemClass = kSecGenericPasswordItemClass;
  return errSecSuccess;
}

OSStatus PlatformServices::itemFreeContent(SecKeychainAttributeList* attrList, void* data) {
  OSStatus status = errSecSuccess;
  // The list itself is the caller's and carries no block header, so it is neither checked nor
  // freed; just the values inside it are.
  if (attrList != nullptr && attrList->attr != nullptr) {
    for (UInt32 i = 0; i < attrList->count; ++i) {
      if (!freeBlock(attrList->attr[i].data)) status = errSecParam;
      // Resetting the record makes a second call with the same list harmless, because freeBlock
      // takes null as done. The tag stays, so the list can be used for another read.
      attrList->attr[i].data = nullptr;
      attrList->attr[i].length = 0;
    }
  }
  if (!freeBlock(data)) status = errSecParam;
  return status;
}

OSStatus PlatformServices::itemModifyContent(SecKeychainItemRef itemRef, const SecKeychainAttributeList* attrList,
                                             UInt32 length, const void* data) {
  // The secret is part of the change on this path: null data with length 0 stores an empty one,
  // where itemModifyAttributesAndData would leave the secret unchanged.
  return modify(itemRef, attrList, true, length, data);
}

OSStatus PlatformServices::itemDelete(SecKeychainItemRef itemRef) {
  auto* item = asItem(itemRef);
  if (item == nullptr) return errSecInvalidItemRef;
  return item->store->deleteItem(item->id);
}

OSStatus PlatformServices::itemCopyKeychain(SecKeychainItemRef itemRef, SecKeychainRef* keychainRef) {
  if (keychainRef == nullptr) return errSecParam;
  *keychainRef = nullptr;
  auto* item = asItem(itemRef);
  // A new reference each time, so two calls for one item give two pointers to the same store, and
  // the caller has to release both.
  if (item == nullptr) return errSecInvalidItemRef;
  *keychainRef = newKeychainRef(item->store);
  return errSecSuccess;
}

// ---- The seam ---------------------------------------------------------------------

KeychainServices::~KeychainServices() = default;

KeychainServices& platformServices() {
  // A local static is set up on first use, once, even when several threads arrive together. As it
  // is not destroyed, code that runs during exit can still release its references.
  static auto* services = new PlatformServices;  // never destroyed: used until exit
  return *services;
}

namespace {
// The services the exported functions go through; null stands for the built-in ones. It holds a
// plain pointer without ownership, so an installed object must outlive the calls that use it.
std::atomic<KeychainServices*> installed{nullptr};
KeychainServices& current() {
  // Acquire pairs with the release half of the exchange below, so a thread that sees the new
  // pointer also sees the object as it was set up before the installation. The pointer is read
  // anew for each exported call.
  KeychainServices* s = installed.load(std::memory_order_acquire);
  return s != nullptr ? *s : platformServices();
}
}  // namespace

// Null goes back to the built-in services. The return value is not null: it names the services
// used until now, so a caller can pass it back in later to restore them. A call already under way
// finishes on the object it started with.
KeychainServices* installKeychainServices(KeychainServices* services) {
  KeychainServices* previous = installed.exchange(services, std::memory_order_acq_rel);
  return previous != nullptr ? previous : &platformServices();
}

// ---- Keychain management (not part of the seam) -------------------------------------

namespace {
// For the management calls null means the default keychain; a reference of another kind is an
// error and does not fall back to it.
OSStatus storeOf(SecKeychainRef keychain, std::shared_ptr<KeychainStore>* out) {
  if (keychain == nullptr) return defaultStore(out);
  auto* object = asKeychain(keychain);
  if (object == nullptr) return errSecInvalidKeychain;
  *out = object->store;
  return errSecSuccess;
}

// Null gives an empty span whatever the length says. Callers first refuse null with a non-zero
// length, so such a mistake does not turn into an empty password.
std::span<const std::uint8_t> passwordSpan(UInt32 length, const void* password) {
  return {static_cast<const std::uint8_t*>(password), password == nullptr ? 0 : length};
}
}  // namespace

// The common part of both create calls. Null options keep the defaults of CreateOptions; given
// options replace all four settings, zeros included, and judging the values is left to
// createStore.
OSStatus createKeychain(const char* pathName, UInt32 passwordLength, const void* password,
                        const KeltoKeychainCreateOptions* options, SecKeychainRef* keychain) {
  if (keychain == nullptr || pathName == nullptr) return errSecParam;
  *keychain = nullptr;
  if (passwordLength != 0 && password == nullptr) return errSecParam;
  CreateOptions settings;
  if (options != nullptr) {
    settings.kdfMemoryKiB = options->kdfMemoryKiB;
    settings.kdfIterations = options->kdfIterations;
    settings.kdfParallelism = options->kdfParallelism;
    settings.allowTestKdfParameters = options->allowTestKdfParameters != 0;
  }
  std::shared_ptr<KeychainStore> store;
  OSStatus status = createStore(pathName, passwordSpan(passwordLength, password), settings, &store);
  if (status != errSecSuccess) return status;
  *keychain = newKeychainRef(std::move(store));
  return errSecSuccess;
}

}  // namespace kelto::platform

// ---- The exported functions ------------------------------------------------------------

namespace kelto {

using platform::current;

// The exported functions down to SecKeychainItemCopyKeychain add nothing of their own and pass
// their arguments on to the current services. Retain and release go the same way, so references
// are counted by the services installed at that moment.
CFTypeRef CFRetain(CFTypeRef ref) { return current().retain(ref); }
void CFRelease(CFTypeRef ref) { current().release(ref); }
CFIndex CFGetRetainCount(CFTypeRef ref) { return current().retainCount(ref); }

OSStatus SecKeychainFindGenericPassword(CFTypeRef keychainOrArray, UInt32 serviceNameLength, const char* serviceName,
                                        UInt32 accountNameLength, const char* accountName, UInt32* passwordLength,
                                        void** passwordData, SecKeychainItemRef* itemRef) {
  return current().findGenericPassword(keychainOrArray, serviceNameLength, serviceName, accountNameLength,
                                       accountName, passwordLength, passwordData, itemRef);
}

OSStatus SecKeychainAddGenericPassword(SecKeychainRef keychain, UInt32 serviceNameLength, const char* serviceName,
                                       UInt32 accountNameLength, const char* accountName, UInt32 passwordLength,
                                       const void* passwordData, SecKeychainItemRef* itemRef) {
  return current().addGenericPassword(keychain, serviceNameLength, serviceName, accountNameLength, accountName,
                                      passwordLength, passwordData, itemRef);
}

OSStatus SecKeychainSearchCreateFromAttributes(CFTypeRef keychainOrArray, SecItemClass itemClass,
                                               const SecKeychainAttributeList* attrList,
                                               SecKeychainSearchRef* searchRef) {
  return current().searchCreateFromAttributes(keychainOrArray, itemClass, attrList, searchRef);
}

OSStatus SecKeychainSearchCopyNext(SecKeychainSearchRef searchRef, SecKeychainItemRef* itemRef) {
  return current().searchCopyNext(searchRef, itemRef);
}

OSStatus SecKeychainItemCopyAttributesAndData(SecKeychainItemRef itemRef, SecKeychainAttributeInfo* info,
                                              SecItemClass* itemClass, SecKeychainAttributeList** attrList,
                                              UInt32* length, void** outData) {
  return current().itemCopyAttributesAndData(itemRef, info, itemClass, attrList, length, outData);
}

OSStatus SecKeychainItemFreeAttributesAndData(SecKeychainAttributeList* attrList, void* data) {
  return current().itemFreeAttributesAndData(attrList, data);
}

OSStatus SecKeychainItemModifyAttributesAndData(SecKeychainItemRef itemRef, const SecKeychainAttributeList* attrList,
                                                UInt32 length, const void* data) {
  return current().itemModifyAttributesAndData(itemRef, attrList, length, data);
}

OSStatus SecKeychainItemCopyContent(SecKeychainItemRef itemRef, SecItemClass* itemClass,
                                    SecKeychainAttributeList* attrList, UInt32* length, void** outData) {
  return current().itemCopyContent(itemRef, itemClass, attrList, length, outData);
}

OSStatus SecKeychainItemFreeContent(SecKeychainAttributeList* attrList, void* data) {
  return current().itemFreeContent(attrList, data);
}

OSStatus SecKeychainItemModifyContent(SecKeychainItemRef itemRef, const SecKeychainAttributeList* attrList,
                                      UInt32 length, const void* data) {
  return current().itemModifyContent(itemRef, attrList, length, data);
}

OSStatus SecKeychainItemDelete(SecKeychainItemRef itemRef) { return current().itemDelete(itemRef); }

OSStatus SecKeychainItemCopyKeychain(SecKeychainItemRef itemRef, SecKeychainRef* keychainRef) {
  return current().itemCopyKeychain(itemRef, keychainRef);
}

OSStatus SecKeychainCreate(const char* pathName, UInt32 passwordLength, const void* password, Boolean promptUser,
                           const void* /*initialAccess*/, SecKeychainRef* keychain) {
  // The prompt request is refused before the other arguments are examined, so the output reference
  // is left untouched.
  if (promptUser) return errSecInteractionNotAllowed;
  return platform::createKeychain(pathName, passwordLength, password, nullptr, keychain);
}

OSStatus KeltoKeychainCreateWithOptions(const char* pathName, UInt32 passwordLength, const void* password,
                                        const KeltoKeychainCreateOptions* options, SecKeychainRef* keychain) {
  return platform::createKeychain(pathName, passwordLength, password, options, keychain);
}

// The reference is null from the argument check until the store is open, so a failed open does not
// leave an old value in it. The caller owns the new reference.
OSStatus SecKeychainOpen(const char* pathName, SecKeychainRef* keychain) {
  if (keychain == nullptr || pathName == nullptr) return errSecParam;
  *keychain = nullptr;
  std::shared_ptr<platform::KeychainStore> store;
  if (OSStatus status = platform::openStore(pathName, &store); status != errSecSuccess) return status;
  *keychain = platform::newKeychainRef(std::move(store));
  return errSecSuccess;
}

// A null reference is refused, while storeOf would have read it as the default keychain.
OSStatus SecKeychainDelete(SecKeychainRef keychain) {
  auto* object = platform::asKeychain(keychain);
  if (object == nullptr) return errSecInvalidKeychain;
  {
    auto& d = platform::defaults();
    base::MutexLock lock(d.mutex);
    // Drops the store from the default and the search list before it is deleted, so later calls do
    // not pick it from there. searchListSet is not changed: a list that becomes empty this way is
    // still a set list, and searches do not return to the default.
    if (d.defaultKeychain == object->store) d.defaultKeychain.reset();
    std::erase(d.searchList, object->store);
  }
  // Outside the scope of the lock, so the deletion does not hold up threads that need the
  // defaults. The object still has its share of the store, which keeps the argument valid.
  return platform::deleteStore(object->store);
}

OSStatus SecKeychainLock(SecKeychainRef keychain) {
  std::shared_ptr<platform::KeychainStore> store;
  if (OSStatus status = platform::storeOf(keychain, &store); status != errSecSuccess) return status;
  return store->lock();
}

OSStatus SecKeychainUnlock(SecKeychainRef keychain, UInt32 passwordLength, const void* password,
                           Boolean usePassword) {
  std::shared_ptr<platform::KeychainStore> store;
  if (OSStatus status = platform::storeOf(keychain, &store); status != errSecSuccess) return status;
  // Leaves before the password check, so without usePassword a stray length or pointer does no
  // harm.
  if (!usePassword) return store->unlockFromSources();
  if (passwordLength != 0 && password == nullptr) return errSecParam;
  return store->unlock(platform::passwordSpan(passwordLength, password));
}

OSStatus KeltoKeychainUnlockWithOptions(SecKeychainRef keychain, UInt32 passwordLength, const void* password,
                                        Boolean usePassword, const KeltoKeychainUnlockOptions* options) {
  // Comes before the store is looked up and its cache setting changed, so a malformed password
  // argument changes nothing.
  if (usePassword && passwordLength != 0 && password == nullptr) return errSecParam;
  std::shared_ptr<platform::KeychainStore> store;
  if (OSStatus status = platform::storeOf(keychain, &store); status != errSecSuccess) return status;
  // Set before either kind of unlock, so that the choice is in place while the store unlocks. Null
  // options keep the present setting, and a failure here stops the call before the unlock.
  if (options != nullptr)
    if (OSStatus status = store->setSessionCacheEnabled(!options->noSessionCache); status != errSecSuccess)
      return status;
  if (!usePassword) return store->unlockFromSources();
  return store->unlock(platform::passwordSpan(passwordLength, password));
}

OSStatus KeltoKeychainGetSessionCacheStatus(SecKeychainRef keychain, KeltoSessionCacheStatus* status) {
  if (status == nullptr) return errSecParam;
  std::shared_ptr<platform::KeychainStore> store;
  if (OSStatus result = platform::storeOf(keychain, &store); result != errSecSuccess) return result;
  platform::SessionCacheInfo info;
  if (OSStatus result = store->sessionCacheInfo(&info); result != errSecSuccess) return result;
  using State = platform::SessionCacheState;
  UInt32 state = kKeltoSessionCacheNone;
  // Maps each internal state to its public constant by name, so reordering the internal ones does
  // not change what callers see. A state without a case would be reported as the initial
  // kKeltoSessionCacheNone.
  switch (info.state) {
    case State::None: state = kKeltoSessionCacheNone; break;
    case State::Off: state = kKeltoSessionCacheOff; break;
    case State::BadSetting: state = kKeltoSessionCacheBadSetting; break;
    case State::Unavailable: state = kKeltoSessionCacheUnavailable; break;
    case State::Empty: state = kKeltoSessionCacheEmpty; break;
    case State::HoldsKey: state = kKeltoSessionCacheHoldsKey; break;
  }
  *status = KeltoSessionCacheStatus{state, info.timeoutSeconds};
  return errSecSuccess;
}

OSStatus SecKeychainChangePassword(SecKeychainRef keychain, UInt32 oldPasswordLength, const void* oldPassword,
                                   UInt32 newPasswordLength, const void* newPassword) {
  // Each password is checked by itself, so an empty old or new password, length 0, is passed on as
  // an empty span for the store to judge.
  if ((oldPasswordLength != 0 && oldPassword == nullptr) || (newPasswordLength != 0 && newPassword == nullptr))
    return errSecParam;
  std::shared_ptr<platform::KeychainStore> store;
  if (OSStatus status = platform::storeOf(keychain, &store); status != errSecSuccess) return status;
  return store->changePassword(platform::passwordSpan(oldPasswordLength, oldPassword),
                               platform::passwordSpan(newPasswordLength, newPassword));
}

// Read and write permission are reported in both cases; the difference between locked and unlocked
// is the kSecUnlockStateStatus flag alone.
OSStatus SecKeychainGetStatus(SecKeychainRef keychain, SecKeychainStatus* keychainStatus) {
  if (keychainStatus == nullptr) return errSecParam;
  std::shared_ptr<platform::KeychainStore> store;
  if (OSStatus status = platform::storeOf(keychain, &store); status != errSecSuccess) return status;
  *keychainStatus = store->isLocked() ? kSecReadPermStatus | kSecWritePermStatus
                                      : kSecUnlockStateStatus | kSecReadPermStatus | kSecWritePermStatus;
  return errSecSuccess;
}

OSStatus SecKeychainGetPath(SecKeychainRef keychain, UInt32* ioPathLength, char* pathName) {
  if (ioPathLength == nullptr || pathName == nullptr) return errSecParam;
  std::shared_ptr<platform::KeychainStore> store;
  if (OSStatus status = platform::storeOf(keychain, &store); status != errSecSuccess) return status;
  const std::string location = store->location();
  // The buffer must have room for the closing zero, which the returned length does not count: a
  // location of 20 characters needs 21 on entry and gives 20 back. If it does not fit, nothing is
  // written, so the caller does not learn the size needed.
  if (location.size() + 1 > *ioPathLength) return errSecParam;
  std::memcpy(pathName, location.c_str(), location.size() + 1);
  *ioPathLength = static_cast<UInt32>(location.size());
  return errSecSuccess;
}

OSStatus KeltoKeychainGetInfo(SecKeychainRef keychain, KeltoKeychainInfo* info) {
  if (info == nullptr) return errSecParam;
  std::shared_ptr<platform::KeychainStore> store;
  if (OSStatus status = platform::storeOf(keychain, &store); status != errSecSuccess) return status;
  platform::StoreInfo s;
  if (OSStatus status = store->info(&s); status != errSecSuccess) return status;
  *info = KeltoKeychainInfo{};
  // Copies at most one byte less than the field holds. The structure was zeroed above, so the last
  // byte stays zero and a long kind is cut but still ends properly.
  std::strncpy(info->kind, s.kind.c_str(), sizeof info->kind - 1);
  info->locked = s.locked;
  info->itemCount = s.itemCount;
  info->formatVersion = s.formatVersion;
  info->kdfMemoryKiB = s.kdfMemoryKiB;
  info->kdfIterations = s.kdfIterations;
  info->kdfParallelism = s.kdfParallelism;
  return errSecSuccess;
}

OSStatus SecKeychainCopyDefault(SecKeychainRef* keychain) {
  if (keychain == nullptr) return errSecParam;
  *keychain = nullptr;
  std::shared_ptr<platform::KeychainStore> store;
  // Each call makes a new reference, even for the same default store, so the caller releases what
  // it got without affecting the default.
  if (OSStatus status = platform::defaultStore(&store); status != errSecSuccess) return status;
  *keychain = platform::newKeychainRef(std::move(store));
  return errSecSuccess;
}

OSStatus SecKeychainSetDefault(SecKeychainRef keychain) {
  std::shared_ptr<platform::KeychainStore> store;
  // Null clears the default set in this process, after which defaultStore uses the settings again.
  // The reference is checked before the lock is taken, so a wrong one leaves the old default in
  // place.
  if (keychain != nullptr) {
    auto* object = platform::asKeychain(keychain);
    if (object == nullptr) return errSecInvalidKeychain;
    store = object->store;
  }
  auto& d = platform::defaults();
  base::MutexLock lock(d.mutex);
  // The defaults take a share of the store and not of the reference, so the caller may release its
  // reference right away.
  d.defaultKeychain = std::move(store);
  return errSecSuccess;
}

OSStatus KeltoKeychainCopySearchList(SecKeychainRef** keychains, UInt32* count) {
  if (keychains == nullptr || count == nullptr) return errSecParam;
  *keychains = nullptr;
  *count = 0;
  std::vector<std::shared_ptr<platform::KeychainStore>> stores;
  // Resolved as for a search without a keychain: with no list set, the result is the default
  // keychain alone, or the error for having none.
  if (OSStatus status = platform::searchStores(nullptr, &stores); status != errSecSuccess) return status;
  // One entry more than needed, so an empty list still gets a non-null array. A request for zero
  // entries may return null, which the next line would take for a lack of memory.
  auto* array = static_cast<SecKeychainRef*>(std::calloc(stores.size() + 1, sizeof(SecKeychainRef)));
  if (array == nullptr) return errSecAllocate;
  // Each entry is a reference of its own with a count of 1; KeltoKeychainFreeList releases them
  // and frees the array.
  for (std::size_t i = 0; i < stores.size(); ++i) array[i] = platform::newKeychainRef(stores[i]);
  *keychains = array;
  *count = static_cast<UInt32>(stores.size());
  return errSecSuccess;
}

OSStatus KeltoKeychainSetSearchList(const SecKeychainRef* keychains, UInt32 count) {
  if (count != 0 && keychains == nullptr) return errSecParam;
  std::vector<std::shared_ptr<platform::KeychainStore>> stores;
  // The new list is built completely before the defaults are touched, so one wrong reference
  // leaves the old list in force. Order and duplicates are kept, and a keychain listed twice is
  // searched twice.
  for (UInt32 i = 0; i < count; ++i) {
    auto* object = platform::asKeychain(keychains[i]);
    if (object == nullptr) return errSecInvalidKeychain;
    stores.push_back(object->store);
  }
  auto& d = platform::defaults();
  base::MutexLock lock(d.mutex);
  // The pointer decides and not the count: null with count 0 removes the list and brings back the
  // default keychain, while a non-null pointer with count 0 sets an empty list, in which nothing
  // is found.
  d.searchListSet = keychains != nullptr;
  d.searchList = std::move(stores);
  return errSecSuccess;
}

// The count must be the one that came with the array, as it says how many references to release.
// The array comes from calloc and has no block header, so plain free takes it back.
void KeltoKeychainFreeList(SecKeychainRef* keychains, UInt32 count) {
  if (keychains == nullptr) return;
  for (UInt32 i = 0; i < count; ++i) CFRelease(keychains[i]);
  std::free(keychains);
}

}  // namespace kelto
