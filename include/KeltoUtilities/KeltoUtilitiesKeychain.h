// KeltoUtilitiesKeychain: the application's handle on one keychain, or on the
// user's default keychain search list.
//
// Through a handle an application finds one generic password by service and
// account, lists those of a service or those matching attribute records, picks
// the most recently modified (or added) of such a list, and adds new ones. Each
// item found or added is a new KeltoUtilitiesKeychainItem (or whatever class
// factoryClass() names) that shares the handle's serial queue.
//
// Ownership: handles are shared through std::shared_ptr. A handle holds one
// reference on its keychain reference (none for null) and owns a queue labelled
// "KeltoUtilitiesKeychain"; its items keep the queue alive after the handle
// ends. Returned items and lists belong to the caller. The shared handle of
// defaultKeychain() is kept by the library for the life of the process.
//
// Threads: any thread may call any operation. The lookup, the adds and the
// searches each run as one task on the handle's queue; the text add and the
// selections run on the caller's thread and reach the other operations through
// virtual dispatch, so a subclass can replace any of them. Calling an operation
// from inside a task of the same queue aborts the process (see SerialQueue).
//
// A null keychain reference stands for the default search list when finding
// and searching, and for the default keychain when adding. Failures are
// reported by absence (nullptr, std::nullopt); no status leaves the handle.
//
// Why an operation failed: every task of this implementation's queue runs on
// the calling thread (SerialQueue::sync), so the keychain-services calls of an
// operation are made on the caller's thread, and right after a failed
// operation kelto::KeltoLastStatus() and kelto::KeltoLastErrorMessage()
// (<KeltoUtilities/KeltoExtensions.h>) give the status of the call that
// decided it. Read them only after a failure: after a success they may hold
// an inner call's ordinary answer (a search's errSecItemNotFound at its end).
// The call that decides each operation:
//  - findGenericPasswordForService: SecKeychainFindGenericPassword
//    (errSecItemNotFound when nothing matches; errSecSuccess when the item was
//    found but the factory made no item).
//  - setGenericPassword, setGenericUTF8Password: KeltoKeychainSetGenericPassword.
//  - addGenericDataPassword, addGenericUTF8Password (through it):
//    SecKeychainAddGenericPassword (errSecDuplicateItem, errSecNoDefaultKeychain
//    for a default keychain that cannot be created, ...).
//  - findGenericPasswordsForService, findGenericPasswordsMatchingAttributes,
//    findGenericPasswordsMatchingAttribute (and their span forms): for null,
//    SecKeychainSearchCreateFromAttributes or the first
//    SecKeychainSearchCopyNext that failed; for a list cut short, the
//    SecKeychainSearchCopyNext that stopped it. An empty service makes no call
//    and leaves the status as it was.
//  - the most-recent selections: the search they run (as above) when they give
//    null; the timestamp reads (SecKeychainItemCopyContent) never make them
//    fail.
// A subclass that replaces an operation decides its own calls.
#pragma once

#include <KeltoUtilities/Export.h>
#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>
#include <KeltoUtilities/KeychainServices.h>
#include <KeltoUtilities/SerialQueue.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class KELTO_EXPORT KeltoUtilitiesKeychain {
 public:
  using Item = KeltoUtilitiesKeychainItem;
  using ItemList = std::vector<std::shared_ptr<Item>>;
  // Makes an item from a platform item reference, its class code and the
  // handle's queue. An empty factory names no class; a factory returning
  // nullptr is a class that produces null. Either way no item is made and the
  // reference is released.
  using ItemFactory = std::function<std::shared_ptr<Item>(kelto::SecKeychainItemRef, kelto::SecItemClass,
                                                          std::shared_ptr<kelto::SerialQueue>)>;

  // Takes one reference on keychainRef (none for null) and makes the queue.
  explicit KeltoUtilitiesKeychain(kelto::SecKeychainRef keychainRef);
  virtual ~KeltoUtilitiesKeychain();
  KeltoUtilitiesKeychain(const KeltoUtilitiesKeychain&) = delete;
  KeltoUtilitiesKeychain& operator=(const KeltoUtilitiesKeychain&) = delete;

  // The process-wide handle on the default keychain, made once with a null
  // keychain reference, as a `Handle`, by the first call (whichever class it
  // names); every later call returns that same instance. Concurrent first calls
  // wait for the one creation.
  template <class Handle = KeltoUtilitiesKeychain>
  static std::shared_ptr<KeltoUtilitiesKeychain> defaultKeychain() {
    return defaultKeychainMadeBy([] { return std::shared_ptr<KeltoUtilitiesKeychain>(new Handle(nullptr)); });
  }

  // The item class this handle makes: KeltoUtilitiesKeychainItem.
  virtual ItemFactory factoryClass() const;

  // ---- Lookup and adding ----
  // Service and account are taken up to their first zero byte; null
  // (std::nullopt) is absent, which the lookup matches against anything and
  // the adds store as empty; an empty view is present text of length 0.

  virtual std::shared_ptr<Item> findGenericPasswordForService(std::optional<std::string_view> service,
                                                              std::optional<std::string_view> account);
  virtual std::shared_ptr<Item> addGenericDataPassword(std::span<const std::uint8_t> secret,
                                                       std::optional<std::string_view> service,
                                                       std::optional<std::string_view> account);
  // Adds the secret's UTF-8 bytes up to its first zero byte, through
  // addGenericDataPassword.
  virtual std::shared_ptr<Item> addGenericUTF8Password(std::string_view secret,
                                                       std::optional<std::string_view> service,
                                                       std::optional<std::string_view> account);

  // ---- Storing or replacing in one call (not virtual) ----
  // Stores the secret under service and account with one keychain call,
  // kelto::KeltoKeychainSetGenericPassword (see <KeltoUtilities/KeltoExtensions.h>):
  // the item of that service and account gets the new secret (and the
  // records of `attributes`; 'mdat' moves to now), or, when there is none, a
  // new item is added with them; no other writer comes in between. Gives the
  // item stored or replaced (of factoryClass()), or null; then
  // KeltoLastStatus() tells why. Service and account are taken as by the
  // adds; `attributes` must not name 'svce' or 'acct'. Runs as one task on
  // the handle's queue.
  std::shared_ptr<Item> setGenericPassword(std::span<const std::uint8_t> secret,
                                           std::optional<std::string_view> service,
                                           std::optional<std::string_view> account,
                                           std::span<const kelto::SecKeychainAttribute> attributes = {});
  // The secret's UTF-8 bytes up to its first zero byte, through setGenericPassword.
  std::shared_ptr<Item> setGenericUTF8Password(std::string_view secret, std::optional<std::string_view> service,
                                               std::optional<std::string_view> account);

  // ---- Searches ----
  // The matches as new items, in the keychain's order (the order the items were
  // added); an empty list when nothing matches; null when the search cannot be
  // made. A search that fails midway gives the items gathered until then.

  // All generic passwords whose service is the whole UTF-8 text (a zero byte
  // included); an empty service gives null without a keychain call.
  virtual std::optional<ItemList> findGenericPasswordsForService(std::string_view service);
  // Those whose attributes equal every record (the records stay the caller's).
  virtual std::optional<ItemList> findGenericPasswordsMatchingAttributes(const kelto::SecKeychainAttribute* attributes,
                                                                         kelto::UInt32 count);
  virtual std::optional<ItemList> findGenericPasswordsMatchingAttribute(kelto::SecKeychainAttribute attribute);

  // ---- Listing with what each item holds (not virtual) ----
  // One item of such a listing, with what was read of it.
  struct ListedItem {
    std::shared_ptr<Item> item;  // of factoryClass()
    // errSecSuccess: `values` and `named` are the item as the search found
    // it. Otherwise why it could not be read, and both are empty
    // (errSecDecode: it is damaged; the item's own reads tell what of it).
    kelto::OSStatus status = kelto::errSecSuccess;
    std::vector<Item::Bytes> values;                         // one per tag asked, in that order
    std::vector<std::pair<std::string, Item::Bytes>> named;  // its named attributes, in name order
  };
  using ListedItems = std::vector<ListedItem>;
  // The generic passwords whose attributes equal every record (none: all of
  // them) and whose named attributes hold every pair of `match` byte for
  // byte, in the keychain's order, each with the values of `tags` and its
  // named attributes, read with the search
  // (kelto::KeltoKeychainSearchCreateWithAttributes): a file keychain reads
  // a page of the search and its items at once, each item once, instead of
  // one read per attribute. As the searches above: an empty list when
  // nothing matches, null when the search cannot be made, the items gathered
  // until then when it fails midway (KeltoLastStatus() then tells why; it is
  // errSecDecode when a listing of every item found one deleted or put back
  // behind the keychain's back). An item deleted between the search and its
  // read is left out, and so is one the factory makes no item of. Runs as
  // one task on the handle's queue; decided by
  // KeltoKeychainSearchCreateWithAttributes and
  // KeltoKeychainSearchCopyNextWithAttributes. More than 2^32 - 1 records,
  // tags or pairs give null without a call.
  std::optional<ListedItems> findGenericPasswordsWithAttributes(
      std::span<const kelto::SecKeychainAttribute> attributes, std::span<const kelto::SecKeychainAttrType> tags,
      std::span<const std::pair<std::string, Item::Bytes>> match = {});

  // ---- Most-recent selection ----
  // The item of the search with the latest timestamp; ties keep the earlier
  // item. A list of n items costs 2 x (n - 1) timestamp reads (the pick's is
  // read again at every comparison). A null timestamp counts as earlier than
  // every timestamp: an item without one is never picked by comparison, and a
  // first item without one gives way to the first later item that has one.

  virtual std::shared_ptr<Item> findMostRecentlyModifiedGenericPasswordForService(std::string_view service);
  virtual std::shared_ptr<Item> findMostRecentlyAddedGenericPasswordForService(std::string_view service);
  virtual std::shared_ptr<Item> findMostRecentlyModifiedGenericPasswordMatchingAttributes(
      const kelto::SecKeychainAttribute* attributes, kelto::UInt32 count);
  virtual std::shared_ptr<Item> findMostRecentlyModifiedGenericPasswordMatchingAttribute(
      kelto::SecKeychainAttribute attribute);

  // ---- std::span forms (not virtual) ----
  // The same searches over a span of records (kelto::attributeFromText makes
  // them); each calls the pointer-and-count operation above, so a subclass's
  // version of it is used. More than 2^32 - 1 records give null without a call.
  std::optional<ItemList> findGenericPasswordsMatchingAttributes(
      std::span<const kelto::SecKeychainAttribute> attributes) {
    if (attributes.size() > 0xFFFFFFFFu) return std::nullopt;
    return findGenericPasswordsMatchingAttributes(attributes.data(), static_cast<kelto::UInt32>(attributes.size()));
  }
  std::shared_ptr<Item> findMostRecentlyModifiedGenericPasswordMatchingAttributes(
      std::span<const kelto::SecKeychainAttribute> attributes) {
    if (attributes.size() > 0xFFFFFFFFu) return nullptr;
    return findMostRecentlyModifiedGenericPasswordMatchingAttributes(attributes.data(),
                                                                     static_cast<kelto::UInt32>(attributes.size()));
  }

 protected:
  // The item creation rule: makes an item of factoryClass() from a reference
  // the task owns, then releases that reference. Runs inside a task of queue_.
  std::shared_ptr<Item> makeItem(kelto::SecKeychainItemRef itemRef);
  // Runs a search inside the current task of queue_.
  std::optional<ItemList> searchCore(const kelto::SecKeychainAttributeList* attributes);

  kelto::SecKeychainRef keychainRef_;
  std::shared_ptr<kelto::SerialQueue> queue_;

 private:
  static std::shared_ptr<KeltoUtilitiesKeychain> defaultKeychainMadeBy(
      const std::function<std::shared_ptr<KeltoUtilitiesKeychain>()>& make);
};
