// PostgresStore: a keychain on a PostgreSQL server (postgresql:KEYCHAIN@CONNINFO),
// sealed on the client (postgresql_sealing.h) and kept in the tables of
// postgresql_schema.h.
//
// Many clients at once: (service, account) unique by the table's constraint;
// item ids from one sequence, taken under a lock of the keychain's row, so
// they commit in increasing order and are never reused; every change one transaction (an add with all its
// attributes); searches paged by id, one short statement per page, so a long
// listing never holds a transaction open; nothing of the items is cached, so
// each call sees what other clients committed before it.
//
// Unlocking from sources uses file keychains' session cache
// (platform/stores/file/file_store_session_cache.h), then their password
// sources (file_store_password_sources.h). Not yet: a new data key on
// password change (the key is rewrapped, as for file keychains today).
#pragma once

#include "base/thread_annotations.h"
#include "platform/stores/file/file_store_session_cache.h"
#include "platform/stores/keychain_store.h"
#include "platform/stores/postgresql/postgresql_connection.h"
#include "platform/stores/postgresql/postgresql_location.h"
#include "platform/stores/postgresql/postgresql_sealing.h"

#include <memory>
#include <optional>
#include <string>

namespace kelto::platform::postgresql {

class PostgresStore final : public KeychainStore {
 public:
  // Creates the keychain (and the tables when absent); errSecDuplicateKeychain
  // when one of that name is on the server.
  static OSStatus create(const std::string& location, std::span<const std::uint8_t> password,
                         const KdfParameters& kdf, std::shared_ptr<HeaderSealing> sealing,
                         std::shared_ptr<PostgresStore>* out, std::string* problem = nullptr);
  // A locked store for an existing keychain; errSecNoSuchKeychain when the
  // server has none of that name.
  // `problem` receives the reason of a failure (the form, libpq's message).
  static OSStatus open(const std::string& location, std::shared_ptr<HeaderSealing> sealing,
                       std::shared_ptr<PostgresStore>* out, std::string* problem = nullptr);

  // The form fit to show: the conninfo without password (what messages,
  // SecKeychainGetPath and `kelto keychain info` show).
  std::string location() const override { return displayLocation(parsed_); }
  // The location as given: it may hold a password, so it is for finding the
  // store, never for showing.
  const std::string& connectionLocation() const { return location_; }
  // libpq's or the server's reason for the last failure.
  std::string lastError();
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

  PostgresStore(std::string location, Location parsed, std::chrono::milliseconds timeout,
                std::shared_ptr<HeaderSealing> sealing);

 protected:
  OSStatus doAddItem(const AttributeValues& values, std::span<const std::uint8_t> secret, ItemId* id) override;
  OSStatus doFindItems(const FoldedQuery& query, ItemId after, std::size_t limit, std::vector<ItemId>* ids) override;
  OSStatus doCopyAttributes(ItemId id, std::span<const SecKeychainAttrType> tags,
                            std::vector<Bytes>* values) override;
  OSStatus doModifyItem(ItemId id, const AttributeValues& values, const std::span<const std::uint8_t>* secret) override;
  OSStatus doCopySecret(ItemId id, SecureBytes* secret) override;
  OSStatus doDeleteItem(ItemId id) override;

 private:
  // The keychain's row and header; errSecNoSuchKeychain when there is none.
  OSStatus readKeychain(std::int64_t* row, Bytes* header) REQUIRES(mutex_);
  OSStatus ready() REQUIRES(mutex_);
  // Unlocks with a key the session cache holds, once it opened one sealed
  // value of the keychain; false when there is none or it does not fit.
  bool unlockFromSessionCache() EXCLUDES(mutex_);
  // Takes the keychain's identity from its header.
  void noteIdentity(std::span<const std::uint8_t> header) REQUIRES(mutex_);

  const std::string location_;
  const Location parsed_;
  const std::shared_ptr<HeaderSealing> sealing_;
  base::Mutex mutex_;
  Connection connection_ GUARDED_BY(mutex_);
  std::unique_ptr<ItemKeys> keys_ GUARDED_BY(mutex_);
  std::int64_t keychainRow_ GUARDED_BY(mutex_) = 0;
  std::string sourceProblem_ GUARDED_BY(mutex_);
  // The session cache of file keychains; the kernel key is named by the
  // keychain's identity (from its header), never by the location.
  filestore::SessionKeyCache sessionCache_;
  std::optional<KeychainId> identity_ GUARDED_BY(mutex_);
};

}  // namespace kelto::platform::postgresql
