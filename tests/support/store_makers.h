// The one list of stores every per-store suite runs over (the suite of store
// behaviour, tests/platform/store_conformance.h, and the search-cursor cases,
// tests/platform/search_cursor.h), with the keychain maker of each.
//
// Each store's test program instantiates the suites for its store with
// KELTO_INSTANTIATE_STORE_SUITES(name): the memory store in platform_tests,
// the file store in file_store_tests, the Secret Service store in
// secret_service_tests (which ctest runs inside
// tests/secret_service/with-secret-service.sh's private session bus), the
// PostgreSQL store in postgresql_tests (inside tests/postgresql/
// with-postgresql.sh's private server). A store
// that cannot run here skips every case with the reason, never passes it.
#pragma once

#include <KeltoUtilities/KeychainServices.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace kelto::testing {

struct StoreMaker {
  std::string name;  // "memory", "file", "secret_service", "postgresql"
  // Makes a new, empty, unlocked keychain locked by `password`; the caller
  // releases the reference (and deletes the keychain). Each call makes a
  // keychain of its own; null when the store refused.
  std::function<SecKeychainRef(const std::string& password)> create;
  // Empty when the store can run here; otherwise why not.
  std::function<std::string()> unavailable;
  // Items of a stress case: as many as the store adds in well under a second.
  int stressItems = 0;
};

inline void PrintTo(const StoreMaker& store, std::ostream* os) { *os << store.name; }

// Every store: memory, file, secret_service, postgresql.
const std::vector<StoreMaker>& storeMakers();
// The store of that name from the list (the test fails on an unknown name).
StoreMaker storeMaker(const std::string& name);

// Why the Secret Service store cannot be tested here, or empty: the tests
// need the private service tests/secret_service/with-secret-service.sh starts.
std::string secretServiceUnavailable();
// Why the PostgreSQL store cannot be tested here, or empty: the tests need the
// private server tests/postgresql/with-postgresql.sh starts.
std::string postgresqlUnavailable();

}  // namespace kelto::testing

// Instantiates every per-store suite for the named store of the list; the
// program also compiles ${KELTO_STORE_SUITE_SOURCES} (tests/CMakeLists.txt).
#define KELTO_INSTANTIATE_STORE_SUITES(Prefix, storeName)                                             \
  INSTANTIATE_TEST_SUITE_P(Prefix, StoreConformance, ::testing::Values(kelto::testing::storeMaker(storeName)), \
                           [](const auto& info) { return info.param.name; });                         \
  INSTANTIATE_TEST_SUITE_P(Prefix, NamedAttributeConformance,                                             \
                           ::testing::Values(kelto::testing::storeMaker(storeName)),                    \
                           [](const auto& info) { return info.param.name; });                         \
  INSTANTIATE_TEST_SUITE_P(Prefix, SearchCursor, ::testing::Values(kelto::testing::storeMaker(storeName)),     \
                           [](const auto& info) { return info.param.name; })
