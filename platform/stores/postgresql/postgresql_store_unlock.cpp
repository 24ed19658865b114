// The PostgreSQL store: lock state and unlocking (password, sources,
// session cache).
#include "platform/stores/postgresql/postgresql_store.h"

#include "platform/stores/sealed/sealed_password_sources.h"
#include "platform/stores/postgresql/postgresql_schema.h"
#include "platform/stores/postgresql/postgresql_store_rows.h"

#include <climits>
#include <map>
#include <set>

namespace kelto::platform::postgresql {
// ---- Lock state --------------------------------------------------------------------------

bool PostgresStore::isLocked() {
  base::MutexLock lock(mutex_);
  return keys_ == nullptr;
}

OSStatus PostgresStore::unlock(std::span<const std::uint8_t> password) {
  std::int64_t row = 0, generation = 0;
  Bytes header;
  bool setMissing = false;
  {
    base::MutexLock lock(mutex_);
    if (OSStatus status = readKeychain(&row, &header, &generation, &setMissing); status != errSecSuccess)
      return status;
  }
  std::unique_ptr<ItemKeys> keys;  // derived outside the lock
  if (OSStatus status = openKeys(header, parsed_.keychain, password, &keys); status != errSecSuccess) return status;
  base::MutexLock lock(mutex_);
  identity_ = sessionIdentity(keys->keychainId(), parsed_.keychain);
  sessionCache_.keep(*identity_, keys->dataKey());
  keys_ = std::move(keys);
  keychainRow_ = row;
  generation_ = generation;
  nextAdd_.reset();
  // A keychain made before the tables' version 4 has no set of items yet:
  // made now, from the items as they are, in one transaction. A failure
  // leaves it unset (and unchecked) until the next unlock.
  if (setMissing) (void)fillItemSet();
  return errSecSuccess;
}

bool PostgresStore::unlockFromSessionCache() {
  if (!sessionCache_.enabled()) return false;
  std::int64_t row = 0, generation = 0;
  Bytes header;
  bool setMissing = false;
  {
    base::MutexLock lock(mutex_);
    if (readKeychain(&row, &header, &generation, &setMissing) != errSecSuccess) return false;
  }
  sealed::Header h;
  SecureBytes dataKey;
  std::unique_ptr<ItemKeys> keys;
  if (decodeHeader(header, &h) != errSecSuccess) return false;
  const KeychainId cached = sessionIdentity(h.keychainId, parsed_.keychain);
  if (!sessionCache_.fetch(cached, &dataKey)) return false;
  // The identity alone does not prove the key: it must be the one the
  // header commits to (a key of before a password change is not).
  if (keysFromDataKey(header, dataKey, &keys) != errSecSuccess) {
    sessionCache_.forget(cached);
    return false;
  }
  base::MutexLock lock(mutex_);
  if (keys_) return true;  // unlocked by another thread meanwhile
  keys_ = std::move(keys);
  keychainRow_ = row;
  generation_ = generation;
  nextAdd_.reset();
  identity_ = cached;
  sourceProblem_.clear();
  // As an unlock with the password does: a keychain made before the
  // tables' version 4 gets its set of items now.
  if (setMissing) (void)fillItemSet();
  return true;
}

OSStatus PostgresStore::setSessionCacheEnabled(bool enabled) {
  sessionCache_.setEnabled(enabled);
  base::MutexLock lock(mutex_);
  if (!enabled && identity_) sessionCache_.forget(*identity_);
  return errSecSuccess;
}

OSStatus PostgresStore::sessionCacheInfo(SessionCacheInfo* out) {
  base::MutexLock lock(mutex_);
  if (!identity_) return errSecNoSuchKeychain;
  *out = sessionCache_.info(*identity_);
  return errSecSuccess;
}

// The password sources of file keychains (a password file, the
// environment), asked in their order; a source's refusal or wrong password
// is kept for sourceProblem().
OSStatus PostgresStore::unlockFromSources() {
  {
    base::MutexLock lock(mutex_);
    if (keys_) return errSecSuccess;
  }
  if (unlockFromSessionCache()) return errSecSuccess;
  bool wrongPassword = false;
  std::string problem;
  for (auto& source : sealed::defaultPasswordSources()) {
    SecureBytes password;
    std::string why;
    switch (source->fetch(location(), &password, &why)) {
      case sealed::PasswordSource::Result::Absent:
        continue;
      case sealed::PasswordSource::Result::Refused:
        if (problem.empty()) problem = source->name() + ": " + why;
        continue;
      case sealed::PasswordSource::Result::Found:
        break;
    }
    OSStatus status = unlock(password);
    if (status == errSecSuccess) {
      base::MutexLock lock(mutex_);
      sourceProblem_.clear();
      return errSecSuccess;
    }
    if (status != errSecAuthFailed) return status;  // the server or the header is the problem
    wrongPassword = true;
    if (problem.empty()) problem = source->name() + ": the password is not correct for this keychain";
  }
  base::MutexLock lock(mutex_);
  sourceProblem_ = problem.empty() ? "no password source is set" : problem;
  return wrongPassword ? errSecAuthFailed : errSecInteractionNotAllowed;
}

std::string PostgresStore::sourceProblem() {
  base::MutexLock lock(mutex_);
  return sourceProblem_;
}

OSStatus PostgresStore::lock() {
  base::MutexLock lock(mutex_);
  // As for file keychains: locking drops the key from the session too.
  if (identity_) sessionCache_.forget(*identity_);
  keys_.reset();
  nextAdd_.reset();
  return errSecSuccess;
}

}  // namespace kelto::platform::postgresql
