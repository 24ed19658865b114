// Picking the most recently modified (or added) generic password of a search:
// which item wins, which timestamps are read and in what order, and that the
// selection reaches the search and the timestamps only through the classes'
// own operations.
#include <KeltoUtilities/KeltoUtilitiesKeychain.h>

#include "tests/support/fake_keychain_services.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace kelto;
using kelto::testing::Call;
using kelto::testing::FakeKeychainServices;
using kelto::testing::MemoryKeychain;

namespace {

using ItemList = KeltoUtilitiesKeychain::ItemList;
using Item = KeltoUtilitiesKeychainItem;
using Time = std::optional<int>;  // seconds since 1970; nullopt: no timestamp
constexpr Time kNone = std::nullopt;

// The timestamps that the items of one search answer, by list position, and
// every read in the order it came.
struct Script {
  // ScriptedItem looks its time up here with at(), using its own list position, so a search that
  // returned more items than the script has times would throw once such an item is read instead of
  // running past the end.
  std::vector<Time> modified;
  std::vector<Time> created;
  struct Read {
    int item;
    char which;  // 'm' modification, 'c' creation
    bool operator==(const Read&) const = default;
  };
  std::vector<Read> reads;
};

// Only nullopt means a missing timestamp. Zero is a real time, 1970 itself, and so still beats an
// item without one.
std::optional<std::chrono::sys_seconds> asTimestamp(Time t) {
  if (!t) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(*t));
}

// An item whose timestamps come from the script and whose reads are logged.
class ScriptedItem : public Item {
 public:
  // The item borrows the script and does not own it, so the Script has to outlive the items that
  // point to it.
  ScriptedItem(SecKeychainItemRef ref, SecItemClass itemClass, std::shared_ptr<SerialQueue> queue, int index,
               Script* script)
      : Item(ref, itemClass, std::move(queue)), index_(index), script_(script) {}
  std::optional<std::chrono::sys_seconds> modificationDate() override {
    // The read is logged before the answer is looked up, so a read that answers nullopt leaves a
    // log entry too.
    script_->reads.push_back({index_, 'm'});
    return asTimestamp(script_->modified.at(index_));
  }
  std::optional<std::chrono::sys_seconds> creationDate() override {
    script_->reads.push_back({index_, 'c'});
    return asTimestamp(script_->created.at(index_));
  }
  // Public so that a test can tell, after a downcast, which list position won.
  const int index_;

 private:
  Script* script_;
};

// A handle that makes scripted items (numbered in list order) and notes each
// search the selection asks of it and the list it got.
class ScriptedHandle : public KeltoUtilitiesKeychain {
 public:
  ScriptedHandle(SecKeychainRef keychain, Script* script) : KeltoUtilitiesKeychain(keychain), script_(script) {}

  ItemFactory factoryClass() const override {
    // The lambda captures the handle itself, because the count and the script live there, so the
    // factory must not be used after the handle is gone.
    return [this](SecKeychainItemRef ref, SecItemClass itemClass, std::shared_ptr<SerialQueue> queue) {
      return std::make_shared<ScriptedItem>(ref, itemClass, std::move(queue), made_++, script_);
    };
  }
  // The tests expect exactly one entry in searches for one selection. If the base service search
  // went through the overridden record search, a second entry "records ..." would show up here.
  std::optional<ItemList> findGenericPasswordsForService(std::string_view service) override {
    searches.push_back("service " + std::string(service));
    // Numbering restarts before the base search runs, since the items are made during it. Without
    // the reset a second search on the same handle would start at a higher index and no longer
    // match the script.
    made_ = 0;
    // The assignment keeps a copy of the list that shares its items with the returned one, which
    // is what lets a test compare the pick with the list entry by pointer.
    return lastList = KeltoUtilitiesKeychain::findGenericPasswordsForService(service);
  }
  std::optional<ItemList> findGenericPasswordsMatchingAttributes(const SecKeychainAttribute* attributes,
                                                                 UInt32 count) override {
    searches.push_back("records " + std::to_string(count));
    made_ = 0;
    return lastList = KeltoUtilitiesKeychain::findGenericPasswordsMatchingAttributes(attributes, count);
  }
  std::shared_ptr<Item> findMostRecentlyModifiedGenericPasswordMatchingAttributes(const SecKeychainAttribute* attributes,
                                                                                 UInt32 count) override {
    // Only the first record is kept, whatever the count, and a null pointer is stored as a zeroed
    // record so that logging the call does not dereference it.
    listSelections.push_back({count, attributes == nullptr ? SecKeychainAttribute{} : *attributes});
    return KeltoUtilitiesKeychain::findMostRecentlyModifiedGenericPasswordMatchingAttributes(attributes, count);
  }

  std::vector<std::string> searches;
  std::optional<ItemList> lastList;
  std::vector<std::pair<UInt32, SecKeychainAttribute>> listSelections;

 private:
  Script* script_;
  // Mutable because factoryClass() is const, yet the factory it returns counts the items it makes.
  mutable int made_ = 0;
};

SecKeychainAttribute serviceRecord(std::string_view service) {
  return attributeFromText(kSecServiceItemAttr, service);
}

// ASSERT_EQ leaves only this helper when an add fails. The calling test goes on and then fails on
// its own checks.
void addItems(SecKeychainRef keychain, std::string_view service, int n) {
  for (int i = 0; i < n; ++i) {
    // The accounts differ (acct0, acct1, ...) so that items of one service do not collide as
    // duplicates.
    const std::string account = "acct" + std::to_string(i);
    SecKeychainItemRef ref = nullptr;
    ASSERT_EQ(SecKeychainAddGenericPassword(keychain, static_cast<UInt32>(service.size()), service.data(),
                                            static_cast<UInt32>(account.size()), account.data(), 1, "p", &ref),
              errSecSuccess);
    // The reference handed out by the add belongs to the caller. Releasing it does not remove the
    // item from the keychain.
    CFRelease(ref);
  }
}

// The four selections, each with the search it should run and the timestamp
// it should read.
struct Selection {
  const char* name;
  // Holds the same letters as Script::Read::which, so it goes straight into the expected log
  // entries.
  char which;
  const char* search;
  std::function<std::shared_ptr<Item>(KeltoUtilitiesKeychain&)> run;
};

// Built once, on first use, and shared by reference after that. The lambdas take the handle as an
// argument and capture nothing, so they can be run on a new handle for each case.
const std::vector<Selection>& selections() {
  static const std::vector<Selection> all = {
      {"modified by service", 'm', "service svc",
       [](KeltoUtilitiesKeychain& h) { return h.findMostRecentlyModifiedGenericPasswordForService("svc"); }},
      {"added by service", 'c', "service svc",
       [](KeltoUtilitiesKeychain& h) { return h.findMostRecentlyAddedGenericPasswordForService("svc"); }},
      {"modified by records", 'm', "records 1",
       [](KeltoUtilitiesKeychain& h) {
         SecKeychainAttribute r = serviceRecord("svc");
         return h.findMostRecentlyModifiedGenericPasswordMatchingAttributes(&r, 1);
       }},
      {"modified by one record", 'm', "records 1",
       [](KeltoUtilitiesKeychain& h) {
         return h.findMostRecentlyModifiedGenericPasswordMatchingAttribute(serviceRecord("svc"));
       }},
  };
  return all;
}

class SelectionTest : public ::testing::Test {
 protected:
  FakeKeychainServices fake_;
};

TEST_F(SelectionTest, PicksTheLatestReadingPickThenItem) {
  using R = Script::Read;
  struct Case {
    const char* name;
    std::vector<Time> times;
    int expected;  // list position; -1: no item
    // For the times 1, 3, 2 the pairs are (0,1) and (1,2): 3 beats 1, so item 1 becomes the pick,
    // and 2 does not beat 3. Each pair stands for two log entries, here four reads in all.
    std::vector<std::pair<int, int>> reads;  // (item, item) pairs as read, pick first
  } cases[] = {
      {"empty list", {}, -1, {}},
      {"one item, nothing read", {5}, 0, {}},
      {"1, 3, 2: the second", {1, 3, 2}, 1, {{0, 1}, {1, 2}}},
      {"3, 3: a tie keeps the first", {3, 3}, 0, {{0, 1}}},
      {"four items: six reads, the pick re-read each time", {5, 1, 4, 2}, 0, {{0, 1}, {0, 2}, {0, 3}}},
      {"four rising: the pick moves on", {1, 2, 3, 4}, 3, {{0, 1}, {1, 2}, {2, 3}}},
      {"tie with a later pick", {1, 4, 4, 2}, 1, {{0, 1}, {1, 2}, {1, 3}}},
      {"null after the pick is passed over", {2, kNone, 1}, 0, {{0, 1}, {0, 2}}},
      {"null between: the later dated item wins", {3, kNone, 4}, 2, {{0, 1}, {0, 2}}},
      {"nulls only: the first stays", {kNone, kNone}, 0, {{0, 1}}},
      {"null first gives way to the first dated item", {kNone, 5, 3}, 1, {{0, 1}, {1, 2}}},
      {"null first, a null never beats it", {kNone, kNone, 7, kNone}, 2, {{0, 1}, {0, 2}, {2, 3}}},
  };
  // The twelve cases run for each of the four selections, 48 runs in all, so the same rules for
  // ties and missing times hold whichever date is compared.
  for (const auto& selection : selections()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(selection.name) + ": " + c.name);
      MemoryKeychain keychain;
      addItems(keychain.ref(), "svc", static_cast<int>(c.times.size()));
      // An item of another service must stay out of the result. If it matched, the case with one
      // item would log two reads instead of none.
      addItems(keychain.ref(), "other", 1);
      Script script;
      // The other timestamp runs against the one compared, so reading the
      // wrong one picks another item.
      std::vector<Time> reversed(c.times.rbegin(), c.times.rend());
      script.modified = selection.which == 'm' ? c.times : reversed;
      script.created = selection.which == 'c' ? c.times : reversed;
      auto handle = std::make_shared<ScriptedHandle>(keychain.ref(), &script);

      auto pick = selection.run(*handle);

      EXPECT_EQ(handle->searches, std::vector<std::string>{selection.search});
      std::vector<R> expectedReads;
      for (auto [p, i] : c.reads) {
        expectedReads.push_back({p, selection.which});
        expectedReads.push_back({i, selection.which});
      }
      // With n items there are n - 1 comparisons of two reads, so three items give 4. The empty
      // case is split off because size() is unsigned and 0 - 1 would wrap around.
      EXPECT_EQ(script.reads.size(), c.times.empty() ? 0 : 2 * (c.times.size() - 1));
      EXPECT_TRUE(script.reads == expectedReads);
      if (c.expected < 0) {
        EXPECT_EQ(pick, nullptr);
        continue;
      }
      ASSERT_NE(pick, nullptr);
      // The cast needs no run-time check, since the handle's factory makes nothing but
      // ScriptedItem objects.
      EXPECT_EQ(std::static_pointer_cast<ScriptedItem>(pick)->index_, c.expected);
      // The very object of the search's list.
      ASSERT_TRUE(handle->lastList.has_value());
      EXPECT_EQ(pick, handle->lastList->at(c.expected));
    }
  }
}

TEST_F(SelectionTest, SingleRecordFormIsTheListFormWithCountOne) {
  MemoryKeychain keychain;
  addItems(keychain.ref(), "svc", 3);
  // The creation times are all equal. A selection that read them by mistake would keep item 0 on
  // the tie, while the modification times 1, 9, 4 make item 1 win.
  Script script{{1, 9, 4}, {0, 0, 0}, {}};
  auto handle = std::make_shared<ScriptedHandle>(keychain.ref(), &script);
  const SecKeychainAttribute r = serviceRecord("svc");
  auto single = handle->findMostRecentlyModifiedGenericPasswordMatchingAttribute(r);
  // One entry shows that the single-record form calls the virtual list form, so a subclass that
  // overrides the list form changes both.
  ASSERT_EQ(handle->listSelections.size(), 1u);
  EXPECT_EQ(handle->listSelections[0].first, 1u);
  EXPECT_EQ(handle->listSelections[0].second.tag, r.tag);
  EXPECT_EQ(handle->listSelections[0].second.length, r.length);
  // The pointers are compared, not the bytes behind them: the record is passed on with its value
  // still in the caller's memory.
  EXPECT_EQ(handle->listSelections[0].second.data, r.data);
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(std::static_pointer_cast<ScriptedItem>(single)->index_, 1);

  SecKeychainAttribute copy = r;
  auto list = handle->findMostRecentlyModifiedGenericPasswordMatchingAttributes(&copy, 1);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::static_pointer_cast<ScriptedItem>(list)->index_, 1);
}

TEST_F(SelectionTest, NoSearchResultGivesNull) {
  MemoryKeychain keychain;
  addItems(keychain.ref(), "svc", 2);
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain.ref());
  // Drops the calls made by addItems() and by setting up the handle, otherwise the check for an
  // empty call log below could not hold.
  fake_.clearCalls();
  // A null or empty service: no keychain call at all.
  for (std::string_view service : {std::string_view{}, std::string_view("")}) {
    // The two loop values differ in their pointer: the first has null data, the second points to
    // an empty text. Both have size 0 and must be turned away before any search is created.
    EXPECT_EQ(handle->findMostRecentlyModifiedGenericPasswordForService(service), nullptr);
    EXPECT_EQ(handle->findMostRecentlyAddedGenericPasswordForService(service), nullptr);
  }
  EXPECT_TRUE(fake_.calls().empty());

  // A refused search or a null record list: nothing else is tried.
  fake_.failNext(Call::SearchCreate, errSecInteractionNotAllowed);
  EXPECT_EQ(handle->findMostRecentlyModifiedGenericPasswordForService("svc"), nullptr);
  EXPECT_EQ(handle->findMostRecentlyModifiedGenericPasswordMatchingAttributes(nullptr, 1), nullptr);
  // One creation for the refused search and one for the null record list. So a refusal is not
  // retried, and the null list does reach keychain services, where it gives no search.
  EXPECT_EQ(fake_.count(Call::SearchCreate), 2);
  EXPECT_EQ(fake_.count(Call::CopyContent), 0);
}

// Dates written into the keychain as the store keeps them, read by the
// library's own timestamp operations.
class SelectionOnRealDates : public SelectionTest {
 protected:
  // Adds an item of service "svc" with these creation and modification texts.
  void add(const std::string& account, std::string_view created, std::string_view modified) {
    SecKeychainItemRef ref = nullptr;
    ASSERT_EQ(SecKeychainAddGenericPassword(keychain_.ref(), 3, "svc", static_cast<UInt32>(account.size()),
                                            account.data(), 1, "p", &ref),
              errSecSuccess);
    SecKeychainAttribute dates[] = {attributeFromText(kSecCreationDateItemAttr, created),
                                    attributeFromText(kSecModDateItemAttr, modified)};
    SecKeychainAttributeList list{2, dates};
    // The modification date is itself among the written records, so the given text is stored
    // instead of the time of this change. That is what makes dates in the past and future possible
    // here.
    ASSERT_EQ(SecKeychainItemModifyAttributesAndData(ref, &list, 0, nullptr), errSecSuccess);
    CFRelease(ref);
  }

  // As a member of the derived fixture it is built after fake_ and destroyed before it, so the
  // fake services are in place for the keychain's whole life.
  MemoryKeychain keychain_;
};

TEST_F(SelectionOnRealDates, AddedAndModifiedCompareTheirOwnDates) {
  // By modification date, item 0 (2020) beats "newer" (2012) and keeps its place on the tie with
  // "as-new". By creation date, "newer" (2015) beats item 0 (2010) and keeps its place on the tie
  // with "as-new".
  add("old-but-changed", "20100101000000Z", "20200101000000Z");
  add("newer", "20150101000000Z", "20120101000000Z");
  add("as-new", "20150101000000Z", "20200101000000Z");  // ties with both others
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain_.ref());

  fake_.clearCalls();
  auto modified = handle->findMostRecentlyModifiedGenericPasswordForService("svc");
  ASSERT_NE(modified, nullptr);
  EXPECT_EQ(modified->account(), "old-but-changed");
  // 2 x (3 - 1) reads, each one full read of the one date.
  auto reads = fake_.calls(Call::CopyContent);
  ASSERT_EQ(reads.size(), 4u);
  for (const auto& r : reads) EXPECT_EQ(r.tags, std::vector<UInt32>{kSecModDateItemAttr});
  // As many frees as copies: the memory of each date read is handed back.
  EXPECT_EQ(fake_.count(Call::FreeContent), 4);

  fake_.clearCalls();
  auto added = handle->findMostRecentlyAddedGenericPasswordForService("svc");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->account(), "newer");
  reads = fake_.calls(Call::CopyContent);
  ASSERT_EQ(reads.size(), 4u);
  for (const auto& r : reads) EXPECT_EQ(r.tags, std::vector<UInt32>{kSecCreationDateItemAttr});

  SecKeychainAttribute r = serviceRecord("svc");
  EXPECT_EQ(handle->findMostRecentlyModifiedGenericPasswordMatchingAttributes(&r, 1)->account(), "old-but-changed");
  EXPECT_EQ(handle->findMostRecentlyModifiedGenericPasswordMatchingAttribute(r)->account(), "old-but-changed");
}

TEST_F(SelectionOnRealDates, UnreadableDatesArePassedOver) {
  // The pick starts as "first" (2020), passes over "garbled", moves to "later" (2030) and passes
  // over "short", whose text would win as the year 2099 if it were accepted as a date.
  add("first", "20100101000000Z", "20200101000000Z");
  add("garbled", "20100101000000Z", "not a date");
  add("later", "20100101000000Z", "20300101000000Z");
  add("short", "20100101000000Z", "20991231");  // three fields only
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain_.ref());
  EXPECT_EQ(handle->findMostRecentlyModifiedGenericPasswordForService("svc")->account(), "later");

  // A read that keychain services refuse is a missing timestamp too, and is not
  // retried: the pick's read, then "garbled", then the pick and "later" (refused).
  fake_.clearCalls();
  // Four refusals cover the first two comparisons, in which both sides lack a timestamp and
  // "first" stays. The last two reads go through: "first" answers 2020, "short" has no usable
  // date, so "first" wins although "later" is dated 2030.
  fake_.failNext(Call::CopyContent, errSecInteractionNotAllowed, kelto::testing::Answer::Refuse, 4);
  EXPECT_EQ(handle->findMostRecentlyModifiedGenericPasswordForService("svc")->account(), "first");
  EXPECT_EQ(fake_.count(Call::CopyContent), 6);
}

TEST_F(SelectionOnRealDates, PickOutlivesTheListAndTheHandle) {
  add("a", "20100101000000Z", "20100101000000Z");
  add("b", "20100101000000Z", "20110101000000Z");
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain_.ref());
  auto pick = handle->findMostRecentlyModifiedGenericPasswordForService("svc");
  handle.reset();
  ASSERT_NE(pick, nullptr);
  // With the handle gone, a count of 1 shows that no list or cache still holds the item, so the
  // reads below work through the pick alone.
  EXPECT_EQ(pick.use_count(), 1);
  EXPECT_EQ(pick->account(), "b");
  // 1293840000 seconds after 1970 is 2011-01-01 00:00:00 UTC, the modification text of "b".
  EXPECT_EQ(pick->modificationDate(), std::chrono::sys_seconds(std::chrono::seconds(1293840000)));
  EXPECT_EQ(pick->contentString(), "p");
}

}  // namespace
