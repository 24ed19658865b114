// The file store: lock state, unlocking (password, sources, session cache),
// password changes and the store's info.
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

OSStatus FileStore::unwrapDataKey(std::span<const std::uint8_t> password, const Header& header,
                                  SecureBytes* dataKey) {
  SecureBytes kek;
  if (OSStatus status = deriveKey(password, header.salt, header.kdf, &kek); status != errSecSuccess)
    return status == errSecParam ? errSecInvalidKeychain : status;
  if (!constantTimeEqual(passwordCheck(kek, header), header.passwordCheck)) return errSecAuthFailed;
  // The password is right, so a wrap that does not open is damage.
  if (!unsealWithKey(kek, header.wrappedKey, headerAssociatedData(header), dataKey) || dataKey->size() != kKeySize)
    return errSecDecode;
  return errSecSuccess;
}

OSStatus FileStore::unlockWith(std::span<const std::uint8_t> password) {
  Header header;
  {
    base::MutexLock lock(mutex_);
    if (OSStatus status = openFile(); status != errSecSuccess) return status;
    if (OSStatus status = readHeader(&header); status != errSecSuccess) return status;
  }
  SecureBytes dataKey;
  if (OSStatus status = unwrapDataKey(password, header, &dataKey); status != errSecSuccess) return status;
  std::unique_ptr<KeySchedule> keys = KeySchedule::fromDataKey(dataKey);
  if (!keys) return errSecAllocate;
  {
    base::MutexLock lock(mutex_);
    if (!db_.isOpen()) return errSecNoSuchKeychain;  // deleted meanwhile
    keys_ = std::move(keys);
    keychainId_ = header.keychainId;
    sourcesGaveWrongPassword_ = false;
  }
  sessionCache_.keep(header.keychainId, dataKey);
  return errSecSuccess;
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
  std::unique_ptr<KeySchedule> keys = KeySchedule::fromDataKey(dataKey);
  if (!keys) return false;
  base::MutexLock lock(mutex_);
  if (!db_.isOpen()) return false;
  if (keys_) return true;  // unlocked by another thread meanwhile
  // Hook: the key commitment of the header is checked against `keys` here,
  // before anything else; a key that does not match is forgotten.
  // The identity alone does not prove the key: one sealed value of the file
  // must open under it and carry its blind index (an empty keychain has none
  // to check, and nothing to misread).
  sqlite::Statement* s = cachedStatement("SELECT item, tag, value_index, value FROM attributes LIMIT 1");
  if (s == nullptr) return false;
  bool wrongKey = false;
  {
    StatementScope scope(*s);
    int rc = s->step();
    if (rc == sqlite::kRow) {
      const ItemId item = s->columnInt(0);
      const auto tag = static_cast<std::uint32_t>(s->columnInt(1));
      SecureBytes plain;
      BlindIndex index;
      wrongKey = !keys->unseal(s->columnBlob(3), attributeAssociatedData(header.keychainId, item, tag), &plain) ||
                 !keys->blindIndex(tag, plain, &index) || !constantTimeEqual(index, s->columnBlob(2));
    } else if (rc != sqlite::kDone) {
      return false;
    }
  }
  if (wrongKey) {
    sessionCache_.forget(header.keychainId);
    return false;
  }
  keys_ = std::move(keys);
  keychainId_ = header.keychainId;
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
  // Derivations run outside the lock and outside any transaction; the header
  // is written only if no other process changed it meanwhile (else retried).
  for (int attempt = 0; attempt < 3; ++attempt) {
    Header current;
    {
      base::MutexLock lock(mutex_);
      if (OSStatus status = openFile(); status != errSecSuccess) return status;
      if (OSStatus status = readHeader(&current); status != errSecSuccess) return status;
    }
    SecureBytes dataKey;
    if (OSStatus status = unwrapDataKey(oldPassword, current, &dataKey); status != errSecSuccess) return status;
    Header next = current;
    next.salt.assign(kSaltSize, 0);
    if (!randomBytes(next.salt)) return errSecAllocate;
    if (OSStatus status = wrapDataKey(newPassword, dataKey, &next); status != errSecSuccess) return status;
    std::unique_ptr<KeySchedule> keys = KeySchedule::fromDataKey(dataKey);
    if (!keys) return errSecAllocate;

    base::MutexLock lock(mutex_);
    if (!db_.isOpen()) return errSecNoSuchKeychain;
    Transaction transaction(db_, Transaction::Kind::Write);
    if (int rc = transaction.begin(); rc != sqlite::kOk) return failed(rc);
    Header now;
    if (OSStatus status = readHeader(&now); status != errSecSuccess) return status;
    if (now.digest != current.digest) continue;  // changed by another process: start over
    sqlite::Statement& s = statements_->updateHeader;
    StatementScope scope(s);
    s.bindInt(1, next.kdf.memoryKiB);
    s.bindInt(2, next.kdf.iterations);
    s.bindInt(3, next.kdf.parallelism);
    s.bindBlob(4, next.salt);
    s.bindBlob(5, next.passwordCheck);
    s.bindBlob(6, next.wrappedKey);
    s.bindBlob(7, next.digest);
    if (int rc = s.step(); rc != sqlite::kDone) return failed(rc);
    if (int rc = transaction.commit(); rc != sqlite::kOk) return failed(rc);
    keys_ = std::move(keys);
    keychainId_ = next.keychainId;
    sourcesGaveWrongPassword_ = false;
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
