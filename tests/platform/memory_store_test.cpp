// The memory store: the shared suites of store behaviour, and what is its own.
#include "tests/platform/search_cursor.h"
#include "tests/platform/store_conformance.h"

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeltoUtilitiesKeychain.h>

#include <atomic>
#include <string>
#include <unistd.h>

using namespace kelto;

KELTO_INSTANTIATE_STORE_SUITES(Memory, "memory");

TEST(MemoryStore, SameLocationIsTheSameKeychain) {
  SecKeychainRef a = nullptr, b = nullptr;
  ASSERT_EQ(SecKeychainOpen("memory:shared-location", &a), errSecSuccess);
  ASSERT_EQ(SecKeychainOpen("memory:shared-location", &b), errSecSuccess);
  ASSERT_EQ(SecKeychainAddGenericPassword(a, 1, "s", 1, "a", 1, "p", nullptr), errSecSuccess);
  EXPECT_EQ(SecKeychainFindGenericPassword(b, 1, "s", 1, "a", nullptr, nullptr, nullptr), errSecSuccess);
  // Without an output the argument error comes first, although the location is also taken. The
  // call below, which has an output, gets the duplicate status and leaves c null.
  EXPECT_EQ(SecKeychainCreate("memory:shared-location", 0, nullptr, false, nullptr, nullptr), errSecParam);
  SecKeychainRef c = nullptr;
  EXPECT_EQ(SecKeychainCreate("memory:shared-location", 0, nullptr, false, nullptr, &c), errSecDuplicateKeychain);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(SecKeychainDelete(a), errSecSuccess);
  // The delete through a took away the keychain that b names as well. Both references stay valid
  // objects and are still released below.
  EXPECT_EQ(SecKeychainDelete(b), errSecNoSuchKeychain);
  CFRelease(a);
  CFRelease(b);
}

TEST(MemoryStore, KeychainInfoCountsItems) {
  SecKeychainRef ref = nullptr;
  ASSERT_EQ(SecKeychainCreate("memory:info", 2, "pw", false, nullptr, &ref), errSecSuccess);
  ASSERT_EQ(SecKeychainAddGenericPassword(ref, 1, "s", 1, "a", 1, "p", nullptr), errSecSuccess);
  KeltoKeychainInfo info{};
  ASSERT_EQ(KeltoKeychainGetInfo(ref, &info), errSecSuccess);
  EXPECT_STREQ(info.kind, "memory");
  // The count comes from the single add above, since creation leaves the keychain empty.
  EXPECT_EQ(info.itemCount, 1u);
  EXPECT_FALSE(info.locked);
  char path[64];
  UInt32 length = sizeof path;
  ASSERT_EQ(SecKeychainGetPath(ref, &length, path), errSecSuccess);
  EXPECT_STREQ(path, "memory:info");
  // "memory:info" has 11 characters, so a stated size of 4 is too small and is refused with a
  // status instead of a shortened path.
  length = 4;
  EXPECT_EQ(SecKeychainGetPath(ref, &length, path), errSecParam);
  SecKeychainDelete(ref);
  CFRelease(ref);
}
