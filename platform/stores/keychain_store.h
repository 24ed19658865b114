// KeychainStore: one keychain's storage, below the keychain-services functions
// (platform/platform_services.h, which owns the references and the argument
// checks). Each store is one class implementing it: memory, file,
// secret-service and postgresql (platform/stores/<store>/).
#pragma once

#include "platform/secure_bytes.h"

#include <KeltoUtilities/KeychainServices.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelto::platform {

using Bytes = std::vector<std::uint8_t>;
using ItemId = std::int64_t;

// An item's attributes named by text, beyond the tags (what a Secret Service
// client stores): name -> value, in name order.
//
// How a Secret Service item maps onto a keychain item (the provider,
// tools/kelto-secret-service/; the same table, with the reasons, is in
// docs/secret-service-provider.md, "Mapping"):
//
//   Secret Service item               keychain item
//   Label                             tag 'labl'
//   attribute "service"               tag 'svce' and named attribute "service"
//   attribute "username"              tag 'acct' and named attribute "username"
//   no "service" / no "username"      that tag empty
//   any other attribute (xdg:schema,  named attribute of that name and value
//     application, uri, ...)
//   a client's attribute "kelto:X"    named attribute "kelto:attr:kelto:X"
//   content type                      named attribute "kelto:content-type"
//   secret (any bytes)                the secret
//   Created, Modified                 tags 'cdat', 'mdat'
//   CreateItem, replace false (or no  an add with allowSameServiceAndAccount:
//     item of the same attributes)      beside any item of its pair
//   CreateItem, replace true, an      that item, replaced
//     item of the same attributes
//   SearchItems                       a search by named attributes
//   object path                       the item's id
//
// Nothing a client stores is refused or lost by the mapping; a name over
// kMaxNamedAttributeName bytes or a value over kMaxNamedAttributeValue is
// refused whole. A name is 1 to
// kMaxNamedAttributeName bytes of UTF-8 without a zero byte; a value at most
// kMaxNamedAttributeValue bytes of anything.
using NamedAttributes = std::map<std::string, Bytes>;
inline constexpr std::size_t kMaxNamedAttributeName = 255;
inline constexpr std::size_t kMaxNamedAttributeValue = 64 * 1024;
// errSecParam unless every name and value keeps the rule above.
OSStatus checkNamedAttributes(const NamedAttributes& named);

// The attribute tags of a generic password.
inline constexpr SecKeychainAttrType kGenericPasswordSchema[] = {
    kSecCreationDateItemAttr, kSecModDateItemAttr,    kSecDescriptionItemAttr, kSecCommentItemAttr,
    kSecCreatorItemAttr,      kSecTypeItemAttr,       kSecScriptCodeItemAttr,  kSecLabelItemAttr,
    kSecInvisibleItemAttr,    kSecNegativeItemAttr,   kSecCustomIconItemAttr,  kSecAccountItemAttr,
    kSecServiceItemAttr,      kSecGenericItemAttr,
};

constexpr bool isGenericPasswordAttribute(SecKeychainAttrType tag) {
  for (auto t : kGenericPasswordSchema)
    if (t == tag) return true;
  return false;
}

// One attribute value.
struct Attribute {
  SecKeychainAttrType tag;
  Bytes value;
};

// The records of a search or lookup; an item matches when, for every record,
// its value of that tag equals the record's bytes (records are ANDed; none
// matches every item).
using Query = std::vector<Attribute>;

// Attribute records folded to one value per tag, in tag order: what an add or
// a change writes (the last record of a tag wins).
using AttributeValues = std::map<SecKeychainAttrType, Bytes>;

// A query folded to one wanted value per tag. `contradictory` when two records
// of one tag want different values: then no item matches, but the store still
// answers as it would for any search (a locked store, a missing file).
struct FoldedQuery {
  AttributeValues wanted;
  bool contradictory = false;
};

// The folding the front door does, for stores and tests that need it alone.
// errSecNoSuchAttr when a record's tag is outside the schema.
OSStatus foldAttributes(const std::vector<Attribute>& attributes, AttributeValues* out);
OSStatus foldQuery(const Query& query, FoldedQuery* out);

// One item of a listing with what was read of it (KeychainStore::findItemsWithAttributes).
struct ListedItem {
  ItemId id = 0;
  // errSecSuccess: `values` and `named` are the item as it was when read.
  // Otherwise why it could not be read, and both are empty: errSecDecode for
  // a damaged item (reading it alone names what of it), errSecInvalidItemRef
  // for one deleted between the search and the read (only where the two are
  // apart: the default below).
  OSStatus status = errSecSuccess;
  std::vector<Bytes> values;  // one per tag asked, in that order
  NamedAttributes named;      // none where the store keeps none
};

// How an add treats the pair (service, account) and what it stores beside the
// tags (KeychainStore::addItem).
struct AddOptions {
  NamedAttributes named;
  // Store the item even when another holds its service and account.
  bool allowSameServiceAndAccount = false;
};

// One change of KeychainStore::applyChanges: an add (replace 0) of an item
// with these attributes, named attributes and pair rule, or a replacement of
// the item `replace`: its secret becomes `secret`, the records of
// `attributes` are written and, when `replaceNamed`, its whole set of named
// attributes becomes options.named.
struct ItemChange {
  ItemId replace = 0;
  std::vector<Attribute> attributes;
  AddOptions options;
  bool replaceNamed = false;
  std::span<const std::uint8_t> secret;
};

// What the store reports for `kelto keychain info`.
struct StoreInfo {
  std::string kind;  // "memory", "file", "secret-service"
  bool locked = false;
  std::uint32_t itemCount = 0;
  std::uint32_t formatVersion = 0;
  std::uint32_t kdfMemoryKiB = 0;
  std::uint32_t kdfIterations = 0;
  std::uint32_t kdfParallelism = 0;
};

// What a check of every item of a keychain found (KeychainStore::verify).
struct VerifyFinding {
  ItemId id = 0;                       // the item; 0 for damage of no one item
  std::optional<std::string> service;  // where it could still be read
  std::optional<std::string> account;
  std::string kind;                    // what is damaged, as a phrase
};
struct VerifyReport {
  std::uint64_t itemsChecked = 0;
  std::vector<VerifyFinding> damaged;
};

// A store's cache of its unwrapped key for the login session (file
// keychains: platform/stores/sealed/sealed_session_cache.h).
enum class SessionCacheState {
  None,         // the store has no session cache
  Off,          // turned off by the setting or for this keychain
  BadSetting,   // a setting holds a value it does not understand: off
  Unavailable,  // no kernel keyring here: unlocking uses the password
  Empty,        // on; the session holds no key of this keychain
  HoldsKey,     // on; the session holds its key
};
struct SessionCacheInfo {
  SessionCacheState state = SessionCacheState::None;
  std::uint32_t timeoutSeconds = 0;  // the idle timeout setting
};

// The item calls are a front door: the public calls below are not virtual.
// They check the attribute schema and fold repeated tags (keychain_store.cpp),
// then call the protected do... calls a store implements, which therefore see
// only tags of the schema, each once.
//
// Contract every store keeps (tests/platform/store_conformance_test.cpp checks
// it against each store):
//  - Items are generic passwords with a stable identity (ItemId) that increases
//    in the order items were added and is never reused.
//  - Attribute values are byte strings keyed by four-character tag; only the
//    tags of kGenericPasswordSchema exist. A tag outside it answers
//    errSecNoSuchAttr (checked at the front door, before anything else). An
//    attribute never written reads as an empty value.
//  - When an add or a change names a tag twice, the last record of it wins;
//    a query naming a tag twice with two values matches nothing.
//  - (service, account) is unique: an add or a change that would make two items
//    share both answers errSecDuplicateItem and changes nothing. The one
//    exception is an item added with allowSameServiceAndAccount (a Secret
//    Service client's second item of one service and username): it is stored
//    beside the pair's other items, and its own later changes of service or
//    account may meet another item's pair too. A lookup of the pair finds the
//    earliest added (the lowest id).
//  - Named attributes (NamedAttributes) are kept by the stores that say so
//    (supportsNamedAttributes); the others answer errSecUnimplemented to every
//    call that would store, read or search one, so nothing is dropped silently.
//  - 'cdat' and 'mdat' are kept as given by the caller (the services layer
//    writes them as YYYYMMDDhhmmssZ text in UTC).
//  - Every change is all or nothing; a failed change leaves the item as it was.
//  - A locked store answers item operations with errSecInteractionNotAllowed.
//  - An item that is gone answers errSecInvalidItemRef.
//  - A read of several parts of an item (copyItem) shows one committed state
//    of it, where the store's storage has transactions.
//  - Thread-safe: any number of threads may call any method at once.
class KeychainStore {
 public:
  virtual ~KeychainStore() = default;

  // The location the store was opened with ("memory:NAME", a path,
  // "secret-service:NAME").
  virtual std::string location() const = 0;

  // ---- Lock state ----
  virtual bool isLocked() = 0;
  // Unlocks with the password; errSecAuthFailed when wrong, nothing changed.
  virtual OSStatus unlock(std::span<const std::uint8_t> password) = 0;
  // Unlocks from the store's own password sources (settings, a session cache);
  // errSecInteractionNotAllowed when none is available. Succeeds at once when
  // the store is unlocked.
  virtual OSStatus unlockFromSources() = 0;
  virtual OSStatus lock() = 0;
  virtual OSStatus changePassword(std::span<const std::uint8_t> oldPassword,
                                  std::span<const std::uint8_t> newPassword) = 0;
  virtual OSStatus info(StoreInfo* out) = 0;
  // Whether this process keeps the keychain's key in the session cache and
  // takes it from there; turning it off also drops a key the session holds.
  // Stores without a cache ignore it.
  virtual OSStatus setSessionCacheEnabled(bool /*enabled*/) { return errSecSuccess; }
  virtual OSStatus sessionCacheInfo(SessionCacheInfo* out) {
    *out = SessionCacheInfo{};
    return errSecSuccess;
  }
  // Reads every item whole (every sealed value opened, every search index
  // and row checked) and reports each damaged one; errSecSuccess when the
  // check ran, damage or not. Stores that keep nothing a check could find
  // damaged in answer errSecUnimplemented.
  virtual OSStatus verify(VerifyReport* report) {
    *report = VerifyReport{};
    return errSecUnimplemented;
  }

  // Writes a consistent copy of the keychain, as it is at one moment, to a new
  // file at `path` (never over an existing one: errSecDuplicateKeychain). The
  // copy opens with the same password. Stores that cannot: errSecUnimplemented.
  virtual OSStatus backup(const std::string& /*path*/) { return errSecUnimplemented; }

  // The names of the item's attributes that no tag stands for: what another
  // application wrote beside what a keychain item holds (the Secret Service
  // store: the names of its item's named attributes, those over the limits
  // included, which a copy cannot carry), in name order. Other stores answer
  // none.
  virtual OSStatus foreignAttributeNames(ItemId /*id*/, std::vector<std::string>* names) {
    names->clear();
    return errSecSuccess;
  }

  // ---- Items ----
  // The front door: each call clears its output, answers errSecNoSuchAttr for
  // a tag outside kGenericPasswordSchema, folds repeated tags and hands the
  // rest to the store's do... call.

  // Adds an item with these attributes (service and account among them, as
  // present values) and secret; errSecDuplicateItem when one with the same
  // service and account exists.
  OSStatus addItem(const std::vector<Attribute>& attributes, std::span<const std::uint8_t> secret, ItemId* id);

  // Up to `limit` items matching the query whose id is greater than `after`, in
  // increasing id order. Fewer than `limit` (possibly none) means the end.
  // Stores keep this an index lookup for records on service and account.
  OSStatus findItems(const Query& query, ItemId after, std::size_t limit, std::vector<ItemId>* ids);

  // The values of the tags, one per tag, in that order.
  OSStatus copyAttributes(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values);

  // Writes the attribute values and, when `secret` is given, the secret, as
  // one change.
  OSStatus modifyItem(ItemId id, const std::vector<Attribute>& attributes,
                      const std::span<const std::uint8_t>* secret);

  OSStatus copySecret(ItemId id, SecureBytes* secret);

  // The values of the tags and, when `secret` is not null, the secret, read
  // as one state of the item: never the attributes of one change with the
  // secret of another. With no tags and no secret it still answers for the
  // item (errSecInvalidItemRef when it is gone).
  OSStatus copyItem(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values,
                    SecureBytes* secret);
  // As copyItem, with the item's named attributes in `named` too (none where
  // the store keeps none): tags, named attributes and (when asked) the
  // secret of one state of the item, never the named attributes of one
  // change with the tags of another.
  OSStatus copyItem(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values,
                    NamedAttributes* named, SecureBytes* secret);

  // The first item matching the query (*id 0 when none) and, when `secret`
  // is not null, its secret, read as one state: never the secret of an item
  // that no longer matched when it was read.
  OSStatus findFirst(const Query& query, ItemId* id, SecureBytes* secret);

  OSStatus deleteItem(ItemId id);

  // ---- Named attributes, several items of one pair, change stamp ----
  // Whether the store keeps named attributes and items of one pair; when
  // false the calls below answer errSecUnimplemented for anything they could
  // not do without them (an add or a search with none still works).
  virtual bool supportsNamedAttributes() const { return false; }

  // As addItem, with named attributes and the pair rule of `options`.
  OSStatus addItem(const std::vector<Attribute>& attributes, const AddOptions& options,
                   std::span<const std::uint8_t> secret, ItemId* id);
  // The item's named attributes (none: empty).
  OSStatus copyNamedAttributes(ItemId id, NamedAttributes* named);
  // Replaces the item's whole set of named attributes and writes the tag
  // values `attributes` (the services layer's new 'mdat'; never service or
  // account: errSecParam), as one change.
  OSStatus setNamedAttributes(ItemId id, const NamedAttributes& named, const std::vector<Attribute>& attributes);
  // As findItems, the items also holding every pair of `match` byte for byte.
  OSStatus findItems(const Query& query, const NamedAttributes& match, ItemId after, std::size_t limit,
                     std::vector<ItemId>* ids);
  // As findItems (with `match`, none for an empty one), each item found
  // read with its page: the values of `tags` and its named attributes. The
  // search and the reads of one page are one state of the keychain (one read
  // transaction, or one lock) where the store's storage allows, and each
  // item is read and authenticated once. An item that cannot be read is in
  // the list with its status, so one damaged item hides no other; the call
  // itself fails only when the search cannot be made. Fewer than `limit`
  // items means the end.
  OSStatus findItemsWithAttributes(const Query& query, const NamedAttributes& match, ItemId after,
                                   std::size_t limit, std::span<const SecKeychainAttrType> tags,
                                   std::vector<ListedItem>* items);
  // A number that moves on every change of the keychain, by any process (an
  // add, change or delete, a password change); read without unlocking.
  virtual OSStatus changeStamp(std::uint64_t* /*stamp*/) { return errSecUnimplemented; }
  // errSecDecode unless the keychain holds exactly the items it last wrote
  // (none deleted or put back behind its back), at a cost in proportion to
  // the items: a listing of every item asks it at its end. Stores that keep
  // no such check answer errSecSuccess.
  virtual OSStatus verifyItemSet() { return errSecSuccess; }

  // Stores or replaces, as one change: when an item has the service and
  // account of `attributes` (both present in it), its secret becomes `secret`
  // and the other records of `attributes` are written; otherwise a new item
  // is added with them and, unless they name it, 'cdat' = `creationDate`.
  // *added tells which happened. No other writer comes between the lookup
  // and the write (stores override doSetItem to make it one transaction).
  OSStatus setItem(const std::vector<Attribute>& attributes, std::span<const std::uint8_t> secret,
                   const Bytes& creationDate, ItemId* id, bool* added);

  // Makes the changes in the order given, each as its single call (addItem,
  // modifyItem with the secret, setNamedAttributes) makes it. `ids` gets the
  // item of each change (the new one of an add). On failure *failedAt is the
  // index of the change that failed (changes.size() when none did, as for a
  // locked store) and the status is that change's.
  //
  // With `allOrNothing` the changes are one transaction: all of them or
  // none, also under a kill. Only stores whose changesAreOneTransaction() is
  // true do that; the others answer errSecUnimplemented and change nothing.
  // Without it, the default makes the calls one after the other and stops at
  // the first failure: the changes before it stay.
  OSStatus applyChanges(std::span<const ItemChange> changes, bool allOrNothing, std::vector<ItemId>* ids,
                        std::size_t* failedAt);
  virtual bool changesAreOneTransaction() const { return false; }

 protected:
  // What each store implements: the tags are checked and folded, and the
  // lists to fill start empty.
  virtual OSStatus doAddItem(const AttributeValues& values, std::span<const std::uint8_t> secret, ItemId* id) = 0;
  virtual OSStatus doFindItems(const FoldedQuery& query, ItemId after, std::size_t limit,
                               std::vector<ItemId>* ids) = 0;
  virtual OSStatus doCopyAttributes(ItemId id, std::span<const SecKeychainAttrType> tags,
                                    std::vector<Bytes>* values) = 0;
  virtual OSStatus doModifyItem(ItemId id, const AttributeValues& values,
                                const std::span<const std::uint8_t>* secret) = 0;
  virtual OSStatus doCopySecret(ItemId id, SecureBytes* secret) = 0;
  // One read of both (a transaction, a statement, under one lock). The
  // default makes the two calls one after the other: for a store whose
  // service offers no way to read them together (the Secret Service).
  // Inline, as every virtual of this class: the store modules link none of
  // keychain_store.cpp.
  virtual OSStatus doCopyItem(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values,
                              SecureBytes* secret) {
    if (OSStatus status = doCopyAttributes(id, tags, values); status != errSecSuccess) return status;
    if (secret == nullptr) return errSecSuccess;
    OSStatus status = doCopySecret(id, secret);
    if (status != errSecSuccess) values->clear();
    return status;
  }
  // The read of copyItem with named attributes (`named` is never null): one
  // read of all (a transaction, under one lock) where the store's storage
  // allows. The default makes doCopyItem, then doCopyNamedAttributes: one
  // state of each part, not of the item (the Secret Service). A store that
  // keeps no named attributes reads none.
  virtual OSStatus doCopyItemWithNamed(ItemId id, std::span<const SecKeychainAttrType> tags,
                                       std::vector<Bytes>* values, NamedAttributes* named, SecureBytes* secret) {
    OSStatus status = doCopyItem(id, tags, values, secret);
    if (status == errSecSuccess) {
      status = doCopyNamedAttributes(id, named);
      if (status == errSecUnimplemented && !supportsNamedAttributes()) status = errSecSuccess;
    }
    if (status != errSecSuccess) {
      values->clear();
      named->clear();
      if (secret != nullptr) secret->clear();
    }
    return status;
  }
  // One read of both, as doCopyItem; the default makes the two calls.
  virtual OSStatus doFindFirst(const FoldedQuery& query, ItemId* id, SecureBytes* secret) {
    std::vector<ItemId> ids;
    if (OSStatus status = doFindItems(query, 0, 1, &ids); status != errSecSuccess) return status;
    if (ids.empty() || secret == nullptr) {
      *id = ids.empty() ? 0 : ids.front();
      return errSecSuccess;
    }
    if (OSStatus status = doCopySecret(ids.front(), secret); status != errSecSuccess) return status;
    *id = ids.front();
    return errSecSuccess;
  }
  virtual OSStatus doDeleteItem(ItemId id) = 0;

  // Stores with supportsNamedAttributes() implement these; the named
  // attributes are checked (checkNamedAttributes) and may be empty.
  virtual OSStatus doAddItemWithOptions(const AttributeValues& /*values*/, const AddOptions& /*options*/,
                                        std::span<const std::uint8_t> /*secret*/, ItemId* /*id*/) {
    return errSecUnimplemented;
  }
  virtual OSStatus doCopyNamedAttributes(ItemId /*id*/, NamedAttributes* /*named*/) { return errSecUnimplemented; }
  virtual OSStatus doSetNamedAttributes(ItemId /*id*/, const NamedAttributes& /*named*/,
                                        const AttributeValues& /*values*/) {
    return errSecUnimplemented;
  }
  virtual OSStatus doFindItemsNamed(const FoldedQuery& /*query*/, const NamedAttributes& /*match*/,
                                    ItemId /*after*/, std::size_t /*limit*/, std::vector<ItemId>* /*ids*/) {
    return errSecUnimplemented;
  }

  // The page of findItemsWithAttributes; the tags are of the schema. The
  // default makes the search, then reads each item by the calls above: one
  // state of each part, not of the page (a store without transactions: the
  // Secret Service). A store that keeps no named attributes lists none.
  virtual OSStatus doFindItemsWithAttributes(const FoldedQuery& query, const NamedAttributes& match, ItemId after,
                                             std::size_t limit, std::span<const SecKeychainAttrType> tags,
                                             std::vector<ListedItem>* items) {
    std::vector<ItemId> ids;
    OSStatus status = match.empty() ? doFindItems(query, after, limit, &ids)
                                    : doFindItemsNamed(query, match, after, limit, &ids);
    if (status != errSecSuccess) return status;
    items->reserve(ids.size());
    for (ItemId id : ids) {
      ListedItem& item = items->emplace_back();
      item.id = id;
      item.status = doCopyAttributes(id, tags, &item.values);
      if (item.status == errSecSuccess) {
        item.status = doCopyNamedAttributes(id, &item.named);
        if (item.status == errSecUnimplemented) item.status = errSecSuccess;
      }
      if (item.status != errSecSuccess) {
        item.values.clear();
        item.named.clear();
      }
    }
    return errSecSuccess;
  }

  // `values` holds service and account. The default runs the lookup and the
  // write as two calls, retried when another writer adds or deletes the item
  // between them; stores with a transaction of their own override it.
  virtual OSStatus doSetItem(const AttributeValues& values, std::span<const std::uint8_t> secret,
                             const Bytes& creationDate, ItemId* id, bool* added);

  // A change of applyChanges with its tags checked and folded and its
  // named attributes checked.
  struct FoldedChange {
    const ItemChange* change;
    AttributeValues values;
  };
  // The changes of applyChanges. The default makes them one by one through
  // the calls above (not one transaction: changesAreOneTransaction() false);
  // stores that return true override it with one transaction.
  virtual OSStatus doApplyChanges(std::span<const FoldedChange> changes, std::vector<ItemId>* ids,
                                  std::size_t* failedAt) {
    for (std::size_t i = 0; i < changes.size(); ++i) {
      *failedAt = i;
      const ItemChange& change = *changes[i].change;
      ItemId id = change.replace;
      OSStatus status = errSecSuccess;
      if (change.replace == 0) {
        status = change.options.named.empty() && !change.options.allowSameServiceAndAccount
                     ? doAddItem(changes[i].values, change.secret, &id)
                     : doAddItemWithOptions(changes[i].values, change.options, change.secret, &id);
      } else {
        status = doModifyItem(id, changes[i].values, &change.secret);
        if (status == errSecSuccess && change.replaceNamed)
          status = doSetNamedAttributes(id, change.options.named, {});
      }
      if (status != errSecSuccess) return status;
      ids->push_back(id);
    }
    *failedAt = changes.size();
    return errSecSuccess;
  }
};

}  // namespace kelto::platform
