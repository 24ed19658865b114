// kelto copy, export and import: moving items between keychains (and through
// a JSON file) with every attribute, both dates and the secret byte for byte.
//
// Items are read and written with the platform calls, which carry every
// generic-password attribute as bytes. Several items of one service and
// account, and items with neither, go whole into a keychain that keeps them
// (added beside the others; writeGroup says how a rerun finds them); what a
// target cannot hold is reported per item on standard error, never dropped in
// silence.
//
// A new item is added whole in one change (SecKeychainItemCreateFromContent:
// every attribute, both dates and the secret), so a copy killed midway leaves
// each item whole or absent, and running it again adds the rest. An import
// plans its writes first and makes them all as one change where the keychain
// can (KeltoKeychainApplyChanges: file and memory keychains), so a failed or
// killed import leaves the keychain as it was; elsewhere it writes item by
// item as a copy does.
#include "commands.h"
#include "export_format.h"
#include "failure.h"
#include "output.h"
#include "secret_input.h"
#include "text.h"


#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <iostream>
#include <algorithm>
#include <map>
#include <memory>
#include <type_traits>
#include <unistd.h>

namespace keltocli {

using namespace kelto;

namespace {

// Every attribute of a generic password, in the order exports list them.
constexpr SecKeychainAttrType kAllTags[] = {
    kSecServiceItemAttr, kSecAccountItemAttr, kSecLabelItemAttr,   kSecCommentItemAttr, kSecDescriptionItemAttr,
    kSecGenericItemAttr, kSecNegativeItemAttr, kSecCreatorItemAttr, kSecTypeItemAttr,    kSecScriptCodeItemAttr,
    kSecInvisibleItemAttr, kSecCustomIconItemAttr, kSecCreationDateItemAttr, kSecModDateItemAttr};
constexpr std::size_t kTagCount = std::size(kAllTags);

// Releases the reference when the scope ends, also when an exception passes through. Do not copy a
// holder that has a reference: both would release it.
struct ItemRefHolder {
  SecKeychainItemRef ref = nullptr;
  ~ItemRefHolder() {
    if (ref != nullptr) CFRelease(ref);
  }
};

// One item as stored: the value of every tag (empty: never given) and the secret.
struct StoredItem {
  std::map<SecKeychainAttrType, std::string> values;  // only non-empty values
  SecretBuffer secret;
  bool hasSecret = false;
  // Named attributes (a Secret Service item's "xdg:schema", ...): carried
  // where the target keeps them, reported where it does not.
  NamedValues named;
  // Attributes of the source item no tag holds and that it could not give as
  // named attributes: never carried, always reported.
  std::vector<std::string> foreign;

  std::string value(SecKeychainAttrType tag) const {
    auto it = values.find(tag);
    return it == values.end() ? std::string() : it->second;
  }
  bool sameAs(const StoredItem& other) const {
    auto sameNamed = [&] {
      if (named.size() != other.named.size()) return false;
      for (std::size_t i = 0; i < named.size(); ++i)
        if (named[i].name != other.named[i].name || named[i].value != other.named[i].value) return false;
      return true;
    };
    return values == other.values && hasSecret == other.hasSecret && secret.sameAs(other.secret) && sameNamed();
  }
};

// The tags, the named attributes and, when asked, the secret in one read of
// the item: one state of it. False when that read fails; the reads apart
// then name what of the item failed.
bool readTogether(SecKeychainItemRef ref, SecKeychainAttributeInfo& info, bool withSecret, StoredItem* item) {
  SecKeychainAttributeList* list = nullptr;
  KeltoNamedAttributeList* named = nullptr;
  UInt32 length = 0;
  void* data = nullptr;
  if (KeltoKeychainItemCopyAttributesNamedAndData(ref, &info, &list, &named, withSecret ? &length : nullptr,
                                                  withSecret ? &data : nullptr) != errSecSuccess)
    return false;
  for (UInt32 i = 0; i < list->count; ++i) {
    const SecKeychainAttribute& a = list->attr[i];
    if (a.length != 0) item->values[a.tag] = std::string(static_cast<const char*>(a.data), a.length);
  }
  if (withSecret) {
    item->secret.append(data, length);
    item->hasSecret = true;
  }
  for (UInt32 i = 0; i < named->count; ++i)
    item->named.push_back({named->attributes[i].name, std::string(static_cast<const char*>(named->attributes[i].value),
                                                                  named->attributes[i].length)});
  SecKeychainItemFreeAttributesAndData(list, data);
  KeltoNamedAttributeListFree(named);
  return true;
}

// The tags and secret, then the named attributes, each failure named.
void readApart(SecKeychainItemRef ref, SecKeychainAttributeInfo& info, bool withSecret, const std::string& where,
               StoredItem* item) {
  SecKeychainAttributeList* list = nullptr;
  UInt32 length = 0;
  void* data = nullptr;
  OSStatus status = SecKeychainItemCopyAttributesAndData(ref, &info, nullptr, &list, withSecret ? &length : nullptr,
                                                         withSecret ? &data : nullptr);
  if (status != errSecSuccess) failWithStatus("cannot read an item" + where, status);
  for (UInt32 i = 0; i < list->count; ++i) {
    const SecKeychainAttribute& a = list->attr[i];
    if (a.length != 0) item->values[a.tag] = std::string(static_cast<const char*>(a.data), a.length);
  }
  if (withSecret) {
    item->secret.append(data, length);
    item->hasSecret = true;
  }
  SecKeychainItemFreeAttributesAndData(list, data);
  KeltoNamedAttributeList* named = nullptr;
  status = KeltoKeychainItemCopyNamedAttributes(ref, &named);
  if (status != errSecSuccess && status != errSecUnimplemented)
    failWithStatus("cannot read the named attributes of an item" + where, status);
  if (named != nullptr) {
    for (UInt32 i = 0; i < named->count; ++i)
      item->named.push_back({named->attributes[i].name, std::string(static_cast<const char*>(named->attributes[i].value),
                                                                    named->attributes[i].length)});
    KeltoNamedAttributeListFree(named);
  }
}

StoredItem readStored(SecKeychainItemRef ref, bool withSecret, const std::string& where) {
  UInt32 tags[kTagCount];
  UInt32 formats[kTagCount] = {};
  for (std::size_t i = 0; i < kTagCount; ++i) tags[i] = kAllTags[i];
  SecKeychainAttributeInfo info{static_cast<UInt32>(kTagCount), tags, formats};
  StoredItem item;
  if (!readTogether(ref, info, withSecret, &item)) readApart(ref, info, withSecret, where, &item);
  char** names = nullptr;
  UInt32 count = 0;
  OSStatus status = KeltoKeychainItemCopyForeignAttributeNames(ref, &names, &count);
  if (status != errSecSuccess) failWithStatus("cannot read the attributes of an item" + where, status);
  for (UInt32 i = 0; i < count; ++i) {
    const std::string name = names[i];
    const bool given = std::any_of(item.named.begin(), item.named.end(), [&](const NamedValue& n) { return n.name == name; });
    if (!given) item.foreign.push_back(name);
  }
  KeltoKeychainItemFreeForeignAttributeNames(names, count);
  return item;
}

// The items of a keychain whose attributes match every value.
std::vector<StoredItem> readMatching(SecKeychainRef keychain, const std::vector<AttributeValue>& match, bool withSecret,
                                     const std::string& where) {
  // The records point into the strings of `match`, so those must stay alive and unchanged while
  // the list is in use. The const_cast is there because the platform's record holds a non-const
  // pointer. With no values the list has a count of zero and restricts nothing.
  std::vector<SecKeychainAttribute> records;
  for (const auto& v : match)
    records.push_back({v.tag, static_cast<UInt32>(v.value.size()), const_cast<char*>(v.value.data())});
  SecKeychainAttributeList list{static_cast<UInt32>(records.size()), records.data()};
  SecKeychainSearchRef search = nullptr;
  OSStatus status = SecKeychainSearchCreateFromAttributes(keychain, kSecGenericPasswordItemClass, &list, &search);
  if (status != errSecSuccess) failWithStatus("cannot search" + where, status);
  std::vector<StoredItem> items;
  try {
    for (;;) {
      // Declared inside the loop so that each item is released before the next is fetched, and
      // also when readStored() throws.
      ItemRefHolder item;
      status = SecKeychainSearchCopyNext(search, &item.ref);
      // The normal end of a search, not an error; an empty result simply returns no items.
      if (status == errSecItemNotFound) break;
      if (status != errSecSuccess) failWithStatus("cannot search" + where, status);
      items.push_back(readStored(item.ref, withSecret, where));
    }
  } catch (...) {
    // The search has no holder of its own, so it is released by hand here and after the loop. A
    // new early return in between would leak it.
    CFRelease(search);
    throw;
  }
  CFRelease(search);
  return items;
}

// "service "x", account "y"" for messages.
std::string nameOf(const StoredItem& item) {
  std::string text = "service " + inQuotes(item.value(kSecServiceItemAttr)) + ", account " +
                     inQuotes(item.value(kSecAccountItemAttr));
  if (auto label = item.value(kSecLabelItemAttr); !label.empty()) text += ", label " + inQuotes(label);
  return text;
}

// Records for every tag: the item's value, or an empty one where it has none
// (so a replaced item keeps nothing of its old values).
OSStatus writeAllAttributes(SecKeychainItemRef ref, const StoredItem& item, const SecretBuffer* secret) {
  std::vector<SecKeychainAttribute> records;
  std::vector<std::string> values;
  // The records keep pointers into these strings. Growing the vector would move them, and a short
  // string stores its characters inside the object, so earlier records would dangle. At most
  // kTagCount strings are added, so the reserved space is enough.
  values.reserve(kTagCount);
  for (SecKeychainAttrType tag : kAllTags) {
    // The platform stamps mdat itself when the list has none; an item
    // without one keeps the stamp.
    if (tag == kSecModDateItemAttr && item.value(tag).empty()) continue;
    // A missing value becomes a record of length 0. If the stored item has the comment "old" and
    // the new one has none, the empty record clears it.
    values.push_back(item.value(tag));
    records.push_back({tag, static_cast<UInt32>(values.back().size()), values.back().data()});
  }
  SecKeychainAttributeList list{static_cast<UInt32>(records.size()), records.data()};
  static const std::uint8_t kNoBytes = 0;
  // A null pointer means the secret is not to be changed. To set an empty secret, a valid pointer
  // with length 0 is passed instead, since an empty buffer's own data() may be null.
  const void* data = secret == nullptr ? nullptr : (secret->empty() ? &kNoBytes : secret->data());
  return SecKeychainItemModifyAttributesAndData(ref, &list, secret == nullptr ? 0 : static_cast<UInt32>(secret->size()),
                                                data);
}

struct Tally {
  unsigned added = 0, replaced = 0, same = 0, skipped = 0, notCarried = 0, failed = 0, attributesLeft = 0;
  bool undone = false;  // the writes were one change, and it failed: none was made
};

// The writes of an import, planned while the keychain is read and made at
// the end as one change (writeBatch). Each held item replaced is retained.
struct Batch {
  struct Write {
    const StoredItem* item;
    SecKeychainItemRef held;  // null: an add
    bool besideHeld;
    bool replaceNamed;
  };
  std::vector<Write> writes;
  ~Batch() {
    for (const Write& w : writes)
      if (w.held != nullptr) CFRelease(w.held);
  }
};

// Reports, item by item, the attributes of the source no keychain tag holds.
// The items themselves are carried (or reported on their own).
void reportForeign(const std::vector<StoredItem>& items, Tally& tally) {
  for (std::size_t i = 0; i < items.size(); ++i)
    for (const std::string& name : items[i].foreign) {
      // Items are numbered from 1 by their place in `items`, the same numbering carriable() uses,
      // so messages about one item agree.
      std::cerr << "kelto: not carried: item " << i + 1 << " (" << nameOf(items[i]) << ") attribute '"
                << printable(name) << "' (no keychain attribute holds it)\n";
      ++tally.attributesLeft;
    }
}

// The item's named attributes as the library's records (over `item`).
std::vector<KeltoNamedAttribute> namedRecords(const StoredItem& item) {
  std::vector<KeltoNamedAttribute> records;
  for (const auto& n : item.named) records.push_back({n.name.c_str(), static_cast<UInt32>(n.value.size()), n.value.data()});
  return records;
}

// Where the target keeps no named attributes, each of the item's is named
// as not carried.
void reportNamedNotKept(const StoredItem& item, Tally& tally) {
  for (const auto& n : item.named) {
    std::cerr << "kelto: not carried: " << nameOf(item) << " attribute '" << printable(n.name)
              << "' (the target keychain keeps no named attributes)\n";
    ++tally.attributesLeft;
  }
}

// What to do when the target holds a different item with the same service and account. An
// identical item is left alone in both cases.
enum class Existing { Skip, Replace };

// An item the target holds, with its reference.
struct Held {
  std::unique_ptr<std::remove_pointer_t<SecKeychainItemRef>, decltype(&CFRelease)> ref{nullptr, &CFRelease};
  StoredItem item;
  bool claimed = false;  // matched by a source item of this run
};

// The items the target holds with this service and account exactly (an
// empty one matches only an empty one), in the order they were added.
std::vector<Held> heldOfPair(SecKeychainRef target, const std::string& service, const std::string& account,
                             const std::string& where) {
  SecKeychainAttribute records[] = {
      {kSecServiceItemAttr, static_cast<UInt32>(service.size()), const_cast<char*>(service.data())},
      {kSecAccountItemAttr, static_cast<UInt32>(account.size()), const_cast<char*>(account.data())}};
  SecKeychainAttributeList list{2, records};
  SecKeychainSearchRef search = nullptr;
  OSStatus status = SecKeychainSearchCreateFromAttributes(target, kSecGenericPasswordItemClass, &list, &search);
  if (status != errSecSuccess) failWithStatus("cannot search" + where, status);
  std::vector<Held> held;
  try {
    for (;;) {
      SecKeychainItemRef ref = nullptr;
      status = SecKeychainSearchCopyNext(search, &ref);
      if (status == errSecItemNotFound) break;
      if (status != errSecSuccess) failWithStatus("cannot search" + where, status);
      Held h;
      h.ref.reset(ref);
      h.item = readStored(ref, true, where);
      held.push_back(std::move(h));
    }
  } catch (...) {
    CFRelease(search);
    throw;
  }
  CFRelease(search);
  return held;
}

// Among several items of one service and account, which target item is a
// source item's copy: the same named attributes, label and creation date
// (what a write of the secret or of other tags leaves as it was). A source
// item without a creation date got one when it was added: any date matches.
bool sameIdentity(const StoredItem& held, const StoredItem& source) {
  if (held.named.size() != source.named.size()) return false;
  for (std::size_t i = 0; i < held.named.size(); ++i)
    if (held.named[i].name != source.named[i].name || held.named[i].value != source.named[i].value) return false;
  const std::string created = source.value(kSecCreationDateItemAttr);
  return held.value(kSecLabelItemAttr) == source.value(kSecLabelItemAttr) &&
         (created.empty() || held.value(kSecCreationDateItemAttr) == created);
}

// Brings the target's item `ref` (read as `current`) to the source's `item`:
// already there, skipped or replaced.
void updateHeld(SecKeychainItemRef ref, const StoredItem& current, const std::string& where, const StoredItem& item,
                Existing existing, bool dryRun, Tally& tally, Batch* batch) {
  if (current.sameAs(item)) {
    ++tally.same;
    return;
  }
  if (existing == Existing::Skip) {
    std::cerr << "kelto: skipped " << nameOf(item) << ": the target holds a different item with this service and "
              << "account (--update replaces it)\n";
    ++tally.skipped;
    return;
  }
  if (dryRun) {
    std::cerr << "kelto: would replace " << nameOf(item) << "\n";
    ++tally.replaced;
    return;
  }
  if (batch != nullptr) {
    CFRetain(ref);
    batch->writes.push_back({&item, ref, false, !item.named.empty() || !current.named.empty()});
    return;
  }
  // The named attributes first, when they differ: setting them moves the
  // modification date, which the tags written next then set to the source's.
  OSStatus status = errSecSuccess;
  if (!item.named.empty() || !current.named.empty()) {
    std::vector<KeltoNamedAttribute> records = namedRecords(item);
    KeltoNamedAttributeList named{static_cast<UInt32>(records.size()), records.empty() ? nullptr : records.data()};
    status = KeltoKeychainItemSetNamedAttributes(ref, &named);
    if (status == errSecUnimplemented) {
      reportNamedNotKept(item, tally);
      status = errSecSuccess;
    }
  }
  if (status == errSecSuccess) status = writeAllAttributes(ref, item, &item.secret);
  if (status != errSecSuccess) {
    std::cerr << "kelto: cannot replace " << nameOf(item) << where << ": " << KeltoLastErrorMessage() << "\n";
    ++tally.failed;
    return;
  }
  ++tally.replaced;
}

// Adds the item whole in one change; beside the target's items of its pair
// when `besideHeld`. False when the target cannot hold it beside them.
bool addItem(SecKeychainRef target, const std::string& where, const StoredItem& item, bool besideHeld, bool dryRun,
             Tally& tally, Batch* batch) {
  if (dryRun) {
    std::cerr << "kelto: would add " << nameOf(item) << "\n";
    ++tally.added;
    return true;
  }
  if (batch != nullptr) {
    batch->writes.push_back({&item, nullptr, besideHeld, false});
    return true;
  }
  std::vector<SecKeychainAttribute> records;
  for (const auto& [tag, value] : item.values) records.push_back(attributeFromText(tag, value));
  SecKeychainAttributeList list = attributeListOf(records);
  static const std::uint8_t kNoBytes = 0;
  const void* secret = item.secret.empty() ? &kNoBytes : item.secret.data();
  OSStatus status = errSecUnimplemented;
  if (!item.named.empty() || besideHeld) {
    // With its named attributes in the same one change, where the target keeps them.
    std::vector<KeltoNamedAttribute> named = namedRecords(item);
    KeltoNamedAttributeList namedList{static_cast<UInt32>(named.size()), named.empty() ? nullptr : named.data()};
    status = KeltoKeychainItemCreateWithNamedAttributes(target, &list, &namedList,
                                                        static_cast<UInt32>(item.secret.size()), secret, besideHeld,
                                                        nullptr);
    // A target that holds one item for each service and account.
    if (status == errSecUnimplemented && besideHeld) return false;
    if (status == errSecUnimplemented) reportNamedNotKept(item, tally);
  }
  if (status == errSecUnimplemented)
    status = SecKeychainItemCreateFromContent(kSecGenericPasswordItemClass, &list,
                                              static_cast<UInt32>(item.secret.size()), secret, target, nullptr,
                                              nullptr);
  if (status != errSecSuccess) {
    std::cerr << "kelto: cannot add " << nameOf(item) << where << ": " << KeltoLastErrorMessage() << "\n";
    ++tally.failed;
    return true;
  }
  ++tally.added;
  return true;
}

// Writes the source items of one service and account into the target.
//
// One source item where the target holds at most one of its pair: the pair
// names the item, as everywhere in a keychain (added, already there, skipped
// or replaced). Several source items of one pair (a Secret Service
// application's, or a keychain the provider wrote), an item with neither
// service nor account, or a target that already holds several of the pair:
// each source item is matched to the first unmatched target item of its
// named attributes, label and creation date, and added beside the others
// when none matches, so that a rerun finds every one already there.
void writeGroup(SecKeychainRef target, const std::string& where, const std::vector<const StoredItem*>& group,
                const std::vector<std::size_t>& numbers, Existing existing, bool dryRun, Tally& tally, Batch* batch) {
  const StoredItem& first = *group.front();
  const std::string service = first.value(kSecServiceItemAttr), account = first.value(kSecAccountItemAttr);
  std::vector<Held> held = heldOfPair(target, service, account, where);
  const bool several = group.size() > 1 || held.size() > 1 || (service.empty() && account.empty());
  if (!several) {
    if (held.empty())
      addItem(target, where, first, false, dryRun, tally, batch);
    else
      updateHeld(held.front().ref.get(), held.front().item, where, first, existing, dryRun, tally, batch);
    return;
  }
  bool anyHeld = !held.empty();
  for (std::size_t i = 0; i < group.size(); ++i) {
    const StoredItem& item = *group[i];
    auto match = std::find_if(held.begin(), held.end(),
                              [&](const Held& h) { return !h.claimed && sameIdentity(h.item, item); });
    if (match != held.end()) {
      match->claimed = true;
      updateHeld(match->ref.get(), match->item, where, item, existing, dryRun, tally, batch);
      continue;
    }
    if (addItem(target, where, item, anyHeld, dryRun, tally, batch)) {
      anyHeld = true;
      continue;
    }
    std::cerr << "kelto: not carried: item " << numbers[i] + 1 << " (" << nameOf(item)
              << ") shares its service and account with another item, and the target keychain holds one item for "
                 "each\n";
    ++tally.notCarried;
  }
}

// Writes every item, grouped by service and account in the order of their
// first item; with a `batch`, plans the writes there instead of making them.
void writeItems(SecKeychainRef target, const std::string& where, const std::vector<const StoredItem*>& items,
                const std::vector<std::size_t>& numbers, Existing existing, bool dryRun, Tally& tally,
                Batch* batch = nullptr) {
  std::map<std::pair<std::string, std::string>, std::size_t> groupOf;
  std::vector<std::vector<const StoredItem*>> groups;
  std::vector<std::vector<std::size_t>> groupNumbers;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto key = std::make_pair(items[i]->value(kSecServiceItemAttr), items[i]->value(kSecAccountItemAttr));
    auto [it, inserted] = groupOf.try_emplace(key, groups.size());
    if (inserted) {
      groups.emplace_back();
      groupNumbers.emplace_back();
    }
    groups[it->second].push_back(items[i]);
    groupNumbers[it->second].push_back(numbers[i]);
  }
  for (std::size_t g = 0; g < groups.size(); ++g)
    writeGroup(target, where, groups[g], groupNumbers[g], existing, dryRun, tally, batch);
}

// Makes the planned writes as one change. False, with nothing written, when
// the keychain cannot make them so (then they are made item by item).
bool writeBatch(SecKeychainRef target, const std::string& where, const Batch& batch, Tally& tally) {
  const std::size_t n = batch.writes.size();
  if (n == 0) return true;
  // What the changes point into, kept until the call returns.
  std::vector<std::vector<std::string>> values(n);
  std::vector<std::vector<SecKeychainAttribute>> records(n);
  std::vector<SecKeychainAttributeList> lists(n);
  std::vector<std::vector<KeltoNamedAttribute>> named(n);
  std::vector<KeltoNamedAttributeList> namedLists(n);
  std::vector<KeltoItemChange> changes(n);
  static const std::uint8_t kNoBytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Batch::Write& w = batch.writes[i];
    const StoredItem& item = *w.item;
    if (w.held == nullptr) {
      for (const auto& [tag, value] : item.values) records[i].push_back(attributeFromText(tag, value));
    } else {
      // Every tag, empty where the item has none, as writeAllAttributes.
      values[i].reserve(kTagCount);
      for (SecKeychainAttrType tag : kAllTags) {
        if (tag == kSecModDateItemAttr && item.value(tag).empty()) continue;
        values[i].push_back(item.value(tag));
        records[i].push_back({tag, static_cast<UInt32>(values[i].back().size()), values[i].back().data()});
      }
    }
    lists[i] = SecKeychainAttributeList{static_cast<UInt32>(records[i].size()), records[i].data()};
    named[i] = namedRecords(item);
    namedLists[i] = KeltoNamedAttributeList{static_cast<UInt32>(named[i].size()),
                                            named[i].empty() ? nullptr : named[i].data()};
    const bool withNamed = w.held == nullptr ? !item.named.empty() : w.replaceNamed;
    changes[i] = KeltoItemChange{w.held, &lists[i], withNamed ? &namedLists[i] : nullptr, w.besideHeld,
                                 static_cast<UInt32>(item.secret.size()),
                                 item.secret.empty() ? &kNoBytes : item.secret.data()};
  }
  UInt32 failedIndex = 0;
  OSStatus status = KeltoKeychainApplyChanges(target, changes.data(), static_cast<UInt32>(n), true, &failedIndex);
  if (status == errSecUnimplemented && failedIndex == n) return false;
  if (status != errSecSuccess) {
    const std::string message = KeltoLastErrorMessage();
    if (failedIndex < n) {
      const Batch::Write& w = batch.writes[failedIndex];
      std::cerr << "kelto: cannot " << (w.held == nullptr ? "add " : "replace ") << nameOf(*w.item) << where << ": "
                << message << "\n";
    } else {
      std::cerr << "kelto: cannot write the items" << where << ": " << message << "\n";
    }
    tally.failed = 1;
    tally.undone = true;
    return true;
  }
  for (const Batch::Write& w : batch.writes) ++(w.held == nullptr ? tally.added : tally.replaced);
  return true;
}

void reportTally(const Tally& tally, bool dryRun) {
  std::cerr << "kelto: " << (dryRun ? "would add " : "added ") << tally.added << ", "
            << (dryRun ? "would replace " : "replaced ") << tally.replaced << ", already there " << tally.same
            << ", skipped " << tally.skipped << ", not carried " << tally.notCarried;
  if (tally.attributesLeft != 0) std::cerr << ", attributes not carried " << tally.attributesLeft;
  if (tally.failed != 0) std::cerr << ", failed " << tally.failed;
  std::cerr << "\n";
  auto items = [](unsigned count) { return std::to_string(count) + (count == 1 ? " item" : " items"); };
  if (tally.undone)
    throw Failure(kExitFailure, "nothing was imported: the import is one change, and the keychain is as it was");
  if (tally.failed != 0) throw Failure(kExitFailure, items(tally.failed) + " could not be written");
  if (tally.notCarried != 0) throw Failure(kExitFailure, items(tally.notCarried) + " could not be carried (see above)");
}

// The items to select: -s, -a and TAG=VALUE.
std::vector<AttributeValue> selection(const TransferOptions& options) {
  // The conditions are collected side by side, without merging. An option given as an empty string
  // still counts as a condition; on import it selects items that lack the attribute.
  std::vector<AttributeValue> values;
  if (options.service) values.push_back({kSecServiceItemAttr, *options.service});
  if (options.account) values.push_back({kSecAccountItemAttr, *options.account});
  for (auto& extra : parseTagValues(options.attributes)) values.push_back(std::move(extra));
  return values;
}

// Opens (and unlocks) the keychain items are written to; creates it when it
// does not exist and `mayCreate`.
KeychainTarget openForWriting(const GlobalOptions& options, const std::string& location, bool mayCreate) {
  // A missing file keychain opens (its calls then say it does not exist); a
  // keychain on a server or a collection of the Secret Service that does not
  // exist is refused at the open itself: created from here as well.
  bool absent = false;
  if (mayCreate && !location.empty()) {
    KeychainRef probe;
    absent = SecKeychainOpen(location.c_str(), probe.out()) == errSecNoSuchKeychain;
  }
  KeychainTarget target;
  if (absent) {
    noteLocationAtHand(location);
    target.location = location;  // shown only through shownLocation() until created
  } else {
    target = openTarget(location);
  }
  KeltoKeychainInfo info{};
  OSStatus status = target.ref.get() != nullptr ? KeltoKeychainGetInfo(target.ref.get(), &info) : errSecNoSuchKeychain;
  if ((status == errSecNoSuchKeychain || status == errSecNoDefaultKeychain) && mayCreate) {
    SecretBuffer password = passwordForNewKeychain(options, target.location, false);
    KeychainRef created;
    status = SecKeychainCreate(target.location.c_str(), static_cast<UInt32>(password.size()), password.data(), false,
                               nullptr, created.out());
    if (status != errSecSuccess)
      failWithStatus("cannot create keychain " + inQuotes(shownLocation(target.location)), status);
    target.ref = std::move(created);
    // A server keychain is named as the library shows it: its connection
    // settings without a password.
    if (absent) target.location = shownLocation(target.location);
    std::cerr << "kelto: created keychain " << inQuotes(target.location) << "\n";
  } else if (status != errSecSuccess) {
    failWithStatus("cannot open keychain " + inQuotes(target.location), status);
  } else if (info.locked) {
    unlockKeychain(target, options, false);
  }
  return target;
}

// Like openForWriting(), but a missing keychain is always an error here: there would be nothing to
// read from a new one.
KeychainTarget openForReading(const GlobalOptions& options, const std::string& location) {
  KeychainTarget target = openTarget(location);
  KeltoKeychainInfo info{};
  OSStatus status = target.ref.get() != nullptr ? KeltoKeychainGetInfo(target.ref.get(), &info) : errSecNoSuchKeychain;
  if (status != errSecSuccess) failWithStatus("cannot open keychain " + inQuotes(target.location), status);
  if (info.locked) unlockKeychain(target, options, false);
  return target;
}

// "YYYYMMDDhhmmss..." to "YYYY-MM-DDThh:mm:ssZ"; null for anything else.
nlohmann::ordered_json dateOf(const std::string& stamp) {
  // Only the first 14 characters count, so the Z at the end of a stamp is not needed:
  // "20261222163123Z" gives "2026-12-22T16:31:23Z". A missing date is an empty string here and
  // becomes null.
  if (stamp.size() < 14) return nullptr;
  for (std::size_t i = 0; i < 14; ++i)
    if (stamp[i] < '0' || stamp[i] > '9') return nullptr;
  return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + "T" + stamp.substr(8, 2) + ":" +
         stamp.substr(10, 2) + ":" + stamp.substr(12, 2) + "Z";
}

void addSelectionOptions(CLI::App& command, TransferOptions& options) {
  command.add_option("-s,--service", options.service, "Only items of this service (svce)");
  command.add_option("-a,--account", options.account, "Only items of this account (acct)");
  command.add_option("attributes", options.attributes, "Only items whose attributes match every TAG=VALUE");
}

void addWriteOptions(CLI::App& command, TransferOptions& options) {
  command.add_flag("-U,--update", options.update, "Replace items the target holds (default: skip them)");
  command.add_flag("-n,--dry-run", options.dryRun, "Report what would be done; write nothing");
}

}  // namespace

Action defineCopy(CLI::App& command, const GlobalOptions& global) {
  struct Options {
    TransferOptions transfer;
    std::string from, to, toPasswordFile;
  };
  auto options = std::make_shared<Options>();
  command.description(
      "Copy items, with every attribute, both dates and the secret, from one keychain to another "
      "(created when missing). What cannot be carried is reported per item on standard error.");
  command.add_option("--from", options->from, "Source keychain (else --keychain, else the default)");
  command.add_option("--to", options->to, "Target keychain: a path, memory:NAME, secret-service:NAME or postgresql:KEYCHAIN@CONNINFO")->required();
  command.add_option("--to-password-file", options->toPasswordFile, "The target keychain's password file (mode 0600)");
  addSelectionOptions(command, options->transfer);
  addWriteOptions(command, options->transfer);
  command.footer(tagsHelp());
  return [&global, options] { runCopy(global, options->transfer, options->from, options->to, options->toPasswordFile); };
}

Action defineExport(CLI::App& command, const GlobalOptions& global) {
  struct Options {
    TransferOptions transfer;
    bool withSecrets = false;
    std::string file;
  };
  auto options = std::make_shared<Options>();
  command.description(
      "Write items as kelto's export JSON (version 1: every attribute as Base64, the dates, and the "
      "secret only with --with-secrets) to FILE, a new file of mode 0600, or standard output.");
  command.add_flag("--with-secrets", options->withSecrets, "Include the secrets (in the clear)");
  command.add_option("-o,--output", options->file, "A new file to write (default or -: standard output)");
  addSelectionOptions(command, options->transfer);
  command.footer(tagsHelp());
  return [&global, options] { runExport(global, options->transfer, options->withSecrets, options->file); };
}

Action defineImport(CLI::App& command, const GlobalOptions& global) {
  struct Options {
    TransferOptions transfer;
    std::string file;
  };
  auto options = std::make_shared<Options>();
  command.description(
      "Add the items of an export (made with --with-secrets) to the keychain, created when missing.");
  command.add_option("-i,--input", options->file, "The export file (- for standard input)")->required();
  addSelectionOptions(command, options->transfer);
  addWriteOptions(command, options->transfer);
  command.footer(tagsHelp());
  return [&global, options] { runImport(global, options->transfer, options->file); };
}

void runCopy(const GlobalOptions& global, const TransferOptions& options, const std::string& from,
             const std::string& to, const std::string& toPasswordFile) {
  std::vector<AttributeValue> match = selection(options);
  const std::string source = from.empty() ? global.keychain : from;
  if (to.empty()) failUsage("name the keychain to copy to: kelto copy --to LOCATION");
  KeychainTarget input = openForReading(global, source);
  if (input.location == to) failUsage("the source and the target are the same keychain " + inQuotes(to));
  const std::vector<StoredItem> items = readMatching(input.ref.get(), match, true, inKeychain(input.location));

  GlobalOptions targetOptions = global;
  targetOptions.passwordFile = toPasswordFile;
  KeychainTarget output = openForWriting(targetOptions, to, !options.dryRun);
  const std::string where = inKeychain(output.location);
  Tally tally;
  reportForeign(items, tally);
  std::vector<const StoredItem*> all;
  std::vector<std::size_t> numbers;
  for (std::size_t i = 0; i < items.size(); ++i) {
    all.push_back(&items[i]);
    numbers.push_back(i);
  }
  writeItems(output.ref.get(), where, all, numbers, options.update ? Existing::Replace : Existing::Skip,
             options.dryRun, tally);
  reportTally(tally, options.dryRun);
}

void runExport(const GlobalOptions& global, const TransferOptions& options, bool withSecrets,
               const std::string& outputFile) {
  std::vector<AttributeValue> match = selection(options);
  KeychainTarget input = openForReading(global, global.keychain);
  std::vector<StoredItem> items = readMatching(input.ref.get(), match, withSecrets, inKeychain(input.location));
  Tally unused;
  reportForeign(items, unused);
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const StoredItem& item = items[i];
    nlohmann::ordered_json object;
    object["index"] = i;
    addBytes(object, "service", item.value(kSecServiceItemAttr));
    addBytes(object, "account", item.value(kSecAccountItemAttr));
    object["created"] = dateOf(item.value(kSecCreationDateItemAttr));
    object["modified"] = dateOf(item.value(kSecModDateItemAttr));
    nlohmann::ordered_json attributes = nlohmann::ordered_json::object();
    for (SecKeychainAttrType tag : kAllTags)
      if (auto v = item.value(tag); !v.empty()) attributes[tagCode(tag)] = encode64(v);
    object["attributes"] = std::move(attributes);
    if (!item.named.empty()) {
      nlohmann::ordered_json named = nlohmann::ordered_json::object();
      for (const auto& n : item.named) named[n.name] = encode64(n.value);
      object["namedAttributes"] = std::move(named);
    }
    if (withSecrets) object["secretBase64"] = encode64(item.secret.view());
    array.push_back(std::move(object));
  }
  nlohmann::ordered_json document = {{"format", "kelto-export"},
                                     {"version", 1},
                                     {"keychain", input.location},
                                     {"withSecrets", withSecrets},
                                     {"items", std::move(array)}};
  std::string text = dumpJson(document);
  wipeJsonStrings(document);
  if (outputFile.empty() || outputFile == "-") {
    if (withSecrets && isatty(STDOUT_FILENO) == 1)
      std::cerr << "kelto: warning: writing secrets to the terminal\n";
    writeOut(text);
  } else {
    // A new file only, private from the start.
    int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw Failure(kExitFailure, "cannot create " + inQuotes(outputFile) + ": " + std::strerror(errno));
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = errno;
        close(fd);
        unlink(outputFile.c_str());
        wipeString(text);
        throw Failure(kExitFailure, "cannot write " + inQuotes(outputFile) + ": " + std::strerror(error));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
      unlink(outputFile.c_str());
      wipeString(text);
      throw Failure(kExitFailure, "cannot write " + inQuotes(outputFile) + ": " + std::strerror(errno));
    }
  }
  wipeString(text);
}

void runImport(const GlobalOptions& global, const TransferOptions& options, const std::string& file) {
  std::string text = readInputFile(file);
  const std::string name = file == "-" ? std::string("standard input") : inQuotes(file);
  std::vector<ExportedItem> exported;
  try {
    exported = parseExport(text, name);
  } catch (...) {
    wipeString(text);
    throw;
  }
  wipeString(text);
  std::vector<AttributeValue> match = selection(options);

  // Everything is checked before the keychain is touched.
  std::vector<StoredItem> items;
  Tally tally;
  for (std::size_t i = 0; i < exported.size(); ++i) {
    StoredItem item;
    item.values = std::move(exported[i].values);
    item.secret = std::move(exported[i].secret);
    item.hasSecret = exported[i].hasSecret;
    item.named = std::move(exported[i].named);
    bool selected = true;
    for (const auto& m : match) selected = selected && item.value(m.tag) == m.value;
    if (!selected) continue;
    if (!item.hasSecret) {
      std::cerr << "kelto: not carried: item " << i + 1 << " (" << nameOf(item)
                << ") has no secret in the export (export it with --with-secrets)\n";
      ++tally.notCarried;
      continue;
    }
    items.push_back(std::move(item));
  }

  KeychainTarget output = openForWriting(global, global.keychain, !options.dryRun);
  const std::string where = inKeychain(output.location);
  std::vector<const StoredItem*> all;
  std::vector<std::size_t> numbers;
  for (std::size_t i = 0; i < items.size(); ++i) {
    all.push_back(&items[i]);
    numbers.push_back(i);
  }
  const Existing existing = options.update ? Existing::Replace : Existing::Skip;
  // No changes ask whether the keychain makes them as one.
  const bool asOne = !options.dryRun && KeltoKeychainApplyChanges(output.ref.get(), nullptr, 0, true, nullptr) ==
                                            errSecSuccess;
  bool written = false;
  if (asOne) {
    // Planned first, then made as one change: all of the file or none of it.
    Tally planned = tally;
    Batch batch;
    writeItems(output.ref.get(), where, all, numbers, existing, false, planned, &batch);
    written = writeBatch(output.ref.get(), where, batch, planned);
    if (written) tally = planned;
  }
  if (!written) writeItems(output.ref.get(), where, all, numbers, existing, options.dryRun, tally);
  reportTally(tally, options.dryRun);
}

}  // namespace keltocli

namespace keltocli {

void runKeychainBackup(const GlobalOptions& global, const std::string& path, const std::string& toPasswordFile) {
  if (path.starts_with("memory:") || path.starts_with("secret-service:"))
    failUsage("keychain backup writes a new file keychain: give a path");
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path counts as existing even when its
  // target is missing. This is checked before the source is opened.
  if (lstat(path.c_str(), &st) == 0) failWithStatus("cannot back up into " + inQuotes(path), errSecDuplicateKeychain);
  KeychainTarget source = openTarget(global.keychain);
  KeltoKeychainInfo info{};
  OSStatus status = source.ref.get() != nullptr ? KeltoKeychainGetInfo(source.ref.get(), &info) : errSecNoSuchKeychain;
  if (status != errSecSuccess) failWithStatus("cannot open keychain " + inQuotes(shownLocation(source.location)), status);
  // strnlen stops at the size of the array, so a kind that fills it without a terminating zero is
  // not read past the end.
  if (std::string_view(info.kind, strnlen(info.kind, sizeof info.kind)) == "file") {
    // SQLite's online backup: the keychain at one moment, encrypted as it
    // is, opening with the same password. Nothing to unlock.
    if (!toPasswordFile.empty())
      failUsage("the backup of a file keychain keeps its password: --to-password-file is for other kinds");
    status = KeltoKeychainBackup(source.ref.get(), path.c_str());
    if (status != errSecSuccess)
      failWithStatus("cannot back up keychain " + inQuotes(source.location) + " into " + inQuotes(path), status);
    std::cerr << "kelto: backed up keychain " << inQuotes(source.location) << " into " << inQuotes(path)
              << " (it opens with the same password)\n";
    return;
  }
  // Other kinds: every item copied into a new file keychain with a password of its own.
  TransferOptions all;
  // The path did not exist above, so openForWriting() creates the keychain there, with the
  // password from `toPasswordFile` if one is named. Items that carriable() turns away make the
  // backup end in a Failure, with the others already written.
  runCopy(global, all, global.keychain, path, toPasswordFile);
}

}  // namespace keltocli
