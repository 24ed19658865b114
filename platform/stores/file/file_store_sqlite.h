// Thin RAII wrappers over SQLite for the file store.
//
// Database owns one connection; Statement owns one prepared statement and is
// reset after each use, so it can be kept and reused. Neither is thread-safe:
// the file store calls them under its own mutex. SQLite's header stays in
// file_store_sqlite.cpp; callers see result codes as plain ints and the
// mapping to keychain statuses.
#pragma once

#include <KeltoUtilities/KeychainServices.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kelto::platform::sqlite {

// Result codes the store looks at (the values of SQLite's own constants).
enum : int {
  kOk = 0,
  kRow = 100,
  kDone = 101,
  kConstraint = 19,
  kBusy = 5,
};

// The keychain status for a SQLite result code (extended codes included).
OSStatus statusOf(int resultCode);

// How long a connection waits for another process's write to end before it
// answers SQLITE_BUSY: KELTO_KEYCHAIN_BUSY_TIMEOUT_MS (milliseconds, 0 to
// 3600000), else 10000.
int busyTimeoutMs();

// What a user should be told of a result beyond its status (a busy keychain,
// a full disk), or "" for the others.
std::string reasonOf(int resultCode);

class Statement;

// One connection to a keychain file.
class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens an existing file read-write (never creates it, never follows a
  // symlink at the last component). Returns a SQLite result code.
  int open(const std::string& path);
  void close();
  bool isOpen() const { return db_ != nullptr; }
  // Has the last connection to close leave the WAL and shared-memory files in
  // place, the WAL emptied (a checkpoint folds it back in first), instead of
  // deleting them: a command that only reads then creates and deletes no file.
  // Returns a SQLite result code.
  int keepJournalFiles();

  // Runs SQL text without parameters (schema, pragmas).
  int exec(const char* sql);
  // Begins, commits or rolls back a transaction with a statement prepared
  // once per connection: every item operation runs one, and parsing its text
  // each time cost as much as a point query. Returns a SQLite result code.
  enum class TransactionStep { Begin, BeginImmediate, Commit, Rollback };
  int run(TransactionStep step);
  // The connection's last error message (for diagnostics only).
  std::string errorMessage() const;
  std::int64_t changes() const;
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* transactionSteps_[4] = {};
};

// One prepared statement. bind* take 1-based parameter indexes; blobs and
// texts are copied by SQLite (SQLITE_TRANSIENT) so callers may wipe theirs.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept
      : stmt_(other.stmt_), db_(other.db_), sql_(other.sql_), failedPrepare_(other.failedPrepare_) {
    other.stmt_ = nullptr;
    other.sql_ = nullptr;
  }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int prepare(Database& db, std::string_view sql);
  // Prepared on its first use (the first bind or step after this), so a
  // connection prepares only the statements it runs. `sql` must outlive the
  // statement (a literal). A failed preparation makes that use's step answer
  // the error; the next use (after reset) prepares again.
  void prepareOnFirstUse(Database& db, const char* sql);
  bool isPrepared() const { return stmt_ != nullptr; }

  void bindInt(int index, std::int64_t value);
  void bindBlob(int index, std::span<const std::uint8_t> value);
  void bindText(int index, std::string_view value);
  // Advances; kRow, kDone or an error code.
  int step();
  // Clears the bindings and rewinds; also done by the destructor and by Scope.
  void reset();

  std::int64_t columnInt(int column) const;
  std::span<const std::uint8_t> columnBlob(int column) const;
  std::string columnText(int column) const;
  bool columnIsNull(int column) const;

 private:
  bool ready();

  sqlite3_stmt* stmt_ = nullptr;
  Database* db_ = nullptr;    // with sql_, what prepareOnFirstUse() left to do
  const char* sql_ = nullptr;
  int failedPrepare_ = 0;     // the error of this use's preparation
};

// Resets a kept statement when leaving a scope, on every path.
class StatementScope {
 public:
  explicit StatementScope(Statement& statement) : statement_(statement) {}
  ~StatementScope() { statement_.reset(); }
  StatementScope(const StatementScope&) = delete;
  StatementScope& operator=(const StatementScope&) = delete;

 private:
  Statement& statement_;
};

// One transaction: BEGIN IMMEDIATE for writes (the write lock is taken at the
// start, waiting out other writers within the busy timeout, so a write never
// fails half-way for lack of it), plain BEGIN for reads that need one snapshot.
// Rolled back when it ends without commit().
class Transaction {
 public:
  enum class Kind { Read, Write };
  Transaction(Database& db, Kind kind) : db_(db), kind_(kind) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  int begin();
  int commit();

 private:
  Database& db_;
  const Kind kind_;
  bool open_ = false;
};

}  // namespace kelto::platform::sqlite
