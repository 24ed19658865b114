// The suite of store behaviour, run against every store.
//
// A store's test program compiles store_conformance_test.cpp (the cases) and
// instantiates the suite for its store:
//
//   INSTANTIATE_TEST_SUITE_P(File, StoreConformance, ::testing::Values(StoreUnderTest{
//       "file", [](const std::string& password) { ...create a new keychain... return ref; },
//       [] { return std::string(); /* or why the store cannot run here */ }}),
//       [](const auto& info) { return info.param.name; });
//
// The cases reach the store only through the keychain-services functions and
// the keychain classes, as an application does.
#pragma once

#include <KeltoUtilities/KeychainServices.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

struct StoreUnderTest {
  std::string name;
  // Makes a new, empty, unlocked keychain locked by `password`; the caller
  // releases the reference. Each call makes a keychain of its own.
  std::function<kelto::SecKeychainRef(const std::string& password)> create;
  // Empty when the store can run here; otherwise why not (the cases skip with
  // that message).
  std::function<std::string()> unavailable;
};

inline void PrintTo(const StoreUnderTest& store, std::ostream* os) { *os << store.name; }

class StoreConformance : public ::testing::TestWithParam<StoreUnderTest> {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A new keychain of the store under test, locked by kPassword.
  kelto::SecKeychainRef keychain_ = nullptr;
  static constexpr const char* kPassword = "conformance password";
};
