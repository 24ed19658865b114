// The keychain handle: construction, the shared handle, the item class, the
// lookup and the adds — what reaches the platform, and every reference.
#include "tests/support/fake_keychain_services.h"

#include <KeltoUtilities/KeltoUtilitiesKeychain.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

using namespace kelto;
using namespace kelto::testing;

namespace {

// Exposes the handle's fields to the tests.
class InspectableHandle : public KeltoUtilitiesKeychain {
 public:
  using KeltoUtilitiesKeychain::KeltoUtilitiesKeychain;
  SecKeychainRef keychainRef() const { return keychainRef_; }
  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }
};

// The inherited constructors take the same reference, class and queue as the base, so a factory
// can build this type wherever it would build a plain item.
class InspectableItem : public KeltoUtilitiesKeychainItem {
 public:
  using KeltoUtilitiesKeychainItem::KeltoUtilitiesKeychainItem;
  SecKeychainItemRef itemRef() const { return itemRef_.load(); }
  SecItemClass itemClass() const { return itemClass_; }
  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }
};

// A handle whose factory makes InspectableItems, or nothing.
class FactoryHandle : public InspectableHandle {
 public:
  // ProducesNull hands back a factory that can be called but returns an empty pointer, while
  // NamesNoClass hands back a factory that is itself empty, so there is nothing to call. The
  // handle has to cope with both.
  enum class Mode { Inspectable, ProducesNull, NamesNoClass };
  FactoryHandle(SecKeychainRef ref, Mode mode) : InspectableHandle(ref), mode_(mode) {}
  ItemFactory factoryClass() const override {
    switch (mode_) {
      case Mode::Inspectable:
        return [](SecKeychainItemRef r, SecItemClass c, std::shared_ptr<SerialQueue> q) {
          return std::make_shared<InspectableItem>(r, c, std::move(q));
        };
      case Mode::ProducesNull:
        return [](SecKeychainItemRef, SecItemClass, std::shared_ptr<SerialQueue>) {
          return std::shared_ptr<KeltoUtilitiesKeychainItem>();
        };
      case Mode::NamesNoClass:
        return {};
    }
    // No enumerator gets here, since each case returns. It gives the function a result for a value
    // outside the enumeration.
    return {};
  }

 private:
  Mode mode_;
};

class HandleTest : public ::testing::Test {
 protected:
  // Declared before keychain_, so the fake is built first and destroyed last and the keychain
  // lives wholly inside its lifetime. The fixture's own keychain reference is not part of
  // outstanding(): tests here expect 0 while keychain_ is still alive.
  FakeKeychainServices fake_;
  MemoryKeychain keychain_;
};

TEST_F(HandleTest, HoldsOneReferenceOnItsKeychainAndOwnsALabelledQueue) {
  // The fixture already holds the keychain, so the handle's share is measured as a difference from
  // this count and not as an absolute number.
  const CFIndex before = CFGetRetainCount(keychain_.ref());
  {
    InspectableHandle handle(keychain_.ref());
    EXPECT_EQ(CFGetRetainCount(keychain_.ref()), before + 1);
    EXPECT_EQ(handle.keychainRef(), keychain_.ref());
    EXPECT_EQ(handle.queue()->label(), "KeltoUtilitiesKeychain");
  }
  EXPECT_EQ(CFGetRetainCount(keychain_.ref()), before);
  EXPECT_EQ(fake_.retains(), 1);
  EXPECT_EQ(fake_.releases(), 1);
}

// A null reference must reach the platform as null and must not be retained or released. The
// results of both calls are dropped at once, so the final 0 also covers the reference of the item
// that the add returned.
TEST_F(HandleTest, NullKeychainIsPassedOnAndNeverReleased) {
  {
    InspectableHandle handle(nullptr);
    handle.findGenericPasswordForService("s", "a");
    handle.addGenericUTF8Password("p", "s", "a");
  }
  ASSERT_EQ(fake_.count(Call::FindGenericPassword), 1);
  EXPECT_EQ(fake_.calls(Call::FindGenericPassword)[0].keychain, nullptr);
  EXPECT_EQ(fake_.calls(Call::AddGenericPassword)[0].keychain, nullptr);
  EXPECT_EQ(fake_.outstanding(), 0);
}

TEST_F(HandleTest, LookupPassesServiceAndAccountAsThePlatformTakesThem) {
  struct Case {
    const char* name;
    // A missing value and an empty one are different: nullopt must arrive as a null pointer, "" as
    // a present string of length 0. The inputs with a zero byte are given an explicit length,
    // because a string_view made from a plain literal would already end at that byte and the cut
    // would go untested.
    std::optional<std::string_view> service, account;
    bool serviceNull;
    std::string service_;
    bool accountNull;
    std::string account_;
  } cases[] = {
      {"both null", std::nullopt, std::nullopt, true, "", true, ""},
      {"empty is present", "", std::nullopt, false, "", true, ""},
      {"cut at U+0000", std::string_view("ab\0cd", 5), std::string_view("\0x", 2), false, "ab", false, ""},
      {"UTF-8 bytes counted", "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC", false, "\xC3\xA9t\xC3\xA9", false, "\xE2\x82\xAC"},
  };
  KeltoUtilitiesKeychain handle(keychain_.ref());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the previous round, so that index 0 below is this case's call.
    fake_.clearCalls();
    handle.findGenericPasswordForService(c.service, c.account);
    ASSERT_EQ(fake_.count(Call::FindGenericPassword), 1);
    const CallRecord r = fake_.calls(Call::FindGenericPassword)[0];
    EXPECT_EQ(r.serviceNull, c.serviceNull);
    EXPECT_EQ(r.service, c.service_);
    EXPECT_EQ(r.accountNull, c.accountNull);
    EXPECT_EQ(r.account, c.account_);
    EXPECT_FALSE(r.lengthOutGiven);  // the lookup never reads the secret
    EXPECT_FALSE(r.dataOutGiven);
  }
}

TEST_F(HandleTest, FoundItemHoldsTheOnlyReferenceAndSharesTheQueue) {
  FactoryHandle handle(keychain_.ref(), FactoryHandle::Mode::Inspectable);
  // Added without asking for the item's reference, so the counts below see just what the lookup
  // hands out.
  ASSERT_EQ(SecKeychainAddGenericPassword(keychain_.ref(), 1, "s", 1, "a", 1, "p", nullptr), errSecSuccess);
  auto found = handle.findGenericPasswordForService("s", "a");
  auto item = std::dynamic_pointer_cast<InspectableItem>(found);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->itemClass(), kSecGenericPasswordItemClass);
  EXPECT_EQ(item->queue(), handle.queue());
  // The lookup gives the handle one reference and the item takes its own. A total of 1 means the
  // handle gave the first one back after making the item.
  EXPECT_EQ(fake_.outstanding(item->itemRef()), 1);
  EXPECT_EQ(CFGetRetainCount(item->itemRef()), 1);
  // Copied out first, because the item is gone after the resets. Both found and item must be
  // reset, as they share ownership of the same object.
  CFTypeRef ref = item->itemRef();
  found.reset();
  item.reset();
  EXPECT_EQ(fake_.outstanding(ref), 0);
}

// The password exists, so each null result comes from the armed answer and not from a missing
// item. The cases show that neither a status of 0 nor a returned reference is enough alone: an
// item is made when both are there, and a reference that arrives with an error is still released.
TEST_F(HandleTest, RefusedLookupYieldsNullAndLeavesNoReference) {
  ASSERT_EQ(SecKeychainAddGenericPassword(keychain_.ref(), 1, "s", 1, "a", 1, "p", nullptr), errSecSuccess);
  struct Case {
    const char* name;
    OSStatus status;
    Answer answer;
  } cases[] = {
      {"not found", errSecItemNotFound, Answer::Refuse},
      {"status 0 without item", errSecSuccess, Answer::SucceedEmpty},
      {"item handed out with a refusal", errSecIO, Answer::RunThenRefuse},
  };
  KeltoUtilitiesKeychain handle(keychain_.ref());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.failNext(Call::FindGenericPassword, c.status, c.answer);
    EXPECT_EQ(handle.findGenericPasswordForService("s", "a"), nullptr);
    EXPECT_EQ(fake_.outstanding(), 1);  // only the handle's keychain reference
  }
}

TEST_F(HandleTest, AddsPassTheSecretAsGiven) {
  struct Case {
    const char* name;
    // Each case stores under its own service, since a second add for the same service and account
    // is refused as a duplicate. The bytes {0, 1, 0xFF} must arrive as all three bytes, while the
    // text "pa\0ss" must arrive as "pa".
    std::function<std::shared_ptr<KeltoUtilitiesKeychainItem>(KeltoUtilitiesKeychain&)> add;
    std::string secret;
    bool serviceNull, accountNull;
  } cases[] = {
      {"bytes", [](auto& h) { return h.addGenericDataPassword(std::vector<std::uint8_t>{0, 1, 0xFF}, "s1", "a"); },
       std::string("\0\1\xFF", 3), false, false},
      {"empty bytes", [](auto& h) { return h.addGenericDataPassword({}, "s2", "a"); }, "", false, false},
      {"text cut at U+0000",
       [](auto& h) { return h.addGenericUTF8Password(std::string_view("pa\0ss", 5), "s3", "a"); }, "pa", false, false},
      {"empty text", [](auto& h) { return h.addGenericUTF8Password("", "s4", "a"); }, "", false, false},
      {"null service and account",
       [](auto& h) { return h.addGenericUTF8Password("x", std::nullopt, std::nullopt); }, "x", true, true},
  };
  KeltoUtilitiesKeychain handle(keychain_.ref());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clearCalls();
    auto item = c.add(handle);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(fake_.count(Call::AddGenericPassword), 1);
    const CallRecord r = fake_.calls(Call::AddGenericPassword)[0];
    EXPECT_EQ(r.data, c.secret);
    EXPECT_EQ(r.count, c.secret.size());
    EXPECT_EQ(r.serviceNull, c.serviceNull);
    EXPECT_EQ(r.accountNull, c.accountNull);
    // Reads the secret back from the store, so the check covers what was kept as well as what was
    // passed.
    EXPECT_EQ(item->content(), std::vector<std::uint8_t>(c.secret.begin(), c.secret.end()));
  }
  // A null service was stored as empty: found by an empty service.
  EXPECT_NE(handle.findGenericPasswordForService("", ""), nullptr);
}

TEST_F(HandleTest, RefusedAddYieldsNullAndLeavesNoReference) {
  KeltoUtilitiesKeychain handle(keychain_.ref());
  ASSERT_NE(handle.addGenericUTF8Password("p", "s", "a"), nullptr);
  EXPECT_EQ(handle.addGenericUTF8Password("p", "s", "a"), nullptr);  // duplicate
  // Account "b", and "c" below, are new, so these refusals come from the armed answers and not
  // from the duplicate rule tested just above.
  fake_.failNext(Call::AddGenericPassword, errSecIO, Answer::RunThenRefuse);
  EXPECT_EQ(handle.addGenericUTF8Password("p", "s", "b"), nullptr);
  fake_.succeedEmptyNext(Call::AddGenericPassword);
  EXPECT_EQ(handle.addGenericUTF8Password("p", "s", "c"), nullptr);
  EXPECT_EQ(fake_.outstanding(), 1);  // only the handle's keychain reference
}

TEST_F(HandleTest, StoreOrReplaceIsOneCallAndLeavesNoReference) {
  InspectableHandle handle(keychain_.ref());
  const SecKeychainAttribute label[] = {attributeFromText(kSecLabelItemAttr, "L")};
  // Holds a zero byte in the middle to show that the secret is taken by length, while the service
  // in the same call is cut at its zero byte.
  const std::uint8_t secret[] = {'p', 0, 'q'};
  auto item = handle.setGenericPassword(secret, std::string_view("svc\0cut", 7), "", label);
  ASSERT_NE(item, nullptr);
  auto calls = fake_.calls(Call::SetGenericPassword);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].keychain, keychain_.ref());
  EXPECT_EQ(calls[0].service, "svc");  // up to the first zero byte, as the adds take it
  EXPECT_FALSE(calls[0].accountNull);
  EXPECT_EQ(calls[0].data, std::string("p\0q", 3));  // the secret whole
  EXPECT_EQ(calls[0].values, std::vector<std::string>{"L"});
  // Storing must not be put together from a lookup followed by an add or a change. Counts cannot
  // be negative, so a sum of 0 means that none of the three was called.
  EXPECT_EQ(fake_.count(Call::FindGenericPassword) + fake_.count(Call::AddGenericPassword) +
                fake_.count(Call::ModifyContent),
            0);
  item.reset();

  // Refused, or answered without an item: null, and every reference released.
  fake_.failNext(Call::SetGenericPassword, errSecIO, Answer::RunThenRefuse);
  EXPECT_EQ(handle.setGenericUTF8Password("p2", "svc", ""), nullptr);
  fake_.succeedEmptyNext(Call::SetGenericPassword);
  EXPECT_EQ(handle.setGenericUTF8Password("p3", "svc", ""), nullptr);
  EXPECT_EQ(fake_.outstanding(), 1);  // only the handle's keychain reference
  // The refused call did run before its error was reported, so "p2" replaced the first secret. The
  // call that succeeded without an item stored nothing, so "p3" is not there.
  EXPECT_EQ(handle.findGenericPasswordForService("svc", "")->contentString(), "p2");
}

TEST_F(HandleTest, FactoryWithoutItemStillReleasesAndKeepsTheAddedPassword) {
  for (auto mode : {FactoryHandle::Mode::ProducesNull, FactoryHandle::Mode::NamesNoClass}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // The enumerators give "a1" and "a2", so the second round does not meet the password left by
    // the first as a duplicate.
    const std::string account = "a" + std::to_string(static_cast<int>(mode));
    {
      FactoryHandle handle(keychain_.ref(), mode);
      // Null here does not mean that nothing was stored: the platform add succeeded and just the
      // item object is missing. The plain handle below still finds the password.
      EXPECT_EQ(handle.addGenericUTF8Password("p", "s", account), nullptr);
      EXPECT_EQ(handle.findGenericPasswordForService("s", account), nullptr);
    }
    EXPECT_EQ(fake_.outstanding(), 0);
    EXPECT_EQ(KeltoUtilitiesKeychain(keychain_.ref()).findGenericPasswordForService("s", account)->contentString(),
              "p");
  }
}

TEST_F(HandleTest, TextAddGoesThroughTheSubclassDataAdd) {
  struct CountingHandle : KeltoUtilitiesKeychain {
    using KeltoUtilitiesKeychain::KeltoUtilitiesKeychain;
    std::vector<std::string> seen;
    // The text form is expected to call this virtual method, so a subclass that overrides the data
    // add sees text secrets too.
    std::shared_ptr<Item> addGenericDataPassword(std::span<const std::uint8_t> secret,
                                                 std::optional<std::string_view> service,
                                                 std::optional<std::string_view> account) override {
      seen.emplace_back(secret.begin(), secret.end());
      // The qualified name calls the base version directly. An unqualified call would come back to
      // this override without end.
      return KeltoUtilitiesKeychain::addGenericDataPassword(secret, service, account);
    }
  } handle(keychain_.ref());
  EXPECT_NE(handle.addGenericUTF8Password("hello", "s", "a"), nullptr);
  EXPECT_EQ(handle.seen, std::vector<std::string>{"hello"});
}

TEST_F(HandleTest, ItemsKeepWorkingAfterTheirHandleEnds) {
  std::shared_ptr<KeltoUtilitiesKeychainItem> a, b;
  // A weak pointer, so that the test does not keep the queue alive itself and expired() tells when
  // the last item has let go of it.
  std::weak_ptr<SerialQueue> queue;
  {
    FactoryHandle handle(keychain_.ref(), FactoryHandle::Mode::Inspectable);
    a = handle.addGenericUTF8Password("pa", "s", "a");
    b = handle.addGenericUTF8Password("pb", "s", "b");
    queue = handle.queue();
  }
  ASSERT_FALSE(queue.expired());  // held by the items
  EXPECT_EQ(a->contentString(), "pa");
  b->setLabel("still works");
  EXPECT_EQ(b->label(), "still works");
  a.reset();
  b.reset();
  EXPECT_TRUE(queue.expired());
}

// The shared handle is process-wide, so each case runs in a child process.
class CountedHandle : public KeltoUtilitiesKeychain {
 public:
  // Atomic because the constructor could run on several of the threads at once if the handle were
  // made more than once, and that is what the test must be able to count.
  static inline std::atomic<int> made{0};
  explicit CountedHandle(SecKeychainRef ref) : KeltoUtilitiesKeychain(ref) { ++made; }
};

// The barrier lets all 16 threads ask at the same moment, and each writes its own slot of the
// result. The later call without a class must return the same object, still a CountedHandle, so
// the first asking class decides for the process.
TEST(DefaultKeychainTest, MadeOnceOfTheFirstAskingClassUnderConcurrentCalls) {
  EXPECT_EXIT(
      {
        constexpr int kThreads = 16;
        std::barrier start(kThreads);
        std::vector<std::shared_ptr<KeltoUtilitiesKeychain>> got(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
          threads.emplace_back([&, i] {
            start.arrive_and_wait();
            got[i] = KeltoUtilitiesKeychain::defaultKeychain<CountedHandle>();
          });
        for (auto& t : threads) t.join();
        bool same = true;
        for (auto& h : got) same = same && h == got[0];
        auto base = KeltoUtilitiesKeychain::defaultKeychain();
        const bool ok = same && CountedHandle::made == 1 && base == got[0] &&
                        dynamic_cast<CountedHandle*>(base.get()) != nullptr;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DefaultKeychainTest, TypicalRequestFromTheSharedHandle) {
  // The null keychain stands for the default one, and 11, 5 and 7 are the byte lengths of the
  // three texts. The child reports its result through the exit code.
  EXPECT_EXIT(
      {
        // The default keychain of the test programs is a memory keychain.
        SecKeychainAddGenericPassword(nullptr, 11, "example.org", 5, "alice", 7, "hunter2", nullptr);
        auto item = KeltoUtilitiesKeychain::defaultKeychain()->findGenericPasswordForService("example.org", "alice");
        std::exit(item && item->contentString() == "hunter2" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
