// The PostgreSQL keychain tables: made once, by whichever client comes first.
#include "platform/stores/postgresql/postgresql_schema.h"
#include "tests/postgresql/postgresql_test_server.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelto::testing::postgresql {
namespace {

// Runs ensureSchema against the test server through four situations: a repeated call, eight
// clients racing, a stored version it cannot use, and keychain names written as SQL. Each test
// makes its own ScratchDatabase and asserts its status before connecting, then changes rows with
// plain SQL and checks what a further call or query answers. The catalog helper gives the sorted
// table names that show which tables exist.
std::vector<std::string> keltoTables(Connection& c) {
  Result r;
  // The backslash makes the underscore literal; bare, LIKE would let it stand for any one
  // character. EXPECT is used because a fatal ASSERT cannot return from a function that has a
  // value to return.
  EXPECT_EQ(c.exec("SELECT tablename::text FROM pg_tables WHERE tablename LIKE 'kelto\\_%' ORDER BY 1", {}, &r),
            errSecSuccess) << c.lastError();
  std::vector<std::string> names;
  for (int i = 0; i < r.rows(); ++i) names.push_back(r.text(i, 0));
  return names;
}

TEST(PostgreSQLSchema, CreatedOnceAndAgainIsNothing) {
  KELTO_REQUIRE_POSTGRESQL(server);
  ScratchDatabase db(server);
  ASSERT_EQ(db.status(), errSecSuccess) << db.admin().lastError();
  Connection c(db.conninfo(), 5s);
  ASSERT_EQ(ensureSchema(c), errSecSuccess) << c.lastError();
  const std::vector<std::string> expected = {"kelto_attributes", "kelto_items", "kelto_keychains",
                                             "kelto_named_attributes", "kelto_schema"};
  EXPECT_EQ(keltoTables(c), expected);
  ASSERT_EQ(c.exec("INSERT INTO kelto_keychains (name, header) VALUES ('k', '\\x00')", {}), errSecSuccess);
  ASSERT_EQ(ensureSchema(c), errSecSuccess) << c.lastError();
  Result r;
  ASSERT_EQ(c.exec("SELECT count(*) FROM kelto_keychains", {}, &r), errSecSuccess);
  EXPECT_EQ(r.integer(0, 0), 1) << "a second call must keep what is there";
  ASSERT_EQ(c.exec("SELECT version FROM kelto_schema", {}, &r), errSecSuccess);
  // The second call must not insert a version row of its own.
  ASSERT_EQ(r.rows(), 1);
  EXPECT_EQ(r.integer(0, 0), kSchemaVersion);
}

TEST(PostgreSQLSchema, ManyClientsAtOnceAllSucceed) {
  KELTO_REQUIRE_POSTGRESQL(server);
  ScratchDatabase db(server);
  ASSERT_EQ(db.status(), errSecSuccess) << db.admin().lastError();
  constexpr int kClients = 8;
  // Preset to a failure, so a slot no thread wrote cannot pass. Both vectors get their full size
  // before the threads start, and each thread writes only its own index, so no lock is needed.
  std::vector<OSStatus> results(kClients, errSecIO);
  std::vector<std::string> errors(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // The index is copied because the loop goes on changing it; the rest is captured by reference
    // and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      Connection c(db.conninfo(), 10s);
      results[i] = ensureSchema(c);
      errors[i] = c.lastError();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(results[i], errSecSuccess) << errors[i];
  Connection c(db.conninfo(), 5s);
  Result r;
  ASSERT_EQ(c.exec("SELECT count(*) FROM kelto_schema", {}, &r), errSecSuccess);
  EXPECT_EQ(r.integer(0, 0), 1);
}

TEST(PostgreSQLSchema, NewerVersionIsRefusedNotMisread) {
  KELTO_REQUIRE_POSTGRESQL(server);
  ScratchDatabase db(server);
  ASSERT_EQ(db.status(), errSecSuccess) << db.admin().lastError();
  Connection c(db.conninfo(), 5s);
  ASSERT_EQ(ensureSchema(c), errSecSuccess) << c.lastError();
  ASSERT_EQ(c.exec("UPDATE kelto_schema SET version = $1", {Param::int32(kSchemaVersion + 1)}), errSecSuccess);
  // The same connection succeeded just before, so the version has to be read on every call, not
  // remembered.
  EXPECT_EQ(ensureSchema(c), errSecUnimplemented);
  ASSERT_EQ(c.exec("UPDATE kelto_schema SET version = 0", {}), errSecSuccess);
  EXPECT_EQ(ensureSchema(c), errSecInvalidKeychain);
}

TEST(PostgreSQLSchema, HostileKeychainNamesAreOnlyData) {
  KELTO_REQUIRE_POSTGRESQL(server);
  ScratchDatabase db(server);
  ASSERT_EQ(db.status(), errSecSuccess) << db.admin().lastError();
  Connection c(db.conninfo(), 5s);
  ASSERT_EQ(ensureSchema(c), errSecSuccess) << c.lastError();
  const std::string names[] = {
      "'; DROP TABLE kelto_items; --", "x'); DELETE FROM kelto_keychains; --", "\"kelto_keychains\"", "%", "_",
  };
  for (const auto& name : names)
    ASSERT_EQ(c.exec("INSERT INTO kelto_keychains (name, header) VALUES ($1, $2)",
                     {Param::text(name), Param::bytes(std::vector<std::uint8_t>{1, 2, 3})}),
              errSecSuccess) << c.lastError();
  // The header differs, {9} against {1, 2, 3}, so the name alone decides what is a duplicate.
  EXPECT_EQ(c.exec("INSERT INTO kelto_keychains (name, header) VALUES ($1, $2)",
                   {Param::text(names[0]), Param::bytes(std::vector<std::uint8_t>{9})}),
            errSecDuplicateItem);
  for (const auto& name : names) {
    Result r;
    ASSERT_EQ(c.exec("SELECT name FROM kelto_keychains WHERE name = $1", {Param::text(name)}, &r), errSecSuccess);
    // Matched as a pattern, "%" would find all five rows and "_" two.
    ASSERT_EQ(r.rows(), 1) << name;
    EXPECT_EQ(r.text(0, 0), name);
  }
  EXPECT_EQ(keltoTables(c).size(), 5u);
}

}  // namespace
}  // namespace kelto::testing::postgresql
