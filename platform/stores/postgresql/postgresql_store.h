// PostgresStore: a keychain on a PostgreSQL server (postgresql:KEYCHAIN@CONNINFO),
// sealed on the client (postgresql_sealing.h) and kept in the tables of
// postgresql_schema.h (docs/postgresql.md).
#pragma once

#include "base/thread_annotations.h"
#include "platform/stores/sealed/sealed_session_cache.h"
#include "platform/stores/keychain_store.h"
#include "platform/stores/postgresql/postgresql_connection.h"
#include "platform/stores/postgresql/postgresql_location.h"
#include "platform/stores/postgresql/postgresql_sealing.h"

#include <memory>
#include <optional>
#include <string>

namespace kelto::platform::postgresql {

// Many clients at once: (service, account) unique but for items added beside
// a held pair (allowSameServiceAndAccount), checked by the add's and the
// change's own statements under the keychain row's lock; item ids from one sequence, taken under a lock of the keychain's row, so
// they commit in increasing order and are never reused; every change one transaction (an add with all its
// attributes); searches paged by id, one short statement per page, so a long
// listing never holds a transaction open; nothing of the items is cached, so
// each call sees what other clients committed before it.
//
// Sealed as file keychains are, by the shared module platform/stores/sealed/
// (format version 2): the same header fields, key commitment, associated
// data, blind indexes and attribute-set authenticator (the byte layouts are
// in platform/stores/sealed/sealed_keychain.h). What maps where:
//   kelto_keychains.header  one byte string, integers 4 bytes big-endian,
//                           byte strings as length (4) || bytes:
//                           "KLTN" || format_version (4) || keychain_id (16) ||
//                           "argon2id" (length-prefixed) || kdf_memory_kib (4) ||
//                           kdf_iterations (4) || kdf_parallelism (4) ||
//                           kdf_salt || password_check || wrapped_key ||
//                           key_commitment || header_digest; anything after
//                           the last field, or a field over 4096 bytes, is
//                           damage. Checked as the file header is
//                           (sealed::checkHeader); only version 2 is written
//                           or opened. "KLTN": the password the KEK is
//                           derived from is the keychain's name bound with
//                           the password (postgresql_sealing.cpp,
//                           boundPassword), so a row renamed on the server
//                           does not open under another name; "KLTP"
//                           (written before) opens with the password alone
//                           and is bound at its next password change.
//   kelto_keychains.generation  one more at every header change
//   kelto_keychains.change_count  one more at every change (with the
//                           generation, the change stamp)
//   kelto_items             service_index, account_index, secret (S),
//                           attribute_mac (M, or M3 once written since the
//                           tables' version 3), item_mac (B), shares_pair
//   kelto_attributes        tag, value_index, value (A)
//   kelto_named_attributes  name_index, value_index, name and value (N)
// Named attributes are sealed and searched as in file keychains; an item's
// secret is bound to its attributes (B), so an older secret put back is
// damage. The set of items is authenticated as in file keychains
// (kelto_keychains.item_set, the sealed XOR of one entry per item, changed by
// every add, change and delete under the keychain row's lock, checked at the
// end of every unfiltered listing): an item deleted on the server, or a
// deleted one put back from an old copy, is damage (errSecDecode).
// Every data key, unwrapped or from the session cache, is checked against the
// header's key commitment before use.
//
// A password change rotates the data key in one transaction: the keychain's
// row locked, every sealed value, blind index and authenticator rewritten
// under the new key, the header and generation compared and replaced. Every
// call that seals or reads compares the generation its keys belong to with
// the row's, in the same statement or transaction; keys of an older one are
// dropped (the store is locked again: errSecInteractionNotAllowed) and
// nothing is sealed under them.
//
// Unlocking from sources uses file keychains' session cache
// (platform/stores/sealed/sealed_session_cache.h), then their password
// sources (sealed_password_sources.h).
struct ItemState;     // postgresql_store_rows.h
struct NamedRowBytes;  // postgresql_store_rows.h

class PostgresStore final : public KeychainStore {
 public:
  // Creates the keychain (and the tables when absent); errSecDuplicateKeychain
  // when one of that name is on the server.
  static OSStatus create(const std::string& location, std::span<const std::uint8_t> password,
                         const KdfParameters& kdf, std::shared_ptr<PostgresStore>* out, std::string* problem = nullptr);
  // A locked store for an existing keychain; errSecNoSuchKeychain when the
  // server has none of that name.
  // `problem` receives the reason of a failure (the form, libpq's message).
  static OSStatus open(const std::string& location, std::shared_ptr<PostgresStore>* out, std::string* problem = nullptr);

  // The form fit to show: the conninfo without password (what messages,
  // SecKeychainGetPath and `kelto keychain info` show).
  std::string location() const override { return displayLocation(parsed_); }
  // The location as given: it may hold a password, so it is for finding the
  // store, never for showing.
  const std::string& connectionLocation() const { return location_; }
  // libpq's or the server's reason for the last failure.
  std::string lastError();
  // The round trips its connection made (Connection::roundTrips): for tests
  // and benchmarks.
  std::uint64_t roundTrips();
  // Why the last unlockFromSources found no password that unlocks.
  std::string sourceProblem();

  bool isLocked() override;
  OSStatus unlock(std::span<const std::uint8_t> password) override;
  OSStatus unlockFromSources() override;
  OSStatus lock() override;
  OSStatus changePassword(std::span<const std::uint8_t> oldPassword,
                          std::span<const std::uint8_t> newPassword) override;
  OSStatus info(StoreInfo* out) override;
  OSStatus setSessionCacheEnabled(bool enabled) override;
  OSStatus sessionCacheInfo(SessionCacheInfo* out) override;

  // Removes the keychain and its items from the server.
  OSStatus destroy();

  PostgresStore(std::string location, Location parsed, std::chrono::milliseconds timeout);

 protected:
  OSStatus doAddItem(const AttributeValues& values, std::span<const std::uint8_t> secret, ItemId* id) override;
  OSStatus doFindItems(const FoldedQuery& query, ItemId after, std::size_t limit, std::vector<ItemId>* ids) override;
  OSStatus doFindFirst(const FoldedQuery& query, ItemId* id, SecureBytes* secret) override;
  OSStatus doCopyAttributes(ItemId id, std::span<const SecKeychainAttrType> tags,
                            std::vector<Bytes>* values) override;
  OSStatus doModifyItem(ItemId id, const AttributeValues& values, const std::span<const std::uint8_t>* secret) override;
  OSStatus doCopySecret(ItemId id, SecureBytes* secret) override;
  OSStatus doCopyItem(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values,
                      SecureBytes* secret) override;
  // The statement of doCopyItem carries the named rows: one snapshot of all.
  OSStatus doCopyItemWithNamed(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values,
                               NamedAttributes* named, SecureBytes* secret) override;
  OSStatus doDeleteItem(ItemId id) override;
  OSStatus doAddItemWithOptions(const AttributeValues& values, const AddOptions& options,
                                std::span<const std::uint8_t> secret, ItemId* id) override;
  OSStatus doCopyNamedAttributes(ItemId id, NamedAttributes* named) override;
  OSStatus doSetNamedAttributes(ItemId id, const NamedAttributes& named, const AttributeValues& values) override;
  OSStatus doFindItemsNamed(const FoldedQuery& query, const NamedAttributes& match, ItemId after, std::size_t limit,
                            std::vector<ItemId>* ids) override;
  // The page, each item's rows and its named rows in one statement (one
  // snapshot; postgresql_store_search.cpp).
  OSStatus doFindItemsWithAttributes(const FoldedQuery& query, const NamedAttributes& match, ItemId after,
                                     std::size_t limit, std::span<const SecKeychainAttrType> tags,
                                     std::vector<ListedItem>* items) override;

 public:
  bool supportsNamedAttributes() const override { return true; }
  OSStatus changeStamp(std::uint64_t* stamp) override;
  // The set of items against every item's entry, in one statement (one
  // snapshot); errSecDecode when an item was deleted or put back behind the
  // keychain's back. A keychain of before the tables' version 4 whose set is
  // not filled yet passes.
  OSStatus verifyItemSet() override;
  // Reads every item whole (its rows, named rows, indexes and secret) and
  // reports each damaged one, then the set of items as a whole (one finding
  // of no item: an item deleted or put back behind the keychain's back).
  OSStatus verify(VerifyReport* report) override;

 private:
  // The item with its rows and named rows, in one statement, its generation
  // checked and its attribute authenticator verified (errSecDecode).
  OSStatus readItemLocked(ItemId id, Result* r, ItemState* stored) REQUIRES(mutex_);
  // A modification and a replacement of the named attributes (named not
  // null), in one transaction.
  OSStatus changeItem(ItemId id, const AttributeValues& values, const std::span<const std::uint8_t>* secret,
                      const NamedAttributes* named) EXCLUDES(mutex_);

 protected:
  OSStatus doSetItem(const AttributeValues& values, std::span<const std::uint8_t> secret, const Bytes& creationDate,
                     ItemId* id, bool* added) override;

 private:
  using BlindIndexes = std::map<SecKeychainAttrType, BlindIndex>;
  // The keychain's row as an add needs it: the generation, the change count
  // and the sealed set of items (null for a keychain of before the tables'
  // version 4 not filled yet).
  struct KeychainState {
    std::int64_t generation = 0;
    std::int64_t changeCount = 0;
    bool setIsNull = true;
    Bytes set;
  };
  // What this client knows after its own last add: the row as that add left
  // it, and the id it took for its next add, under the row's lock, in the
  // same statement. While the row is still as it was (no other client
  // changed the keychain since), that id is above every id committed in the
  // keychain, and the next add seals under it and writes in one statement.
  struct NextAdd {
    KeychainState state;
    ItemId id = 0;  // 0: none taken (the next add takes the lock first)
  };
  // The statement that inserts item `newId` with its sealed secret and
  // attributes, its named rows, the change count and the set of items with
  // its entry in, when the keychain's row, locked in it, is still `state`
  // (generation, change count and set) and the pair is free or may be
  // shared; nothing when another client holds the row's lock. It answers
  // one row (none when the keychain is gone): the items inserted (0 or 1),
  // whether the row was still `state` (0 or 1), the row's generation, the
  // change count it wrote, and an id taken under the lock for the next add
  // (when the row was `state` and lockedAdds_ is 0: the next add will use
  // it). One text whatever the rows: the rows travel as arrays. Its
  // parameters point into `data`, which the caller keeps until it is sent.
  struct InsertData {
    std::vector<Bytes> sealed;
    std::vector<NamedRowBytes> named;
    Digest mac{}, binding{};
    std::optional<Bytes> nextSet;
    Bytes tags, valueIndexes, values, nameIndexes, namedValueIndexes, names, namedValues;
  };
  OSStatus insertStatement(ItemId newId, const AttributeValues& values, BlindIndexes& indexes,
                           const AddOptions& options, std::span<const std::uint8_t> secret, const KeychainState& state,
                           InsertData& data, Connection::Statement* insert) REQUIRES(mutex_);
  // Reads the answer of insertStatement: *inserted, or *moved when the row
  // was no longer `state` (another client changed the keychain), and notes
  // the next add's id and state. errSecNoSuchKeychain when the keychain is
  // gone, errSecInteractionNotAllowed (keys dropped) when its generation is
  // not our keys'.
  OSStatus insertAnswer(const Result& r, const InsertData& data, bool* inserted, bool* moved) REQUIRES(mutex_);
  // A change in two statements. The first (lockItemStatement) locks the
  // keychain's row and the item's and reads the item whole; the second
  // (changeStatement) writes the attribute rows, the named rows, the item's
  // row and the keychain's (count and set) when the pair is free, and
  // answers whether it was. One text each whatever the rows: the rows
  // travel as arrays. The write's parameters point into ChangeData.
  struct ChangeData;  // postgresql_store_items.cpp
  Connection::Statement lockItemStatement(ItemId id) REQUIRES(mutex_);
  // Reads lockItemStatement's answer into *data: errSecInvalidItemRef when
  // the item or the keychain is gone, *stale (and errSecInteractionNotAllowed)
  // when our keys are older than the keychain's generation, errSecDecode
  // for an item that does not authenticate. *fresh is false when another
  // change committed while the statement waited for the keychain's lock:
  // the rows it read may be older than the lock, and must be read again.
  OSStatus lockedItemAnswer(ItemId id, const Result& r, const std::span<const std::uint8_t>* secret, bool* stale,
                            bool* fresh, ChangeData* data) REQUIRES(mutex_);
  OSStatus changeStatement(ItemId id, const AttributeValues& values, BlindIndexes& indexes,
                           const std::span<const std::uint8_t>* secret, const NamedAttributes* named, ChangeData& data,
                           Connection::Statement* write) REQUIRES(mutex_);
  // errSecDuplicateItem when the pair was held (nothing was written).
  static OSStatus changeAnswer(const Result& r);
  // The change of doModifyItem (and of doSetNamedAttributes, with `named`),
  // inside a transaction the caller runs; *stale when our keys are older than
  // the keychain's generation.
  // *found: the keychain's row as read under its lock; *written: the set
  // of items the change wrote (none for a null set).
  OSStatus changeItemInTransaction(ItemId id, const AttributeValues& values, BlindIndexes& indexes,
                                   const std::span<const std::uint8_t>* secret, const NamedAttributes* named,
                                   bool* stale, KeychainState* found, std::optional<Bytes>* written) REQUIRES(mutex_);
  // After a change or delete of ours that committed: what we knew for the
  // next add (`known`) stays true, moved on by this change (one more change,
  // the set it wrote), when the row was, under the change's lock, as our
  // last add left it: no other client changed the keychain in between.
  void keepNextAdd(std::optional<NextAdd> known, const KeychainState& found, const std::optional<Bytes>& written)
      REQUIRES(mutex_);
  // The keychain's row, header and generation, and whether it has no set of
  // items yet; errSecNoSuchKeychain when there is none.
  OSStatus readKeychain(std::int64_t* row, Bytes* header, std::int64_t* generation, bool* setMissing = nullptr)
      REQUIRES(mutex_);
  // Whether the generation a statement read is our keys'; if not, the keys
  // are dropped and the answer is errSecInteractionNotAllowed.
  OSStatus sameGeneration(std::int64_t generation) REQUIRES(mutex_);
  // Rewrites every item of the keychain under newKeys (inside the rotation's transaction).
  OSStatus rewriteItems(std::int64_t keychainRow, ItemKeys& oldKeys, ItemKeys& newKeys) REQUIRES(mutex_);
  OSStatus ready() REQUIRES(mutex_);
  // The page of doFindItems in one statement; with `secret`, the first
  // item's secret from the same statement.
  OSStatus findLocked(const FoldedQuery& query, const NamedAttributes& match, ItemId after, std::size_t limit,
                      std::vector<ItemId>* ids, SecureBytes* secret) REQUIRES(mutex_);
  // Appends to a search over kelto_items i the terms of the query and the
  // named pairs (" AND ..."), numbering their parameters after `params`';
  // the parameters point into `indexes` and `namedIndexes`, which the
  // caller keeps until the statement is sent (postgresql_store_search.cpp).
  OSStatus searchConditions(const FoldedQuery& query, const NamedAttributes& match, std::vector<BlindIndex>& indexes,
                            std::vector<BlindIndex>& namedIndexes, std::vector<Param>* params, std::string* sql)
      REQUIRES(mutex_);
  // Unlocks with a key the session cache holds, once it opened one sealed
  // value of the keychain; false when there is none or it does not fit.
  bool unlockFromSessionCache() EXCLUDES(mutex_);
  // Fills the set of items of a keychain made before the tables' version 4
  // (it has none), in one transaction under the keychain row's lock.
  OSStatus fillItemSet() REQUIRES(mutex_);
  // Takes the keychain's identity from its header.
  void noteIdentity(std::span<const std::uint8_t> header) REQUIRES(mutex_);

  const std::string location_;
  const Location parsed_;
  base::Mutex mutex_;
  Connection connection_ GUARDED_BY(mutex_);
  std::unique_ptr<ItemKeys> keys_ GUARDED_BY(mutex_);
  std::int64_t keychainRow_ GUARDED_BY(mutex_) = 0;
  std::int64_t generation_ GUARDED_BY(mutex_) = 0;  // of keys_
  // Known after an add of ours (see NextAdd); dropped by any other change we
  // make, by a failure, and with the keys.
  std::optional<NextAdd> nextAdd_ GUARDED_BY(mutex_);
  // Adds that take the row's lock first even with nextAdd_ known: after an
  // add found the row changed by another client, the next few do, since
  // clients adding to one keychain at once would mostly find it so again;
  // none after one finds the row as our previous add left it.
  int lockedAdds_ GUARDED_BY(mutex_) = 0;
  std::string sourceProblem_ GUARDED_BY(mutex_);
  // The session cache of file keychains; the kernel key is named by the
  // keychain's identity (from its header) with its name (sessionIdentity),
  // never by the location.
  sealed::SessionKeyCache sessionCache_;
  std::optional<KeychainId> identity_ GUARDED_BY(mutex_);
};

}  // namespace kelto::platform::postgresql
