// Why an operation failed, read from the platform's last status right after a
// handle or item operation, for each kind of failure and each kind of
// operation: one table, checked through the keychain classes as an
// application uses them.
#include "tests/file_store/file_store_test_support.h"

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeltoUtilitiesKeychain.h>
#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>

#include "platform/stores/file/file_store_sqlite.h"

#include <sqlite3.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

using namespace kelto;
using namespace kelto::testing;

namespace {

enum class Op { Lookup, Add, Search, SecretRead, SecretWrite, AttributeWrite, Delete };
const char* nameOf(Op op) {
  switch (op) {
    case Op::Lookup: return "lookup";
    case Op::Add: return "add";
    case Op::Search: return "search";
    case Op::SecretRead: return "secret read";
    case Op::SecretWrite: return "secret write";
    case Op::AttributeWrite: return "attribute write";
    case Op::Delete: return "delete";
  }
  return "?";
}

// What one operation must leave as the last status, and a part its message
// must hold.
struct Reason {
  OSStatus status;
  std::string messagePart;
};

// A keychain in the state of one failure kind: the handle, and (for the item
// operations) an item whose keychain or self is in that state.
struct Scene {
  std::shared_ptr<KeltoUtilitiesKeychain> handle;
  std::shared_ptr<KeltoUtilitiesKeychainItem> item;
};

struct FailureKind {
  const char* name;
  std::function<Scene(TempDir&)> make;
  // The reason each operation must report; an operation absent from the map
  // cannot meet this failure (there is no item to reach).
  std::map<Op, Reason> reasons;
};
void PrintTo(const FailureKind& kind, std::ostream* os) { *os << kind.name; }

// A file keychain with the item ("svc", "a") (item 1) and ("svc", "b").
std::shared_ptr<KeltoUtilitiesKeychain> keychainWithItems(TempDir& dir, const std::string& name) {
  KeltoRef<SecKeychainRef> ref(createTestKeychain(dir.file(name), "pw"));
  EXPECT_TRUE(ref);
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(ref.get());
  EXPECT_NE(handle->addGenericUTF8Password("one", "svc", "a"), nullptr);
  EXPECT_NE(handle->addGenericUTF8Password("two", "svc", "b"), nullptr);
  return handle;
}

void run(Op op, const Scene& scene) {
  switch (op) {
    case Op::Lookup: scene.handle->findGenericPasswordForService("svc", "a"); break;
    case Op::Add: scene.handle->addGenericUTF8Password("new", "svc", "a"); break;
    case Op::Search: scene.handle->findGenericPasswordsForService("svc"); break;
    case Op::SecretRead: scene.item->content(); break;
    case Op::SecretWrite: scene.item->setContentString("changed"); break;
    case Op::AttributeWrite: scene.item->setAccount("b"); break;
    case Op::Delete: scene.item->deleteFromKeychain(); break;
  }
}

// The operations that meet a failure before anything is found or written all
// give the same reason; these build the rows.
std::map<Op, Reason> every(OSStatus status, std::initializer_list<Op> ops, const std::string& part = "") {
  std::map<Op, Reason> reasons;
  for (Op op : ops) reasons[op] = Reason{status, part};
  return reasons;
}
constexpr std::initializer_list<Op> kAllOps = {Op::Lookup,      Op::Add,           Op::Search, Op::SecretRead,
                                               Op::SecretWrite, Op::AttributeWrite, Op::Delete};
constexpr std::initializer_list<Op> kItemOps = {Op::SecretRead, Op::SecretWrite, Op::AttributeWrite, Op::Delete};

const std::vector<FailureKind>& failureKinds() {
  static const std::vector<FailureKind> kinds = {
      {"Duplicate",
       [](TempDir& dir) {
         auto handle = keychainWithItems(dir, "k.keychain");
         return Scene{handle, handle->findGenericPasswordForService("svc", "a")};
       },
       // The add and the change of account would make a second ("svc", "a") / ("svc", "b").
       {{Op::Add, {errSecDuplicateItem, "same service and account"}},
        {Op::AttributeWrite, {errSecDuplicateItem, "same service and account"}}}},
      {"NoSuchKeychain",
       [](TempDir& dir) {
         auto handle = keychainWithItems(dir, "k.keychain");
         auto item = handle->findGenericPasswordForService("svc", "a");
         // The keychain is deleted under the handle and its item.
         KeltoRef<SecKeychainRef> same(openKeychain(dir.file("k.keychain")));
         EXPECT_EQ(SecKeychainDelete(same.get()), errSecSuccess);
         KeltoRef<SecKeychainRef> missing;
         EXPECT_EQ(SecKeychainOpen(dir.file("missing.keychain").c_str(), missing.out()), errSecSuccess);
         return Scene{std::make_shared<KeltoUtilitiesKeychain>(missing.get()), item};
       },
       every(errSecNoSuchKeychain, kAllOps, "does not exist")},
      {"LockedWithoutSource",
       [](TempDir& dir) {
         auto handle = keychainWithItems(dir, "k.keychain");
         auto item = handle->findGenericPasswordForService("svc", "a");
         KeltoRef<SecKeychainRef> same(openKeychain(dir.file("k.keychain")));
         EXPECT_EQ(SecKeychainLock(same.get()), errSecSuccess);
         return Scene{handle, item};
       },
       every(errSecInteractionNotAllowed, kAllOps, "locked and no password source could unlock it. (no password source is set)")},
      {"WrongPassword",
       [](TempDir& dir) {
         setenv("KELTO_KEYCHAIN_PASSWORD", "not the password", 1);
         KeltoRef<SecKeychainRef> ref(createTestKeychain(dir.file("k.keychain"), "pw"));
         auto handle = std::make_shared<KeltoUtilitiesKeychain>(ref.get());
         auto item = handle->addGenericUTF8Password("one", "svc", "a");
         EXPECT_EQ(SecKeychainLock(ref.get()), errSecSuccess);
         return Scene{handle, item};
       },
       // Locked, as any locked keychain answers; the message names the source
       // whose password is wrong.
       every(errSecInteractionNotAllowed, kAllOps, "(environment (KELTO_KEYCHAIN_PASSWORD): the password is not correct for this keychain)")},
      {"DamagedItem",
       [](TempDir& dir) {
         auto handle = keychainWithItems(dir, "k.keychain");
         runSqlite(dir.file("k.keychain"), "UPDATE items SET secret = substr(secret, 1, 20) WHERE id = 1;");
         return Scene{handle, handle->findGenericPasswordForService("svc", "a")};
       },
       // The lookup finds it by its service and account, and writes that do
       // not need the old secret go through; reading the secret says what is
       // damaged, and where.
       {{Op::Lookup, {errSecSuccess, "No error"}},
        {Op::Add, {errSecDuplicateItem, "same service and account"}},
        {Op::Search, {errSecItemNotFound, "No such item"}},  // the end of the matches
        {Op::SecretRead, {errSecDecode, "(item 1: its secret failed to authenticate)"}},
        {Op::SecretWrite, {errSecSuccess, "No error"}},
        {Op::AttributeWrite, {errSecDuplicateItem, "same service and account"}},
        {Op::Delete, {errSecSuccess, "No error"}}}},
      {"DeletedItem",
       [](TempDir& dir) {
         auto handle = keychainWithItems(dir, "k.keychain");
         auto item = handle->findGenericPasswordForService("svc", "a");
         handle->findGenericPasswordForService("svc", "a")->deleteFromKeychain();
         return Scene{handle, item};
       },
       every(errSecInvalidItemRef, kItemOps, "no longer in its keychain")},
      {"NoService",
       [](TempDir& dir) {
         // The default keychain is a Secret Service collection, and no
         // service answers on the session bus.
         setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus")).c_str(), 1);
         setenv("KELTO_KEYCHAIN", "secret-service:kelto-no-service", 1);
         return Scene{std::make_shared<KeltoUtilitiesKeychain>(nullptr), nullptr};
       },
       every(errSecNotAvailable, {Op::Lookup, Op::Add, Op::Search}, "Secret Service")},
  };
  return kinds;
}

class FailureReasons : public ::testing::TestWithParam<FailureKind> {
 protected:
  void SetUp() override {
    for (const char* name : {"KELTO_KEYCHAIN", "KELTO_KEYCHAIN_PASSWORD", "KELTO_KEYCHAIN_PASSWORD_FILE",
                             "DBUS_SESSION_BUS_ADDRESS"}) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST_P(FailureReasons, EachOperationReportsWhy) {
  const FailureKind& kind = GetParam();
  // GLib tries the missing bus on a worker thread of its own, whose
  // synchronisation ThreadSanitizer cannot see (GLib is not instrumented); the
  // Secret Service suite covers a bus without a service under it.
  if (kThreadSanitizer && std::string(kind.name) == "NoService")
    GTEST_SKIP() << "GLib's connection thread is not instrumented for ThreadSanitizer";
  for (const auto& [op, reason] : kind.reasons) {
    SCOPED_TRACE(std::string(kind.name) + " x " + nameOf(op));
    TempDir dir;
    Scene scene = kind.make(dir);
    ASSERT_NE(scene.handle, nullptr);
    if (kind.reasons.count(op) != 0 && op >= Op::SecretRead) {
      ASSERT_NE(scene.item, nullptr);
    }
    run(op, scene);
    EXPECT_EQ(KeltoLastStatus(), reason.status) << KeltoLastErrorMessage();
    EXPECT_NE(std::string(KeltoLastErrorMessage()).find(reason.messagePart), std::string::npos)
        << KeltoLastErrorMessage();
    // Reading the reason changes nothing.
    EXPECT_EQ(KeltoLastStatus(), reason.status);
  }
}

// A file keychain that does not exist has no status to give.
TEST(KeychainStatus, AMissingFileKeychainIsNoSuchKeychain) {
  TempDir dir;
  KeltoRef<SecKeychainRef> missing(openKeychain(dir.file("later.keychain")));
  ASSERT_TRUE(missing);
  SecKeychainStatus status = 0;
  EXPECT_EQ(SecKeychainGetStatus(missing.get(), &status), errSecNoSuchKeychain);
  EXPECT_EQ(KeltoLastStatus(), errSecNoSuchKeychain);
  KeltoRef<SecKeychainRef> made(createTestKeychain(dir.file("later.keychain"), "pw"));
  EXPECT_EQ(SecKeychainGetStatus(missing.get(), &status), errSecSuccess);
  EXPECT_EQ(status, kSecUnlockStateStatus | kSecReadPermStatus | kSecWritePermStatus);
}

INSTANTIATE_TEST_SUITE_P(Table, FailureReasons, ::testing::ValuesIn(failureKinds()),
                         [](const auto& info) { return std::string(info.param.name); });

// A busy keychain and a full disk are told apart: by status where the
// platform has one (errSecDiskFull), and by the reason joined to the message,
// which names the busy timeout and its setting.
TEST(SqliteResults, BusyAndFullHaveTheirOwnStatusAndReason) {
  setenv("KELTO_KEYCHAIN_BUSY_TIMEOUT_MS", "250", 1);
  struct Case {
    int rc;
    OSStatus status;
    const char* words;  // in the reason; null: no reason
  };
  for (const Case& c : {Case{SQLITE_BUSY, errSecIO, "busy timeout of 250 ms (the setting KELTO_KEYCHAIN_BUSY_TIMEOUT_MS)"},
                        Case{SQLITE_BUSY_SNAPSHOT, errSecIO, "another process holds the keychain file's write lock"},
                        Case{SQLITE_FULL, errSecDiskFull, "no room left; free space on it"},
                        Case{SQLITE_IOERR_SHMSIZE, errSecDiskFull, "no room left"},
                        Case{SQLITE_IOERR_READ, errSecIO, nullptr},
                        Case{SQLITE_CORRUPT, errSecInvalidKeychain, nullptr}}) {
    SCOPED_TRACE(c.rc);
    EXPECT_EQ(platform::sqlite::statusOf(c.rc), c.status);
    const std::string reason = platform::sqlite::reasonOf(c.rc);
    if (c.words == nullptr)
      EXPECT_EQ(reason, "");
    else
      EXPECT_NE(reason.find(c.words), std::string::npos) << reason;
  }
  unsetenv("KELTO_KEYCHAIN_BUSY_TIMEOUT_MS");
  EXPECT_EQ(platform::sqlite::busyTimeoutMs(), 10000);
  setenv("KELTO_KEYCHAIN_BUSY_TIMEOUT_MS", "soon", 1);
  EXPECT_EQ(platform::sqlite::busyTimeoutMs(), 10000);  // not understood: the default
  unsetenv("KELTO_KEYCHAIN_BUSY_TIMEOUT_MS");
}

// A statement left to be prepared on its first use keeps the bindings made
// before its first step, and a preparation that fails is that use's error
// (never a step without the bindings), tried again on the next use.
TEST(SqliteStatements, PreparedOnFirstUseKeepTheirBindingsAndTheirErrors) {
  TempDir dir;
  const std::string path = dir.file("plain.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t (k INTEGER, v TEXT); INSERT INTO t VALUES (1, 'one'), (2, 'two')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  platform::sqlite::Database db;
  ASSERT_EQ(db.open(path), SQLITE_OK);

  platform::sqlite::Statement select;
  select.prepareOnFirstUse(db, "SELECT v FROM t WHERE k = ?");
  EXPECT_FALSE(select.isPrepared());
  for (auto [k, v] : {std::pair{2, "two"}, std::pair{1, "one"}}) {
    platform::sqlite::StatementScope scope(select);
    select.bindInt(1, k);
    ASSERT_EQ(select.step(), SQLITE_ROW);
    EXPECT_EQ(select.columnText(0), v);
  }

  platform::sqlite::Statement later;
  later.prepareOnFirstUse(db, "SELECT v FROM later WHERE k = ?");
  {
    platform::sqlite::StatementScope scope(later);
    later.bindInt(1, 1);
    EXPECT_EQ(later.step(), SQLITE_ERROR);  // no such table
    // The table appearing within the same use changes nothing: that use failed.
    ASSERT_EQ(db.exec("CREATE TABLE later (k INTEGER, v TEXT); INSERT INTO later VALUES (NULL, 'unbound')"),
              SQLITE_OK);
    EXPECT_EQ(later.step(), SQLITE_ERROR);
  }
  platform::sqlite::StatementScope scope(later);
  later.bindInt(1, 1);
  EXPECT_EQ(later.step(), SQLITE_DONE);  // prepared now, and bound: the NULL row is not k = 1
}

}  // namespace
