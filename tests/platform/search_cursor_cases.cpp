// The search-cursor cases every store runs (tests/platform/search_cursor.h).
#include "tests/platform/search_cursor.h"

#include <KeltoUtilities/KeychainServices.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kelto;
using namespace kelto::testing::search_cursor;

namespace {

TEST_P(SearchCursor, MatchesEveryRecordByteForByte) {
  // The length is given because a constructor taking only the literal would stop at the zero byte
  // and make this plain "alpha". The 7 covers five letters, the zero and the x, so a store that
  // cuts values at a zero would confuse item d with items a and b.
  const std::string zeroInside("alpha\0x", 7);
  struct Item {
    std::string service, account;
  } items[] = {{"alpha", "a"}, {"alpha", "b"}, {"Alpha", "c"}, {zeroInside, "d"}, {"alph", "e"}, {"beta", "a"}};
  for (const auto& i : items) ASSERT_EQ(add(keychain(), i.service, i.account), errSecSuccess);
  // Only alpha/b gets the label "L". The label cases below rely on this: "L" must pick out that
  // one item, and an empty label must leave it out while still matching alpha/a.
  SecKeychainItemRef labelled = nullptr;
  ASSERT_EQ(SecKeychainFindGenericPassword(keychain(), 5, "alpha", 1, "b", nullptr, nullptr, &labelled), errSecSuccess);
  SecKeychainAttribute label = record(kSecLabelItemAttr, "L");
  SecKeychainAttributeList labelList{1, &label};
  ASSERT_EQ(SecKeychainItemModifyAttributesAndData(labelled, &labelList, 0, nullptr), errSecSuccess);
  CFRelease(labelled);

  // nameOf builds its text from pointer and length, so the zero byte survives into the reported
  // name and has to be in the expected one too.
  const std::string dName = zeroInside + "/d";
  struct Case {
    const char* name;
    std::vector<SecKeychainAttribute> records;
    // Compared as a sequence, so the names must stand in the order the items were added above, not
    // sorted.
    Names expected;
  } cases[] = {
      {"service", {record(kSecServiceItemAttr, "alpha")}, {"alpha/a", "alpha/b"}},
      {"service with a zero byte", {record(kSecServiceItemAttr, zeroInside)}, {dName}},
      {"a prefix is another value", {record(kSecServiceItemAttr, "alph")}, {"alph/e"}},
      {"no value matches", {record(kSecServiceItemAttr, "alp")}, {}},
      {"case counts", {record(kSecServiceItemAttr, "ALPHA")}, {}},
      {"account, across services", {record(kSecAccountItemAttr, "a")}, {"alpha/a", "beta/a"}},
      {"service and account", {record(kSecServiceItemAttr, "alpha"), record(kSecAccountItemAttr, "b")}, {"alpha/b"}},
      {"records are ANDed", {record(kSecServiceItemAttr, "alpha"), record(kSecAccountItemAttr, "e")}, {}},
      {"two values of one tag", {record(kSecServiceItemAttr, "alpha"), record(kSecServiceItemAttr, "beta")}, {}},
      {"an attribute outside the indexes", {record(kSecLabelItemAttr, "L")}, {"alpha/b"}},
      {"indexed and not", {record(kSecServiceItemAttr, "alpha"), record(kSecLabelItemAttr, "L")}, {"alpha/b"}},
      {"an empty value matches what was never written",
       {record(kSecServiceItemAttr, "alpha"), record(kSecLabelItemAttr, "")},
       {"alpha/a"}},
      {"no record: every generic password", {}, {"alpha/a", "alpha/b", "Alpha/c", dName, "alph/e", "beta/a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a value other than errSecSuccess, so the check below passes only if search really
    // stored the status of the create call.
    OSStatus status = -1;
    EXPECT_EQ(search(keychain(), c.records, &status), c.expected);
    EXPECT_EQ(status, errSecSuccess);
  }
  // A null list is a list without records.
  SecKeychainSearchRef all = nullptr;
  ASSERT_EQ(SecKeychainSearchCreateFromAttributes(keychain(), kSecGenericPasswordItemClass, nullptr, &all),
            errSecSuccess);
  EXPECT_EQ(drain(all).names.size(), 6u);
  CFRelease(all);
}

TEST_P(SearchCursor, ReportsInAddOrderAcrossBatchesThenStops) {
  // Enough matches to need several fetches from the store, interleaved with
  // items of another service; changes after the add do not move an item.
  Names expected;
  for (int i = 0; i < 150; ++i) {
    // 37 and 150 share no factor, so the 150 accounts are all different, but they come as n0, n37,
    // n74, n111, n148, n35 and so on. Add order therefore differs from both numeric and
    // alphabetical order, and a store that sorts by account fails.
    const std::string account = "n" + std::to_string((i * 37) % 150);
    ASSERT_EQ(add(keychain(), "many", account), errSecSuccess);
    expected.push_back("many/" + account);
    // True for i = 0, 10, ... 140, which gives the 15 "few" items counted below. They reuse an
    // account already added under "many", so the service alone tells the two apart.
    if (i % 10 == 0) {
      ASSERT_EQ(add(keychain(), "few", account), errSecSuccess);
    }
  }
  SecKeychainItemRef first = nullptr;
  // n0 was added first (i = 0). Changing its label and its password would show at once if an
  // update moved an item to the end, since expected still begins with it.
  ASSERT_EQ(SecKeychainFindGenericPassword(keychain(), 4, "many", 2, "n0", nullptr, nullptr, &first), errSecSuccess);
  SecKeychainAttribute label = record(kSecLabelItemAttr, "changed");
  SecKeychainAttributeList list{1, &label};
  ASSERT_EQ(SecKeychainItemModifyContent(first, &list, 3, "new"), errSecSuccess);
  CFRelease(first);
  EXPECT_EQ(search(keychain(), {record(kSecServiceItemAttr, "many")}), expected);

  // Once the matches are exhausted the cursor keeps answering the end.
  SecKeychainAttribute few = record(kSecServiceItemAttr, "few");
  SecKeychainAttributeList fewList{1, &few};
  SecKeychainSearchRef cursor = nullptr;
  ASSERT_EQ(SecKeychainSearchCreateFromAttributes(keychain(), kSecGenericPasswordItemClass, &fewList, &cursor),
            errSecSuccess);
  EXPECT_EQ(drain(cursor).names.size(), 15u);
  for (int i = 0; i < 3; ++i) {
    // Filled with a non-null address that is never followed, so the null check below proves that
    // the call cleared the reference rather than left it alone.
    SecKeychainItemRef ref = reinterpret_cast<SecKeychainItemRef>(&i);
    EXPECT_EQ(SecKeychainSearchCopyNext(cursor, &ref), errSecItemNotFound);
    EXPECT_EQ(ref, nullptr);
  }
  CFRelease(cursor);
}

TEST_P(SearchCursor, KeepsWorkingWhileItemsAreAddedAndDeleted) {
  const int n = 100;
  auto account = [](int i) {
    // Three padded digits keep the names at one width: account(7) is "acct007". The callback below
    // cuts off the nine characters of "live/acct" and reads the rest as the number.
    char text[16];
    std::snprintf(text, sizeof text, "acct%03d", i);
    return std::string(text);
  };
  for (int i = 0; i < n; ++i) ASSERT_EQ(add(keychain(), "live", account(i)), errSecSuccess);
  ASSERT_EQ(add(keychain(), "other", "x"), errSecSuccess);

  std::set<int> deletedUnseen;  // deleted before the cursor reported them
  std::set<int> seen;
  // An assertion that fails in here leaves only this lambda, not the test; the count of
  // deletedUnseen checked after the drain then shows a deletion that did not happen.
  auto remove = [&](int i) {
    SecKeychainItemRef ref = nullptr;
    const std::string a = account(i);
    ASSERT_EQ(SecKeychainFindGenericPassword(keychain(), 4, "live", static_cast<UInt32>(a.size()), a.data(), nullptr,
                                             nullptr, &ref),
              errSecSuccess);
    ASSERT_EQ(SecKeychainItemDelete(ref), errSecSuccess);
    CFRelease(ref);
    // Whether an item counts as unseen is settled at the moment of deletion, so the callback must
    // put the reported number into seen before it calls remove.
    if (seen.count(i) == 0) deletedUnseen.insert(i);
  };
  SecKeychainAttribute live = record(kSecServiceItemAttr, "live");
  SecKeychainAttributeList list{1, &live};
  SecKeychainSearchRef cursor = nullptr;
  ASSERT_EQ(SecKeychainSearchCreateFromAttributes(keychain(), kSecGenericPasswordItemClass, &list, &cursor),
            errSecSuccess);
  // drain calls this after it has stored the name and released the item, so deleting the item just
  // reported cannot turn its recorded name into a refusal.
  Reported reported = drain(cursor, [&](const std::optional<std::string>& name) {
    if (!name || !name->starts_with("live/acct")) return;
    const int i = std::stoi(name->substr(9));
    seen.insert(i);
    // Items 0 to 4 are seen by now, so of the ten deleted here 1 and 3 were already reported and
    // eight were not.
    if (i == 4) {
      // Behind the cursor, just ahead of it, far ahead, the last; and new items.
      for (int d : {1, 3, 6, 7, 8, 9, 50, 51, 52, 99}) remove(d);
      for (int k = 0; k < 5; ++k) ASSERT_EQ(add(keychain(), "live", "late" + std::to_string(k)), errSecSuccess);
    }
    // Item 15 is already in seen, so only 16, 17 and 40 join deletedUnseen here.
    if (i == 15) {
      // The item just reported (where the cursor stands) and the next ones.
      for (int d : {15, 16, 17, 40}) remove(d);
    }
  });
  CFRelease(cursor);
  EXPECT_EQ(reported.end, errSecItemNotFound);
  EXPECT_FALSE(reported.nullItemWithSuccess);
  // Eight from the first round and three from the second. This also proves that both rounds ran;
  // otherwise the comparisons below would test less than they seem to.
  ASSERT_EQ(deletedUnseen.size(), 11u);

  Names readable, expected;
  std::set<std::string> late;
  int refused = 0;
  for (const auto& name : reported.names) {
    if (!name) {
      ++refused;
    } else if (name->starts_with("live/late")) {
      // Items added during the search may or may not be reported, as either is allowed; only a
      // repeat is an error.
      EXPECT_TRUE(late.insert(*name).second) << *name << " reported twice";
    } else {
      readable.push_back(*name);
    }
  }
  // Leaves 89 names. Items 1, 3 and 15 stay in the list although they are gone from the keychain,
  // because the cursor reported them before they were deleted.
  for (int i = 0; i < n; ++i)
    if (deletedUnseen.count(i) == 0) expected.push_back("live/" + account(i));
  // Every item that was still there when the cursor reached it comes exactly
  // once, in order; a deleted one may at most be reported once, refused.
  EXPECT_EQ(readable, expected);
  EXPECT_LE(refused, static_cast<int>(deletedUnseen.size()));
}

TEST_P(SearchCursor, ConcurrentAddsAndDeletesNeverBreakASearch) {
  // stressItems has to be even: the deleter starts at n - 1 and steps by two, so with an odd count
  // it would remove the even items that the final checks expect to find.
  const int n = GetParam().stressItems;
  const int adds = n / 3;
  for (int i = 0; i < n; ++i) ASSERT_EQ(add(keychain(), "stress", "k" + std::to_string(i)), errSecSuccess);
  std::atomic<bool> stop{false}, started{false};
  // Holds the workers until a search has read its first match; without it they could finish their
  // changes before any cursor exists.
  auto waitForSearch = [&] {
    while (!started.load()) std::this_thread::yield();
  };
  // Once a search is under way, one thread deletes every odd item, from the
  // far end backwards, and another adds new ones. Both stop when the searches
  // are done or their work is.
  std::thread deleter([&] {
    waitForSearch();
    for (int i = n - 1; i > 0 && !stop.load(); i -= 2) {
      const std::string a = "k" + std::to_string(i);
      SecKeychainItemRef ref = nullptr;
      // The statuses of the workers' calls are not checked. The test judges only what the searches
      // report, and lookups may come up short while the store is changing.
      if (SecKeychainFindGenericPassword(keychain(), 6, "stress", static_cast<UInt32>(a.size()), a.data(), nullptr,
                                         nullptr, &ref) == errSecSuccess) {
        SecKeychainItemDelete(ref);
        CFRelease(ref);
      }
    }
  });
  std::thread adder([&] {
    waitForSearch();
    for (int i = 0; i < adds && !stop.load(); ++i) add(keychain(), "stress", "new" + std::to_string(i));
  });
  // A search that cannot start returns early and leaves its end at -1, which the check for
  // errSecItemNotFound below turns into a failure.
  auto searchOnce = [&](std::vector<std::optional<std::string>>* names, OSStatus* end) {
    SecKeychainAttribute r = record(kSecServiceItemAttr, "stress");
    SecKeychainAttributeList list{1, &r};
    SecKeychainSearchRef cursor = nullptr;
    if (SecKeychainSearchCreateFromAttributes(keychain(), kSecGenericPasswordItemClass, &list, &cursor) !=
        errSecSuccess)
      return;
    Reported reported = drain(cursor, [&](const std::optional<std::string>&) { started = true; });
    CFRelease(cursor);
    *names = std::move(reported.names);
    *end = reported.end;
  };
  // Each search writes only to its own slot, and the slots are read after the join, so they need
  // no lock.
  std::vector<std::optional<std::string>> names[2];
  OSStatus ends[2] = {-1, -1};
  std::thread second([&] { searchOnce(&names[1], &ends[1]); });
  searchOnce(&names[0], &ends[0]);
  second.join();
  // stop is set before started, so a worker still waiting when no search got going wakes, sees
  // stop and leaves without changing anything. If started stayed false, the joins below would
  // never return.
  stop = true;
  started = true;  // also when a search could not start
  deleter.join();
  adder.join();

  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(ends[s], errSecItemNotFound);
    std::set<std::string> seen;
    std::vector<int> evens;
    for (const auto& name : names[s]) {
      // An item deleted between being reported and being read has no name, so it can be checked
      // neither for repeats nor for order; the limit on the total below still counts it.
      if (!name) continue;
      EXPECT_TRUE(seen.insert(*name).second) << *name << " reported twice";
      // The prefix is eight characters long and leaves out the "stress/new" items, whose names
      // have no number at that place.
      if (name->starts_with("stress/k")) {
        const int i = std::stoi(name->substr(8));
        if (i % 2 == 0) evens.push_back(i);
      }
    }
    // Items nobody touched: each exactly once, in the order they were added.
    ASSERT_EQ(evens.size(), static_cast<std::size_t>(n / 2));
    // With the size already asserted, evens must read 0, 2, 4 and so on, which checks presence and
    // order in one pass.
    for (int k = 0; k < n / 2; ++k) ASSERT_EQ(evens[k], 2 * k);
    EXPECT_LE(names[s].size(), static_cast<std::size_t>(n + adds));
  }
}

TEST_P(SearchCursor, BadArgumentsGetAStatus) {
  ASSERT_EQ(add(keychain(), "svc", "a"), errSecSuccess);
  SecKeychainAttribute svc = record(kSecServiceItemAttr, "svc");
  SecKeychainAttribute unknown = record(fourCharCode("zzzz"), "svc");
  // Claims three bytes but has no pointer to them, so the create call must refuse it before
  // reading the value.
  SecKeychainAttribute noBytes{kSecServiceItemAttr, 3, nullptr};
  SecKeychainAttributeList one{1, &svc}, unknownTag{1, &unknown}, missingBytes{1, &noBytes}, missingRecords{2, nullptr};
  SecKeychainItemRef item = nullptr;
  // A valid item reference, used below as an object of the wrong type, both where a keychain and
  // where a search cursor is expected.
  ASSERT_EQ(SecKeychainFindGenericPassword(keychain(), 3, "svc", 1, "a", nullptr, nullptr, &item), errSecSuccess);
  struct Case {
    const char* name;
    CFTypeRef keychain;
    SecItemClass itemClass;
    const SecKeychainAttributeList* list;
    OSStatus expected;
  } cases[] = {
      {"another item class", keychain(), fourCharCode("inet"), &one, errSecNoSuchClass},
      {"a tag outside the schema", keychain(), kSecGenericPasswordItemClass, &unknownTag, errSecNoSuchAttr},
      {"a length without bytes", keychain(), kSecGenericPasswordItemClass, &missingBytes, errSecParam},
      {"a count without records", keychain(), kSecGenericPasswordItemClass, &missingRecords, errSecParam},
      {"an item where a keychain belongs", item, kSecGenericPasswordItemClass, &one, errSecInvalidKeychain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts non-null, so the check after the call shows that a refused create clears the caller's
    // reference.
    SecKeychainSearchRef ref = reinterpret_cast<SecKeychainSearchRef>(item);
    EXPECT_EQ(SecKeychainSearchCreateFromAttributes(c.keychain, c.itemClass, c.list, &ref), c.expected);
    EXPECT_EQ(ref, nullptr);
  }
  EXPECT_EQ(SecKeychainSearchCreateFromAttributes(keychain(), kSecGenericPasswordItemClass, &one, nullptr),
            errSecParam);

  SecKeychainSearchRef cursor = nullptr;
  ASSERT_EQ(SecKeychainSearchCreateFromAttributes(keychain(), kSecGenericPasswordItemClass, &one, &cursor),
            errSecSuccess);
  // Must not use up the match: the drain further down still expects svc/a from this same cursor.
  EXPECT_EQ(SecKeychainSearchCopyNext(cursor, nullptr), errSecParam);
  SecKeychainItemRef out = item;
  EXPECT_EQ(SecKeychainSearchCopyNext(reinterpret_cast<SecKeychainSearchRef>(item), &out), errSecInvalidSearchRef);
  EXPECT_EQ(out, nullptr);
  // The cursor is still whole after the refusals.
  EXPECT_EQ(drain(cursor).names, (std::vector<std::optional<std::string>>{"svc/a"}));
  CFRelease(cursor);
  CFRelease(item);

  // A locked keychain refuses the search up front instead of looking empty.
  Keychain locked(GetParam().create("pw"));
  ASSERT_EQ(add(locked.ref(), "svc", "a"), errSecSuccess);
  ASSERT_EQ(SecKeychainLock(locked.ref()), errSecSuccess);
  SecKeychainSearchRef refused = nullptr;
  EXPECT_EQ(SecKeychainSearchCreateFromAttributes(locked.ref(), kSecGenericPasswordItemClass, &one, &refused),
            errSecInteractionNotAllowed);
  EXPECT_EQ(refused, nullptr);
  ASSERT_EQ(SecKeychainUnlock(locked.ref(), 2, "pw", true), errSecSuccess);
}

}  // namespace
