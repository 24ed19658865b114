// The store against a primary and its synchronous standby (run inside
// tests/postgresql/with-postgresql-cluster.sh; elsewhere these skip):
// a location that reaches the standby reads and never writes there, what a
// client reads there after its own write, and a commit the standby never
// confirmed not reported as done.
#include "platform/stores/postgresql/postgresql_store.h"
#include "tests/postgresql/postgresql_test_server.h"

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

namespace kelto::testing::postgresql {
namespace {

using platform::ItemId;
using platform::SecureBytes;
constexpr KdfParameters kTestKdf{8 * 1024, 1, 1};
constexpr const char* kPassword = "pw";

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

#define KELTO_REQUIRE_CLUSTER()                                                             \
  KELTO_REQUIRE_POSTGRESQL(primary_);                                                       \
  if (std::getenv("KELTO_TEST_CLUSTER_CTL") == nullptr)                                     \
  GTEST_SKIP() << "not run inside tests/postgresql/with-postgresql-cluster.sh (no standby)"

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool clusterCtl(const std::string& arguments) {
  return std::system(("'" + env("KELTO_TEST_CLUSTER_CTL") + "' " + arguments + " >/dev/null").c_str()) == 0;
}

// A store on the database `db`, through the location's conninfo base.
std::shared_ptr<PostgresStore> openUnlocked(const std::string& location, std::string* problem) {
  std::shared_ptr<PostgresStore> store;
  if (PostgresStore::open(location, &store, problem) != errSecSuccess) return nullptr;
  if (store->unlock(bytesOf(kPassword)) != errSecSuccess) {
    *problem = "unlock: " + store->lastError();
    return nullptr;
  }
  return store;
}

// The standby has replayed the primary's changes so far (CREATE DATABASE,
// the keychain): its replay position passed the primary's current one.
void waitForReplay(Connection& primary, const std::string& standbyConninfo) {
  Result lsn;
  ASSERT_EQ(primary.exec("SELECT pg_current_wal_lsn()::text", {}, &lsn), errSecSuccess) << primary.lastError();
  Connection standby(standbyConninfo, 5s);
  for (int i = 0; i < 200; ++i) {
    Result caught;
    if (standby.exec("SELECT pg_last_wal_replay_lsn() >= $1::text::pg_lsn", {Param::text(lsn.text(0, 0))}, &caught) ==
            errSecSuccess &&
        caught.rows() == 1 && caught.bytes(0, 0).size() == 1 && caught.bytes(0, 0)[0] == 1)
      return;
    std::this_thread::sleep_for(25ms);
  }
  FAIL() << "the standby did not replay the primary's changes within 5 s";
}

// A location naming the standby for reads (prefer-standby) reads there, and
// every change through it is refused with errSecReadOnly and a message that
// says why; the primary never gets it and no standby applies it.
TEST(PostgreSQLCluster, StandbyLocationReadsAndRefusesWrites) {
  KELTO_REQUIRE_CLUSTER();
  ScratchDatabase db(primary_);
  ASSERT_EQ(db.status(), errSecSuccess) << db.admin().lastError();
  const std::string onPrimary = "postgresql:replica@" + db.conninfo();
  const std::string standbyConninfo =
      env("KELTO_TEST_CLUSTER_ANY_CONNINFO") + " dbname=" + db.name() + " target_session_attrs=prefer-standby";
  const std::string onStandby = "postgresql:replica@" + standbyConninfo;
  {
    std::shared_ptr<PostgresStore> made;
    std::string problem;
    ASSERT_EQ(PostgresStore::create(onPrimary, bytesOf(kPassword), kTestKdf, &made, &problem), errSecSuccess) << problem;
    ItemId id = 0;
    ASSERT_EQ(made->addItem({{kSecServiceItemAttr, b("svc")}, {kSecAccountItemAttr, b("kept")}}, bytesOf("s1"), &id),
              errSecSuccess);
  }
  waitForReplay(db.admin(), standbyConninfo);
  {
    Connection probe(standbyConninfo, 5s);
    Result recovery;
    ASSERT_EQ(probe.exec("SELECT pg_is_in_recovery()", {}, &recovery), errSecSuccess) << probe.lastError();
    ASSERT_EQ(recovery.bytes(0, 0)[0], 1) << "prefer-standby did not reach the standby";
  }
  std::string problem;
  auto reader = openUnlocked(onStandby, &problem);
  ASSERT_TRUE(reader) << problem;
  ItemId kept = 0;
  SecureBytes secret;
  ASSERT_EQ(reader->findFirst(platform::Query{{kSecAccountItemAttr, b("kept")}}, &kept, &secret), errSecSuccess)
      << reader->lastError();
  EXPECT_EQ(std::string(secret.begin(), secret.end()), "s1");

  // Every kind of change, each refused the same way.
  ItemId id = 0;
  const std::span<const std::uint8_t> changed = bytesOf("s2");
  struct Case {
    const char* what;
    std::function<OSStatus()> call;
  } cases[] = {
      {"add", [&] { return reader->addItem({{kSecServiceItemAttr, b("svc")}, {kSecAccountItemAttr, b("new")}}, bytesOf("n"), &id); }},
      {"modify", [&] { return reader->modifyItem(kept, {{kSecCommentItemAttr, b("c")}}, &changed); }},
      {"delete", [&] { return reader->deleteItem(kept); }},
      {"password change", [&] { return reader->changePassword(bytesOf(kPassword), bytesOf("other")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), errSecReadOnly) << reader->lastError();
    EXPECT_NE(reader->lastError().find("read-only"), std::string::npos) << reader->lastError();
    EXPECT_NE(reader->lastError().find("primary"), std::string::npos) << reader->lastError();
  }
  // Through the public calls too: the status and the message reach the caller.
  SecKeychainRef keychain = nullptr;
  ASSERT_EQ(SecKeychainOpen(onStandby.c_str(), &keychain), errSecSuccess);
  ASSERT_EQ(SecKeychainUnlock(keychain, 2, kPassword, true), errSecSuccess) << KeltoLastErrorMessage();
  EXPECT_EQ(SecKeychainAddGenericPassword(keychain, 3, "svc", 3, "api", 1, "x", nullptr), errSecReadOnly);
  EXPECT_NE(std::string(KeltoLastErrorMessage()).find("read-only"), std::string::npos) << KeltoLastErrorMessage();
  CFRelease(keychain);

  // The primary has the item as it was and nothing else.
  auto writer = openUnlocked(onPrimary, &problem);
  ASSERT_TRUE(writer) << problem;
  std::vector<ItemId> all;
  ASSERT_EQ(writer->findItems({}, 0, 100, &all), errSecSuccess);
  EXPECT_EQ(all, std::vector<ItemId>{kept});
  ASSERT_EQ(writer->findFirst(platform::Query{{kSecAccountItemAttr, b("kept")}}, &kept, &secret), errSecSuccess);
  EXPECT_EQ(std::string(secret.begin(), secret.end()), "s1");
  // The password is still the old one.
  EXPECT_EQ(writer->lock(), errSecSuccess);
  EXPECT_EQ(writer->unlock(bytesOf(kPassword)), errSecSuccess);
}

// A client writing through the primary and reading through the standby: with
// synchronous_commit = on the standby has the commit on disk when the add
// returns but may not have applied it, so the read may miss it; with
// remote_apply (set for the database) it never does.
TEST(PostgreSQLCluster, OwnWriteReadFromStandbyLagsUnlessRemoteApply) {
  KELTO_REQUIRE_CLUSTER();
  ScratchDatabase db(primary_);
  ASSERT_EQ(db.status(), errSecSuccess) << db.admin().lastError();
  const std::string onPrimary = "postgresql:lag@" + db.conninfo();
  const std::string standbyConninfo =
      env("KELTO_TEST_CLUSTER_ANY_CONNINFO") + " dbname=" + db.name() + " target_session_attrs=prefer-standby";
  {
    std::shared_ptr<PostgresStore> made;
    std::string problem;
    ASSERT_EQ(PostgresStore::create(onPrimary, bytesOf(kPassword), kTestKdf, &made, &problem), errSecSuccess) << problem;
  }
  waitForReplay(db.admin(), standbyConninfo);
  constexpr int kAdds = 100;
  for (const char* mode : {"on", "remote_apply"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(db.admin().exec("ALTER DATABASE " + db.name() + " SET synchronous_commit = " + mode, {}), errSecSuccess);
    std::string problem;
    auto writer = openUnlocked(onPrimary, &problem);  // a new session takes the database's setting
    ASSERT_TRUE(writer) << problem;
    auto reader = openUnlocked("postgresql:lag@" + standbyConninfo, &problem);
    ASSERT_TRUE(reader) << problem;
    int missed = 0;
    for (int i = 0; i < kAdds; ++i) {
      const std::string account = std::string(mode) + "-" + std::to_string(i);
      ItemId id = 0;
      ASSERT_EQ(writer->addItem({{kSecServiceItemAttr, b("svc")}, {kSecAccountItemAttr, b(account)}}, bytesOf("s"), &id),
                errSecSuccess)
          << writer->lastError();
      ItemId seen = 0;
      SecureBytes secret;
      OSStatus s = reader->findFirst(platform::Query{{kSecAccountItemAttr, b(account)}}, &seen, &secret);
      ASSERT_TRUE(s == errSecSuccess || s == errSecItemNotFound) << reader->lastError();
      if (s == errSecItemNotFound) ++missed;
    }
    if (std::string(mode) == "remote_apply") EXPECT_EQ(missed, 0);
    std::cout << "[ figures  ] synchronous_commit = " << mode << ": " << missed << " of " << kAdds
              << " own adds not yet seen on the standby right after they returned\n";
  }
}

// A commit waiting for the synchronous standby whose wait is cancelled (an
// operator's pg_cancel_backend): the server answers success with a warning
// although only the primary has the change. The store answers
// errSecNotAvailable with a message that says so, never success.
TEST(PostgreSQLCluster, CommitNotConfirmedByTheStandbyIsNotAcknowledged) {
  KELTO_REQUIRE_CLUSTER();
  ScratchDatabase db(primary_);
  ASSERT_EQ(db.status(), errSecSuccess) << db.admin().lastError();
  const std::string location = "postgresql:unconfirmed@" + db.conninfo();
  std::shared_ptr<PostgresStore> store;
  {
    std::string problem;
    ASSERT_EQ(PostgresStore::create(location, bytesOf(kPassword), kTestKdf, &store, &problem), errSecSuccess) << problem;
  }
  ASSERT_TRUE(clusterCtl("stop 2")) << "could not stop the standby";
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    Connection admin(primary_, 5s);
    while (!done.load()) {
      std::this_thread::sleep_for(200ms);
      admin.exec("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE wait_event = 'SyncRep' AND datname = $1",
                 {Param::text(db.name())});
    }
  });
  ItemId id = 0;
  OSStatus added = store->addItem({{kSecServiceItemAttr, b("svc")}, {kSecAccountItemAttr, b("a")}}, bytesOf("s"), &id);
  const std::string message = store->lastError();
  done = true;
  canceller.join();
  const bool restarted = clusterCtl("start 2") && clusterCtl("wait-sync 1 2");
  EXPECT_EQ(added, errSecNotAvailable);
  EXPECT_NE(message.find("could not confirm"), std::string::npos) << message;
  EXPECT_TRUE(restarted) << "the standby did not come back";
}

}  // namespace
}  // namespace kelto::testing::postgresql
