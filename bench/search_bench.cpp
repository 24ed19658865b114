// Searching a keychain by service or account, and picking the most recently
// modified match.
//
// A search on service or account should cost in proportion to its matches, not
// to the size of the keychain: the same number of matches is searched in a
// memory keychain of 10,000 and of 100,000 generic passwords (and in file
// keychains of 1,000 and 10,000, which take longer to fill), and the figures
// for one size should agree with those for the other. The peak_bytes counter
// is the most heap the search held at any moment (the items, their references
// and the list), measured in one extra, untimed run of each case.
//
// Run: build/bench/search_bench (add --benchmark_filter=... to pick cases).
#include "tests/support/cheap_kdf.h"

#include <KeltoUtilities/KeltoUtilitiesKeychain.h>
#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <tuple>
#include <memory>
#include <new>
#include <string>

using namespace kelto;

// ---- Heap accounting ------------------------------------------------------------
// Every C++ allocation of the process goes through these; while `counting` is
// set they keep the live total and its peak.

namespace {
std::atomic<bool> counting{false};
std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

void noteAllocated(void* p) {
  if (!counting.load(std::memory_order_relaxed)) return;
  const long long now = liveBytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed) +
                        static_cast<long long>(malloc_usable_size(p));
  long long peak = peakBytes.load(std::memory_order_relaxed);
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void noteFreed(void* p) {
  if (!counting.load(std::memory_order_relaxed)) return;
  liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
}

// The most heap `work` held at once beyond what was live when it started.
template <class Work>
long long peakHeapOf(Work&& work) {
  liveBytes = 0;
  peakBytes = 0;
  counting = true;
  work();
  counting = false;
  return peakBytes.load();
}
}  // namespace

// GCC takes the free() below for one of memory from a plain new, which it is
// not: these are the program's own operator new and delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  noteAllocated(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  noteFreed(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

// ---- Keychains ------------------------------------------------------------------

namespace {

constexpr const char* kOneService = "one match";
constexpr const char* kManyService = "many matches";
constexpr const char* kSharedAccount = "shared account";
constexpr const char* kEveryService = "every item";

void add(SecKeychainRef keychain, const std::string& service, const std::string& account) {
  if (SecKeychainAddGenericPassword(keychain, static_cast<UInt32>(service.size()), service.data(),
                                    static_cast<UInt32>(account.size()), account.data(), 6, "secret",
                                    nullptr) != errSecSuccess) {
    std::fprintf(stderr, "search_bench: cannot add %s/%s\n", service.c_str(), account.c_str());
    std::exit(1);
  }
}

enum class Store { Memory, File };

// Where the file keychains live for the run.
const std::string& fileFolder() {
  static const std::string folder = [] {
    std::string name = (std::filesystem::temp_directory_path() / "search-bench.XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
      std::perror("search_bench: mkdtemp");
      std::exit(1);
    }
    return name;
  }();
  return folder;
}

SecKeychainRef createKeychain(Store store, const std::string& name) {
  SecKeychainRef keychain = nullptr;
  OSStatus status;
  if (store == Store::Memory) {
    const std::string location = "memory:search-bench-" + std::to_string(::getpid()) + "-" + name;
    status = SecKeychainCreate(location.c_str(), 0, nullptr, false, nullptr, &keychain);
  } else {
    // The search never derives a key, so the cheapest derivation costs the
    // search nothing and keeps the set-up short.
    KeltoKeychainCreateOptions cheap = kelto::testing::cheapKdf<KeltoKeychainCreateOptions>();
    const std::string path = fileFolder() + "/" + name + ".keychain";
    status = KeltoKeychainCreateWithOptions(path.c_str(), 2, "pw", &cheap, &keychain);
  }
  if (status != errSecSuccess) {
    std::fprintf(stderr, "search_bench: cannot create keychain %s (%d)\n", name.c_str(), static_cast<int>(status));
    std::exit(1);
  }
  return keychain;
}

// A keychain of `size` generic passwords. With many == size every item has the
// service kEveryService. Otherwise one item has kOneService, `many` have
// kManyService, `many` others (each of a service of its own) share the account
// kSharedAccount, and the rest spread over 1,000 filler services. The matches
// are spread through the keychain, not gathered at its start; every account
// not shared is unique.
SecKeychainRef makeKeychain(Store store, int size, int many) {
  SecKeychainRef keychain = createKeychain(store, std::to_string(size) + "-" + std::to_string(many));
  const int spacing = many == size ? 1 : size / many;
  int manyMade = 0, sharedMade = 0;
  for (int i = 0; i < size; ++i) {
    const std::string account = "account " + std::to_string(i);
    if (many == size) {
      add(keychain, kEveryService, account);
    } else if (i == size / 2 + 2) {
      add(keychain, kOneService, account);
    } else if (i % spacing == 1 && manyMade < many) {
      add(keychain, kManyService, account);
      ++manyMade;
    } else if (i % spacing == 3 && sharedMade < many) {
      add(keychain, "service " + std::to_string(i), kSharedAccount);
      ++sharedMade;
    } else {
      add(keychain, "filler " + std::to_string(i % 1000), account);
    }
  }
  return keychain;
}

// Kept for the whole run: made once, on first use.
SecKeychainRef keychainOf(Store store, int size, int many) {
  static std::map<std::tuple<Store, int, int>, SecKeychainRef> keychains;
  auto& slot = keychains[{store, size, many}];
  if (slot == nullptr) slot = makeKeychain(store, size, many);
  return slot;
}

// The "many" of the keychain that holds `matches` matches: memory keychains
// hold 1,000 of each kind, file keychains 100.
int manyFor(Store store, int size, int matches) {
  if (matches == size) return size;
  return store == Store::Memory ? 1000 : 100;
}

const char* serviceFor(int matches, int size) {
  return matches == 1 ? kOneService : matches == size ? kEveryService : kManyService;
}

void reportPeak(benchmark::State& state, long long peak, int matches) {
  state.counters["peak_bytes"] = benchmark::Counter(static_cast<double>(peak), benchmark::Counter::kDefaults,
                                                    benchmark::Counter::kIs1024);
  state.counters["bytes_per_match"] = static_cast<double>(peak) / matches;
}

// findGenericPasswordsForService over a keychain of state.range(0) items with
// state.range(1) matches.
template <Store store>
void BM_SearchByService(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int matches = static_cast<int>(state.range(1));
  SecKeychainRef keychain = keychainOf(store, size, manyFor(store, size, matches));
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain);
  const char* service = serviceFor(matches, size);
  for (auto _ : state) {
    auto items = handle->findGenericPasswordsForService(service);
    if (!items || items->size() != static_cast<std::size_t>(matches)) {
      state.SkipWithError("wrong number of matches");
      return;
    }
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(state.iterations() * matches);
  reportPeak(state, peakHeapOf([&] {
               auto items = handle->findGenericPasswordsForService(service);
               benchmark::DoNotOptimize(items);
             }),
             matches);
}
BENCHMARK(BM_SearchByService<Store::Memory>)
    ->Name("BM_SearchByService/memory")
    ->ArgNames({"keychain", "matches"})
    ->Args({10'000, 1})
    ->Args({100'000, 1})
    ->Args({10'000, 1'000})
    ->Args({100'000, 1'000})
    ->Args({100'000, 100'000})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchByService<Store::File>)
    ->Name("BM_SearchByService/file")
    ->ArgNames({"keychain", "matches"})
    ->Args({1'000, 1})
    ->Args({10'000, 1})
    ->Args({1'000, 100})
    ->Args({10'000, 100})
    ->Unit(benchmark::kMicrosecond);

// findGenericPasswordsMatchingAttribute on the account: one unique account, or
// one account that 1,000 items of different services share.
void BM_SearchByAccount(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int matches = static_cast<int>(state.range(1));
  SecKeychainRef keychain = keychainOf(Store::Memory, size, 1000);
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain);
  const std::string account = matches == 1 ? "account " + std::to_string(size / 2 + 2) : kSharedAccount;
  const SecKeychainAttribute record = attributeFromText(kSecAccountItemAttr, account);
  for (auto _ : state) {
    auto items = handle->findGenericPasswordsMatchingAttribute(record);
    if (!items || items->size() != static_cast<std::size_t>(matches)) {
      state.SkipWithError("wrong number of matches");
      return;
    }
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(state.iterations() * matches);
}
BENCHMARK(BM_SearchByAccount)
    ->Name("BM_SearchByAccount/memory")
    ->ArgNames({"keychain", "matches"})
    ->Args({10'000, 1})
    ->Args({100'000, 1})
    ->Args({10'000, 1'000})
    ->Args({100'000, 1'000})
    ->Unit(benchmark::kMicrosecond);

// The platform cursor alone (create, one call per match, release), to tell the
// library's share of the search from the keychain's.
void BM_CursorByService(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int matches = static_cast<int>(state.range(1));
  SecKeychainRef keychain = keychainOf(Store::Memory, size, manyFor(Store::Memory, size, matches));
  const std::string service = serviceFor(matches, size);
  SecKeychainAttribute record = attributeFromText(kSecServiceItemAttr, service);
  SecKeychainAttributeList list{1, &record};
  for (auto _ : state) {
    SecKeychainSearchRef search = nullptr;
    if (SecKeychainSearchCreateFromAttributes(keychain, kSecGenericPasswordItemClass, &list, &search) !=
        errSecSuccess) {
      state.SkipWithError("search refused");
      return;
    }
    int found = 0;
    SecKeychainItemRef item = nullptr;
    while (SecKeychainSearchCopyNext(search, &item) == errSecSuccess) {
      CFRelease(item);
      ++found;
    }
    CFRelease(search);
    if (found != matches) {
      state.SkipWithError("wrong number of matches");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * matches);
}
BENCHMARK(BM_CursorByService)
    ->Name("BM_CursorByService/memory")
    ->ArgNames({"keychain", "matches"})
    ->Args({100'000, 1})
    ->Args({100'000, 1'000})
    ->Args({100'000, 100'000})
    ->Unit(benchmark::kMicrosecond);

// findMostRecentlyModifiedGenericPasswordForService over 1,000 matches in a
// keychain of 100,000: one search and 2 x 999 timestamp reads. Items are the
// matches considered.
void BM_MostRecentlyModified(benchmark::State& state) {
  const int matches = static_cast<int>(state.range(0));
  SecKeychainRef keychain = keychainOf(Store::Memory, 100'000, matches);
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain);
  for (auto _ : state) {
    auto pick = handle->findMostRecentlyModifiedGenericPasswordForService(kManyService);
    if (pick == nullptr) {
      state.SkipWithError("no pick");
      return;
    }
    benchmark::DoNotOptimize(pick);
  }
  state.SetItemsProcessed(state.iterations() * matches);
  state.counters["timestamp_reads"] = 2.0 * (matches - 1);
}
BENCHMARK(BM_MostRecentlyModified)
    ->Name("BM_MostRecentlyModified/memory")
    ->ArgName("matches")
    ->Arg(1'000)
    ->Unit(benchmark::kMicrosecond);

// Deletes the file keychains at the end of the run.
void removeFileKeychains() {
  const std::string folder = fileFolder();
  std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  removeFileKeychains();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::fprintf(stderr, "peak resident set of the whole run: %.1f MiB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
