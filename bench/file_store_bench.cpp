// The file keychain at 1,000, 10,000, 100,000 and 1,000,000 items, beside
// the floors SQLite sets on this machine, in one run:
//   lookup   findGenericPasswordForService:account: + content (median, p99),
//            and SecKeychainFindGenericPassword with the password (one call)
//            | a raw indexed point query on an equivalent WAL table
//   add      addGenericDataPassword | one raw insert committed with WAL and
//            synchronous=FULL on an equivalent table, and the rows an add
//            writes (item, four attributes, item set) inserted raw into a
//            table of the keychain's schema, committed the same way; and
//            the three in turns, each iteration one of each (paired)
//   search   findGenericPasswordsForService on a service with 1,000 matches
//            (one page of ids) | the raw indexed range query listing the
//            same 1,000 ids
//   list     that search, then each item's service, account and label read
//            together (SecKeychainItemCopyAttributesAndData, as `kelto list`
//            reads them) | the raw query listing the 1,000 rows with their
//            secrets
//   unlock   SecKeychainUnlock with the default Argon2id costs
//   open     resident memory of a fresh process that opens the 100,000-item
//            keychain, unlocks it and looks one item up
//
// Seeded files are kept between runs in a cache folder (KELTO_BENCH_CACHE,
// else cache/ beside the folder of this program: build/bench/cache), one
// per size, named by the keychain format and the seed's own version, and
// made again when missing. A keychain is seeded by a child process through
// the file store's own batch add (FileStore::addItems: many items per
// transaction, each written as a single add writes it), then checked whole
// (every item opened, the set of items) before it is moved into the cache;
// each run works on copies in its scratch folder, so the adds it measures
// never reach the cache. Seeding 1,000,000 items and checking them takes
// about 35 s, once; a run of every case at every size then takes under a
// minute (docs/file-format.md, "Cost of the item operations").
#include "bench/bench_folder.h"
#include <KeltoUtilities/KeltoUtilitiesKeychain.h>
#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>
#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>
#include "platform/stores/file/file_store.h"
#include "platform/stores/file/file_store_format.h"
#include "platform/stores/store_registry.h"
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
// What the seeded files hold; moved on whenever the seeding below changes, so
// an older cached file is made again rather than measured.
constexpr int kSeedVersion = 1;

const std::string& folder() { return kelto::bench::scratchFolder(); }

// Items 0 to 999 share one service and the rest another. In the keychain of 1,000 items everything
// is therefore under bench-many; in the one of 100,000 the other 99,000 are under bench.
std::string serviceOf(int i) { return i < kMatches ? "bench-many" : "bench"; }
std::string accountOf(int i) { return "account-" + std::to_string(i); }

// Every size, 1,000 to 1,000,000 items.
void sizes(benchmark::internal::Benchmark* b) {
  for (int n : {1000, 10000, 100000, 1000000}) b->Arg(n);
}

std::string programPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

const std::string& cacheFolder() {
  static const std::string made = [] {
    const char* given = std::getenv("KELTO_BENCH_CACHE");
    std::filesystem::path path = given != nullptr && *given
                                     ? std::filesystem::path(given)
                                     : std::filesystem::path(programPath()).parent_path().parent_path() / "cache";
    std::filesystem::create_directories(path);
    return path.string();
  }();
  return made;
}

void removeWithJournals(const std::string& path) {
  std::error_code ignored;
  for (const char* side : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + side, ignored);
}

// Run in a child (--seed-keychain N PATH): a new keychain at PATH filled
// with items 0..N-1 as SecKeychainAddGenericPassword makes them (service,
// account, both dates, a 32-byte secret), 50,000 items per transaction.
int seedKeychain(int n, const std::string& path) {
  KeltoKeychainCreateOptions options{64, 1, 1, true};  // lookups never derive a key
  SecKeychainRef ref = nullptr;
  if (KeltoKeychainCreateWithOptions(path.c_str(), 2, "pw", &options, &ref) != errSecSuccess) return 1;
  std::shared_ptr<platform::KeychainStore> store;
  if (platform::openStore(path, &store) != errSecSuccess) return 1;
  auto* file = dynamic_cast<platform::FileStore*>(store.get());
  if (file == nullptr) return 1;
  auto bytes = [](const std::string& text) { return platform::Bytes(text.begin(), text.end()); };
  const platform::Bytes date = bytes("20270101000000Z"), secret(32, 's');
  constexpr int kBatch = 50000;
  for (int first = 0; first < n; first += kBatch) {
    std::vector<platform::FileStore::NewItem> items;
    for (int i = first; i < std::min(n, first + kBatch); ++i) {
      platform::FileStore::NewItem item;
      item.values = {{kSecServiceItemAttr, bytes(serviceOf(i))},
                     {kSecAccountItemAttr, bytes(accountOf(i))},
                     {kSecCreationDateItemAttr, date},
                     {kSecModDateItemAttr, date}};
      item.secret = secret;
      items.push_back(std::move(item));
    }
    std::vector<platform::ItemId> ids;
    if (file->addItems(items, &ids) != errSecSuccess) return 1;
  }
  // The file is a keychain as the store writes it: every item opens whole
  // and its set of items checks.
  platform::VerifyReport report;
  if (file->verify(&report) != errSecSuccess || !report.damaged.empty() ||
      report.itemsChecked != static_cast<std::uint64_t>(n) || file->verifyItemSet() != errSecSuccess)
    return 1;
  store.reset();
  CFRelease(ref);
  return 0;
}

// The cached file `name`, made by `make(path)` under a temporary name and
// moved into place only once complete; answers its path.
template <class Make>
std::string cached(const std::string& name, Make&& make) {
  const std::string path = cacheFolder() + "/" + name;
  if (std::filesystem::exists(path)) return path;
  const std::string partial = path + ".partial";
  removeWithJournals(partial);
  auto start = std::chrono::steady_clock::now();
  std::fprintf(stderr, "seeding %s...\n", path.c_str());
  if (!make(partial)) {
    std::fprintf(stderr, "seeding %s failed\n", path.c_str());
    std::abort();
  }
  std::filesystem::rename(partial, path);
  removeWithJournals(partial);
  std::fprintf(stderr, "seeded %s in %.1f s\n", path.c_str(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return path;
}

// A copy of the cached file in the scratch folder, for this run to change.
std::string scratchCopy(const std::string& cachedPath, const std::string& name) {
  const std::string path = folder() + "/" + name;
  std::filesystem::copy_file(cachedPath, path, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return path;
}

std::string keychainPathOf(int n) {
  const std::string name = "file-store-v" + std::to_string(platform::filestore::kFormatVersion) + "-seed" +
                           std::to_string(kSeedVersion) + "-" + std::to_string(n) + ".keychain";
  const std::string source = cached(name, [n](const std::string& partial) {
    const std::string command = "'" + programPath() + "' --seed-keychain " + std::to_string(n) + " '" + partial + "'";
    return std::system(command.c_str()) == 0;
  });
  return scratchCopy(source, "items-" + std::to_string(n) + ".keychain");
}

// A keychain of n items, opened and unlocked once per run.
SecKeychainRef keychainOf(int n) {
  static std::map<int, SecKeychainRef> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  const std::string path = keychainPathOf(n);
  SecKeychainRef ref = nullptr;
  if (SecKeychainOpen(path.c_str(), &ref) != errSecSuccess || SecKeychainUnlock(ref, 2, "pw", true) != errSecSuccess)
    std::abort();
  made[n] = ref;
  return ref;
}

// Sorts the caller's samples in place and reads the percentiles by position: of 1,000 samples,
// indexes 500 and 990. Without samples no counters are set.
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
BENCHMARK(BM_LookupAndContent)->Apply(sizes)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_FindWithSecret)->Apply(sizes)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_AddGenericDataPassword)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_SearchServiceWith1000Matches(benchmark::State& state) {
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychainOf(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto items = handle->findGenericPasswordsForService("bench-many");
    if (!items || items->size() != static_cast<std::size_t>(kMatches)) state.SkipWithError("wrong match count");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_SearchServiceWith1000Matches)->Apply(sizes)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_ListServiceWith1000Matches)->Apply(sizes)->Unit(benchmark::kMillisecond);

// The same listing through the search that reads each item with the page
// (one read per page, each item authenticated once): what `kelto list` does.
void BM_ListServiceWith1000MatchesInPages(benchmark::State& state) {
  SecKeychainRef keychain = keychainOf(static_cast<int>(state.range(0)));
  const std::string service = "bench-many";
  SecKeychainAttribute match{kSecServiceItemAttr, static_cast<UInt32>(service.size()), const_cast<char*>(service.data())};
  SecKeychainAttributeList query{1, &match};
  UInt32 tags[] = {kSecServiceItemAttr, kSecAccountItemAttr, kSecLabelItemAttr};
  UInt32 formats[] = {0, 0, 0};
  SecKeychainAttributeInfo info{3, tags, formats};
  for (auto _ : state) {
    SecKeychainSearchRef search = nullptr;
    if (KeltoKeychainSearchCreateWithAttributes(keychain, &query, nullptr, &info, &search) != errSecSuccess) {
      state.SkipWithError("search failed");
      break;
    }
    int listed = 0;
    SecKeychainItemRef item = nullptr;
    OSStatus itemStatus = errSecSuccess;
    SecKeychainAttributeList* list = nullptr;
    while (KeltoKeychainSearchCopyNextWithAttributes(search, &item, &itemStatus, &list, nullptr) == errSecSuccess) {
      if (itemStatus == errSecSuccess) ++listed;
      SecKeychainItemFreeAttributesAndData(list, nullptr);
      list = nullptr;
      CFRelease(item);
    }
    CFRelease(search);
    if (listed != kMatches) state.SkipWithError("wrong match count");
  }
}
BENCHMARK(BM_ListServiceWith1000MatchesInPages)->Apply(sizes)->Unit(benchmark::kMillisecond);

void BM_UnlockWithDefaultArgon2id(benchmark::State& state) {
  // A keychain of its own, since those from keychainOf are created with explicit options and not
  // with the defaults measured here. It is created once, on the first call.
  static SecKeychainRef ref = [] {
    const std::string path = folder() + "/default-costs.keychain";
    SecKeychainRef made = nullptr;
    if (SecKeychainCreate(path.c_str(), 2, "pw", false, nullptr, &made) != errSecSuccess) std::abort();
    return made;
  }();
  for (auto _ : state) {
    // Locking first gives each iteration a locked keychain to open. The time for the lock is part
    // of the figure.
    SecKeychainLock(ref);
    if (SecKeychainUnlock(ref, 2, "pw", true) != errSecSuccess) state.SkipWithError("unlock failed");
  }
}
// The iteration count is fixed at 10, so the library does not search for one by repeating the
// unlock.
BENCHMARK(BM_UnlockWithDefaultArgon2id)->Unit(benchmark::kMillisecond)->Iterations(10);

// ---- The floors: raw SQLite on an equivalent table --------------------------------

struct RawTable {
  sqlite3* db = nullptr;
  sqlite3_stmt* lookup = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* search = nullptr;
  sqlite3_stmt* list = nullptr;
};

// Stretches a text to a 32-byte key with four 8-byte hashes, each over the text plus one of the
// digits 0 to 3. The same text gives the same key throughout the process, which is what lets a
// query find the row inserted earlier.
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

// The raw table of n rows, seeded in one transaction into the cache.
bool seedRawTable(int n, const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) return false;
  bool ok = sqlite3_exec(db,
                         "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
                         "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, service_index BLOB NOT NULL, "
                         "account_index BLOB NOT NULL, secret BLOB NOT NULL);"
                         "CREATE UNIQUE INDEX items_by_service_account ON items (service_index, account_index);"
                         "BEGIN",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* insert = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO items (service_index, account_index, secret) VALUES (?, ?, ?)", -1,
                                &insert, nullptr) == SQLITE_OK;
  const std::vector<std::uint8_t> secret(60, 's');
  for (int i = 0; ok && i < n; ++i) {
    auto s = indexOf(serviceOf(i)), a = indexOf(accountOf(i));
    sqlite3_bind_blob(insert, 1, s.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, a.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 3, secret.data(), static_cast<int>(secret.size()), SQLITE_TRANSIENT);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

RawTable& rawTableOf(int n) {
  static std::map<int, RawTable> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  RawTable& t = made[n];
  const std::string source = cached("raw-seed" + std::to_string(kSeedVersion) + "-" + std::to_string(n) + ".db",
                                    [n](const std::string& partial) { return seedRawTable(n, partial); });
  const std::string path = scratchCopy(source, "raw-" + std::to_string(n) + ".db");
  sqlite3_open_v2(path.c_str(), &t.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The keychain's own settings: WAL (kept in the file) and synchronous=FULL.
  sqlite3_exec(t.db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  sqlite3_prepare_v2(t.db, "INSERT INTO items (service_index, account_index, secret) VALUES (?, ?, ?)", -1, &t.insert,
                     nullptr);
  sqlite3_prepare_v2(t.db, "SELECT id, secret FROM items WHERE service_index = ? AND account_index = ?", -1, &t.lookup,
                     nullptr);
  sqlite3_prepare_v2(t.db, "SELECT id FROM items WHERE service_index = ?", -1, &t.search, nullptr);
  sqlite3_prepare_v2(t.db, "SELECT id, account_index, secret FROM items WHERE service_index = ?", -1, &t.list, nullptr);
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
BENCHMARK(BM_FloorRawPointQuery)->Apply(sizes)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_FloorRawSearch)->Apply(sizes)->Unit(benchmark::kMillisecond);

void BM_FloorRawList(benchmark::State& state) {
  RawTable& t = rawTableOf(static_cast<int>(state.range(0)));
  for (auto _ : state)
    if (rawRows(t.list, 3) != kMatches) state.SkipWithError("wrong match count");
}
BENCHMARK(BM_FloorRawList)->Apply(sizes)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_FloorRawInsertCommit)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// The rows an add writes, raw: a table of the keychain's own schema (the
// file store's CREATE statements) where one committed transaction inserts
// an item row, its four attribute rows (service, account, both dates, each
// with its index entry) and rewrites the item-set row, as an add does, with
// no sealing, no authenticator and no lookup before. What the store's add
// costs beyond it is the store's; what it costs beyond the one-row floor
// above is what the format writes.
struct FormatTable {
  sqlite3* db = nullptr;
  sqlite3_stmt *begin = nullptr, *item = nullptr, *attribute = nullptr, *itemSet = nullptr, *commit = nullptr;
};

const std::uint32_t kAddTags[] = {kSecServiceItemAttr, kSecAccountItemAttr, kSecCreationDateItemAttr,
                                  kSecModDateItemAttr};

bool prepareFormatStatements(FormatTable& t) {
  return sqlite3_prepare_v2(t.db, "BEGIN IMMEDIATE", -1, &t.begin, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(t.db,
                            "INSERT INTO items (service_index, account_index, secret, attribute_mac, shares_pair, "
                            "item_mac) VALUES (?, ?, ?, ?, 0, ?)",
                            -1, &t.item, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(t.db, "INSERT INTO attributes (item, tag, value_index, value) VALUES (?, ?, ?, ?)", -1,
                            &t.attribute, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(t.db, "INSERT OR REPLACE INTO item_set (id, change_count, sealed_set) VALUES (1, ?, ?)", -1,
                            &t.itemSet, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(t.db, "COMMIT", -1, &t.commit, nullptr) == SQLITE_OK;
}

// One item's rows, as an add writes them; `account` is the account's index
// (the others are equal for every item, as the service and dates of items
// added within a second are).
bool writeFormatItem(FormatTable& t, const std::vector<std::uint8_t>& account, std::int64_t count) {
  static const std::vector<std::uint8_t> secret(60, 's'), mac(32, 'm'), sealedValue(40, 'v'), set(60, 'x');
  static const std::vector<std::uint8_t> service = indexOf("raw-add"), date = indexOf("20270101000000Z");
  auto blob = [](sqlite3_stmt* st, int i, const std::vector<std::uint8_t>& b) {
    sqlite3_bind_blob(st, i, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
  };
  auto run = [](sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
  };
  blob(t.item, 1, service);
  blob(t.item, 2, account);
  blob(t.item, 3, secret);
  blob(t.item, 4, mac);
  blob(t.item, 5, mac);
  if (!run(t.item)) return false;
  const std::int64_t id = sqlite3_last_insert_rowid(t.db);
  for (std::uint32_t tag : kAddTags) {
    sqlite3_bind_int64(t.attribute, 1, id);
    sqlite3_bind_int64(t.attribute, 2, tag);
    blob(t.attribute, 3, tag == kSecServiceItemAttr ? service : tag == kSecAccountItemAttr ? account : date);
    blob(t.attribute, 4, sealedValue);
    if (!run(t.attribute)) return false;
  }
  sqlite3_bind_int64(t.itemSet, 1, count);
  blob(t.itemSet, 2, set);
  return run(t.itemSet);
}

bool seedFormatTable(int n, const std::string& path) {
  FormatTable t;
  if (sqlite3_open_v2(path.c_str(), &t.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    return false;
  bool ok = sqlite3_exec(t.db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) ==
            SQLITE_OK;
  for (const auto& object : platform::filestore::schema())
    if (ok && !object.name.starts_with("sqlite_"))
      ok = sqlite3_exec(t.db, std::string(object.sql).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  ok = ok && prepareFormatStatements(t) && sqlite3_exec(t.db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (int i = 0; ok && i < n; ++i) ok = writeFormatItem(t, indexOf(accountOf(i)), i);
  ok = ok && sqlite3_exec(t.db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (sqlite3_stmt* st : {t.begin, t.item, t.attribute, t.itemSet, t.commit}) sqlite3_finalize(st);
  sqlite3_close(t.db);
  return ok;
}

FormatTable& formatTableOf(int n) {
  static std::map<int, FormatTable> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  FormatTable& t = made[n];
  const std::string source =
      cached("format-v" + std::to_string(platform::filestore::kFormatVersion) + "-seed" +
                 std::to_string(kSeedVersion) + "-" + std::to_string(n) + ".db",
             [n](const std::string& partial) { return seedFormatTable(n, partial); });
  const std::string path = scratchCopy(source, "format-" + std::to_string(n) + ".db");
  sqlite3_open_v2(path.c_str(), &t.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(t.db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  if (!prepareFormatStatements(t)) std::abort();
  return t;
}

void BM_FloorRawAddRowsCommit(benchmark::State& state) {
  FormatTable& t = formatTableOf(static_cast<int>(state.range(0)));
  static int next = 0;
  std::vector<double> samples;
  for (auto _ : state) {
    auto a = indexOf("added-" + std::to_string(next));
    auto start = std::chrono::steady_clock::now();
    bool ok = sqlite3_step(t.begin) == SQLITE_DONE;
    sqlite3_reset(t.begin);
    ok = ok && writeFormatItem(t, a, next++);
    ok = ok && sqlite3_step(t.commit) == SQLITE_DONE;
    sqlite3_reset(t.commit);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("rows not written");
      sqlite3_exec(t.db, "ROLLBACK", nullptr, nullptr, nullptr);
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  reportPercentiles(state, samples);
}
BENCHMARK(BM_FloorRawAddRowsCommit)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// The add and its two floors side by side: each iteration makes one store
// add, one raw insert and one raw write of an add's rows (in turns, so no
// one of them always follows another), each timed alone, so a disk that
// slows down for a while slows all three. Counters: the medians of each
// (store_p50_us, raw_insert_p50_us, add_rows_p50_us).
void BM_AddBesideItsFloors(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychainOf(n));
  RawTable& raw = rawTableOf(n);
  FormatTable& rows = formatTableOf(n);
  static int next = 0;
  const std::vector<std::uint8_t> secret(32, 's'), rawSecret(60, 's');
  const auto rawService = indexOf("raw-add");
  std::vector<double> store, insert, format;
  auto timed = [](std::vector<double>& samples, auto&& write) {
    auto start = std::chrono::steady_clock::now();
    bool ok = write();
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    return ok;
  };
  for (auto _ : state) {
    const int i = next++;
    const std::string account = "paired-" + std::to_string(i);
    const auto accountIndex = indexOf(account);
    auto addToStore = [&] { return handle->addGenericDataPassword(secret, "bench-add", account) != nullptr; };
    auto insertRaw = [&] {
      sqlite3_bind_blob(raw.insert, 1, rawService.data(), 32, SQLITE_TRANSIENT);
      sqlite3_bind_blob(raw.insert, 2, accountIndex.data(), 32, SQLITE_TRANSIENT);
      sqlite3_bind_blob(raw.insert, 3, rawSecret.data(), static_cast<int>(rawSecret.size()), SQLITE_TRANSIENT);
      bool ok = sqlite3_step(raw.insert) == SQLITE_DONE;
      sqlite3_reset(raw.insert);
      return ok;
    };
    auto writeRows = [&] {
      bool ok = sqlite3_step(rows.begin) == SQLITE_DONE;
      sqlite3_reset(rows.begin);
      ok = ok && writeFormatItem(rows, accountIndex, i);
      ok = ok && sqlite3_step(rows.commit) == SQLITE_DONE;
      sqlite3_reset(rows.commit);
      if (!ok) sqlite3_exec(rows.db, "ROLLBACK", nullptr, nullptr, nullptr);
      return ok;
    };
    bool ok = true;
    for (int k = 0; k < 3; ++k) {
      switch ((i + k) % 3) {
        case 0: ok = timed(store, addToStore) && ok; break;
        case 1: ok = timed(insert, insertRaw) && ok; break;
        default: ok = timed(format, writeRows) && ok; break;
      }
    }
    if (!ok) {
      state.SkipWithError("a write failed");
      break;
    }
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["store_p50_us"] = median(store);
  state.counters["raw_insert_p50_us"] = median(insert);
  state.counters["add_rows_p50_us"] = median(format);
}
BENCHMARK(BM_AddBesideItsFloors)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// ---- Opening a large keychain ---------------------------------------------------------

long residentKiB() {
  // The line looks like "VmRSS:   1234 kB"; the number is read from behind the 6 characters of the
  // label, and atol skips the blanks. Returns -1 when no such line is found.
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
  // Item 54321 lies beyond the first 1,000, so it is stored under service bench, and it exists
  // only in the large keychain.
  auto item = handle->findGenericPasswordForService("bench", accountOf(54321));
  auto content = item ? item->content() : std::nullopt;
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  // Four fields in the order the parent's sscanf expects: memory before, memory after,
  // microseconds, and 1 if the content was found. The earlier returns print nothing, which the
  // parent sees as a failed probe.
  std::printf("%ld %ld %f %d\n", rssBefore, residentKiB(), us, content ? 1 : 0);
  return 0;
}

void BM_OpenLargeKeychainInFreshProcess(benchmark::State& state) {
  keychainOf(100000);
  // Must be the same path that keychainOf builds for this size, as the new process knows the
  // keychain only by its file.
  const std::string path = folder() + "/items-100000.keychain";
  long before = 0, after = 0;
  double microseconds = 0;
  for (auto _ : state) {
    // The process id is spelled out because popen runs the command through a shell, where
    // /proc/self would mean the shell and not this program.
    const std::string command = "/proc/" + std::to_string(getpid()) + "/exe --open-probe '" + path + "'";
    FILE* probe = popen(command.c_str(), "r");
    char buffer[128] = {};
    // The buffer starts zeroed, so when no line arrives sscanf reads an empty string and found
    // remains 0.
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
// One iteration, so the counters describe a single fresh process and not an average.
BENCHMARK(BM_OpenLargeKeychainInFreshProcess)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Unlocks here measure the key derivation, and leave no key in the session
  // keyring of whoever runs the benchmark.
  setenv("KELTO_SESSION_CACHE", "0", 1);
  if (argc == 3 && std::strcmp(argv[1], "--open-probe") == 0) return openProbe(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--seed-keychain") == 0) return seedKeychain(std::atoi(argv[2]), argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
