#include "platform/stores/postgresql/postgresql_connection.h"

#include "platform/stores/store_module_host.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kelto::platform::postgresql {

namespace {
constexpr unsigned kInt4Oid = 23;
constexpr unsigned kInt8Oid = 20;
constexpr unsigned kByteaOid = 17;
constexpr unsigned kTextOid = 25;
constexpr unsigned kInt2Oid = 21;
constexpr unsigned kInt4ArrayOid = 1007;
constexpr unsigned kByteaArrayOid = 1001;

// libpq's messages end in a newline (sometimes more than one line).
std::string tidy(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? std::string("no reason given by libpq") : text;
}

std::string quoteConninfoValue(const char* value) {
  std::string out;
  bool plain = *value != '\0';
  for (const char* p = value; *p != '\0'; ++p)
    if (*p == ' ' || *p == '\'' || *p == '\\' || *p == '\t' || *p == '\n' || *p == '=') plain = false;
  if (plain) return value;
  out.push_back('\'');
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p == '\'' || *p == '\\') out.push_back('\\');
    out.push_back(*p);
  }
  out.push_back('\'');
  return out;
}

// Writes the low bytes of value most significant first, the order of PostgreSQL's binary format.
// With size 4, 258 becomes 00 00 01 02.
void putBigEndian(std::uint8_t* out, std::uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
}
}  // namespace

// ---- Settings and redaction ---------------------------------------------------------

std::optional<std::chrono::milliseconds> parseTimeout(std::string_view text) {
  // Digits, at most one point, at most three decimals: nothing libc's locale
  // or an exponent could reinterpret.
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::int64_t whole = 0;
  std::int64_t thousandths = 0;
  // -1 means no point seen yet; from 0 up it counts the digits after the point.
  int decimals = -1;
  for (char c : text) {
    if (c == '.') {
      if (decimals >= 0) return std::nullopt;
      decimals = 0;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    if (decimals < 0) {
      whole = whole * 10 + (c - '0');
    } else {
      if (++decimals > 3) return std::nullopt;
      thousandths = thousandths * 10 + (c - '0');
    }
  }
  if (decimals == 0) return std::nullopt;  // "5."
  // Pads the decimals to thousandths: "2.5" leaves thousandths at 5 with one decimal, two rounds
  // make it 500, and the result is 2500 ms.
  for (int d = decimals < 0 ? 0 : decimals; d < 3; ++d) thousandths *= 10;
  std::int64_t ms = whole * 1000 + thousandths;
  if (ms < 100 || ms > 3600 * 1000) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::optional<std::chrono::milliseconds> timeoutFromSettings() {
  const char* setting = secure_getenv(kTimeoutSetting);
  if (setting == nullptr || *setting == '\0') return kDefaultTimeout;
  return parseTimeout(setting);
}

bool preparedFromSettings() {
  const char* setting = secure_getenv(kPreparedSetting);
  if (setting == nullptr) return true;
  const std::string_view v(setting);
  return !(v == "0" || v == "off" || v == "no" || v == "false");
}

std::string redactConninfo(std::string_view conninfo) {
  std::string text(conninfo);
  if (text.find('\0') != std::string::npos) return "(a connection string that could not be read)";
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
  if (error != nullptr) PQfreemem(error);
  // A string that does not parse is not echoed, since a password in it could not be located and
  // left out.
  if (options == nullptr) return "(a connection string that could not be read)";
  std::string out;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    // Every option that holds a password ('password', 'sslpassword'), and
    // whatever libpq itself marks as one ('*' in dispchar).
    if (std::strstr(o->keyword, "password") != nullptr || (o->dispchar != nullptr && o->dispchar[0] == '*')) continue;
    if (!out.empty()) out.push_back(' ');
    out += o->keyword;
    out.push_back('=');
    out += quoteConninfoValue(o->val);
  }
  PQconninfoFree(options);
  return out.empty() ? std::string("(libpq defaults)") : out;
}

// ---- Param and Result -------------------------------------------------------------------

Param Param::bytes(std::span<const std::uint8_t> value) {
  Param p;
  p.type_ = kByteaOid;
  // A zero-length bytea still needs a non-null pointer, or it is sent as NULL.
  static const char kEmpty = 0;
  // The pointer is borrowed, not copied: the caller's buffer has to stay alive until the statement
  // has been queued.
  p.data_ = value.empty() ? &kEmpty : reinterpret_cast<const char*>(value.data());
  p.length_ = static_cast<int>(value.size());
  return p;
}

Param Param::int64(std::int64_t value) {
  Param p;
  p.type_ = kInt8Oid;
  // Integers are stored inside the Param, and the senders use integer_ when data_ is null. They
  // take its address only when sending, so copying a Param beforehand leaves no stale pointer.
  putBigEndian(p.integer_, static_cast<std::uint64_t>(value), 8);
  p.length_ = 8;
  return p;
}

Param Param::int32(std::int32_t value) {
  Param p;
  p.type_ = kInt4Oid;
  putBigEndian(p.integer_, static_cast<std::uint32_t>(value), 4);
  p.length_ = 4;
  return p;
}

Param Param::text(std::string_view value) {
  Param p;
  p.type_ = kTextOid;
  static const char kEmpty = 0;
  p.data_ = value.empty() ? &kEmpty : value.data();
  p.length_ = static_cast<int>(value.size());
  return p;
}

Param Param::nullBytes() {
  Param p;
  p.type_ = kByteaOid;
  p.null_ = true;
  return p;
}

Param Param::int4Array(std::span<const std::uint8_t> encoded) {
  Param p = bytes(encoded);
  p.type_ = kInt4ArrayOid;
  return p;
}

Param Param::byteaArray(std::span<const std::uint8_t> encoded) {
  Param p = bytes(encoded);
  p.type_ = kByteaArrayOid;
  return p;
}

namespace {
// The binary array form: dimensions (1, or 0 when empty), a null flag (0),
// the element type, then for the one dimension its length and lower bound
// (1), then each element as length (4) || bytes.
Bytes arrayHeader(unsigned elementType, std::size_t count) {
  Bytes out(count == 0 ? 12 : 20);
  putBigEndian(out.data(), count == 0 ? 0 : 1, 4);
  putBigEndian(out.data() + 8, elementType, 4);
  if (count != 0) {
    putBigEndian(out.data() + 12, count, 4);
    putBigEndian(out.data() + 16, 1, 4);
  }
  return out;
}
void appendElement(Bytes* out, std::span<const std::uint8_t> element) {
  const std::size_t at = out->size();
  out->resize(at + 4);
  putBigEndian(out->data() + at, element.size(), 4);
  out->insert(out->end(), element.begin(), element.end());
}
}  // namespace

Bytes int4Array(std::span<const std::int32_t> values) {
  Bytes out = arrayHeader(kInt4Oid, values.size());
  for (std::int32_t v : values) {
    std::uint8_t b[4];
    putBigEndian(b, static_cast<std::uint32_t>(v), 4);
    appendElement(&out, b);
  }
  return out;
}

Bytes byteaArray(std::span<const Bytes> values) {
  Bytes out = arrayHeader(kByteaOid, values.size());
  for (const Bytes& v : values) appendElement(&out, v);
  return out;
}

Result::~Result() {
  if (result_ != nullptr) PQclear(result_);
}
Result::Result(Result&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
Result& Result::operator=(Result&& other) noexcept {
  // Without this test a self-move would clear the PGresult and then keep the dangling pointer.
  if (this != &other) {
    if (result_ != nullptr) PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}

int Result::rows() const { return result_ != nullptr ? PQntuples(result_) : 0; }

// Also true for an empty Result and for a row or column past the end, so bytes(), integer() and
// text() give an empty or zero value there instead of passing libpq an index out of range.
bool Result::isNull(int row, int column) const {
  return result_ == nullptr || row >= rows() || column >= PQnfields(result_) || PQgetisnull(result_, row, column);
}

std::span<const std::uint8_t> Result::bytes(int row, int column) const {
  if (isNull(row, column)) return {};
  return {reinterpret_cast<const std::uint8_t*>(PQgetvalue(result_, row, column)),
          static_cast<std::size_t>(PQgetlength(result_, row, column))};
}

// Decodes by column type. A null, a type other than int2, int4 or int8, or an unexpected length
// gives 0, so a caller that must tell null from zero asks isNull() first.
std::int64_t Result::integer(int row, int column) const {
  if (isNull(row, column)) return 0;
  unsigned type = PQftype(result_, column);
  int size = type == kInt8Oid ? 8 : type == kInt4Oid ? 4 : type == kInt2Oid ? 2 : 0;
  auto value = bytes(row, column);
  if (size == 0 || static_cast<int>(value.size()) != size) return 0;
  std::uint64_t u = 0;
  // An int2 of ff fe yields 65534 here; bit 15 is set, so the step below fills the upper 48 bits
  // and the result is -2. Eight-byte values skip that step, as a shift by 64 is undefined.
  for (auto b : value) u = (u << 8) | b;
  // Sign-extend the narrower types.
  if (size < 8 && (u & (std::uint64_t{1} << (size * 8 - 1))) != 0) u |= ~std::uint64_t{0} << (size * 8);
  return static_cast<std::int64_t>(u);
}

std::string Result::text(int row, int column) const {
  auto value = bytes(row, column);
  return {reinterpret_cast<const char*>(value.data()), value.size()};
}

std::int64_t Result::affectedRows() const {
  if (result_ == nullptr) return 0;
  const char* n = PQcmdTuples(result_);
  return n != nullptr && *n != '\0' ? std::strtoll(n, nullptr, 10) : 0;
}

std::string Result::commandTag() const {
  const char* tag = result_ != nullptr ? PQcmdStatus(result_) : nullptr;
  return tag != nullptr ? tag : "";
}

// ---- Connection ---------------------------------------------------------------------------

Connection::Connection(std::string conninfo, std::chrono::milliseconds timeout)
    : conninfo_(std::move(conninfo)), timeout_(timeout) {}

Connection::~Connection() { disconnect(); }

void Connection::disconnect() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  prepared_.clear();  // they lived on that connection
  // inTransaction_ stays: a statement of a transaction whose connection was
  // lost must fail, never run on a new connection outside it.
}

bool Connection::connected() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

int Connection::backendPid() const { return connected() ? PQbackendPID(conn_) : 0; }

void Connection::setLastError(std::string reason) {
  module_host::noteFailureDetail(reason);
  lastError_ = std::move(reason);
}

OSStatus Connection::lost(std::string reason) {
  // Said the same way whatever libpq's words: behind a multi-host location
  // this is how a failover looks to the client.
  setLastError("the connection to the server was lost (the server went away, restarted or changed; "
               "the next call connects anew): " + reason);
  disconnect();  // made anew on the next call
  return errSecNotAvailable;
}

OSStatus Connection::unreachable(std::string reason) {
  setLastError("could not connect: no server of the location answered as asked (it is gone, or not yet "
               "the primary the location wants): " + reason);
  disconnect();
  return errSecNotAvailable;
}

void Connection::dropIfClosed() {
  // A server that went away while we were idle has closed the socket (often
  // after a last error message): read what is there without waiting, and if
  // libpq then sees the connection gone, forget it so the call connects anew
  // instead of failing on it. Nothing of the call has been sent yet.
  for (int i = 0; i < 4 && conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; ++i) {
    pollfd p{};
    p.fd = PQsocket(conn_);
    p.events = POLLIN;
    if (p.fd < 0 || ::poll(&p, 1, 0) <= 0) return;
    if (PQconsumeInput(conn_) == 0) break;
    while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
  }
  if (conn_ != nullptr && PQstatus(conn_) != CONNECTION_OK) disconnect();
}

bool Connection::waitSocket(Wait what, Clock::time_point deadline) {
  for (;;) {
    int fd = PQsocket(conn_);
    if (fd < 0) {
      setLastError("the connection to the server has no socket");
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A remainder below one millisecond is cut to zero and counts as expired, so poll() never gets
    // a negative timeout, which would mean an endless wait.
    if (left.count() <= 0) {
      std::string seconds = std::to_string(timeout_.count() / 1000);
      if (auto ms = timeout_.count() % 1000; ms != 0) {
        // Adding 1000 keeps the leading zeros: for 2050 ms, 1050 loses its first digit to give
        // 050, then its trailing zero, and the text reads 2.05. As ms is not zero, the trimming
        // stops at some digit.
        std::string fraction = std::to_string(1000 + ms).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        seconds += "." + fraction;
      }
      setLastError("the server did not answer within " + seconds + " seconds (" + kTimeoutSetting + ")");
      return false;
    }
    pollfd p{};
    p.fd = fd;
    p.events = static_cast<short>(what == Wait::Read ? POLLIN : what == Wait::Write ? POLLOUT : POLLIN | POLLOUT);
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    // An interrupted poll() and one that timed out both go round again, where the deadline is
    // checked afresh.
    if (n < 0 && errno != EINTR) {
      setLastError(std::string("waiting for the server failed: ") + std::strerror(errno));
      return false;
    }
  }
}

OSStatus Connection::connect() {
  if (connected()) return errSecSuccess;
  disconnect();
  const auto deadline = Clock::now() + timeout_;
  // libpq's own connect_timeout as well (whole seconds, at least 2): it also
  // bounds each host of a multi-host conninfo. The conninfo, expanded from
  // 'dbname', comes after it, so a connect_timeout written there wins.
  const std::string seconds = std::to_string(std::max<long long>(2, (timeout_.count() + 999) / 1000));
  const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
  const char* values[] = {seconds.c_str(), "kelto", conninfo_.c_str(), nullptr};
  conn_ = PQconnectStartParams(keywords, values, /*expand_dbname=*/1);
  if (conn_ == nullptr) {
    setLastError("libpq could not allocate a connection");
    return errSecAllocate;
  }
  if (PQstatus(conn_) == CONNECTION_BAD) return unreachable(tidy(PQerrorMessage(conn_)));
  // A library prints nothing: the server's notices are not shown, only
  // noted (see commitWarning_).
  PQsetNoticeReceiver(conn_, &Connection::noteNotice, this);
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  for (;;) {
    if (state == PGRES_POLLING_OK) break;
    if (state == PGRES_POLLING_FAILED) return unreachable(tidy(PQerrorMessage(conn_)));
    if (!waitSocket(state == PGRES_POLLING_READING ? Wait::Read : Wait::Write, deadline)) {
      std::string reason = lastError_;
      return unreachable(std::move(reason));
    }
    state = PQconnectPoll(conn_);
  }
  if (PQsetnonblocking(conn_, 1) != 0) return lost(tidy(PQerrorMessage(conn_)));
  // The server's own bound on each statement (a lock wait, a slow plan), and
  // on a transaction left open by a client that went away. Session settings
  // are not made when statements are not prepared, the setting for
  // transaction poolers: there they would stay on a server connection other
  // clients then use, and not follow ours (set them for the role or the
  // database instead).
  if (!prepare_) return errSecSuccess;
  const std::string ms = std::to_string(timeout_.count());
  const std::string idleMs = std::to_string(timeout_.count() * 10);
  Result ignored;
  if (OSStatus status = execLocked("SELECT set_config('statement_timeout', $1, false), "
                                   "set_config('idle_in_transaction_session_timeout', $2, false)",
                                   std::initializer_list<Param>{Param::text(ms), Param::text(idleMs)}, &ignored);
      status != errSecSuccess)
    return status;
  return errSecSuccess;
}

OSStatus Connection::exec(std::string_view sql, std::span<const Param> params, Result* result) {
  if (!inTransaction_) dropIfClosed();
  if (!connected()) {
    if (inTransaction_) return lost("the connection to the server was lost during a transaction");
    if (OSStatus status = connect(); status != errSecSuccess) return status;
  }
  return execLocked(sql, params, result);
}

OSStatus Connection::execLocked(std::string_view sql, std::span<const Param> params, Result* result) {
  lastError_.clear();
  lastSqlState_.clear();
  commitWarning_.clear();
  const auto deadline = Clock::now() + timeout_ + std::chrono::milliseconds(500);
  std::vector<unsigned> types(params.size());
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size());
  std::vector<int> formats(params.size(), 1);
  for (std::size_t i = 0; i < params.size(); ++i) {
    types[i] = params[i].type_;
    values[i] = params[i].null_ ? nullptr
                : params[i].data_ != nullptr ? params[i].data_
                                             : reinterpret_cast<const char*>(params[i].integer_);
    lengths[i] = params[i].length_;
  }
  auto known = prepared_.find(sql);
  if (prepare_ && known == prepared_.end() && prepared_.size() < kMaxPrepared) {
    // First use on this connection: prepared once, with the parameter types.
    std::string name = "kelto_" + std::to_string(prepared_.size() + 1);
    const std::string text(sql);
    if (PQsendPrepare(conn_, name.c_str(), text.c_str(), static_cast<int>(params.size()), types.data()) == 0)
      return lost(tidy(PQerrorMessage(conn_)));
    if (OSStatus status = finish(deadline, nullptr); status != errSecSuccess) return status;
    known = prepared_.emplace(text, std::move(name)).first;
  }
  int sent = 0;
  if (known != prepared_.end()) {
    sent = PQsendQueryPrepared(conn_, known->second.c_str(), static_cast<int>(params.size()), values.data(),
                               lengths.data(), formats.data(), /*resultFormat=*/1);
  } else {
    const std::string text(sql);
    sent = PQsendQueryParams(conn_, text.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                             lengths.data(), formats.data(), /*resultFormat=*/1);
  }
  if (sent == 0) return lost(tidy(PQerrorMessage(conn_)));
  return finish(deadline, result);
}

OSStatus Connection::finish(Clock::time_point deadline, Result* result) {
  ++roundTrips_;
  // Send everything, reading meanwhile so the server never blocks on us.
  for (;;) {
    int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) return lost(tidy(PQerrorMessage(conn_)));
    if (!waitSocket(Wait::ReadWrite, deadline)) return lost(lastError_);
    if (PQconsumeInput(conn_) == 0) return lost(tidy(PQerrorMessage(conn_)));
  }
  OSStatus status = errSecSuccess;
  bool haveAnswer = false;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      if (!waitSocket(Wait::Read, deadline)) return lost(lastError_);
      if (PQconsumeInput(conn_) == 0) return lost(tidy(PQerrorMessage(conn_)));
    }
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) break;
    Result answer(r);
    ExecStatusType s = PQresultStatus(r);
    if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) {
      if (!haveAnswer && result != nullptr) *result = std::move(answer);
      haveAnswer = true;
      continue;
    }
    if (status != errSecSuccess) continue;  // the first failure is the one to report
    status = failure(r);
  }
  if (PQstatus(conn_) == CONNECTION_BAD) {
    std::string reason = lastError_.empty() ? tidy(PQerrorMessage(conn_)) : lastError_;
    return lost(std::move(reason));
  }
  return status;
}

OSStatus Connection::failure(const pg_result* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  lastSqlState_ = state != nullptr ? state : "";
  setLastError(tidy(PQresultErrorMessage(r)));
  if (lastSqlState_ == "23505") return errSecDuplicateItem;
  // A hot standby (or default_transaction_read_only): the change was not
  // made anywhere.
  if (lastSqlState_ == "25006") {
    setLastError("the server is read-only (a standby, or a read-only session): the change was not made; "
                 "writes need a location that reaches the primary, such as target_session_attrs=read-write "
                 "(" + lastError_ + ")");
    return errSecReadOnly;
  }
  // No connection, the server shutting down, or a statement cancelled by its
  // timeout: the service is not there for us.
  if (lastSqlState_ == "57014") {
    // Mostly the server's statement_timeout on a lock wait: another change
    // holds the lock, and after a failover that change may be a commit
    // waiting for a synchronous standby that is gone (or an operator's cancel).
    setLastError("the server gave up the statement at the timeout (" + std::string(kTimeoutSetting) +
                 "): it waited on another client's change, or on a synchronous standby that is gone or behind (" +
                 lastError_ + ")");
    return errSecNotAvailable;
  }
  if (lastSqlState_.starts_with("08") || lastSqlState_.starts_with("57P")) return errSecNotAvailable;
  return errSecIO;
}

// Has to run before pipeline mode starts, because finish() stops at the null that ends a single
// command. Success does not mean prepared: with preparing off or the table full, pipeline() sends
// the statement unprepared.
OSStatus Connection::prepareOnce(const Statement& statement, Clock::time_point deadline) {
  if (!prepare_ || prepared_.count(statement.sql) != 0 || prepared_.size() >= kMaxPrepared) return errSecSuccess;
  std::vector<unsigned> types;
  for (const auto& p : statement.params) types.push_back(p.type_);
  std::string name = "kelto_" + std::to_string(prepared_.size() + 1);
  if (PQsendPrepare(conn_, name.c_str(), statement.sql.c_str(), static_cast<int>(types.size()), types.data()) == 0)
    return lost(tidy(PQerrorMessage(conn_)));
  if (OSStatus status = finish(deadline, nullptr); status != errSecSuccess) return status;
  prepared_.emplace(statement.sql, std::move(name));
  return errSecSuccess;
}

OSStatus Connection::pipeline(std::span<const Statement* const> statements, std::span<Result* const> results) {
  const auto deadline = Clock::now() + timeout_ + std::chrono::milliseconds(500);
  commitWarning_.clear();
  for (const Statement* statement : statements)
    if (OSStatus status = prepareOnce(*statement, deadline); status != errSecSuccess) return status;
  if (PQenterPipelineMode(conn_) == 0) return lost(tidy(PQerrorMessage(conn_)));
  for (const Statement* statement : statements) {
    const auto& params = statement->params;
    std::vector<unsigned> types(params.size());
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size());
    std::vector<int> formats(params.size(), 1);
    for (std::size_t i = 0; i < params.size(); ++i) {
      types[i] = params[i].type_;
      values[i] = params[i].null_ ? nullptr
                : params[i].data_ != nullptr ? params[i].data_
                                             : reinterpret_cast<const char*>(params[i].integer_);
      lengths[i] = params[i].length_;
    }
    // libpq copies the parameters into its buffer as each is queued.
    auto known = prepared_.find(statement->sql);
    const int sent = known != prepared_.end()
                         ? PQsendQueryPrepared(conn_, known->second.c_str(), static_cast<int>(params.size()),
                                               values.data(), lengths.data(), formats.data(), 1)
                         : PQsendQueryParams(conn_, statement->sql.c_str(), static_cast<int>(params.size()),
                                             types.data(), values.data(), lengths.data(), formats.data(), 1);
    if (sent == 0) return lost(tidy(PQerrorMessage(conn_)));
  }
  if (PQpipelineSync(conn_) == 0) return lost(tidy(PQerrorMessage(conn_)));
  ++roundTrips_;
  for (;;) {
    int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) return lost(tidy(PQerrorMessage(conn_)));
    if (!waitSocket(Wait::ReadWrite, deadline)) return lost(lastError_);
    if (PQconsumeInput(conn_) == 0) return lost(tidy(PQerrorMessage(conn_)));
  }
  // Each statement's answers end with a null; the sync's answer ends it all.
  OSStatus status = errSecSuccess;
  std::size_t at = 0;
  for (bool synced = false; !synced;) {
    while (PQisBusy(conn_) != 0) {
      if (!waitSocket(Wait::Read, deadline)) return lost(lastError_);
      if (PQconsumeInput(conn_) == 0) return lost(tidy(PQerrorMessage(conn_)));
    }
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) {
      if (++at > statements.size() + 1) return lost("the server's answers did not match the statements sent");
      continue;
    }
    Result answer(r);
    switch (PQresultStatus(r)) {
      case PGRES_PIPELINE_SYNC:
        synced = true;
        break;
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
        if (at < results.size() && results[at] != nullptr) *results[at] = std::move(answer);
        break;
      case PGRES_PIPELINE_ABORTED:  // not run: an earlier statement failed
        if (status == errSecSuccess) status = errSecIO;
        break;
      default:
        if (status == errSecSuccess) status = failure(r);
        break;
    }
  }
  if (PQstatus(conn_) == CONNECTION_BAD || PQexitPipelineMode(conn_) == 0) {
    std::string reason = lastError_.empty() ? tidy(PQerrorMessage(conn_)) : lastError_;
    return lost(std::move(reason));
  }
  return status;
}

// The server answers COMMIT of a transaction that failed on the way with
// ROLLBACK and no error: only the tag tells it was not committed.
OSStatus Connection::committed(OSStatus status, const Result& commit) {
  if (status == errSecSuccess && commit.commandTag() != "COMMIT") {
    setLastError("the transaction was rolled back by the server");
    return errSecIO;
  }
  // The server answers COMMIT with a warning and success when its wait for
  // a synchronous standby was cancelled (pg_cancel_backend; the statement
  // timeout is off by then): the change is committed on this server only
  // and a failover may lose it, so it is not acknowledged. Like a connection lost during
  // COMMIT, the change may or may not stay.
  if (status == errSecSuccess && !commitWarning_.empty()) {
    setLastError("the server committed the change but could not confirm that a synchronous standby has it "
                 "(a failover may lose it; check before repeating it): " + commitWarning_);
    return errSecNotAvailable;
  }
  return status;
}

void Connection::noteNotice(void* self, const pg_result* notice) {
  auto* connection = static_cast<Connection*>(self);
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* state = PQresultErrorField(notice, PG_DIAG_SQLSTATE);
  // The cancelled wait for a standby is a plain WARNING (SQLSTATE 01000);
  // our statements draw no other warning.
  if (severity != nullptr && std::strcmp(severity, "WARNING") == 0 && state != nullptr &&
      std::strcmp(state, "01000") == 0)
    connection->commitWarning_ = tidy(PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY));
}

// Ends an attempt and returns true when the caller should run it again. attempt counts from 0, and
// only 0 and 1 may repeat, so the work runs at most three times.
bool Connection::finishTransaction(OSStatus* status, int attempt) {
  if (!connected()) {
    // Lets exec() connect again for the next transaction. A lost connection is not retried: if it
    // broke during COMMIT, the client cannot tell whether the commit took effect.
    inTransaction_ = false;
    if (lastError_.empty()) setLastError("the connection to the server was lost during a transaction");
    *status = errSecNotAvailable;
    return false;
  }
  // Saved because execLocked() clears both, and the caller should learn why the transaction
  // failed, not how ROLLBACK went.
  const std::string error = lastError_;
  const std::string state = lastSqlState_;
  // A failed COMMIT has rolled back already; a ROLLBACK then does nothing.
  if (*status != errSecSuccess) execLocked("ROLLBACK", {}, nullptr);
  inTransaction_ = false;
  if (*status == errSecSuccess) return false;
  setLastError(error);
  lastSqlState_ = state;
  const bool retry = state == "40001" || state == "40P01";  // serialization failure, deadlock
  return retry && attempt < 2;
}

OSStatus Connection::pipelinedTransaction(const Statement& first, Result* firstResult,
                                          const std::function<OSStatus(const Result&, Statement*)>& then,
                                          Result* thenResult) {
  static const Statement kBegin{"BEGIN", {}}, kCommit{"COMMIT", {}};
  for (int attempt = 0;; ++attempt) {
    dropIfClosed();
    if (!connected()) {
      if (OSStatus status = connect(); status != errSecSuccess) return status;
    }
    inTransaction_ = true;
    const Statement* opening[] = {&kBegin, &first};
    Result* openingResults[] = {nullptr, firstResult};
    OSStatus status = pipeline(opening, openingResults);
    Statement second;
    if (status == errSecSuccess) status = then(*firstResult, &second);
    Result commit;
    if (status == errSecSuccess) {
      const Statement* closing[] = {&second, &kCommit};
      Result* closingResults[] = {thenResult, &commit};
      status = committed(pipeline(closing, closingResults), commit);
    }
    if (!finishTransaction(&status, attempt)) return status;
  }
}

OSStatus Connection::execCommitted(std::string_view sql, std::span<const Param> params, Result* result) {
  if (inTransaction_) return exec(sql, params, result);
  Result answer;
  OSStatus status = exec(sql, params, &answer);
  // The statement's own commit drew the warning of a cancelled wait for a
  // synchronous standby: as for COMMIT, not acknowledged.
  if (status == errSecSuccess && !commitWarning_.empty()) {
    setLastError("the server committed the change but could not confirm that a synchronous standby has it "
                 "(a failover may lose it; check before repeating it): " + commitWarning_);
    return errSecNotAvailable;
  }
  if (result != nullptr) *result = std::move(answer);
  return status;
}

// body may run up to three times, so its effects outside the database must bear repeating.
OSStatus Connection::transaction(const std::function<OSStatus()>& body) {
  for (int attempt = 0;; ++attempt) {
    // inTransaction_ is normally still false here, so exec() may reconnect for BEGIN; once it is
    // set, a lost connection makes the body's exec() calls fail instead.
    if (OSStatus status = exec("BEGIN", {}); status != errSecSuccess) return status;
    inTransaction_ = true;
    OSStatus status = body();
    // If body reports success although the connection went away, COMMIT is skipped and
    // finishTransaction() turns the outcome into errSecNotAvailable.
    if (status == errSecSuccess && connected()) {
      Result commit;
      status = committed(execLocked("COMMIT", {}, &commit), commit);
    }
    if (!finishTransaction(&status, attempt)) return status;
  }
}

}  // namespace kelto::platform::postgresql
