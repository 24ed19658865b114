// KeltoKeychainBackup: SQLite's online backup of an open file keychain. A
// backup taken while another process writes opens with the same password and
// holds the keychain at one moment (every item whole, the writer's adds a
// prefix of its order); it never replaces a file; other kinds refuse.
#include "tests/file_store/file_store_test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

using namespace kelto;
using namespace kelto::testing;

namespace {

constexpr int kWrites = 600;

// The writer's items a keychain holds: every one must have its own secret.
std::set<int> writtenIn(SecKeychainRef keychain, bool* whole) {
  std::set<int> found;
  *whole = true;
  for (int i = 0; i < kWrites; ++i) {
    Found item = findPassword(keychain, "writer", std::to_string(i));
    if (item.status == errSecItemNotFound) continue;
    if (item.status != errSecSuccess || item.secret != "secret " + std::to_string(i)) *whole = false;
    found.insert(i);
  }
  return found;
}

TEST(FileStoreBackup, ABackupWhileAnotherProcessWritesIsOneConsistentMoment) {
  TempDir dir;
  const std::string path = dir.file("live.keychain");
  SecKeychainRef ref = createTestKeychain(path, "pw");
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(addPassword(ref, "seed", "a", "first"), errSecSuccess);
  CFRelease(ref);  // no connection may cross fork()

  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    SecKeychainRef mine = openKeychain(path);
    if (unlockKeychain(mine, "pw") != errSecSuccess) _exit(2);
    for (int i = 0; i < kWrites; ++i)
      if (addPassword(mine, "writer", std::to_string(i), "secret " + std::to_string(i)) != errSecSuccess) _exit(3);
    CFRelease(mine);
    _exit(0);
  }

  SecKeychainRef keychain = openKeychain(path);
  ASSERT_NE(keychain, nullptr);
  std::vector<std::string> backups;
  for (int b = 0; b < 8; ++b) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    backups.push_back(dir.file("backup-" + std::to_string(b) + ".keychain"));
    // Locked in this process: the backup copies the file as it is.
    ASSERT_EQ(KeltoKeychainBackup(keychain, backups.back().c_str()), errSecSuccess) << b;
  }
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::size_t previous = 0, during = 0;
  for (const std::string& backup : backups) {
    SCOPED_TRACE(backup);
    EXPECT_EQ(modeOf(backup), 0600);
    EXPECT_EQ(runSqlite(backup, "PRAGMA integrity_check;"), "ok");
    SecKeychainRef copy = openKeychain(backup);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(unlockKeychain(copy, "wrong"), errSecAuthFailed);
    ASSERT_EQ(unlockKeychain(copy, "pw"), errSecSuccess);
    EXPECT_EQ(findPassword(copy, "seed", "a").secret, "first");
    bool whole = false;
    const std::set<int> held = writtenIn(copy, &whole);
    EXPECT_TRUE(whole);
    // One writer adds in order: a moment of the keychain holds a prefix.
    if (!held.empty()) {
      EXPECT_EQ(*held.rbegin() + 1, static_cast<int>(held.size()));
    }
    EXPECT_GE(held.size(), previous);
    previous = held.size();
    if (!held.empty() && held.size() < static_cast<std::size_t>(kWrites)) ++during;
    CFRelease(copy);
  }
  std::printf("backups: %zu of %zu taken while the writer was adding\n", during, backups.size());
  CFRelease(keychain);
}

TEST(FileStoreBackup, NeverReplacesAFileAndOnlyFileKeychainsBackUp) {
  TempDir dir;
  const std::string path = dir.file("k.keychain");
  SecKeychainRef ref = createTestKeychain(path, "pw");
  ASSERT_NE(ref, nullptr);
  const std::string taken = dir.file("taken");
  writeFile(taken, {'m', 'i', 'n', 'e'});
  EXPECT_EQ(KeltoKeychainBackup(ref, taken.c_str()), errSecDuplicateKeychain);
  EXPECT_EQ(readFile(taken), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(KeltoKeychainBackup(ref, dir.file("link").c_str()), errSecDuplicateKeychain);
  EXPECT_NE(access(dir.file("elsewhere").c_str(), F_OK), 0);
  EXPECT_EQ(KeltoKeychainBackup(ref, dir.file("no/such/folder/copy").c_str()), errSecParam);
  EXPECT_NE(std::string(KeltoLastErrorMessage()).find("the folder of the backup does not exist"), std::string::npos)
      << KeltoLastErrorMessage();
  EXPECT_EQ(KeltoKeychainBackup(ref, ""), errSecParam);
  EXPECT_EQ(KeltoLastStatus(), errSecParam);
  // Nothing is left beside the targets.
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".backup-"), std::string::npos) << e.path();
  CFRelease(ref);

  SecKeychainRef memory = nullptr;
  ASSERT_EQ(SecKeychainCreate("memory:backup-test", 2, "pw", false, nullptr, &memory), errSecSuccess);
  EXPECT_EQ(KeltoKeychainBackup(memory, dir.file("m.keychain").c_str()), errSecUnimplemented);
  CFRelease(memory);
}

}  // namespace
