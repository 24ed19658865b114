// The PostgreSQL keychain at 1,000 and 100,000 items over the server's local
// socket, beside the floors libpq sets on the same server, in one run:
//   lookup    findGenericPasswordForService:account: + content (median, p99),
//             and SecKeychainFindGenericPassword with the password (one call)
//             | a raw prepared point query (one round trip) on an equivalent
//             table: 32-byte indexes, UNIQUE on both, a sealed-size secret;
//             and the same query unprepared (parsed and planned each time)
//   add       addGenericDataPassword | one raw prepared insert, committed;
//             and the rows an add writes (keychain row, item, four
//             attributes), raw, in one prepared statement, committed
//   change    a change of the label and secret (as kelto set) | the rows it
//             writes, raw, in one prepared statement, committed
//   search    findGenericPasswordsForService on a service with 1,000 matches
//   8 adders  8 threads, each a client of its own (its own connection),
//             adding to one keychain: adds per second
//   round trips  of an add, a change, a lookup with its secret and a delete
//             on the store's own connection (counters per call)
// Run inside the private server of the tests:
//   tests/postgresql/with-postgresql.sh build/bench/bench/postgresql_store_bench
// The keychains are filled by 8 clients at once (one transaction per add).
#include "platform/stores/postgresql/postgresql_store.h"

#include <KeltoUtilities/KeltoUtilitiesKeychain.h>
#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>
#include <KeltoUtilities/KeychainServices.h>
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace kelto;
namespace pg = kelto::platform::postgresql;

namespace {

// Both keychain sizes hold this many matches, so a search can be compared between them. The raw
// table's SQL spells the same bound as a literal 1000, so the two have to change together.
constexpr int kMatches = 1000;  // items of the service the search lists
// Serves as both the number of filling threads and the stride each one takes through the item
// numbers.
constexpr int kFillers = 8;

// Item 999 is filed under "bench-many" and item 1000 under "bench", so in a keychain of 1,000
// every filled item has the searched service. Filling and lookup both derive names from these two
// functions, which is how a random number finds its item again.
std::string serviceOf(int i) { return i < kMatches ? "bench-many" : "bench"; }
std::string accountOf(int i) { return "account-" + std::to_string(i); }

// The environment is read on the first call only. Without the variable the process ends with
// status 2 before any connection is tried.
const std::string& conninfo() {
  static const std::string value = [] {
    const char* c = std::getenv("KELTO_TEST_POSTGRESQL_CONNINFO");
    if (c == nullptr) {
      std::fprintf(stderr, "run inside tests/postgresql/with-postgresql.sh (no KELTO_TEST_POSTGRESQL_CONNINFO)\n");
      std::exit(2);
    }
    return std::string(c);
  }();
  return value;
}
// For the keychain "bench-1000" this gives "postgresql:bench-1000@" followed by the connection
// string.
std::string locationOf(const std::string& keychain) { return "postgresql:" + keychain + "@" + conninfo(); }

// The span borrows the characters and copies nothing, so the string behind it has to outlive the
// call that receives it.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Each call opens a store of its own and unlocks it with "pw", so the keychain must already exist
// with that password. Unlocking is tried only once opening has succeeded.
std::shared_ptr<pg::PostgresStore> client(const std::string& keychain) {
  std::shared_ptr<pg::PostgresStore> store;
  if (pg::PostgresStore::open(locationOf(keychain), &store) != errSecSuccess ||
      store->unlock(bytesOf("pw")) != errSecSuccess)
    std::abort();
  return store;
}

// A keychain of n items, made and filled once per run.
SecKeychainRef keychainOf(int n) {
  static std::map<int, SecKeychainRef> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  const std::string name = "bench-" + std::to_string(n);
  KeltoKeychainCreateOptions options{64, 1, 1, true};  // lookups never derive a key
  SecKeychainRef ref = nullptr;
  if (KeltoKeychainCreateWithOptions(locationOf(name).c_str(), 2, "pw", &options, &ref) != errSecSuccess) std::abort();
  std::vector<std::thread> fillers;
  for (int f = 0; f < kFillers; ++f) {
    fillers.emplace_back([&, f] {
      auto store = client(name);
      const std::string secret(32, 's');
      for (int i = f; i < n; i += kFillers) {
        const std::string service = serviceOf(i), account = accountOf(i);
        platform::ItemId id = 0;
        if (OSStatus status = store->addItem({{kSecServiceItemAttr, {service.begin(), service.end()}},
                                              {kSecAccountItemAttr, {account.begin(), account.end()}},
                                              {kSecCreationDateItemAttr, {15, '0'}},
                                              {kSecModDateItemAttr, {15, '0'}}},
                                             bytesOf(secret), &id);
            status != errSecSuccess) {
          std::fprintf(stderr, "filling %s: add %d answered %d: %s\n", name.c_str(), i, static_cast<int>(status),
                       store->lastError().c_str());
          std::abort();
        }
      }
    });
  }
  for (auto& t : fillers) t.join();
  // Fresh statistics for the planner, as autovacuum would give them soon
  // after (the raw table gets the same).
  PGconn* admin = PQconnectdb(conninfo().c_str());
  PQclear(PQexec(admin, "ANALYZE kelto_items, kelto_attributes"));
  PQfinish(admin);
  made[n] = ref;
  return ref;
}

// Sorts the caller's samples in place and picks by rank, without interpolation: of 200 samples the
// median is the one at index 100 and the p99 the one at index 198. The early return for an empty
// vector keeps size() - 1 from wrapping around.
void reportPercentiles(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// ---- The floor: libpq alone on an equivalent table ------------------------------------------

class Raw {
 public:
  explicit Raw(int n) : n_(n), table_("kelto_bench_raw_" + std::to_string(n)) {
    conn_ = PQconnectdb(conninfo().c_str());
    if (PQstatus(conn_) != CONNECTION_OK) std::abort();
    run("DROP TABLE IF EXISTS " + table_);
    run("CREATE TABLE " + table_ +
        " (id bigserial PRIMARY KEY, service_index bytea NOT NULL, account_index bytea NOT NULL, "
        "secret bytea NOT NULL, UNIQUE (service_index, account_index))");
    // 32-byte indexes and a 60-byte secret (32 bytes sealed), as the store keeps.
    run("INSERT INTO " + table_ +
        " (service_index, account_index, secret) SELECT decode(md5('s' || (i < 1000)::text) || md5('t'), 'hex'), "
        "decode(md5('a' || i) || md5('b' || i), 'hex'), decode(repeat(md5(i::text), 4), 'hex') "
        "FROM generate_series(0, " + std::to_string(n - 1) + ") AS i");
    run("ANALYZE " + table_);
    PGresult* keys = PQexecParams(conn_, ("SELECT service_index, account_index FROM " + table_).c_str(), 0, nullptr,
                                  nullptr, nullptr, nullptr, 1);
    for (int row = 0; row < PQntuples(keys); ++row)
      keys_.push_back({std::string(PQgetvalue(keys, row, 0), PQgetlength(keys, row, 0)),
                       std::string(PQgetvalue(keys, row, 1), PQgetlength(keys, row, 1))});
    PQclear(keys);
    prepare("lookup", "SELECT secret FROM " + table_ + " WHERE service_index = $1 AND account_index = $2", 2);
    prepare("insert", "INSERT INTO " + table_ + " (service_index, account_index, secret) VALUES ($1, $2, $3)", 3);
    // The rows an add of the store writes, in tables shaped as the store's
    // (the same keys, indexes and references): a keychain row updated, an
    // item row and four attribute rows, in one statement.
    const std::string keychains = table_ + "_keychains", items = table_ + "_items", attributes = table_ + "_attributes";
    run("DROP TABLE IF EXISTS " + attributes + ", " + items + ", " + keychains);
    run("CREATE TABLE " + keychains + " (id bigserial PRIMARY KEY, name text NOT NULL UNIQUE, change_count bigint "
        "NOT NULL DEFAULT 0, item_set bytea)");
    run("INSERT INTO " + keychains + " (name) VALUES ('raw')");
    run("CREATE TABLE " + items + " (id bigserial PRIMARY KEY, keychain bigint NOT NULL REFERENCES " + keychains +
        " (id) ON DELETE CASCADE, service_index bytea NOT NULL, account_index bytea NOT NULL, secret bytea NOT NULL, "
        "attribute_mac bytea NOT NULL, item_mac bytea)");
    run("CREATE INDEX ON " + items + " (keychain, service_index, account_index)");
    run("CREATE TABLE " + attributes + " (item bigint NOT NULL REFERENCES " + items +
        " (id) ON DELETE CASCADE, tag integer NOT NULL, value_index bytea NOT NULL, value bytea NOT NULL, "
        "PRIMARY KEY (item, tag))");
    run("CREATE INDEX ON " + attributes + " (tag, value_index)");
    std::string rows;
    for (int a = 0; a < 4; ++a)
      rows += std::string(a > 0 ? ", " : "") + "(" + std::to_string(a + 1) + ", $" + std::to_string(5 + 2 * a) +
              "::bytea, $" + std::to_string(6 + 2 * a) + "::bytea)";
    prepare("insert_rows",
            "WITH i AS (INSERT INTO " + items + " (keychain, service_index, account_index, secret, attribute_mac, "
            "item_mac) VALUES (1, $1, $2, $3, $4, $4) RETURNING id), "
            "a AS (INSERT INTO " + attributes + " (item, tag, value_index, value) SELECT i.id, v.tag, v.value_index, "
            "v.value FROM i CROSS JOIN (VALUES " + rows + ") AS v(tag, value_index, value)) "
            "UPDATE " + keychains + " SET change_count = change_count + 1, item_set = $4 WHERE id = 1",
            12);
    // The rows a change of the label and secret writes: the item row (secret
    // and authenticators), its label row upserted, the keychain row (count
    // and set), in one statement, on an item of its own.
    run("INSERT INTO " + items + " (keychain, service_index, account_index, secret, attribute_mac, item_mac) "
        "VALUES (1, '\\x00', '\\x00', '\\x00', '\\x00', '\\x00')");
    prepare("change_rows",
            "WITH i AS (UPDATE " + items + " SET secret = $1, attribute_mac = $2, item_mac = $2 WHERE id = 1 "
            "RETURNING id), "
            "a AS (INSERT INTO " + attributes + " (item, tag, value_index, value) SELECT i.id, 7, $3, $4 FROM i "
            "ON CONFLICT (item, tag) DO UPDATE SET value_index = EXCLUDED.value_index, value = EXCLUDED.value) "
            "UPDATE " + keychains + " SET change_count = change_count + 1, item_set = $2 WHERE id = 1",
            4);
  }
  ~Raw() { PQfinish(conn_); }

  bool lookup(int i) {
    const char* values[] = {keys_[i].first.data(), keys_[i].second.data()};
    const int lengths[] = {32, 32}, formats[] = {1, 1};
    PGresult* r = PQexecPrepared(conn_, "lookup", 2, values, lengths, formats, 1);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    PQclear(r);
    return ok;
  }
  // The same query sent with its parameters, parsed and planned each time
  // (PQexecParams, as the store sends its statements).
  bool lookupUnprepared(int i) {
    const char* values[] = {keys_[i].first.data(), keys_[i].second.data()};
    const int lengths[] = {32, 32}, formats[] = {1, 1};
    const std::string sql = "SELECT secret FROM " + table_ + " WHERE service_index = $1 AND account_index = $2";
    PGresult* r = PQexecParams(conn_, sql.c_str(), 2, nullptr, values, lengths, formats, 1);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    PQclear(r);
    return ok;
  }
  bool insert(int i) {
    std::string service(32, 'x'), account(32, 'y'), secret(60, 's');
    const std::uint32_t tag = htonl(static_cast<std::uint32_t>(i));
    std::memcpy(account.data(), &tag, sizeof tag);
    const char* values[] = {service.data(), account.data(), secret.data()};
    const int lengths[] = {32, 32, 60}, formats[] = {1, 1, 1};
    PGresult* r = PQexecPrepared(conn_, "insert", 3, values, lengths, formats, 1);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  }
  // The insert sent with its parameters (what reaches the server through a
  // transaction pooler, where a prepared statement does not follow).
  bool insertUnprepared(int i) {
    std::string service(32, 'x'), account(32, 'y'), secret(60, 's');
    const std::uint32_t tag = htonl(static_cast<std::uint32_t>(i));
    std::memcpy(account.data(), &tag, sizeof tag);
    const char* values[] = {service.data(), account.data(), secret.data()};
    const int lengths[] = {32, 32, 60}, formats[] = {1, 1, 1};
    const std::string sql = "INSERT INTO " + table_ + " (service_index, account_index, secret) VALUES ($1, $2, $3)";
    PGresult* r = PQexecParams(conn_, sql.c_str(), 3, nullptr, values, lengths, formats, 1);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  }
  bool insertRows(int i) {
    std::string service(32, 'x'), account(32, 'y'), secret(60, 's'), mac(32, 'm'), sealed(48, 'v');
    const std::uint32_t tag = htonl(static_cast<std::uint32_t>(i));
    std::memcpy(account.data(), &tag, sizeof tag);
    std::vector<const char*> values = {service.data(), account.data(), secret.data(), mac.data()};
    std::vector<int> lengths = {32, 32, 60, 32};
    for (int a = 0; a < 4; ++a) {
      values.push_back(a == 0 ? service.data() : a == 1 ? account.data() : mac.data());
      lengths.push_back(32);
      values.push_back(sealed.data());
      lengths.push_back(48);
    }
    std::vector<int> formats(values.size(), 1);
    PGresult* r = PQexecPrepared(conn_, "insert_rows", static_cast<int>(values.size()), values.data(),
                                 lengths.data(), formats.data(), 1);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  }
  bool changeRows(int i) {
    std::string secret(60, 's'), mac(32, 'm'), index(32, 'x'), sealed(48, 'v');
    const std::uint32_t tag = htonl(static_cast<std::uint32_t>(i));
    std::memcpy(secret.data(), &tag, sizeof tag);
    const char* values[] = {secret.data(), mac.data(), index.data(), sealed.data()};
    const int lengths[] = {60, 32, 32, 48}, formats[] = {1, 1, 1, 1};
    PGresult* r = PQexecPrepared(conn_, "change_rows", 4, values, lengths, formats, 1);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  }
  int size() const { return n_; }

 private:
  // Set-up statements may or may not return rows, so both success statuses are accepted; anything
  // else prints the server's message and aborts.
  void run(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "%s\n", PQerrorMessage(conn_));
      std::abort();
    }
    PQclear(r);
  }
  // No parameter types are passed: the server infers bytea from the columns the parameters are
  // used with.
  void prepare(const char* name, const std::string& sql, int params) {
    PGresult* r = PQprepare(conn_, name, sql.c_str(), params, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) std::abort();
    PQclear(r);
  }
  // The row count at construction. Later inserts raise neither this nor keys_, so lookups keep to
  // the original rows.
  int n_;
  std::string table_;
  PGconn* conn_ = nullptr;
  std::vector<std::pair<std::string, std::string>> keys_;
};

// Indexing the map creates an empty pointer for a new size, which is then filled. Holding Raw by
// pointer means the object that owns the connection is never copied or moved.
Raw& rawOf(int n) {
  static std::map<int, std::unique_ptr<Raw>> made;
  auto& raw = made[n];
  if (!raw) raw = std::make_unique<Raw>(n);
  return *raw;
}

// ---- The benchmarks ------------------------------------------------------------------------

void BM_LookupAndContent(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychainOf(n));
  // The fixed seed repeats the same sequence of item numbers on every run, and the raw queries use
  // the same seed and range.
  std::mt19937 random(1);
  std::vector<double> samples;
  for (auto _ : state) {
    const int i = static_cast<int>(random() % n);
    // The names are built before the clock starts, so the sample covers only the search and the
    // reading of the content.
    const std::string service = serviceOf(i), account = accountOf(i);
    auto start = std::chrono::steady_clock::now();
    auto item = handle->findGenericPasswordForService(service, account);
    std::optional<std::vector<std::uint8_t>> content;
    if (item) content = item->content();
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!content) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(content);
  }
  reportPercentiles(state, samples);
}
BENCHMARK(BM_LookupAndContent)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The lookup with its secret as one call (SecKeychainFindGenericPassword
// asked for the password): one statement, one round trip, as the raw
// prepared query is. The pair above is two calls, each its own round trip.
void BM_FindWithSecret(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  SecKeychainRef keychain = keychainOf(n);
  std::mt19937 random(1);
  std::vector<double> samples;
  for (auto _ : state) {
    const int i = static_cast<int>(random() % n);
    const std::string service = serviceOf(i), account = accountOf(i);
    UInt32 length = 0;
    void* data = nullptr;
    auto start = std::chrono::steady_clock::now();
    OSStatus status = SecKeychainFindGenericPassword(keychain, static_cast<UInt32>(service.size()), service.data(),
                                                     static_cast<UInt32>(account.size()), account.data(), &length,
                                                     &data, nullptr);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (status != errSecSuccess) state.SkipWithError("lookup failed");
    SecKeychainItemFreeContent(nullptr, data);
  }
  reportPercentiles(state, samples);
}
BENCHMARK(BM_FindWithSecret)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_RawPreparedPointQuery(benchmark::State& state) {
  Raw& raw = rawOf(static_cast<int>(state.range(0)));
  std::mt19937 random(1);
  std::vector<double> samples;
  for (auto _ : state) {
    const int i = static_cast<int>(random() % raw.size());
    auto start = std::chrono::steady_clock::now();
    const bool ok = raw.lookup(i);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!ok) state.SkipWithError("raw lookup failed");
  }
  reportPercentiles(state, samples);
}
BENCHMARK(BM_RawPreparedPointQuery)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_RawUnpreparedPointQuery(benchmark::State& state) {
  Raw& raw = rawOf(static_cast<int>(state.range(0)));
  std::mt19937 random(1);
  std::vector<double> samples;
  for (auto _ : state) {
    const int i = static_cast<int>(random() % raw.size());
    auto start = std::chrono::steady_clock::now();
    const bool ok = raw.lookupUnprepared(i);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!ok) state.SkipWithError("raw lookup failed");
  }
  reportPercentiles(state, samples);
}
BENCHMARK(BM_RawUnpreparedPointQuery)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_AddGenericDataPassword(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychainOf(n));
  // Static because the library may call this function repeatedly while settling on an iteration
  // count, and for both sizes: a restarted counter would add accounts that already exist. The
  // separate service "bench-add" keeps these items out of the 1,000 matches the search expects.
  static int next = 0;
  const std::vector<std::uint8_t> secret(32, 's');
  std::vector<double> samples;
  for (auto _ : state) {
    const std::string account = "added-" + std::to_string(next++);
    auto start = std::chrono::steady_clock::now();
    auto item = handle->addGenericDataPassword(secret, "bench-add", account);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (item == nullptr) state.SkipWithError("add failed");
  }
  state.SetItemsProcessed(state.iterations());
  reportPercentiles(state, samples);
}
BENCHMARK(BM_AddGenericDataPassword)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_RawPreparedInsertCommitted(benchmark::State& state) {
  Raw& raw = rawOf(static_cast<int>(state.range(0)));
  // Static for the same reason as in the add benchmark: the raw table outlives a single call, and
  // its UNIQUE constraint refuses a repeated number.
  static int next = 1 << 24;
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const bool ok = raw.insert(next++);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!ok) state.SkipWithError("raw insert failed");
  }
  state.SetItemsProcessed(state.iterations());
  reportPercentiles(state, samples);
}
BENCHMARK(BM_RawPreparedInsertCommitted)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The rows an add writes (a keychain row updated, an item row and four
// attribute rows with their indexes and references), raw, in one prepared
// statement, committed: the floor of an add's server work.
void BM_RawPreparedAddRowsCommitted(benchmark::State& state) {
  Raw& raw = rawOf(static_cast<int>(state.range(0)));
  static int next = 1 << 26;
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const bool ok = raw.insertRows(next++);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!ok) state.SkipWithError("raw insert of the rows failed");
  }
  state.SetItemsProcessed(state.iterations());
  reportPercentiles(state, samples);
}
BENCHMARK(BM_RawPreparedAddRowsCommitted)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_RawUnpreparedInsertCommitted(benchmark::State& state) {
  Raw& raw = rawOf(static_cast<int>(state.range(0)));
  static int next = 1 << 25;
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const bool ok = raw.insertUnprepared(next++);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!ok) state.SkipWithError("raw insert failed");
  }
  state.SetItemsProcessed(state.iterations());
  reportPercentiles(state, samples);
}
BENCHMARK(BM_RawUnpreparedInsertCommitted)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// A change of an item's label and secret, as `kelto set` makes it, on the
// store's own connection (its statements prepared), item after item.
void BM_ChangeLabelAndSecret(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  keychainOf(n);
  auto store = client("bench-" + std::to_string(n));
  std::vector<platform::ItemId> ids;
  if (store->findItems({{kSecServiceItemAttr, {'b', 'e', 'n', 'c', 'h', '-', 'm', 'a', 'n', 'y'}}}, 0, 64, &ids) != errSecSuccess ||
      ids.empty()) {
    state.SkipWithError("no items to change");
    return;
  }
  static int next = 0;
  std::vector<double> samples;
  for (auto _ : state) {
    const std::string label = "label-" + std::to_string(next), secret = "changed-secret-" + std::to_string(next);
    const std::span<const std::uint8_t> content = bytesOf(secret);
    const platform::ItemId id = ids[static_cast<std::size_t>(next++) % ids.size()];
    auto start = std::chrono::steady_clock::now();
    const OSStatus status = store->modifyItem(id, {{kSecLabelItemAttr, {label.begin(), label.end()}}}, &content);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (status != errSecSuccess) state.SkipWithError("change failed");
  }
  state.SetItemsProcessed(state.iterations());
  reportPercentiles(state, samples);
}
BENCHMARK(BM_ChangeLabelAndSecret)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The rows that change writes (item row, label row, keychain row), raw, in
// one prepared statement, committed: the floor of a change's server work.
void BM_RawPreparedChangeRowsCommitted(benchmark::State& state) {
  Raw& raw = rawOf(static_cast<int>(state.range(0)));
  static int next = 0;
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const bool ok = raw.changeRows(next++);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!ok) state.SkipWithError("raw change of the rows failed");
  }
  state.SetItemsProcessed(state.iterations());
  reportPercentiles(state, samples);
}
BENCHMARK(BM_RawPreparedChangeRowsCommitted)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The round trips of each call of the store on its own connection, once
// its statements are prepared: an add after an add of the same client (the
// common case: one writer), a change of the label and secret, a lookup with
// its secret, a delete. Counters, per call; the time is the four together.
void BM_StoreCallRoundTrips(benchmark::State& state) {
  static const bool made = [] {
    std::shared_ptr<pg::PostgresStore> store;
    return pg::PostgresStore::create(locationOf("bench-round-trips"), bytesOf("pw"), pg::KdfParameters{64, 1, 1},
                                     &store) == errSecSuccess;
  }();
  if (!made) {
    state.SkipWithError("cannot create the keychain");
    return;
  }
  auto store = client("bench-round-trips");
  static int next = 0;
  const std::string secret(32, 's'), changed(32, 'c');
  const std::span<const std::uint8_t> changedSecret = bytesOf(changed);
  std::uint64_t adds = 0, changes = 0, lookups = 0, deletes = 0;
  auto attributes = [](const std::string& account) {
    return std::vector<platform::Attribute>{{kSecServiceItemAttr, {'r', 't'}},
                                            {kSecAccountItemAttr, {account.begin(), account.end()}},
                                            {kSecCreationDateItemAttr, {15, '0'}},
                                            {kSecModDateItemAttr, {15, '0'}}};
  };
  for (int warm = 0; warm < 2; ++warm) {  // prepares every statement once
    platform::ItemId id = 0;
    const std::string account = "warm-" + std::to_string(next++);
    if (store->addItem(attributes(account), bytesOf(secret), &id) != errSecSuccess ||
        store->modifyItem(id, {{kSecLabelItemAttr, {'l'}}}, &changedSecret) != errSecSuccess)
      std::abort();
    platform::ItemId found = 0;
    platform::SecureBytes content;
    if (store->findFirst({{kSecServiceItemAttr, {'r', 't'}}, {kSecAccountItemAttr, {account.begin(), account.end()}}},
                         &found, &content) != errSecSuccess ||
        store->deleteItem(id) != errSecSuccess)
      std::abort();
  }
  for (auto _ : state) {
    const std::string account = "rt-" + std::to_string(next++);
    platform::ItemId id = 0, found = 0;
    platform::SecureBytes content;
    std::uint64_t at = store->roundTrips();
    if (store->addItem(attributes(account), bytesOf(secret), &id) != errSecSuccess) state.SkipWithError("add failed");
    adds += store->roundTrips() - at;
    at = store->roundTrips();
    if (store->modifyItem(id, {{kSecLabelItemAttr, {'l'}}}, &changedSecret) != errSecSuccess)
      state.SkipWithError("change failed");
    changes += store->roundTrips() - at;
    at = store->roundTrips();
    if (store->findFirst({{kSecServiceItemAttr, {'r', 't'}}, {kSecAccountItemAttr, {account.begin(), account.end()}}},
                         &found, &content) != errSecSuccess)
      state.SkipWithError("lookup failed");
    lookups += store->roundTrips() - at;
    at = store->roundTrips();
    if (store->deleteItem(id) != errSecSuccess) state.SkipWithError("delete failed");
    deletes += store->roundTrips() - at;
  }
  const double n = static_cast<double>(std::max<std::uint64_t>(1, state.iterations()));
  state.counters["add_round_trips"] = static_cast<double>(adds) / n;
  state.counters["change_round_trips"] = static_cast<double>(changes) / n;
  state.counters["lookup_round_trips"] = static_cast<double>(lookups) / n;
  state.counters["delete_round_trips"] = static_cast<double>(deletes) / n;
}
BENCHMARK(BM_StoreCallRoundTrips)->Unit(benchmark::kMicrosecond);

void BM_SearchServiceWith1000Matches(benchmark::State& state) {
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychainOf(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto items = handle->findGenericPasswordsForService("bench-many");
    // The count holds at both sizes because only the items numbered below kMatches are filed under
    // this service.
    if (!items || items->size() != static_cast<std::size_t>(kMatches)) state.SkipWithError("wrong match count");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_SearchServiceWith1000Matches)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Each thread a client of its own, all adding to one keychain.
// A password change rotates the data key: every value of the keychain
// resealed, every blind index and authenticator recomputed, in one
// transaction. The derivation is made cheap here so the rewrite is measured.
void BM_ChangePasswordRotates(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Made once per size and kept with its password as it is now, so later
  // repetitions (--benchmark_repetitions) rotate the same keychain on.
  struct Rotated {
    std::shared_ptr<pg::PostgresStore> store;
    bool atFirstPassword = true;
  };
  static std::map<int, Rotated> made;
  Rotated& rotated = made[n];
  if (!rotated.store) {
    const std::string name = "bench-rotate-" + std::to_string(n);
    if (pg::PostgresStore::create(locationOf(name), bytesOf("pw"), pg::KdfParameters{64, 1, 1}, &rotated.store) !=
        errSecSuccess) {
      state.SkipWithError("cannot create the keychain");
      return;
    }
    const std::string secret(32, 's');
    for (int i = 0; i < n; ++i) {
      const std::string account = accountOf(i);
      platform::ItemId id = 0;
      if (rotated.store->addItem({{kSecServiceItemAttr, {'b', 'e', 'n', 'c', 'h'}},
                                  {kSecAccountItemAttr, {account.begin(), account.end()}},
                                  {kSecCreationDateItemAttr, {15, '0'}},
                                  {kSecModDateItemAttr, {15, '0'}}},
                                 bytesOf(secret), &id) != errSecSuccess)
        std::abort();
    }
  }
  for (auto _ : state) {
    const char* from = rotated.atFirstPassword ? "pw" : "pw2";
    const char* to = rotated.atFirstPassword ? "pw2" : "pw";
    if (rotated.store->changePassword(bytesOf(from), bytesOf(to)) != errSecSuccess) std::abort();
    rotated.atFirstPassword = !rotated.atFirstPassword;
  }
}
BENCHMARK(BM_ChangePasswordRotates)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_EightClientsAdding(benchmark::State& state) {
  static const bool made = [] {
    std::shared_ptr<pg::PostgresStore> store;
    return pg::PostgresStore::create(locationOf("bench-concurrent"), bytesOf("pw"), pg::KdfParameters{64, 1, 1},
                                     &store) == errSecSuccess;
  }();
  if (!made) state.SkipWithError("cannot create the keychain");
  auto store = client("bench-concurrent");
  const std::string secret(32, 's');
  static std::atomic<int> next{0};
  const std::uint64_t before = store->roundTrips();
  for (auto _ : state) {
    const std::string account = "t-" + std::to_string(next++);
    platform::ItemId id = 0;
    if (store->addItem({{kSecServiceItemAttr, {'c'}}, {kSecAccountItemAttr, {account.begin(), account.end()}}},
                       bytesOf(secret), &id) != errSecSuccess)
      state.SkipWithError("add failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["round_trips_per_add"] = benchmark::Counter(
      static_cast<double>(store->roundTrips() - before) / static_cast<double>(std::max<std::int64_t>(1, state.iterations())),
      benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_EightClientsAdding)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// The module directory is set before any benchmark can open a store, and the final 0 leaves a
// value already in the environment untouched.
int main(int argc, char** argv) {
#ifdef KELTO_STORE_MODULE_DIR_PATH
  ::setenv("KELTO_STORE_MODULE_DIR", KELTO_STORE_MODULE_DIR_PATH, 0);  // the module this build made
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
