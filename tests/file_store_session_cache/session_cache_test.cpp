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

// A key linked in the session keyring, as `keyctl rdescribe` shows it.
struct SessionKey {
  std::string type, uid, perm, description;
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
  // this process; the cache does not hold its key (creating does not fill it).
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

  // Every key linked in the session keyring, whatever its owner or type.
  std::vector<SessionKey> sessionKeys() const {
    Result list = kelto.runProgram({kKeyctl, "rlist", "@s"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    std::vector<SessionKey> keys;
    for (const std::string& serial : split(trimmed(list.out), ' ')) {
      if (serial.empty()) continue;
      Result described = kelto.runProgram({kKeyctl, "rdescribe", serial});
      SessionKey key;
      std::vector<std::string> fields = split(trimmed(described.out), ';');
      if (described.exitCode == 0 && fields.size() >= 5) {
        key = {fields[0], fields[1], fields[3], fields[4]};
      } else {
        key.description = "(cannot be described: " + trimmed(described.err) + ")";  // expired or revoked
      }
      keys.push_back(key);
    }
    return keys;
  }

  // Whether the session keyring holds a live key with this description.
  bool sessionHolds(const std::string& description) const {
    return kelto.runProgram({kKeyctl, "search", "@s", "user", description}).exitCode == 0;
  }

  static std::string descriptionOf(const std::string& path) {
    return kDescriptionPrefix + hex(keychainId(path));
  }

  // Puts a key of our description with this payload in the session keyring.
  void plant(const std::string& description, const std::string& payload) const {
    Result added = kelto.runProgram({kKeyctl, "padd", "user", description, "@s"}, payload);
    ASSERT_EQ(added.exitCode, 0) << added.err;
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
  // The possessor may view, read, write, search and time it out; nobody else anything.
  EXPECT_EQ(keys[0].perm, "2f000000");

  Result read = readWithoutPassword(path);
  EXPECT_EQ(read.exitCode, 0) << read.err;
  EXPECT_EQ(read.out, std::string(kSecret) + "\n");
  EXPECT_EQ(read.err, "");

  // The key belongs to the keychain, not to its path.
  const std::string moved = kelto.home() + "/moved.keychain";
  moveKeychain(path, moved);
  Result readMoved = readWithoutPassword(moved);
  EXPECT_EQ(readMoved.exitCode, 0) << readMoved.err;
  EXPECT_EQ(readMoved.out, std::string(kSecret) + "\n");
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
    EXPECT_EQ(read.out, std::string(kSecret) + "\n");
    read = readWithoutPassword(path);
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, std::string(kSecret) + "\n");
  }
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
    EXPECT_EQ(read.out, std::string(kSecret) + "\n");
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
  EXPECT_EQ(read.out, std::string(kSecret) + "\n");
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
  EXPECT_EQ(read.out, std::string(kSecret) + "\n");

  // Leave the shared keyring as it was.
  Result locked = kelto.run({"-k", path, "keychain", "lock"});
  EXPECT_EQ(locked.exitCode, 0) << locked.err;
  Result after = kelto.run({"-k", path, "find", "-s", kService, "-w"});
  EXPECT_EQ(after.exitCode, 4) << after.out << after.err;
}

}  // namespace
}  // namespace kelto::sessioncachetest
