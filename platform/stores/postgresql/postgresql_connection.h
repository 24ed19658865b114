// One libpq connection to a PostgreSQL server, for the PostgreSQL store.
//
// Every call is bounded: connecting and each statement end at the timeout
// (the KELTO_POSTGRESQL_TIMEOUT setting, default 5 seconds), also against a
// server that accepts bytes and never answers (a stopped process), because
// the connection runs in libpq's non-blocking mode and waits with poll() on
// a deadline of its own. The server is also told the same statement_timeout,
// so it ends a statement that waits on a lock by itself.
//
// Values only ever travel as bind parameters (PQexecParams, binary format);
// no statement text is built from a value.
//
// A lost connection (the server restarted, the link dropped, a timeout, a
// failover) fails the call that saw it with errSecNotAvailable and is made
// anew on the next call; one the server closed while idle is noticed before
// the next call sends anything, and that call connects anew. A call is never retried on a new connection by itself: a change that
// was sent may have been committed.
//
// Not thread-safe: one owner (the store, under its mutex) at a time.
#pragma once

#include <KeltoUtilities/KeychainServices.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace kelto::platform::postgresql {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};
inline constexpr const char* kTimeoutSetting = "KELTO_POSTGRESQL_TIMEOUT";

// The timeout a setting value names: decimal seconds from 0.1 to 3600
// ("5", "0.5"). Nothing for anything else.
std::optional<std::chrono::milliseconds> parseTimeout(std::string_view text);
// The timeout from KELTO_POSTGRESQL_TIMEOUT, the default when it is unset or
// empty; nothing when it holds a value parseTimeout refuses.
std::optional<std::chrono::milliseconds> timeoutFromSettings();

// The conninfo (a URI or key/value pairs) fit to show in a message or in
// `keychain info`: the options it sets, as key/value pairs, without any
// password (password, sslpassword). A string libpq cannot read is shown as a
// fixed text, never echoed, as it might hold a password.
std::string redactConninfo(std::string_view conninfo);

// One bind parameter: bytes (bytea), a 64-bit integer (int8) or text, an
// array of int4 or bytea (encoded by int4Array and byteaArray), or a null
// bytea, all sent in binary format. Parameters do not own what they point at.
class Param {
 public:
  static Param bytes(std::span<const std::uint8_t> value);
  static Param int64(std::int64_t value);
  static Param int32(std::int32_t value);
  static Param text(std::string_view value);
  static Param nullBytes();
  // `encoded` as int4Array or byteaArray made it.
  static Param int4Array(std::span<const std::uint8_t> encoded);
  static Param byteaArray(std::span<const std::uint8_t> encoded);

 private:
  friend class Connection;
  unsigned type_ = 0;  // the type's oid
  const char* data_ = nullptr;
  int length_ = 0;
  bool null_ = false;
  std::uint8_t integer_[8] = {};  // an integer, most significant byte first
};

// One-dimensional arrays in the server's binary form, so a statement takes
// any number of rows in one parameter each (unnest) and keeps one text.
Bytes int4Array(std::span<const std::int32_t> values);
Bytes byteaArray(std::span<const Bytes> values);

// A statement's answer (RAII over PGresult). Columns come in binary format.
class Result {
 public:
  Result() = default;
  ~Result();
  Result(Result&& other) noexcept;
  Result& operator=(Result&& other) noexcept;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  int rows() const;
  bool isNull(int row, int column) const;
  std::span<const std::uint8_t> bytes(int row, int column) const;
  // An int2, int4 or int8 column; 0 for a null or another type.
  std::int64_t integer(int row, int column) const;
  std::string text(int row, int column) const;
  // The rows a command changed (UPDATE, DELETE, INSERT).
  std::int64_t affectedRows() const;
  // The server's command tag ("COMMIT", "ROLLBACK", "INSERT 0 1", ...).
  std::string commandTag() const;

 private:
  friend class Connection;
  explicit Result(pg_result* result) : result_(result) {}
  pg_result* result_ = nullptr;
};

// KELTO_POSTGRESQL_PREPARED: unset, 1, on: statements are prepared on each
// connection; 0, off: each is sent with its parameters and no session
// setting is made (for transaction poolers, which carry neither prepared
// statements nor settings from one transaction to the next).
inline constexpr const char* kPreparedSetting = "KELTO_POSTGRESQL_PREPARED";
bool preparedFromSettings();

class Connection {
 public:
  Connection(std::string conninfo, std::chrono::milliseconds timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with its parameters. errSecSuccess, or:
  //   errSecNotAvailable  no connection, lost, or no answer by the timeout
  //   errSecDuplicateItem a unique constraint refused the change
  //   errSecReadOnly      the server is read-only (a standby)
  //   errSecIO            any other refusal by the server
  // with the reason in lastError() and the SQLSTATE in lastSqlState().
  OSStatus exec(std::string_view sql, std::span<const Param> params, Result* result = nullptr);
  OSStatus exec(std::string_view sql, std::initializer_list<Param> params, Result* result = nullptr) {
    return exec(sql, std::span<const Param>(params.begin(), params.size()), result);
  }

  // Runs body inside one transaction (BEGIN ... COMMIT), rolled back when the
  // body answers anything but errSecSuccess. A serialization failure or a
  // deadlock the server reports runs the body again (up to 3 times); the body
  // must therefore only change state through this connection.
  OSStatus transaction(const std::function<OSStatus()>& body);

  // One statement and its parameters (the parameters point at data the
  // caller keeps until the call returns).
  struct Statement {
    std::string sql;
    std::vector<Param> params;
  };
  // One statement outside any transaction (its own, committed by the
  // server): one round trip. Answered as a COMMIT is: errSecNotAvailable when
  // the server committed it with the warning that a synchronous standby did
  // not confirm it.
  OSStatus execCommitted(std::string_view sql, std::span<const Param> params, Result* result);

  // A transaction in two round trips: BEGIN and `first` are sent together;
  // `then` makes the second statement from first's answer, which is sent
  // together with COMMIT. Rolled back when anything fails; retried as
  // transaction() is.
  // `thenResult` (may be null) gets the second statement's answer.
  OSStatus pipelinedTransaction(const Statement& first, Result* firstResult,
                                const std::function<OSStatus(const Result&, Statement*)>& then,
                                Result* thenResult = nullptr);

  // Connects now when not connected (the calls above do it themselves).
  OSStatus connect();
  void disconnect();
  bool connected() const;
  // The server process serving this connection (0 when none): for tests.
  int backendPid() const;
  // How many times this connection sent and waited for the server's
  // answers (a statement, a statement's preparation, a pipeline): for tests
  // and benchmarks.
  std::uint64_t roundTrips() const { return roundTrips_; }

  const std::string& lastError() const { return lastError_; }
  const std::string& lastSqlState() const { return lastSqlState_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Wait { Read, Write, ReadWrite };
  // False with lastError_ set when the deadline passes or poll fails.
  bool waitSocket(Wait what, Clock::time_point deadline);
  // A connection gone: errSecNotAvailable, the message saying so.
  OSStatus lost(std::string reason);
  // No server of the conninfo could be connected to as asked.
  OSStatus unreachable(std::string reason);
  // Before a call outside a transaction: forgets a connection the server has
  // closed meanwhile, so the call connects anew rather than fail on it.
  void dropIfClosed();
  // libpq's notice receiver: notes a warning (see commitWarning_).
  static void noteNotice(void* self, const pg_result* notice);
  OSStatus execLocked(std::string_view sql, std::span<const Param> params, Result* result);
  // Sends everything and collects the statement's answers (the first into
  // *result when given) until the deadline.
  OSStatus finish(Clock::time_point deadline, Result* result);
  // The status of a statement the server refused; lastError_ and
  // lastSqlState_ say why.
  OSStatus failure(const pg_result* r);
  OSStatus prepareOnce(const Statement& statement, Clock::time_point deadline);
  // Sends the statements in one pipeline, then reads their answers (into
  // results[i] when given); the first failure is the status.
  OSStatus pipeline(std::span<const Statement* const> statements, std::span<Result* const> results);
  // errSecIO when the server answered COMMIT with ROLLBACK.
  OSStatus committed(OSStatus status, const Result& commit);
  // Ends a transaction whose body and COMMIT answered `*status`: rolls a
  // failed one back (keeping its error) and answers whether to run it again
  // (a serialization failure or deadlock, at most three tries); a lost
  // connection makes *status errSecNotAvailable.
  bool finishTransaction(OSStatus* status, int attempt);

  std::string conninfo_;
  // The statements prepared on this connection (text -> name), made on a
  // statement's first use and forgotten with the connection; at most
  // kMaxPrepared, the rest are sent unprepared. Off when the setting says
  // so (a pooler that does not carry them between transactions).
  static constexpr std::size_t kMaxPrepared = 256;
  const bool prepare_ = preparedFromSettings();
  std::map<std::string, std::string, std::less<>> prepared_;
  std::chrono::milliseconds timeout_;
  pg_conn* conn_ = nullptr;
  bool inTransaction_ = false;
  std::uint64_t roundTrips_ = 0;
  // Keeps the reason of this failure, and gives it to the library's message
  // for the call (store_module_host.h).
  void setLastError(std::string reason);
  std::string lastError_;
  std::string lastSqlState_;
  // A WARNING the server sent during the current round trip (the cancelled
  // wait for a synchronous standby); a COMMIT with one is not acknowledged.
  std::string commitWarning_;
};

}  // namespace kelto::platform::postgresql
