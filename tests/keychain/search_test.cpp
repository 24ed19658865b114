// Listing the generic passwords of a service or of attribute records: what the
// handle hands keychain services, what it makes of each answer, and that every
// reference it is given comes back exactly once.
#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeltoUtilitiesKeychain.h>

#include "tests/support/fake_keychain_services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kelto;
using kelto::testing::Answer;
using kelto::testing::Call;
using kelto::testing::CallRecord;
using kelto::testing::FakeKeychainServices;
using kelto::testing::MemoryKeychain;

namespace {

using ItemList = KeltoUtilitiesKeychain::ItemList;

// An item that shows what it was made with.
class ProbeItem : public KeltoUtilitiesKeychainItem {
 public:
  using KeltoUtilitiesKeychainItem::KeltoUtilitiesKeychainItem;
  SecKeychainItemRef ref() const { return itemRef_.load(); }
  SecItemClass itemClass() const { return itemClass_; }
  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }
};

// A handle whose item class can be told to produce null for chosen matches (by
// the order the factory is asked), or to name no class at all; it notes where
// each item was made.
class ProbeHandle : public KeltoUtilitiesKeychain {
 public:
  using KeltoUtilitiesKeychain::KeltoUtilitiesKeychain;

  // The factory captures this, so it must not be used after the handle has ended.
  ItemFactory factoryClass() const override {
    if (namesNoClass) return {};
    return [this](SecKeychainItemRef ref, SecItemClass itemClass,
                  std::shared_ptr<SerialQueue> queue) -> std::shared_ptr<Item> {
      // The count goes up before the null check, so an index names the match and not the item
      // made: with {1}, the second match is dropped and the third is still index 2. It runs on
      // over the handle's whole life and is not reset between searches.
      const int index = asked++;
      // Must come before queue is moved into the item below. It is true just when the factory was
      // given the handle's own queue and is running inside a task of it.
      madeInsideOwnTask.push_back(queue == queue_ && queue->isCurrent());
      if (pause.count() != 0) std::this_thread::sleep_for(pause);
      if (producesNull.count(index) != 0) return nullptr;
      return std::make_shared<ProbeItem>(ref, itemClass, std::move(queue));
    };
  }
  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

  std::set<int> producesNull;
  bool namesNoClass = false;
  std::chrono::microseconds pause{0};
  // Mutable, as is the vector below, because factoryClass() is const and its lambda therefore sees
  // the handle as const.
  mutable int asked = 0;
  mutable std::vector<bool> madeInsideOwnTask;
};

// A handle that notes what reaches its list form of the attribute search.
class RecordingHandle : public ProbeHandle {
 public:
  using ProbeHandle::ProbeHandle;
  std::optional<ItemList> findGenericPasswordsMatchingAttributes(const SecKeychainAttribute* attributes,
                                                                 UInt32 count) override {
    // Notes the count and a copy of the first record alone. The copy keeps the same data pointer,
    // so a test can tell whether the caller's bytes were passed on or duplicated. A null pointer
    // is noted as an empty record.
    received.push_back({count, attributes == nullptr ? SecKeychainAttribute{} : *attributes});
    return ProbeHandle::findGenericPasswordsMatchingAttributes(attributes, count);
  }
  std::vector<std::pair<UInt32, SecKeychainAttribute>> received;
};

SecKeychainAttribute record(SecKeychainAttrType tag, std::string_view value) {
  return attributeFromText(tag, value);
}

// The account of an item, read straight from keychain services.
std::string accountOf(SecKeychainItemRef ref) {
  UInt32 tag = kSecAccountItemAttr, format = 0;
  // Asks for a single attribute, the account, so the answer is read from attr[0]. The secret is
  // not requested.
  SecKeychainAttributeInfo info{1, &tag, &format};
  SecKeychainAttributeList* list = nullptr;
  if (SecKeychainItemCopyAttributesAndData(ref, &info, nullptr, &list, nullptr, nullptr) != errSecSuccess)
    return "<unreadable>";
  // Copied by length, because the value may hold zero bytes, and before the list that owns the
  // bytes is freed.
  std::string account(static_cast<const char*>(list->attr[0].data), list->attr[0].length);
  SecKeychainItemFreeAttributesAndData(list, nullptr);
  return account;
}

// The accounts of a result in list order; nullopt for a null result.
std::optional<std::vector<std::string>> accountsOf(const std::optional<ItemList>& items) {
  if (!items) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *items) {
    auto probe = std::dynamic_pointer_cast<ProbeItem>(item);
    // An item of another class gives a text that no test expects as an account, so the comparison
    // fails with a readable message instead of a crash.
    out.push_back(probe ? accountOf(probe->ref()) : "<not a probe item>");
  }
  return out;
}

using Accounts = std::vector<std::string>;

class SearchTest : public ::testing::Test {
 protected:
  // This handle takes a reference on the keychain, so outstanding() does not start at 0 in these
  // tests. They save it first and compare with that.
  void SetUp() override { handle_ = std::make_shared<ProbeHandle>(keychain_.ref()); }

  // Adds a generic password with exactly these bytes as service and account.
  void add(std::string_view service, std::string_view account) {
    SecKeychainItemRef ref = nullptr;
    ASSERT_EQ(SecKeychainAddGenericPassword(keychain_.ref(), static_cast<UInt32>(service.size()), service.data(),
                                            static_cast<UInt32>(account.size()), account.data(), 1, "p", &ref),
              errSecSuccess);
    // Given back at once, so that filling the keychain leaves no open reference behind to disturb
    // the counts.
    CFRelease(ref);
  }

  // The search reference the handle used, as the cursor calls name it.
  SecKeychainSearchRef searchRefUsed() const {
    auto next = fake_.calls(Call::SearchCopyNext);
    return next.empty() ? nullptr : static_cast<SecKeychainSearchRef>(const_cast<void*>(next.front().ref));
  }

  FakeKeychainServices fake_;
  MemoryKeychain keychain_;
  // Declared last and so destroyed first, while the keychain and the fake that its release goes
  // through still exist.
  std::shared_ptr<ProbeHandle> handle_;
};

// Here an empty service means no search at all, unlike the single lookup, where it is a value to
// match. The result is null and not an empty list, for a view without data and for one of length 0
// alike.
TEST_F(SearchTest, NullOrEmptyServiceGivesNullWithoutAKeychainCall) {
  add("", "empty service");  // a keychain call would find it
  fake_.clearCalls();
  for (std::string_view service : {std::string_view{}, std::string_view("")}) {
    EXPECT_EQ(handle_->findGenericPasswordsForService(service), std::nullopt);
  }
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(SearchTest, ServiceIsSearchedWithItsWholeUtf8Text) {
  struct Case {
    const char* name;
    std::string service;
    UInt32 length;
    // For "a\0b" the decoy is stored under "a". A search cut at the zero byte would find the
    // decoy's account instead of the match. Cases without a zero byte leave this empty and add no
    // decoy.
    std::string cutAtZero;  // what the single lookup would send, added as a decoy
  } cases[] = {
      {"ascii", "mail.example.org", 16, ""},
      {"three two-byte characters", "\xC3\xA9\xC3\xA0\xC3\xBC", 6, ""},  // U+00E9 U+00E0 U+00FC
      {"four-byte character", "\xF0\x9F\x94\x91", 4, ""},                // U+1F511
      {"zero byte inside", std::string("a\0b", 3), 3, "a"},
      {"zero byte at the end", std::string("svc\0", 4), 4, "svc"},
  };
  // Everything is stored before the first search, so each search must also pass over the items of
  // all the other cases.
  for (const auto& c : cases) {
    add(c.service, std::string("match ") + c.name);
    if (!c.cutAtZero.empty()) add(c.cutAtZero, std::string("decoy ") + c.name);
  }
  add("other", "other");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clearCalls();
    auto items = handle_->findGenericPasswordsForService(c.service);
    auto create = fake_.calls(Call::SearchCreate);
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].keychain, keychain_.ref());
    EXPECT_EQ(create[0].itemClass, kSecGenericPasswordItemClass);
    EXPECT_FALSE(create[0].listNull);
    EXPECT_EQ(create[0].count, 1u);
    EXPECT_EQ(create[0].tags, std::vector<UInt32>{kSecServiceItemAttr});
    ASSERT_EQ(create[0].values.size(), 1u);
    // The length counts bytes and not characters: three characters of two bytes each give 6, and
    // the zero byte inside "a\0b" counts too, giving 3.
    EXPECT_EQ(create[0].values[0].size(), c.length);
    EXPECT_EQ(create[0].values[0], c.service);
    EXPECT_EQ(accountsOf(items), Accounts{std::string("match ") + c.name});
  }
}

TEST_F(SearchTest, HandleOnTheDefaultSearchListPassesNullKeychain) {
  auto handle = std::make_shared<ProbeHandle>(nullptr);
  // A name of its own, as this item goes to the default keychain and not to the fixture's, where
  // other items may be present.
  const std::string service = "search test: default search list";
  SecKeychainItemRef ref = nullptr;
  ASSERT_EQ(SecKeychainAddGenericPassword(nullptr, static_cast<UInt32>(service.size()), service.data(), 1, "a", 1, "p",
                                          &ref),
            errSecSuccess);
  fake_.clearCalls();
  auto items = handle->findGenericPasswordsForService(service);
  auto create = fake_.calls(Call::SearchCreate);
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].keychain, nullptr);
  EXPECT_EQ(accountsOf(items), Accounts{"a"});
  // The fixture's keychain does not hold this item, so it is removed by hand. Deletion comes
  // before the release because it needs the reference to name the item.
  SecKeychainItemDelete(ref);
  CFRelease(ref);
}

TEST_F(SearchTest, NoMatchGivesAnEmptyList) {
  add("svc", "a");
  // Taken after the add and before both searches, so it covers the search references of the two
  // together.
  const long before = fake_.outstanding();
  fake_.clearCalls();
  auto byService = handle_->findGenericPasswordsForService("nothing here");
  SecKeychainAttribute none = record(kSecAccountItemAttr, "nobody");
  auto byRecords = handle_->findGenericPasswordsMatchingAttributes(&none, 1);
  // A search that ran and matched nothing gives an empty list; null is kept for a search that
  // could not be made. Callers can tell the two apart.
  ASSERT_TRUE(byService.has_value());
  ASSERT_TRUE(byRecords.has_value());
  EXPECT_TRUE(byService->empty());
  EXPECT_TRUE(byRecords->empty());
  EXPECT_EQ(fake_.count(Call::SearchCopyNext), 2);  // one ending call each
  EXPECT_EQ(fake_.outstanding(), before);
}

TEST_F(SearchTest, RefusedSearchGivesNullAndReleasesWhatCameBack) {
  add("svc", "a");
  struct Case {
    const char* name;
    OSStatus status;
    Answer answer;
    // Nothing came back in the first and third case, so nothing may be released. In the second the
    // search was really made, and its reference has to be given back although the status is an
    // error.
    long releases;  // the search reference that came back with the refusal
  } cases[] = {
      {"refused, no reference", errSecInteractionNotAllowed, Answer::Refuse, 0},
      {"refused with a reference", errSecIO, Answer::RunThenRefuse, 1},
      {"status 0 without a reference", errSecSuccess, Answer::SucceedEmpty, 0},
  };
  SecKeychainAttribute svc = record(kSecServiceItemAttr, "svc");
  for (const auto& c : cases) {
    // The two ways to ask must treat a refusal alike. Since "svc" has a match, the null result
    // comes from the refusal.
    for (bool byService : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (byService ? ", by service" : ", by records"));
      const long outstanding = fake_.outstanding(), releases = fake_.releases();
      fake_.clearCalls();
      fake_.failNext(Call::SearchCreate, c.status, c.answer);
      auto items = byService ? handle_->findGenericPasswordsForService("svc")
                             : handle_->findGenericPasswordsMatchingAttributes(&svc, 1);
      EXPECT_EQ(items, std::nullopt);
      EXPECT_EQ(fake_.count(Call::SearchCreate), 1);
      // Without a usable search there is nothing to step through, also when the status was 0 but
      // no reference came.
      EXPECT_EQ(fake_.count(Call::SearchCopyNext), 0);
      EXPECT_EQ(fake_.releases() - releases, c.releases);
      EXPECT_EQ(fake_.outstanding(), outstanding);
    }
  }

  // Refusals of keychain services themselves: records it cannot search.
  fake_.clearCalls();
  SecKeychainAttribute unknownTag = record(fourCharCode("zzzz"), "x");
  EXPECT_EQ(handle_->findGenericPasswordsMatchingAttributes(&unknownTag, 1), std::nullopt);
  // A count of 2 with no records behind it. The handle does not catch this itself but leaves the
  // refusal to keychain services.
  EXPECT_EQ(handle_->findGenericPasswordsMatchingAttributes(nullptr, 2), std::nullopt);
  auto create = fake_.calls(Call::SearchCreate);
  ASSERT_EQ(create.size(), 2u);
  EXPECT_NE(create[0].status, errSecSuccess);
  EXPECT_EQ(create[1].count, 2u);  // passed on unchanged, and refused there
  EXPECT_NE(create[1].status, errSecSuccess);
}

TEST_F(SearchTest, AnswerWithoutAnItemIsSkipped) {
  for (const char* account : {"a", "b", "c"}) add("svc", account);
  // The empty answer first, between matches, and just before the end.
  for (int nth : {1, 2, 4}) {
    SCOPED_TRACE(nth);
    fake_.clearCalls();
    // The empty answer takes up a cursor call but uses up no match. With three matches the end
    // normally comes at call 4; putting an empty answer at call 4 pushes the end to call 5.
    fake_.succeedEmptyNext(Call::SearchCopyNext, nth);
    auto items = handle_->findGenericPasswordsForService("svc");
    EXPECT_EQ(accountsOf(items), (Accounts{"a", "b", "c"}));
    // Three matches, one empty answer and the call that ends the search. A search that stopped at
    // the empty answer would make fewer calls.
    EXPECT_EQ(fake_.count(Call::SearchCopyNext), 5);
  }
}

TEST_F(SearchTest, MatchWithoutAnObjectIsLeftOutAndReleased) {
  for (const char* account : {"a", "b", "c"}) add("svc", account);
  struct Case {
    const char* name;
    // Indexes follow the order in which the factory is asked: 0 is "a", 1 is "b", 2 is "c". So {0,
    // 2} leaves "b". When no object is made for any match, the result is still a list, just an
    // empty one.
    std::set<int> producesNull;
    bool namesNoClass;
    Accounts expected;
  } cases[] = {
      {"middle match produces null", {1}, false, {"a", "c"}},
      {"first and last produce null", {0, 2}, false, {"b"}},
      {"every match produces null", {0, 1, 2}, false, {}},
      {"no class named", {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new handle for each case, because the factory's index goes on counting for as long as the
    // handle lives.
    auto handle = std::make_shared<ProbeHandle>(keychain_.ref());
    handle->producesNull = c.producesNull;
    handle->namesNoClass = c.namesNoClass;
    const long outstanding = fake_.outstanding(), releases = fake_.releases();
    {
      auto items = handle->findGenericPasswordsForService("svc");
      // Read while the list is still alive, so the releases below are those of the search itself.
      // What the items hold is given back at the end of this block and checked after it.
      EXPECT_EQ(accountsOf(items), c.expected);
      // Three item references and the search, whether or not an item was made.
      EXPECT_EQ(fake_.releases() - releases, 4);
    }
    EXPECT_EQ(fake_.outstanding(), outstanding);
  }
}

TEST_F(SearchTest, FailureMidwayKeepsWhatWasGathered) {
  for (const char* account : {"a", "b", "c"}) add("svc", account);
  struct Case {
    // Counts from 1. Failing at call 2 leaves the match of call 1. Failing at call 1 gives an
    // empty list and not null, because the search itself had been made.
    int nth;  // which cursor call fails
    Answer answer;
    Accounts expected;
  } cases[] = {
      {1, Answer::Refuse, {}},
      {2, Answer::Refuse, {"a"}},
      {3, Answer::Refuse, {"a", "b"}},
      // The failing call hands out the second match all the same: it is not
      // made into an item, and its reference is released.
      {2, Answer::RunThenRefuse, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "call " << c.nth << (c.answer == Answer::Refuse ? " refused" : " ran, refused"));
    const long outstanding = fake_.outstanding();
    fake_.clearCalls();
    fake_.failNext(Call::SearchCopyNext, errSecIO, c.answer, c.nth);
    {
      auto items = handle_->findGenericPasswordsForService("svc");
      EXPECT_EQ(accountsOf(items), c.expected);
      // The search ends at the failing call: it is not tried again, and no later match is asked
      // for.
      EXPECT_EQ(fake_.count(Call::SearchCopyNext), c.nth);
    }
    EXPECT_EQ(fake_.outstanding(), outstanding);
  }
}

TEST_F(SearchTest, EveryReferenceIsReleasedExactlyOnce) {
  for (const char* account : {"a", "b", "c"}) add("svc", account);
  add("other", "x");
  // The baselines are taken with the fixture's handle already in place, so the differences below
  // belong to this one search.
  const long outstanding = fake_.outstanding(), retains = fake_.retains(), releases = fake_.releases();
  fake_.clearCalls();
  {
    auto items = handle_->findGenericPasswordsForService("svc");
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 3u);
    // One create, one cursor call per match and one that ends the search.
    EXPECT_EQ(fake_.count(Call::SearchCreate), 1);
    EXPECT_EQ(fake_.count(Call::SearchCopyNext), 4);
    // Listing reads neither attributes nor secrets. This is checked before anything looks at the
    // items, since reading an account would itself add such a call.
    EXPECT_EQ(fake_.count(Call::CopyAttributesAndData) + fake_.count(Call::CopyContent), 0);
    EXPECT_EQ(fake_.outstanding(searchRefUsed()), 0);
    // Each item took its own reference; the search's were all given back.
    EXPECT_EQ(fake_.retains() - retains, 3);
    // One release for each of the three matches and one for the search. The items still hold the
    // three references they took, which makes 7 once the list has ended.
    EXPECT_EQ(fake_.releases() - releases, 4);
    std::set<SecKeychainItemRef> refs;
    for (const auto& item : *items) {
      SecKeychainItemRef ref = std::static_pointer_cast<ProbeItem>(item)->ref();
      EXPECT_EQ(fake_.outstanding(ref), 1);
      EXPECT_EQ(CFGetRetainCount(ref), 1);
      refs.insert(ref);
    }
    // The set drops repeats, so 3 shows that the list names three different items.
    EXPECT_EQ(refs.size(), 3u);
  }
  EXPECT_EQ(fake_.releases() - releases, 7);
  EXPECT_EQ(fake_.outstanding(), outstanding);
}

TEST_F(SearchTest, ListFollowsTheKeychainsOrder) {
  for (const char* account : {"m", "a", "z"}) add("svc", account);
  add("other", "b");
  add("svc", "b");
  // The expected order is the order of adding, not the alphabet: "b" comes last although it sorts
  // before "m". The item of the other service, added in between, is left out.
  EXPECT_EQ(accountsOf(handle_->findGenericPasswordsForService("svc")), (Accounts{"m", "a", "z", "b"}));
}

TEST_F(SearchTest, AttributeRecordsArePassedUnchanged) {
  for (const char* account : {"a", "b"}) add("svc", account);
  add("other", "b");

  // Both records together match just the second item of "svc". The account record alone, reached
  // as both + 1, matches "b" under either service, so "b" is expected twice.
  SecKeychainAttribute both[] = {record(kSecServiceItemAttr, "svc"), record(kSecAccountItemAttr, "b")};
  struct Case {
    const char* name;
    const SecKeychainAttribute* records;
    UInt32 count;
    std::vector<UInt32> tags;
    Accounts expected;
  } cases[] = {
      {"two records, ANDed", both, 2, {kSecServiceItemAttr, kSecAccountItemAttr}, {"b"}},
      {"one of two", both + 1, 1, {kSecAccountItemAttr}, {"b", "b"}},
      {"count 0 with records", both, 0, {}, {"a", "b", "b"}},
      {"count 0 without records", nullptr, 0, {}, {"a", "b", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clearCalls();
    auto items = handle_->findGenericPasswordsMatchingAttributes(c.records, c.count);
    auto create = fake_.calls(Call::SearchCreate);
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].keychain, keychain_.ref());
    EXPECT_EQ(create[0].itemClass, kSecGenericPasswordItemClass);
    // Even with a count of 0 and no records, the platform is given a list, one of length 0, and
    // not a null list. Such a list matches every generic password of the keychain, here all three.
    EXPECT_FALSE(create[0].listNull);
    EXPECT_EQ(create[0].count, c.count);
    EXPECT_EQ(create[0].tags, c.tags);
    EXPECT_EQ(accountsOf(items), c.expected);
  }
  // The caller's records are left as they were.
  EXPECT_EQ(both[0].tag, kSecServiceItemAttr);
  EXPECT_EQ(both[0].length, 3u);
  EXPECT_EQ(std::string(static_cast<const char*>(both[1].data), both[1].length), "b");
}

TEST_F(SearchTest, SingleRecordFormIsTheListFormWithCountOne) {
  add("svc", "a");
  add("svc", "b");
  add("other", "a");
  auto handle = std::make_shared<RecordingHandle>(keychain_.ref());
  // Chosen to cover the different outcomes: services and accounts that match, a service that
  // matches nothing, an empty label, and a tag that cannot be searched and gives null.
  const SecKeychainAttribute records[] = {
      record(kSecServiceItemAttr, "svc"), record(kSecAccountItemAttr, "a"), record(kSecServiceItemAttr, "none"),
      record(kSecLabelItemAttr, ""), record(fourCharCode("zzzz"), "x"),
  };
  for (const auto& r : records) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.tag << " " << std::string(static_cast<const char*>(r.data), r.length));
    // Cleared in each round, because the comparison at the end of the loop calls the list form
    // directly and is noted as well.
    handle->received.clear();
    auto single = handle->findGenericPasswordsMatchingAttribute(r);
    // It reaches the list form through the handle's own class.
    ASSERT_EQ(handle->received.size(), 1u);
    EXPECT_EQ(handle->received[0].first, 1u);
    EXPECT_EQ(handle->received[0].second.tag, r.tag);
    EXPECT_EQ(handle->received[0].second.length, r.length);
    // Compares pointers and not contents: the record must reach the list form with the caller's
    // own bytes, not with a copy.
    EXPECT_EQ(handle->received[0].second.data, r.data);
    SecKeychainAttribute copy = r;
    // Null results are compared too, since accountsOf keeps null apart from an empty list.
    EXPECT_EQ(accountsOf(single), accountsOf(handle->findGenericPasswordsMatchingAttributes(&copy, 1)));
  }
}

TEST_F(SearchTest, ItemsShareTheQueueAndOutliveHandleAndList) {
  const long outstanding = fake_.outstanding();
  {
    // A separate handle with a shorter life does the writing, so none of its references or queue
    // shares are left when the handle under test is made.
    auto writer = std::make_shared<KeltoUtilitiesKeychain>(keychain_.ref());
    ASSERT_NE(writer->addGenericUTF8Password("first", "svc", "a"), nullptr);
    ASSERT_NE(writer->addGenericUTF8Password("second", "svc", "b"), nullptr);
  }
  auto handle = std::make_shared<ProbeHandle>(keychain_.ref());
  std::shared_ptr<KeltoUtilitiesKeychainItem> kept;
  // The test's own share of the queue. It is the one that must remain at the end, when use_count()
  // is 1.
  std::shared_ptr<SerialQueue> queue = handle->queue();
  {
    auto items = handle->findGenericPasswordsForService("svc");
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 2u);
    for (const auto& item : *items) {
      auto probe = std::dynamic_pointer_cast<ProbeItem>(item);
      ASSERT_NE(probe, nullptr);  // of the class the handle names
      EXPECT_EQ(probe->itemClass(), kSecGenericPasswordItemClass);
      EXPECT_EQ(probe->queue(), queue);
    }
    EXPECT_EQ(handle->madeInsideOwnTask, (std::vector<bool>{true, true}));
    // Keeps one item beyond the list and then beyond the handle. From there on the item has to
    // work with the references it holds itself.
    kept = (*items)[1];
  }
  handle.reset();
  EXPECT_EQ(kept->account(), "b");
  EXPECT_EQ(kept->contentString(), "second");
  kept->setLabel("still works");
  EXPECT_EQ(kept->label(), "still works");
  EXPECT_EQ(std::static_pointer_cast<ProbeItem>(kept)->queue(), queue);
  kept.reset();
  // The handle, the list and the last item are gone, so any further share would mean that
  // something still holds the queue.
  EXPECT_EQ(queue.use_count(), 1);
  EXPECT_EQ(fake_.outstanding(), outstanding);
}

TEST_F(SearchTest, WholeSearchRunsAsOneTaskOfTheQueue) {
  for (int i = 0; i < 20; ++i) add("svc", "acct" + std::to_string(i));
  add("other", "reader");
  auto handle = std::make_shared<ProbeHandle>(keychain_.ref());
  // Found through the same handle, so this item shares its queue. An item with another queue could
  // run in between the search calls and would prove nothing.
  auto reader = handle->findGenericPasswordsForService("other");
  ASSERT_TRUE(reader.has_value() && reader->size() == 1);
  std::shared_ptr<KeltoUtilitiesKeychainItem> item = (*reader)[0];
  // Set after the first search, so just the long one is slowed: 20 matches at 300 microseconds
  // each keep it running for at least 6 milliseconds.
  handle->pause = std::chrono::microseconds(300);  // widen the window for the other thread
  fake_.clearCalls();

  // Another thread keeps using an item that shares the queue while the search runs.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // Bounded, so a scheduler that starves the searching thread (valgrind runs
  // one thread at a time) cannot make the recorded calls grow without end.
  constexpr int kMostReads = 100000;
  std::thread other([&] {
    while (!done.load() && reads.load() < kMostReads) {
      item->label();
      ++reads;
    }
  });
  while (reads.load() == 0) std::this_thread::yield();
  auto items = handle->findGenericPasswordsForService("svc");
  // Set after the search has returned, so that the other thread goes on reading for the search's
  // whole length unless it reaches its bound.
  done = true;
  other.join();
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->size(), 20u);

  auto calls = fake_.calls();
  // Start values that meet no real call: if no search call was recorded, first stays at the size
  // and the assertion after the loop stops the test.
  std::size_t first = calls.size(), last = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].call == Call::SearchCreate || calls[i].call == Call::SearchCopyNext) {
      first = std::min(first, i);
      last = i;
    }
  }
  ASSERT_LT(first, calls.size());
  // The search makes 22 calls here: one create, 20 matches and one end. In one queue task they
  // stand next to each other in the record; a label read between any two would show up in this
  // range.
  for (std::size_t i = first; i <= last; ++i)
    EXPECT_TRUE(calls[i].call == Call::SearchCreate || calls[i].call == Call::SearchCopyNext)
        << "call " << i << " (" << kelto::testing::callName(calls[i].call) << ") ran inside the search";
  for (bool inside : handle->madeInsideOwnTask) EXPECT_TRUE(inside);
}

}  // namespace

// The listing with attributes: each item the factory makes comes with the
// values of the tags asked, in order, and its named attributes; items the
// factory makes no item of are left out; a search that cannot be made gives
// null, and the status says why.
TEST_F(SearchTest, ListingWithAttributesGivesEachItemWithItsValues) {
  add("svc", "a");
  add("svc", "b");
  add("other", "c");
  add("svc", "d");
  // The service leaves three matches, "a", "b" and "d", so index 1 is "b". The item of the other
  // service does not reach the factory and takes no index.
  handle_->producesNull = {1};  // "b"
  const SecKeychainAttribute query[] = {record(kSecServiceItemAttr, "svc")};
  const SecKeychainAttrType tags[] = {kSecAccountItemAttr, kSecServiceItemAttr, kSecLabelItemAttr};
  auto listed = handle_->findGenericPasswordsWithAttributes(query, tags);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  const char* accounts[] = {"a", "d"};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& item = (*listed)[i];
    EXPECT_EQ(item.status, errSecSuccess);
    using Bytes = KeltoUtilitiesKeychainItem::Bytes;
    // The values stand in the order of the tags asked: account, service, label. No label was set,
    // and it comes back as an empty value in its place, so the positions still agree with the
    // tags.
    EXPECT_EQ(item.values, (std::vector<Bytes>{Bytes{static_cast<std::uint8_t>(accounts[i][0])},
                                               Bytes{'s', 'v', 'c'}, Bytes{}}));
    EXPECT_TRUE(item.named.empty());
    auto probe = std::dynamic_pointer_cast<ProbeItem>(item.item);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(accountOf(probe->ref()), accounts[i]);
    EXPECT_EQ(probe->queue(), handle_->queue());
  }
  // Three entries for two listed items: the factory was asked for "b" as well, inside the task,
  // before it was left out.
  EXPECT_EQ(handle_->madeInsideOwnTask, (std::vector<bool>{true, true, true}));

  // No records: every item the factory makes.
  handle_->producesNull.clear();
  // An empty query sets no condition, so the item of the other service is listed too, which makes
  // four.
  listed = handle_->findGenericPasswordsWithAttributes({}, tags);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 4u);

  MemoryKeychain locked("pw");
  // Locked before the handle searches it, so the search is refused at the start and the result is
  // null and not an empty list.
  ASSERT_EQ(SecKeychainLock(locked.ref()), errSecSuccess);
  auto handle = std::make_shared<ProbeHandle>(locked.ref());
  EXPECT_EQ(handle->findGenericPasswordsWithAttributes(query, tags), std::nullopt);
  // Read right after the refused call, before another keychain call can set a new status.
  EXPECT_EQ(KeltoLastStatus(), errSecInteractionNotAllowed);
}
