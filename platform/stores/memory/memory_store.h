// MemoryStore: a keychain that lives in this process only ("memory:NAME").
//
// For tests and ephemeral use. Items sit in ordered maps under one mutex, with
// indexes on service, account and each named attribute's (name, value), so a
// lookup or search on any of them costs in proportion to its matches. A memory keychain may have a password: locked, it
// refuses item operations like any other keychain; one opened without being
// created has none and starts unlocked.
#pragma once

#include "platform/stores/keychain_store.h"
#include "base/thread_annotations.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace kelto::platform {

class MemoryStore final : public KeychainStore {
 public:
  MemoryStore(std::string location, std::span<const std::uint8_t> password);

  std::string location() const override { return location_; }
  bool isLocked() override;
  OSStatus unlock(std::span<const std::uint8_t> password) override;
  OSStatus unlockFromSources() override;
  OSStatus lock() override;
  OSStatus changePassword(std::span<const std::uint8_t> oldPassword,
                          std::span<const std::uint8_t> newPassword) override;
  OSStatus info(StoreInfo* out) override;
  bool supportsNamedAttributes() const override { return true; }
  OSStatus changeStamp(std::uint64_t* stamp) override;

 protected:
  OSStatus doAddItem(const AttributeValues& values, std::span<const std::uint8_t> secret, ItemId* id) override;
  OSStatus doFindItems(const FoldedQuery& query, ItemId after, std::size_t limit, std::vector<ItemId>* ids) override;
  OSStatus doFindFirst(const FoldedQuery& query, ItemId* id, SecureBytes* secret) override;
  OSStatus doCopyAttributes(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values) override;
  OSStatus doModifyItem(ItemId id, const AttributeValues& values, const std::span<const std::uint8_t>* secret) override;
  OSStatus doSetItem(const AttributeValues& values, std::span<const std::uint8_t> secret, const Bytes& creationDate,
                     ItemId* id, bool* added) override;
  OSStatus doCopySecret(ItemId id, SecureBytes* secret) override;
  OSStatus doCopyItem(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values,
                      SecureBytes* secret) override;
  // Tags, named attributes and secret under one lock.
  OSStatus doCopyItemWithNamed(ItemId id, std::span<const SecKeychainAttrType> tags, std::vector<Bytes>* values,
                               NamedAttributes* named, SecureBytes* secret) override;
  OSStatus doDeleteItem(ItemId id) override;
  OSStatus doAddItemWithOptions(const AttributeValues& values, const AddOptions& options,
                                std::span<const std::uint8_t> secret, ItemId* id) override;
  OSStatus doCopyNamedAttributes(ItemId id, NamedAttributes* named) override;
  OSStatus doSetNamedAttributes(ItemId id, const NamedAttributes& named, const AttributeValues& values) override;
  OSStatus doFindItemsNamed(const FoldedQuery& query, const NamedAttributes& match, ItemId after, std::size_t limit,
                            std::vector<ItemId>* ids) override;
  // The search and the reads of the page under one lock.
  OSStatus doFindItemsWithAttributes(const FoldedQuery& query, const NamedAttributes& match, ItemId after,
                                     std::size_t limit, std::span<const SecKeychainAttrType> tags,
                                     std::vector<ListedItem>* items) override;
  // Every change under one lock; a failure puts the items back as they were.
  bool changesAreOneTransaction() const override { return true; }
  OSStatus doApplyChanges(std::span<const FoldedChange> changes, std::vector<ItemId>* ids,
                          std::size_t* failedAt) override;

 private:
  struct Item {
    std::map<SecKeychainAttrType, Bytes> attributes;
    NamedAttributes named;
    bool sharesServiceAndAccount = false;  // added with allowSameServiceAndAccount
    SecureBytes secret;
    const Bytes& value(SecKeychainAttrType tag) const;
  };
  bool passwordMatches(std::span<const std::uint8_t> password) const REQUIRES(mutex_);
  bool matches(const Item& item, const AttributeValues& wanted) const;
  bool matchesNamed(const Item& item, const NamedAttributes& match) const;
  // Whether an item other than `self` holds (service, account).
  bool pairTaken(const Bytes& service, const Bytes& account, ItemId self) const REQUIRES(mutex_);
  // The ids doFindItems answers, under the lock the caller holds.
  void findLocked(const FoldedQuery& query, ItemId after, std::size_t limit, std::vector<ItemId>* ids) REQUIRES(mutex_);
  // The ids doFindItemsNamed answers (`match` not empty), under the lock.
  void findNamedLocked(const FoldedQuery& query, const NamedAttributes& match, ItemId after, std::size_t limit,
                       std::vector<ItemId>* ids) REQUIRES(mutex_);
  // The writes of doAddItemWithOptions and doModifyItem, under the lock.
  OSStatus addLocked(const AttributeValues& values, const AddOptions& options, std::span<const std::uint8_t> secret,
                     ItemId* id) REQUIRES(mutex_);
  OSStatus modifyLocked(ItemId id, const AttributeValues& values, const std::span<const std::uint8_t>* secret)
      REQUIRES(mutex_);
  void index(ItemId id, const Item& item) REQUIRES(mutex_);
  void unindex(ItemId id, const Item& item) REQUIRES(mutex_);

  const std::string location_;
  mutable base::Mutex mutex_;
  SecureBytes password_ GUARDED_BY(mutex_);
  bool locked_ GUARDED_BY(mutex_) = false;
  ItemId lastId_ GUARDED_BY(mutex_) = 0;
  std::uint64_t changes_ GUARDED_BY(mutex_) = 0;
  std::map<ItemId, Item> items_ GUARDED_BY(mutex_);
  std::map<Bytes, std::set<ItemId>> byService_ GUARDED_BY(mutex_);
  std::map<Bytes, std::set<ItemId>> byAccount_ GUARDED_BY(mutex_);
  std::map<std::pair<Bytes, Bytes>, std::set<ItemId>> byServiceAccount_ GUARDED_BY(mutex_);
  std::map<std::pair<std::string, Bytes>, std::set<ItemId>> byNamed_ GUARDED_BY(mutex_);
};

}  // namespace kelto::platform
