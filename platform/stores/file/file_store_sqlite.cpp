#include "platform/stores/file/file_store_sqlite.h"

#include <sqlite3.h>

#include <cstdlib>
#include <string>

namespace kelto::platform::sqlite {

OSStatus statusOf(int resultCode) {
  // The shared-memory index beside a keychain in WAL mode cannot grow: its
  // file system is full.
  if (resultCode == SQLITE_IOERR_SHMSIZE) return errSecDiskFull;
  switch (resultCode & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return errSecSuccess;
    case SQLITE_FULL:
      return errSecDiskFull;
    case SQLITE_NOMEM:
      return errSecAllocate;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return errSecReadOnly;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
      return errSecInvalidKeychain;
    case SQLITE_CONSTRAINT:
      return errSecDuplicateItem;
    case SQLITE_TOOBIG:
      return errSecDataTooLarge;
    default:  // SQLITE_IOERR*, SQLITE_BUSY after the timeout, SQLITE_CANTOPEN, ...
      return errSecIO;
  }
}

int busyTimeoutMs() {
  constexpr int kDefault = 10000;
  const char* text = secure_getenv("KELTO_KEYCHAIN_BUSY_TIMEOUT_MS");
  if (text == nullptr || *text == '\0') return kDefault;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0 || value > 3600000) return kDefault;
  return static_cast<int>(value);
}

std::string reasonOf(int resultCode) {
  if (resultCode == SQLITE_IOERR_SHMSIZE) resultCode = SQLITE_FULL;
  switch (resultCode & 0xff) {
    case SQLITE_BUSY:
      return "another process holds the keychain file's write lock and did not let go within the busy timeout of " +
             std::to_string(busyTimeoutMs()) + " ms (the setting KELTO_KEYCHAIN_BUSY_TIMEOUT_MS); try again";
    case SQLITE_FULL:
      return "the file system of the keychain has no room left; free space on it and try again (even a deletion "
             "needs room for its journal)";
    default:
      return {};
  }
}

Database::~Database() { close(); }

int Database::open(const std::string& path) {
  close();
  // NOMUTEX: the store serialises every call under its own mutex.
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    close();
    return rc;
  }
  sqlite3_extended_result_codes(db_, 1);
  // The schema of a file is checked before it is used, and nothing here needs
  // triggers or views: a planted file gets no code run through them.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  return SQLITE_OK;
}

int Database::keepJournalFiles() {
  int persist = 1;
  if (int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist); rc != SQLITE_OK) return rc;
  // Any size limit (not none) has SQLite empty the kept WAL at the last
  // close, so no old page of a deleted or replaced value stays in it. While
  // connections are open the WAL keeps up to 8 MiB after a checkpoint (more
  // than the 1,000 pages that start one): commits then overwrite its pages
  // in place, where a limit of 0 cut it to nothing at every checkpoint and
  // each later commit's fdatasync also had to grow the file.
  return exec("PRAGMA journal_size_limit = 8388608");
}

void Database::close() {
  for (sqlite3_stmt*& statement : transactionSteps_) {
    sqlite3_finalize(statement);
    statement = nullptr;
  }
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

int Database::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

int Database::run(TransactionStep step) {
  static constexpr const char* kText[] = {"BEGIN", "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK"};
  const auto which = static_cast<std::size_t>(step);
  sqlite3_stmt*& statement = transactionSteps_[which];
  if (statement == nullptr) {
    if (int rc = sqlite3_prepare_v3(db_, kText[which], -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        rc != SQLITE_OK)
      return rc;
  }
  int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

std::string Database::errorMessage() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "no connection"; }

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    db_ = other.db_;
    sql_ = other.sql_;
    failedPrepare_ = other.failedPrepare_;
    other.stmt_ = nullptr;
    other.sql_ = nullptr;
  }
  return *this;
}

int Statement::prepare(Database& db, std::string_view sql) {
  if (stmt_ != nullptr) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  sql_ = nullptr;
  failedPrepare_ = SQLITE_OK;
  return sqlite3_prepare_v3(db.handle(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                            nullptr);
}

void Statement::prepareOnFirstUse(Database& db, const char* sql) {
  if (stmt_ != nullptr) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  db_ = &db;
  sql_ = sql;
  failedPrepare_ = SQLITE_OK;
}

bool Statement::ready() {
  if (stmt_ != nullptr) return true;
  if (sql_ == nullptr || failedPrepare_ != SQLITE_OK) return false;
  // Not retried within this use: a bind that found no statement must not be
  // followed by a step that runs one without it.
  int rc = sqlite3_prepare_v3(db_->handle(), sql_, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  if (rc == SQLITE_OK && stmt_ != nullptr) return true;
  if (stmt_ != nullptr) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  failedPrepare_ = rc != SQLITE_OK ? rc : SQLITE_MISUSE;  // an empty statement is a misuse here
  return false;
}

void Statement::bindInt(int index, std::int64_t value) {
  if (ready()) sqlite3_bind_int64(stmt_, index, value);
}

void Statement::bindBlob(int index, std::span<const std::uint8_t> value) {
  if (!ready()) return;
  // An empty blob is still a blob (not NULL): zeroblob(0).
  if (value.empty())
    sqlite3_bind_zeroblob(stmt_, index, 0);
  else
    sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT);
}

void Statement::bindText(int index, std::string_view value) {
  if (!ready()) return;
  sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int Statement::step() {
  if (!ready()) return failedPrepare_ != SQLITE_OK ? failedPrepare_ : SQLITE_MISUSE;
  return sqlite3_step(stmt_);
}

void Statement::reset() {
  failedPrepare_ = SQLITE_OK;
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::columnInt(int column) const { return sqlite3_column_int64(stmt_, column); }

std::span<const std::uint8_t> Statement::columnBlob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

std::string Statement::columnText(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr || size <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

bool Statement::columnIsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Transaction::~Transaction() {
  if (open_) db_.run(Database::TransactionStep::Rollback);
}

int Transaction::begin() {
  int rc = db_.run(kind_ == Kind::Write ? Database::TransactionStep::BeginImmediate : Database::TransactionStep::Begin);
  open_ = rc == SQLITE_OK;
  return rc;
}

int Transaction::commit() {
  int rc = db_.run(Database::TransactionStep::Commit);
  if (rc == SQLITE_OK) open_ = false;
  // On a failed COMMIT the transaction may still be open; the destructor rolls
  // it back, so nothing of it stays.
  return rc;
}

}  // namespace kelto::platform::sqlite
