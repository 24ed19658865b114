// Many client processes on one keychain, and the server going away under
// clients at work: every change a client was told succeeded is on the server,
// and nothing else is.
#include "platform/stores/postgresql/postgresql_store.h"
#include "tests/postgresql/postgresql_test_server.h"
#include "tests/support/cheap_kdf.h"
#include "tests/support/one_state_reads.h"
#include "tests/support/temp_dir.h"

#include <KeltoUtilities/KeltoExtensions.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kelto::testing::postgresql {
namespace {

using platform::Attribute;
using platform::ItemId;
using platform::SecureBytes;

constexpr KdfParameters kTestKdf{8 * 1024, 1, 1};
constexpr const char* kPassword = "pw";
constexpr const char* kChildSetting = "KELTO_TEST_POSTGRESQL_CLIENT";

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::shared_ptr<PostgresStore> openUnlocked(const std::string& location, std::string* problem) {
  std::shared_ptr<PostgresStore> store;
  if (PostgresStore::open(location, &store, problem) != errSecSuccess) return nullptr;
  if (store->unlock(bytesOf(kPassword)) != errSecSuccess) {
    *problem = "unlock: " + store->lastError();
    return nullptr;
  }
  return store;
}

// Every item of the keychain: account -> secret.
std::map<std::string, std::string> everything(PostgresStore& store) {
  std::map<std::string, std::string> found;
  ItemId after = 0;
  for (;;) {
    std::vector<ItemId> page;
    EXPECT_EQ(store.findItems({}, after, 200, &page), errSecSuccess) << store.lastError();
    for (ItemId id : page) {
      const SecKeychainAttrType account[] = {kSecAccountItemAttr};
      std::vector<Bytes> values;
      EXPECT_EQ(store.copyAttributes(id, account, &values), errSecSuccess);
      SecureBytes secret;
      EXPECT_EQ(store.copySecret(id, &secret), errSecSuccess);
      if (!values.empty()) found[std::string(values[0].begin(), values[0].end())] = std::string(secret.begin(), secret.end());
      after = id;
    }
    if (page.size() < 200) return found;
  }
}

// ---- Client processes --------------------------------------------------------------------

constexpr int kProcesses = 8;
constexpr int kItemsEach = 500;

// One client process (started by the test below with kChildSetting set to
// "INDEX LOG LOCATION"): adds its items, changes every second one's secret
// and comment, deletes every third, and writes each change to its log only
// once the store acknowledged it.
// (DISABLED_: never run on its own, only as a client of that test.)
TEST(PostgreSQLClientProcess, DISABLED_Work) {
  const char* setting = std::getenv(kChildSetting);
  if (setting == nullptr) GTEST_SKIP() << "run by EightProcessesLoseNoAcknowledgedChange";
  std::istringstream in(setting);
  int index = 0;
  std::string logPath, location;
  in >> index >> logPath;
  std::getline(in >> std::ws, location);
  std::ofstream log(logPath);
  std::string problem;
  auto store = openUnlocked(location, &problem);
  ASSERT_TRUE(store) << problem;
  for (int i = 0; i < kItemsEach; ++i) {
    const std::string account = "p" + std::to_string(index) + "-" + std::to_string(i);
    ItemId id = 0;
    ASSERT_EQ(store->addItem({{kSecServiceItemAttr, b("fleet")}, {kSecAccountItemAttr, b(account)},
                              {kSecCommentItemAttr, b("first")}},
                             bytesOf("s-" + account), &id),
              errSecSuccess)
        << store->lastError();
    log << "A " << account << " s-" << account << std::endl;
    if (i % 2 == 0) {
      const std::string next = "t-" + account;
      std::span<const std::uint8_t> secret = bytesOf(next);
      ASSERT_EQ(store->modifyItem(id, {{kSecCommentItemAttr, b("second")}}, &secret), errSecSuccess)
          << store->lastError();
      log << "M " << account << " " << next << std::endl;
    }
    if (i % 3 == 0) {
      ASSERT_EQ(store->deleteItem(id), errSecSuccess) << store->lastError();
      log << "D " << account << std::endl;
    }
  }
}

TEST(PostgreSQLClients, EightProcessesLoseNoAcknowledgedChange) {
  KELTO_REQUIRE_POSTGRESQL(server);
  ScratchDatabase db(server);
  ASSERT_EQ(db.status(), errSecSuccess) << db.admin().lastError();
  const std::string location = "postgresql:fleet@" + db.conninfo();
  {
    std::shared_ptr<PostgresStore> made;
    std::string problem;
    ASSERT_EQ(PostgresStore::create(location, bytesOf(kPassword), kTestKdf, &made, &problem),
              errSecSuccess)
        << problem;
  }
  TempDir logs;
  const auto started = std::chrono::steady_clock::now();
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const std::string logPath = logs.file("client-" + std::to_string(p) + ".log");
    const std::string setting = std::string(kChildSetting) + "=" + std::to_string(p) + " " + logPath + " " + location;
    std::vector<std::string> env{setting};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=PostgreSQLClientProcess.DISABLED_Work",
                also = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), also.data(), nullptr};
    // The client's own test output goes to a file, shown if it fails.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (logPath + ".out").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    children.push_back(pid);
  }
  for (int p = 0; p < kProcesses; ++p) {
    int status = 0;
    ASSERT_EQ(::waitpid(children[p], &status, 0), children[p]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::ifstream out(logs.file("client-" + std::to_string(p) + ".log.out"));
      std::stringstream text;
      text << out.rdbuf();
      ADD_FAILURE() << "client process " << p << " failed:\n" << text.str();
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // What the clients were told, replayed in each client's order.
  std::map<std::string, std::string> expected;
  int adds = 0, changes = 0, deletes = 0;
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream log(logs.file("client-" + std::to_string(p) + ".log"));
    std::string op, account, secret;
    while (log >> op >> account) {
      if (op == "D") {
        expected.erase(account);
        ++deletes;
        continue;
      }
      log >> secret;
      expected[account] = secret;
      ++(op == "A" ? adds : changes);
    }
  }
  EXPECT_EQ(adds, kProcesses * kItemsEach);
  EXPECT_EQ(changes, kProcesses * ((kItemsEach + 1) / 2));
  EXPECT_EQ(deletes, kProcesses * ((kItemsEach + 2) / 3));
  std::string problem;
  auto reader = openUnlocked(location, &problem);
  ASSERT_TRUE(reader) << problem;
  auto found = everything(*reader);
  EXPECT_EQ(found.size(), expected.size());
  EXPECT_TRUE(found == expected) << "the server's items differ from the acknowledged changes";
  std::cout << "[ figures  ] " << kProcesses << " processes: " << adds << " adds, " << changes << " changes, "
            << deletes << " deletes in " << seconds << " s (" << static_cast<int>((adds + changes + deletes) / seconds)
            << " changes/s); " << found.size() << " items found, all as acknowledged\n";
}

// ---- The server going away -----------------------------------------------------------------

// Runs pg_ctl on the harness's server (as the server's user when that is not
// us); true when it succeeded.
bool pgCtl(const std::string& action) {
  const char* bindir = std::getenv("KELTO_TEST_POSTGRESQL_BINDIR");
  const char* data = std::getenv("KELTO_TEST_POSTGRESQL_DATA");
  const char* options = std::getenv("KELTO_TEST_POSTGRESQL_OPTIONS");
  const char* user = std::getenv("KELTO_TEST_POSTGRESQL_USER");
  if (bindir == nullptr || data == nullptr || options == nullptr) return false;
  std::string command;
  if (user != nullptr && *user != '\0') command = std::string("runuser -u '") + user + "' -- ";
  command += std::string("'") + bindir + "/pg_ctl' -D '" + data + "' -l '" + data + "/server.log' -w -t 30 -m fast ";
  if (action == "start") command += std::string("-o \"") + options + "\" ";
  command += action + " >/dev/null";
  return std::system(command.c_str()) == 0;
}

// The server's new process id, for the tests that pause it.
void notePostmasterPid() {
  const char* data = std::getenv("KELTO_TEST_POSTGRESQL_DATA");
  std::ifstream pidFile(std::string(data) + "/postmaster.pid");
  std::string pid;
  if (std::getline(pidFile, pid)) ::setenv("KELTO_TEST_POSTGRESQL_PID", pid.c_str(), 1);
}

// Clients adding while the server stops and starts again: their calls fail
// with errSecNotAvailable and libpq's reason while it is down (never a hang),
// work again once it is back, and every add they were told of is there.
// Writer processes change an item's label and secret together while this
// process reads both in one call, through the library and its module: every
// read shows one change (before the item, its secret and its attributes
// came in one statement, about one read in six paired two changes here).
TEST(PostgreSQLClients, ReadsOfLabelAndSecretShowOneChangeWhileOthersWrite) {
  KELTO_REQUIRE_POSTGRESQL(server);
  ScratchDatabase db(server);
  ASSERT_EQ(db.status(), errSecSuccess) << db.admin().lastError();
  const std::string location = "postgresql:torn@" + db.conninfo();
  {
    KeltoKeychainCreateOptions options = cheapKdf<KeltoKeychainCreateOptions>();
    KeltoRef<SecKeychainRef> keychain;
    ASSERT_EQ(KeltoKeychainCreateWithOptions(location.c_str(), 2, kPassword, &options, keychain.out()), errSecSuccess)
        << KeltoStoreErrorDetail(location.c_str());
    KeltoRef<SecKeychainItemRef> item;
    ASSERT_EQ(SecKeychainAddGenericPassword(keychain.get(), 4, "torn", 5, "reads", 2, "s0", item.out()),
              errSecSuccess);
    ASSERT_EQ(writeVersion(item.get(), 0), errSecSuccess);
  }  // released: no connection may cross fork()

  auto run = runWritersAgainstReader(location, kPassword, "torn", "reads", 3, std::chrono::seconds(4));
  std::cout << run.reads << " reads in 4 s against 3 writer processes\n";
  EXPECT_EQ(run.writersFailed, 0);
  EXPECT_EQ(run.failedReads, 0u);
  EXPECT_GT(run.reads, 100u);
  EXPECT_EQ(run.torn, 0u) << "of " << run.reads << " reads, " << run.torn << " paired two changes, first "
                          << run.firstTorn;
}

// A lookup with its secret is one statement: never the secret of an item
// another client renamed away between the find and the read.
TEST(PostgreSQLClients, LookupWithSecretNeverGivesARenamedItemsSecret) {
  KELTO_REQUIRE_POSTGRESQL(server);
  ScratchDatabase db(server);
  ASSERT_EQ(db.status(), errSecSuccess) << db.admin().lastError();
  const std::string location = "postgresql:retire@" + db.conninfo();
  {
    KeltoKeychainCreateOptions options = cheapKdf<KeltoKeychainCreateOptions>();
    KeltoRef<SecKeychainRef> keychain;
    ASSERT_EQ(KeltoKeychainCreateWithOptions(location.c_str(), 2, kPassword, &options, keychain.out()), errSecSuccess)
        << KeltoStoreErrorDetail(location.c_str());
    ASSERT_EQ(SecKeychainAddGenericPassword(keychain.get(), 6, "retire", 7, "current", 4, "live", nullptr),
              errSecSuccess);
  }  // released: no connection may cross fork()
  auto run = runLookupsAgainstRetirement(location, kPassword, 2, std::chrono::seconds(3));
  std::cout << run.lookups << " lookups in 3 s (" << run.found << " found) against 2 writer processes\n";
  EXPECT_EQ(run.writersFailed, 0);
  EXPECT_GT(run.found, 20u);
  EXPECT_EQ(run.wrong, 0u) << "of " << run.lookups << " lookups, " << run.wrong << " wrong, first " << run.firstWrong;
}

// A listing with its attributes reads each page in one statement: an item
// another client moves to another service after the search found it is
// shown as it was found, never with the service (or the label) of the move.
TEST(PostgreSQLClients, ListingPageShowsItemsAsTheSearchFoundThem) {
  KELTO_REQUIRE_POSTGRESQL(server);
  ScratchDatabase db(server);
  ASSERT_EQ(db.status(), errSecSuccess) << db.admin().lastError();
  const std::string location = "postgresql:moves@" + db.conninfo();
  {
    KeltoKeychainCreateOptions options = cheapKdf<KeltoKeychainCreateOptions>();
    KeltoRef<SecKeychainRef> keychain;
    ASSERT_EQ(KeltoKeychainCreateWithOptions(location.c_str(), 2, kPassword, &options, keychain.out()), errSecSuccess)
        << KeltoStoreErrorDetail(location.c_str());
    ASSERT_EQ(addListedItems(keychain.get(), 24), errSecSuccess);
  }  // released: no connection may cross fork()
  auto run = runMoversAgainstListing(location, kPassword, 24, 3, std::chrono::seconds(4));
  std::cout << run.listings << " listings (" << run.items << " items read) in 4 s against 3 writer processes\n";
  EXPECT_EQ(run.writersFailed, 0);
  EXPECT_EQ(run.failedListings, 0u);
  EXPECT_GT(run.items, 500u);
  EXPECT_EQ(run.torn, 0u) << "of " << run.items << " items listed, " << run.torn
                          << " were not as the search found them, first " << run.firstTorn;
}

TEST(PostgreSQLFaults, ServerRestartFailsClearlyThenWorks) {
  KELTO_REQUIRE_POSTGRESQL(server);
  ScratchDatabase db(server);
  ASSERT_EQ(db.status(), errSecSuccess) << db.admin().lastError();
  const std::string location = "postgresql:restart@" + db.conninfo();
  ::setenv(kTimeoutSetting, "2", 1);
  {
    std::shared_ptr<PostgresStore> made;
    std::string problem;
    ASSERT_EQ(PostgresStore::create(location, bytesOf(kPassword), kTestKdf, &made, &problem),
              errSecSuccess)
        << problem;
  }
  constexpr int kClients = 4;
  struct Client {
    std::set<std::string> acknowledged, attempted;
    int failures = 0, successesAfterRestart = 0;
    std::set<std::string> reasons;
    std::string wrong;
  };
  std::vector<Client> clients(kClients);
  std::atomic<bool> restarted{false}, stop{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      Client& me = clients[c];
      std::string problem;
      auto store = openUnlocked(location, &problem);
      if (!store) {
        me.wrong = problem;
        return;
      }
      for (int i = 0; !stop.load(); ++i) {
        const std::string account = "c" + std::to_string(c) + "-" + std::to_string(i);
        me.attempted.insert(account);
        ItemId id = 0;
        const auto started = std::chrono::steady_clock::now();
        OSStatus status = store->addItem({{kSecServiceItemAttr, b("svc")}, {kSecAccountItemAttr, b(account)}},
                                         bytesOf("s-" + account), &id);
        if (std::chrono::steady_clock::now() - started > 10s) me.wrong = "a call took longer than 10 s";
        if (status == errSecSuccess) {
          me.acknowledged.insert(account);
          if (restarted.load()) ++me.successesAfterRestart;
        } else if (status == errSecNotAvailable) {
          ++me.failures;
          me.reasons.insert(store->lastError());
          std::this_thread::sleep_for(20ms);
        } else {
          me.wrong = "status " + std::to_string(status) + ": " + store->lastError();
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  const bool stopped = pgCtl("stop");
  EXPECT_TRUE(stopped) << "pg_ctl stop failed";
  // While it is down a new client is refused at once, with libpq's reason.
  {
    std::shared_ptr<PostgresStore> store;
    std::string problem;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(PostgresStore::open(location, &store, &problem), errSecNotAvailable);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_NE(problem.find("connect"), std::string::npos) << problem;
  }
  std::this_thread::sleep_for(500ms);
  const bool started = pgCtl("start");
  EXPECT_TRUE(started) << "pg_ctl start failed";
  notePostmasterPid();
  restarted = true;
  std::this_thread::sleep_for(700ms);
  stop = true;
  for (auto& t : threads) t.join();
  ::unsetenv(kTimeoutSetting);
  ASSERT_TRUE(stopped && started);

  std::string problem;
  auto reader = openUnlocked(location, &problem);
  ASSERT_TRUE(reader) << problem;
  auto found = everything(*reader);
  int acknowledged = 0, failures = 0;
  for (int c = 0; c < kClients; ++c) {
    const Client& me = clients[c];
    EXPECT_EQ(me.wrong, "");
    EXPECT_GT(me.failures, 0) << "client " << c << " never met the server down";
    EXPECT_GT(me.successesAfterRestart, 0) << "client " << c << " did not work again";
    for (const auto& reason : me.reasons) EXPECT_FALSE(reason.empty());
    for (const auto& account : me.acknowledged) EXPECT_EQ(found.count(account), 1u) << account << " was acknowledged";
    acknowledged += static_cast<int>(me.acknowledged.size());
    failures += me.failures;
  }
  // Nothing else: each item found is one a client tried to add (an add that
  // failed as the server went down may or may not have committed).
  for (const auto& [account, secret] : found) {
    bool tried = false;
    for (const auto& me : clients) tried = tried || me.attempted.count(account) != 0;
    EXPECT_TRUE(tried) << account;
    EXPECT_EQ(secret, "s-" + account);
  }
  std::cout << "[ figures  ] " << kClients << " clients across a stop and start: " << acknowledged
            << " adds acknowledged, all found; " << failures << " calls failed with errSecNotAvailable, e.g. \""
            << (clients[0].reasons.empty() ? std::string() : *clients[0].reasons.begin()) << "\"; "
            << found.size() - static_cast<std::size_t>(acknowledged) << " unacknowledged adds committed\n";
}

}  // namespace
}  // namespace kelto::testing::postgresql
