// kelto on a PostgreSQL keychain: it works with -k postgresql:..., never
// shows the password of the connection settings, and a program that names
// no postgresql: location never loads libpq.
#include "tests/postgresql/postgresql_test_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace kelto::testing::postgresql {
namespace {

#ifdef KELTO_TOOL_PATH
// Runs a shell command; its standard output and error, and its exit code.
std::pair<std::string, int> run(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}
#endif

TEST(PostgreSQLTool, WorksAndNeverShowsThePassword) {
#ifndef KELTO_TOOL_PATH
  GTEST_SKIP() << "the kelto tool is not part of this build";
#else
  KELTO_REQUIRE_POSTGRESQL(server);
  const char* password = std::getenv("KELTO_TEST_POSTGRESQL_PASSWORD");
  ASSERT_NE(password, nullptr);
  ScratchDatabase db(server);
  ASSERT_EQ(db.status(), errSecSuccess) << db.admin().lastError();
  TempDir folder;
  const std::string passwordFile = folder.file("keychain-password");
  std::ofstream(passwordFile) << "keychain pw";
  std::filesystem::permissions(passwordFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The server's password in the location, where it must never be echoed.
  const std::string location = "postgresql:team@" + db.conninfo() + " password=" + password;
  const std::string kelto = std::string("'") + KELTO_TOOL_PATH + "' --password-file '" + passwordFile + "' ";
  const std::string k = kelto + "-k '" + location + "' ";
  struct Step {
    std::string command;
    int exitCode;
    std::string shows;  // part of the output
  } steps[] = {
      {kelto + "keychain create --test-kdf --kdf-memory 8192 --kdf-iterations 1 '" + location + "'", 0, ""},
      {"echo -n s3cret | " + k + "add -s web -a alice", 0, ""},
      {k + "find -s web -a alice", 0, "account:     alice"},
      {k + "keychain info", 0, "keychain:        team"},
      {k + "keychain info --json", 0, "\"server\": \"" },
      {k + "keychain default", 0, "postgresql:team@"},
      {kelto + "-k 'postgresql:nobody@" + db.conninfo() + " password=" + password + "' keychain info", 1,
       "postgresql:nobody@(connection settings not shown)"},
  };
  for (const auto& step : steps) {
    auto [out, code] = run(step.command);
    SCOPED_TRACE(step.command.substr(step.command.find(" -k ") == std::string::npos ? 0 : step.command.find(" -k ")));
    EXPECT_NE(code, -1);
    if (step.exitCode == 0) {
      EXPECT_EQ(code, 0) << out;
    } else {
      EXPECT_NE(code, 0) << out;
    }
    EXPECT_NE(out.find(step.shows), std::string::npos) << out;
    EXPECT_EQ(out.find(password), std::string::npos) << "the server's password was shown:\n" << out;
  }
  auto [info, code] = run(k + "keychain info");
  EXPECT_NE(info.find("server:          "), std::string::npos) << info;
  EXPECT_NE(info.find("dbname=" + db.name()), std::string::npos) << info;
#endif
}

// Several kelto processes adding and deleting in one keychain at once leave
// a set of items that a listing of every item verifies; an item then deleted
// on the server is reported by that listing as damage (exit 6) after the
// items that read, and by every later one.
TEST(PostgreSQLTool, ListingReportsItemsDeletedOnTheServer) {
#ifndef KELTO_TOOL_PATH
  GTEST_SKIP() << "the kelto tool is not part of this build";
#else
  KELTO_REQUIRE_POSTGRESQL(server);
  ScratchDatabase db(server);
  ASSERT_EQ(db.status(), errSecSuccess) << db.admin().lastError();
  TempDir folder;
  const std::string passwordFile = folder.file("keychain-password");
  std::ofstream(passwordFile) << "keychain pw";
  std::filesystem::permissions(passwordFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string location = "postgresql:busy@" + db.conninfo();
  const std::string kelto = std::string("'") + KELTO_TOOL_PATH + "' --password-file '" + passwordFile + "' ";
  const std::string k = kelto + "--no-session-cache -k '" + location + "' ";
  auto [created, createCode] = run(kelto + "keychain create --test-kdf --kdf-memory 8192 --kdf-iterations 1 '" +
                                   location + "'");
  ASSERT_EQ(createCode, 0) << created;
  // Six processes, each adding six items and deleting two of them.
  std::string script, waits = "true";
  for (int p = 0; p < 6; ++p) {
    const std::string who = "p" + std::to_string(p);
    script += "( set -e; for i in 1 2 3 4 5 6; do " + k + "add -s svc -a " + who + "-$i --secret s-" + who +
              "; done; " + k + "delete -s svc -a " + who + "-2; " + k + "delete -s svc -a " + who + "-5 ) & w" +
              std::to_string(p) + "=$!; ";
    waits += " && wait $w" + std::to_string(p);
  }
  auto [writers, writersCode] = run(script + waits);
  ASSERT_EQ(writersCode, 0) << writers;
  auto [listed, listCode] = run(k + "list");
  EXPECT_EQ(listCode, 0) << listed;
  EXPECT_NE(listed.find("p5-6"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("p5-5"), std::string::npos) << listed;

  Connection c(db.conninfo(), std::chrono::seconds(5));
  ASSERT_EQ(c.exec("DELETE FROM kelto_items WHERE id = (SELECT max(id) FROM kelto_items)", {}), errSecSuccess);
  for (int again = 0; again < 2; ++again) {
    auto [damaged, damagedCode] = run(k + "list");
    EXPECT_EQ(damagedCode, 6) << damaged;  // damaged keychain
    EXPECT_NE(damaged.find("set of items does not match its items"), std::string::npos) << damaged;
    EXPECT_NE(damaged.find("p0-1"), std::string::npos) << damaged;  // the items that read come first
  }
#endif
}

// `kelto keychain verify` on a server keychain reads every item whole and
// checks the set of items: an item whose secret was swapped on the server is
// named, an item deleted or put back behind the keychain's back is reported
// as damage of the set (exit 6), and a whole keychain passes.
TEST(PostgreSQLTool, VerifyReportsItemsEditedDeletedOrPutBackOnTheServer) {
#ifndef KELTO_TOOL_PATH
  GTEST_SKIP() << "the kelto tool is not part of this build";
#else
  KELTO_REQUIRE_POSTGRESQL(server);
  ScratchDatabase db(server);
  ASSERT_EQ(db.status(), errSecSuccess) << db.admin().lastError();
  TempDir folder;
  const std::string passwordFile = folder.file("keychain-password");
  std::ofstream(passwordFile) << "keychain pw";
  std::filesystem::permissions(passwordFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string location = "postgresql:checked@" + db.conninfo();
  const std::string kelto = std::string("'") + KELTO_TOOL_PATH + "' --password-file '" + passwordFile + "' ";
  const std::string k = kelto + "--no-session-cache -k '" + location + "' ";
  auto [created, createCode] = run(kelto + "keychain create --test-kdf --kdf-memory 8192 --kdf-iterations 1 '" +
                                   location + "'");
  ASSERT_EQ(createCode, 0) << created;
  for (const char* account : {"one", "two", "three"}) {
    auto [added, addCode] = run(k + "add -s svc -a " + account + " --secret s-" + account);
    ASSERT_EQ(addCode, 0) << added;
  }
  auto [whole, wholeCode] = run(k + "keychain verify");
  EXPECT_EQ(wholeCode, 0) << whole;
  EXPECT_NE(whole.find("3 items checked, 0 damaged"), std::string::npos) << whole;

  Connection c(db.conninfo(), std::chrono::seconds(5));
  Result ids;
  ASSERT_EQ(c.exec("SELECT id FROM kelto_items ORDER BY id", {}, &ids), errSecSuccess);
  ASSERT_EQ(ids.rows(), 3);
  const std::int64_t one = ids.integer(0, 0), two = ids.integer(1, 0), three = ids.integer(2, 0);
  // Old copies of item two's and three's rows, then three deleted by the keychain.
  for (std::int64_t id : {two, three}) {
    const std::string n = std::to_string(id);
    ASSERT_EQ(c.exec("CREATE TABLE saved_item_" + n + " AS SELECT * FROM kelto_items WHERE id = " + n, {}),
              errSecSuccess);
    ASSERT_EQ(c.exec("CREATE TABLE saved_attributes_" + n + " AS SELECT * FROM kelto_attributes WHERE item = " + n,
                     {}),
              errSecSuccess);
  }
  auto [deleted, deleteCode] = run(k + "delete -s svc -a three");
  ASSERT_EQ(deleteCode, 0) << deleted;
  auto putBack = [](std::int64_t id) {
    const std::string n = std::to_string(id);
    return std::vector<std::string>{"INSERT INTO kelto_items SELECT * FROM saved_item_" + n,
                                    "INSERT INTO kelto_attributes SELECT * FROM saved_attributes_" + n};
  };
  // Each edit made on the server, then undone.
  struct Case {
    const char* what;
    std::vector<std::string> edit, undo;
    std::string shows;
  } cases[] = {
      {"an item deleted on the server",
       {"DELETE FROM kelto_items WHERE id = " + std::to_string(two)},
       putBack(two),
       "set of items does not match its items"},
      {"a deleted item put back from its old rows",
       putBack(three),
       {"DELETE FROM kelto_items WHERE id = " + std::to_string(three)},
       "set of items does not match its items"},
      {"a secret moved from another item",
       {"UPDATE kelto_items SET secret = (SELECT secret FROM saved_item_" + std::to_string(two) +
        ") WHERE id = " + std::to_string(one)},
       {},
       "damaged: item " + std::to_string(one) + " (service \"svc\", account \"one\")"},
  };
  Result oneSecret;
  ASSERT_EQ(c.exec("SELECT secret FROM kelto_items WHERE id = $1", {Param::int64(one)}, &oneSecret), errSecSuccess);
  const Bytes secretOfOne(oneSecret.bytes(0, 0).begin(), oneSecret.bytes(0, 0).end());
  for (const Case& edit : cases) {
    SCOPED_TRACE(edit.what);
    for (const std::string& sql : edit.edit) ASSERT_EQ(c.exec(sql, {}), errSecSuccess);
    auto [found, code] = run(k + "keychain verify");
    EXPECT_EQ(code, 6) << found;  // damaged keychain
    EXPECT_NE(found.find(edit.shows), std::string::npos) << found;
    for (const std::string& sql : edit.undo) ASSERT_EQ(c.exec(sql, {}), errSecSuccess);
  }
  ASSERT_EQ(c.exec("UPDATE kelto_items SET secret = $1 WHERE id = $2",
                   {Param::bytes(secretOfOne), Param::int64(one)}),
            errSecSuccess);
  auto [after, afterCode] = run(k + "keychain verify");
  EXPECT_EQ(afterCode, 0) << after;
#endif
}

// The dynamic loader's own record of what it loaded: libpq only once a
// postgresql: location is named; a missing module is errSecNotAvailable.
TEST(PostgreSQLTool, LibpqIsLoadedOnlyForPostgresqlLocations) {
#ifndef KELTO_TOOL_PATH
  GTEST_SKIP() << "the kelto tool is not part of this build";
#else
  KELTO_REQUIRE_POSTGRESQL(server);
  const std::string kelto = std::string("'") + KELTO_TOOL_PATH + "' ";
  auto [memory, memoryCode] = run("LD_DEBUG=files " + kelto + "-k memory:x list");
  EXPECT_EQ(memoryCode, 0) << memory;
  EXPECT_EQ(memory.find("libpq"), std::string::npos) << "libpq loaded for a memory keychain";
  EXPECT_EQ(memory.find("libkelto-postgresql"), std::string::npos);
  auto [server_, serverCode] = run("LD_DEBUG=files " + kelto + "-k 'postgresql:none@" + server + "' list");
  EXPECT_NE(serverCode, 0);  // no such keychain
  EXPECT_NE(server_.find("libkelto-postgresql"), std::string::npos) << "the module was not opened";
  EXPECT_NE(server_.find("libpq"), std::string::npos);
  auto [missing, missingCode] =
      run("KELTO_STORE_MODULE_DIR=/nonexistent " + kelto + "-k 'postgresql:none@" + server + "' list");
  EXPECT_NE(missingCode, 0);
  // The loader's reason and libpq's reach the user; no word of the Secret
  // Service for a server keychain.
  EXPECT_NE(missing.find("not available (the postgresql store module cannot be loaded"), std::string::npos) << missing;
  EXPECT_EQ(missing.find("Secret Service"), std::string::npos) << missing;
  auto [away, awayCode] = run(kelto + "-k 'postgresql:none@host=/nonexistent-kelto-folder dbname=x' list");
  EXPECT_EQ(awayCode, 1) << away;
  EXPECT_NE(away.find("/nonexistent-kelto-folder/.s.PGSQL."), std::string::npos) << "no libpq reason: " << away;
  EXPECT_EQ(away.find("Secret Service"), std::string::npos) << away;
#endif
}

}  // namespace
}  // namespace kelto::testing::postgresql
