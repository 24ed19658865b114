// Named attributes, several items of one service and account, item ids and
// the change stamp (KeltoExtensions.h). Like the other calls of ours these
// reach the stores directly, not through the seam; the stores keep the rules
// (platform/stores/keychain_store.h).
#include "platform/default_keychains.h"
#include "platform/generic_passwords.h"
#include "platform/handed_out_memory.h"
#include "platform/item_attributes.h"
#include "platform/keychain_and_item_refs.h"
#include "platform/last_status.h"
#include "platform/unlock_hook.h"

#include <KeltoUtilities/KeltoExtensions.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace kelto::platform {

// Turns the caller's records into the map the stores take. A null list and a zero count both give
// an empty map and success, so callers that must tell "not given" from "given but empty" have to
// look at the pointer themselves. The map is cleared first and filled as the records pass, so
// after a failure it can hold part of the list; use it only on errSecSuccess.
OSStatus namedOf(const KeltoNamedAttributeList* list, NamedAttributes* out) {
  out->clear();
  if (list == nullptr || list->count == 0) return errSecSuccess;
  if (list->attributes == nullptr) return errSecParam;
  for (UInt32 i = 0; i < list->count; ++i) {
    const KeltoNamedAttribute& record = list->attributes[i];
    if (record.name == nullptr) return errSecParam;
    // The scan stops one byte past the limit, so a name without a terminator is not read further
    // than that. A result of kMaxNamedAttributeName + 1 means too long; exactly
    // kMaxNamedAttributeName is still accepted.
    const std::size_t nameLength = ::strnlen(record.name, kMaxNamedAttributeName + 1);
    if (nameLength == 0 || nameLength > kMaxNamedAttributeName) return errSecParam;
    Bytes value;
    if (OSStatus status = bytesOf(record.length, record.value, &value); status != errSecSuccess) return status;
    // emplace refuses a name already in the map, so a repeated name fails the whole list instead
    // of the last one winning: "a", "b", "a" ends with errSecParam at i = 2.
    if (!out->emplace(std::string(record.name, nameLength), std::move(value)).second) return errSecParam;
  }
  return checkNamedAttributes(*out);
}

// One block holds the list, its records, and every name and value after them,
// so KeltoNamedAttributeListFree gives back (and wipes) the whole at once.
OSStatus handOutNamed(const NamedAttributes& named, KeltoNamedAttributeList** out) {
  // Must count exactly what the copy loop below writes. One attribute named "tag" with a 5-byte
  // value needs the header, one record and 3 + 1 + 5 = 9 bytes.
  std::size_t size = sizeof(KeltoNamedAttributeList) + named.size() * sizeof(KeltoNamedAttribute);
  for (const auto& [name, value] : named) size += name.size() + 1 + value.size();
  if (named.size() > std::numeric_limits<UInt32>::max()) return errSecAllocate;
  void* block = allocateBlock(size);
  if (block == nullptr) return errSecAllocate;
  auto* list = static_cast<KeltoNamedAttributeList*>(block);
  // The records follow the header directly and the character data comes last, because names and
  // values need no alignment while the records do.
  auto* records = reinterpret_cast<KeltoNamedAttribute*>(list + 1);
  auto* bytes = reinterpret_cast<char*>(records + named.size());
  list->count = static_cast<UInt32>(named.size());
  // With no attributes there is no record to point at, so the pointer is null and the count 0. The
  // block is still handed out and still has to be freed.
  list->attributes = named.empty() ? nullptr : records;
  for (const auto& [name, value] : named) {
    // The extra byte copies the terminator, so a name reads as a C string. Values get none and are
    // delimited by their length alone.
    std::memcpy(bytes, name.c_str(), name.size() + 1);
    records->name = bytes;
    bytes += name.size() + 1;
    if (!value.empty()) std::memcpy(bytes, value.data(), value.size());
    records->length = static_cast<UInt32>(value.size());
    // An empty value would otherwise point at the next name, or past the end of the block.
    records->value = value.empty() ? nullptr : bytes;
    bytes += value.size();
    ++records;
  }
  *out = list;
  return errSecSuccess;
}

}  // namespace kelto::platform

namespace kelto {

// The named list is converted before the item is created, so a bad name or value fails with
// nothing added. The item reference is cleared ahead of that check and is null after such a
// failure.
OSStatus KeltoKeychainItemCreateWithNamedAttributes(SecKeychainRef keychain, const SecKeychainAttributeList* attrList,
                                                    const KeltoNamedAttributeList* named, UInt32 length,
                                                    const void* data, Boolean allowSameServiceAndAccount,
                                                    SecKeychainItemRef* itemRef) {
  return platform::decided([&]() -> OSStatus {
    if (itemRef != nullptr) *itemRef = nullptr;
    platform::AddOptions options;
    if (OSStatus status = platform::namedOf(named, &options.named); status != errSecSuccess) return status;
    options.allowSameServiceAndAccount = allowSameServiceAndAccount != 0;
    return platform::createGenericPassword(attrList, length, data, keychain, options, itemRef);
  });
}

// An item without named attributes gives success and a list with count 0, not a null list. The
// output pointer is checked before the item, so when both are wrong the answer is errSecParam.
OSStatus KeltoKeychainItemCopyNamedAttributes(SecKeychainItemRef itemRef, KeltoNamedAttributeList** named) {
  return platform::decided([&]() -> OSStatus {
    if (named == nullptr) return errSecParam;
    *named = nullptr;
    auto* item = platform::asItem(itemRef);
    if (item == nullptr) return errSecInvalidItemRef;
    platform::NamedAttributes found;
    if (OSStatus status =
            platform::withUnlockHook(item->store, [&] { return item->store->copyNamedAttributes(item->id, &found); });
        status != errSecSuccess)
      return status;
    return platform::handOutNamed(found, named);
  });
}

// Name and value pointers taken from the list point into the same block and end with it; copy what
// must live longer.
void KeltoNamedAttributeListFree(KeltoNamedAttributeList* named) { platform::freeBlock(named); }

// Reads attributes, named attributes and secret with one copyItem call, then builds the blocks to
// hand out. The outputs are cleared first and filled only once the last allocation has succeeded,
// so a failure leaves them null and 0 with nothing to free. The named list is required; the
// attributes and the secret are optional.
OSStatus KeltoKeychainItemCopyAttributesNamedAndData(SecKeychainItemRef itemRef, const SecKeychainAttributeInfo* info,
                                                     SecKeychainAttributeList** attrList,
                                                     KeltoNamedAttributeList** named, UInt32* length, void** outData) {
  return platform::decided([&]() -> OSStatus {
    if (attrList != nullptr) *attrList = nullptr;
    if (named != nullptr) *named = nullptr;
    if (length != nullptr) *length = 0;
    if (outData != nullptr) *outData = nullptr;
    auto* item = platform::asItem(itemRef);
    if (item == nullptr) return errSecInvalidItemRef;
    // Length and data go together: both given asks for the secret, both null leaves it out, and
    // one alone is errSecParam.
    if (named == nullptr || (length == nullptr) != (outData == nullptr)) return errSecParam;
    if (info != nullptr && info->count != 0 && info->tag == nullptr) return errSecParam;
    // Asking for tags needs somewhere to put them. The reverse is allowed: attrList without info
    // simply comes back null.
    if (info != nullptr && attrList == nullptr) return errSecParam;
    std::vector<SecKeychainAttrType> tags;
    if (info != nullptr) tags.assign(info->tag, info->tag + info->count);
    std::vector<platform::Bytes> values;
    platform::NamedAttributes found;
    platform::SecureBytes secret;
    if (OSStatus status = platform::withUnlockHook(item->store, [&] {
          // A null secret pointer tells the store that the secret is not wanted.
          return item->store->copyItem(item->id, tags, &values, &found, outData != nullptr ? &secret : nullptr);
        });
        status != errSecSuccess)
      return status;
    SecKeychainAttributeList* list = nullptr;
    if (info != nullptr)
      if (OSStatus status = platform::handOutAttributes(tags, values, &list); status != errSecSuccess) return status;
    KeltoNamedAttributeList* namedList = nullptr;
    if (OSStatus status = platform::handOutNamed(found, &namedList); status != errSecSuccess) {
      // From here on, a failure has to give back the blocks already built. This free is one of the
      // calls that record no status, so it does not disturb the outcome being recorded for the
      // running call.
      SecKeychainItemFreeAttributesAndData(list, nullptr);
      return status;
    }
    if (outData != nullptr) {
      void* data = platform::copyToBlock(secret.data(), secret.size());
      if (data == nullptr) {
        SecKeychainItemFreeAttributesAndData(list, nullptr);
        platform::freeBlock(namedList);
        return errSecAllocate;
      }
      *outData = data;
      *length = static_cast<UInt32>(secret.size());
    }
    if (attrList != nullptr) *attrList = list;
    *named = namedList;
    return errSecSuccess;
  });
}

// A null or empty list reaches the store as an empty set.
OSStatus KeltoKeychainItemSetNamedAttributes(SecKeychainItemRef itemRef, const KeltoNamedAttributeList* named) {
  return platform::decided([&]() -> OSStatus {
    auto* item = platform::asItem(itemRef);
    if (item == nullptr) return errSecInvalidItemRef;
    platform::NamedAttributes values;
    if (OSStatus status = platform::namedOf(named, &values); status != errSecSuccess) return status;
    // The new modification date travels in the same store call as the values, not in a second
    // write.
    const std::vector<platform::Attribute> moved = {{kSecModDateItemAttr, platform::nowDateText()}};
    return platform::withUnlockHook(item->store,
                                    [&] { return item->store->setNamedAttributes(item->id, values, moved); });
  });
}

// Collects matching ids from the searched stores first and creates references only when all of
// them have answered. An error from any store drops what was found so far. No match is success
// with a null array and count 0, not errSecItemNotFound.
OSStatus KeltoKeychainSearchNamedAttributes(CFTypeRef keychainOrArray, const SecKeychainAttributeList* tags,
                                            const KeltoNamedAttributeList* match, SecKeychainItemRef** items,
                                            UInt32* count) {
  return platform::decided([&]() -> OSStatus {
    // Each output is cleared on its own before the check, so when only one pointer is null the
    // other still gets a defined value.
    if (items != nullptr) *items = nullptr;
    if (count != nullptr) *count = 0;
    if (items == nullptr || count == nullptr) return errSecParam;
    std::vector<platform::Attribute> query;
    if (OSStatus status = platform::attributesOf(tags, &query); status != errSecSuccess) return status;
    platform::NamedAttributes wanted;
    if (OSStatus status = platform::namedOf(match, &wanted); status != errSecSuccess) return status;
    std::vector<std::shared_ptr<platform::KeychainStore>> stores;
    if (OSStatus status = platform::searchStores(keychainOrArray, &stores); status != errSecSuccess) return status;
    std::vector<std::pair<std::size_t, platform::ItemId>> found;  // (store, item)
    constexpr std::size_t kBatch = 1024;
    // Pages through each store, passing the last id of a batch as the start of the next, which
    // relies on findItems answering in id order beyond `after`. 2500 matches take three calls
    // (1024, 1024, 452); exactly 1024 take two, the second one empty.
    for (std::size_t s = 0; s < stores.size(); ++s) {
      platform::ItemId after = 0;
      for (;;) {
        std::vector<platform::ItemId> ids;
        if (OSStatus status = platform::withUnlockHook(
                stores[s], [&] { return stores[s]->findItems(query, wanted, after, kBatch, &ids); });
            status != errSecSuccess)
          return status;
        for (auto id : ids) found.emplace_back(s, id);
        if (ids.size() < kBatch) break;
        after = ids.back();
      }
    }
    if (found.empty()) return errSecSuccess;
    if (found.size() > std::numeric_limits<UInt32>::max()) return errSecAllocate;
    // This array comes from calloc, not allocateBlock, so it must go back through
    // KeltoKeychainItemFreeList, which uses std::free.
    auto* array = static_cast<SecKeychainItemRef*>(std::calloc(found.size(), sizeof(SecKeychainItemRef)));
    if (array == nullptr) return errSecAllocate;
    for (std::size_t i = 0; i < found.size(); ++i) array[i] = platform::newItemRef(stores[found[i].first], found[i].second);
    *items = array;
    *count = static_cast<UInt32>(found.size());
    return errSecSuccess;
  });
}

// Releases each reference and then the array. Pass the count the search returned: a smaller one
// leaks the remaining references. To keep an item, retain it before this call.
void KeltoKeychainItemFreeList(SecKeychainItemRef* items, UInt32 count) {
  if (items == nullptr) return;
  for (UInt32 i = 0; i < count; ++i)
    if (items[i] != nullptr) CFRelease(items[i]);
  std::free(items);
}

// Answers from the reference alone without asking the store, so it also succeeds for an item that
// has since been deleted.
OSStatus KeltoKeychainItemGetId(SecKeychainItemRef itemRef, std::uint64_t* itemId) {
  return platform::decided([&]() -> OSStatus {
    if (itemId == nullptr) return errSecParam;
    *itemId = 0;
    auto* item = platform::asItem(itemRef);
    if (item == nullptr) return errSecInvalidItemRef;
    *itemId = static_cast<std::uint64_t>(item->id);
    return errSecSuccess;
  });
}

OSStatus KeltoKeychainItemCopyById(SecKeychainRef keychain, std::uint64_t itemId, SecKeychainItemRef* itemRef) {
  return platform::decided([&]() -> OSStatus {
    if (itemRef == nullptr) return errSecParam;
    *itemRef = nullptr;
    std::shared_ptr<platform::KeychainStore> store;
    if (OSStatus status = platform::storeOf(keychain, &store); status != errSecSuccess) return status;
    // Zero is no item's id; the search above likewise starts after 0. A value beyond ItemId's
    // range would change in the cast below and could name a different item.
    if (itemId == 0 || itemId > static_cast<std::uint64_t>(std::numeric_limits<platform::ItemId>::max()))
      return errSecItemNotFound;
    const auto id = static_cast<platform::ItemId>(itemId);
    // Reading no tag asks the store only whether the item is there.
    std::vector<platform::Bytes> none;
    OSStatus status = platform::withUnlockHook(store, [&] { return store->copyAttributes(id, {}, &none); });
    // The caller gave an id, not a reference, so the store's answer for an absent item is
    // translated to "not found".
    if (status == errSecInvalidItemRef) return errSecItemNotFound;
    if (status != errSecSuccess) return status;
    *itemRef = platform::newItemRef(std::move(store), id);
    return errSecSuccess;
  });
}

// Unlike the calls that read items, this one asks the store without the unlock hook.
OSStatus KeltoKeychainGetChangeStamp(SecKeychainRef keychain, std::uint64_t* stamp) {
  return platform::decided([&]() -> OSStatus {
    if (stamp == nullptr) return errSecParam;
    *stamp = 0;
    std::shared_ptr<platform::KeychainStore> store;
    if (OSStatus status = platform::storeOf(keychain, &store); status != errSecSuccess) return status;
    if (platform::isMissingFileKeychain(*store)) return errSecNoSuchKeychain;
    return store->changeStamp(stamp);
  });
}

// Works in two passes: each change is checked and converted into the batch, then the store gets
// the whole batch in one call. A malformed change therefore stops everything before any item is
// written, even when allOrNothing is 0.
OSStatus KeltoKeychainApplyChanges(SecKeychainRef keychain, const KeltoItemChange* changes, UInt32 count,
                                   Boolean allOrNothing, UInt32* failedIndex) {
  return platform::decided([&]() -> OSStatus {
    // The value `count` means that no single change is to blame. With three changes, 0 to 2 name
    // the failing one, while 3 goes with success or with a failure such as an unusable keychain.
    if (failedIndex != nullptr) *failedIndex = count;
    if (count != 0 && changes == nullptr) return errSecParam;
    // No changes only ask: that creates no default keychain.
    std::shared_ptr<platform::KeychainStore> store;
    if (OSStatus status = count == 0 ? platform::storeOf(keychain, &store) : platform::storeForAdd(keychain, &store);
        status != errSecSuccess)
      return status;
    std::vector<platform::ItemChange> batch(count);
    // Taken once, so all items of the batch carry the same date.
    const platform::Bytes now = platform::nowDateText();
    auto failAt = [&](UInt32 i, OSStatus status) {
      if (failedIndex != nullptr) *failedIndex = i;
      return status;
    };
    for (UInt32 i = 0; i < count; ++i) {
      const KeltoItemChange& c = changes[i];
      platform::ItemChange& change = batch[i];
      if (c.length != 0 && c.data == nullptr) return failAt(i, errSecParam);
      std::vector<platform::Attribute> given;
      if (OSStatus status = platform::attributesOf(c.attributes, &given); status != errSecSuccess)
        return failAt(i, status);
      if (OSStatus status = platform::namedOf(c.named, &change.options.named); status != errSecSuccess)
        return failAt(i, status);
      // The stamps go first, so a date the list gives (the last record of a
      // tag wins) is kept as given.
      if (c.replace == nullptr) {
        change.attributes = {{kSecCreationDateItemAttr, now}, {kSecModDateItemAttr, now}};
        // A new item gets an empty service or account when the list gives none, so both attributes
        // are present.
        for (auto tag : {kSecServiceItemAttr, kSecAccountItemAttr})
          if (!platform::writes(given, tag)) change.attributes.push_back({tag, {}});
        change.options.allowSameServiceAndAccount = c.allowSameServiceAndAccount != 0;
      } else {
        auto* item = platform::asItem(c.replace);
        // A batch goes to one store, so a reference to an item of another keychain is refused; its
        // id could belong to an unrelated item here.
        if (item == nullptr || item->store != store) return failAt(i, errSecInvalidItemRef);
        change.replace = item->id;
        // Null and empty differ here, though both convert to an empty map: null leaves
        // replaceNamed false, while a list with count 0 sets it.
        change.replaceNamed = c.named != nullptr;
        change.attributes = {{kSecModDateItemAttr, now}};
      }
      change.attributes.insert(change.attributes.end(), given.begin(), given.end());
      // The span points at the caller's bytes without copying them, so they must stay unchanged
      // until this call returns.
      change.secret = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(c.data),
                                                    c.data == nullptr ? 0 : c.length);
    }
    std::vector<platform::ItemId> ids;
    // Starts at `count`, so a store failure that names no change still reports "none in
    // particular".
    std::size_t failedAt = count;
    OSStatus status = platform::withUnlockHook(
        store, [&] { return store->applyChanges(batch, allOrNothing != 0, &ids, &failedAt); });
    if (status != errSecSuccess && failedIndex != nullptr) *failedIndex = static_cast<UInt32>(failedAt);
    return status;
  });
}

}  // namespace kelto
