// A password change of a file keychain at 1,000 and 100,000 items: the data
// key is rotated, so every sealed value, blind index and attribute-set
// authenticator is rewritten in one transaction. The keychains use the
// cheapest key-derivation costs (tests/support/cheap_kdf.h), so the figure is
// the rotation itself, not the two Argon2id runs (BM_UnlockWithDefaultArgon2id
// in file_store_bench measures those). Each item has a label besides its
// service and account: three sealed values, three blind indexes.
#include "tests/support/cheap_kdf.h"

#include "bench/bench_folder.h"
#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

using namespace kelto;

namespace {

const std::string& folder() { return kelto::bench::scratchFolder(); }

struct Keychain {
  SecKeychainRef ref = nullptr;
  std::string password = "pw-0";
};

Keychain& keychainOf(int n) {
  static std::map<int, Keychain> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  Keychain& k = made[n];
  const std::string path = folder() + "/rotate-" + std::to_string(n) + ".keychain";
  KeltoKeychainCreateOptions options = kelto::testing::cheapKdf<KeltoKeychainCreateOptions>();
  if (KeltoKeychainCreateWithOptions(path.c_str(), static_cast<UInt32>(k.password.size()), k.password.data(), &options,
                                     &k.ref) != errSecSuccess)
    std::abort();
  std::fprintf(stderr, "filling a keychain with %d items...\n", n);
  const std::string secret(32, 's');
  for (int i = 0; i < n; ++i) {
    const std::string account = "account-" + std::to_string(i), label = "label " + std::to_string(i);
    SecKeychainItemRef item = nullptr;
    if (SecKeychainAddGenericPassword(k.ref, 5, "bench", static_cast<UInt32>(account.size()), account.data(),
                                      static_cast<UInt32>(secret.size()), secret.data(), &item) != errSecSuccess)
      std::abort();
    SecKeychainAttribute attribute{kSecLabelItemAttr, static_cast<UInt32>(label.size()), const_cast<char*>(label.data())};
    SecKeychainAttributeList list{1, &attribute};
    if (SecKeychainItemModifyAttributesAndData(item, &list, 0, nullptr) != errSecSuccess) std::abort();
    CFRelease(item);
  }
  return k;
}

void BM_ChangePasswordRotatesTheKey(benchmark::State& state) {
  Keychain& k = keychainOf(static_cast<int>(state.range(0)));
  int round = 0;
  for (auto _ : state) {
    const std::string next = "pw-" + std::to_string(++round);
    if (SecKeychainChangePassword(k.ref, static_cast<UInt32>(k.password.size()), k.password.data(),
                                  static_cast<UInt32>(next.size()), next.data()) != errSecSuccess)
      std::abort();
    k.password = next;
  }
  state.counters["items_per_s"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChangePasswordRotatesTheKey)->Arg(1000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangePasswordRotatesTheKey)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
