// The file store: a backup of an open keychain through SQLite's online
// backup, a consistent copy of the database as one read transaction sees it
// (a file copy of a database in WAL mode could miss what the journal holds,
// or catch a write half done).
#include "platform/stores/file/file_store.h"

#include "platform/last_status.h"
#include "platform/stores/file/file_store_statements.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace kelto::platform {

using namespace filestore;

namespace {

OSStatus statusOfErrno(int error) {
  if (error == ENOSPC || error == EDQUOT) return errSecDiskFull;
  if (error == EACCES || error == EPERM || error == EROFS) return errSecReadOnly;
  if (error == ENOENT || error == ENOTDIR) {
    noteFailureDetail("the folder of the backup does not exist");
    return errSecParam;
  }
  return errSecIO;
}

}  // namespace

OSStatus FileStore::backup(const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty()) return errSecParam;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return errSecDuplicateKeychain;

  // A private file under a temporary name beside the target; moved into
  // place only once it is complete and on disk.
  std::uint8_t suffixBytes[6];
  if (!randomBytes(suffixBytes)) return errSecAllocate;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", suffixBytes[0], suffixBytes[1], suffixBytes[2],
                suffixBytes[3], suffixBytes[4], suffixBytes[5]);
  const std::string temporary = path + ".backup-" + suffix;
  int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return statusOfErrno(errno);
  fchmod(fd, 0600);  // whatever the umask
  ::close(fd);
  struct Cleanup {
    const std::string& path;
    bool keep = false;
    ~Cleanup() {
      if (keep) return;
      ::unlink(path.c_str());
      for (const char* side : {"-journal", "-wal", "-shm"}) ::unlink((path + side).c_str());
    }
  } cleanup{temporary};

  {
    sqlite::Database target;
    if (int rc = target.open(temporary); rc != sqlite::kOk) return failed(rc);
    if (int rc = target.exec("PRAGMA synchronous = FULL"); rc != sqlite::kOk) return failed(rc);
    base::MutexLock lock(mutex_);
    if (OSStatus status = openFile(); status != errSecSuccess) return status;
    sqlite3_backup* copy = sqlite3_backup_init(target.handle(), "main", db_.handle(), "main");
    if (copy == nullptr) return failed(sqlite3_errcode(target.handle()));
    // All pages in one step: one read transaction of the source, so the copy
    // is the keychain at one moment, whatever other processes write.
    int rc = sqlite3_backup_step(copy, -1);
    const int finished = sqlite3_backup_finish(copy);
    if (rc != SQLITE_DONE) return failed(rc == SQLITE_OK ? SQLITE_ERROR : rc);
    if (finished != SQLITE_OK) return failed(finished);
  }
  int sync = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
  if (sync < 0 || fsync(sync) != 0) {
    if (sync >= 0) ::close(sync);
    return errSecIO;
  }
  ::close(sync);

  // Never over a file that appeared meanwhile.
  if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return errSecDuplicateKeychain;
    if (errno != EINVAL && errno != ENOSYS) return statusOfErrno(errno);
    if (::link(temporary.c_str(), path.c_str()) != 0)
      return errno == EEXIST ? errSecDuplicateKeychain : statusOfErrno(errno);
    ::unlink(temporary.c_str());
  }
  cleanup.keep = true;
  const fs::path folder = fs::path(path).parent_path();
  int folderFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    fsync(folderFd);
    ::close(folderFd);
  }
  return errSecSuccess;
}

}  // namespace kelto::platform
