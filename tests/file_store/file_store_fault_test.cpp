// Writes that fail: a full file system, and I/O errors injected below SQLite.
// Each failed write answers a clear status and the items written before stay
// as they were.
#include "tests/file_store/file_store_test_support.h"

#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <map>

using namespace kelto;
using namespace kelto::testing;

namespace {

// ---- A SQLite VFS that forwards to the default one and fails writes on demand.

std::atomic<bool> failWrites{false};
// Set by FaultyVfsInstalled before it registers faultyVfs, because faultyOpen forwards through
// this pointer.
sqlite3_vfs* realVfs = nullptr;

// SQLite sees only base and hands it back as a sqlite3_file pointer. base must stay the first
// member, since realOf casts that pointer straight to FaultyFile.
struct FaultyFile {
  sqlite3_file base;
  sqlite3_file* real;  // follows this struct in the same allocation
};

sqlite3_file* realOf(sqlite3_file* file) { return reinterpret_cast<FaultyFile*>(file)->real; }

// The real file has no methods if its open failed before setting them, and then there is nothing
// to close.
int faultyClose(sqlite3_file* f) { return realOf(f)->pMethods ? realOf(f)->pMethods->xClose(realOf(f)) : SQLITE_OK; }
int faultyRead(sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return realOf(f)->pMethods->xRead(realOf(f), p, n, o); }
// failWrites is read on each call, so switching it also affects files that are already open. A
// failed write never reaches the real file, which keeps its bytes.
int faultyWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
  if (failWrites) return SQLITE_IOERR_WRITE;
  return realOf(f)->pMethods->xWrite(realOf(f), p, n, o);
}
int faultyTruncate(sqlite3_file* f, sqlite3_int64 n) {
  if (failWrites) return SQLITE_IOERR_TRUNCATE;
  return realOf(f)->pMethods->xTruncate(realOf(f), n);
}
int faultySync(sqlite3_file* f, int flags) {
  if (failWrites) return SQLITE_IOERR_FSYNC;
  return realOf(f)->pMethods->xSync(realOf(f), flags);
}
int faultyFileSize(sqlite3_file* f, sqlite3_int64* n) { return realOf(f)->pMethods->xFileSize(realOf(f), n); }
int faultyLock(sqlite3_file* f, int l) { return realOf(f)->pMethods->xLock(realOf(f), l); }
int faultyUnlock(sqlite3_file* f, int l) { return realOf(f)->pMethods->xUnlock(realOf(f), l); }
int faultyCheckReservedLock(sqlite3_file* f, int* r) { return realOf(f)->pMethods->xCheckReservedLock(realOf(f), r); }
int faultyFileControl(sqlite3_file* f, int op, void* a) { return realOf(f)->pMethods->xFileControl(realOf(f), op, a); }
int faultySectorSize(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int faultyDeviceCharacteristics(sqlite3_file* f) { return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f)); }
// The shared memory calls are forwarded whatever failWrites says. Only write, truncate and sync
// fail.
int faultyShmMap(sqlite3_file* f, int i, int s, int e, void volatile** p) {
  return realOf(f)->pMethods->xShmMap(realOf(f), i, s, e, p);
}
int faultyShmLock(sqlite3_file* f, int o, int n, int fl) { return realOf(f)->pMethods->xShmLock(realOf(f), o, n, fl); }
void faultyShmBarrier(sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); }
int faultyShmUnmap(sqlite3_file* f, int d) { return realOf(f)->pMethods->xShmUnmap(realOf(f), d); }

// Version 2 of the method table ends at xShmUnmap. The two null entries are the memory-mapped
// fetch calls of version 3, which SQLite does not use at this version.
const sqlite3_io_methods kFaultyMethods = {
    2, faultyClose, faultyRead, faultyWrite, faultyTruncate, faultySync, faultyFileSize, faultyLock, faultyUnlock,
    faultyCheckReservedLock, faultyFileControl, faultySectorSize, faultyDeviceCharacteristics, faultyShmMap,
    faultyShmLock, faultyShmBarrier, faultyShmUnmap, nullptr, nullptr};

int faultyOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* faulty = reinterpret_cast<FaultyFile*>(file);
  // faulty + 1 is the first byte after this struct, where szOsFile has reserved room for the real
  // VFS's own file object.
  faulty->real = reinterpret_cast<sqlite3_file*>(faulty + 1);
  faulty->base.pMethods = nullptr;
  // The real VFS is passed rather than the wrapper, so the real open finds its own pAppData.
  int rc = realVfs->xOpen(realVfs, name, faulty->real, flags, outFlags);
  // SQLite calls xClose after a failed open too if pMethods is set. Copying the real file's state
  // here gets a half-opened real file closed, and leaves one without methods alone.
  if (faulty->real->pMethods != nullptr) faulty->base.pMethods = &kFaultyMethods;
  return rc;
}

sqlite3_vfs faultyVfs;

// Installs the faulty VFS as the default for the life of the object.
class FaultyVfsInstalled {
 public:
  FaultyVfsInstalled() {
    realVfs = sqlite3_vfs_find(nullptr);
    // Starting from a copy keeps the real VFS's other entries, such as delete and access, so those
    // calls do not fail on demand.
    faultyVfs = *realVfs;
    faultyVfs.zName = "kelto-faulty";
    // SQLite allocates szOsFile bytes per file, so the size covers the wrapper and the real file
    // object behind it.
    faultyVfs.szOsFile = static_cast<int>(sizeof(FaultyFile)) + realVfs->szOsFile;
    faultyVfs.xOpen = faultyOpen;
    faultyVfs.pAppData = nullptr;
    // The 1 makes it the default VFS. A connection keeps the VFS it was opened with, so a keychain
    // must be opened after this to be affected.
    sqlite3_vfs_register(&faultyVfs, 1);
  }
  ~FaultyVfsInstalled() {
    // Clears the switch even when a failed ASSERT leaves the test early, so later tests start with
    // working writes.
    failWrites = false;
    sqlite3_vfs_unregister(&faultyVfs);
  }
};

// The number makes each secret distinct and the padding makes it large: secretOf(7) is 8 + 2000 =
// 2008 bytes.
std::string secretOf(int i) { return "secret-" + std::to_string(i) + std::string(2000, 'x'); }

}  // namespace

TEST(FileStoreFaults, InjectedWriteErrorsLeaveEarlierItems) {
  TempDir dir;
  const std::string path = dir.file("k.keychain");
  {
    SecKeychainRef ref = createTestKeychain(path, "pw");
    ASSERT_NE(ref, nullptr);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(addPassword(ref, "s", std::to_string(i), secretOf(i)), errSecSuccess);
    CFRelease(ref);
  }
  {
    FaultyVfsInstalled faulty;
    SecKeychainRef ref = openKeychain(path);  // connects through the faulty VFS
    ASSERT_EQ(unlockKeychain(ref, "pw"), errSecSuccess);
    SecKeychainItemRef item = nullptr;
    // The item is looked up while writes still work, so the modify and delete below have a
    // reference to act on.
    ASSERT_EQ(SecKeychainFindGenericPassword(ref, 1, "s", 1, "0", nullptr, nullptr, &item), errSecSuccess);

    failWrites = true;
    EXPECT_EQ(addPassword(ref, "s", "new", "p"), errSecIO);
    EXPECT_EQ(SecKeychainItemModifyContent(item, nullptr, 3, "new"), errSecIO);
    EXPECT_EQ(SecKeychainItemDelete(item), errSecIO);
    EXPECT_EQ(SecKeychainChangePassword(ref, 2, "pw", 3, "new"), errSecIO);
    // Reads still work while writes fail, and show nothing of the failed ones.
    EXPECT_EQ(findPassword(ref, "s", "0").secret, secretOf(0));
    EXPECT_EQ(findPassword(ref, "s", "new").status, errSecItemNotFound);

    failWrites = false;
    // Item 0 was the target of both the failed modify and the failed delete, so its old secret
    // shows that neither took effect.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(findPassword(ref, "s", std::to_string(i)).secret, secretOf(i));
    EXPECT_EQ(addPassword(ref, "s", "after", "p"), errSecSuccess);  // the store carries on
    CFRelease(item);
    CFRelease(ref);
  }
  // The faulty VFS is gone by now, so this open reads through the real one and sees what reached
  // the file.
  SecKeychainRef ref = openKeychain(path);
  ASSERT_EQ(unlockKeychain(ref, "pw"), errSecSuccess);  // the password did not change
  for (int i = 0; i < 3; ++i) EXPECT_EQ(findPassword(ref, "s", std::to_string(i)).secret, secretOf(i));
  EXPECT_EQ(findPassword(ref, "s", "after").secret, "p");
  CFRelease(ref);
  EXPECT_EQ(runSqlite(path, "PRAGMA integrity_check;"), "ok");
}

TEST(FileStoreFaults, FullFileSystemAnswersDiskFull) {
  TempDir dir;
  const std::string mountPoint = dir.file("small");
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
  // Mounting needs privileges a test run may lack, hence the skip. It returns before unmount
  // exists, so nothing is unmounted that was not mounted.
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=384k,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                 << "); the injected I/O errors above cover failing writes";
  // Declared after dir and so destroyed before it. MNT_DETACH lets the unmount succeed even if a
  // failed ASSERT left the keychain open.
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint};

  const std::string path = mountPoint + "/k.keychain";
  std::map<std::string, std::string> added;
  OSStatus failure = errSecSuccess;
  {
    SecKeychainRef ref = createTestKeychain(path, "pw");
    ASSERT_NE(ref, nullptr);
    // 1000 secrets of over 2000 bytes come to about 2 MB, far beyond 384k, so the loop is expected
    // to stop at a failed add. If it did not, failure would stay errSecSuccess and the check below
    // would report it.
    for (int i = 0; i < 1000; ++i) {
      OSStatus status = addPassword(ref, "s", std::to_string(i), secretOf(i));
      if (status != errSecSuccess) {
        failure = status;
        break;
      }
      added[std::to_string(i)] = secretOf(i);
    }
    EXPECT_EQ(failure, errSecDiskFull);
    // Guards against a file system that fills at once, which would leave the loops over added with
    // almost nothing to check.
    ASSERT_GT(added.size(), 5u);
    for (const auto& [account, secret] : added) EXPECT_EQ(findPassword(ref, "s", account).secret, secret) << account;
    CFRelease(ref);
  }
  SecKeychainRef ref = openKeychain(path);
  ASSERT_EQ(unlockKeychain(ref, "pw"), errSecSuccess);
  for (const auto& [account, secret] : added) EXPECT_EQ(findPassword(ref, "s", account).secret, secret) << account;
  // Accounts count up from 0, so the size of added names the one that failed: with 0 to 149
  // stored, it is "150".
  EXPECT_EQ(findPassword(ref, "s", std::to_string(added.size())).status, errSecItemNotFound);
  CFRelease(ref);
  EXPECT_EQ(runSqlite(path, "PRAGMA integrity_check;"), "ok");
}

// A version 1 file whose upgrade cannot be written still opens with its
// password and reads in full; it refuses writes until an unlock that can
// write upgrades it.
TEST(FileStoreFaults, VersionOneFileThatCannotBeUpgradedIsRead) {
  TempDir dir;
  const std::string path = dir.file("v1.keychain");
  // Works on a copy, since the last unlock below rewrites the file.
  writeFile(path, readFile(KELTO_V1_FIXTURE));
  // The format version and the wrapped key together show later whether a failed upgrade left any
  // trace.
  const std::string before = runSqlite(path, "PRAGMA user_version; SELECT hex(wrapped_key) FROM header;");
  {
    FaultyVfsInstalled faulty;
    // Set before the unlock, because the unlock is what attempts the upgrade.
    failWrites = true;
    SecKeychainRef ref = openKeychain(path);
    ASSERT_EQ(SecKeychainUnlock(ref, 13, "fuzz-password", true), errSecSuccess);
    EXPECT_EQ(findPassword(ref, "service-2", "account-2").secret, "secret number 2");
    KeltoKeychainInfo info{};
    ASSERT_EQ(KeltoKeychainGetInfo(ref, &info), errSecSuccess);
    EXPECT_EQ(info.formatVersion, 1u);
    // The status is errSecReadOnly, not the errSecIO that a failed write gives in the first test:
    // the old format itself is refused.
    EXPECT_EQ(addPassword(ref, "s", "new", "p"), errSecReadOnly);
    EXPECT_EQ(SecKeychainChangePassword(ref, 13, "fuzz-password", 3, "new"), errSecReadOnly);
    CFRelease(ref);
  }
  EXPECT_EQ(runSqlite(path, "PRAGMA user_version; SELECT hex(wrapped_key) FROM header;"), before);
  // The end of the block cleared failWrites, so this unlock can write the upgrade and the version
  // goes from 1 to 3.
  SecKeychainRef ref = openKeychain(path);
  ASSERT_EQ(SecKeychainUnlock(ref, 13, "fuzz-password", true), errSecSuccess);
  KeltoKeychainInfo info{};
  ASSERT_EQ(KeltoKeychainGetInfo(ref, &info), errSecSuccess);
  EXPECT_EQ(info.formatVersion, 3u);
  EXPECT_EQ(findPassword(ref, "service-2", "account-2").secret, "secret number 2");
  EXPECT_EQ(addPassword(ref, "s", "new", "p"), errSecSuccess);
  CFRelease(ref);
  EXPECT_EQ(runSqlite(path, "PRAGMA integrity_check;"), "ok");
}
