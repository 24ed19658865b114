// The suite of store behaviour, run against every store.
//
// A store's test program compiles store_conformance_test.cpp (the cases,
// among ${KELTO_STORE_SUITE_SOURCES}) and instantiates the suite for its store
// from the one list of stores, tests/support/store_makers.h:
//
//   KELTO_INSTANTIATE_STORE_SUITES(File, "file");
//
// The cases reach the store only through the keychain-services functions and
// the keychain classes, as an application does.
#pragma once

#include "tests/support/store_makers.h"

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

using StoreUnderTest = kelto::testing::StoreMaker;

class StoreConformance : public ::testing::TestWithParam<StoreUnderTest> {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A new keychain of the store under test, locked by kPassword.
  kelto::SecKeychainRef keychain_ = nullptr;
  static constexpr const char* kPassword = "conformance password";
};

// The cases of named attributes and several items of one pair, with what
// they share. A store that keeps no named attributes skips them with the
// reason (it answers errSecUnimplemented), never passes them.
using NamedPairs = std::vector<std::pair<std::string, std::string>>;  // (name, value)

class NamedAttributeConformance : public StoreConformance {
 protected:
  using Named = NamedPairs;
  // Adds an item of (service, account) with these named attributes; `last`
  // gets the add's status.
  kelto::KeltoRef<kelto::SecKeychainItemRef> add(std::string_view service, std::string_view account,
                                                 const Named& pairs, bool allowSame = false,
                                                 std::string_view secret = "s");
  // The accounts of the items a search finds, in its order; `last` gets its status.
  std::vector<std::string> search(const std::vector<kelto::SecKeychainAttribute>& tags, const Named& match);
  kelto::OSStatus last = kelto::errSecSuccess;
};
