// FileStore: the encrypted file keychain, the embedded default store: one
// SQLite database per keychain over the sealed keychain of
// platform/stores/sealed/, with named attributes, several items of one pair,
// the set of items and the change count from format 3. Its on-disk format,
// as a table, opens file_store_format.h (and docs/file-format.md).
#pragma once

#include "platform/stores/file/file_store_format.h"
#include "platform/stores/sealed/sealed_password_sources.h"
#include "platform/stores/sealed/sealed_session_cache.h"
#include "platform/stores/file/file_store_sqlite.h"
#include "platform/stores/keychain_store.h"
#include "base/thread_annotations.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelto::platform {

// Lifetime and sharing: one FileStore per canonical path in a process
// (file_store_factory.cpp hands it out); it does not touch the file until the
// first call that needs it, and a call on a missing file answers
// errSecNoSuchKeychain, one on a file that is not a keychain
// errSecInvalidKeychain, one on a newer format errSecUnimplemented, and sealed
// data that fails to authenticate errSecDecode — never a wrong value.
//
// Lock state belongs to this process: a locked store answers item operations
// with errSecInteractionNotAllowed unless its password sources
// (sealed_password_sources.h) unlock it. Each item operation on a locked
// store asks the sources once; after a source gave a wrong password it is not
// asked again until the next lock, unlock or password change, so a stale
// setting does not cost a key derivation per call. Before the sources, a
// locked store takes its data key from the login session's cache in the
// kernel keyring (sealed_session_cache.h); an unlock with a password
// keeps the key there, and lock() drops it for the whole session.
//
// Keys change under a running process: a password change elsewhere rotates
// the data key, so every item operation first checks the header it unlocked
// with is still the file's (writes inside their transaction) and, when not,
// drops its keys and unlocks again from the session cache or the sources.
//
// Threads: every method may be called from any thread. One mutex guards the
// connection and the keys; key derivation (the slow part of unlock and of a
// password change) runs outside it.
class FileStore final : public KeychainStore {
 public:
  // `path` is the canonical absolute path of the keychain file.
  explicit FileStore(std::string path);
  ~FileStore() override;

  std::string location() const override { return path_; }
  bool isLocked() override;
  OSStatus unlock(std::span<const std::uint8_t> password) override;
  OSStatus unlockFromSources() override;
  OSStatus lock() override;
  OSStatus changePassword(std::span<const std::uint8_t> oldPassword,
                          std::span<const std::uint8_t> newPassword) override;
  OSStatus info(StoreInfo* out) override;
  OSStatus setSessionCacheEnabled(bool enabled) override;
  OSStatus sessionCacheInfo(SessionCacheInfo* out) override;
  // SQLite's online backup of the open database into a new file, made 0600
  // under a temporary name and moved into place complete (file_store_backup.cpp).
  OSStatus backup(const std::string& path) override;

  // Makes the keychain file with this password and key-derivation costs
  // (already checked by the caller) and leaves the store unlocked.
  // errSecDuplicateKeychain when a file is at the path.
  OSStatus create(std::span<const std::uint8_t> password, const filestore::KdfParameters& kdf);
  // Deletes the keychain file and its journal files; refuses a file that is
  // not a keychain (errSecInvalidKeychain). The store then answers
  // errSecNoSuchKeychain until a keychain is created at the path again.
  OSStatus destroy();
  // Why the password sources could not be used at the last attempt ("the
  // password file is readable by group or others; ..."), or empty.
  std::string passwordSourceProblem();
  // Whether the keys of the unlocked keychain sit in locked memory (mlock).
  bool keysInLockedMemory();
  OSStatus verify(VerifyReport* report) override;
  // From version 3 (file_store_named.cpp): named attributes, several items of
  // one pair, the change stamp and the check of the set of items.
  bool supportsNamedAttributes() const override { return true; }
  OSStatus changeStamp(std::uint64_t* stamp) override;
  OSStatus verifyItemSet() override;

  // One item of addItems: its attribute values (tags of the generic-password
  // schema, one value each; service and account are written empty when
  // absent), its named attributes and pair rule, and its secret.
  struct NewItem {
    AttributeValues values;
    AddOptions options;
    std::span<const std::uint8_t> secret;
  };
  // Adds every item in one write transaction: all of them, with their ids in
  // `ids` in the order given, or none (the status of the first that failed:
  // errSecDuplicateItem for a pair already held, or held by an earlier item
  // of the batch; errSecNoSuchAttr, errSecParam for a value the front door
  // would refuse). Each item is written exactly as a single add writes it.
  OSStatus addItems(std::span<const NewItem> items, std::vector<ItemId>* ids);

 protected:
  OSStatus doAddItem(const AttributeValues& values, std::span<const std::uint8_t> secret, ItemId* id) override;
  OSStatus doFindItems(const FoldedQuery& query, ItemId after, std::size_t limit, std::vector<ItemId>* ids) override;
  OSStatus doFindFirst(const FoldedQuery& query, ItemId* id, SecureBytes* secret) override;
  OSStatus doCopyAttributes(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values) override;
  OSStatus doModifyItem(ItemId id, const AttributeValues& values, const std::span<const std::uint8_t>* secret) override;
  OSStatus doCopySecret(ItemId id, SecureBytes* secret) override;
  OSStatus doCopyItem(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values,
                      SecureBytes* secret) override;
  // Tags, named attributes and secret in one read transaction, the item's
  // rows authenticated once for all.
  OSStatus doCopyItemWithNamed(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values,
                               NamedAttributes* named, SecureBytes* secret) override;
  OSStatus doDeleteItem(ItemId id) override;
  OSStatus doAddItemWithOptions(const AttributeValues& values, const AddOptions& options,
                                std::span<const std::uint8_t> secret, ItemId* id) override;
  OSStatus doCopyNamedAttributes(ItemId id, NamedAttributes* named) override;
  OSStatus doSetNamedAttributes(ItemId id, const NamedAttributes& named, const AttributeValues& values) override;
  OSStatus doFindItemsNamed(const FoldedQuery& query, const NamedAttributes& match, ItemId after, std::size_t limit,
                            std::vector<ItemId>* ids) override;
  // The search and the reads of the page in one read transaction.
  OSStatus doFindItemsWithAttributes(const FoldedQuery& query, const NamedAttributes& match, ItemId after,
                                     std::size_t limit, std::span<const SecKeychainAttrType> tags,
                                     std::vector<ListedItem>* items) override;
  OSStatus doSetItem(const AttributeValues& values, std::span<const std::uint8_t> secret, const Bytes& creationDate,
                     ItemId* id, bool* added) override;
  // Every change in one write transaction, each written as its single call
  // writes it.
  bool changesAreOneTransaction() const override { return true; }
  OSStatus doApplyChanges(std::span<const FoldedChange> changes, std::vector<ItemId>* ids,
                          std::size_t* failedAt) override;

 private:
  struct Statements;
  // One named attribute row as stored (version 3).
  struct NamedRowData {
    Bytes nameIndex, valueIndex, name, value;
  };

  OSStatus openFile() REQUIRES(mutex_);
  OSStatus checkFile() REQUIRES(mutex_);
  void closeFile() REQUIRES(mutex_);
  OSStatus readHeader(filestore::Header* header) REQUIRES(mutex_);
  // Opens the file and, when locked, asks the password sources once.
  OSStatus prepareItemOperation(bool checkKeys = true) EXCLUDES(mutex_);
  // Runs `body` (which needs mutex_) in one read transaction whose first read
  // checks that the keys still open the file: a read costs one snapshot, not
  // one for the check and another for the rows. Stale keys are dropped and
  // the password sources asked once, as prepareItemOperation does.
  template <class Body>
  OSStatus readOperation(Body&& body) EXCLUDES(mutex_);
  // Checks the password against the header and installs the keys.
  OSStatus unlockWith(std::span<const std::uint8_t> password) EXCLUDES(mutex_);
  // Upgrades a version 1 or 2 file whose data key this is to the current format,
  // in one transaction; leaves the store unlocked with the new key. Answers
  // kUpgradedElsewhere when another process upgraded the file meanwhile.
  static constexpr OSStatus kUpgradedElsewhere = 1;
  OSStatus upgrade(std::span<const std::uint8_t> password, const filestore::Header& header,
                   std::span<const std::uint8_t> dataKey) EXCLUDES(mutex_);
  // Inside a write transaction: every item resealed from the old keys to the
  // new ones (values that do not open are carried over as they are, and stay
  // damage), then the new header written.
  OSStatus rewriteItems(filestore::KeySchedule& oldKeys, const filestore::Header& oldHeader,
                        filestore::KeySchedule& newKeys, const filestore::Header& newHeader) REQUIRES(mutex_);
  OSStatus writeHeader(const filestore::Header& header) REQUIRES(mutex_);
  // errSecDecode unless SQLite's quick_check finds the file's trees whole.
  OSStatus checkTree() REQUIRES(mutex_);
  // The item's attribute authenticator as stored now: version 2's over its
  // tag rows; from version 3 also over its named rows.
  OSStatus computeAttributeSet(ItemId id, filestore::KeySchedule& keys, filestore::Digest* mac) REQUIRES(mutex_);
  // The version 3 authenticator of an item whose tag rows are `view` and
  // named rows `named` (read here when null).
  OSStatus computeItemAuthenticator(ItemId id, filestore::KeySchedule& keys, std::vector<filestore::AttributeRow> view,
                                    bool shares, filestore::Digest* mac, const std::vector<NamedRowData>* named = nullptr)
      REQUIRES(mutex_);
  // errSecDecode unless the item's stored authenticator is that of its rows.
  OSStatus verifyAttributeSet(ItemId id) REQUIRES(mutex_);
  // Version 3: errSecDecode unless the stored item authenticator binds the
  // sealed secret to the stored attribute authenticator.
  OSStatus verifySecretBinding(ItemId id) REQUIRES(mutex_);
  // Stores the item's authenticators and moves the item set from its old
  // item authenticator (none for an item just `added`) to the new one.
  OSStatus storeAttributeSet(ItemId id, bool added) REQUIRES(mutex_);
  // Version 3, inside the caller's transaction (file_store_named.cpp).
  OSStatus readNamedRows(ItemId id, std::vector<NamedRowData>* rows) REQUIRES(mutex_);
  // Replaces the item's named rows by `named`, sealed (an item just `added`
  // has none to replace).
  OSStatus writeNamedAttributes(ItemId id, const NamedAttributes& named, bool added) REQUIRES(mutex_);
  // Opens named rows; errSecDecode (noted as the item's damage) when one fails.
  OSStatus openNamedRows(ItemId id, const std::vector<NamedRowData>& rows, NamedAttributes* named) REQUIRES(mutex_);
  // The item set: one entry out (oldMac) and one in (newMac), either may be
  // null, and the change count moved on, in the caller's write transaction.
  // A file before version 3 has none: nothing to do.
  OSStatus changeItemSet(ItemId id, const Bytes* oldMac, const Bytes* newMac) REQUIRES(mutex_);
  // The entries of added items (XOR-ed together in `delta`) put into the
  // item set at once, and the change count moved on, in the caller's write
  // transaction.
  OSStatus addToItemSet(const filestore::Digest& delta) REQUIRES(mutex_);
  // The sealed rows of named attributes of item `id`, and their insertion.
  OSStatus sealNamedRows(ItemId id, const NamedAttributes& named, std::vector<NamedRowData>* rows) REQUIRES(mutex_);
  OSStatus insertNamedRows(ItemId id, const std::vector<NamedRowData>& rows) REQUIRES(mutex_);
  // The ids a query (and named pairs, none for an empty `match`) finds.
  OSStatus runQuery(const FoldedQuery& query, const NamedAttributes& match, ItemId after, std::size_t limit,
                    std::vector<ItemId>* ids) REQUIRES(mutex_);
  // The stored set and count (errSecDecode, noted, when it does not open).
  OSStatus readItemSet(std::int64_t* changeCount, filestore::Digest* set) REQUIRES(mutex_);
  OSStatus writeItemSet(std::int64_t changeCount, const filestore::Digest& set) REQUIRES(mutex_);
  // The set the items as stored make, under `keys`.
  OSStatus computeItemSet(filestore::KeySchedule& keys, filestore::Digest* set) REQUIRES(mutex_);
  // errSecDecode, noted, unless the stored set is the items' (a read
  // transaction is held).
  OSStatus checkItemSetLocked() REQUIRES(mutex_);
  // Whether the header the keys came from is still the file's.
  bool keysMatchFile() REQUIRES(mutex_);
  // Installs the data key the session cache holds once it matches the
  // header's key commitment (so a stale or planted key is never used); false
  // when there is none, it is wrong, or the file cannot be read.
  bool unlockFromSessionCache() EXCLUDES(mutex_);
  // The identity in the file's header, for the session cache.
  bool readKeychainId(filestore::KeychainId* id) EXCLUDES(mutex_);
  OSStatus itemReady() REQUIRES(mutex_);
  // The reads of doCopyAttributes and doCopySecret, inside a transaction the
  // caller holds. With `named`, also the item's named attributes, from the
  // rows its authenticator was checked over: the item is read and
  // authenticated once for both.
  OSStatus copyAttributesLocked(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values,
                                NamedAttributes* named = nullptr) REQUIRES(mutex_);
  OSStatus copySecretLocked(ItemId id, SecureBytes* secret) REQUIRES(mutex_);
  OSStatus copyItemLocked(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values,
                          SecureBytes* secret, NamedAttributes* named = nullptr) REQUIRES(mutex_);
  OSStatus copyNamedAttributesLocked(ItemId id, NamedAttributes* named) REQUIRES(mutex_);
  OSStatus findFirstLocked(const FoldedQuery& query, ItemId* id, SecureBytes* secret) REQUIRES(mutex_);
  // The query of doFindItems, inside whatever transaction the caller holds.
  OSStatus findItemsLocked(const FoldedQuery& query, ItemId after, std::size_t limit, std::vector<ItemId>* ids)
      REQUIRES(mutex_);
  // The writes of doAddItem, doModifyItem and doSetItem, inside a write
  // transaction the caller holds, with the keys checked against the file;
  // `indexes` holds the blind index of every value.
  using BlindIndexes = std::map<SecKeychainAttrType, filestore::BlindIndex>;
  // An insert computes the item's authenticators once, from the sealed
  // values it writes, and XORs its item-set entry into `itemSetDelta` (the
  // caller puts it into the set: addToItemSet).
  OSStatus insertItemLocked(const AttributeValues& values, BlindIndexes& indexes, const AddOptions& options,
                            std::span<const std::uint8_t> secret, ItemId* id, filestore::Digest* itemSetDelta)
      REQUIRES(mutex_);
  // The lookup of one (service, account) pair with its secret in one
  // statement (version 3).
  OSStatus findPairLocked(const FoldedQuery& query, ItemId* id, SecureBytes* secret) REQUIRES(mutex_);
  // The secret of the item row `s` holds, opened and checked against its
  // binding: the columns of selectItem (service index, account index,
  // secret, attribute_mac, shares_pair, item_mac) from column `first` on.
  OSStatus openSecretOfRow(ItemId id, sqlite::Statement& s, int first, SecureBytes* secret) REQUIRES(mutex_);
  OSStatus changeItemLocked(ItemId id, const AttributeValues& values, BlindIndexes& indexes,
                            const std::span<const std::uint8_t>* secret) REQUIRES(mutex_);
  // Begins the write transaction and checks that the keys are still the file's.
  OSStatus beginWrite(sqlite::Transaction& transaction) REQUIRES(mutex_);
  // itemReady(), and the file is of the format this build writes.
  OSStatus itemWritable() REQUIRES(mutex_);
  OSStatus blind(std::uint32_t tag, std::span<const std::uint8_t> value, filestore::BlindIndex* out)
      REQUIRES(mutex_);
  OSStatus sealAttribute(ItemId id, std::uint32_t tag, std::span<const std::uint8_t> value,
                         const filestore::BlindIndex& index) REQUIRES(mutex_);
  // The prepared statement of this SQL text, kept for the next call of the
  // same shape; null when it does not prepare.
  sqlite::Statement* cachedStatement(const std::string& sql) REQUIRES(mutex_);

  const std::string path_;
  std::vector<std::unique_ptr<sealed::PasswordSource>> sources_;
  sealed::SessionKeyCache sessionCache_;

  base::Mutex mutex_;
  sqlite::Database db_ GUARDED_BY(mutex_);
  std::unique_ptr<Statements> statements_ GUARDED_BY(mutex_);
  std::map<std::string, sqlite::Statement> cachedStatements_ GUARDED_BY(mutex_);
  filestore::KeychainId keychainId_ GUARDED_BY(mutex_){};
  std::uint32_t formatVersion_ GUARDED_BY(mutex_) = 0;  // of the open file
  filestore::Bytes headerDigest_ GUARDED_BY(mutex_);  // of the header keys_ came from
  std::unique_ptr<filestore::KeySchedule> keys_ GUARDED_BY(mutex_);
  bool sourcesGaveWrongPassword_ GUARDED_BY(mutex_) = false;
  std::string sourceProblem_ GUARDED_BY(mutex_);
};

}  // namespace kelto::platform
