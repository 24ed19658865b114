// The item's secret (content, contentString, setContent, setContentString) and
// its deletion, on real items of a memory keychain seen through the fake.
#include "tests/keychain/item_test_support.h"

#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace kelto;
using namespace kelto::testing;

// ---- Watching what the library frees --------------------------------------------
// To see that the library wipes its own copies of a secret before it lets them
// go, this program looks at one watched block as it is freed: through the
// sanitizer's free hook where a sanitizer owns the allocator, else by replacing
// the global allocation functions. The replacement can also make one
// allocation fail, to follow the paths of a copy that cannot be made.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELTO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// The feature tests sit in an #if of their own because a preprocessor without __has_feature could
// not parse them, even behind a defined() check.
#define KELTO_TEST_SANITIZED 1
#endif
#endif
#ifndef KELTO_TEST_SANITIZED
// Both macros are defined as 0 or 1 in either branch, so they work in #if and also in an ordinary
// if statement, as the allocation failure test uses one.
#define KELTO_TEST_SANITIZED 0
#define KELTO_TEST_OWN_ALLOCATOR 1
#else
#define KELTO_TEST_OWN_ALLOCATOR 0
#include <sanitizer/allocator_interface.h>
#endif

namespace {
// One block is watched at a time, and null means none. These are atomics because the allocation
// functions serve the whole process, so any thread may free while a test sets or reads them.
std::atomic<const void*> watchedBlock{nullptr};
std::atomic<std::size_t> watchedSize{0};
std::atomic<int> watchedFrees{0};
std::atomic<bool> watchedWasWiped{false};
// The next allocation of exactly this many bytes fails (0: none).
std::atomic<std::size_t> failAllocationOfSize{0};

// Starts a new watch and forgets the last one's result, which is why the tests expect a count of 1
// after each operation and not a running total.
void watch(const void* block, std::size_t size) {
  watchedFrees = 0;
  watchedWasWiped = false;
  watchedSize = size;
  // Stored last, so a free that matches the block finds the size and the cleared results already
  // in place.
  watchedBlock = block;
}

// Runs just before a block is freed, while its bytes are still readable.
void lookAtFree(const volatile void* block) noexcept {
  // The null check is needed on its own: with nothing watched, watchedBlock is null too, and
  // deleting a null pointer would count as a match.
  if (block == nullptr || block != watchedBlock.load()) return;
  const auto* p = static_cast<const volatile unsigned char*>(block);
  bool zero = true;
  // One nonzero byte anywhere in the watched size makes the block count as unwiped.
  for (std::size_t i = 0; i < watchedSize.load(); ++i) zero = zero && p[i] == 0;
  watchedWasWiped = zero;
  ++watchedFrees;
  // The watch ends with the first match. The allocator may hand out the same address again, and
  // freeing that later block must not be counted.
  watchedBlock = nullptr;
}

#if KELTO_TEST_SANITIZED
void ignoreMalloc(const volatile void*, std::size_t) {}
// Hooks are installed in pairs, hence the empty malloc hook. This runs during static
// initialization, and a result of 0 means they were not installed; the wiping tests assert on it
// first, as they would otherwise see no frees.
const bool freeHookInstalled = __sanitizer_install_malloc_and_free_hooks(ignoreMalloc, lookAtFree) != 0;
#else
const bool freeHookInstalled = true;
#endif
}  // namespace

#if KELTO_TEST_OWN_ALLOCATOR
// Kept out of line: the compiler may not pair an inlined free with a new.
__attribute__((noinline)) void* operator new(std::size_t size) {
  // The exchange back to 0 claims the failure, so exactly one allocation fails even if two threads
  // ask for that size together. A test can then read 0 as proof that the failure was used.
  if (std::size_t failing = failAllocationOfSize.load();
      failing != 0 && failing == size && failAllocationOfSize.compare_exchange_strong(failing, 0))
    throw std::bad_alloc();
  for (;;) {
    // operator new must not return null for a size of 0, while malloc(0) may, so one byte is asked
    // for instead.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    // A handler may free some memory, so the loop tries again; it ends when an allocation
    // succeeds, no handler is left, or the handler throws.
    handler();
  }
}
__attribute__((noinline)) void operator delete(void* block) noexcept {
  // Must come before free, after which the bytes may no longer be read.
  lookAtFree(block);
  std::free(block);
}
// The compiler may choose the sized form, so it forwards and the look at the block is not
// bypassed.
__attribute__((noinline)) void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
#endif

namespace {

const SecItemClass kInternetPassword = fourCharCode("inet");

class ItemContentTest : public ::testing::Test {
 protected:
  // itemClass is what the new object is told about itself. The keychain holds a generic password
  // regardless, and one test depends on the two differing.
  std::shared_ptr<ProbeItem> newItem(const Bytes& secret, std::string_view account = "account",
                                     SecItemClass itemClass = kSecGenericPasswordItemClass) {
    return makeItem(keychain.ref(), "service", account, secret, queue, itemClass);
  }

  FakeKeychainServices fake;
  MemoryKeychain keychain;
  // Declared before the witness, which is built from it. The items share this queue, and the
  // witness counts keychain calls made outside it.
  std::shared_ptr<SerialQueue> queue = SerialQueue::create("item content test");
  QueueWitness witness{queue};
};

using ItemDeletionTest = ItemContentTest;

// ---- Reading the secret ---------------------------------------------------------------

TEST_F(ItemContentTest, ReadsEverySecretByteForByteAndDecodesOnlyUtf8) {
  const struct {
    const char* name;
    Bytes secret;
    std::optional<std::string> text;
  } cases[] = {
      {"empty", {}, std::string()},
      {"ascii", bytesOf("hunter2"), std::string("hunter2")},
      {"two-byte", {0xC3, 0xA9}, std::string("\xC3\xA9")},
      {"zero inside", {'a', 0x00, 'b'}, std::string("a\0b", 3)},
      {"ends in zero", {'a', 0x00}, std::string("a\0", 2)},
      {"byte FF", {0xFF}, std::nullopt},
      {"cut sequence", {'a', 0xC3}, std::nullopt},
      {"encoded surrogate", {0xED, 0xA0, 0x80}, std::nullopt},
      {"Mac OS Roman e-acute", {'c', 'a', 'f', 0x8E}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name serves as the account, so the items can live side by side in one keychain
    // without being duplicates.
    auto item = newItem(c.secret, c.name);
    // Drops the calls made while setting up the item, so the counts below belong to the reads.
    fake.clearCalls();

    auto bytes = item->content();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, c.secret);
    auto copies = fake.calls(Call::CopyContent);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].ref, static_cast<CFTypeRef>(item->itemRef()));
    EXPECT_TRUE(copies[0].listNull);
    EXPECT_TRUE(copies[0].itemClassOutGiven);
    EXPECT_TRUE(copies[0].lengthOutGiven);
    EXPECT_TRUE(copies[0].dataOutGiven);
    auto frees = fake.calls(Call::FreeContent);
    // What the platform hands out must be given back once per read. This holds for the empty
    // secret as well, where the buffer is still not null.
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_TRUE(frees[0].listNull);
    EXPECT_FALSE(frees[0].dataNull);

    EXPECT_EQ(item->contentString(), c.text);
    // The text form makes a read of its own and keeps nothing from the first, so both totals go
    // from 1 to 2.
    EXPECT_EQ(fake.count(Call::CopyContent), 2);
    EXPECT_EQ(fake.count(Call::FreeContent), 2);
  }
  EXPECT_EQ(witness.offQueue(), 0) << "a keychain call ran outside the item's queue";
}

TEST_F(ItemContentTest, ReadThatFailsGivesNullAndFreesNothing) {
  auto item = newItem(bytesOf("secret"));
  fake.clearCalls();

  fake.failNext(Call::CopyContent, errSecInteractionNotAllowed);
  EXPECT_EQ(item->content(), std::nullopt);
  fake.failNext(Call::CopyContent, errSecIO);
  EXPECT_EQ(item->contentString(), std::nullopt);
  // Status 0 without data is no secret either.
  fake.succeedEmptyNext(Call::CopyContent);
  EXPECT_EQ(item->content(), std::nullopt);
  EXPECT_EQ(fake.count(Call::CopyContent), 3);
  // None of the three reads received data, so there was nothing to hand back.
  EXPECT_EQ(fake.count(Call::FreeContent), 0);

  // The item still works once the keychain answers again.
  EXPECT_EQ(item->contentString(), "secret");
  EXPECT_EQ(fake.count(Call::FreeContent), 1);
}

// The bytes have been copied by the time the platform's buffer is handed back, so a refusal there
// does not cost the caller the secret.
TEST_F(ItemContentTest, RefusedFreeStillGivesTheSecret) {
  auto item = newItem(bytesOf("secret"));
  fake.failNext(Call::FreeContent, errSecParam);
  EXPECT_EQ(item->content(), bytesOf("secret"));
}

TEST_F(ItemContentTest, ContentReadStoresTheClassTheKeychainReports) {
  // The object is told "inet" although the keychain holds a generic password. The first successful
  // read replaces the class with the one reported.
  auto item = newItem(bytesOf("secret"), "account", kInternetPassword);
  EXPECT_EQ(item->itemClass(), kInternetPassword);
  ASSERT_TRUE(item->content().has_value());
  EXPECT_EQ(item->itemClass(), kSecGenericPasswordItemClass);
}

// ---- Replacing the secret -----------------------------------------------------------

TEST_F(ItemContentTest, SetContentReplacesTheWholeSecret) {
  // One item serves all cases in turn, so each write replaces the one before: 10 bytes, then 4, 1,
  // 0 and 1000. A leftover from a longer secret would show in the next read.
  auto item = newItem(bytesOf("old secret"));
  const struct {
    const char* name;
    Bytes written;
  } cases[] = {
      {"bytes", {0x00, 0xFF, 0x80, 0x00}},
      {"shorter", bytesOf("x")},
      {"empty", {}},  // the null buffer: no old byte may survive
      {"longer again", Bytes(1000, 0x5A)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clearCalls();
    item->setContent(c.written);
    auto writes = fake.calls(Call::ModifyContent);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].ref, static_cast<CFTypeRef>(item->itemRef()));
    EXPECT_TRUE(writes[0].listNull) << "the attributes are not the content's to change";
    EXPECT_EQ(writes[0].count, c.written.size());
    EXPECT_EQ(writes[0].data, textOf(c.written));
    EXPECT_EQ(item->content(), c.written);
  }
  // The attributes stayed as they were.
  EXPECT_EQ(item->account(), "account");
  EXPECT_EQ(item->service(), "service");
  EXPECT_EQ(witness.offQueue(), 0);
}

TEST_F(ItemContentTest, SetContentStringWritesTheWholeUtf8Form) {
  auto item = newItem(bytesOf("old secret"));
  const struct {
    const char* name;
    std::string text;
    Bytes stored;
  } cases[] = {
      {"ascii", "new secret", bytesOf("new secret")},
      {"e-acute", "\xC3\xA9", {0xC3, 0xA9}},
      {"zero inside", std::string("a\0b", 3), {'a', 0x00, 'b'}},
      {"empty (null)", "", {}},
      {"no UTF-8 form", "ab\xED\xA0\x80", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last two cases both store nothing, so a known secret is put back first; otherwise a
    // write that did nothing would look right. The record is cleared afterwards so that this write
    // is not counted.
    item->setContent(bytesOf("previous"));
    fake.clearCalls();
    item->setContentString(c.text);
    auto writes = fake.calls(Call::ModifyContent);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].data, textOf(c.stored));
    // Text with an encoded surrogate has no valid form at all: the leading "ab" is not kept, and
    // an empty secret is stored.
    EXPECT_EQ(item->content(), c.stored);
  }
}

// An item whose inner operations are replaced, to see that the composed forms
// reach them through the item's own class.
class ReplacedInnerOperations : public KeltoUtilitiesKeychainItem {
 public:
  using KeltoUtilitiesKeychainItem::KeltoUtilitiesKeychainItem;
  std::optional<Bytes> content() override {
    ++contentCalls;
    return answer;
  }
  void setContent(std::span<const std::uint8_t> secret) override { written.emplace_back(secret.begin(), secret.end()); }
  // The fixed result differs from any text passed in, so finding it in written shows that
  // setContentString used this method's answer.
  Bytes private_safelyEncodeString(std::string_view text) override {
    encoded.emplace_back(text);
    return bytesOf("encoded");
  }
  std::optional<Bytes> answer;
  int contentCalls = 0;
  std::vector<Bytes> written;
  std::vector<std::string> encoded;
};

// contentString must call the virtual content(), and setContentString must call the encoder and
// then the virtual setContent(). The item has no reference, as the replaced operations never need
// one.
TEST_F(ItemContentTest, TextFormsGoThroughTheItemsOwnOperations) {
  ReplacedInnerOperations item(nullptr, kSecGenericPasswordItemClass, queue);
  item.answer = bytesOf("from the subclass");
  EXPECT_EQ(item.contentString(), "from the subclass");
  item.answer = Bytes{0xFF};
  EXPECT_EQ(item.contentString(), std::nullopt);
  item.answer = std::nullopt;
  EXPECT_EQ(item.contentString(), std::nullopt);
  // One read for each request, including the two that gave null because of an invalid byte and a
  // missing secret.
  EXPECT_EQ(item.contentCalls, 3);

  item.setContentString("plain");
  EXPECT_EQ(item.encoded, std::vector<std::string>{"plain"});
  ASSERT_EQ(item.written.size(), 1u);
  EXPECT_EQ(item.written[0], bytesOf("encoded"));
  EXPECT_TRUE(fake.calls().empty()) << "the replaced operations make every keychain call";
}

// The library's own copies of a secret are wiped before they are freed; the
// copies handed to the caller are not.
class WatchedCopies : public KeltoUtilitiesKeychainItem {
 public:
  using KeltoUtilitiesKeychainItem::KeltoUtilitiesKeychainItem;
  std::optional<Bytes> content() override {
    auto bytes = KeltoUtilitiesKeychainItem::content();
    // Returning the optional moves the vector and keeps its buffer, so the address noted here is
    // still the one contentString later frees. An empty secret has no bytes to watch.
    if (bytes && !bytes->empty()) watch(bytes->data(), bytes->size());
    return bytes;
  }
  void setContent(std::span<const std::uint8_t> secret) override {
    // The span points into the caller's buffer. When setContentString is that caller, this is its
    // encoded copy, which it frees after this method returns.
    if (!secret.empty()) watch(secret.data(), secret.size());
    KeltoUtilitiesKeychainItem::setContent(secret);
  }
};

TEST_F(ItemContentTest, WipesItsOwnCopiesOfTheSecret) {
  ASSERT_TRUE(freeHookInstalled);
  auto item = makeItem<WatchedCopies>(keychain.ref(), "service", "account", bytesOf("first secret"), queue);

  EXPECT_EQ(item->contentString(), "first secret");
  EXPECT_EQ(watchedFrees.load(), 1);
  EXPECT_TRUE(watchedWasWiped.load()) << "contentString freed its copy of the secret unwiped";

  item->setContentString("second secret");
  // Still 1, because the write started a new watch that reset the count.
  EXPECT_EQ(watchedFrees.load(), 1);
  EXPECT_TRUE(watchedWasWiped.load()) << "setContentString freed the encoded secret unwiped";

  // A secret that is no text is wiped as well.
  item->setContent(Bytes{0xFF, 0xFE, 0xFD});
  // The setContent call above watched the test's own temporary, which is freed unwiped. This read
  // starts a new watch, so that result does not carry over.
  EXPECT_EQ(item->contentString(), std::nullopt);
  EXPECT_EQ(watchedFrees.load(), 1);
  EXPECT_TRUE(watchedWasWiped.load());

  // What the caller gets is the caller's: whole, and freed by the caller.
  auto bytes = item->content();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, (Bytes{0xFF, 0xFE, 0xFD}));
  // The caller's copy is freed unwiped when the test ends; ending the watch keeps that free from
  // being recorded.
  watchedBlock = nullptr;
}

class ThrowingWrite : public WatchedCopies {
 public:
  using WatchedCopies::WatchedCopies;
  void setContent(std::span<const std::uint8_t> secret) override {
    // The write is done and the encoded copy is being watched before the exception leaves, so its
    // wiping has to happen during unwinding.
    WatchedCopies::setContent(secret);
    throw std::runtime_error("refused by the subclass");
  }
};

TEST_F(ItemContentTest, WipesTheEncodedSecretWhenAReplacedWriteThrows) {
  ASSERT_TRUE(freeHookInstalled);
  auto item = makeItem<ThrowingWrite>(keychain.ref(), "service", "account", bytesOf("first secret"), queue);
  EXPECT_THROW(item->setContentString("second secret"), std::runtime_error);
  EXPECT_EQ(watchedFrees.load(), 1);
  EXPECT_TRUE(watchedWasWiped.load()) << "the encoded secret was freed unwiped on the way out";
}

TEST_F(ItemContentTest, SecretThatCannotBeCopiedGivesNullAndIsStillHandedBack) {
  // An ordinary if keeps the rest of the test compiled in both kinds of build, although it can run
  // only where operator new is replaced.
  if (!KELTO_TEST_OWN_ALLOCATOR) GTEST_SKIP() << "the sanitizer owns the allocation functions in this build";
  // An odd length no bookkeeping of the fake allocates by chance.
  const Bytes secret(777, 'x');
  // Made before any failure is armed, because setting up the item may itself allocate 777 bytes.
  auto item = newItem(secret);
  fake.clearCalls();

  // The item's copy (777 bytes) fails.
  witness.afterSecretRead = [](UInt32 length) { failAllocationOfSize = length; };
  std::optional<Bytes> bytes;
  EXPECT_NO_THROW(bytes = item->content());
  // A zero shows that the armed failure struck. Without this check, null could have come from some
  // other cause.
  EXPECT_EQ(failAllocationOfSize.load(), 0u) << "the copy was never made";
  EXPECT_EQ(bytes, std::nullopt);
  EXPECT_EQ(fake.count(Call::FreeContent), 1) << "the platform's copy was not handed back";

  // The text made from the copy (777 characters and a terminator) fails.
  witness.afterSecretRead = [](UInt32 length) { failAllocationOfSize = length + 1; };
  // Here the 777-byte copy succeeds and the 778-byte text fails, so the failure strikes one step
  // later than before.
  std::optional<std::string> text;
  EXPECT_NO_THROW(text = item->contentString());
  EXPECT_EQ(failAllocationOfSize.load(), 0u) << "the text was never made";
  EXPECT_EQ(text, std::nullopt);
  EXPECT_EQ(fake.count(Call::FreeContent), 2);

  // The hook goes first, or the next read would arm a failure again. The same item must then give
  // the secret in full.
  witness.afterSecretRead = nullptr;
  failAllocationOfSize = 0;
  EXPECT_EQ(item->content(), secret);
  EXPECT_EQ(witness.offQueue(), 0);
}

// ---- Deletion ---------------------------------------------------------------------------

TEST_F(ItemDeletionTest, DeletedItemReadsNullWritesNothingAndDeletesOnce) {
  auto item = newItem(bytesOf("secret"));
  // Saved now because the item's own reference is null after the deletion, while the counts below
  // are asked for by reference.
  const CFTypeRef ref = item->itemRef();
  ASSERT_EQ(fake.outstanding(ref), 1) << "the item holds one reference";
  fake.clearCalls();
  // Later checks use the difference from this number, which leaves out releases made during setup.
  const long releasesBefore = fake.releases();

  item->deleteFromKeychain();
  auto deletes = fake.calls(Call::Delete);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].ref, ref);
  EXPECT_EQ(deletes[0].status, errSecSuccess);
  EXPECT_EQ(fake.releases() - releasesBefore, 1);
  EXPECT_EQ(fake.outstanding(ref), 0);
  EXPECT_EQ(item->itemRef(), nullptr);
  EXPECT_EQ(findItem(keychain.ref(), "service", "account"), nullptr) << "the keychain still holds the item";

  fake.clearCalls();
  EXPECT_EQ(item->content(), std::nullopt);
  EXPECT_EQ(item->contentString(), std::nullopt);
  item->setContent(bytesOf("ignored"));
  item->setContentString("ignored");
  EXPECT_EQ(item->creationDate(), std::nullopt);
  EXPECT_EQ(item->modificationDate(), std::nullopt);
  // Operations on a deleted item may still call the keychain, but then with a null reference and
  // without success, so nothing can be read or changed through them.
  for (const auto& call : fake.calls()) {
    SCOPED_TRACE(callName(call.call));
    EXPECT_EQ(call.ref, nullptr) << "a deleted item named a reference";
    EXPECT_NE(call.status, errSecSuccess);
  }
  EXPECT_EQ(fake.count(Call::FreeContent), 0);

  const std::size_t callsBefore = fake.calls().size();
  item->deleteFromKeychain();
  EXPECT_EQ(fake.calls().size(), callsBefore) << "a second deletion reached the keychain";
  // The destructor must notice that the reference was already given up; the total therefore stays
  // at 1.
  item.reset();
  EXPECT_EQ(fake.releases() - releasesBefore, 1) << "the reference was released twice";
  EXPECT_EQ(witness.offQueue(), 0);
}

// Deletion gives up the reference whatever the keychain answers. The object ends up deleted
// although the stored item remains, and it does not try again.
TEST_F(ItemDeletionTest, RefusedDeletionStillLeavesADeletedItem) {
  auto item = newItem(bytesOf("secret"));
  const CFTypeRef ref = item->itemRef();
  fake.failNext(Call::Delete, errSecInteractionNotAllowed);

  item->deleteFromKeychain();
  EXPECT_EQ(fake.count(Call::Delete), 1);
  EXPECT_EQ(item->itemRef(), nullptr);
  EXPECT_EQ(fake.outstanding(ref), 0);
  EXPECT_EQ(item->content(), std::nullopt);

  // The keychain kept the item; the deleted object no longer reaches it.
  auto twin = findItem(keychain.ref(), "service", "account");
  // The twin is a separate object found anew in the keychain, so its secret shows whether writes
  // through the deleted item got through.
  ASSERT_NE(twin, nullptr);
  EXPECT_EQ(twin->contentString(), "secret");
  item->setContent(bytesOf("changed"));
  item->setContentString("changed");
  EXPECT_EQ(twin->contentString(), "secret");
}

TEST_F(ItemDeletionTest, ItemMadeWithoutReferenceIsDeletedFromTheStart) {
  // The item lives inside the braces so that its destructor has run before these totals are
  // compared.
  const long retainsBefore = fake.retains(), releasesBefore = fake.releases();
  {
    ProbeItem item(nullptr, kSecGenericPasswordItemClass, queue);
    EXPECT_EQ(item.content(), std::nullopt);
    EXPECT_EQ(item.contentString(), std::nullopt);
    item.setContentString("ignored");
    item.deleteFromKeychain();
  }
  EXPECT_EQ(fake.count(Call::Delete), 0);
  EXPECT_EQ(fake.retains(), retainsBefore);
  EXPECT_EQ(fake.releases(), releasesBefore);
}

// Whichever thread takes the reference first does the deletion, and the other must find it gone.
// The race depends on timing, so it is repeated 25 times, each round with a new item, account and
// latch.
TEST_F(ItemDeletionTest, TwoThreadsDeletingAtOnceDeleteAndReleaseOnce) {
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    auto item = newItem(bytesOf("secret"), "account " + std::to_string(round));
    const CFTypeRef ref = item->itemRef();
    fake.clearCalls();
    const long releasesBefore = fake.releases();

    std::latch start(2);
    // Each thread counts the latch down and waits for the other, so that both reach the deletion
    // as close together as possible.
    auto remove = [&] {
      start.arrive_and_wait();
      item->deleteFromKeychain();
    };
    std::thread a(remove), b(remove);
    a.join();
    b.join();

    EXPECT_EQ(fake.count(Call::Delete), 1);
    EXPECT_EQ(fake.releases() - releasesBefore, 1);
    EXPECT_EQ(fake.outstanding(ref), 0);
    EXPECT_EQ(item->itemRef(), nullptr);
    item.reset();
    // Destroying the item after the race must not add a release to the one made by the winning
    // thread.
    EXPECT_EQ(fake.releases() - releasesBefore, 1);
  }
}

TEST_F(ItemDeletionTest, DeletedItemReturnsWithoutWaitingForTheQueue) {
  auto item = newItem(bytesOf("secret"));
  item->deleteFromKeychain();

  // Another thread holds the queue; a deletion that took it would wait.
  std::latch entered(1), leave(1);
  std::thread holder([&] {
    // sync keeps the queue occupied until leave is counted down, so any other work for the queue
    // has to wait.
    queue->sync([&] {
      entered.count_down();
      leave.wait();
    });
  });
  // Without this wait the deletion could finish before the queue is held, and the test would prove
  // nothing.
  entered.wait();
  auto again = std::async(std::launch::async, [&] { item->deleteFromKeychain(); });
  // The time limit turns a blocked deletion into a failed check instead of a hang. It is an EXPECT
  // so that the test goes on to free the queue; returning early would destroy a thread that was
  // never joined and end the program.
  EXPECT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Must come before the join, since the holder cannot finish until it is let go.
  leave.count_down();
  holder.join();
  again.wait();
}

}  // namespace
