// Files a keychain depends on, by mode and owner: password files (one rule,
// one reason, for the library's password source and for kelto), where a
// keychain file may be (its owner, its folder), a keychain file open to
// others (a warning from kelto, mode 0600 again from the library), and empty
// passwords. The owner cases need root (to give a file to nobody) and skip
// without it.
#include "platform/default_keychains.h"
#include "platform/stores/file/file_store.h"
#include "tests/cli/kelto_runner.h"
#include "tests/file_store/file_store_test_support.h"
#include "tests/support/cheap_kdf.h"

#include <KeltoUtilities/KeychainServices.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kelto::platform {
namespace {

using clitest::Kelto;
using clitest::Result;
using testing::createTestKeychain;

constexpr char kPassword[] = "correct horse battery";
constexpr uid_t kNobody = 65534;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

class FilePermissionsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
    for (SecKeychainRef ref : refs_) CFRelease(ref);
  }

  // A keychain made by kelto (so this process has not opened it yet) in its
  // own folder under HOME, holding one item.
  std::string makeKeychain(const std::string& folder) {
    const std::string dir = kelto.home() + "/" + folder;
    mkdir(dir.c_str(), 0700);
    const std::string path = dir + "/k.keychain";
    std::vector<std::string> create{"--password-file", passwordFile(), "keychain", "create", path};
    for (auto& a : kelto::testing::cheapKdfArguments()) create.push_back(a);
    Result made = kelto.run(create);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    Result added = kelto.run({"-k", path, "--password-file", passwordFile(), "add", "-s", "site", "-a", "me"}, "s3");
    EXPECT_EQ(added.exitCode, 0) << added.err;
    return path;
  }

  std::string passwordFile() {
    if (passwordFile_.empty()) passwordFile_ = kelto.writeFile("password", std::string(kPassword) + "\n");
    return passwordFile_;
  }

  SecKeychainRef open(const std::string& path) {
    SecKeychainRef ref = nullptr;
    EXPECT_EQ(SecKeychainOpen(path.c_str(), &ref), errSecSuccess);
    refs_.push_back(ref);
    return ref;
  }

  Kelto kelto;

 private:
  std::string passwordFile_;
  std::vector<SecKeychainRef> refs_;
};

// One rule for password files, whoever reads them: the library's password
// source (KELTO_KEYCHAIN_PASSWORD_FILE) and kelto's --password-file refuse the
// same files, giving the same reason.
TEST_F(FilePermissionsTest, PasswordFilesOfEachModeAndOwner) {
  const std::string keychain = kelto.home() + "/sources.keychain";
  SecKeychainRef ref = createTestKeychain(keychain, kPassword);
  ASSERT_NE(ref, nullptr);
  CFRelease(ref);
  ref = open(keychain);
  std::shared_ptr<KeychainStore> store;
  ASSERT_EQ(storeOf(ref, &store), errSecSuccess);
  auto* file = dynamic_cast<FileStore*>(store.get());
  ASSERT_NE(file, nullptr);

  struct Case {
    unsigned mode;
    bool nobody;         // owned by nobody (root only)
    const char* reason;  // null: accepted
  };
  const Case cases[] = {
      {0600, false, nullptr},
      {0400, false, nullptr},
      {0700, false, nullptr},
      {0640, false, "is readable by group or others (mode 0640); make it private (chmod 600)"},
      {0604, false, "is readable by group or others (mode 0604); make it private (chmod 600)"},
      {0620, false, "is writable by group or others (mode 0620); make it private (chmod 600)"},
      {0602, false, "is writable by group or others (mode 0602); make it private (chmod 600)"},
      {0666, false, "is readable and writable by group or others (mode 0666); make it private (chmod 600)"},
      {0600, true, "is owned by another user (uid 65534); it must be yours (uid 0)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.nobody ? " nobody" : ""));
    if (c.nobody && geteuid() != 0) continue;  // only root can give a file away
    const std::string path = kelto.writeFile("pw-" + std::to_string(n++), std::string(kPassword) + "\n", c.mode);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (c.nobody) {
      ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    }

    ASSERT_EQ(SecKeychainLock(ref), errSecSuccess);
    setenv("KELTO_KEYCHAIN_PASSWORD_FILE", path.c_str(), 1);
    const OSStatus unlocked = SecKeychainUnlock(ref, 0, nullptr, false);
    Result tool = kelto.run({"-k", keychain, "--password-file", path, "find", "-s", "none"});
    if (c.reason == nullptr) {
      EXPECT_EQ(unlocked, errSecSuccess) << file->passwordSourceProblem();
      EXPECT_EQ(tool.exitCode, 3) << tool.err;  // unlocked, and no such item
      continue;
    }
    EXPECT_EQ(unlocked, errSecInteractionNotAllowed);
    EXPECT_EQ(file->passwordSourceProblem(),
              std::string("password file (KELTO_KEYCHAIN_PASSWORD_FILE): the password file ") + c.reason);
    EXPECT_EQ(tool.exitCode, 2);
    EXPECT_EQ(tool.err, "kelto: the password file \"" + path + "\" " + c.reason + "\n");
  }
}

// A keychain another user owns, or in a folder where others could replace
// it, is refused by the library (errSecInvalidKeychain) and by kelto with the
// reason; a sticky folder (like /tmp) is fine.
TEST_F(FilePermissionsTest, KeychainFilesAndFoldersOthersControl) {
  struct Case {
    const char* name;
    unsigned folderMode;
    bool folderToNobody, fileToNobody;
    const char* reason;  // in kelto's message; null: accepted
  };
  const Case cases[] = {
      {"private folder", 0700, false, false, nullptr},
      {"folder others may read", 0755, false, false, nullptr},
      {"sticky folder anyone may write", 01777, false, false, nullptr},
      {"folder anyone may write", 0777, false, false,
       "which group or others may write (mode 0777) without the sticky bit, so they could replace it"},
      {"folder the group may write", 0770, false, false,
       "which group or others may write (mode 0770) without the sticky bit"},
      {"folder of another user", 0755, true, false, "owned by another user (uid 65534), who could replace it"},
      {"file of another user", 0700, false, true, "is owned by another user (uid 65534); it must be yours (uid 0)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.folderToNobody || c.fileToNobody) && geteuid() != 0) continue;
    const std::string path = makeKeychain("case-" + std::to_string(n++));
    const std::string folder = path.substr(0, path.rfind('/'));
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    if (c.folderToNobody) {
      ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
    }
    if (c.fileToNobody) {
      ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    }

    SecKeychainRef ref = open(path);
    const OSStatus unlocked = SecKeychainUnlock(ref, static_cast<UInt32>(std::strlen(kPassword)), kPassword, true);
    Result tool = kelto.run({"-k", path, "--password-file", passwordFile(), "find", "-s", "site", "-w"});
    // And making a keychain beside it.
    OSStatus created = errSecSuccess;
    if (SecKeychainRef made = createTestKeychain(folder + "/new.keychain", kPassword, &created)) CFRelease(made);
    if (c.reason == nullptr) {
      EXPECT_EQ(unlocked, errSecSuccess);
      EXPECT_EQ(tool.exitCode, 0) << tool.err;
      EXPECT_EQ(tool.out, "s3");
      EXPECT_EQ(tool.err, "");
      continue;
    }
    EXPECT_EQ(unlocked, errSecInvalidKeychain);
    EXPECT_EQ(tool.exitCode, 1);
    EXPECT_NE(tool.err.find("kelto: cannot use keychain \"" + path + "\": the keychain "), std::string::npos)
        << tool.err;
    EXPECT_NE(tool.err.find(c.reason), std::string::npos) << tool.err;
    EXPECT_EQ(tool.out, "");
    if (!c.fileToNobody) {
      EXPECT_EQ(created, errSecInvalidKeychain);  // the folder is the problem
    }
  }
}

// A keychain file others may read: kelto warns and goes on; the library makes
// it (and its journal files) private again before it reads or writes.
TEST_F(FilePermissionsTest, AKeychainOpenToOthersIsMadePrivateAgain) {
  const std::string path = makeKeychain("open");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  Result tool = kelto.run({"-k", path, "--password-file", passwordFile(), "find", "-s", "site", "-w"});
  EXPECT_EQ(tool.exitCode, 0) << tool.err;
  EXPECT_EQ(tool.out, "s3");
  EXPECT_EQ(tool.err, "kelto: warning: the keychain \"" + path +
                          "\" is open to group or others (mode 0644); it is made private (chmod 600) as it is used\n");
  EXPECT_EQ(modeOf(path), 0600u);

  // The library alone, on a file and journal files left open to others.
  for (const char* side : {"", "-wal", "-shm"})
    if (access((path + side).c_str(), F_OK) == 0) {
      ASSERT_EQ(chmod((path + side).c_str(), 0664), 0);
    }
  SecKeychainRef ref = open(path);
  ASSERT_EQ(SecKeychainUnlock(ref, static_cast<UInt32>(std::strlen(kPassword)), kPassword, true), errSecSuccess);
  ASSERT_EQ(SecKeychainAddGenericPassword(ref, 4, "more", 2, "me", 1, "x", nullptr), errSecSuccess);
  for (const char* side : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(side);
    if (access((path + side).c_str(), F_OK) == 0) {
      EXPECT_EQ(modeOf(path + side), 0600u);
    }
  }
  Result quiet = kelto.run({"-k", path, "--password-file", passwordFile(), "find", "-s", "more", "-w"});
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, "x");
}

// An empty password would open the keychain from an empty setting or an empty
// line of input: the library refuses it when a keychain is made and when its
// password changes, and the keychain keeps its password.
TEST_F(FilePermissionsTest, EmptyPasswordsAreRefused) {
  const std::string path = kelto.home() + "/empty.keychain";
  KeltoKeychainCreateOptions options = kelto::testing::cheapKdf<KeltoKeychainCreateOptions>();
  SecKeychainRef ref = nullptr;
  EXPECT_EQ(KeltoKeychainCreateWithOptions(path.c_str(), 0, "", &options, &ref), errSecParam);
  EXPECT_EQ(SecKeychainCreate(path.c_str(), 0, nullptr, false, nullptr, &ref), errSecParam);
  EXPECT_EQ(ref, nullptr);
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // nothing made

  ref = createTestKeychain(path, kPassword);
  ASSERT_NE(ref, nullptr);
  std::vector<SecKeychainRef> refs_for_test_{ref};
  const auto length = static_cast<UInt32>(std::strlen(kPassword));
  EXPECT_EQ(SecKeychainChangePassword(ref, length, kPassword, 0, ""), errSecParam);
  EXPECT_EQ(SecKeychainChangePassword(ref, length, kPassword, 0, nullptr), errSecParam);
  ASSERT_EQ(SecKeychainLock(ref), errSecSuccess);
  EXPECT_EQ(SecKeychainUnlock(ref, 0, "", true), errSecAuthFailed);
  EXPECT_EQ(SecKeychainUnlock(ref, length, kPassword, true), errSecSuccess);
  for (SecKeychainRef r : refs_for_test_) CFRelease(r);
  refs_for_test_.clear();
}

}  // namespace
}  // namespace kelto::platform
