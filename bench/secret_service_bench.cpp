// Lookup + secret on the same 1,000 items: the encrypted file store against the
// Secret Service store.
//
// Each store gets 1,000 generic passwords (services svc-0000.., one account
// each); a timed lookup finds one of them by service and account and reads its
// secret, as SecKeychainFindGenericPassword does with the secret asked for.
// Every lookup is timed on its own (wall clock: the Secret Service time is
// mostly the round trips to the daemon); the median and the 99th percentile
// are the counters median_us and p99_us, and the run ends with one line that
// sets the two stores side by side, with their ratio.
//
// The Secret Service half needs a service that may be filled with throw-away
// items, so it runs only inside the private keyring of the tests' wrapper:
//
//   tests/secret_service/with-secret-service.sh -- build/bench/secret_service_bench
//
// Outside it (or without the file store) the case is skipped with the reason.
#include "platform/stores/secret_service/secret_service_store_factory.h"
#include "platform/stores/store_registry.h"
#include "tests/support/cheap_kdf.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

using namespace kelto;
using namespace kelto::platform;

namespace {

constexpr int kItems = 1000;
constexpr int kLookups = 2000;

struct Figures {
  bool ran = false;
  double medianUs = 0;
  double p99Us = 0;
};
Figures fileFigures, secretServiceFigures;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string serviceOf(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "svc-%04d", i);
  return name;
}

Bytes nowText() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  return Bytes(text, text + std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc));
}

// Fills a store with the items, as the keychain-services layer adds them.
std::string fill(KeychainStore& store) {
  const Bytes now = nowText();
  for (int i = 0; i < kItems; ++i) {
    std::vector<Attribute> attributes = {{kSecServiceItemAttr, bytesOf(serviceOf(i))},
                                         {kSecAccountItemAttr, bytesOf("user@example.org")},
                                         {kSecCreationDateItemAttr, now},
                                         {kSecModDateItemAttr, now}};
    const Bytes secret = bytesOf("secret number " + std::to_string(i));
    ItemId id = 0;
    if (OSStatus status = store.addItem(attributes, secret, &id); status != errSecSuccess)
      return "adding item " + std::to_string(i) + " failed with status " + std::to_string(status);
  }
  return {};
}

void lookups(benchmark::State& state, KeychainStore& store, Figures* figures) {
  std::vector<double> samples;
  samples.reserve(kLookups);
  unsigned next = 12345;
  for (auto _ : state) {
    next = next * 1103515245u + 12345u;
    const int i = static_cast<int>((next >> 8) % kItems);
    const Query query = {{kSecServiceItemAttr, bytesOf(serviceOf(i))},
                         {kSecAccountItemAttr, bytesOf("user@example.org")}};
    const auto start = std::chrono::steady_clock::now();
    std::vector<ItemId> ids;
    SecureBytes secret;
    OSStatus status = store.findItems(query, 0, 1, &ids);
    if (status == errSecSuccess && !ids.empty()) status = store.copySecret(ids.front(), &secret);
    const auto end = std::chrono::steady_clock::now();
    if (status != errSecSuccess || ids.empty() || secret.empty()) {
      state.SkipWithError(("lookup failed with status " + std::to_string(status)).c_str());
      return;
    }
    benchmark::DoNotOptimize(secret.data());
    samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(samples.begin(), samples.end());
  figures->ran = true;
  figures->medianUs = samples[samples.size() / 2];
  figures->p99Us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  state.counters["median_us"] = figures->medianUs;
  state.counters["p99_us"] = figures->p99Us;
  state.counters["items"] = kItems;
}

void BM_LookupAndSecret_FileStore(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / ("kelto-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "bench.keychain").string();
  // The key derivation only costs at create and unlock.
  const CreateOptions options = kelto::testing::cheapKdf<CreateOptions>();
  std::shared_ptr<KeychainStore> store;
  const std::string password = "bench password";
  OSStatus status = createStore(path, bytesOf(password), options, &store);
  if (status != errSecSuccess) {
    state.SkipWithError(("the file store is not available here (status " + std::to_string(status) + ")").c_str());
    std::filesystem::remove_all(folder);
    return;
  }
  if (std::string failed = fill(*store); !failed.empty()) {
    state.SkipWithError(failed.c_str());
  } else {
    lookups(state, *store, &fileFigures);
  }
  deleteStore(store);
  std::filesystem::remove_all(folder);
}

void BM_LookupAndSecret_SecretServiceStore(benchmark::State& state) {
  const char* bus = std::getenv("KELTO_SECRET_SERVICE_TEST_BUS");
  if (bus == nullptr || std::strcmp(bus, "with-service") != 0) {
    state.SkipWithError(
        "needs a throw-away Secret Service: run under tests/secret_service/with-secret-service.sh");
    return;
  }
  const std::string name = "kelto-bench-" + std::to_string(getpid());
  std::shared_ptr<KeychainStore> store;
  OSStatus status = createStore("secret-service:" + name, bytesOf("bench password"), CreateOptions{}, &store);
  if (status != errSecSuccess) {
    state.SkipWithError(("no Secret Service: " + secretServiceLastError()).c_str());
    return;
  }
  if (std::string failed = fill(*store); !failed.empty()) {
    state.SkipWithError(failed.c_str());
  } else {
    lookups(state, *store, &secretServiceFigures);
  }
  deleteStore(store);
}

BENCHMARK(BM_LookupAndSecret_FileStore)->Iterations(kLookups)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupAndSecret_SecretServiceStore)->Iterations(kLookups)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (fileFigures.ran && secretServiceFigures.ran) {
    std::printf(
        "lookup+secret on %d items: file median %.1f us, p99 %.1f us; secret-service median %.1f us, p99 %.1f us; "
        "secret-service/file: median x%.1f, p99 x%.1f\n",
        kItems, fileFigures.medianUs, fileFigures.p99Us, secretServiceFigures.medianUs, secretServiceFigures.p99Us,
        secretServiceFigures.medianUs / fileFigures.medianUs, secretServiceFigures.p99Us / fileFigures.p99Us);
  }
  return 0;
}
