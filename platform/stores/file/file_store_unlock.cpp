// The file store: lock state, unlocking (password, sources, session cache),
// password changes and the store's info.
#include "platform/stores/file/file_store.h"

#include "platform/stores/file/file_store_statements.h"

namespace kelto::platform {

using namespace filestore;
using sqlite::StatementScope;
using sqlite::Transaction;

namespace {
// Within this file: the file is no longer the version 1 file that was read.
constexpr OSStatus kUpgradedElsewhere = 1;
}  // namespace

// ---- Lock state ----------------------------------------------------------------

bool FileStore::isLocked() {
  base::MutexLock lock(mutex_);
  return keys_ == nullptr;
}

bool FileStore::keysInLockedMemory() {
  base::MutexLock lock(mutex_);
  return keys_ != nullptr && keys_->keysLockedInMemory();
}

OSStatus FileStore::unlockWith(std::span<const std::uint8_t> password) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Header header;
    {
      base::MutexLock lock(mutex_);
      if (OSStatus status = openFile(); status != errSecSuccess) return status;
      if (OSStatus status = readHeader(&header); status != errSecSuccess) return status;
    }
    SecureBytes dataKey;
    if (OSStatus status = openHeader(password, header, &dataKey); status != errSecSuccess) return status;
    bool readOnly = false;
    if (header.formatVersion < kFormatVersion) {
      OSStatus status = upgrade(password, header, dataKey);
      if (status == kUpgradedElsewhere) continue;  // upgraded by another process meanwhile: read it again
      if (status == errSecSuccess || status == errSecAllocate) return status;
      // The upgrade could not be written (read-only file, full disk, busy):
      // the file stays version 1 and this process reads it as such.
      readOnly = true;
    }
    std::unique_ptr<KeySchedule> keys = KeySchedule::fromDataKey(dataKey);
    if (!keys) return errSecAllocate;
    {
      base::MutexLock lock(mutex_);
      if (readOnly) {
        if (OSStatus status = openFile(); status != errSecSuccess) return status;
        Header now;
        if (OSStatus status = readHeader(&now); status != errSecSuccess) return status;
        if (now.digest != header.digest) continue;  // changed meanwhile: read it again
      }
      if (!db_.isOpen()) return errSecNoSuchKeychain;  // deleted meanwhile
      keys_ = std::move(keys);
      keychainId_ = header.keychainId;
      headerDigest_ = header.digest;
      sourcesGaveWrongPassword_ = false;
    }
    // Only a key a commitment can vouch for is kept for the session.
    if (!readOnly) sessionCache_.keep(header.keychainId, dataKey);
    return errSecSuccess;
  }
  return errSecIO;  // the file kept changing under us
}

OSStatus FileStore::upgrade(std::span<const std::uint8_t> password, const Header& old,
                            std::span<const std::uint8_t> dataKey) {
  // A new data key, as for a password change: the upgrade reseals every
  // value anyway (the version is in every associated data).
  Header next;
  SecureBytes newKey;
  if (OSStatus status = makeHeader(password, old.keychainId, old.kdf, &next, &newKey); status != errSecSuccess)
    return status;
  std::unique_ptr<KeySchedule> oldKeys = KeySchedule::fromDataKey(dataKey);
  std::unique_ptr<KeySchedule> newKeys = KeySchedule::fromDataKey(newKey);
  if (!oldKeys || !newKeys) return errSecAllocate;
  {
    base::MutexLock lock(mutex_);
    if (!db_.isOpen()) return errSecNoSuchKeychain;
    // Whatever ends the transaction other than its commit, the connection is
    // opened again afterwards, as what the file then is.
    bool reopen = true;
    OSStatus status = errSecSuccess;
    {
      Transaction transaction(db_, Transaction::Kind::Write);
      status = [&]() REQUIRES(mutex_) -> OSStatus {
        if (int rc = transaction.begin(); rc != sqlite::kOk) return failed(rc);
        sqlite::Statement pragma;
        if (int rc = pragma.prepare(db_, "PRAGMA user_version"); rc != sqlite::kOk) return failed(rc);
        if (int rc = pragma.step(); rc != sqlite::kRow) return failed(rc);
        const std::int64_t version = pragma.columnInt(0);
        pragma = sqlite::Statement();
        if (version != static_cast<std::int64_t>(old.formatVersion)) return kUpgradedElsewhere;
        Header now;
        if (OSStatus s = readHeader(&now); s != errSecSuccess) return s;
        if (now.digest != old.digest) return kUpgradedElsewhere;
        if (int rc = db_.exec(std::string(kUpgradeSchemaSql).c_str()); rc != sqlite::kOk) return failed(rc);
        // The statements of the new schema, inside the transaction.
        auto statements = std::make_unique<Statements>();
        cachedStatements_.clear();
        if (int rc = statements->prepare(db_, kFormatVersion); rc != sqlite::kOk) return failed(rc);
        statements_ = std::move(statements);
        if (OSStatus s = rewriteItems(*oldKeys, old, *newKeys, next); s != errSecSuccess) return s;
        std::string pragmaSql = "PRAGMA user_version = " + std::to_string(kFormatVersion);
        if (int rc = db_.exec(pragmaSql.c_str()); rc != sqlite::kOk) return failed(rc);
        if (int rc = transaction.commit(); rc != sqlite::kOk) return failed(rc);
        reopen = false;
        return errSecSuccess;
      }();
    }
    if (reopen) {
      closeFile();
      return status;
    }
    formatVersion_ = kFormatVersion;
    keys_ = std::move(newKeys);
    keychainId_ = next.keychainId;
    headerDigest_ = next.digest;
    sourcesGaveWrongPassword_ = false;
  }
  sessionCache_.forget(next.keychainId);
  sessionCache_.keep(next.keychainId, newKey);
  return errSecSuccess;
}

OSStatus FileStore::writeHeader(const Header& h) {
  sqlite::Statement& s = statements_->updateHeader;
  StatementScope scope(s);
  s.bindInt(1, h.formatVersion);
  s.bindInt(2, h.kdf.memoryKiB);
  s.bindInt(3, h.kdf.iterations);
  s.bindInt(4, h.kdf.parallelism);
  s.bindBlob(5, h.salt);
  s.bindBlob(6, h.passwordCheck);
  s.bindBlob(7, h.wrappedKey);
  s.bindBlob(8, h.digest);
  s.bindBlob(9, h.keyCommitment);
  int rc = s.step();
  return rc == sqlite::kDone ? errSecSuccess : failed(rc);
}

OSStatus FileStore::rewriteItems(KeySchedule& oldKeys, const Header& oldHeader, KeySchedule& newKeys,
                                 const Header& newHeader) {
  const std::uint32_t oldVersion = oldHeader.formatVersion;
  const KeychainId& id = newHeader.keychainId;
  // Every row changes, and the indexes change at random places: a page cache
  // of 64 MiB for the rewrite (back to SQLite's default after it) keeps
  // SQLite from reading the same index pages again and again.
  db_.exec("PRAGMA cache_size = -65536");
  struct CacheBack {
    sqlite::Database& db;
    ~CacheBack() { db.exec("PRAGMA cache_size = -2000"); }
  } cacheBack{db_};
  sqlite::Statement selectItems, updateItem, updateAttribute;
  const char* itemsSql = oldVersion >= 2
                             ? "SELECT id, service_index, account_index, secret, attribute_mac FROM items "
                               "WHERE id > ? ORDER BY id LIMIT 512"
                             : "SELECT id, service_index, account_index, secret, NULL FROM items "
                               "WHERE id > ? ORDER BY id LIMIT 512";
  if (int rc = selectItems.prepare(db_, itemsSql); rc != sqlite::kOk) return failed(rc);
  if (int rc = updateItem.prepare(db_, "UPDATE items SET service_index = ?, account_index = ?, secret = ?, "
                                       "attribute_mac = ? WHERE id = ?");
      rc != sqlite::kOk)
    return failed(rc);
  if (int rc = updateAttribute.prepare(db_, "UPDATE attributes SET value_index = ?, value = ? WHERE item = ? AND tag = ?");
      rc != sqlite::kOk)
    return failed(rc);
  struct Item {
    ItemId id;
    Bytes service, account, secret, mac;
  };
  struct Row {
    std::uint32_t tag;
    Bytes index, sealed;
  };
  ItemId after = 0;
  for (;;) {
    std::vector<Item> batch;
    {
      StatementScope scope(selectItems);
      selectItems.bindInt(1, after);
      int rc;
      while ((rc = selectItems.step()) == sqlite::kRow) {
        auto blob = [&](int c) {
          auto b = selectItems.columnBlob(c);
          return Bytes(b.begin(), b.end());
        };
        batch.push_back({selectItems.columnInt(0), blob(1), blob(2), blob(3), blob(4)});
      }
      if (rc != sqlite::kDone) return failed(rc);
    }
    if (batch.empty()) break;
    after = batch.back().id;
    for (Item& item : batch) {
      std::vector<Row> rows;
      {
        sqlite::Statement& s = statements_->selectAttributes;
        StatementScope scope(s);
        s.bindInt(1, item.id);
        int rc;
        while ((rc = s.step()) == sqlite::kRow) {
          auto a = s.columnBlob(1), b = s.columnBlob(2);
          rows.push_back({static_cast<std::uint32_t>(s.columnInt(0)), Bytes(a.begin(), a.end()), Bytes(b.begin(), b.end())});
        }
        if (rc != sqlite::kDone) return failed(rc);
      }
      // A set that does not authenticate keeps its old authenticator, which
      // does not verify under the new keys either: damage stays damage.
      bool setIntact = true;
      if (oldVersion >= 2) {
        std::vector<AttributeRow> view;
        for (const Row& r : rows) view.push_back({r.tag, r.sealed});
        Digest mac;
        setIntact = attributeSetAuthenticator(oldKeys, id, item.id, view, &mac) && constantTimeEqual(mac, item.mac);
      }
      Bytes newService, newAccount;
      bool identityOpened = true;
      std::vector<AttributeRow> newView;
      for (Row& r : rows) {
        SecureBytes plain;
        BlindIndex index;
        const bool opens =
            oldKeys.unseal(r.sealed, attributeAssociatedData(oldVersion, oldHeader.keychainId, item.id, r.tag), &plain) &&
            oldKeys.blindIndex(r.tag, plain, &index) && constantTimeEqual(index, r.index);
        if (opens) {
          if (!newKeys.blindIndex(r.tag, plain, &index) ||
              !newKeys.seal(plain, attributeAssociatedData(kFormatVersion, id, item.id, r.tag), &r.sealed))
            return errSecAllocate;
          r.index.assign(index.begin(), index.end());
          StatementScope scope(updateAttribute);
          updateAttribute.bindBlob(1, r.index);
          updateAttribute.bindBlob(2, r.sealed);
          updateAttribute.bindInt(3, item.id);
          updateAttribute.bindInt(4, r.tag);
          if (int rc = updateAttribute.step(); rc != sqlite::kDone) return failed(rc);
        }
        if (r.tag == kSecServiceItemAttr) {
          identityOpened = identityOpened && opens;
          newService = r.index;
        } else if (r.tag == kSecAccountItemAttr) {
          identityOpened = identityOpened && opens;
          newAccount = r.index;
        }
        newView.push_back({r.tag, r.sealed});
      }
      Bytes secret = item.secret;
      if (identityOpened && !newService.empty() && !newAccount.empty()) {
        SecureBytes plain;
        if (oldKeys.unseal(item.secret,
                           secretAssociatedData(oldVersion, oldHeader.keychainId, item.id, item.service, item.account),
                           &plain) &&
            !newKeys.seal(plain, secretAssociatedData(kFormatVersion, id, item.id, newService, newAccount), &secret))
          return errSecAllocate;
      } else {
        newService = item.service;  // the identity does not open: the item stays as damaged as it was
        newAccount = item.account;
      }
      Bytes mac = item.mac;
      if (setIntact) {
        Digest computed;
        if (!attributeSetAuthenticator(newKeys, id, item.id, newView, &computed)) {
          mac.clear();  // two rows of one tag: no authenticator verifies
        } else {
          mac.assign(computed.begin(), computed.end());
        }
      }
      StatementScope scope(updateItem);
      updateItem.bindBlob(1, newService);
      updateItem.bindBlob(2, newAccount);
      updateItem.bindBlob(3, secret);
      updateItem.bindBlob(4, mac);
      updateItem.bindInt(5, item.id);
      int rc = updateItem.step();
      if ((rc & 0xff) == sqlite::kConstraint) return errSecDecode;  // two damaged items claiming one identity
      if (rc != sqlite::kDone) return failed(rc);
    }
  }
  return writeHeader(newHeader);
}

bool FileStore::keysMatchFile() {
  sqlite::Statement& s = statements_->selectHeaderDigest;
  StatementScope scope(s);
  if (s.step() != sqlite::kRow) return false;
  return constantTimeEqual(s.columnBlob(0), headerDigest_);
}

bool FileStore::unlockFromSessionCache() {
  // Asked even when the cache is off: fetch() then drops a key the session
  // still holds for this keychain.
  Header header;
  {
    base::MutexLock lock(mutex_);
    if (openFile() != errSecSuccess || readHeader(&header) != errSecSuccess) return false;
  }
  SecureBytes dataKey;
  if (!sessionCache_.fetch(header.keychainId, &dataKey)) return false;
  // The identity alone does not prove the key: it must be the one the header
  // commits to. A key planted by another process, or one from before a
  // password change, is dropped and never used. (A version 1 file has no
  // commitment: it opens only with its password, which upgrades it.)
  if (!keyMatchesCommitment(dataKey, header)) {
    sessionCache_.forget(header.keychainId);
    return false;
  }
  std::unique_ptr<KeySchedule> keys = KeySchedule::fromDataKey(dataKey);
  if (!keys) return false;
  base::MutexLock lock(mutex_);
  if (!db_.isOpen()) return false;
  if (keys_) return true;  // unlocked by another thread meanwhile
  keys_ = std::move(keys);
  keychainId_ = header.keychainId;
  headerDigest_ = header.digest;
  sourcesGaveWrongPassword_ = false;
  sourceProblem_.clear();
  return true;
}

bool FileStore::readKeychainId(KeychainId* id) {
  base::MutexLock lock(mutex_);
  Header header;
  if (openFile() != errSecSuccess || readHeader(&header) != errSecSuccess) return false;
  *id = header.keychainId;
  return true;
}

OSStatus FileStore::setSessionCacheEnabled(bool enabled) {
  sessionCache_.setEnabled(enabled);
  KeychainId id;
  if (!enabled && readKeychainId(&id)) sessionCache_.forget(id);
  return errSecSuccess;
}

OSStatus FileStore::sessionCacheInfo(SessionCacheInfo* out) {
  KeychainId id;
  {
    base::MutexLock lock(mutex_);
    if (OSStatus status = openFile(); status != errSecSuccess) return status;
    Header header;
    if (OSStatus status = readHeader(&header); status != errSecSuccess) return status;
    id = header.keychainId;
  }
  *out = sessionCache_.info(id);
  return errSecSuccess;
}

OSStatus FileStore::unlock(std::span<const std::uint8_t> password) { return unlockWith(password); }

OSStatus FileStore::unlockFromSources() {
  {
    base::MutexLock lock(mutex_);
    if (keys_) return errSecSuccess;
  }
  if (unlockFromSessionCache()) return errSecSuccess;
  bool wrongPassword = false;
  std::string problem;
  for (auto& source : sources_) {
    SecureBytes password;
    std::string why;
    switch (source->fetch(path_, &password, &why)) {
      case PasswordSource::Result::Absent:
        continue;
      case PasswordSource::Result::Refused:
        if (problem.empty()) problem = source->name() + ": " + why;
        continue;
      case PasswordSource::Result::Found:
        break;
    }
    OSStatus status = unlockWith(password);
    if (status == errSecSuccess) {
      source->remember(path_, password);
      base::MutexLock lock(mutex_);
      sourceProblem_.clear();
      return errSecSuccess;
    }
    if (status != errSecAuthFailed) return status;  // the file itself is the problem
    wrongPassword = true;
    if (problem.empty()) problem = source->name() + ": the password is not correct for this keychain";
  }
  base::MutexLock lock(mutex_);
  sourceProblem_ = problem.empty() ? "no password source is set" : problem;
  if (wrongPassword) sourcesGaveWrongPassword_ = true;
  return wrongPassword ? errSecAuthFailed : errSecInteractionNotAllowed;
}

std::string FileStore::passwordSourceProblem() {
  base::MutexLock lock(mutex_);
  return sourceProblem_;
}

OSStatus FileStore::lock() {
  // Locking locks the keychain for the whole login session. The cached key
  // goes first, so no thread can take it back from there after the lock.
  KeychainId id;
  if (readKeychainId(&id)) sessionCache_.forget(id);
  base::MutexLock lock(mutex_);
  keys_.reset();
  sourcesGaveWrongPassword_ = false;
  return errSecSuccess;
}

OSStatus FileStore::changePassword(std::span<const std::uint8_t> oldPassword,
                                   std::span<const std::uint8_t> newPassword) {
  if (newPassword.empty()) return errSecParam;  // as at creation
  // A new data key: an old copy of the header and the old password then open
  // nothing written since. Derivations run outside the lock and outside any
  // transaction; the rewrite happens only if no other process changed the
  // header meanwhile (else it starts over).
  for (int attempt = 0; attempt < 3; ++attempt) {
    Header current;
    {
      base::MutexLock lock(mutex_);
      if (OSStatus status = openFile(); status != errSecSuccess) return status;
      if (OSStatus status = readHeader(&current); status != errSecSuccess) return status;
    }
    if (current.formatVersion < kFormatVersion) {
      // Upgraded first (its own transaction), then rotated.
      if (OSStatus status = unlockWith(oldPassword); status != errSecSuccess) return status;
      base::MutexLock lock(mutex_);
      if (formatVersion_ < kFormatVersion) return errSecReadOnly;  // the upgrade could not be written
      continue;
    }
    SecureBytes dataKey;
    if (OSStatus status = openHeader(oldPassword, current, &dataKey); status != errSecSuccess) return status;
    Header next;
    SecureBytes newKey;
    if (OSStatus status = makeHeader(newPassword, current.keychainId, current.kdf, &next, &newKey);
        status != errSecSuccess)
      return status;
    std::unique_ptr<KeySchedule> oldKeys = KeySchedule::fromDataKey(dataKey);
    std::unique_ptr<KeySchedule> keys = KeySchedule::fromDataKey(newKey);
    if (!oldKeys || !keys) return errSecAllocate;
    {
      base::MutexLock lock(mutex_);
      if (!db_.isOpen()) return errSecNoSuchKeychain;
      Transaction transaction(db_, Transaction::Kind::Write);
      if (int rc = transaction.begin(); rc != sqlite::kOk) return failed(rc);
      Header now;
      if (OSStatus status = readHeader(&now); status != errSecSuccess) return status;
      if (now.digest != current.digest) continue;  // changed by another process: start over
      if (OSStatus status = rewriteItems(*oldKeys, current, *keys, next); status != errSecSuccess) return status;
      if (int rc = transaction.commit(); rc != sqlite::kOk) return failed(rc);
      keys_ = std::move(keys);
      keychainId_ = next.keychainId;
      headerDigest_ = next.digest;
      sourcesGaveWrongPassword_ = false;
    }
    // The old key opens nothing now; the session holds the new one.
    sessionCache_.forget(next.keychainId);
    sessionCache_.keep(next.keychainId, newKey);
    return errSecSuccess;
  }
  return errSecIO;  // the header kept changing under us
}

OSStatus FileStore::info(StoreInfo* out) {
  base::MutexLock lock(mutex_);
  if (OSStatus status = openFile(); status != errSecSuccess) return status;
  Header header;
  if (OSStatus status = readHeader(&header); status != errSecSuccess) return status;
  sqlite::Statement& s = statements_->countItems;
  StatementScope scope(s);
  int rc = s.step();
  if (rc != sqlite::kRow) return failed(rc);
  *out = StoreInfo{};
  out->kind = "file";
  out->locked = keys_ == nullptr;
  out->itemCount = static_cast<std::uint32_t>(s.columnInt(0));
  out->formatVersion = header.formatVersion;
  out->kdfMemoryKiB = header.kdf.memoryKiB;
  out->kdfIterations = header.kdf.iterations;
  out->kdfParallelism = header.kdf.parallelism;
  return errSecSuccess;
}

}  // namespace kelto::platform
