// The file store: lock state, unlocking (password, sources, session cache),
// password changes and the store's info. Rewriting the keychain under a new
// data key (the rotation and the upgrade from version 1) is
// file_store_rekey.cpp.
#include "platform/stores/file/file_store.h"

#include "platform/stores/file/file_store_statements.h"

namespace kelto::platform {

using namespace filestore;
using sqlite::StatementScope;
using sqlite::Transaction;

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
  // A file of an older format is upgraded only by an unlock with its
  // password, so a password source goes first there; the cached key (which
  // only reads such a file) is the fallback.
  bool olderFormat = false;
  {
    base::MutexLock lock(mutex_);
    olderFormat = openFile() == errSecSuccess && formatVersion_ < kFormatVersion;
  }
  if (!olderFormat && unlockFromSessionCache()) return errSecSuccess;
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
  if (olderFormat && unlockFromSessionCache()) return errSecSuccess;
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
