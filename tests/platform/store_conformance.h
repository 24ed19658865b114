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

#include <KeltoUtilities/KeychainServices.h>

#include <gtest/gtest.h>

#include <string>

using StoreUnderTest = kelto::testing::StoreMaker;

class StoreConformance : public ::testing::TestWithParam<StoreUnderTest> {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A new keychain of the store under test, locked by kPassword.
  kelto::SecKeychainRef keychain_ = nullptr;
  static constexpr const char* kPassword = "conformance password";
};
