// The session cache of file keychains: once a keychain is unlocked, its key
// in the kernel keyring lets a second process (the built kelto) read it with
// no password source at all, until a lock, the idle timeout, or a switch that
// turns the cache off; and it never unlocks another keychain.
//
// Each test joins a new session keyring in SetUp; every process it starts
// inherits it, so tests never see each other's keys nor the developer's.
#include "tests/cli/kelto_runner.h"
#include "tests/support/cheap_kdf.h"

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>

#include <gtest/gtest.h>
#include <keyutils.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelto::sessioncachetest {
namespace {

using clitest::Kelto;
using clitest::Result;
using namespace std::chrono_literals;

constexpr char kKeyctl[] = "/usr/bin/keyctl";
constexpr char kPassword[] = "correct horse battery";
constexpr char kService[] = "example.org";
constexpr char kSecret[] = "hunter2";
constexpr char kDescriptionPrefix[] = "KeltoUtilities:file-keychain:";
constexpr char kKeyringName[] = "KeltoUtilities:session-cache";
// The cache's keyring: possessor view, read, write, setattr; user view, search.
constexpr char kKeyringPermissions[] = "0x27090000";
// Each key: possessor view, read, write, search, setattr; user view, search.
constexpr char kKeyPermissions[] = "0x2f090000";

// A key linked in the session keyring, as `keyctl rdescribe` shows it.
struct SessionKey {
  std::string serial, type, uid, perm, description;
};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The identity in a keychain file's header, as bytes.
std::string keychainId(const std::string& path) {
  sqlite3* db = nullptr;
  std::string id;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT keychain_id FROM header", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      id.assign(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return id;
}

std::string hex(const std::string& bytes) {
  std::string out;
  char digits[3];
  for (unsigned char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    out += digits;
  }
  return out;
}

class SessionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kKeyctl, X_OK) != 0) GTEST_SKIP() << "keyctl (Debian keyutils) is not installed";
    if (keyctl_join_session_keyring(nullptr) < 0)
      GTEST_SKIP() << "the kernel keyring cannot be used here (" << std::strerror(errno)
                   << "): unlocking falls back to the password and there is no cache to test";
    // The test programs start with the cache off (tests/support/session_cache_off.cpp).
    setenv("KELTO_SESSION_CACHE", "1", 1);
    unsetenv("KELTO_SESSION_CACHE_TIMEOUT");
    kelto.setenv("KELTO_SESSION_CACHE", "1");
    passwordFile = kelto.writeFile("password", std::string(kPassword) + "\n");
  }

  void TearDown() override { closeKeychains(); }

  // Lets go of every keychain this process opened, so their files are
  // closed and complete (SQLite folds the journal back in).
  void closeKeychains() {
    for (SecKeychainRef ref : refs_) CFRelease(ref);
    refs_.clear();
  }

  // Moves a keychain file, with its journal files, over whatever is at `to`.
  void moveKeychain(const std::string& from, const std::string& to) {
    closeKeychains();
    for (const char* side : {"", "-wal", "-shm"}) {
      std::remove((to + side).c_str());
      std::rename((from + side).c_str(), (to + side).c_str());
    }
  }

  // A file keychain made through the library, holding one item, locked in
  // this process; the cache does not hold its key (creating fills it, the lock
  // empties it).
  std::string makeKeychain(const std::string& name, SecKeychainRef* handle = nullptr) {
    const std::string path = kelto.home() + "/" + name;
    KeltoKeychainCreateOptions options = kelto::testing::cheapKdf<KeltoKeychainCreateOptions>();
    SecKeychainRef ref = nullptr;
    EXPECT_EQ(KeltoKeychainCreateWithOptions(path.c_str(), passwordLength(), kPassword, &options, &ref), errSecSuccess);
    EXPECT_EQ(SecKeychainAddGenericPassword(ref, std::strlen(kService), kService, 5, "alice", std::strlen(kSecret),
                                            kSecret, nullptr),
              errSecSuccess);
    EXPECT_EQ(SecKeychainLock(ref), errSecSuccess);
    refs_.push_back(ref);
    if (handle != nullptr) *handle = ref;
    return path;
  }

  SecKeychainRef open(const std::string& path) {
    SecKeychainRef ref = nullptr;
    EXPECT_EQ(SecKeychainOpen(path.c_str(), &ref), errSecSuccess);
    refs_.push_back(ref);
    return ref;
  }

  static UInt32 passwordLength() { return static_cast<UInt32>(std::strlen(kPassword)); }

  static OSStatus unlockWithPassword(SecKeychainRef ref, const KeltoKeychainUnlockOptions* options = nullptr) {
    return KeltoKeychainUnlockWithOptions(ref, passwordLength(), kPassword, true, options);
  }

  // kelto printing the item's secret with no password source at all.
  Result readWithoutPassword(const std::string& path) const {
    return kelto.run({"-k", path, "find", "-s", kService, "-w"});
  }

  Result readWithPassword(const std::string& path, std::vector<std::string> options = {}) const {
    std::vector<std::string> args{"-k", path, "--password-file", passwordFile};
    args.insert(args.end(), options.begin(), options.end());
    for (const char* word : {"find", "-s", kService, "-w"}) args.emplace_back(word);
    return kelto.run(args);
  }

  std::string infoText(const std::string& path) const {
    Result info = kelto.run({"-k", path, "keychain", "info"});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    return info.out;
  }

  // Every key linked directly in a keyring, whatever its owner or type.
  std::vector<SessionKey> keysIn(const std::string& keyring) const {
    Result list = kelto.runProgram({kKeyctl, "rlist", keyring});
    std::vector<SessionKey> keys;
    if (list.exitCode != 0) return keys;
    for (const std::string& serial : split(trimmed(list.out), ' ')) {
      if (serial.empty()) continue;
      Result described = kelto.runProgram({kKeyctl, "rdescribe", serial});
      SessionKey key;
      key.serial = serial;
      std::vector<std::string> fields = split(trimmed(described.out), ';');
      if (described.exitCode == 0 && fields.size() >= 5) {
        key = {serial, fields[0], fields[1], fields[3], fields[4]};
      } else {
        key.description = "(cannot be described: " + trimmed(described.err) + ")";  // expired or revoked
      }
      keys.push_back(key);
    }
    return keys;
  }

  // The serial of the cache's own keyring in the session keyring, or empty.
  std::string cacheKeyring() const {
    for (const SessionKey& key : keysIn("@s"))
      if (key.type == "keyring" && key.description == kKeyringName) return key.serial;
    return {};
  }

  // Every key the cache's keyring holds (none when there is no such keyring).
  std::vector<SessionKey> sessionKeys() const {
    const std::string keyring = cacheKeyring();
    return keyring.empty() ? std::vector<SessionKey>{} : keysIn(keyring);
  }

  // Whether the cache's keyring holds a live key with this description.
  bool sessionHolds(const std::string& description) const {
    const std::string keyring = cacheKeyring();
    return !keyring.empty() && kelto.runProgram({kKeyctl, "search", keyring, "user", description}).exitCode == 0;
  }

  static std::string descriptionOf(const std::string& path) {
    return kDescriptionPrefix + hex(keychainId(path));
  }

  // Puts a key with this description and payload in `keyring` (by default
  // the cache's own, made as the library makes it), with these permissions
  // (by default the library's); its serial.
  std::string plant(const std::string& description, const std::string& payload, std::string keyring = {},
                    const char* permissions = kKeyPermissions) const {
    if (keyring.empty()) keyring = cacheKeyring();
    if (keyring.empty()) {
      Result made = kelto.runProgram({kKeyctl, "newring", kKeyringName, "@s"});
      EXPECT_EQ(made.exitCode, 0) << made.err;
      keyring = trimmed(made.out);
      EXPECT_EQ(kelto.runProgram({kKeyctl, "setperm", keyring, kKeyringPermissions}).exitCode, 0);
    }
    Result added = kelto.runProgram({kKeyctl, "padd", "user", description, keyring}, payload);
    EXPECT_EQ(added.exitCode, 0) << added.err;
    const std::string serial = trimmed(added.out);
    Result set = kelto.runProgram({kKeyctl, "setperm", serial, permissions});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    return serial;
  }

  // The payload of a key, as its possessor reads it.
  std::string payloadOf(const std::string& serial) const {
    Result read = kelto.runProgram({kKeyctl, "pipe", serial});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    return read.out;
  }

  Kelto kelto;
  std::string passwordFile;

 private:
  std::vector<SecKeychainRef> refs_;
};

TEST_F(SessionCacheTest, AnotherProcessReadsAnUnlockedKeychainWithoutAPassword) {
  SecKeychainRef ref = nullptr;
  const std::string path = makeKeychain("login.keychain", &ref);
  Result before = readWithoutPassword(path);
  EXPECT_EQ(before.exitCode, 4) << before.out << before.err;
  EXPECT_TRUE(sessionKeys().empty());

  ASSERT_EQ(unlockWithPassword(ref), errSecSuccess);
  std::vector<SessionKey> keys = sessionKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].type, "user");
  EXPECT_EQ(keys[0].description, descriptionOf(path));
  EXPECT_EQ(keys[0].uid, std::to_string(getuid()));
  // The possessor may view, read, write, search and time it out; the user
  // only view and search; group and others nothing.
  EXPECT_EQ(keys[0].perm, "2f090000");
  // In a keyring of the cache's own, which only the user may search into,
  // linked directly in the session keyring and nowhere else.
  std::vector<SessionKey> inSession = keysIn("@s");
  ASSERT_EQ(inSession.size(), 1u);
  EXPECT_EQ(inSession[0].type, "keyring");
  EXPECT_EQ(inSession[0].description, kKeyringName);
  EXPECT_EQ(inSession[0].uid, std::to_string(getuid()));
  EXPECT_EQ(inSession[0].perm, "27090000");

  Result read = readWithoutPassword(path);
  EXPECT_EQ(read.exitCode, 0) << read.err;
  EXPECT_EQ(read.out, std::string(kSecret));  // find -w: no line feed into a pipe
  EXPECT_EQ(read.err, "");

  // The key belongs to the keychain, not to its path.
  const std::string moved = kelto.home() + "/moved.keychain";
  moveKeychain(path, moved);
  Result readMoved = readWithoutPassword(moved);
  EXPECT_EQ(readMoved.exitCode, 0) << readMoved.err;
  EXPECT_EQ(readMoved.out, std::string(kSecret));  // find -w: no line feed into a pipe
}

TEST_F(SessionCacheTest, KeltoUnlockAndFirstUseFillItAndLockFromAnyProcessClearsIt) {
  const std::string path = makeKeychain("login.keychain");
  // The first command that needs the key keeps it.
  Result first = readWithPassword(path);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  Result read = readWithoutPassword(path);
  EXPECT_EQ(read.exitCode, 0) << read.err;
  EXPECT_NE(infoText(path).find("\nsession cache:   holds the key (idle timeout 600 s)\n"), std::string::npos)
      << infoText(path);
  Result json = kelto.run({"-k", path, "keychain", "info", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out)["sessionCache"],
            (nlohmann::json{{"state", "holds-key"}, {"timeoutSeconds", 600}}));

  Result lock = kelto.run({"-k", path, "keychain", "lock"});
  ASSERT_EQ(lock.exitCode, 0) << lock.err;
  EXPECT_TRUE(sessionKeys().empty());
  EXPECT_EQ(readWithoutPassword(path).exitCode, 4);
  EXPECT_NE(infoText(path).find("\nsession cache:   empty (idle timeout 600 s)\n"), std::string::npos);

  Result unlock = kelto.run({"-k", path, "--password-file", passwordFile, "keychain", "unlock"});
  ASSERT_EQ(unlock.exitCode, 0) << unlock.err;
  read = readWithoutPassword(path);
  EXPECT_EQ(read.exitCode, 0) << read.err;

  // A lock through the library, in a process that never unlocked the
  // keychain, locks it for the whole session too.
  ASSERT_EQ(SecKeychainLock(open(path)), errSecSuccess);
  EXPECT_TRUE(sessionKeys().empty());
  EXPECT_EQ(readWithoutPassword(path).exitCode, 4);
}

TEST_F(SessionCacheTest, CreatingAKeychainKeepsItsKeyUnlessTheCacheIsOff) {
  // Through the library: the new keychain's key is there at once.
  const std::string path = kelto.home() + "/created.keychain";
  KeltoKeychainCreateOptions options = kelto::testing::cheapKdf<KeltoKeychainCreateOptions>();
  SecKeychainRef ref = nullptr;
  ASSERT_EQ(KeltoKeychainCreateWithOptions(path.c_str(), passwordLength(), kPassword, &options, &ref), errSecSuccess);
  KeltoRef<SecKeychainRef> held(ref);
  EXPECT_EQ(sessionKeys().size(), 1u);
  // Through kelto: a script's create, then a plain add with no password.
  const std::string made = kelto.home() + "/made.keychain";
  std::vector<std::string> create{"--password-file", passwordFile, "keychain", "create", made};
  for (auto& a : kelto::testing::cheapKdfArguments()) create.push_back(a);
  Result created = kelto.run(create);
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_EQ(sessionKeys().size(), 2u);
  Result added = kelto.run({"-k", made, "add", "-s", kService, "-a", "alice"}, kSecret);
  EXPECT_EQ(added.exitCode, 0) << added.err;
  EXPECT_EQ(readWithoutPassword(made).out, std::string(kSecret));
  ASSERT_EQ(kelto.run({"keychain", "lock", "--all"}).exitCode, 0);

  // Off: nothing is kept.
  for (const std::vector<std::string>& off :
       {std::vector<std::string>{"--no-session-cache"}, std::vector<std::string>{}}) {
    if (off.empty()) kelto.setenv("KELTO_SESSION_CACHE", "0");
    const std::string other = kelto.home() + "/off-" + std::to_string(off.size()) + ".keychain";
    std::vector<std::string> args{"--password-file", passwordFile};
    args.insert(args.end(), off.begin(), off.end());
    for (const char* word : {"keychain", "create"}) args.emplace_back(word);
    args.push_back(other);
    for (auto& a : kelto::testing::cheapKdfArguments()) args.push_back(a);
    Result result = kelto.run(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(sessionKeys().empty());
    kelto.setenv("KELTO_SESSION_CACHE", "1");
  }
}

TEST_F(SessionCacheTest, TheKeyLastsItsIdleTimeoutFromItsLastUse) {
  SecKeychainRef refreshedRef = nullptr, shortenedRef = nullptr, unusedRef = nullptr;
  const std::string refreshed = makeKeychain("refreshed.keychain", &refreshedRef);
  const std::string shortened = makeKeychain("shortened.keychain", &shortenedRef);
  const std::string unused = makeKeychain("unused.keychain", &unusedRef);
  // The kernel counts whole seconds: a timeout of 3 s lasts more than 2 s.
  setenv("KELTO_SESSION_CACHE_TIMEOUT", "3", 1);
  ASSERT_EQ(unlockWithPassword(refreshedRef), errSecSuccess);
  ASSERT_EQ(unlockWithPassword(unusedRef), errSecSuccess);
  const auto filled = std::chrono::steady_clock::now();
  setenv("KELTO_SESSION_CACHE_TIMEOUT", "600", 1);
  ASSERT_EQ(unlockWithPassword(shortenedRef), errSecSuccess);

  // Each use sets the timeout again, to the setting of the process using it.
  kelto.setenv("KELTO_SESSION_CACHE_TIMEOUT", "600");
  ASSERT_EQ(readWithoutPassword(refreshed).exitCode, 0);
  kelto.setenv("KELTO_SESSION_CACHE_TIMEOUT", "2");
  ASSERT_EQ(readWithoutPassword(shortened).exitCode, 0);
  const auto shortenedAt = std::chrono::steady_clock::now();
  kelto.unsetenv("KELTO_SESSION_CACHE_TIMEOUT");

  std::this_thread::sleep_until(std::max(filled + 3300ms, shortenedAt + 2300ms));
  EXPECT_FALSE(sessionHolds(descriptionOf(unused)));
  EXPECT_FALSE(sessionHolds(descriptionOf(shortened)));
  EXPECT_TRUE(sessionHolds(descriptionOf(refreshed)));
  EXPECT_EQ(readWithoutPassword(unused).exitCode, 4);
  EXPECT_EQ(readWithoutPassword(shortened).exitCode, 4);
  Result read = readWithoutPassword(refreshed);
  EXPECT_EQ(read.exitCode, 0) << read.err;

  // A key that timed out is kept again by the next unlock.
  ASSERT_EQ(SecKeychainLock(unusedRef), errSecSuccess);
  ASSERT_EQ(unlockWithPassword(unusedRef), errSecSuccess);
  read = readWithoutPassword(unused);
  EXPECT_EQ(read.exitCode, 0) << read.err;
}

TEST_F(SessionCacheTest, AnotherKeychainAtTheSamePathIsNotUnlockedByTheKey) {
  SecKeychainRef ref = nullptr;
  const std::string path = makeKeychain("login.keychain", &ref);
  ASSERT_EQ(unlockWithPassword(ref), errSecSuccess);
  const std::string original = descriptionOf(path);
  const std::string other = makeKeychain("other.keychain");
  ASSERT_NE(descriptionOf(other), original);

  moveKeychain(other, path);  // replaces the unlocked keychain's file
  Result read = readWithoutPassword(path);
  EXPECT_EQ(read.exitCode, 4) << read.out << read.err;
  EXPECT_EQ(read.out, "");
  EXPECT_TRUE(sessionHolds(original));  // still there for the keychain it belongs to

  read = readWithPassword(path);
  EXPECT_EQ(read.exitCode, 0) << read.err;
  EXPECT_EQ(sessionKeys().size(), 2u);
}

// Keys under a keychain's description that are not its key: each is left
// unused (the keychain stays locked, nothing is misread), and the password
// still unlocks the keychain and replaces the key.
TEST_F(SessionCacheTest, AKeyThatIsNotTheKeychainsIsNeverUsed) {
  const std::string key32(32, '\x5a');
  struct Case {
    const char* name;
    std::string (*payload)(const std::string& id, const std::string& key);
  };
  const Case cases[] = {
      {"too short", [](const std::string& id, const std::string&) { return "KLTK\x01" + id; }},
      {"too long", [](const std::string& id, const std::string& key) { return "KLTK\x01" + id + key + "x"; }},
      {"another magic", [](const std::string& id, const std::string& key) { return "KLTX\x01" + id + key; }},
      {"another version", [](const std::string& id, const std::string& key) { return "KLTK\x02" + id + key; }},
      {"another identity",
       [](const std::string& id, const std::string& key) { return "KLTK\x01" + std::string(id.rbegin(), id.rend()) + key; }},
      {"a wrong data key", [](const std::string& id, const std::string& key) { return "KLTK\x01" + id + key; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = makeKeychain("planted-" + std::to_string(n++) + ".keychain");
    const std::string description = descriptionOf(path);
    plant(description, c.payload(keychainId(path), key32));

    Result read = readWithoutPassword(path);
    EXPECT_EQ(read.exitCode, 4) << read.out << read.err;
    EXPECT_EQ(read.out, "");
    read = readWithPassword(path);
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, std::string(kSecret));  // find -w: no line feed into a pipe
    read = readWithoutPassword(path);
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, std::string(kSecret));  // find -w: no line feed into a pipe
  }
}

// The keychain's true key, planted where the cache does not keep keys, is
// never taken from there: the user keyring (which any process of the user,
// in any session, may write, and which pam_keyinit links into the session
// keyring), the session keyring itself, the cache's keyring with other
// permissions, and a keyring of the cache's name that another user owns.
TEST_F(SessionCacheTest, TheRightKeyOutsideTheCachesOwnKeyringIsNeverUsed) {
  SecKeychainRef ref = nullptr;
  const std::string path = makeKeychain("login.keychain", &ref);
  ASSERT_EQ(unlockWithPassword(ref), errSecSuccess);
  std::vector<SessionKey> kept = sessionKeys();
  ASSERT_EQ(kept.size(), 1u);
  const std::string payload = payloadOf(kept[0].serial);
  ASSERT_EQ(payload.size(), 4u + 1 + 16 + 32);
  ASSERT_EQ(SecKeychainLock(ref), errSecSuccess);
  ASSERT_TRUE(sessionKeys().empty());
  const std::string description = descriptionOf(path);
  ASSERT_EQ(kelto.runProgram({kKeyctl, "link", "@u", "@s"}).exitCode, 0);

  struct Planted {
    std::string serial, keyring;
  };
  enum class Where { UserKeyring, SessionKeyring, WiderPermissions, AnotherUsersKeyring };
  auto plantAt = [&](Where where) -> Planted {
    switch (where) {
      case Where::UserKeyring: return {plant(description, payload, "@u"), "@u"};
      case Where::SessionKeyring: return {plant(description, payload, "@s"), "@s"};
      case Where::WiderPermissions: return {plant(description, payload, {}, "0x2f0b0000"), cacheKeyring()};
      case Where::AnotherUsersKeyring: {
        const std::string ring = trimmed(kelto.runProgram({kKeyctl, "newring", kKeyringName, "@s"}).out);
        const std::string serial = plant(description, payload, ring);
        EXPECT_EQ(kelto.runProgram({kKeyctl, "setperm", ring, kKeyringPermissions}).exitCode, 0);
        EXPECT_EQ(kelto.runProgram({kKeyctl, "chown", ring, "65534"}).exitCode, 0);
        return {serial, ring};
      }
    }
    return {};
  };
  struct Case {
    const char* name;
    bool needsRoot;
    Where where;
  };
  const Case cases[] = {
      {"the user keyring", false, Where::UserKeyring},
      {"the session keyring itself", false, Where::SessionKeyring},
      {"the cache's keyring, readable by the user", false, Where::WiderPermissions},
      {"a keyring of the cache's name owned by another user", true, Where::AnotherUsersKeyring},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) continue;
    const Planted planted = plantAt(c.where);
    Result read = readWithoutPassword(path);
    EXPECT_EQ(read.exitCode, 4) << read.out << read.err;
    EXPECT_EQ(read.out, "");
    KeltoSessionCacheStatus status{};
    ASSERT_EQ(KeltoKeychainGetSessionCacheStatus(ref, &status), errSecSuccess);
    EXPECT_EQ(status.state, kKeltoSessionCacheEmpty);
    // The user keyring outlives the test: nothing is left there.
    kelto.runProgram({kKeyctl, "revoke", planted.serial});
    kelto.runProgram({kKeyctl, "unlink", planted.serial, planted.keyring});
  }
  kelto.runProgram({kKeyctl, "unlink", "@u", "@s"});
  // The password still unlocks it, and the key goes where it belongs.
  Result read = readWithPassword(path);
  EXPECT_EQ(read.exitCode, 0) << read.err;
  EXPECT_EQ(sessionKeys().size(), 1u);
}

// Reading a cached key needs the same user *and* the same session: a process
// of the user in another session (cron, another login) is not its possessor,
// and a process of another user that inherited this session keyring (su
// without pam_keyinit, setpriv) cannot search the cache's keyring.
TEST_F(SessionCacheTest, OnlyTheSameUserInTheSameSessionReadsTheKey) {
  SecKeychainRef ref = nullptr;
  const std::string path = makeKeychain("login.keychain", &ref);
  ASSERT_EQ(unlockWithPassword(ref), errSecSuccess);
  std::vector<SessionKey> kept = sessionKeys();
  ASSERT_EQ(kept.size(), 1u);
  const std::string serial = kept[0].serial, description = descriptionOf(path);

  EXPECT_EQ(kelto.runProgram({kKeyctl, "pipe", serial}).exitCode, 0);  // this session, this user
  Result otherSession = kelto.runProgram({kKeyctl, "session", "-", kKeyctl, "pipe", serial});
  EXPECT_NE(otherSession.exitCode, 0) << otherSession.out;
  EXPECT_EQ(otherSession.out, "");

  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "another user needs root and setpriv";
  const std::vector<std::string> asNobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto runAsNobody = [&](std::vector<std::string> command) {
    command.insert(command.begin(), asNobody.begin(), asNobody.end());
    return kelto.runProgram(command);
  };
  Result otherUser = runAsNobody({kKeyctl, "pipe", serial});
  EXPECT_NE(otherUser.exitCode, 0);
  EXPECT_EQ(otherUser.out.size(), 0u);  // not one byte of the key
  EXPECT_NE(runAsNobody({kKeyctl, "search", "@s", "user", description}).exitCode, 0);
  EXPECT_NE(runAsNobody({kKeyctl, "pipe", cacheKeyring()}).exitCode, 0);
  // The key is still there for its user.
  EXPECT_EQ(readWithoutPassword(path).exitCode, 0);
}

// `kelto keychain lock --all` drops every key the session holds for the user,
// that of a keychain whose header is damaged too.
TEST_F(SessionCacheTest, LockAllDropsEveryKeyEvenOfADamagedKeychain) {
  const std::string good = makeKeychain("good.keychain");
  const std::string damaged = makeKeychain("damaged.keychain");
  ASSERT_EQ(readWithPassword(good).exitCode, 0);
  ASSERT_EQ(readWithPassword(damaged).exitCode, 0);
  ASSERT_EQ(sessionKeys().size(), 2u);
  closeKeychains();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(damaged.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "UPDATE header SET kdf_salt = zeroblob(16)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  // A key as earlier versions kept it, directly in the session keyring: never
  // used, and dropped too.
  const std::string earlier = plant(descriptionOf(good), std::string(53, 'x'), "@s", "0x2f000000");

  Result usage = kelto.run({"keychain", "lock", "--all", good});
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_EQ(sessionKeys().size(), 2u);
  Result all = kelto.run({"keychain", "lock", "--all"});
  EXPECT_EQ(all.exitCode, 0) << all.err;
  EXPECT_EQ(all.out + all.err, "");
  EXPECT_TRUE(sessionKeys().empty());
  EXPECT_EQ(keysIn("@s").size(), 1u);  // the cache's keyring, empty
  EXPECT_EQ(readWithoutPassword(good).exitCode, 4);
  // Nothing held: still fine.
  EXPECT_EQ(kelto.run({"keychain", "lock", "--all"}).exitCode, 0);
  EXPECT_EQ(KeltoSessionCacheDropAll(), errSecSuccess);
}

// Each switch that turns the cache off drops a key the session already holds
// for the keychain it looks at, whatever the command.
TEST_F(SessionCacheTest, EachSwitchDropsAKeyTheSessionHolds) {
  struct Case {
    const char* name;
    const char* cacheSetting;          // KELTO_SESSION_CACHE for the command
    std::vector<std::string> command;  // after -k PATH --password-file FILE
  };
  const Case cases[] = {
      {"--no-session-cache keychain info", "1", {"--no-session-cache", "keychain", "info"}},
      {"--no-session-cache find", "1", {"--no-session-cache", "find", "-s", kService}},
      {"KELTO_SESSION_CACHE=0 keychain info", "0", {"keychain", "info"}},
      {"KELTO_SESSION_CACHE=0 find", "0", {"find", "-s", kService}},
      {"KELTO_SESSION_CACHE=0 keychain unlock", "0", {"keychain", "unlock"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = makeKeychain("switch-" + std::to_string(n++) + ".keychain");
    ASSERT_EQ(readWithPassword(path).exitCode, 0);
    ASSERT_TRUE(sessionHolds(descriptionOf(path)));
    kelto.setenv("KELTO_SESSION_CACHE", c.cacheSetting);
    std::vector<std::string> args{"-k", path, "--password-file", passwordFile};
    args.insert(args.end(), c.command.begin(), c.command.end());
    Result ran = kelto.run(args);
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    EXPECT_FALSE(sessionHolds(descriptionOf(path)));
    kelto.setenv("KELTO_SESSION_CACHE", "1");
    EXPECT_EQ(readWithoutPassword(path).exitCode, 4);
  }

  // In the library: the setting, seen by an unlock from the sources.
  SecKeychainRef ref = nullptr;
  const std::string path = makeKeychain("library.keychain", &ref);
  ASSERT_EQ(readWithPassword(path).exitCode, 0);
  ASSERT_TRUE(sessionHolds(descriptionOf(path)));
  setenv("KELTO_SESSION_CACHE", "0", 1);
  EXPECT_EQ(SecKeychainUnlock(ref, 0, nullptr, false), errSecInteractionNotAllowed);
  EXPECT_FALSE(sessionHolds(descriptionOf(path)));
  setenv("KELTO_SESSION_CACHE", "1", 1);
}

// With nothing sealed in the keychain to try a key on, only the header's key
// commitment tells a planted key from the keychain's: the add that follows
// is refused, not sealed under the planter's key.
TEST_F(SessionCacheTest, APlantedKeyDoesNotUnlockAnEmptyKeychain) {
  SecKeychainRef ref = nullptr;
  const std::string path = makeKeychain("planted-empty.keychain", &ref);
  ASSERT_EQ(unlockWithPassword(ref), errSecSuccess);
  SecKeychainItemRef item = nullptr;
  ASSERT_EQ(SecKeychainFindGenericPassword(ref, std::strlen(kService), kService, 5, "alice", nullptr, nullptr, &item),
            errSecSuccess);
  ASSERT_EQ(SecKeychainItemDelete(item), errSecSuccess);
  CFRelease(item);
  ASSERT_EQ(SecKeychainLock(ref), errSecSuccess);
  plant(descriptionOf(path), "KLTK\x01" + keychainId(path) + std::string(32, '\x5a'));

  Result added = kelto.run({"-k", path, "add", "-s", kService, "-a", "mallory"}, "planted\n");
  EXPECT_NE(added.exitCode, 0) << added.out << added.err;
  EXPECT_FALSE(sessionHolds(descriptionOf(path)));  // the planted key was dropped
  closeKeychains();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM items", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 0);  // nothing was added
  sqlite3_finalize(count);
  sqlite3_close(db);
}

TEST_F(SessionCacheTest, TurnedOffNothingIsKeptInTheKeyring) {
  struct Case {
    const char* name;
    const char* variable;  // set for kelto, or null
    const char* value;
    std::vector<std::string> options;
    const char* infoLine;  // `keychain info` with the same setting
  };
  const char* const badSetting =
      "session cache:   off (KELTO_SESSION_CACHE or KELTO_SESSION_CACHE_TIMEOUT is not understood)\n";
  const Case cases[] = {
      {"KELTO_SESSION_CACHE=0", "KELTO_SESSION_CACHE", "0", {}, "session cache:   off\n"},
      {"KELTO_SESSION_CACHE=off", "KELTO_SESSION_CACHE", "off", {}, "session cache:   off\n"},
      {"--no-session-cache", nullptr, nullptr, {"--no-session-cache"}, "session cache:   empty (idle timeout 600 s)\n"},
      {"KELTO_SESSION_CACHE=maybe", "KELTO_SESSION_CACHE", "maybe", {}, badSetting},
      {"KELTO_SESSION_CACHE_TIMEOUT=ten", "KELTO_SESSION_CACHE_TIMEOUT", "ten", {}, badSetting},
      {"KELTO_SESSION_CACHE_TIMEOUT=0", "KELTO_SESSION_CACHE_TIMEOUT", "0", {}, badSetting},
      {"KELTO_SESSION_CACHE_TIMEOUT=-5", "KELTO_SESSION_CACHE_TIMEOUT", "-5", {}, badSetting},
      {"KELTO_SESSION_CACHE_TIMEOUT=99999999999", "KELTO_SESSION_CACHE_TIMEOUT", "99999999999", {}, badSetting},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = makeKeychain("off-" + std::to_string(n++) + ".keychain");
    if (c.variable != nullptr) kelto.setenv(c.variable, c.value);
    std::vector<std::string> unlock{"-k", path, "--password-file", passwordFile};
    unlock.insert(unlock.end(), c.options.begin(), c.options.end());
    unlock.insert(unlock.end(), {"keychain", "unlock"});
    Result unlocked = kelto.run(unlock);
    EXPECT_EQ(unlocked.exitCode, 0) << unlocked.err;
    Result read = readWithPassword(path, c.options);
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, std::string(kSecret));  // find -w: no line feed into a pipe
    EXPECT_TRUE(sessionKeys().empty());
    EXPECT_NE(infoText(path).find(c.infoLine), std::string::npos) << infoText(path);
    EXPECT_EQ(readWithoutPassword(path).exitCode, 4);
    kelto.unsetenv("KELTO_SESSION_CACHE_TIMEOUT");
    kelto.setenv("KELTO_SESSION_CACHE", "1");
  }

  // --no-session-cache also drops a key the session holds.
  const std::string path = makeKeychain("dropped.keychain");
  ASSERT_EQ(readWithPassword(path).exitCode, 0);
  ASSERT_EQ(sessionKeys().size(), 1u);
  Result read = readWithPassword(path, {"--no-session-cache"});
  EXPECT_EQ(read.exitCode, 0) << read.err;
  EXPECT_TRUE(sessionKeys().empty());
}

TEST_F(SessionCacheTest, TheLibraryTurnsItOffPerKeychain) {
  SecKeychainRef offRef = nullptr, onRef = nullptr;
  const std::string off = makeKeychain("off.keychain", &offRef);
  const std::string on = makeKeychain("on.keychain", &onRef);
  const KeltoKeychainUnlockOptions noCache{1}, cache{0};
  ASSERT_EQ(unlockWithPassword(offRef, &noCache), errSecSuccess);
  ASSERT_EQ(unlockWithPassword(onRef), errSecSuccess);
  std::vector<SessionKey> keys = sessionKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].description, descriptionOf(on));

  // The choice holds for that keychain in this process: later unlocks,
  // without options, keep nothing either.
  ASSERT_EQ(SecKeychainLock(offRef), errSecSuccess);
  ASSERT_EQ(SecKeychainUnlock(offRef, passwordLength(), kPassword, true), errSecSuccess);
  EXPECT_EQ(sessionKeys().size(), 1u);
  KeltoSessionCacheStatus status{};
  ASSERT_EQ(KeltoKeychainGetSessionCacheStatus(offRef, &status), errSecSuccess);
  EXPECT_EQ(status.state, kKeltoSessionCacheOff);
  ASSERT_EQ(KeltoKeychainGetSessionCacheStatus(onRef, &status), errSecSuccess);
  EXPECT_EQ(status.state, kKeltoSessionCacheHoldsKey);
  EXPECT_EQ(status.timeoutSeconds, 600u);

  // Turning it off on an unlocked keychain drops the key the session holds.
  ASSERT_EQ(KeltoKeychainUnlockWithOptions(onRef, 0, nullptr, false, &noCache), errSecSuccess);
  EXPECT_TRUE(sessionKeys().empty());
  EXPECT_EQ(readWithoutPassword(on).exitCode, 4);

  // And on again.
  ASSERT_EQ(SecKeychainLock(offRef), errSecSuccess);
  ASSERT_EQ(unlockWithPassword(offRef, &cache), errSecSuccess);
  Result read = readWithoutPassword(off);
  EXPECT_EQ(read.exitCode, 0) << read.err;

  // Keychains without a cache say so; bad arguments are refused.
  SecKeychainRef memory = open("memory:session-cache-test");
  ASSERT_EQ(KeltoKeychainGetSessionCacheStatus(memory, &status), errSecSuccess);
  EXPECT_EQ(status.state, kKeltoSessionCacheNone);
  EXPECT_EQ(KeltoKeychainUnlockWithOptions(memory, 0, nullptr, false, &noCache), errSecSuccess);
  EXPECT_EQ(KeltoKeychainGetSessionCacheStatus(offRef, nullptr), errSecParam);
  EXPECT_EQ(KeltoKeychainUnlockWithOptions(offRef, 4, nullptr, true, &cache), errSecParam);
  EXPECT_EQ(KeltoKeychainGetSessionCacheStatus(open(kelto.home() + "/none.keychain"), &status), errSecNoSuchKeychain);
}

TEST_F(SessionCacheTest, WithoutAUsableKeyringUnlockingFallsBackToThePassword) {
  const std::string path = makeKeychain("login.keychain");
  ASSERT_EQ(readWithPassword(path).exitCode, 0);  // the session now holds the key
  auto withoutKeyring = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {WITHOUT_KEYRING_BINARY, KELTO_BINARY, "-k", path});
    return kelto.runProgram(args);
  };
  Result probe = withoutKeyring({"keychain", "info"});
  if (probe.exitCode == 125) GTEST_SKIP() << probe.err;
  EXPECT_EQ(probe.exitCode, 0) << probe.err;
  EXPECT_NE(probe.out.find("\nsession cache:   unavailable (no kernel keyring here)\n"), std::string::npos) << probe.out;

  // Out of reach of the keyring, the cached key does not help, and the
  // password works as if there were no cache, with no complaint.
  Result read = withoutKeyring({"find", "-s", kService, "-w"});
  EXPECT_EQ(read.exitCode, 4) << read.out << read.err;
  read = withoutKeyring({"--password-file", passwordFile, "find", "-s", kService, "-w"});
  EXPECT_EQ(read.exitCode, 0) << read.err;
  EXPECT_EQ(read.out, std::string(kSecret));  // find -w: no line feed into a pipe
  EXPECT_EQ(read.err, "");
  Result lock = withoutKeyring({"keychain", "lock"});
  EXPECT_EQ(lock.exitCode, 0) << lock.err;
  Result unlock = withoutKeyring({"--password-file", passwordFile, "keychain", "unlock"});
  EXPECT_EQ(unlock.exitCode, 0) << unlock.err;

  // The session's key was out of reach of that lock too.
  read = readWithoutPassword(path);
  EXPECT_EQ(read.exitCode, 0) << read.err;
}

// A process started outside a login session has no session keyring of its own;
// the kernel then lets it search the user's session keyring, and every such
// process of the user shares that one. The key must go there too, not into a
// keyring made for the one process (which dies with it). Runs only where the
// test process itself has no session keyring (a container, a service, CI).
TEST(SessionCacheOutsideALoginSession, TheKeyOutlivesTheProcessThatKeptIt) {
  if (access(kKeyctl, X_OK) != 0) GTEST_SKIP() << "keyctl (Debian keyutils) is not installed";
  const key_serial_t session = keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0);
  const key_serial_t userSession = keyctl_get_keyring_ID(KEY_SPEC_USER_SESSION_KEYRING, 0);
  if (session < 0 || userSession < 0) GTEST_SKIP() << "the kernel keyring cannot be used here";
  if (session != userSession) GTEST_SKIP() << "this process runs in a login session with a session keyring of its own";

  Kelto kelto;
  kelto.setenv("KELTO_SESSION_CACHE", "1");
  const std::string passwordFile = kelto.writeFile("password", std::string(kPassword) + "\n");
  const std::string path = kelto.home() + "/outside.keychain";
  std::vector<std::string> create{"--password-file", passwordFile, "keychain", "create", path};
  for (auto& a : kelto::testing::cheapKdfArguments()) create.push_back(a);
  Result created = kelto.run(create);
  ASSERT_EQ(created.exitCode, 0) << created.err;
  Result added =
      kelto.run({"-k", path, "--password-file", passwordFile, "add", "-s", kService, "-a", "alice"}, kSecret);
  ASSERT_EQ(added.exitCode, 0) << added.err;
  Result unlocked = kelto.run({"-k", path, "--password-file", passwordFile, "keychain", "unlock"});
  ASSERT_EQ(unlocked.exitCode, 0) << unlocked.err;

  Result read = kelto.run({"-k", path, "find", "-s", kService, "-w"});
  EXPECT_EQ(read.exitCode, 0) << read.err;
  EXPECT_EQ(read.out, std::string(kSecret));  // find -w: no line feed into a pipe

  // Leave the shared keyring as it was.
  Result locked = kelto.run({"-k", path, "keychain", "lock"});
  EXPECT_EQ(locked.exitCode, 0) << locked.err;
  Result after = kelto.run({"-k", path, "find", "-s", kService, "-w"});
  EXPECT_EQ(after.exitCode, 4) << after.out << after.err;
}

}  // namespace
}  // namespace kelto::sessioncachetest
