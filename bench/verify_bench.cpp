// KeltoKeychainVerify (`kelto keychain verify`) on a 100,000-item file
// keychain, whole and with two damaged items (one search index, one sealed
// account). The keychain is filled through the keychain-services functions with
// the cheapest key-derivation costs, one committed transaction per add.
//   verify_bench                      the benchmark
//   verify_bench --make PATH N        only makes a keychain of N items at PATH
//                                     (password "pw"), for timing kelto itself
//   verify_bench --damage PATH        damages items 2 and 3 of it as below
#include "bench/bench_folder.h"
#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

using namespace kelto;

namespace {

constexpr int kItems = 100000;

const std::string& folder() { return kelto::bench::scratchFolder(); }

SecKeychainRef make(const std::string& path, int n) {
  KeltoKeychainCreateOptions options{8, 1, 1, true};
  SecKeychainRef ref = nullptr;
  if (KeltoKeychainCreateWithOptions(path.c_str(), 2, "pw", &options, &ref) != errSecSuccess) std::abort();
  const std::string secret(32, 's');
  for (int i = 0; i < n; ++i) {
    const std::string service = "bench-" + std::to_string(i % 100), account = "account-" + std::to_string(i);
    if (SecKeychainAddGenericPassword(ref, static_cast<UInt32>(service.size()), service.data(),
                                      static_cast<UInt32>(account.size()), account.data(),
                                      static_cast<UInt32>(secret.size()), secret.data(), nullptr) != errSecSuccess)
      std::abort();
  }
  return ref;
}

// One damaged search index (item 2) and one sealed account replaced by
// random bytes of its length (item 3).
void damage(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  const char* sql =
      "UPDATE items SET service_index = randomblob(length(service_index)) WHERE id = 2;"
      "UPDATE attributes SET value = randomblob(length(value)) WHERE item = 3 AND tag = 1633903476;";  // 'acct'
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  sqlite3_close(db);
}

void runVerify(benchmark::State& state, SecKeychainRef ref, std::uint64_t expectDamaged) {
  std::uint64_t checked = 0, damaged = 0;
  for (auto _ : state) {
    if (KeltoKeychainVerify(ref, nullptr, nullptr, &checked, &damaged) != errSecSuccess)
      state.SkipWithError("verify failed");
  }
  if (damaged != expectDamaged) state.SkipWithError("unexpected damage count");
  state.counters["items"] = static_cast<double>(checked);
  state.counters["damaged"] = static_cast<double>(damaged);
  state.counters["items_per_s"] = benchmark::Counter(static_cast<double>(checked), benchmark::Counter::kIsIterationInvariantRate);
}

const std::string& largePath() {
  static const std::string path = folder() + "/verify-100000.keychain";
  return path;
}

SecKeychainRef large() {
  static SecKeychainRef ref = [] {
    std::fprintf(stderr, "filling a keychain with %d items...\n", kItems);
    return make(largePath(), kItems);
  }();
  return ref;
}

void BM_VerifyWhole100000(benchmark::State& state) { runVerify(state, large(), 0); }
BENCHMARK(BM_VerifyWhole100000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_VerifyDamaged100000(benchmark::State& state) {
  SecKeychainRef ref = large();
  static bool damaged = (damage(largePath()), true);
  (void)damaged;
  runVerify(state, ref, 2);
}
BENCHMARK(BM_VerifyDamaged100000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("KELTO_SESSION_CACHE", "0", 1);
  if (argc == 4 && std::strcmp(argv[1], "--make") == 0) {
    CFRelease(make(argv[2], std::atoi(argv[3])));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--damage") == 0) {
    damage(argv[2]);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
