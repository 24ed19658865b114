// Searching a memory keychain by service, and picking the most recently
// modified match.
//
// A search on service should cost in proportion to its matches, not to the
// size of the keychain: the same number of matches is searched in a keychain
// of 10,000 and of 100,000 generic passwords, and the items-per-second figures
// should agree. The peak_bytes counter is the most heap the search held at any
// moment (the items, their references and the list), measured in one extra,
// untimed run of each case.
//
// Run: build/bench/search_bench (add --benchmark_filter=... to pick cases).
#include <KeltoUtilities/KeltoUtilitiesKeychain.h>
#include <KeltoUtilities/KeychainServices.h>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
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
constexpr const char* kThousandService = "a thousand matches";
constexpr const char* kEveryService = "every item";

void add(SecKeychainRef keychain, const std::string& service, const std::string& account) {
  if (SecKeychainAddGenericPassword(keychain, static_cast<UInt32>(service.size()), service.data(),
                                    static_cast<UInt32>(account.size()), account.data(), 6, "secret",
                                    nullptr) != errSecSuccess) {
    std::fprintf(stderr, "search_bench: cannot add %s/%s\n", service.c_str(), account.c_str());
    std::exit(1);
  }
}

// A memory keychain of `size` generic passwords. With `oneService` every item
// has the same service; otherwise one item has kOneService, a thousand have
// kThousandService, and the others spread over 1,000 services of their own. The
// matches sit spread through the keychain, not at its start.
SecKeychainRef makeKeychain(int size, bool oneService) {
  const std::string location = "memory:search-bench-" + std::to_string(::getpid()) + "-" + std::to_string(size) +
                               (oneService ? "-one" : "-mixed");
  SecKeychainRef keychain = nullptr;
  if (SecKeychainCreate(location.c_str(), 0, nullptr, false, nullptr, &keychain) != errSecSuccess) {
    std::fprintf(stderr, "search_bench: cannot create %s\n", location.c_str());
    std::exit(1);
  }
  const int thousandEvery = size / 1000;
  int thousand = 0;
  for (int i = 0; i < size; ++i) {
    const std::string account = "account " + std::to_string(i);
    if (oneService) {
      add(keychain, kEveryService, account);
    } else if (i == size / 2) {
      add(keychain, kOneService, account);
    } else if (i % thousandEvery == 1 && thousand < 1000) {
      add(keychain, kThousandService, account);
      ++thousand;
    } else {
      add(keychain, "filler " + std::to_string(i % 1000), account);
    }
  }
  return keychain;
}

// Kept for the whole run: made once, on first use.
SecKeychainRef keychainOf(int size, bool oneService) {
  static std::map<std::pair<int, bool>, SecKeychainRef> keychains;
  auto& slot = keychains[{size, oneService}];
  if (slot == nullptr) slot = makeKeychain(size, oneService);
  return slot;
}

const char* serviceFor(int matches) {
  return matches == 1 ? kOneService : matches == 1000 ? kThousandService : kEveryService;
}

// findGenericPasswordsForService over a keychain of state.range(0) items with
// state.range(1) matches.
void BM_SearchByService(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int matches = static_cast<int>(state.range(1));
  SecKeychainRef keychain = keychainOf(size, matches == size);
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain);
  const char* service = serviceFor(matches);
  for (auto _ : state) {
    auto items = handle->findGenericPasswordsForService(service);
    if (!items || items->size() != static_cast<std::size_t>(matches)) {
      state.SkipWithError("wrong number of matches");
      return;
    }
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(state.iterations() * matches);
  const long long peak = peakHeapOf([&] {
    auto items = handle->findGenericPasswordsForService(service);
    benchmark::DoNotOptimize(items);
  });
  state.counters["peak_bytes"] = benchmark::Counter(static_cast<double>(peak), benchmark::Counter::kDefaults,
                                                    benchmark::Counter::kIs1024);
  state.counters["bytes_per_match"] = static_cast<double>(peak) / matches;
}
BENCHMARK(BM_SearchByService)
    ->ArgNames({"keychain", "matches"})
    ->Args({10'000, 1})
    ->Args({100'000, 1})
    ->Args({10'000, 1'000})
    ->Args({100'000, 1'000})
    ->Args({100'000, 100'000})
    ->Unit(benchmark::kMicrosecond);

// The platform cursor alone (create, one call per match, release), to tell the
// library's share of the search from the keychain's.
void BM_CursorByService(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int matches = static_cast<int>(state.range(1));
  SecKeychainRef keychain = keychainOf(size, matches == size);
  const std::string service = serviceFor(matches);
  SecKeychainAttribute record{kSecServiceItemAttr, static_cast<UInt32>(service.size()),
                              const_cast<char*>(service.data())};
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
  SecKeychainRef keychain = keychainOf(100'000, false);
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain);
  for (auto _ : state) {
    auto pick = handle->findMostRecentlyModifiedGenericPasswordForService(serviceFor(matches));
    if (pick == nullptr) {
      state.SkipWithError("no pick");
      return;
    }
    benchmark::DoNotOptimize(pick);
  }
  state.SetItemsProcessed(state.iterations() * matches);
  state.counters["timestamp_reads"] = 2.0 * (matches - 1);
}
BENCHMARK(BM_MostRecentlyModified)->ArgName("matches")->Arg(1'000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("store", "memory");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::fprintf(stderr, "peak resident set of the whole run: %.1f MiB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
