// The shared suite of store behaviour, run on file keychains.
#include "tests/file_store/file_store_test_support.h"
#include "tests/platform/store_conformance.h"

#include <atomic>
#include <memory>
#include <string>

using namespace kelto;

namespace {
SecKeychainRef newFileKeychain(const std::string& password) {
  static auto* folder = new kelto::testing::TempDir;  // for the whole run; each case deletes its keychain
  static std::atomic<int> counter{0};
  return kelto::testing::createTestKeychain(folder->file("conformance-" + std::to_string(counter++) + ".keychain"),
                                            password);
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(File, StoreConformance, ::testing::Values(StoreUnderTest{"file", newFileKeychain, nullptr}),
                         [](const auto& info) { return info.param.name; });
