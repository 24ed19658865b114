// The file store: making a keychain file and deleting one.
#include "platform/stores/file/file_store.h"

#include "platform/stores/file/file_store_placement.h"
#include "platform/stores/file/file_store_statements.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace kelto::platform {

using namespace filestore;
using sqlite::StatementScope;
using sqlite::Transaction;

namespace {

// The journal files SQLite keeps beside a database.
const char* const kSideFiles[] = {"-wal", "-shm", "-journal"};

// Creates the missing folders of `folder`, each with mode 0700.
OSStatus makeFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return errSecSuccess;
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? errSecSuccess : errSecParam;
  if (errno != ENOENT) return errSecIO;
  if (OSStatus status = makeFolders(folder.parent_path()); status != errSecSuccess) return status;
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno == ENOSPC ? errSecDiskFull : errSecIO;
  return errSecSuccess;
}

bool syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Reads the application id from a SQLite file header (bytes 68..71), without
// SQLite, so a file is checked before anything acts on it.
bool hasKeychainApplicationId(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  std::uint8_t header[72] = {};
  ssize_t n = pread(fd, header, sizeof header, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof header)) return false;
  static const char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return false;
  std::uint32_t id = (std::uint32_t{header[68]} << 24) | (std::uint32_t{header[69]} << 16) |
                     (std::uint32_t{header[70]} << 8) | std::uint32_t{header[71]};
  return id == kApplicationId;
}

}  // namespace

// ---- Creation and deletion -------------------------------------------------------

OSStatus FileStore::create(std::span<const std::uint8_t> password, const KdfParameters& kdf) {
  namespace fs = std::filesystem;
  const fs::path path(path_);
  if (password.empty()) return errSecParam;  // it would open with an empty setting or line
  {
    base::MutexLock lock(mutex_);
    struct stat st {};
    if (db_.isOpen() || lstat(path_.c_str(), &st) == 0) return errSecDuplicateKeychain;
  }
  if (OSStatus status = makeFolders(path.parent_path()); status != errSecSuccess) return status;
  // Not in a folder others could replace the keychain in.
  if (OSStatus status = checkPlacement(path_).status; status != errSecSuccess) return status;
  // What an earlier, interrupted create of this path left behind.
  removeCreateLeftovers(path_);

  // The header and the keys, before anything is written.
  Header header;
  KeychainId keychainId{};
  SecureBytes dataKey;
  if (!randomBytes(keychainId)) return errSecAllocate;
  if (OSStatus status = makeHeader(password, keychainId, kdf, &header, &dataKey); status != errSecSuccess)
    return status;
  std::unique_ptr<KeySchedule> keys = KeySchedule::fromDataKey(dataKey);
  if (!keys) return errSecAllocate;

  // The file is built under a temporary name and moved into place complete,
  // so a keychain at the path is never half made.
  std::uint8_t suffixBytes[6];
  if (!randomBytes(suffixBytes)) return errSecAllocate;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", suffixBytes[0], suffixBytes[1], suffixBytes[2],
                suffixBytes[3], suffixBytes[4], suffixBytes[5]);
  const std::string temporary = path_ + ".creating-" + suffix;
  struct Cleanup {
    const std::string& path;
    bool keep = false;
    int lockFd = -1;  // holds the flock that tells this file is not a leftover
    ~Cleanup() {
      if (!keep) {
        ::unlink(path.c_str());
        for (const char* side : kSideFiles) ::unlink((path + side).c_str());
      }
      if (lockFd >= 0) ::close(lockFd);
    }
  } cleanup{temporary};
  int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == ENOSPC ? errSecDiskFull : errno == EACCES || errno == EROFS ? errSecReadOnly : errSecIO;
  cleanup.lockFd = fd;
  fchmod(fd, 0600);  // whatever the umask
  // Held until the file is in place or removed: another create or open of
  // this path removes the file only when no one holds it.
  if (flock(fd, LOCK_EX) != 0) return errSecIO;
  {
    sqlite::Database db;
    if (int rc = db.open(temporary); rc != sqlite::kOk) return failed(rc);
    if (int rc = db.exec("PRAGMA synchronous = FULL; PRAGMA secure_delete = ON"); rc != sqlite::kOk)
      return failed(rc);
    Transaction transaction(db, Transaction::Kind::Write);
    if (int rc = transaction.begin(); rc != sqlite::kOk) return failed(rc);
    for (const auto& object : schema()) {
      if (object.name == "sqlite_sequence") continue;  // SQLite makes it with the first AUTOINCREMENT table
      if (int rc = db.exec(std::string(object.sql).c_str()); rc != sqlite::kOk) return failed(rc);
    }
    std::string pragmas = "PRAGMA application_id = " + std::to_string(static_cast<std::int32_t>(kApplicationId)) +
                          "; PRAGMA user_version = " + std::to_string(kFormatVersion);
    if (int rc = db.exec(pragmas.c_str()); rc != sqlite::kOk) return failed(rc);
    sqlite::Statement insert;
    if (int rc = insert.prepare(db,
                                "INSERT INTO header (id, format_version, keychain_id, kdf_algorithm, kdf_memory_kib, "
                                "kdf_iterations, kdf_parallelism, kdf_salt, password_check, wrapped_key, "
                                "header_digest, key_commitment) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        rc != sqlite::kOk)
      return failed(rc);
    insert.bindInt(1, header.formatVersion);
    insert.bindBlob(2, header.keychainId);
    insert.bindText(3, header.kdfAlgorithm);
    insert.bindInt(4, header.kdf.memoryKiB);
    insert.bindInt(5, header.kdf.iterations);
    insert.bindInt(6, header.kdf.parallelism);
    insert.bindBlob(7, header.salt);
    insert.bindBlob(8, header.passwordCheck);
    insert.bindBlob(9, header.wrappedKey);
    insert.bindBlob(10, header.digest);
    insert.bindBlob(11, header.keyCommitment);
    if (int rc = insert.step(); rc != sqlite::kDone) return failed(rc);
    insert = sqlite::Statement();
    // The set of no item, sealed, and no change yet.
    const Digest noItems{};
    Bytes sealedSet;
    if (!keys->seal(noItems, itemSetAssociatedData(kFormatVersion, keychainId), &sealedSet)) return errSecAllocate;
    if (int rc = insert.prepare(db, "INSERT INTO item_set (id, change_count, sealed_set) VALUES (1, 0, ?)");
        rc != sqlite::kOk)
      return failed(rc);
    insert.bindBlob(1, sealedSet);
    if (int rc = insert.step(); rc != sqlite::kDone) return failed(rc);
    insert = sqlite::Statement();
    if (int rc = transaction.commit(); rc != sqlite::kOk) return failed(rc);
    // WAL from here on; the mode is kept in the file.
    sqlite::Statement mode;
    if (int rc = mode.prepare(db, "PRAGMA journal_mode = WAL"); rc != sqlite::kOk) return failed(rc);
    if (int rc = mode.step(); rc != sqlite::kRow || mode.columnText(0) != "wal") return failed(rc);
  }
  if (!syncPath(temporary, O_RDONLY)) return errSecIO;

  // Moving into place happens under a lock on the folder, so two processes
  // creating the same keychain cannot both pass the check, and journal files a
  // deleted keychain left behind (which SQLite would replay into the new file)
  // are removed while nothing can have the new file open.
  const std::string folder = path.parent_path().empty() ? std::string(".") : path.parent_path().string();
  int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return errSecIO;
  struct FolderLock {
    int fd;
    ~FolderLock() { ::close(fd); }  // also drops the flock
  } folderLock{folderFd};
  if (flock(folderFd, LOCK_EX) != 0) return errSecIO;
  {
    base::MutexLock lock(mutex_);
    struct stat st {};
    if (db_.isOpen() || lstat(path_.c_str(), &st) == 0) return errSecDuplicateKeychain;
    for (const char* side : kSideFiles) ::unlink((path_ + side).c_str());
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return errSecDuplicateKeychain;
      if (errno != EINVAL && errno != ENOSYS) return errSecIO;
      // No RENAME_NOREPLACE on this file system: link() refuses to replace too.
      if (::link(temporary.c_str(), path_.c_str()) != 0) return errno == EEXIST ? errSecDuplicateKeychain : errSecIO;
      ::unlink(temporary.c_str());
    }
    cleanup.keep = true;
    // Closed before SQLite opens the file: closing any descriptor of a file
    // drops the process's POSIX locks on it, SQLite's among them.
    ::close(cleanup.lockFd);
    cleanup.lockFd = -1;
    fsync(folderFd);
    if (OSStatus status = openFile(); status != errSecSuccess) return status;
    keys_ = std::move(keys);
    keychainId_ = header.keychainId;
    headerDigest_ = header.digest;
    sourcesGaveWrongPassword_ = false;
    sourceProblem_.clear();
  }
  // The new keychain is unlocked: its key goes to the session cache as at an
  // unlock (unless the cache is off), so the next process needs no password
  // and no second derivation.
  sessionCache_.keep(header.keychainId, dataKey);
  return errSecSuccess;
}

OSStatus FileStore::destroy() {
  base::MutexLock lock(mutex_);
  struct stat st {};
  if (lstat(path_.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? errSecNoSuchKeychain : errSecIO;
  // Never delete a file that is not a keychain, whatever path was given.
  if (!S_ISREG(st.st_mode) || !hasKeychainApplicationId(path_)) return errSecInvalidKeychain;
  Header header;
  if (openFile() == errSecSuccess && readHeader(&header) == errSecSuccess) sessionCache_.forget(header.keychainId);
  closeFile();
  keys_.reset();
  if (::unlink(path_.c_str()) != 0) return errno == ENOENT ? errSecNoSuchKeychain : errSecIO;
  for (const char* side : kSideFiles) ::unlink((path_ + side).c_str());
  return errSecSuccess;
}

}  // namespace kelto::platform
