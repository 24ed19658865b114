// The file keychain at 1,000, 10,000 and 100,000 items, beside the floors
// SQLite sets on this machine, in one run:
//   lookup   findGenericPasswordForService:account: + content (median, p99),
//            and SecKeychainFindGenericPassword with the password (one call)
//            | a raw indexed point query on an equivalent WAL table
//   add      addGenericDataPassword | one raw insert committed with WAL and
//            synchronous=FULL on an equivalent table
//   search   findGenericPasswordsForService on a service with 1,000 matches
//            | the raw indexed query listing the same 1,000 ids
//   list     that search, then each item's service, account and label read
//            together (SecKeychainItemCopyAttributesAndData, as `kelto list`
//            reads them) | the raw query listing the 1,000 rows with their
//            secrets
//   unlock   SecKeychainUnlock with the default Argon2id costs
//   open     resident memory of a fresh process that opens the 100,000-item
//            keychain, unlocks it and looks one item up
// Keychains are filled through the keychain-services functions (one committed
// transaction per add), so building the large one takes a while.
#include "bench/bench_folder.h"
#include <KeltoUtilities/KeltoUtilitiesKeychain.h>
#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>
#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace kelto;

namespace {

constexpr int kMatches = 1000;  // items of the service the search lists

const std::string& folder() { return kelto::bench::scratchFolder(); }

std::string serviceOf(int i) { return i < kMatches ? "bench-many" : "bench"; }
std::string accountOf(int i) { return "account-" + std::to_string(i); }

// A keychain of n items, made once per run.
SecKeychainRef keychainOf(int n) {
  static std::map<int, SecKeychainRef> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  const std::string path = folder() + "/items-" + std::to_string(n) + ".keychain";
  KeltoKeychainCreateOptions options{64, 1, 1, true};  // lookups never derive a key
  SecKeychainRef ref = nullptr;
  if (KeltoKeychainCreateWithOptions(path.c_str(), 2, "pw", &options, &ref) != errSecSuccess) std::abort();
  std::fprintf(stderr, "filling a keychain with %d items...\n", n);
  const std::string secret(32, 's');
  for (int i = 0; i < n; ++i) {
    const std::string service = serviceOf(i), account = accountOf(i);
    if (SecKeychainAddGenericPassword(ref, static_cast<UInt32>(service.size()), service.data(),
                                      static_cast<UInt32>(account.size()), account.data(),
                                      static_cast<UInt32>(secret.size()), secret.data(), nullptr) != errSecSuccess)
      std::abort();
  }
  made[n] = ref;
  return ref;
}

void reportPercentiles(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

void BM_LookupAndContent(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychainOf(n));
  std::mt19937 random(1);
  std::vector<double> samples;
  for (auto _ : state) {
    const int i = static_cast<int>(random() % n);
    const std::string service = serviceOf(i), account = accountOf(i);
    auto start = std::chrono::steady_clock::now();
    auto item = handle->findGenericPasswordForService(service, account);
    auto content = item->content();
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(content);
  }
  reportPercentiles(state, samples);
}
BENCHMARK(BM_LookupAndContent)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The lookup with its secret as one call (SecKeychainFindGenericPassword
// asked for the password): one read of the store, as the raw floor is one
// query. The pair above is two calls, each its own read.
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
BENCHMARK(BM_FindWithSecret)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_AddGenericDataPassword(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychainOf(n));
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
BENCHMARK(BM_AddGenericDataPassword)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_SearchServiceWith1000Matches(benchmark::State& state) {
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychainOf(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto items = handle->findGenericPasswordsForService("bench-many");
    if (!items || items->size() != static_cast<std::size_t>(kMatches)) state.SkipWithError("wrong match count");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_SearchServiceWith1000Matches)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ListServiceWith1000Matches(benchmark::State& state) {
  SecKeychainRef keychain = keychainOf(static_cast<int>(state.range(0)));
  const std::string service = "bench-many";
  SecKeychainAttribute match{kSecServiceItemAttr, static_cast<UInt32>(service.size()), const_cast<char*>(service.data())};
  SecKeychainAttributeList query{1, &match};
  UInt32 tags[] = {kSecServiceItemAttr, kSecAccountItemAttr, kSecLabelItemAttr};
  UInt32 formats[] = {0, 0, 0};
  SecKeychainAttributeInfo info{3, tags, formats};
  for (auto _ : state) {
    SecKeychainSearchRef search = nullptr;
    if (SecKeychainSearchCreateFromAttributes(keychain, kSecGenericPasswordItemClass, &query, &search) !=
        errSecSuccess) {
      state.SkipWithError("search failed");
      break;
    }
    int listed = 0;
    SecKeychainItemRef item = nullptr;
    while (SecKeychainSearchCopyNext(search, &item) == errSecSuccess) {
      SecKeychainAttributeList* list = nullptr;
      if (SecKeychainItemCopyAttributesAndData(item, &info, nullptr, &list, nullptr, nullptr) == errSecSuccess) ++listed;
      SecKeychainItemFreeAttributesAndData(list, nullptr);
      CFRelease(item);
    }
    CFRelease(search);
    if (listed != kMatches) state.SkipWithError("wrong match count");
  }
}
BENCHMARK(BM_ListServiceWith1000Matches)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_UnlockWithDefaultArgon2id(benchmark::State& state) {
  static SecKeychainRef ref = [] {
    const std::string path = folder() + "/default-costs.keychain";
    SecKeychainRef made = nullptr;
    if (SecKeychainCreate(path.c_str(), 2, "pw", false, nullptr, &made) != errSecSuccess) std::abort();
    return made;
  }();
  for (auto _ : state) {
    SecKeychainLock(ref);
    if (SecKeychainUnlock(ref, 2, "pw", true) != errSecSuccess) state.SkipWithError("unlock failed");
  }
}
BENCHMARK(BM_UnlockWithDefaultArgon2id)->Unit(benchmark::kMillisecond)->Iterations(10);

// ---- The floors: raw SQLite on an equivalent table --------------------------------

struct RawTable {
  sqlite3* db = nullptr;
  sqlite3_stmt* lookup = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* search = nullptr;
  sqlite3_stmt* list = nullptr;
};

std::vector<std::uint8_t> indexOf(const std::string& text) {
  // 32 bytes, as the blind index.
  std::vector<std::uint8_t> out(32, 0);
  std::hash<std::string> hash;
  for (int k = 0; k < 4; ++k) {
    std::size_t h = hash(text + char('0' + k));
    std::memcpy(out.data() + 8 * k, &h, 8);
  }
  return out;
}

RawTable& rawTableOf(int n) {
  static std::map<int, RawTable> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  RawTable& t = made[n];
  const std::string path = folder() + "/raw-" + std::to_string(n) + ".db";
  sqlite3_open_v2(path.c_str(), &t.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(t.db,
               "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
               "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, service_index BLOB NOT NULL, "
               "account_index BLOB NOT NULL, secret BLOB NOT NULL);"
               "CREATE UNIQUE INDEX items_by_service_account ON items (service_index, account_index);",
               nullptr, nullptr, nullptr);
  sqlite3_prepare_v2(t.db, "INSERT INTO items (service_index, account_index, secret) VALUES (?, ?, ?)", -1, &t.insert,
                     nullptr);
  sqlite3_prepare_v2(t.db, "SELECT id, secret FROM items WHERE service_index = ? AND account_index = ?", -1, &t.lookup,
                     nullptr);
  sqlite3_prepare_v2(t.db, "SELECT id FROM items WHERE service_index = ?", -1, &t.search, nullptr);
  sqlite3_prepare_v2(t.db, "SELECT id, account_index, secret FROM items WHERE service_index = ?", -1, &t.list, nullptr);
  sqlite3_exec(t.db, "BEGIN", nullptr, nullptr, nullptr);
  const std::vector<std::uint8_t> secret(60, 's');
  for (int i = 0; i < n; ++i) {
    auto s = indexOf(serviceOf(i)), a = indexOf(accountOf(i));
    sqlite3_bind_blob(t.insert, 1, s.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(t.insert, 2, a.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(t.insert, 3, secret.data(), static_cast<int>(secret.size()), SQLITE_TRANSIENT);
    sqlite3_step(t.insert);
    sqlite3_reset(t.insert);
  }
  sqlite3_exec(t.db, "COMMIT", nullptr, nullptr, nullptr);
  return t;
}

void BM_FloorRawPointQuery(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RawTable& t = rawTableOf(n);
  std::mt19937 random(1);
  std::vector<double> samples;
  for (auto _ : state) {
    const int i = static_cast<int>(random() % n);
    auto s = indexOf(serviceOf(i)), a = indexOf(accountOf(i));
    auto start = std::chrono::steady_clock::now();
    sqlite3_bind_blob(t.lookup, 1, s.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(t.lookup, 2, a.data(), 32, SQLITE_TRANSIENT);
    if (sqlite3_step(t.lookup) != SQLITE_ROW) state.SkipWithError("row missing");
    std::vector<std::uint8_t> secret(static_cast<const std::uint8_t*>(sqlite3_column_blob(t.lookup, 1)),
                                     static_cast<const std::uint8_t*>(sqlite3_column_blob(t.lookup, 1)) +
                                         sqlite3_column_bytes(t.lookup, 1));
    sqlite3_reset(t.lookup);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(secret);
  }
  reportPercentiles(state, samples);
}
BENCHMARK(BM_FloorRawPointQuery)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Steps `statement` (bound to the searched service) through its rows,
// copying `columns` blobs of each; answers the number of rows.
int rawRows(sqlite3_stmt* statement, int columns) {
  const auto s = indexOf("bench-many");
  sqlite3_bind_blob(statement, 1, s.data(), 32, SQLITE_TRANSIENT);
  int rows = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    ++rows;
    for (int c = 1; c < columns; ++c) {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, c));
      std::vector<std::uint8_t> copy(p, p + sqlite3_column_bytes(statement, c));
      benchmark::DoNotOptimize(copy);
    }
    benchmark::DoNotOptimize(sqlite3_column_int64(statement, 0));
  }
  sqlite3_reset(statement);
  return rows;
}

void BM_FloorRawSearch(benchmark::State& state) {
  RawTable& t = rawTableOf(static_cast<int>(state.range(0)));
  for (auto _ : state)
    if (rawRows(t.search, 1) != kMatches) state.SkipWithError("wrong match count");
}
BENCHMARK(BM_FloorRawSearch)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_FloorRawList(benchmark::State& state) {
  RawTable& t = rawTableOf(static_cast<int>(state.range(0)));
  for (auto _ : state)
    if (rawRows(t.list, 3) != kMatches) state.SkipWithError("wrong match count");
}
BENCHMARK(BM_FloorRawList)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_FloorRawInsertCommit(benchmark::State& state) {
  RawTable& t = rawTableOf(static_cast<int>(state.range(0)));
  static int next = 0;
  const std::vector<std::uint8_t> secret(60, 's');
  std::vector<double> samples;
  for (auto _ : state) {
    auto s = indexOf("raw-add"), a = indexOf("added-" + std::to_string(next++));
    auto start = std::chrono::steady_clock::now();
    sqlite3_bind_blob(t.insert, 1, s.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(t.insert, 2, a.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(t.insert, 3, secret.data(), static_cast<int>(secret.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(t.insert) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_reset(t.insert);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  reportPercentiles(state, samples);
}
BENCHMARK(BM_FloorRawInsertCommit)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// ---- Opening a large keychain ---------------------------------------------------------

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Run as its own program (a fresh process, nothing cached): opens the keychain,
// unlocks it, looks one item up, and prints resident memory before and after.
int openProbe(const std::string& path) {
  long rssBefore = residentKiB();
  auto start = std::chrono::steady_clock::now();
  SecKeychainRef ref = nullptr;
  if (SecKeychainOpen(path.c_str(), &ref) != errSecSuccess) return 1;
  if (SecKeychainUnlock(ref, 2, "pw", true) != errSecSuccess) return 1;
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(ref);
  auto item = handle->findGenericPasswordForService("bench", accountOf(54321));
  auto content = item ? item->content() : std::nullopt;
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld %ld %f %d\n", rssBefore, residentKiB(), us, content ? 1 : 0);
  return 0;
}

void BM_OpenLargeKeychainInFreshProcess(benchmark::State& state) {
  keychainOf(100000);
  const std::string path = folder() + "/items-100000.keychain";
  long before = 0, after = 0;
  double microseconds = 0;
  for (auto _ : state) {
    const std::string command = "/proc/" + std::to_string(getpid()) + "/exe --open-probe '" + path + "'";
    FILE* probe = popen(command.c_str(), "r");
    char buffer[128] = {};
    if (probe == nullptr || std::fgets(buffer, sizeof buffer, probe) == nullptr) state.SkipWithError("probe failed");
    if (probe != nullptr) pclose(probe);
    int found = 0;
    std::sscanf(buffer, "%ld %ld %lf %d", &before, &after, &microseconds, &found);
    if (!found) state.SkipWithError("lookup in the fresh process failed");
  }
  struct stat st {};
  stat(path.c_str(), &st);
  state.counters["file_KiB"] = static_cast<double>(st.st_size) / 1024;
  state.counters["rss_before_KiB"] = static_cast<double>(before);
  state.counters["rss_growth_KiB"] = static_cast<double>(after - before);
  state.counters["open_unlock_lookup_us"] = microseconds;
}
BENCHMARK(BM_OpenLargeKeychainInFreshProcess)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Unlocks here measure the key derivation, and leave no key in the session
  // keyring of whoever runs the benchmark.
  setenv("KELTO_SESSION_CACHE", "0", 1);
  if (argc == 3 && std::strcmp(argv[1], "--open-probe") == 0) return openProbe(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
