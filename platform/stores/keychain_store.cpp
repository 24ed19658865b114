// The front door of every store: the schema check and the folding of
// repeated tags, done once here for all of them.
#include "platform/stores/keychain_store.h"

#include "base/utf8.h"

namespace kelto::platform {

// Folds a list of attribute records into one value per tag, so the do... methods of a store never
// see a repeated tag. Records are taken in order and a later one overwrites an earlier: label "a"
// followed by label "b" leaves just "b". A tag outside the generic password schema fails the whole
// call with errSecNoSuchAttr, and the values folded up to then are dropped, so a caller cannot go
// on with half a list. An empty list succeeds with an empty map.
OSStatus foldAttributes(const std::vector<Attribute>& attributes, AttributeValues* out) {
  out->clear();
  for (const auto& a : attributes) {
    if (!isGenericPasswordAttribute(a.tag)) {
      out->clear();
      return errSecNoSuchAttr;
    }
    (*out)[a.tag] = a.value;  // the last record of a tag wins
  }
  return errSecSuccess;
}

// Folds a query, where a repeated tag means something else than in foldAttributes: every record is
// a condition, so a later one must not replace an earlier. The first value of a tag is kept and a
// different second value sets the contradictory flag. The call still succeeds then, and the store
// gets the flag along with the conditions.
OSStatus foldQuery(const Query& query, FoldedQuery* out) {
  *out = FoldedQuery{};
  for (const auto& record : query) {
    if (!isGenericPasswordAttribute(record.tag)) {
      *out = FoldedQuery{};
      return errSecNoSuchAttr;
    }
    // emplace leaves an existing entry alone and returns it, which is what the next line compares
    // with. Account "a" twice is harmless; account "a" and then "b" keeps "a" and marks the query
    // contradictory.
    auto [it, inserted] = out->wanted.emplace(record.tag, record.value);
    if (!inserted && it->second != record.value) out->contradictory = true;
  }
  return errSecSuccess;
}

// Shared by adds, named searches, named updates and batches, so one set of limits holds for stored
// names and for those searched for. Sizes are counted in bytes and a size equal to the limit
// passes. Values may be empty and hold any bytes; only names must be text.
OSStatus checkNamedAttributes(const NamedAttributes& named) {
  for (const auto& [name, value] : named) {
    if (name.empty() || name.size() > kMaxNamedAttributeName) return errSecParam;
    // A NUL is valid UTF-8, so it needs its own test.
    if (name.find('\0') != std::string::npos || !base::isValidUtf8(name)) return errSecParam;
    if (value.size() > kMaxNamedAttributeValue) return errSecParam;
  }
  return errSecSuccess;
}

OSStatus KeychainStore::addItem(const std::vector<Attribute>& attributes, std::span<const std::uint8_t> secret,
                                ItemId* id) {
  AttributeValues values;
  if (OSStatus status = foldAttributes(attributes, &values); status != errSecSuccess) return status;
  return doAddItem(values, secret, id);
}

OSStatus KeychainStore::findItems(const Query& query, ItemId after, std::size_t limit, std::vector<ItemId>* ids) {
  ids->clear();
  FoldedQuery folded;
  if (OSStatus status = foldQuery(query, &folded); status != errSecSuccess) return status;
  OSStatus status = doFindItems(folded, after, limit, ids);
  if (status != errSecSuccess) return status;
  // Every page moves forward: a damaged store handing back an id at or below
  // the one asked after (or out of order) would make a caller paging by the
  // last id go round in a circle.
  ItemId last = after;
  for (ItemId id : *ids) {
    // After 5, the ids 6, 9, 9 fail at the second 9, since equal counts as not moving forward. The
    // whole page is dropped, not just its tail.
    if (id <= last) {
      ids->clear();
      return errSecDecode;
    }
    last = id;
  }
  if (ids->size() > limit) {
    ids->clear();
    return errSecDecode;
  }
  return errSecSuccess;
}

OSStatus KeychainStore::copyAttributes(ItemId id, std::span<const SecKeychainAttrType> tags,
                                       std::vector<Bytes>* values) {
  values->clear();
  for (auto tag : tags)
    if (!isGenericPasswordAttribute(tag)) return errSecNoSuchAttr;
  return doCopyAttributes(id, tags, values);
}

// The secret comes as a pointer to a span, so no secret (null) and an empty secret stay distinct
// on the way to doModifyItem.
OSStatus KeychainStore::modifyItem(ItemId id, const std::vector<Attribute>& attributes,
                                   const std::span<const std::uint8_t>* secret) {
  AttributeValues values;
  if (OSStatus status = foldAttributes(attributes, &values); status != errSecSuccess) return status;
  return doModifyItem(id, values, secret);
}

OSStatus KeychainStore::copySecret(ItemId id, SecureBytes* secret) { return doCopySecret(id, secret); }

OSStatus KeychainStore::copyItem(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values,
                                 SecureBytes* secret) {
  values->clear();
  if (secret != nullptr) secret->clear();
  for (auto tag : tags)
    if (!isGenericPasswordAttribute(tag)) return errSecNoSuchAttr;
  return doCopyItem(id, tags, values, secret);
}

OSStatus KeychainStore::copyItem(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values,
                                 NamedAttributes* named, SecureBytes* secret) {
  // Without a place for named attributes this is the plain copyItem, which does its own clearing
  // and tag check.
  if (named == nullptr) return copyItem(id, tags, values, secret);
  values->clear();
  named->clear();
  if (secret != nullptr) secret->clear();
  for (auto tag : tags)
    if (!isGenericPasswordAttribute(tag)) return errSecNoSuchAttr;
  OSStatus status = doCopyItemWithNamed(id, tags, values, named, secret);
  // One value per tag asked, as the listing's reads.
  if (status == errSecSuccess && values->size() != tags.size()) status = errSecDecode;
  // On failure nothing partly read reaches the caller, including a secret that was opened before
  // the count of values turned out wrong.
  if (status != errSecSuccess) {
    values->clear();
    named->clear();
    if (secret != nullptr) secret->clear();
  }
  return status;
}

OSStatus KeychainStore::findFirst(const Query& query, ItemId* id, SecureBytes* secret) {
  *id = 0;
  if (secret != nullptr) secret->clear();
  FoldedQuery folded;
  if (OSStatus status = foldQuery(query, &folded); status != errSecSuccess) return status;
  OSStatus status = doFindFirst(folded, id, secret);
  // An id or secret the store set before it failed is wiped, so 0 goes with every error.
  if (status != errSecSuccess) {
    *id = 0;
    if (secret != nullptr) secret->clear();
  }
  return status;
}

OSStatus KeychainStore::deleteItem(ItemId id) { return doDeleteItem(id); }

OSStatus KeychainStore::addItem(const std::vector<Attribute>& attributes, const AddOptions& options,
                                std::span<const std::uint8_t> secret, ItemId* id) {
  AttributeValues values;
  if (OSStatus status = foldAttributes(attributes, &values); status != errSecSuccess) return status;
  if (OSStatus status = checkNamedAttributes(options.named); status != errSecSuccess) return status;
  // A store that keeps no named attributes may still take an add with some
  // (doAddItemWithOptions answers errSecUnimplemented unless it does).
  if (!supportsNamedAttributes() && options.named.empty() && !options.allowSameServiceAndAccount)
    return doAddItem(values, secret, id);
  return doAddItemWithOptions(values, options, secret, id);
}

OSStatus KeychainStore::copyNamedAttributes(ItemId id, NamedAttributes* named) {
  named->clear();
  return doCopyNamedAttributes(id, named);
}

OSStatus KeychainStore::setNamedAttributes(ItemId id, const NamedAttributes& named,
                                           const std::vector<Attribute>& attributes) {
  AttributeValues values;
  if (OSStatus status = foldAttributes(attributes, &values); status != errSecSuccess) return status;
  // The pair moves by modifyItem alone, which keeps its rule.
  if (values.count(kSecServiceItemAttr) != 0 || values.count(kSecAccountItemAttr) != 0) return errSecParam;
  if (OSStatus status = checkNamedAttributes(named); status != errSecSuccess) return status;
  return doSetNamedAttributes(id, named, values);
}

OSStatus KeychainStore::findItems(const Query& query, const NamedAttributes& match, ItemId after, std::size_t limit,
                                  std::vector<ItemId>* ids) {
  // With no named conditions the ordinary search answers, together with its checks of the page.
  if (match.empty()) return findItems(query, after, limit, ids);
  ids->clear();
  FoldedQuery folded;
  if (OSStatus status = foldQuery(query, &folded); status != errSecSuccess) return status;
  if (OSStatus status = checkNamedAttributes(match); status != errSecSuccess) return status;
  return doFindItemsNamed(folded, match, after, limit, ids);
}

OSStatus KeychainStore::findItemsWithAttributes(const Query& query, const NamedAttributes& match, ItemId after,
                                               std::size_t limit, std::span<const SecKeychainAttrType> tags,
                                               std::vector<ListedItem>* items) {
  items->clear();
  FoldedQuery folded;
  if (OSStatus status = foldQuery(query, &folded); status != errSecSuccess) return status;
  for (auto tag : tags)
    if (!isGenericPasswordAttribute(tag)) return errSecNoSuchAttr;
  if (OSStatus status = checkNamedAttributes(match); status != errSecSuccess) return status;
  // Tested after the query, tags and names, so a malformed request is refused even when it asks
  // for no items.
  if (limit == 0) return errSecSuccess;
  if (OSStatus status = doFindItemsWithAttributes(folded, match, after, limit, tags, items); status != errSecSuccess) {
    items->clear();
    return status;
  }
  // As findItems: every page moves forward, and each item read holds one
  // value per tag asked.
  ItemId last = after;
  for (const ListedItem& item : *items) {
    // An item may carry its own error and then needs no values; it stays in the page and the
    // listing goes on. With two tags asked, an item marked errSecSuccess that holds one value
    // fails the whole page.
    if (item.id <= last || (item.status == errSecSuccess && item.values.size() != tags.size())) {
      items->clear();
      return errSecDecode;
    }
    last = item.id;
  }
  if (items->size() > limit) {
    items->clear();
    return errSecDecode;
  }
  return errSecSuccess;
}

OSStatus KeychainStore::setItem(const std::vector<Attribute>& attributes, std::span<const std::uint8_t> secret,
                                const Bytes& creationDate, ItemId* id, bool* added) {
  *id = 0;
  *added = false;
  AttributeValues values;
  if (OSStatus status = foldAttributes(attributes, &values); status != errSecSuccess) return status;
  // doSetItem looks the item up by this pair and reads both with at(), which throws on a missing
  // key.
  if (values.count(kSecServiceItemAttr) == 0 || values.count(kSecAccountItemAttr) == 0) return errSecParam;
  return doSetItem(values, secret, creationDate, id, added);
}

// Updates the item with this service and account, or adds it if there is none. It is built from
// separate find, add and modify calls, hence the retries. The caller must have set *id to 0 and
// *added to false, as setItem does, because the update path leaves *added alone.
OSStatus KeychainStore::doSetItem(const AttributeValues& values, std::span<const std::uint8_t> secret,
                                  const Bytes& creationDate, ItemId* id, bool* added) {
  const Query identity{{kSecServiceItemAttr, values.at(kSecServiceItemAttr)},
                       {kSecAccountItemAttr, values.at(kSecAccountItemAttr)}};
  FoldedQuery folded;
  if (OSStatus status = foldQuery(identity, &folded); status != errSecSuccess) return status;
  // Another writer may add the item after the lookup (the add then answers
  // errSecDuplicateItem) or delete it before the change (errSecInvalidItemRef):
  // look again. A few rounds settle any race but a writer that never stops.
  OSStatus status = errSecIO;
  for (int round = 0; round < 4; ++round) {
    std::vector<ItemId> ids;
    if (status = doFindItems(folded, 0, 1, &ids); status != errSecSuccess) return status;
    if (ids.empty()) {
      AttributeValues added_values = values;
      // try_emplace keeps a creation date given among the attributes; the argument only fills the
      // gap. An update does not use the argument at all.
      added_values.try_emplace(kSecCreationDateItemAttr, creationDate);
      status = doAddItem(added_values, secret, id);
      if (status == errSecDuplicateItem) continue;
      *added = status == errSecSuccess;
      return status;
    }
    status = doModifyItem(ids.front(), values, &secret);
    if (status == errSecInvalidItemRef) continue;
    if (status == errSecSuccess) *id = ids.front();
    return status;
  }
  // Reached when all four rounds lost a race; status is then the last errSecDuplicateItem or
  // errSecInvalidItemRef.
  return status;
}


// Checks a whole batch, then hands it to the store in one call. *failedAt is the index of the
// change at fault, or changes.size() when no single change is to blame. With three changes of
// which the second has an unknown tag, the result is errSecNoSuchAttr, *failedAt is 1 and nothing
// has been written.
OSStatus KeychainStore::applyChanges(std::span<const ItemChange> changes, bool allOrNothing, std::vector<ItemId>* ids,
                                     std::size_t* failedAt) {
  ids->clear();
  *failedAt = changes.size();
  // Refused up front, since a store without one transaction for the batch could not undo the
  // changes made before a failure.
  if (allOrNothing && !changesAreOneTransaction()) return errSecUnimplemented;
  // Every change is checked before any is made.
  std::vector<FoldedChange> folded;
  folded.reserve(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    FoldedChange& f = folded.emplace_back();
    // Points into the caller's span, so the changes must stay in place until doApplyChanges
    // returns.
    f.change = &changes[i];
    *failedAt = i;
    if (OSStatus status = foldAttributes(changes[i].attributes, &f.values); status != errSecSuccess) return status;
    if (OSStatus status = checkNamedAttributes(changes[i].options.named); status != errSecSuccess) return status;
    if (changes[i].replace < 0) return errSecInvalidItemRef;
  }
  *failedAt = changes.size();
  if (changes.empty()) return errSecSuccess;
  ids->reserve(changes.size());
  OSStatus status = doApplyChanges(folded, ids, failedAt);
  // After a failed all-or-nothing batch no id may be handed out. Otherwise the ids the store
  // reported stay, with *failedAt, to show how far it came.
  if (status != errSecSuccess && allOrNothing) ids->clear();
  return status;
}

}  // namespace kelto::platform
