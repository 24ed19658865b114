// SecretServiceStore: a keychain kept in a collection of the desktop's Secret
// Service (GNOME Keyring, KWallet, KeePassXC), over D-Bus.
//
// "secret-service:" is the collection the alias "default" names (the login
// keyring), "secret-service:NAME" the collection labelled NAME. The process
// holds one store object per collection (see secret_service_store_factory.h)
// and one connection to the service for all of them
// (secret_service_store_dbus.h).
//
// Mapping of an item (the one statement of it; docs/secret-service.md links
// here and tells what a reader sees):
//
//   keychain              Secret Service item          notes
//   service 'svce'        attribute "service"          always present (may be empty)
//   account 'acct'        attribute "username"         always present (may be empty)
//   label 'labl'          the item's Label
//   'icmt' 'desc' 'gena'  attribute "kelto:TAG"        left out while empty
//   'nega' 'crtr' 'type'  ("kelto:icmt", ...)
//   'scrp' 'invi' 'cusi'
//   creation date 'cdat'  the item's Created time      YYYYMMDDhhmmssZ (UTC); a value
//                                                      the caller writes: "kelto:cdat"
//   modification 'mdat'   the item's Modified time     YYYYMMDDhhmmssZ (UTC); a value
//                                                      the caller writes: "kelto:mdat"
//                                                      with "kelto:mdat-at" (below)
//   identity (ItemId)     attribute "kelto:id"         decimal (below)
//   secret                the item's secret, its bytes text/plain for UTF-8 text
//                                                      without a zero byte, else
//                                                      application/octet-stream
//   named attributes      any other attribute          "service", "username" and
//                         ("xdg:schema", "uri", ...)   "kelto:..." names escaped
//                                                      (secret_service_store_codec.h)
//   allowSameService...   attribute "kelto:shares-pair"  "1"
//
//  - service and account use the names other keyring clients use:
//    `secret-tool lookup service S username U` finds our items, and we find
//    theirs.
//  - Values that are not UTF-8 text (or hold a zero byte, or start with
//    "kelto:b64:") are kept as "kelto:b64:" and their padded Base64
//    (secret_service_store_codec.h).
//  - The secret travels over the encrypted session only.
//  - Identity: "kelto:id" on the items we add is the microseconds of the add
//    (kept increasing in the process) shifted left by 8, with a process tag
//    0-254 in the low byte; items of other clients get one derived from their
//    Created time and a hash of their D-Bus path (low byte 255). Both are
//    stable across processes; findItems answers in increasing id order.
//  - 'cdat' and 'mdat': a value the caller writes is kept as given, except
//    the current time at an add and at a change of the secret, which the
//    service's own times already tell (to the second). An add whose item
//    reads other dates than it was given (GNOME Keyring stamps Modified a
//    few milliseconds after Created within one CreateItem, and the second
//    may turn in between or since the caller's clock) records them as given. "kelto:mdat" carries
//    the Modified time it was written at ("kelto:mdat-at"): once another
//    client changes the item, Modified moves on and is read instead.
//  - Uniqueness of (service, account): checked before an item is made, in turn
//    with the other writers of this process. Two processes adding the same
//    pair at once may both pass that check; each looks again after its add, and
//    the one whose item has the higher id deletes it and answers
//    errSecDuplicateItem, so one item is left. A client that writes the
//    service directly is not held to it; lookups then answer the first pair by id.
//    An add with allowSameServiceAndAccount is not checked, and neither are
//    its item's later moves ("kelto:shares-pair").
//  - A search by named attributes asks the service for the items holding
//    their attributes, then checks what each item holds, as for the tags.
//  - A change writes the secret, the attributes and the label in up to three
//    calls; when a later one fails, the earlier ones are put back.
//  - A locked collection answers item operations with
//    errSecInteractionNotAllowed, unless KELTO_SECRET_SERVICE_PROMPT=1 lets the
//    service prompt its user to unlock it (bounded by
//    KELTO_SECRET_SERVICE_PROMPT_TIMEOUT_MS). unlock() and changePassword()
//    use GNOME Keyring's calls that take the password without prompt.
//  - Reads are reused within one operation: what a search read (the paths it
//    found, each item's properties with its lock, one GetAll per item; the
//    collection's lock when it found nothing, or at the open) answers the
//    reads of its results that follow (a listing reads ten attributes of each
//    item) for up to kReuseFor, unless anything may have changed since: a
//    signal of the service (the connection watches them), or a call of ours
//    that writes (secret_service::changeCount()); the collection's lock is
//    not ended by the signals of items. The checks of the writes
//    (uniqueness, the item a change starts from) always read anew.
//    A caller that reads the secrets of several results of a search gets the
//    rest with one GetSecrets at its second; each secret so fetched is handed
//    out once and wiped, and none is kept past the reuse.
//
// Threads: any number of threads may call any method at once. Adds, changes
// and deletes of one collection run one at a time in this process (the
// uniqueness check and the write it guards are one step); reads run in
// parallel. Lock order: writeMutex_, then cacheMutex_.
#pragma once

#include "platform/stores/keychain_store.h"
#include "platform/stores/secret_service/secret_service_store_dbus.h"
#include "base/thread_annotations.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelto::platform {

class SecretServiceStore final : public KeychainStore {
 public:
  // `collectionPath` is the D-Bus object path of the collection.
  SecretServiceStore(std::string location, std::string collectionPath);

  // What was read, when, and the service's change count before it was.
  using Clock = std::chrono::steady_clock;
  struct Stamp {
    Clock::time_point at;
    std::uint64_t changes = 0;
    std::uint64_t collectionChanges = 0;  // secret_service::ChangeCount
  };
  // The stamp for a read about to be made; empty when nothing may be reused.
  static std::optional<Stamp> stampNow();
  // The collection was found unlocked by a read that began at `stamp` (the
  // opening of the keychain): isLocked() and the item operations that follow
  // need not ask again while that read is current.
  void noteUnlocked(const Stamp& stamp) EXCLUDES(cacheMutex_);

  std::string location() const override { return location_; }
  const std::string& collectionPath() const { return collection_; }

  bool isLocked() override;
  OSStatus unlock(std::span<const std::uint8_t> password) override;
  OSStatus unlockFromSources() override;
  OSStatus lock() override;
  OSStatus changePassword(std::span<const std::uint8_t> oldPassword,
                          std::span<const std::uint8_t> newPassword) override;
  OSStatus info(StoreInfo* out) override;
  OSStatus foreignAttributeNames(ItemId id, std::vector<std::string>* names) override;

 protected:
  // Named attributes are the item's attributes (secret_service_store_codec.h
  // tells which, and under which names).
  bool supportsNamedAttributes() const override { return true; }
  OSStatus doCopyNamedAttributes(ItemId id, NamedAttributes* named) override;
  OSStatus doSetNamedAttributes(ItemId id, const NamedAttributes& named, const AttributeValues& values) override;
  // Named attributes and tags in one write of the item's attributes, the
  // secret before it and put back when that write fails (change): fewer
  // writes than the default's two changes, the pair checked before any.
  OSStatus doModifyItemWithNamed(ItemId id, const AttributeValues& values, const std::span<const std::uint8_t>* secret,
                                 const NamedAttributes& named) override;
  OSStatus doFindItemsNamed(const FoldedQuery& query, const NamedAttributes& match, ItemId after, std::size_t limit,
                            std::vector<ItemId>* ids) override;
  OSStatus doAddItemWithOptions(const AttributeValues& values, const AddOptions& options,
                                std::span<const std::uint8_t> secret, ItemId* id) override;
  OSStatus doAddItem(const AttributeValues& values, std::span<const std::uint8_t> secret, ItemId* id) override;
  OSStatus doFindItems(const FoldedQuery& query, ItemId after, std::size_t limit, std::vector<ItemId>* ids) override;
  OSStatus doCopyAttributes(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values) override;
  OSStatus doModifyItem(ItemId id, const AttributeValues& values, const std::span<const std::uint8_t>* secret) override;
  OSStatus doCopySecret(ItemId id, SecureBytes* secret) override;
  OSStatus doDeleteItem(ItemId id) override;

 private:
  // One item as this store reads it.
  struct View {
    ItemId id = 0;
    std::string path;
    secret_service::ItemProperties properties;
    Bytes value(SecKeychainAttrType tag) const;
  };
  struct Match {
    ItemId id;
    std::string path;
  };
  // Whether a read may answer from what this operation has read already.
  enum class Reads { Reuse, Fresh };
  static constexpr Clock::duration kReuseFor = std::chrono::seconds(2);
  struct ReadView {
    View view;
    Stamp stamp;
  };
  struct ReadSearch {
    secret_service::AttributeMap match;
    std::vector<std::string> paths;
    Stamp stamp;
  };

  // Runs `operation`; when it meets the collection locked and prompts are
  // allowed, has the service prompt to unlock it and runs it once more.
  template <class Operation>
  OSStatus unlockingIfAllowed(Operation operation);
  // The items matching the query and, when `named` is given, holding each of
  // its named attributes; with `views`, also the reads of them, in the same
  // order.
  OSStatus search(const FoldedQuery& query, ItemId after, std::size_t limit, std::vector<Match>* out,
                  Reads reads = Reads::Reuse, const NamedAttributes* named = nullptr,
                  std::vector<View>* views = nullptr);
  // A change of the tags, the secret (when given) and the whole set of named
  // attributes (when given), as one change.
  OSStatus change(ItemId id, const AttributeValues& values, const std::span<const std::uint8_t>* secret,
                  const NamedAttributes* named);
  OSStatus lockedOrGone(OSStatus gone);
  OSStatus refuseIfLocked(Reads reads);
  OSStatus resolve(ItemId id, View* view, Reads reads = Reads::Reuse);
  // The whole item (one GetAll), or what this operation read of it.
  OSStatus viewOf(const std::string& path, View* view, Reads reads = Reads::Reuse);
  OSStatus searchPaths(const secret_service::AttributeMap& match, std::vector<std::string>* paths, Reads reads);
  static bool stillCurrent(const Stamp& stamp, const std::optional<Stamp>& now);
  // For a read of the collection's lock, which no item's change moves.
  static bool lockStillCurrent(const Stamp& stamp, const std::optional<Stamp>& now);
  // The item as this operation read it, when that may still answer.
  bool reusedView(ItemId id, View* view, Stamp* stamp = nullptr) EXCLUDES(cacheMutex_);
  // The secret at `path`, a result of the latest search: fetched with the
  // rest's at the second such read. False when it must be read alone.
  bool secretOfSearch(const std::string& path, const Stamp& stamp, SecureBytes* secret) EXCLUDES(cacheMutex_);
  OSStatus checkUnique(const Bytes& service, const Bytes& account, ItemId self);
  // Has a new item read the dates its add was given (see the add).
  void keepGivenDates(const View& added, const Bytes& created, const Bytes& modified);
  // Makes the "kelto:mdat-at" of `attributes`, written last at `path`, the
  // Modified time that write left, rewriting it while it lands in a later
  // second (a few times at most).
  void settleModifiedBase(const std::string& path, secret_service::AttributeMap* attributes);
  void remember(ItemId id, const std::string& path) EXCLUDES(cacheMutex_);
  void forget(ItemId id) EXCLUDES(cacheMutex_);
  ItemId allocateId();

  const std::string location_;
  const std::string collection_;
  base::Mutex writeMutex_;
  base::Mutex cacheMutex_;
  // Where the items this process has seen live; checked at each use, since an
  // object path may be handed to a new item once the old one is deleted.
  std::map<ItemId, std::string> paths_ GUARDED_BY(cacheMutex_);
  // What the latest operations read (see "Reads are reused" above).
  std::map<std::string, ReadView> views_ GUARDED_BY(cacheMutex_);
  std::optional<ReadSearch> lastSearch_ GUARDED_BY(cacheMutex_);
  std::optional<Stamp> unlockedAt_ GUARDED_BY(cacheMutex_);
  // The latest search's results, the secrets read of them, and the secrets
  // fetched for the rest (each handed out once).
  struct SearchSecrets {
    std::vector<std::string> matched;  // every match, whatever batch it came in
    std::vector<std::string> paths;    // those whose secrets are not read yet
    Stamp stamp;
    std::size_t read = 0;
    std::map<std::string, SecureBytes> fetched;
  };
  std::optional<SearchSecrets> searchSecrets_ GUARDED_BY(cacheMutex_);
};

template <class Operation>
OSStatus SecretServiceStore::unlockingIfAllowed(Operation operation) {
  OSStatus status = operation();
  if (status != errSecInteractionNotAllowed || !secret_service::currentSettings().promptAllowed) return status;
  auto& connection = secret_service::Connection::instance();
  bool locked = false;
  if (connection.collectionLocked(collection_, &locked) != errSecSuccess || !locked) return status;
  if (OSStatus unlocked = connection.unlockWithPrompt(collection_); unlocked != errSecSuccess) return unlocked;
  return operation();
}

}  // namespace kelto::platform
