// The memory store: the shared suites of store behaviour, and what is its own.
#include "tests/platform/search_cursor.h"
#include "tests/platform/store_conformance.h"
#include "platform/stores/store_registry.h"
#include "tests/support/store_named_reads.h"

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeltoUtilitiesKeychain.h>

#include <atomic>
#include <iostream>
#include <string>
#include <unistd.h>

using namespace kelto;

// Runs the shared store suites on the memory store and adds cases of its own. Those cases reach a
// keychain by its "memory:" location: two opens of one location must lead to the same items, the
// info and path calls must describe what was created, and reads through the platform store must
// not mix two concurrent changes. Each case uses its own location and deletes the keychain at the
// end, since a location outlives the reference that opened it.
KELTO_INSTANTIATE_STORE_SUITES(Memory, "memory");

TEST(MemoryStore, SameLocationIsTheSameKeychain) {
  SecKeychainRef a = nullptr, b = nullptr;
  ASSERT_EQ(SecKeychainOpen("memory:shared-location", &a), errSecSuccess);
  ASSERT_EQ(SecKeychainOpen("memory:shared-location", &b), errSecSuccess);
  ASSERT_EQ(SecKeychainAddGenericPassword(a, 1, "s", 1, "a", 1, "p", nullptr), errSecSuccess);
  EXPECT_EQ(SecKeychainFindGenericPassword(b, 1, "s", 1, "a", nullptr, nullptr, nullptr), errSecSuccess);
  // The missing place for the new reference is refused before the location is looked at; with a
  // place given, the same call answers that the keychain exists.
  EXPECT_EQ(SecKeychainCreate("memory:shared-location", 0, nullptr, false, nullptr, nullptr), errSecParam);
  SecKeychainRef c = nullptr;
  EXPECT_EQ(SecKeychainCreate("memory:shared-location", 0, nullptr, false, nullptr, &c), errSecDuplicateKeychain);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(SecKeychainDelete(a), errSecSuccess);
  // The first delete removed the keychain for both references, yet each reference still needs its
  // own CFRelease.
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
  EXPECT_EQ(info.itemCount, 1u);
  EXPECT_FALSE(info.locked);
  char path[64];
  UInt32 length = sizeof path;
  ASSERT_EQ(SecKeychainGetPath(ref, &length, path), errSecSuccess);
  EXPECT_STREQ(path, "memory:info");
  length = 4;
  // Four bytes cannot hold the eleven characters of "memory:info", so the call refuses rather than
  // cutting the path.
  EXPECT_EQ(SecKeychainGetPath(ref, &length, path), errSecParam);
  SecKeychainDelete(ref);
  CFRelease(ref);
}

// Writer threads change an item's named attributes and label in one change
// while the reader takes label, named attributes and secret in one read:
// every read shows one change (two calls, tags then named attributes,
// paired two changes here).
TEST(MemoryStore, ReadOfTagsNamedAttributesAndSecretIsOneChange) {
  using namespace kelto::testing;
  SecKeychainRef ref = nullptr;
  ASSERT_EQ(SecKeychainCreate("memory:named-reads", 2, "pw", false, nullptr, &ref), errSecSuccess);
  std::shared_ptr<platform::KeychainStore> store;
  ASSERT_EQ(platform::openStore("memory:named-reads", &store), errSecSuccess);
  ASSERT_EQ(store->unlock(std::vector<std::uint8_t>{'p', 'w'}), errSecSuccess);
  auto run = runNamedWritersOnStore(*store, *store, NamedReadCalls::One, std::chrono::milliseconds(1500));
  std::cout << run.reads << " reads in 1.5 s against " << run.changes << " changes by 2 writer threads\n";
  EXPECT_EQ(run.failedReads, 0u);
  EXPECT_EQ(run.writeFailures, 0u);
  // A floor on the reads, so that a count of zero torn ones means something.
  EXPECT_GT(run.reads, 1000u);
  EXPECT_EQ(run.torn, 0u) << "of " << run.reads << " reads, " << run.torn << " paired two changes, first "
                          << run.firstTorn;
  EXPECT_EQ(SecKeychainDelete(ref), errSecSuccess);
  CFRelease(ref);
}
