// The libpq connection of the PostgreSQL store: its settings, the location
// form, redaction, bind parameters, and bounded failure against a server
// that is away, stopped or restarted underneath.
#include "platform/stores/postgresql/postgresql_connection.h"
#include "platform/stores/postgresql/postgresql_location.h"
#include "tests/postgresql/postgresql_test_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kelto::testing::postgresql {
namespace {

// ---- Forms that need no server ------------------------------------------------------

TEST(PostgreSQLSettings, TimeoutValues) {
  struct Case {
    const char* text;
    long long ms;  // -1: refused
  } cases[] = {
      {"5", 5000},     {"0.5", 500},  {"1.25", 1250}, {"3600", 3600000}, {"0.1", 100},
      {"0.05", -1},    {"0", -1},     {"3601", -1},   {"", -1},          {"5.", -1},
      {".5", 500},     {"1e3", -1},   {"-1", -1},     {" 5", -1},        {"5s", -1},
      {"1.2345", -1},  {"99999999999999", -1},        {"1..2", -1},
  };
  for (const auto& c : cases) {
    auto parsed = parseTimeout(c.text);
    if (c.ms < 0) {
      EXPECT_FALSE(parsed.has_value()) << '"' << c.text << '"';
    } else {
      ASSERT_TRUE(parsed.has_value()) << '"' << c.text << '"';
      EXPECT_EQ(parsed->count(), c.ms) << '"' << c.text << '"';
    }
  }
}

TEST(PostgreSQLSettings, TimeoutFromEnvironment) {
  const char* saved = std::getenv(kTimeoutSetting);
  std::string keep = saved != nullptr ? saved : "";
  ::unsetenv(kTimeoutSetting);
  EXPECT_EQ(timeoutFromSettings(), kDefaultTimeout);
  ::setenv(kTimeoutSetting, "2.5", 1);
  EXPECT_EQ(timeoutFromSettings(), std::chrono::milliseconds(2500));
  ::setenv(kTimeoutSetting, "soon", 1);
  EXPECT_FALSE(timeoutFromSettings().has_value());
  if (saved != nullptr) ::setenv(kTimeoutSetting, keep.c_str(), 1); else ::unsetenv(kTimeoutSetting);
}

TEST(PostgreSQLRedaction, NoPasswordLeftInAnyForm) {
  struct Case {
    const char* conninfo;
    const char* secret;          // must not appear
    std::vector<const char*> kept;  // must appear
  } cases[] = {
      {"postgresql://alice:hunter2@db.example.com:5433/keys", "hunter2", {"host=db.example.com", "port=5433", "user=alice", "dbname=keys"}},
      {"postgres://alice:p%40ss%3Aword@db/keys", "p@ss:word", {"user=alice", "host=db"}},
      {"postgresql://alice:p%40ss%3Aword@db/keys", "p%40ss", {"dbname=keys"}},
      {"postgresql://db/keys?user=bob&password=s3cr3t&sslmode=require", "s3cr3t", {"user=bob", "sslmode=require"}},
      {"host=db user=alice password=hunter2 dbname=keys", "hunter2", {"host=db", "user=alice", "dbname=keys"}},
      {"host=db password='two words\\' here' dbname=keys", "two words", {"dbname=keys"}},
      {"host=db sslpassword=keypass sslmode=verify-full", "keypass", {"sslmode=verify-full"}},
      {"host='/run/my sockets' application_name='it\\'s'", "\x01", {"host='/run/my sockets'", "application_name='it\\'s'"}},
      // Not readable by libpq: never echoed, as it may hold a password.
      {"host=db password='unterminated hunter2", "hunter2", {"could not be read"}},
      {"postgresql://alice:hunter2@[::1", "hunter2", {"could not be read"}},
      {"nonsense hunter2", "hunter2", {"could not be read"}},
  };
  for (const auto& c : cases) {
    std::string shown = redactConninfo(c.conninfo);
    EXPECT_EQ(shown.find(c.secret), std::string::npos) << c.conninfo << " -> " << shown;
    EXPECT_EQ(shown.find("password"), std::string::npos) << c.conninfo << " -> " << shown;
    for (const char* k : c.kept) EXPECT_NE(shown.find(k), std::string::npos) << c.conninfo << " -> " << shown << " lacks " << k;
  }
  EXPECT_EQ(redactConninfo(""), "(libpq defaults)");
}

TEST(PostgreSQLLocation, Forms) {
  struct Case {
    const char* location;
    const char* keychain;  // null: refused with errSecParam
    const char* conninfo;
  } cases[] = {
      {"postgresql:team@postgresql://alice:pw@db.example.com/keys", "team", "postgresql://alice:pw@db.example.com/keys"},
      {"postgresql:team@host=db user=a@b dbname=k", "team", "host=db user=a@b dbname=k"},
      {"postgresql:team@", "team", ""},
      {"postgresql:deploy keys (prod)@service=keys", "deploy keys (prod)", "service=keys"},
      {"postgresql:'; DROP TABLE kelto_items; --@", "'; DROP TABLE kelto_items; --", ""},
      {"postgresql:caf\xc3\xa9@", "caf\xc3\xa9", ""},
      {"postgresql:team", nullptr, nullptr},           // no '@'
      {"postgresql:@host=db", nullptr, nullptr},       // no name
      {"postgresql:a\tb@", nullptr, nullptr},          // a control character
      {"postgresql:\xc3(@", nullptr, nullptr},         // not UTF-8
      {"postgresql:team@host='open", nullptr, nullptr},  // libpq cannot read it
      {"postgresql:team@postgresql://h/d?nosuchoption=1", nullptr, nullptr},
      {"postgres:team@", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Location parsed;
    std::string problem;
    OSStatus status = parseLocation(c.location, &parsed, &problem);
    if (c.keychain == nullptr) {
      EXPECT_EQ(status, errSecParam) << c.location;
      EXPECT_FALSE(problem.empty()) << c.location;
    } else {
      ASSERT_EQ(status, errSecSuccess) << c.location << ": " << problem;
      EXPECT_EQ(parsed.keychain, c.keychain);
      EXPECT_EQ(parsed.conninfo, c.conninfo);
    }
  }
  Location longName;
  std::string problem;
  EXPECT_EQ(parseLocation("postgresql:" + std::string(kMaxKeychainName, 'k') + "@", &longName, &problem), errSecSuccess);
  EXPECT_EQ(parseLocation("postgresql:" + std::string(kMaxKeychainName + 1, 'k') + "@", &longName, &problem), errSecParam);
  EXPECT_EQ(parseLocation(std::string("postgresql:k@host=db\0x", 22), &longName, &problem), errSecParam);

  Location withPassword{"team", "postgresql://alice:hunter2@db/keys"};
  std::string shown = displayLocation(withPassword);
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  EXPECT_TRUE(shown.starts_with("postgresql:team@")) << shown;
}

// ---- Against the private server ---------------------------------------------------

TEST(PostgreSQLConnection, ServerAwayIsNotAvailableWithLibpqsReason) {
  TempDir empty;  // a socket folder where no server listens
  struct Case {
    std::string conninfo;
    const char* reason;  // part of libpq's message
  } cases[] = {
      {"host=" + empty.path() + " port=5432 dbname=x", "No such file or directory"},
      {"host=127.0.0.1 port=1 dbname=x", "Connection refused"},
  };
  for (const auto& c : cases) {
    Connection connection(c.conninfo, 2s);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(connection.exec("SELECT 1", {}), errSecNotAvailable) << c.conninfo;
    EXPECT_NE(connection.lastError().find(c.reason), std::string::npos) << connection.lastError();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "a refused connection must not wait";
    EXPECT_FALSE(connection.connected());
  }
}

TEST(PostgreSQLConnection, BindParametersCarryHostileValuesAsData) {
  KELTO_REQUIRE_POSTGRESQL(server);
  ScratchDatabase db(server);
  ASSERT_EQ(db.status(), errSecSuccess) << db.admin().lastError();
  Connection c(db.conninfo(), 5s);
  ASSERT_EQ(c.exec("CREATE TABLE t (id bigserial PRIMARY KEY, name text UNIQUE, data bytea, n bigint)", {}),
            errSecSuccess) << c.lastError();
  std::vector<std::uint8_t> everyByte(256);
  for (int i = 0; i < 256; ++i) everyByte[i] = static_cast<std::uint8_t>(i);
  const std::string names[] = {
      "'; DROP TABLE t; --", "x'); DROP TABLE t; --", "\"; DROP TABLE t; --", "$1", "\\'; SELECT 1; --",
      "E'\\x00'", "caf\xc3\xa9 \xf0\x9f\x94\x91", "", std::string(5000, '\''),
  };
  for (const auto& name : names) {
    ASSERT_EQ(c.exec("INSERT INTO t (name, data, n) VALUES ($1, $2, $3)",
                     {Param::text(name), Param::bytes(everyByte), Param::int64(-9223372036854775807LL - 1)}),
              errSecSuccess) << c.lastError();
  }
  Result r;
  ASSERT_EQ(c.exec("SELECT name, data, n FROM t ORDER BY id", {}, &r), errSecSuccess) << c.lastError();
  ASSERT_EQ(r.rows(), static_cast<int>(std::size(names)));
  for (int i = 0; i < r.rows(); ++i) {
    EXPECT_EQ(r.text(i, 0), names[i]);
    auto data = r.bytes(i, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()), everyByte);
    EXPECT_EQ(r.integer(i, 2), -9223372036854775807LL - 1);
  }
  // An empty byte string is a value, not a NULL.
  ASSERT_EQ(c.exec("SELECT $1::bytea IS NULL, length($1::bytea)", {Param::bytes({})}, &r), errSecSuccess);
  EXPECT_EQ(r.bytes(0, 0)[0], 0);
  EXPECT_EQ(r.integer(0, 1), 0);
  // A unique constraint is errSecDuplicateItem with the server's reason.
  EXPECT_EQ(c.exec("INSERT INTO t (name) VALUES ($1)", {Param::text(names[0])}), errSecDuplicateItem);
  EXPECT_EQ(c.lastSqlState(), "23505");
  EXPECT_NE(c.lastError().find("duplicate key"), std::string::npos) << c.lastError();
  // Other refusals are errSecIO and leave the connection usable.
  EXPECT_EQ(c.exec("SELECT * FROM no_such_table", {}), errSecIO);
  EXPECT_EQ(c.exec("SELECT 1", {}), errSecSuccess);
}

TEST(PostgreSQLConnection, TransactionIsAllOrNothing) {
  KELTO_REQUIRE_POSTGRESQL(server);
  ScratchDatabase db(server);
  ASSERT_EQ(db.status(), errSecSuccess) << db.admin().lastError();
  Connection c(db.conninfo(), 5s);
  ASSERT_EQ(c.exec("CREATE TABLE t (name text UNIQUE)", {}), errSecSuccess);
  EXPECT_EQ(c.transaction([&]() -> OSStatus {
              if (OSStatus s = c.exec("INSERT INTO t VALUES ('a')", {}); s != errSecSuccess) return s;
              return c.exec("INSERT INTO t VALUES ('a')", {});  // refused: the first insert goes too
            }),
            errSecDuplicateItem);
  EXPECT_EQ(c.transaction([&]() -> OSStatus {
              if (OSStatus s = c.exec("INSERT INTO t VALUES ('b')", {}); s != errSecSuccess) return s;
              return errSecParam;  // the body's own refusal
            }),
            errSecParam);
  // A body that overlooks a failed statement: the server rolls back at
  // COMMIT, and that is no success.
  EXPECT_EQ(c.transaction([&]() -> OSStatus {
              c.exec("INSERT INTO t VALUES ('d')", {});
              c.exec("SELECT * FROM no_such_table", {});
              return errSecSuccess;
            }),
            errSecIO);
  Result r;
  ASSERT_EQ(c.exec("SELECT count(*) FROM t", {}, &r), errSecSuccess);
  EXPECT_EQ(r.integer(0, 0), 0);
  EXPECT_EQ(c.transaction([&]() -> OSStatus { return c.exec("INSERT INTO t VALUES ('c')", {}); }), errSecSuccess);
  // Committed: another client sees it on its next call.
  Connection other(db.conninfo(), 5s);
  ASSERT_EQ(other.exec("SELECT name FROM t", {}, &r), errSecSuccess);
  ASSERT_EQ(r.rows(), 1);
  EXPECT_EQ(r.text(0, 0), "c");
}

// The two-round-trip transaction: all or nothing whichever part fails, and
// the second statement made from the first one's answer.
TEST(PostgreSQLConnection, PipelinedTransactionIsAllOrNothing) {
  KELTO_REQUIRE_POSTGRESQL(server);
  ScratchDatabase db(server);
  ASSERT_EQ(db.status(), errSecSuccess) << db.admin().lastError();
  Connection c(db.conninfo(), 5s);
  ASSERT_EQ(c.exec("CREATE TABLE t (n int8 UNIQUE)", {}), errSecSuccess);
  const Connection::Statement first{"INSERT INTO t VALUES ($1) RETURNING n + 1", {Param::int64(10)}};
  struct Case {
    const char* what;
    OSStatus (*then)(const Result&, Connection::Statement*);
    OSStatus expected;
  } cases[] = {
      {"the second statement refused",
       [](const Result&, Connection::Statement* next) -> OSStatus {
         *next = {"INSERT INTO t VALUES (10)", {}};
         return errSecSuccess;
       },
       errSecDuplicateItem},
      {"the caller's own refusal between them", [](const Result&, Connection::Statement*) -> OSStatus { return errSecParam; },
       errSecParam},
      {"a second statement the server cannot run",
       [](const Result&, Connection::Statement* next) -> OSStatus {
         *next = {"SELECT * FROM no_such_table", {}};
         return errSecSuccess;
       },
       errSecIO},
  };
  Result r;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(c.pipelinedTransaction(first, &r, k.then), k.expected);
    Result count;
    ASSERT_EQ(c.exec("SELECT count(*) FROM t", {}, &count), errSecSuccess) << c.lastError();
    EXPECT_EQ(count.integer(0, 0), 0);
  }
  std::int64_t seen = 0;
  ASSERT_EQ(c.pipelinedTransaction(first, &r,
                                   [&](const Result& answer, Connection::Statement* next) -> OSStatus {
                                     seen = answer.integer(0, 0);
                                     *next = {"INSERT INTO t VALUES ($1)", {Param::int64(seen)}};
                                     return errSecSuccess;
                                   }),
            errSecSuccess)
      << c.lastError();
  EXPECT_EQ(seen, 11);
  Connection other(db.conninfo(), 5s);
  ASSERT_EQ(other.exec("SELECT count(*) FROM t WHERE n IN (10, 11)", {}, &r), errSecSuccess);
  EXPECT_EQ(r.integer(0, 0), 2);
}

TEST(PostgreSQLConnection, LostConnectionIsMadeAnewOnTheNextCall) {
  KELTO_REQUIRE_POSTGRESQL(server);
  Connection c(server, 5s);
  ASSERT_EQ(c.exec("SELECT 1", {}), errSecSuccess) << c.lastError();
  const int backend = c.backendPid();
  ASSERT_GT(backend, 0);
  Connection admin(server, 5s);
  ASSERT_EQ(admin.exec("SELECT pg_terminate_backend($1::int4)", {Param::int32(backend)}), errSecSuccess)
      << admin.lastError();
  // The call that meets the closed connection fails clearly...
  OSStatus first = c.exec("SELECT 1", {});
  if (first != errSecSuccess) {
    EXPECT_EQ(first, errSecNotAvailable);
    EXPECT_FALSE(c.lastError().empty());
  }
  // ...and the next one has a new connection.
  EXPECT_EQ(c.exec("SELECT 1", {}), errSecSuccess) << c.lastError();
  EXPECT_NE(c.backendPid(), backend);
}

// Statements are prepared once per connection unless the setting says not
// to, and a new connection prepares them anew (the old ones died with it);
// turned off, the connection also makes no session setting.
TEST(PostgreSQLConnection, StatementsArePreparedPerConnectionUnlessTurnedOff) {
  KELTO_REQUIRE_POSTGRESQL(server);
  for (const char* setting : {static_cast<const char*>(nullptr), "0"}) {
    SCOPED_TRACE(setting ? setting : "(unset)");
    setting ? ::setenv(kPreparedSetting, setting, 1) : ::unsetenv(kPreparedSetting);
    Connection c(server, 5s);
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 3; ++i) {
        Result r;
        ASSERT_EQ(c.exec("SELECT $1::int8 + 1", {Param::int64(i)}, &r), errSecSuccess) << c.lastError();
        EXPECT_EQ(r.integer(0, 0), i + 1);
      }
      Result count;
      ASSERT_EQ(c.exec("SELECT count(*) FROM pg_prepared_statements WHERE statement = 'SELECT $1::int8 + 1'", {},
                       &count),
                errSecSuccess);
      EXPECT_EQ(count.integer(0, 0), setting ? 0 : 1);
      // Off is the setting for transaction poolers: no session setting
      // either, which the pooler would leave to other clients.
      Result timeout;
      ASSERT_EQ(c.exec("SELECT current_setting('statement_timeout')", {}, &timeout), errSecSuccess);
      EXPECT_EQ(timeout.text(0, 0), setting ? "0" : "5s");
      c.disconnect();  // the next round runs on a new connection
    }
  }
  ::unsetenv(kPreparedSetting);
}

TEST(PostgreSQLConnection, EmptyConninfoUsesLibpqsDefaults) {
  KELTO_REQUIRE_POSTGRESQL(server);  // the harness sets PGHOST, PGPORT, PGUSER, PGPASSFILE
  Connection c("", 5s);
  Result r;
  ASSERT_EQ(c.exec("SELECT current_user::text", {}, &r), errSecSuccess) << c.lastError();
  EXPECT_EQ(r.text(0, 0), "kelto");
}

TEST(PostgreSQLConnection, StatementTimeoutEndsALongStatement) {
  KELTO_REQUIRE_POSTGRESQL(server);
  Connection c(server, 1s);
  EXPECT_EQ(c.exec("SELECT pg_sleep(30)", {}), errSecNotAvailable);
  EXPECT_EQ(c.lastSqlState(), "57014") << c.lastError();
  EXPECT_EQ(c.exec("SELECT 1", {}), errSecSuccess) << "the server ended it; the connection stays";
}

TEST(PostgreSQLConnection, StoppedServerEndsTheCallAtTheTimeout) {
  KELTO_REQUIRE_POSTGRESQL(server);
  const char* postmaster = std::getenv("KELTO_TEST_POSTGRESQL_PID");
  ASSERT_NE(postmaster, nullptr);
  constexpr auto kTimeout = 1s;
  // A statement on an open connection whose server process is stopped.
  {
    Connection c(server, kTimeout);
    ASSERT_EQ(c.exec("SELECT 1", {}), errSecSuccess) << c.lastError();
    Paused paused(c.backendPid());
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(c.exec("SELECT $1::bytea", {Param::bytes(std::vector<std::uint8_t>(4 << 20, 0x5a))}),
              errSecNotAvailable);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, kTimeout);
    EXPECT_LT(took, kTimeout + 10s) << "the call must end at the timeout";
    EXPECT_NE(c.lastError().find("did not answer within 1 seconds"), std::string::npos) << c.lastError();
    EXPECT_FALSE(c.connected());
  }
  // A new connection to a stopped server.
  {
    Paused paused(static_cast<pid_t>(std::atoi(postmaster)));
    Connection c(server, kTimeout);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(c.exec("SELECT 1", {}), errSecNotAvailable);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kTimeout + 10s);
    EXPECT_NE(c.lastError().find("could not connect"), std::string::npos) << c.lastError();
  }
  // Running again, it answers again.
  Connection c(server, 5s);
  EXPECT_EQ(c.exec("SELECT 1", {}), errSecSuccess) << c.lastError();
}

}  // namespace
}  // namespace kelto::testing::postgresql
