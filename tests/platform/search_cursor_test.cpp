// Searching the default search list through the keychain-services
// functions: what a null keychain searches. (The cases of one keychain's
// search cursor run over every store: search_cursor_cases.cpp.)
#include "tests/platform/search_cursor.h"

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>

#include <gtest/gtest.h>

#include <string>

using namespace kelto;
using namespace kelto::testing::search_cursor;

namespace {

SecKeychainRef newMemoryKeychain() { return kelto::testing::storeMaker("memory").create(""); }

// A null keychain searches the default search list: unless one is set, the
// default keychain alone; else each keychain of the list in turn.
class DefaultSearchList : public ::testing::Test {
 protected:
  void TearDown() override {
    KeltoKeychainSetSearchList(nullptr, 0);
    SecKeychainSetDefault(nullptr);
  }
};

TEST_F(DefaultSearchList, NullKeychainSearchesTheDefaultKeychain) {
  Keychain mine(newMemoryKeychain()), other(newMemoryKeychain());
  ASSERT_EQ(add(mine.ref(), "svc", "a"), errSecSuccess);
  ASSERT_EQ(add(other.ref(), "svc", "b"), errSecSuccess);
  ASSERT_EQ(add(mine.ref(), "svc2", "c"), errSecSuccess);
  ASSERT_EQ(SecKeychainSetDefault(mine.ref()), errSecSuccess);
  EXPECT_EQ(search(nullptr, {record(kSecServiceItemAttr, "svc")}), Names{"svc/a"});
  EXPECT_EQ(search(nullptr, {}), (Names{"svc/a", "svc2/c"}));
}

TEST_F(DefaultSearchList, NullKeychainSearchesEachKeychainOfTheListInTurn) {
  Keychain first(newMemoryKeychain()), second(newMemoryKeychain()), outside(newMemoryKeychain());
  Names expected;
  // More matches in the first keychain than one fetch takes.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(add(second.ref(), "svc", "s" + std::to_string(i)), errSecSuccess);
    ASSERT_EQ(add(first.ref(), "svc", "f" + std::to_string(i)), errSecSuccess);
  }
  for (int i = 0; i < 40; ++i) expected.push_back("svc/f" + std::to_string(i));
  for (int i = 0; i < 40; ++i) expected.push_back("svc/s" + std::to_string(i));
  ASSERT_EQ(add(first.ref(), "lonely", "x"), errSecSuccess);
  ASSERT_EQ(add(outside.ref(), "svc", "outside"), errSecSuccess);
  SecKeychainRef list[] = {first.ref(), second.ref()};
  ASSERT_EQ(KeltoKeychainSetSearchList(list, 2), errSecSuccess);

  EXPECT_EQ(search(nullptr, {record(kSecServiceItemAttr, "svc")}), expected);
  EXPECT_EQ(search(nullptr, {record(kSecServiceItemAttr, "lonely")}), Names{"lonely/x"});
  EXPECT_EQ(search(nullptr, {}).size(), 81u);
  // The keychain named is searched alone.
  EXPECT_EQ(search(outside.ref(), {record(kSecServiceItemAttr, "svc")}), Names{"svc/outside"});

  // An empty list searches nothing.
  ASSERT_EQ(KeltoKeychainSetSearchList(list, 0), errSecSuccess);
  EXPECT_EQ(search(nullptr, {record(kSecServiceItemAttr, "svc")}), Names{});
}

}  // namespace
