// The unlock hook: asked when a call finds a keychain locked, on the caller's
// thread, with no lock of the library held; its answers, its refusals, wrong
// passwords, and calls it makes into the library (the same keychain and others).
#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace kelto;

namespace {

// One locked memory keychain holding one item ("svc", "acct") = secret.
struct LockedKeychain {
  // The body still reads pw, so password takes a copy of it. The checks are EXPECT because gtest's
  // ASSERT macros cannot be used in a constructor; after a failure here the test body still runs.
  explicit LockedKeychain(const std::string& name, std::string pw) : location("memory:hook-" + name), password(pw) {
    EXPECT_EQ(SecKeychainCreate(location.c_str(), static_cast<UInt32>(pw.size()), pw.data(), false, nullptr, ref.out()),
              errSecSuccess);
    // Added before the lock below: adding to a locked keychain would itself ask the hook, which in
    // most tests has no answer set yet. The numbers 3, 4 and 6 are the lengths of the three
    // strings.
    EXPECT_EQ(SecKeychainAddGenericPassword(ref.get(), 3, "svc", 4, "acct", 6, "secret", nullptr), errSecSuccess);
    EXPECT_EQ(SecKeychainLock(ref.get()), errSecSuccess);
  }
  ~LockedKeychain() { SecKeychainDelete(ref.get()); }
  // True needs a status call that succeeds and shows the unlocked bit clear; a failed status call
  // gives false.
  bool locked() const {
    SecKeychainStatus status = 0;
    return SecKeychainGetStatus(ref.get(), &status) == errSecSuccess && (status & kSecUnlockStateStatus) == 0;
  }
  OSStatus find() const {
    return SecKeychainFindGenericPassword(ref.get(), 3, "svc", 4, "acct", nullptr, nullptr, nullptr);
  }
  std::string location, password;
  KeltoRef<SecKeychainRef> ref;
};

// What one call of the hook saw.
struct Question {
  // A copy of the text, so that it can be compared after the request is gone.
  std::string location;
  UInt32 attempt;
  std::thread::id thread;
  bool bufferWasWiped;
};

// The hook of a test: a function it sets, and what it was asked.
struct TestHook {
  // Answers a password (true) or declines (false, or nullopt).
  std::function<std::optional<std::string>(const KeltoUnlockRequest&)> answer;
  // Guards questions but not answer, which a test sets before it makes the call, or starts the
  // thread, that leads to a question.
  std::mutex mutex;
  std::vector<Question> questions;

  // A plain function pointer carries no state, so the TestHook comes back through context, as
  // SetUp registered it.
  static Boolean call(void* context, const KeltoUnlockRequest* request, char* password, UInt32 capacity,
                      UInt32* length) {
    auto* self = static_cast<TestHook*>(context);
    bool wiped = true;
    // Checked over the whole capacity and before the answer is written, so any byte left from an
    // earlier attempt gives false.
    for (UInt32 i = 0; i < capacity; ++i) wiped = wiped && password[i] == 0;
    {
      // Held for the push alone. An answer may call the library and come back into this function
      // on the same thread, which would deadlock on a std::mutex still held, and another thread
      // polls questions while an answer waits.
      std::lock_guard lock(self->mutex);
      self->questions.push_back({request->location, request->attempt, std::this_thread::get_id(), wiped});
    }
    auto given = self->answer(*request);
    // An answer longer than the buffer counts as declined, so the copy below cannot run past
    // capacity; *length is then left unset.
    if (!given || given->size() > capacity) return false;
    std::memcpy(password, given->data(), given->size());
    *length = static_cast<UInt32>(given->size());
    return true;
  }
};

// gtest builds a new fixture for each test, so questions starts empty. The library holds a raw
// pointer to hook_, so TearDown unregisters it before the fixture is destroyed.
class UnlockHookTest : public ::testing::Test {
 protected:
  void SetUp() override { KeltoSetUnlockHook(&TestHook::call, &hook_); }
  void TearDown() override { KeltoSetUnlockHook(nullptr, nullptr); }
  TestHook hook_;
};

TEST_F(UnlockHookTest, AskedOnTheCallingThreadAndTheCallGoesOn) {
  LockedKeychain a("asked", "pw-a");
  hook_.answer = [&](const KeltoUnlockRequest&) { return a.password; };
  UInt32 length = 0;
  void* data = nullptr;
  ASSERT_EQ(SecKeychainFindGenericPassword(a.ref.get(), 3, "svc", 4, "acct", &length, &data, nullptr), errSecSuccess);
  EXPECT_EQ(std::string(static_cast<char*>(data), length), "secret");
  SecKeychainItemFreeContent(nullptr, data);
  ASSERT_EQ(hook_.questions.size(), 1u);
  EXPECT_EQ(hook_.questions[0].location, a.location);
  EXPECT_EQ(hook_.questions[0].attempt, 1u);
  EXPECT_EQ(hook_.questions[0].thread, std::this_thread::get_id());
  EXPECT_FALSE(a.locked());
  // Unlocked now: asked no more.
  EXPECT_EQ(a.find(), errSecSuccess);
  // Still the one question from the first call: the password it gave unlocked the keychain for
  // later calls too.
  EXPECT_EQ(hook_.questions.size(), 1u);
}

TEST_F(UnlockHookTest, EveryItemCallAndTheUnlockWithoutPasswordAskIt) {
  // Each entry runs against its own keychain with one existing item, so the map's alphabetical
  // order does not matter and "delete" cannot disturb the others.
  const std::map<std::string, std::function<OSStatus(SecKeychainRef, SecKeychainItemRef)>> calls = {
      {"add", [](SecKeychainRef k, SecKeychainItemRef) {
         return SecKeychainAddGenericPassword(k, 3, "new", 1, "a", 1, "x", nullptr);
       }},
      {"store or replace", [](SecKeychainRef k, SecKeychainItemRef) {
         // The same service and account as the existing item, so this takes the replacing path,
         // while "add" uses a new pair.
         return KeltoKeychainSetGenericPassword(k, 3, "svc", 4, "acct", 1, "y", nullptr, nullptr);
       }},
      {"search", [](SecKeychainRef k, SecKeychainItemRef) {
         KeltoRef<SecKeychainSearchRef> search;
         return SecKeychainSearchCreateFromAttributes(k, kSecGenericPasswordItemClass, nullptr, search.out());
       }},
      {"read", [](SecKeychainRef, SecKeychainItemRef item) {
         SecKeychainAttribute record{kSecLabelItemAttr, 0, nullptr};
         SecKeychainAttributeList list{1, &record};
         OSStatus status = SecKeychainItemCopyContent(item, nullptr, &list, nullptr, nullptr);
         // Only the attribute list was filled, as no content was asked for; it is freed only when
         // the read succeeded.
         if (status == errSecSuccess) SecKeychainItemFreeContent(&list, nullptr);
         return status;
       }},
      {"change", [](SecKeychainRef, SecKeychainItemRef item) {
         return SecKeychainItemModifyContent(item, nullptr, 1, "z");
       }},
      {"delete", [](SecKeychainRef, SecKeychainItemRef item) { return SecKeychainItemDelete(item); }},
      {"unlock without password", [](SecKeychainRef k, SecKeychainItemRef) {
         return SecKeychainUnlock(k, 0, nullptr, false);
       }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    // The name is each-0 in the first round and then uses the count left by the round before, so
    // names can repeat. That works because k's destructor deletes its keychain at the end of each
    // round.
    LockedKeychain k("each-" + std::to_string(hook_.questions.size()), "pw");
    // Unlocked by password so that looking up the item asks nothing; the lock after it makes the
    // call under test meet a locked keychain with an item reference already in hand.
    ASSERT_EQ(SecKeychainUnlock(k.ref.get(), 2, "pw", true), errSecSuccess);
    KeltoRef<SecKeychainItemRef> item;
    ASSERT_EQ(SecKeychainFindGenericPassword(k.ref.get(), 3, "svc", 4, "acct", nullptr, nullptr, item.out()),
              errSecSuccess);
    ASSERT_EQ(SecKeychainLock(k.ref.get()), errSecSuccess);
    hook_.questions.clear();
    // Set only now: in the first round answer is empty until here, and a question before this line
    // would throw std::bad_function_call.
    hook_.answer = [](const KeltoUnlockRequest&) { return std::string("pw"); };
    EXPECT_EQ(call(k.ref.get(), item.get()), errSecSuccess);
    EXPECT_EQ(hook_.questions.size(), 1u);
    EXPECT_FALSE(k.locked());
  }
}

// The steps share one keychain and build on the state the last one left. The first two leave it
// locked; the later ones unlock it, so it is locked again before the next step.
TEST_F(UnlockHookTest, DeclinedOrWrongThreeTimesLeavesItLocked) {
  LockedKeychain a("declined", "right");
  hook_.answer = [](const KeltoUnlockRequest&) { return std::nullopt; };
  EXPECT_EQ(a.find(), errSecInteractionNotAllowed);
  EXPECT_NE(std::string(KeltoLastErrorMessage()).find("declined"), std::string::npos) << KeltoLastErrorMessage();
  // Declining ends the call after one question, unlike a wrong password, which is asked for again
  // up to three attempts.
  EXPECT_EQ(hook_.questions.size(), 1u);
  EXPECT_TRUE(a.locked());

  hook_.questions.clear();
  hook_.answer = [](const KeltoUnlockRequest&) { return std::string("wrong"); };
  EXPECT_EQ(a.find(), errSecInteractionNotAllowed);
  EXPECT_NE(std::string(KeltoLastErrorMessage()).find("wrong"), std::string::npos) << KeltoLastErrorMessage();
  ASSERT_EQ(hook_.questions.size(), 3u);
  for (UInt32 i = 0; i < 3; ++i) EXPECT_EQ(hook_.questions[i].attempt, i + 1);
  EXPECT_TRUE(a.locked());

  // Wrong, then right: the second question comes with the buffer wiped.
  hook_.questions.clear();
  // Attempts count from 1 for each call, although the find before this one reached 3. Attempt 1
  // gets "wrong" and attempt 2 the password, which makes two questions.
  hook_.answer = [&](const KeltoUnlockRequest& r) { return r.attempt == 1 ? std::string("wrong") : a.password; };
  EXPECT_EQ(a.find(), errSecSuccess);
  ASSERT_EQ(hook_.questions.size(), 2u);
  EXPECT_TRUE(hook_.questions[1].bufferWasWiped);

  // Unlocked by someone else while the hook ran: its answer is not used.
  ASSERT_EQ(SecKeychainLock(a.ref.get()), errSecSuccess);
  hook_.questions.clear();
  // An explicit unlock with a password is allowed from inside the hook, on the very keychain being
  // asked about. Had the wrong answer returned afterwards been tried, a second question would have
  // followed.
  hook_.answer = [&](const KeltoUnlockRequest& r) {
    EXPECT_EQ(SecKeychainUnlock(r.keychain, static_cast<UInt32>(a.password.size()), a.password.data(), true),
              errSecSuccess);
    return std::string("not the password");
  };
  EXPECT_EQ(a.find(), errSecSuccess);
  EXPECT_EQ(hook_.questions.size(), 1u);

  // No hook: locked stays locked, at once.
  KeltoSetUnlockHook(nullptr, nullptr);
  ASSERT_EQ(SecKeychainLock(a.ref.get()), errSecSuccess);
  EXPECT_EQ(a.find(), errSecInteractionNotAllowed);
}

TEST_F(UnlockHookTest, ReentryIntoTheSameKeychainIsRefusedAndOthersWork) {
  LockedKeychain a("outer", "pw-a");
  LockedKeychain b("inner", "pw-b");
  // Both start with the opposite of what is expected, so a call that was not made fails the checks
  // below.
  OSStatus sameKeychain = errSecSuccess, otherKeychain = errSecIO;
  hook_.answer = [&](const KeltoUnlockRequest& r) -> std::optional<std::string> {
    // One answer serves both questions and tells them apart by location: b.find() below re-enters
    // it for b while a's question is still open.
    if (r.location == a.location) {
      // The keychain being asked about: refused at once, no second question.
      sameKeychain = SecKeychainFindGenericPassword(r.keychain, 3, "svc", 4, "acct", nullptr, nullptr, nullptr);
      // Another locked keychain: its own question, nested.
      otherKeychain = b.find();
      return a.password;
    }
    return b.password;
  };
  EXPECT_EQ(a.find(), errSecSuccess);
  // The refusal inside the hook does not remain as the last status; the outer call's success
  // replaces it.
  EXPECT_EQ(KeltoLastStatus(), errSecSuccess);
  EXPECT_EQ(sameKeychain, errSecInteractionNotAllowed);
  EXPECT_EQ(otherKeychain, errSecSuccess);
  // Two questions, not three, as the refused find asked none. The outer one is first because the
  // hook records a question before it runs the answer.
  ASSERT_EQ(hook_.questions.size(), 2u);
  EXPECT_EQ(hook_.questions[0].location, a.location);
  EXPECT_EQ(hook_.questions[1].location, b.location);
  EXPECT_FALSE(a.locked());
  EXPECT_FALSE(b.locked());
}

TEST_F(UnlockHookTest, OtherThreadsGoOnWhileTheHookWaits) {
  LockedKeychain a("waiting", "pw-a");
  LockedKeychain c("open", "pw-c");
  // Unlocked beforehand, so reading c asks no question and the count at the end stays at one.
  ASSERT_EQ(SecKeychainUnlock(c.ref.get(), 4, "pw-c", true), errSecSuccess);
  std::promise<void> otherThreadDone;
  auto done = otherThreadDone.get_future();
  std::atomic<bool> sawOtherThread{false};
  hook_.answer = [&](const KeltoUnlockRequest&) -> std::optional<std::string> {
    // While this question is open, another thread reads from another keychain.
    sawOtherThread = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    return a.password;
  };
  std::thread asker([&] { EXPECT_EQ(a.find(), errSecSuccess); });
  std::thread other([&] {
    while (true) {
      // Locked anew in each turn of the loop, so the asker can record its question between turns.
      // Leaving the loop means the hook has been entered, and it waits for the promise set below.
      std::lock_guard lock(hook_.mutex);
      if (!hook_.questions.empty()) break;
    }
    EXPECT_EQ(c.find(), errSecSuccess);
    otherThreadDone.set_value();
  });
  // Both threads are joined before questions is read without its mutex.
  asker.join();
  other.join();
  EXPECT_TRUE(sawOtherThread);
  ASSERT_EQ(hook_.questions.size(), 1u);
  EXPECT_NE(hook_.questions[0].thread, std::this_thread::get_id());
}

TEST_F(UnlockHookTest, SearchMeetingALockedKeychainMidwayAsksAndGoesOn) {
  LockedKeychain first("list-first", "pw-1");
  LockedKeychain second("list-second", "pw-2");
  // The first keychain in the list is open and the second locked, so the search can begin without
  // a question and meets the lock only on its way.
  ASSERT_EQ(SecKeychainUnlock(first.ref.get(), 4, "pw-1", true), errSecSuccess);
  const SecKeychainRef list[] = {first.ref.get(), second.ref.get()};
  ASSERT_EQ(KeltoKeychainSetSearchList(list, 2), errSecSuccess);
  hook_.answer = [&](const KeltoUnlockRequest&) { return second.password; };

  KeltoRef<SecKeychainSearchRef> search;
  ASSERT_EQ(SecKeychainSearchCreateFromAttributes(nullptr, kSecGenericPasswordItemClass, nullptr, search.out()),
            errSecSuccess);
  EXPECT_TRUE(hook_.questions.empty());
  int found = 0;
  // Any status but success ends the loop, so a refusal at the second keychain would leave found at
  // 1.
  for (KeltoRef<SecKeychainItemRef> item; SecKeychainSearchCopyNext(search.get(), item.out()) == errSecSuccess;)
    ++found;
  EXPECT_EQ(found, 2);  // one item of each keychain
  ASSERT_EQ(hook_.questions.size(), 1u);
  EXPECT_EQ(hook_.questions[0].location, second.location);

  // Unset again: a copy of the unset list set back would pin today's
  // default keychain for the cases that run after this one.
  EXPECT_EQ(KeltoKeychainSetSearchList(nullptr, 0), errSecSuccess);
}

}  // namespace
