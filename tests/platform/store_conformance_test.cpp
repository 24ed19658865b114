// The behaviour every store keeps, reached as an application reaches it:
// through the keychain-services functions and the keychain classes.
#include "tests/platform/store_conformance.h"
#include "tests/support/one_state_reads.h"

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeltoUtilitiesKeychain.h>
#include <KeltoUtilities/KeychainServices.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kelto;

namespace {
using Bytes = std::vector<std::uint8_t>;

// Holds whatever store the suite's parameter makes to one set of expectations. SetUp asks the
// maker for a new keychain under kPassword and TearDown unlocks and deletes it, so a case that
// changes the password must put it back. The helpers turn references, named attributes, listings
// and whole reads into strings and vectors that a case compares by value.
// NamedAttributeConformance leaves the status of its add and search in last, and its cases check
// that after their first valid add, to return early on a store that refuses named attributes. The
// concurrent cases run two writer threads against one reader and count the reads that mix two
// changes.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A search that failed and one that matched nothing both come out as an empty vector, so a case
// that must tell them apart checks has_value itself. An item whose account can't be read shows as
// "<null>" and keeps its place in the order.
std::vector<std::string> accountsOf(const std::optional<KeltoUtilitiesKeychain::ItemList>& items) {
  std::vector<std::string> out;
  if (items)
    for (const auto& item : *items) out.push_back(item->account().value_or("<null>"));
  return out;
}

// Changes one attribute and leaves the secret alone, which is what the null data pointer asks for.
// The status comes back unchecked, because many callers expect a refusal.
OSStatus writeAttribute(SecKeychainItemRef ref, SecKeychainAttrType tag, std::string_view value) {
  SecKeychainAttribute record = attributeFromText(tag, value);
  SecKeychainAttributeList list{1, &record};
  return SecKeychainItemModifyAttributesAndData(ref, &list, 0, nullptr);
}

// An item's reference, for the tests that talk to the platform directly.
SecKeychainItemRef findRef(SecKeychainRef keychain, std::string_view service, std::string_view account) {
  // The status is dropped: the reference stays null when the lookup fails for whatever reason, and
  // callers test for that. A reference that is found belongs to the caller, who releases it with
  // CFRelease or hands it to a KeltoRef.
  SecKeychainItemRef ref = nullptr;
  SecKeychainFindGenericPassword(keychain, static_cast<UInt32>(service.size()), service.data(),
                                 static_cast<UInt32>(account.size()), account.data(), nullptr, nullptr, &ref);
  return ref;
}

// Reads one attribute of any kind as text, not just dates; the cases use it for labels, comments
// and accounts too. The bytes are copied by length before the content is freed, so zero bytes
// survive. A failed read gives "<error>", which no expected value equals.
std::string dateText(SecKeychainItemRef ref, SecKeychainAttrType tag) {
  SecKeychainAttribute record{tag, 0, nullptr};
  SecKeychainAttributeList list{1, &record};
  if (SecKeychainItemCopyContent(ref, nullptr, &list, nullptr, nullptr) != errSecSuccess) return "<error>";
  std::string text(static_cast<const char*>(record.data), record.length);
  SecKeychainItemFreeContent(&list, nullptr);
  return text;
}
}  // namespace

// The environment is cleared before the keychain is made, and the store is asked whether it is
// available before anything is created. A skip or a failed assertion here keeps the case's body
// from running; after a skip keychain_ is still null, which TearDown allows for.
void StoreConformance::SetUp() {
  // No password source may unlock a keychain behind the test's back.
  unsetenv("KELTO_KEYCHAIN_PASSWORD");
  unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
  // The availability check is optional: a store without one is taken as present, and an empty
  // answer means there is no reason to skip.
  if (GetParam().unavailable) {
    std::string why = GetParam().unavailable();
    if (!why.empty()) GTEST_SKIP() << GetParam().name << " store not available: " << why;
  }
  keychain_ = GetParam().create(kPassword);
  ASSERT_NE(keychain_, nullptr);
}

void StoreConformance::TearDown() {
  if (keychain_ != nullptr) {
    // A case may end with the keychain locked, as ListingRefusesWhatItCannotDo does, so it is
    // unlocked before the delete. This works while the password is still kPassword, which is why
    // the cases that change it change it back. The results are not checked, and the reference is
    // released last because both calls before it use it.
    SecKeychainUnlock(keychain_, static_cast<UInt32>(std::strlen(kPassword)), kPassword, true);
    SecKeychainDelete(keychain_);
    CFRelease(keychain_);
  }
}

TEST_P(StoreConformance, AddedItemIsFoundWithItsSecretAndDates) {
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain_);
  ASSERT_NE(handle->addGenericUTF8Password("s3cret", "example.org", "alice"), nullptr);

  auto item = handle->findGenericPasswordForService("example.org", "alice");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->contentString(), "s3cret");
  EXPECT_EQ(item->service(), "example.org");
  EXPECT_EQ(item->account(), "alice");
  auto created = item->creationDate();
  ASSERT_TRUE(created.has_value());
  // A new item carries one moment in both dates. A store that took the clock twice could give two
  // different seconds here.
  EXPECT_EQ(item->modificationDate(), created);
  // Dividing by one second gives a whole number cut toward zero, so the stored time may lie about
  // two minutes to either side of this process's clock.
  EXPECT_LE(std::abs((std::chrono::system_clock::now() - *created) / std::chrono::seconds(1)), 120);

  // A null account matches any account; a present one must be equal.
  EXPECT_NE(handle->findGenericPasswordForService("example.org", std::nullopt), nullptr);
  EXPECT_EQ(handle->findGenericPasswordForService("example.org", "bob"), nullptr);
  // An empty account is a present one and matches only an item whose account is empty. Taking it
  // for null would find alice here.
  EXPECT_EQ(handle->findGenericPasswordForService("example.org", ""), nullptr);
  EXPECT_EQ(handle->findGenericPasswordForService("other.org", std::nullopt), nullptr);
}

TEST_P(StoreConformance, ServiceAndAccountAreUnique) {
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain_);
  ASSERT_NE(handle->addGenericUTF8Password("one", "svc", "alice"), nullptr);
  // The function reports the refusal as a status, while the class's add below reports the same
  // refusal as a null item.
  EXPECT_EQ(SecKeychainAddGenericPassword(keychain_, 3, "svc", 5, "alice", 3, "two", nullptr), errSecDuplicateItem);
  EXPECT_EQ(handle->addGenericUTF8Password("two", "svc", "alice"), nullptr);

  auto bob = handle->addGenericUTF8Password("bob's", "svc", "bob");
  ASSERT_NE(bob, nullptr);
  // Renaming bob onto alice would make a second (svc, alice): refused, nothing changed.
  const Bytes accountTag[] = {tagBuffer(kSecAccountItemAttr)};
  // Tags and values go in as two parallel ranges, so the account tag at index 0 takes the value at
  // index 0.
  const Bytes alice[] = {bytesOf("alice")};
  EXPECT_FALSE(bob->setAttributes(accountTag, alice));
  EXPECT_EQ(bob->account(), "bob");
  // Alice's secret is still "one": neither the two refused adds nor the refused rename may have
  // written through to the item that holds the pair.
  EXPECT_EQ(handle->findGenericPasswordForService("svc", "alice")->contentString(), "one");

  // The same account under another service is another item.
  EXPECT_NE(handle->addGenericUTF8Password("three", "svc2", "alice"), nullptr);
}

TEST_P(StoreConformance, AttributesRoundTripByteForByte) {
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain_);
  auto item = handle->addGenericUTF8Password("x", "svc", "acct");
  ASSERT_NE(item, nullptr);
  // Zero bytes at both ends and in between would be lost by a store that treats the value as a C
  // string or trims it; 0xFF and 0x80 would be changed by one that treats it as text.
  const Bytes generic = {0x00, 0xFF, 0x01, 0x80, 0x00};
  item->setLabel("Label é");
  // The length is given because the text holds a zero byte: four letters, the zero and four
  // letters make 9. Built without it, the string would stop after "with".
  item->setComment(std::string("with\0zero", 9));
  item->setDescription("a description");
  item->setGenericAttribute(generic);
  item->setPasswordValid(true);

  // Read back through another object for the same item: nothing is cached.
  auto again = handle->findGenericPasswordForService("svc", "acct");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->label(), "Label é");
  EXPECT_EQ(again->comment(), std::string("with\0zero", 9));
  EXPECT_EQ(again->description(), "a description");
  EXPECT_EQ(again->genericAttribute(), generic);
  EXPECT_TRUE(again->isValidPassword());
  again->setPasswordValid(false);
  // The change was made through the other object, so item must ask the keychain again and not
  // answer from what it wrote earlier.
  EXPECT_FALSE(item->isValidPassword());
  // False is stored as one zero byte. It is not the same as an attribute never written, which
  // reads as empty.
  EXPECT_EQ(item->dataAttribute(kSecNegativeItemAttr), Bytes{0x00});

  // Bytes that are not UTF-8 are kept as they are.
  SecKeychainItemRef ref = findRef(keychain_, "svc", "acct");
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(writeAttribute(ref, kSecLabelItemAttr, "\xA5\xFF"), errSecSuccess);
  EXPECT_EQ(item->dataAttribute(kSecLabelItemAttr), (Bytes{0xA5, 0xFF}));

  // An attribute never written reads as empty; one outside the schema is refused.
  EXPECT_EQ(item->dataAttribute(kSecCreatorItemAttr), Bytes{});
  UInt32 tagsOut[] = {fourCharCode("zzzz")};
  UInt32 formats[] = {0};
  SecKeychainAttributeInfo info{1, tagsOut, formats};
  SecKeychainAttributeList* list = nullptr;
  // The whole read is refused for one unknown tag, and the list must stay null so that the caller
  // has nothing to free.
  EXPECT_EQ(SecKeychainItemCopyAttributesAndData(ref, &info, nullptr, &list, nullptr, nullptr), errSecNoSuchAttr);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(writeAttribute(ref, fourCharCode("zzzz"), "v"), errSecNoSuchAttr);
  CFRelease(ref);
}

// A tag named twice: a change keeps its last record; a search that wants two
// values of one tag matches nothing, and a locked keychain still refuses it.
TEST_P(StoreConformance, RepeatedTagKeepsItsLastRecordAndTwoValuesMatchNothing) {
  ASSERT_EQ(SecKeychainAddGenericPassword(keychain_, 3, "svc", 4, "acct", 1, "p", nullptr), errSecSuccess);
  SecKeychainItemRef ref = findRef(keychain_, "svc", "acct");
  ASSERT_NE(ref, nullptr);
  // Both records name the comment. Applied in order, the second overwrites the first, so the item
  // must end with "second" and the call must still succeed.
  SecKeychainAttribute twice[] = {attributeFromText(kSecCommentItemAttr, "first"),
                                  attributeFromText(kSecCommentItemAttr, "second")};
  SecKeychainAttributeList change{2, twice};
  EXPECT_EQ(SecKeychainItemModifyAttributesAndData(ref, &change, 0, nullptr), errSecSuccess);
  EXPECT_EQ(dateText(ref, kSecCommentItemAttr), "second");
  CFRelease(ref);

  // Counts the matches of a query. A search that could not be created also counts as 0, so a case
  // that cares passes created to see which of the two happened. Each item is released as it is
  // counted, and the search after the last one.
  auto matches = [&](std::vector<SecKeychainAttribute> records, OSStatus* created = nullptr) {
    SecKeychainAttributeList list{static_cast<UInt32>(records.size()), records.data()};
    SecKeychainSearchRef search = nullptr;
    OSStatus status = SecKeychainSearchCreateFromAttributes(keychain_, kSecGenericPasswordItemClass, &list, &search);
    if (created != nullptr) *created = status;
    int n = 0;
    if (status != errSecSuccess) return n;
    SecKeychainItemRef item = nullptr;
    while (SecKeychainSearchCopyNext(search, &item) == errSecSuccess) {
      ++n;
      CFRelease(item);
    }
    CFRelease(search);
    return n;
  };
  auto record = [](SecKeychainAttrType tag, const char* value) {
    return attributeFromText(tag, value);
  };
  // The same value twice is no contradiction: one item satisfies both records, so it is found and
  // counted once.
  EXPECT_EQ(matches({record(kSecServiceItemAttr, "svc"), record(kSecServiceItemAttr, "svc")}), 1);
  EXPECT_EQ(matches({record(kSecServiceItemAttr, "svc"), record(kSecServiceItemAttr, "other")}), 0);
  // The comment now holds "second", so the first record alone would match. The item must drop out
  // because of the other record, even though "first" was once written.
  EXPECT_EQ(matches({record(kSecCommentItemAttr, "second"), record(kSecCommentItemAttr, "first")}), 0);

  ASSERT_EQ(SecKeychainLock(keychain_), errSecSuccess);
  OSStatus created = errSecSuccess;
  // A store could answer a contradictory query with an empty search without looking at any item.
  // The lock has to be checked before that shortcut, or a locked keychain would seem to have been
  // searched.
  EXPECT_EQ(matches({record(kSecServiceItemAttr, "svc"), record(kSecServiceItemAttr, "other")}, &created), 0);
  EXPECT_EQ(created, errSecInteractionNotAllowed);
  ASSERT_EQ(SecKeychainUnlock(keychain_, static_cast<UInt32>(std::strlen(kPassword)), kPassword, true),
            errSecSuccess);
}

TEST_P(StoreConformance, SecretsOfAnyBytes) {
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain_);
  const Bytes binary = {0x00, 0x01, 0xFF, 0x00, 0x7F};
  Bytes large(64 * 1024);
  // Seven is odd, so i * 7 cut to a byte runs through all 256 values before it repeats; i = 37,
  // for example, gives 259, stored as 3. A block that is lost, repeated or moved by a distance
  // other than a multiple of 256 shows up in the comparison.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  struct Case {
    const char* account;
    Bytes secret;
  } cases[] = {{"empty", {}}, {"binary", binary}, {"large", large}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    auto item = handle->addGenericDataPassword(c.secret, "secrets", c.account);
    // The empty secret takes the same path as the others: the add must succeed and the read must
    // give an empty value, not a missing one.
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(handle->findGenericPasswordForService("secrets", c.account)->content(), c.secret);
  }
  auto item = handle->findGenericPasswordForService("secrets", "binary");
  // Replacing the secret with no bytes leaves an item with an empty secret. It neither deletes the
  // item nor counts as a change without a secret.
  item->setContent({});
  EXPECT_EQ(item->content(), Bytes{});
  item->setContentString("new");
  EXPECT_EQ(item->contentString(), "new");

  // The secret is handed out with the lookup when asked for.
  UInt32 length = 0;
  void* data = nullptr;
  // The lookup hands out a buffer that the caller frees with SecKeychainItemFreeContent. The text
  // is built from the length returned, since nothing promises a zero byte after the secret.
  ASSERT_EQ(SecKeychainFindGenericPassword(keychain_, 7, "secrets", 6, "binary", &length, &data, nullptr),
            errSecSuccess);
  EXPECT_EQ(std::string(static_cast<char*>(data), length), "new");
  EXPECT_EQ(SecKeychainItemFreeContent(nullptr, data), errSecSuccess);
}

TEST_P(StoreConformance, SearchesMatchEveryRecordInAddOrder) {
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain_);
  // The adds are interleaved on purpose: beta/a goes in between alpha/c and alpha/d, so a search
  // of alpha must skip over it and still report d last.
  for (const char* account : {"a", "b", "c"}) ASSERT_NE(handle->addGenericUTF8Password("p", "alpha", account), nullptr);
  ASSERT_NE(handle->addGenericUTF8Password("p", "beta", "a"), nullptr);
  ASSERT_NE(handle->addGenericUTF8Password("p", "alpha", "d"), nullptr);
  // The labels are set after all the adds and in the order of the adds, so the search by label
  // must give alpha's item before beta's.
  handle->findGenericPasswordForService("alpha", "c")->setLabel("tagged");
  handle->findGenericPasswordForService("beta", "a")->setLabel("tagged");

  EXPECT_EQ(accountsOf(handle->findGenericPasswordsForService("alpha")), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(accountsOf(handle->findGenericPasswordsForService("gamma")), std::vector<std::string>{});

  SecKeychainAttribute both[] = {attributeFromText(kSecServiceItemAttr, "alpha"),
                                 attributeFromText(kSecAccountItemAttr, "a")};
  // Each record must match. Service alone would give four items and account alone two; together
  // they leave alpha/a.
  EXPECT_EQ(accountsOf(handle->findGenericPasswordsMatchingAttributes(both, 2)), std::vector<std::string>{"a"});
  SecKeychainAttribute label = attributeFromText(kSecLabelItemAttr, "tagged");
  auto tagged = handle->findGenericPasswordsMatchingAttribute(label);
  ASSERT_TRUE(tagged.has_value());
  ASSERT_EQ(tagged->size(), 2u);
  EXPECT_EQ((*tagged)[0]->service(), "alpha");
  EXPECT_EQ((*tagged)[1]->service(), "beta");
  // No records means no condition, so all five items of both services come back.
  auto all = handle->findGenericPasswordsMatchingAttributes(nullptr, 0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 5u);
  // A prefix is not a match.
  SecKeychainAttribute prefix = attributeFromText(kSecServiceItemAttr, "alph");
  EXPECT_EQ(accountsOf(handle->findGenericPasswordsMatchingAttribute(prefix)), std::vector<std::string>{});
}

TEST_P(StoreConformance, SearchSurvivesDeletesWhileItRuns) {
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain_);
  // Forty items are more than a cursor takes in one fetch, so part of them is still unread when
  // the deletes below happen.
  for (int i = 0; i < 40; ++i)
    ASSERT_NE(handle->addGenericUTF8Password("p", "many", "acct" + std::to_string(i)), nullptr);
  SecKeychainAttribute record = attributeFromText(kSecServiceItemAttr, "many");
  SecKeychainAttributeList list{1, &record};
  SecKeychainSearchRef search = nullptr;
  ASSERT_EQ(SecKeychainSearchCreateFromAttributes(keychain_, kSecGenericPasswordItemClass, &list, &search),
            errSecSuccess);
  std::set<std::string> seen;
  int reported = 0;
  for (int step = 0;; ++step) {
    SecKeychainItemRef ref = nullptr;
    OSStatus status = SecKeychainSearchCopyNext(search, &ref);
    if (status != errSecSuccess) break;
    ++reported;
    // The wrapper holds a reference of its own, which is why ref can be released right away and
    // the item still be asked for its account.
    KeltoUtilitiesKeychainItem item(ref, kSecGenericPasswordItemClass, nullptr);
    CFRelease(ref);
    // An item deleted between its fetch and this read has no account any more. It counts as
    // reported but not as seen, and that is allowed.
    if (auto account = item.account()) {
      EXPECT_TRUE(seen.insert(*account).second) << *account << " twice";
    }
    // Others delete items ahead of the cursor and add new ones meanwhile.
    if (step == 3) {
      // At step 3 the cursor has handed out four items, and acct10 to acct19 still lie ahead of
      // it. The item added here may or may not be reported; the checks below accept both.
      for (int i = 10; i < 20; ++i) handle->findGenericPasswordForService("many", "acct" + std::to_string(i))->deleteFromKeychain();
      handle->addGenericUTF8Password("p", "many", "late");
    }
  }
  CFRelease(search);
  // A deleted item may still turn up as a reference, but its name must not be readable, so none of
  // the ten may be in seen.
  for (int i = 10; i < 20; ++i) EXPECT_EQ(seen.count("acct" + std::to_string(i)), 0u) << i;
  // Forty less the ten deleted leaves 30 that must be reported. The count may be higher, by
  // deleted items that were already fetched or by the late one.
  EXPECT_GE(reported, 30);
}

TEST_P(StoreConformance, DatesAreKeptAsGivenAndModificationMoves) {
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain_);
  ASSERT_NE(handle->addGenericUTF8Password("p", "dated", "a"), nullptr);
  SecKeychainItemRef ref = findRef(keychain_, "dated", "a");
  ASSERT_NE(ref, nullptr);
  // A leap day, so a store that converts the text to a date and back must know the calendar. The
  // creation date is written before the modification date because a change to an attribute moves
  // the modification date.
  EXPECT_EQ(writeAttribute(ref, kSecCreationDateItemAttr, "20120229103000Z"), errSecSuccess);
  EXPECT_EQ(writeAttribute(ref, kSecModDateItemAttr, "20130101000000Z"), errSecSuccess);
  EXPECT_EQ(dateText(ref, kSecCreationDateItemAttr), "20120229103000Z");
  EXPECT_EQ(dateText(ref, kSecModDateItemAttr), "20130101000000Z");

  auto item = handle->findGenericPasswordForService("dated", "a");
  // The same moment in seconds since 1970: 2012-02-29 starts at 1330473600, and 10:30 adds 37800.
  EXPECT_EQ(item->creationDate()->time_since_epoch().count(), 1330511400);
  item->setContentString("changed");
  const std::string moved = dateText(ref, kSecModDateItemAttr);
  // The dates are fixed-width text, from year down to second with a closing Z, so comparing them
  // as strings compares them in time.
  EXPECT_GT(moved, "20130101000000Z");
  EXPECT_EQ(moved.size(), 15u);
  EXPECT_EQ(moved.back(), 'Z');
  EXPECT_EQ(dateText(ref, kSecCreationDateItemAttr), "20120229103000Z");

  // The old date is put back so that the next change can be seen. Without this, two changes within
  // one second would leave the same text, and the check would not tell whether the comment moved
  // the date.
  EXPECT_EQ(writeAttribute(ref, kSecModDateItemAttr, "20130101000000Z"), errSecSuccess);
  item->setComment("changed too");
  EXPECT_GT(dateText(ref, kSecModDateItemAttr), "20130101000000Z");
  CFRelease(ref);
}

TEST_P(StoreConformance, LockedKeychainRefusesUntilUnlocked) {
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain_);
  auto item = handle->addGenericUTF8Password("p", "locked", "a");
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(SecKeychainLock(keychain_), errSecSuccess);
  SecKeychainStatus status = 0;
  // The status can be asked while the keychain is locked, and the unlock bit must then be clear.
  ASSERT_EQ(SecKeychainGetStatus(keychain_, &status), errSecSuccess);
  EXPECT_EQ(status & kSecUnlockStateStatus, 0u);

  EXPECT_EQ(SecKeychainFindGenericPassword(keychain_, 6, "locked", 1, "a", nullptr, nullptr, nullptr),
            errSecInteractionNotAllowed);
  EXPECT_EQ(handle->findGenericPasswordForService("locked", "a"), nullptr);
  // This item object was made before the lock. Holding it gives no access: it has to ask the
  // keychain again and is refused.
  EXPECT_EQ(item->content(), std::nullopt);
  EXPECT_EQ(handle->addGenericUTF8Password("p", "locked", "b"), nullptr);

  EXPECT_EQ(SecKeychainUnlock(keychain_, 5, "wrong", true), errSecAuthFailed);
  // A failed unlock leaves the keychain locked, so the read is refused just as before.
  EXPECT_EQ(item->content(), std::nullopt);
  ASSERT_EQ(SecKeychainUnlock(keychain_, static_cast<UInt32>(std::strlen(kPassword)), kPassword, true), errSecSuccess);
  EXPECT_EQ(item->contentString(), "p");

  // A new password replaces the old one.
  EXPECT_EQ(SecKeychainChangePassword(keychain_, 5, "wrong", 3, "new"), errSecAuthFailed);
  ASSERT_EQ(SecKeychainChangePassword(keychain_, static_cast<UInt32>(std::strlen(kPassword)), kPassword, 3, "new"),
            errSecSuccess);
  // Locking is what makes the next two unlocks a test of the password: the old one must now fail
  // and the new one succeed.
  ASSERT_EQ(SecKeychainLock(keychain_), errSecSuccess);
  EXPECT_EQ(SecKeychainUnlock(keychain_, static_cast<UInt32>(std::strlen(kPassword)), kPassword, true),
            errSecAuthFailed);
  EXPECT_EQ(SecKeychainUnlock(keychain_, 3, "new", true), errSecSuccess);
  // The item written under the old password still opens after the change.
  EXPECT_EQ(item->contentString(), "p");
  // Put the password back for TearDown.
  EXPECT_EQ(SecKeychainChangePassword(keychain_, 3, "new", static_cast<UInt32>(std::strlen(kPassword)), kPassword),
            errSecSuccess);
}

TEST_P(StoreConformance, DeletedItemIsGoneForEveryone) {
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain_);
  auto item = handle->addGenericUTF8Password("p", "gone", "a");
  // A second object for the same item, found before the deletion, so that the checks below can
  // show the deletion reaches objects that took no part in it.
  auto other = handle->findGenericPasswordForService("gone", "a");
  ASSERT_NE(item, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(handle->addGenericUTF8Password("q", "gone", "b"), nullptr);
  item->deleteFromKeychain();

  EXPECT_EQ(item->content(), std::nullopt);
  EXPECT_EQ(other->content(), std::nullopt);  // another object for the same item
  EXPECT_EQ(other->account(), std::nullopt);
  EXPECT_EQ(handle->findGenericPasswordForService("gone", "a"), nullptr);
  // The neighbour of the same service stays; only the item deleted is missing from the search.
  EXPECT_EQ(accountsOf(handle->findGenericPasswordsForService("gone")), std::vector<std::string>{"b"});
  // The pair is free again.
  EXPECT_NE(handle->addGenericUTF8Password("again", "gone", "a"), nullptr);
  // The old reference still answers, with a refusal.
  SecKeychainItemRef ref = findRef(keychain_, "gone", "b");
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(SecKeychainItemDelete(ref), errSecSuccess);
  // The reference is still valid to hold and pass, but its item is gone. The answer is an invalid
  // reference, not "not found", and it still has to be released below.
  EXPECT_EQ(SecKeychainItemDelete(ref), errSecInvalidItemRef);
  EXPECT_EQ(writeAttribute(ref, kSecLabelItemAttr, "x"), errSecInvalidItemRef);
  CFRelease(ref);
}

TEST_P(StoreConformance, MostRecentSelectionOnRealDates) {
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain_);
  // Each row is creation date, then modification date. acct2 has the latest modification but the
  // earliest creation, and acct1 the latest creation, so the two searches must differ. The add
  // order would give acct2 for both, so a store or class that went by it would fail.
  const char* dates[][2] = {{"20200101000000Z", "20210101000000Z"},
                            {"20220101000000Z", "20220101000000Z"},
                            {"20190101000000Z", "20230101000000Z"}};
  for (int i = 0; i < 3; ++i) {
    const std::string account = "acct" + std::to_string(i);
    ASSERT_NE(handle->addGenericUTF8Password("p", "recent", account), nullptr);
    SecKeychainItemRef ref = findRef(keychain_, "recent", account);
    ASSERT_EQ(writeAttribute(ref, kSecCreationDateItemAttr, dates[i][0]), errSecSuccess);
    // Written last, because writing the creation date is itself a change and would move the
    // modification date to the present.
    ASSERT_EQ(writeAttribute(ref, kSecModDateItemAttr, dates[i][1]), errSecSuccess);
    CFRelease(ref);
  }
  EXPECT_EQ(handle->findMostRecentlyModifiedGenericPasswordForService("recent")->account(), "acct2");
  EXPECT_EQ(handle->findMostRecentlyAddedGenericPasswordForService("recent")->account(), "acct1");
  EXPECT_EQ(handle->findMostRecentlyModifiedGenericPasswordForService("none"), nullptr);
}

// One call adds the item with its secret and every attribute; a refused add
// (a duplicate, another class, a tag outside the schema) leaves nothing.
TEST_P(StoreConformance, CreateFromContentAddsTheWholeItemInOneChange) {
  const std::string label = "a label", comment = "a comment", date = "20200101000000Z";
  const std::uint8_t flag = 1;
  SecKeychainAttribute records[] = {attributeFromText(kSecServiceItemAttr, "svc"),
                                    attributeFromText(kSecAccountItemAttr, "acct"),
                                    attributeFromText(kSecLabelItemAttr, label),
                                    attributeFromText(kSecCommentItemAttr, comment),
                                    attributeFromBytes(kSecNegativeItemAttr, std::span(&flag, 1)),
                                    attributeFromText(kSecCreationDateItemAttr, date)};
  // The list points at the records, and these at the strings above, so all of them have to live
  // until the calls that use the list are done.
  SecKeychainAttributeList list = attributeListOf(records);
  KeltoRef<SecKeychainItemRef> item;
  ASSERT_EQ(SecKeychainItemCreateFromContent(kSecGenericPasswordItemClass, &list, 6, "secret", keychain_, nullptr,
                                             item.out()),
            errSecSuccess);
  EXPECT_EQ(dateText(item.get(), kSecLabelItemAttr), label);
  EXPECT_EQ(dateText(item.get(), kSecCommentItemAttr), comment);
  // The flag was given as one raw byte and comes back as that byte, not as a digit.
  EXPECT_EQ(dateText(item.get(), kSecNegativeItemAttr), "\x01");
  EXPECT_EQ(dateText(item.get(), kSecCreationDateItemAttr), date);  // given: kept
  EXPECT_EQ(dateText(item.get(), kSecModDateItemAttr).size(), 15u);  // not given: now
  UInt32 length = 0;
  void* data = nullptr;
  ASSERT_EQ(SecKeychainFindGenericPassword(keychain_, 3, "svc", 4, "acct", &length, &data, nullptr), errSecSuccess);
  EXPECT_EQ(std::string(static_cast<const char*>(data), length), "secret");
  SecKeychainItemFreeContent(nullptr, data);

  // The same list again hits the pair already held. The place for the new item may be null, and
  // the refusal is still reported.
  EXPECT_EQ(SecKeychainItemCreateFromContent(kSecGenericPasswordItemClass, &list, 3, "two", keychain_, nullptr, nullptr),
            errSecDuplicateItem);
  EXPECT_EQ(KeltoLastStatus(), errSecDuplicateItem);
  SecKeychainAttribute other[] = {attributeFromText(kSecServiceItemAttr, "other"),
                                  attributeFromText(fourCharCode("nope"), "x")};
  SecKeychainAttributeList otherList = attributeListOf(other);
  // The service in this list is valid and the unknown tag comes after it. A store that wrote
  // record by record could leave an item behind, which the lookup of "other" below would find.
  EXPECT_EQ(SecKeychainItemCreateFromContent(kSecGenericPasswordItemClass, &otherList, 1, "x", keychain_, nullptr,
                                             nullptr),
            errSecNoSuchAttr);
  EXPECT_EQ(SecKeychainItemCreateFromContent(fourCharCode("inet"), &list, 1, "x", keychain_, nullptr, nullptr),
            errSecNoSuchClass);
  // Zero length and a null account match any account, so an item left without an account would be
  // found as well.
  EXPECT_EQ(SecKeychainFindGenericPassword(keychain_, 5, "other", 0, nullptr, nullptr, nullptr, nullptr),
            errSecItemNotFound);
  auto all = std::make_shared<KeltoUtilitiesKeychain>(keychain_)->findGenericPasswordsMatchingAttributes(
      std::span<const SecKeychainAttribute>());
  ASSERT_TRUE(all);
  // After one good add and three refused ones, exactly the first item is there.
  EXPECT_EQ(all->size(), 1u);
}

// ---- Named attributes, several items of one pair, ids, change stamp ----------

namespace {

using Named = NamedPairs;

// Records over its own copy of `pairs`, so a list made from a temporary
// stays valid.
struct NamedList {
  // The pairs are moved into the member first, since each record points into its strings. Names go
  // as zero-terminated text, values with their length, so a value may hold zero bytes and a name
  // may not. An empty set becomes a count of 0 with a null pointer.
  explicit NamedList(Named given) : pairs(std::move(given)) {
    for (const auto& [name, value] : pairs)
      records.push_back({name.c_str(), static_cast<UInt32>(value.size()), value.data()});
    list = {static_cast<UInt32>(records.size()), records.empty() ? nullptr : records.data()};
  }
  // A copy's records would still point into the strings of the object copied from. Declaring the
  // copy deleted also leaves the type without a move, so it is built in place wherever it is
  // needed.
  NamedList(const NamedList&) = delete;
  NamedList& operator=(const NamedList&) = delete;
  Named pairs;
  std::vector<KeltoNamedAttribute> records;
  KeltoNamedAttributeList list{};
};

// A failed read gives one pair named "<error>", so it equals neither an empty set nor an expected
// one. Names and values are copied out before the list is freed, and the order is the one the
// store handed out, which the cases compare.
Named namedOf(SecKeychainItemRef item) {
  KeltoNamedAttributeList* list = nullptr;
  if (KeltoKeychainItemCopyNamedAttributes(item, &list) != errSecSuccess) return {{"<error>", ""}};
  Named out;
  for (UInt32 i = 0; i < list->count; ++i)
    out.emplace_back(list->attributes[i].name,
                     std::string(static_cast<const char*>(list->attributes[i].value), list->attributes[i].length));
  KeltoNamedAttributeListFree(list);
  return out;
}

// A failure is recorded in the running case and 0 is returned; ItemIdsAreStableAndFindTheirItem
// requires that 0 is not the number of an item.
std::uint64_t idOf(SecKeychainItemRef item) {
  std::uint64_t id = 0;
  EXPECT_EQ(KeltoKeychainItemGetId(item, &id), errSecSuccess);
  return id;
}

}  // namespace

// The outcome is left in last and not asserted, since many cases expect a refusal. With allowSame
// false a second item of the same pair is refused. The local named list has to live until the call
// returns, because the list passed points into it.
KeltoRef<SecKeychainItemRef> NamedAttributeConformance::add(std::string_view service, std::string_view account,
                                                            const Named& pairs, bool allowSame,
                                                            std::string_view secret) {
  SecKeychainAttribute records[] = {attributeFromText(kSecServiceItemAttr, service),
                                    attributeFromText(kSecAccountItemAttr, account)};
  SecKeychainAttributeList tags = attributeListOf(records);
  NamedList named(pairs);
  KeltoRef<SecKeychainItemRef> item;
  last = KeltoKeychainItemCreateWithNamedAttributes(keychain_, &tags, &named.list, static_cast<UInt32>(secret.size()),
                                                    secret.data(), allowSame, item.out());
  return item;
}

// With no tags a null tag list is passed, while the named list is always passed, even with a count
// of 0. An empty result does not say why it is empty, so callers look at last as well.
std::vector<std::string> NamedAttributeConformance::search(const std::vector<SecKeychainAttribute>& tags,
                                                           const Named& match) {
  SecKeychainAttributeList tagList = attributeListOf(tags);
  NamedList named(match);
  SecKeychainItemRef* items = nullptr;
  UInt32 count = 0;
  last = KeltoKeychainSearchNamedAttributes(keychain_, tags.empty() ? nullptr : &tagList, &named.list, &items, &count);
  std::vector<std::string> accounts;
  // Each account is read by a call of its own after the search, so an item deleted in between
  // would show as "<error>".
  for (UInt32 i = 0; i < count; ++i) accounts.push_back(dateText(items[i], kSecAccountItemAttr));
  // Called after a failed search too, when items is still null and count 0.
  KeltoKeychainItemFreeList(items, count);
  return accounts;
}

namespace {
// One KeltoKeychainItemCopyAttributesNamedAndData: the tags' values as text,
// the named attributes and, when `withSecret`, the secret.
struct WholeRead {
  OSStatus status = errSecSuccess;
  std::vector<std::string> values;
  NamedPairs named;
  std::string secret;
};
// Turns the lists and buffers of one call into plain values and frees them, so that a case can
// keep two reads and compare them. The values stand in the order of tags. The tags are taken by
// value because the info structure wants pointers to writable arrays.
WholeRead readWhole(SecKeychainItemRef item, std::vector<UInt32> tags, bool withSecret) {
  WholeRead read;
  std::vector<UInt32> formats(tags.size(), 0);
  SecKeychainAttributeInfo info{static_cast<UInt32>(tags.size()), tags.data(), formats.data()};
  SecKeychainAttributeList* list = nullptr;
  KeltoNamedAttributeList* named = nullptr;
  UInt32 length = 7;
  // The length and pointer start with values no good answer would have, so a refusal that leaves
  // them alone is noticed: data must be null afterwards. The pointer is not read before the status
  // has been checked.
  void* data = reinterpret_cast<void*>(1);
  // Length and data are either both given or both null; WholeItemReadRefusals shows that a length
  // without its data is an error.
  read.status = KeltoKeychainItemCopyAttributesNamedAndData(item, &info, &list, &named, withSecret ? &length : nullptr,
                                                            withSecret ? &data : nullptr);
  if (read.status != errSecSuccess) {
    // Nothing handed out on failure.
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(named, nullptr);
    if (withSecret) {
      EXPECT_EQ(data, nullptr);
    }
    return read;
  }
  for (UInt32 i = 0; i < list->count; ++i)
    read.values.emplace_back(static_cast<const char*>(list->attr[i].data), list->attr[i].length);
  for (UInt32 i = 0; i < named->count; ++i)
    read.named.emplace_back(named->attributes[i].name, std::string(static_cast<const char*>(named->attributes[i].value),
                                                                   named->attributes[i].length));
  if (withSecret) read.secret.assign(static_cast<const char*>(data), length);
  // The attribute list and the secret go back in one call; the named attributes have their own
  // free function.
  EXPECT_EQ(SecKeychainItemFreeAttributesAndData(list, withSecret ? data : nullptr), errSecSuccess);
  KeltoNamedAttributeListFree(named);
  return read;
}
}  // namespace

// A store that keeps no named attributes refuses them whole: the add answers
// errSecUnimplemented and leaves no item behind (nothing is stored without
// them). That is all such a store is asked in these cases.
#define RETURN_IF_NAMED_ATTRIBUTES_REFUSED(status)                                           \
  if ((status) == errSecUnimplemented) {                                                     \
    EXPECT_EQ(search({}, {}), std::vector<std::string>{}) << "an item was stored without its named attributes"; \
    return;                                                                                  \
  }

TEST_P(NamedAttributeConformance, KeptByteForByteInNameOrderAndReplacedWhole) {
  const std::string binary("\x00\xff\x01", 3);
  // The names are given out of order and must come back sorted by name. One value holds a zero
  // byte and one is empty, and both have to come back as given.
  auto item = add("svc", "acct", {{"xdg:schema", "org.example.Password"}, {"uri", binary}, {"empty", ""},
                                  {"kelto:content-type", "text/plain"}});
  RETURN_IF_NAMED_ATTRIBUTES_REFUSED(last);
  ASSERT_EQ(last, errSecSuccess);
  EXPECT_EQ(namedOf(item.get()), (Named{{"empty", ""}, {"kelto:content-type", "text/plain"}, {"uri", binary},
                                        {"xdg:schema", "org.example.Password"}}));
  EXPECT_EQ(dateText(item.get(), kSecServiceItemAttr), "svc");

  // A fresh reference reads the same; a set replaces the whole set.
  KeltoRef<SecKeychainItemRef> again(findRef(keychain_, "svc", "acct"));
  EXPECT_EQ(namedOf(again.get()).size(), 4u);
  NamedList replacement(Named{{"application", "editor"}});
  ASSERT_EQ(KeltoKeychainItemSetNamedAttributes(item.get(), &replacement.list), errSecSuccess);
  EXPECT_EQ(namedOf(again.get()), (Named{{"application", "editor"}}));
  // The old pair must be gone from the search as well as from the item. A store that keeps a
  // separate index of pairs has to update it with the set.
  EXPECT_EQ(search({}, {{"xdg:schema", "org.example.Password"}}), std::vector<std::string>{});
  EXPECT_EQ(search({}, {{"application", "editor"}}), std::vector<std::string>{"acct"});
  // In this call a null list clears the set. In KeltoKeychainItemModifyAttributesNamedAndData a
  // null list keeps it, as the whole-item write case shows.
  ASSERT_EQ(KeltoKeychainItemSetNamedAttributes(item.get(), nullptr), errSecSuccess);
  EXPECT_EQ(namedOf(again.get()), Named{});

  // The secret and the tags are untouched by both.
  UInt32 length = 0;
  void* data = nullptr;
  ASSERT_EQ(SecKeychainItemCopyContent(again.get(), nullptr, nullptr, &length, &data), errSecSuccess);
  EXPECT_EQ(std::string(static_cast<const char*>(data), length), "s");
  SecKeychainItemFreeContent(nullptr, data);
  // An ordinary item has none.
  KeltoRef<SecKeychainItemRef> plain;
  ASSERT_EQ(SecKeychainAddGenericPassword(keychain_, 5, "plain", 1, "a", 1, "x", plain.out()), errSecSuccess);
  EXPECT_EQ(namedOf(plain.get()), Named{});
}

// Names a store may give a meaning of its own (a Secret Service item's
// "service", "username" and "kelto:..." attributes) are a client's names
// like any other: kept apart from the tags, found by a search, replaced.
TEST_P(NamedAttributeConformance, NamesOfTheStoresOwnAreKeptApart) {
  // The pairs are written in name order already, so what the store hands out can be compared with
  // them directly.
  const Named pairs{{"kelto:attr:kelto:id", "2"}, {"kelto:attr:kelto:x", "3"}, {"kelto:id", "1"},
                    {"kelto:named:n", "4"},      {"service", "other"},        {"username", "someone"}};
  auto item = add("svc", "acct", pairs);
  RETURN_IF_NAMED_ATTRIBUTES_REFUSED(last);
  ASSERT_EQ(last, errSecSuccess);
  EXPECT_EQ(namedOf(item.get()), pairs);
  EXPECT_EQ(dateText(item.get(), kSecServiceItemAttr), "svc");
  EXPECT_EQ(dateText(item.get(), kSecAccountItemAttr), "acct");
  // Each pair is searched alone, so that one name a store has taken for itself would show up by
  // name in the message.
  for (const auto& pair : pairs) EXPECT_EQ(search({}, {pair}), std::vector<std::string>{"acct"}) << pair.first;
  // The named attribute "service" holds "other", but the item's service tag is still "svc". A
  // search by tag must not look among the named attributes.
  EXPECT_EQ(search({attributeFromText(kSecServiceItemAttr, "other")}, {}), std::vector<std::string>{});
  KeltoRef<SecKeychainItemRef> again(findRef(keychain_, "svc", "acct"));
  ASSERT_NE(again.get(), nullptr);
  // The pair {"kelto:id", "1"} is the client's text and must not change the number the store gives
  // the item.
  EXPECT_EQ(idOf(again.get()), idOf(item.get()));
  NamedList replacement(Named{{"service", "third"}});
  ASSERT_EQ(KeltoKeychainItemSetNamedAttributes(item.get(), &replacement.list), errSecSuccess);
  EXPECT_EQ(namedOf(again.get()), (Named{{"service", "third"}}));
  // Replacing the named attribute "service" must leave the service tag alone, as adding it did.
  EXPECT_EQ(dateText(again.get(), kSecServiceItemAttr), "svc");
}

TEST_P(NamedAttributeConformance, SearchMatchesEveryPairExactlyInAddOrder) {
  add("svc", "a", {{"xdg:schema", "s1"}, {"application", "x"}, {"empty", ""}});
  RETURN_IF_NAMED_ATTRIBUTES_REFUSED(last);
  ASSERT_EQ(last, errSecSuccess);
  add("svc", "b", {{"xdg:schema", "s1"}, {"application", "y"}});
  add("other", "c", {{"xdg:schema", "s2"}, {"application", "x"}});
  // An item with no named attributes. It may appear when only tags are asked for, and must stay
  // out whenever a pair is.
  ASSERT_EQ(SecKeychainAddGenericPassword(keychain_, 3, "svc", 1, "d", 1, "x", nullptr), errSecSuccess);
  const SecKeychainAttribute svc = attributeFromText(kSecServiceItemAttr, "svc");
  // Each row has tags and pairs that must all hold, and the accounts in add order. With the
  // service "svc" and application "x", for example, a is left: b has "y", c is of another service
  // and d has no pairs.
  struct Case {
    const char* what;
    std::vector<SecKeychainAttribute> tags;
    Named match;
    std::vector<std::string> accounts;
  } cases[] = {
      {"one pair", {}, {{"xdg:schema", "s1"}}, {"a", "b"}},
      {"two pairs", {}, {{"xdg:schema", "s1"}, {"application", "y"}}, {"b"}},
      {"a pair and a tag", {svc}, {{"application", "x"}}, {"a"}},
      {"only tags", {svc}, {}, {"a", "b", "d"}},
      {"a prefix is not the value", {}, {{"xdg:schema", "s"}}, {}},
      {"a value is not another name's", {}, {{"application", "s1"}}, {}},
      {"an empty value is a value", {}, {{"empty", ""}}, {"a"}},
      {"a name no item has", {}, {{"nobody", "x"}}, {}},
      {"the name's case counts", {}, {{"XDG:schema", "s1"}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search(c.tags, c.match), c.accounts) << c.what;
    // An empty answer counts as right only with a success status; a refused search would also give
    // no accounts.
    EXPECT_EQ(last, errSecSuccess) << c.what;
  }
}

TEST_P(NamedAttributeConformance, SeveralItemsOfOnePairOnlyWhenAllowed) {
  auto first = add("svc", "acct", {{"n", "1"}}, false, "one");
  RETURN_IF_NAMED_ATTRIBUTES_REFUSED(last);
  ASSERT_EQ(last, errSecSuccess);
  // The named attributes differ, but the pair of service and account decides, so without
  // permission the add is a duplicate.
  add("svc", "acct", {{"n", "2"}}, false, "two");
  EXPECT_EQ(last, errSecDuplicateItem);
  auto second = add("svc", "acct", {{"n", "2"}}, true, "two");
  ASSERT_EQ(last, errSecSuccess);
  auto third = add("svc", "acct", {}, true, "three");
  ASSERT_EQ(last, errSecSuccess);
  // Ids grow with each add, so they also say which item of a shared pair is the earliest.
  EXPECT_LT(idOf(first.get()), idOf(second.get()));
  // The ordinary adds keep refusing the pair.
  EXPECT_EQ(SecKeychainAddGenericPassword(keychain_, 3, "svc", 4, "acct", 1, "x", nullptr), errSecDuplicateItem);

  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain_);
  EXPECT_EQ(handle->findGenericPasswordForService("svc", "acct")->contentString(), "one");  // the earliest
  EXPECT_EQ(search({attributeFromText(kSecServiceItemAttr, "svc")}, {}),
            (std::vector<std::string>{"acct", "acct", "acct"}));
  // Every item of the pair may change: its label, its secret.
  EXPECT_EQ(writeAttribute(second.get(), kSecLabelItemAttr, "second"), errSecSuccess);
  // The new secret goes to the item referred to, not to the first one that holds the pair. The
  // lookup after the first item's deletion reads it back as "TWO".
  EXPECT_EQ(SecKeychainItemModifyContent(second.get(), nullptr, 3, "TWO"), errSecSuccess);
  // One added beside may move onto another held pair; an ordinary one may not.
  ASSERT_EQ(SecKeychainAddGenericPassword(keychain_, 5, "other", 4, "acct", 1, "x", nullptr), errSecSuccess);
  // The first item was added without permission to share, and that stays with it: it may not move
  // onto the pair held by other/acct. The third was added with permission and may.
  EXPECT_EQ(writeAttribute(first.get(), kSecServiceItemAttr, "other"), errSecDuplicateItem);
  EXPECT_EQ(writeAttribute(third.get(), kSecServiceItemAttr, "other"), errSecSuccess);
  // The earliest gone, the next is found.
  ASSERT_EQ(SecKeychainItemDelete(first.get()), errSecSuccess);
  // The first item is deleted and the third has moved to "other", which leaves the second as the
  // sole item of svc/acct.
  EXPECT_EQ(handle->findGenericPasswordForService("svc", "acct")->contentString(), "TWO");
  EXPECT_EQ(namedOf(second.get()), (Named{{"n", "2"}}));
}

TEST_P(NamedAttributeConformance, RefusedInputStoresNothing) {
  const std::string longName(256, 'n');
  const std::string longValue(64 * 1024 + 1, 'v');
  // The byte 0xC3 opens a two-byte UTF-8 character, and 0x28 can't be its second byte.
  const std::string notUtf8("\xc3\x28");
  struct Case {
    const char* what;
    Named pairs;
  } cases[] = {
      {"an empty name", {{"", "x"}}},
      {"a name of 256 bytes", {{longName, "x"}}},
      {"a value over 64 KiB", {{"big", longValue}}},
      {"a name that is not UTF-8", {{notUtf8, "x"}}},
      {"a name given twice", {{"twice", "1"}, {"twice", "2"}}},
  };
  // There is no early return for stores without named attributes here: bad input must answer
  // errSecParam on them too, so the arguments are checked before the store says that it does not
  // keep any.
  for (const auto& c : cases) {
    add("svc", c.what, c.pairs);
    EXPECT_EQ(last, errSecParam) << c.what;
    EXPECT_EQ(findRef(keychain_, "svc", c.what), nullptr) << c.what;
  }
  // A list may not promise records it does not have. This one claims one record with no array; the
  // next has a record without a name, and the last one a value of three bytes without the bytes.
  KeltoNamedAttributeList broken{1, nullptr};
  EXPECT_EQ(KeltoKeychainItemCreateWithNamedAttributes(keychain_, nullptr, &broken, 0, nullptr, false, nullptr),
            errSecParam);
  KeltoNamedAttribute noName{nullptr, 0, nullptr};
  KeltoNamedAttributeList withoutName{1, &noName};
  EXPECT_EQ(KeltoKeychainItemCreateWithNamedAttributes(keychain_, nullptr, &withoutName, 0, nullptr, false, nullptr),
            errSecParam);
  KeltoNamedAttribute noBytes{"n", 3, nullptr};
  KeltoNamedAttributeList withoutBytes{1, &noBytes};
  EXPECT_EQ(KeltoKeychainItemCreateWithNamedAttributes(keychain_, nullptr, &withoutBytes, 0, nullptr, false, nullptr),
            errSecParam);

  // A refused set leaves the item's set as it was.
  auto item = add("svc", "kept", {{"n", "1"}});
  RETURN_IF_NAMED_ATTRIBUTES_REFUSED(last);
  ASSERT_EQ(last, errSecSuccess);
  // The first of the two pairs is valid by itself. If it were stored before the repeat is noticed,
  // the item would no longer have its old set.
  NamedList twice(Named{{"a", "1"}, {"a", "2"}});
  EXPECT_EQ(KeltoKeychainItemSetNamedAttributes(item.get(), &twice.list), errSecParam);
  EXPECT_EQ(namedOf(item.get()), (Named{{"n", "1"}}));
  // The search checks its pairs by the same rule as the add: an empty name is an error and not
  // merely a pair that matches nothing.
  EXPECT_EQ(search({}, {{"", "x"}}), std::vector<std::string>{});
  EXPECT_EQ(last, errSecParam);
}

TEST_P(NamedAttributeConformance, LockedKeychainRefusesTheNamedCalls) {
  auto item = add("svc", "acct", {{"n", "1"}});
  RETURN_IF_NAMED_ATTRIBUTES_REFUSED(last);
  ASSERT_EQ(last, errSecSuccess);
  ASSERT_EQ(SecKeychainLock(keychain_), errSecSuccess);
  KeltoNamedAttributeList* list = nullptr;
  EXPECT_EQ(KeltoKeychainItemCopyNamedAttributes(item.get(), &list), errSecInteractionNotAllowed);
  EXPECT_EQ(list, nullptr);
  // The whole item's read too, with nothing handed out.
  EXPECT_EQ(readWhole(item.get(), {kSecServiceItemAttr}, true).status, errSecInteractionNotAllowed);
  EXPECT_EQ(readWhole(item.get(), {}, false).status, errSecInteractionNotAllowed);
  NamedList other(Named{{"n", "2"}});
  EXPECT_EQ(KeltoKeychainItemSetNamedAttributes(item.get(), &other.list), errSecInteractionNotAllowed);
  SecKeychainAttribute label = attributeFromText(kSecLabelItemAttr, "L");
  const SecKeychainAttributeList labelList = attributeListOf(std::span(&label, 1));
  // A label, a new set and a new secret in one refused call; after the unlock the item must show
  // none of the three.
  EXPECT_EQ(KeltoKeychainItemModifyAttributesNamedAndData(item.get(), &labelList, &other.list, 1, "x"),
            errSecInteractionNotAllowed);
  EXPECT_EQ(search({}, {{"n", "1"}}), std::vector<std::string>{});
  EXPECT_EQ(last, errSecInteractionNotAllowed);
  // An add to a locked keychain is refused as locked, although the pair is free and the input is
  // valid.
  add("svc", "b", {{"n", "1"}});
  EXPECT_EQ(last, errSecInteractionNotAllowed);
  ASSERT_EQ(SecKeychainUnlock(keychain_, static_cast<UInt32>(std::strlen(kPassword)), kPassword, true), errSecSuccess);
  EXPECT_EQ(namedOf(item.get()), (Named{{"n", "1"}}));
  const WholeRead after = readWhole(item.get(), {kSecLabelItemAttr}, true);
  // The label was never written and reads as empty, so the refused "L" left no trace.
  EXPECT_EQ(after.values, std::vector<std::string>{""});
  EXPECT_EQ(after.secret, "s");
}

// Ids and the change stamp hold for every store, with or without named attributes.
TEST_P(StoreConformance, ItemIdsAreStableAndFindTheirItem) {
  KeltoRef<SecKeychainItemRef> one, two;
  ASSERT_EQ(SecKeychainAddGenericPassword(keychain_, 3, "svc", 3, "one", 1, "1", one.out()), errSecSuccess);
  ASSERT_EQ(SecKeychainAddGenericPassword(keychain_, 3, "svc", 3, "two", 1, "2", two.out()), errSecSuccess);
  const std::uint64_t id = idOf(two.get());
  // Zero stands for no item, and looking it up below finds nothing.
  EXPECT_NE(id, 0u);
  EXPECT_NE(idOf(one.get()), id);
  KeltoRef<SecKeychainItemRef> found;
  ASSERT_EQ(KeltoKeychainItemCopyById(keychain_, id, found.out()), errSecSuccess);
  EXPECT_EQ(dateText(found.get(), kSecAccountItemAttr), "two");
  EXPECT_EQ(idOf(found.get()), id);
  ASSERT_EQ(SecKeychainItemDelete(two.get()), errSecSuccess);
  EXPECT_EQ(KeltoKeychainItemCopyById(keychain_, id, found.out()), errSecItemNotFound);
  // The holder was filled by the lookup before. A failed lookup must leave it empty, or the caller
  // would go on with the old item.
  EXPECT_EQ(found.get(), nullptr);
  EXPECT_EQ(KeltoKeychainItemCopyById(keychain_, 0, found.out()), errSecItemNotFound);
  // A new item never takes a number given before.
  KeltoRef<SecKeychainItemRef> three;
  ASSERT_EQ(SecKeychainAddGenericPassword(keychain_, 3, "svc", 5, "three", 1, "3", three.out()), errSecSuccess);
  // The item deleted had the highest number so far. A store that gave out the highest number
  // present plus one would hand that number out again, and an old id would then lead to a new
  // item.
  EXPECT_GT(idOf(three.get()), id);
  std::uint64_t ignored = 0;
  EXPECT_EQ(KeltoKeychainItemGetId(nullptr, &ignored), errSecInvalidItemRef);
  EXPECT_EQ(KeltoKeychainItemGetId(three.get(), nullptr), errSecParam);
}

TEST_P(StoreConformance, ChangeStampMovesOnEveryChangeOnly) {
  std::uint64_t stamp = 0;
  OSStatus status = KeltoKeychainGetChangeStamp(keychain_, &stamp);
  if (status == errSecUnimplemented) return;  // a store that keeps none says so
  ASSERT_EQ(status, errSecSuccess);
  KeltoRef<SecKeychainItemRef> item;
  // Compares the stamp with the last one seen and then keeps the new one, so each check covers
  // just what happened since the check before it. It asks whether the stamp differs, not whether
  // it grew.
  auto moved = [&](const char* what) {
    std::uint64_t now = 0;
    EXPECT_EQ(KeltoKeychainGetChangeStamp(keychain_, &now), errSecSuccess) << what;
    const bool changed = now != stamp;
    stamp = now;
    return changed;
  };
  ASSERT_EQ(SecKeychainAddGenericPassword(keychain_, 3, "svc", 4, "acct", 1, "x", item.out()), errSecSuccess);
  EXPECT_TRUE(moved("add"));
  EXPECT_EQ(dateText(item.get(), kSecAccountItemAttr), "acct");
  EXPECT_NE(KeltoRef<SecKeychainItemRef>(findRef(keychain_, "svc", "acct")).get(), nullptr);
  // Reading an attribute and looking the item up are not changes. A stamp that moved here would
  // make a client that watches it reload for nothing.
  EXPECT_FALSE(moved("reads"));
  ASSERT_EQ(writeAttribute(item.get(), kSecLabelItemAttr, "l"), errSecSuccess);
  EXPECT_TRUE(moved("attribute change"));
  ASSERT_EQ(SecKeychainItemModifyContent(item.get(), nullptr, 1, "y"), errSecSuccess);
  EXPECT_TRUE(moved("secret change"));
  const auto length = static_cast<UInt32>(std::strlen(kPassword));
  ASSERT_EQ(SecKeychainChangePassword(keychain_, length, kPassword, 3, "new"), errSecSuccess);
  EXPECT_TRUE(moved("password change"));
  ASSERT_EQ(SecKeychainChangePassword(keychain_, 3, "new", length, kPassword), errSecSuccess);
  // The result is not checked; the call takes over the present stamp as the new starting point.
  moved("password changed back");
  ASSERT_EQ(SecKeychainLock(keychain_), errSecSuccess);
  // The stamp taken here is the one the deletion is measured against, so it has to be read after
  // the password changes above.
  ASSERT_EQ(KeltoKeychainGetChangeStamp(keychain_, &stamp), errSecSuccess);  // read while locked
  ASSERT_EQ(SecKeychainUnlock(keychain_, length, kPassword, true), errSecSuccess);
  ASSERT_EQ(SecKeychainItemDelete(item.get()), errSecSuccess);
  EXPECT_TRUE(moved("delete"));
}

// Writer threads change label and secret together while the reader takes
// both in one call: every read shows one change, never the label of one with
// the secret of the next. (Processes writing at once: the file and
// PostgreSQL stores' own tests.)
TEST_P(StoreConformance, ReadOfLabelAndSecretIsOneChange) {
  // The Secret Service answers attributes and secret by separate calls, with
  // no transaction: there the reads only have to keep working.
  const bool oneState = GetParam().name != "secret_service";
  using namespace kelto::testing;
  KeltoRef<SecKeychainItemRef> item;
  ASSERT_EQ(SecKeychainAddGenericPassword(keychain_, 3, "one", 5, "state", 2, "s0", item.out()), errSecSuccess);
  // The item starts with a secret and no label. Writing version 0 before the threads start gives
  // the first read a label and a secret that belong together.
  ASSERT_EQ(writeVersion(item.get(), 0), errSecSuccess);
  std::atomic<bool> stop{false};
  // Both writers draw their version from this counter, so no two changes carry the same number. It
  // starts at 1 because version 0 is already written.
  std::atomic<std::uint64_t> next{1};
  std::atomic<int> writeFailures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&] {
      while (!stop) {
        if (writeVersion(item.get(), next++) != errSecSuccess) ++writeFailures;
        // Room for the reader: a store's lock need not be fair.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  std::uint64_t reads = 0, torn = 0, failed = 0;
  std::string example;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) {
    // Both ways of asking for attributes and secret in one call are tried in turn, as a store
    // might serve them by different code.
    for (PairCall call : {PairCall::AttributesAndData, PairCall::Content}) {
      PairRead read = readLabelAndSecret(item.get(), call);
      ++reads;
      if (read.status != errSecSuccess) {
        ++failed;
      } else if (!read.together()) {
        // The first mixed read is kept for the message; later ones are only counted.
        if (torn++ == 0) example = read.label + " with " + read.secret;
      }
    }
  }
  // The threads use this function's variables and must be joined before it returns: destroying a
  // std::thread that is still joinable ends the program. For that reason nothing between their
  // start and the join is an ASSERT, which would return early.
  stop = true;
  for (auto& w : writers) w.join();
  // The counter holds the next number to use, so one less is the number of versions drawn by the
  // writers: a counter at 501 means 500.
  std::cout << reads << " reads against " << next - 1 << " changes\n";
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(writeFailures, 0);
  if (oneState) {
    EXPECT_EQ(torn, 0u) << "of " << reads << " reads, " << torn << " paired two changes, first " << example;
  }
}

TEST_P(StoreConformance, SetGenericPasswordAddsOrReplacesInOneCall) {
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain_);
  const SecKeychainAttribute label[] = {attributeFromText(kSecLabelItemAttr, "first label"),
                                        attributeFromText(kSecCommentItemAttr, "kept comment")};
  auto added = handle->setGenericPassword(bytesOf("one"), "set.example", "alice", label);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->contentString(), "one");
  EXPECT_EQ(added->label(), "first label");
  SecKeychainItemRef ref = findRef(keychain_, "set.example", "alice");
  ASSERT_NE(ref, nullptr);
  // The call that adds the item sets both dates to one moment, as an ordinary add does.
  EXPECT_EQ(dateText(ref, kSecCreationDateItemAttr), dateText(ref, kSecModDateItemAttr));
  // Old dates are put in place so that the second call can be judged. Everything here may run
  // within one second, and dates of today could not show which one moved. The modification date
  // goes last because writing the creation date moves it.
  ASSERT_EQ(writeAttribute(ref, kSecCreationDateItemAttr, "20120229103000Z"), errSecSuccess);
  ASSERT_EQ(writeAttribute(ref, kSecModDateItemAttr, "20130101000000Z"), errSecSuccess);

  // The second call replaces the secret and the records it gives; the
  // creation date and every other attribute stay, the modification date moves.
  const SecKeychainAttribute relabel[] = {attributeFromText(kSecLabelItemAttr, "second label")};
  auto replaced = handle->setGenericPassword(bytesOf("two"), "set.example", "alice", relabel);
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(replaced->contentString(), "two");
  EXPECT_EQ(replaced->label(), "second label");
  EXPECT_EQ(replaced->comment(), "kept comment");
  EXPECT_EQ(dateText(ref, kSecCreationDateItemAttr), "20120229103000Z");
  EXPECT_GT(dateText(ref, kSecModDateItemAttr), "20130101000000Z");
  EXPECT_EQ(added->contentString(), "two");  // the same item, not a new one
  auto all = handle->findGenericPasswordsForService("set.example");
  ASSERT_TRUE(all.has_value());
  // The count shows that the second call replaced the item and did not add another one beside it.
  EXPECT_EQ(all->size(), 1u);
  CFRelease(ref);

  // Another account of the service is another item; the text form cuts at a zero byte.
  auto bob = handle->setGenericUTF8Password(std::string_view("bob\0tail", 8), "set.example", "bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->contentString(), "bob");
  EXPECT_EQ(handle->findGenericPasswordsForService("set.example")->size(), 2u);
}

TEST_P(StoreConformance, SetGenericPasswordRefusalsChangeNothing) {
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain_);
  ASSERT_NE(handle->addGenericUTF8Password("old", "refused", "a"), nullptr);
  // Service and account are already arguments of the call, so a list that names them again could
  // contradict them and is refused, whatever value it gives.
  const struct {
    const char* what;
    SecKeychainAttribute record;
    OSStatus expected;
  } cases[] = {
      {"the list names the service", attributeFromText(kSecServiceItemAttr, "other"), errSecParam},
      {"the list names the account", attributeFromText(kSecAccountItemAttr, "b"), errSecParam},
      {"a tag outside the schema", attributeFromText(fourCharCode("zzzz"), "x"), errSecNoSuchAttr},
      {"a record without bytes", SecKeychainAttribute{kSecLabelItemAttr, 3, nullptr}, errSecParam},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The list's field is not const, so the record of the constant table has to be cast to go in.
    SecKeychainAttributeList list{1, const_cast<SecKeychainAttribute*>(&c.record)};
    SecKeychainItemRef ref = reinterpret_cast<SecKeychainItemRef>(&list);  // must be cleared
    EXPECT_EQ(KeltoKeychainSetGenericPassword(keychain_, 7, "refused", 1, "a", 3, "new", &list, &ref), c.expected);
    EXPECT_EQ(ref, nullptr);
    EXPECT_EQ(KeltoLastStatus(), c.expected);
    // Read after each refusal: the secret in the call was valid, so a store that wrote it before
    // looking at the list would show "new".
    EXPECT_EQ(handle->findGenericPasswordForService("refused", "a")->contentString(), "old");
  }
  // Three bytes are announced and none given. The item exists, so a call that went ahead would
  // replace its secret.
  EXPECT_EQ(KeltoKeychainSetGenericPassword(keychain_, 7, "refused", 1, "a", 3, nullptr, nullptr, nullptr),
            errSecParam);

  ASSERT_EQ(SecKeychainLock(keychain_), errSecSuccess);
  // The pair exists in this call and is new in the next one, so both the replacing and the adding
  // path are refused while the keychain is locked.
  EXPECT_EQ(KeltoKeychainSetGenericPassword(keychain_, 7, "refused", 1, "a", 3, "new", nullptr, nullptr),
            errSecInteractionNotAllowed);
  EXPECT_EQ(handle->setGenericUTF8Password("new", "refused", "b"), nullptr);
  EXPECT_EQ(KeltoLastStatus(), errSecInteractionNotAllowed);
  ASSERT_EQ(SecKeychainUnlock(keychain_, static_cast<UInt32>(std::strlen(kPassword)), kPassword, true), errSecSuccess);
  EXPECT_EQ(handle->findGenericPasswordForService("refused", "a")->contentString(), "old");
  EXPECT_EQ(handle->findGenericPasswordForService("refused", "b"), nullptr);
}

TEST_P(StoreConformance, WritesThatAnswerSayWhetherTheKeychainTookThem) {
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain_);
  auto item = handle->addGenericUTF8Password("p", "answers", "a");
  ASSERT_NE(item, nullptr);
  ASSERT_NE(handle->addGenericUTF8Password("p", "answers", "b"), nullptr);
  // These calls answer true or false where the setters used elsewhere answer nothing. After a
  // false, KeltoLastStatus gives the reason.
  EXPECT_TRUE(item->writeContentString("q"));
  EXPECT_EQ(item->contentString(), "q");
  EXPECT_TRUE(item->writeAttribute(kSecLabelItemAttr, "label"));
  EXPECT_EQ(item->label(), "label");
  const Bytes generic{0x00, 0xff};
  EXPECT_TRUE(item->writeAttribute(kSecGenericItemAttr, std::span<const std::uint8_t>(generic)));
  EXPECT_EQ(item->genericAttribute(), generic);
  EXPECT_TRUE(item->writePasswordValid(true));
  EXPECT_TRUE(item->isValidPassword());
  // Refused: onto another item's identity, outside the schema.
  EXPECT_FALSE(item->writeAttribute(kSecAccountItemAttr, "b"));
  EXPECT_EQ(KeltoLastStatus(), errSecDuplicateItem);
  EXPECT_FALSE(item->writeAttribute(fourCharCode("zzzz"), "x"));
  EXPECT_EQ(KeltoLastStatus(), errSecNoSuchAttr);

  // A locked keychain: the deletion fails and the item can be deleted later.
  ASSERT_EQ(SecKeychainLock(keychain_), errSecSuccess);
  EXPECT_FALSE(item->writeContentString("r"));
  EXPECT_EQ(KeltoLastStatus(), errSecInteractionNotAllowed);
  // A failed removal must not mark the object as deleted. After the unlock it still reads its
  // secret, and the same object can then be removed.
  EXPECT_FALSE(item->removeFromKeychain());
  ASSERT_EQ(SecKeychainUnlock(keychain_, static_cast<UInt32>(std::strlen(kPassword)), kPassword, true), errSecSuccess);
  EXPECT_EQ(item->contentString(), "q");
  EXPECT_TRUE(item->removeFromKeychain());
  EXPECT_EQ(handle->findGenericPasswordForService("answers", "a"), nullptr);
  // Deleted: every answering write is no, without a call.
  EXPECT_FALSE(item->removeFromKeychain());
  EXPECT_FALSE(item->writeContentString("s"));
}

// ---- Listing with attributes ----------------------------------------------------

namespace {

// What a search with attributes handed out: per item its account, the values
// of the tags asked (after the account) and its named attributes, or its
// status; and how the search began and ended.
struct Listed {
  std::string account;
  OSStatus status = errSecSuccess;
  std::vector<std::string> values;
  NamedPairs named;
};
// When the search could not be made, created holds the reason, ended is still success and there
// are no items. A listing that ran to its end has ended at errSecItemNotFound, so cases check
// both.
struct Listing {
  OSStatus created = errSecSuccess, ended = errSecSuccess;
  std::vector<Listed> items;
  std::vector<std::string> accounts() const {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.account);
    return out;
  }
};

// Lists with 'acct' and then `tags` read. `between`, when given, runs after
// the search is made and before its first item is taken.
Listing listWithAttributes(SecKeychainRef keychain, const std::vector<SecKeychainAttribute>& query,
                           std::vector<UInt32> tags, const KeltoNamedAttributeList* match = nullptr,
                           const std::function<void()>& between = nullptr) {
  Listing listing;
  // The account goes first, so value 0 names the item and the values after it line up with the
  // tags the caller gave. This comes before the info structure is filled, because the insert may
  // move the array it points to.
  tags.insert(tags.begin(), kSecAccountItemAttr);
  std::vector<UInt32> formats(tags.size(), 0);
  SecKeychainAttributeInfo info{static_cast<UInt32>(tags.size()), tags.data(), formats.data()};
  SecKeychainAttributeList list = attributeListOf(query);
  KeltoRef<SecKeychainSearchRef> search;
  listing.created = KeltoKeychainSearchCreateWithAttributes(keychain, &list, match, &info, search.out());
  if (listing.created != errSecSuccess) return listing;
  if (between) between();
  for (;;) {
    KeltoRef<SecKeychainItemRef> item;
    Listed listed;
    SecKeychainAttributeList* values = nullptr;
    KeltoNamedAttributeList* named = nullptr;
    // Two statuses come back: the returned one is about the step and ends the loop, the other is
    // about this one item. An item may therefore be listed with a status and without values, which
    // is why both lists are checked for null.
    listing.ended = KeltoKeychainSearchCopyNextWithAttributes(search.get(), item.out(), &listed.status, &values, &named);
    if (listing.ended != errSecSuccess) break;
    EXPECT_NE(item.get(), nullptr);
    if (values != nullptr) {
      EXPECT_EQ(values->count, tags.size());
      for (UInt32 i = 0; i < values->count; ++i) {
        // The records must come in the order of the tags asked, even where an item has nothing for
        // a tag.
        EXPECT_EQ(values->attr[i].tag, tags[i]);
        std::string value(static_cast<const char*>(values->attr[i].data), values->attr[i].length);
        if (i == 0) listed.account = value;
        else listed.values.push_back(value);
      }
      SecKeychainItemFreeAttributesAndData(values, nullptr);
    }
    if (named != nullptr) {
      for (UInt32 i = 0; i < named->count; ++i)
        listed.named.emplace_back(named->attributes[i].name, std::string(static_cast<const char*>(named->attributes[i].value),
                                                                         named->attributes[i].length));
      KeltoNamedAttributeListFree(named);
    }
    listing.items.push_back(std::move(listed));
  }
  return listing;
}

// Names from first up to but not including end. The numbers start at 100 so that all names have
// the same width: accountsFrom(0, 3) gives a100, a101 and a102.
std::vector<std::string> accountsFrom(int first, int end) {
  std::vector<std::string> out;
  for (int i = first; i < end; ++i) out.push_back("a" + std::to_string(100 + i));
  return out;
}

}  // namespace

TEST_P(StoreConformance, ListingReadsEveryItemWithItsPage) {
  // More items than a first page, with labels; others of another service.
  for (int i = 0; i < 40; ++i) {
    const std::string account = "a" + std::to_string(100 + i), label = "label " + account;
    SecKeychainAttribute records[] = {attributeFromText(kSecServiceItemAttr, "list"),
                                      attributeFromText(kSecAccountItemAttr, account),
                                      attributeFromText(kSecLabelItemAttr, label)};
    SecKeychainAttributeList list = attributeListOf(records);
    ASSERT_EQ(SecKeychainItemCreateFromContent(kSecGenericPasswordItemClass, &list, 1, "s", keychain_, nullptr, nullptr),
              errSecSuccess);
  }
  ASSERT_EQ(SecKeychainAddGenericPassword(keychain_, 5, "other", 5, "z-one", 1, "s", nullptr), errSecSuccess);
  const std::vector<SecKeychainAttribute> ofList = {attributeFromText(kSecServiceItemAttr, "list")};

  // The comment is asked for though no item has one: it must come as an empty value in its place,
  // not be left out, or the values would no longer line up with the tags.
  Listing listing = listWithAttributes(keychain_, ofList, {kSecLabelItemAttr, kSecCommentItemAttr});
  ASSERT_EQ(listing.created, errSecSuccess);
  EXPECT_EQ(listing.ended, errSecItemNotFound);
  EXPECT_EQ(listing.accounts(), accountsFrom(0, 40));
  for (const auto& item : listing.items) {
    EXPECT_EQ(item.status, errSecSuccess) << item.account;
    EXPECT_EQ(item.values, (std::vector<std::string>{"label " + item.account, ""})) << item.account;
    EXPECT_EQ(item.named, NamedPairs{}) << item.account;
  }
  // No records: every item, the other service's too; a contradictory query: none.
  EXPECT_EQ(listWithAttributes(keychain_, {}, {}).items.size(), 41u);
  const std::vector<SecKeychainAttribute> contradictory = {attributeFromText(kSecServiceItemAttr, "list"),
                                                           attributeFromText(kSecServiceItemAttr, "other")};
  // The search is made without an error and ends at once; a query that can't match is not a wrong
  // query.
  listing = listWithAttributes(keychain_, contradictory, {});
  EXPECT_EQ(listing.created, errSecSuccess);
  EXPECT_EQ(listing.items.size(), 0u);

  // An item deleted after the search was made, before its page was read,
  // is left out; no other is.
  listing = listWithAttributes(keychain_, ofList, {kSecLabelItemAttr}, nullptr, [&] {
    KeltoRef<SecKeychainItemRef> gone(findRef(keychain_, "list", "a130"));
    ASSERT_EQ(SecKeychainItemDelete(gone.get()), errSecSuccess);
  });
  // The item deleted is number 30, so the listing must run from a100 to a129 and go on with a131
  // to a139, 39 in all. An item skipped or repeated where pages meet would show as well.
  std::vector<std::string> expected = accountsFrom(0, 30), rest = accountsFrom(31, 40);
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(listing.accounts(), expected);
  EXPECT_EQ(listing.ended, errSecItemNotFound);
}

TEST_P(StoreConformance, ListingRefusesWhatItCannotDo) {
  ASSERT_EQ(SecKeychainAddGenericPassword(keychain_, 3, "svc", 1, "a", 1, "s", nullptr), errSecSuccess);
  UInt32 outside[] = {0x6e6f7065}, formats[] = {0};
  SecKeychainAttributeInfo badTag{1, outside, formats};
  // One tag is announced and no array given.
  SecKeychainAttributeInfo noTags{1, nullptr, formats};
  SecKeychainSearchRef search = nullptr;
  struct Case {
    const char* what;
    const SecKeychainAttributeInfo* read;
    SecKeychainSearchRef* out;
    OSStatus expected;
  } cases[] = {
      {"a tag outside the schema", &badTag, &search, errSecNoSuchAttr},
      {"a count without tags", &noTags, &search, errSecParam},
      {"no place for the search", nullptr, nullptr, errSecParam},
  };
  for (const auto& c : cases) {
    // In the third row the null list of tags is allowed, as the search made below shows; what is
    // refused there is the missing place for the search.
    EXPECT_EQ(KeltoKeychainSearchCreateWithAttributes(keychain_, nullptr, nullptr, c.read, c.out), c.expected) << c.what;
    EXPECT_EQ(search, nullptr) << c.what;
  }
  // Nothing to read: the items come with no records; the plain step takes them too.
  KeltoRef<SecKeychainSearchRef> reading;
  ASSERT_EQ(KeltoKeychainSearchCreateWithAttributes(keychain_, nullptr, nullptr, nullptr, reading.out()), errSecSuccess);
  KeltoRef<SecKeychainItemRef> item;
  OSStatus itemStatus = errSecIO;
  SecKeychainAttributeList* values = nullptr;
  // This refused call must not use up an item: the keychain holds one, and the plain step that
  // follows still has to get it.
  EXPECT_EQ(KeltoKeychainSearchCopyNextWithAttributes(reading.get(), item.out(), nullptr, &values, nullptr),
            errSecParam);  // no place for the item's status
  ASSERT_EQ(SecKeychainSearchCopyNext(reading.get(), item.out()), errSecSuccess);
  EXPECT_EQ(dateText(item.get(), kSecAccountItemAttr), "a");
  // The plain step took the one item, so both kinds of step move the same cursor and this one
  // finds the end.
  EXPECT_EQ(KeltoKeychainSearchCopyNextWithAttributes(reading.get(), item.out(), &itemStatus, &values, nullptr),
            errSecItemNotFound);
  EXPECT_EQ(values, nullptr);
  // A plain search read nothing to hand out.
  KeltoRef<SecKeychainSearchRef> plain;
  ASSERT_EQ(SecKeychainSearchCreateFromAttributes(keychain_, kSecGenericPasswordItemClass, nullptr, plain.out()),
            errSecSuccess);
  EXPECT_EQ(KeltoKeychainSearchCopyNextWithAttributes(plain.get(), item.out(), &itemStatus, &values, nullptr),
            errSecParam);
  // The holder had an item from the step before; the refusal leaves it empty.
  EXPECT_EQ(item.get(), nullptr);
  EXPECT_EQ(KeltoKeychainSearchCopyNextWithAttributes(nullptr, item.out(), &itemStatus, &values, nullptr),
            errSecInvalidSearchRef);
  // A locked keychain answers at the search's creation.
  ASSERT_EQ(SecKeychainLock(keychain_), errSecSuccess);
  // The case ends with the keychain locked, and TearDown unlocks it.
  EXPECT_EQ(listWithAttributes(keychain_, {}, {}).created, errSecInteractionNotAllowed);
}

TEST_P(StoreConformance, ListingShowsEachItemAsTheSearchFoundIt) {
  // Stores whose searches and reads are apart (the Secret Service) only
  // have to keep listing.
  const bool onePage = GetParam().name == "memory" || GetParam().name == "file" || GetParam().name == "postgresql";
  using namespace kelto::testing;
  ASSERT_EQ(addListedItems(keychain_, 12), errSecSuccess);
  std::vector<KeltoRef<SecKeychainItemRef>> items;
  // The references are collected before the writers start. Later an item may be under the other
  // service, and a lookup by kListedIn would miss it.
  for (int i = 0; i < 12; ++i) items.emplace_back(findRef(keychain_, kListedIn, "m" + std::to_string(i)));
  std::atomic<bool> stop{false};
  std::atomic<int> writeFailures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      // The items start under kListedIn, so the first round moves them out and the next one back
      // in.
      for (bool out = true; !stop; out = !out)
        for (int i = w; i < 12 && !stop; i += 2) {
          if (moveListedItem(items[static_cast<std::size_t>(i)].get(), out ? kListedOut : kListedIn) != errSecSuccess)
            ++writeFailures;
          // Room for the reader: a store's lock need not be fair.
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
  std::uint64_t listings = 0, listed = 0, torn = 0, failed = 0;
  std::string example;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) {
    ListingRead read = listMovedItems(keychain_);
    ++listings;
    listed += read.items;
    if (read.status != errSecSuccess) ++failed;
    // The example is taken before the count is raised, so it is the first one found.
    if (read.torn != 0 && torn == 0) example = read.firstTorn;
    torn += read.torn;
  }
  // As in ReadOfLabelAndSecretIsOneChange, the threads are joined before any check that could
  // leave the function, and the failure count is final once they are done.
  stop = true;
  for (auto& w : writers) w.join();
  std::cout << listings << " listings (" << listed << " items) against 2 writer threads\n";
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(writeFailures, 0);
  if (onePage) {
    EXPECT_EQ(torn, 0u) << "of " << listed << " items listed, " << torn << " not as found, first " << example;
  }
}

TEST_P(NamedAttributeConformance, ListingCarriesNamedAttributesAndMatchesThem) {
  add("svc", "a", {{"application", "x"}, {"uri", std::string("\x00\xff", 2)}});
  RETURN_IF_NAMED_ATTRIBUTES_REFUSED(last);
  ASSERT_EQ(last, errSecSuccess);
  add("svc", "b", {{"application", "y"}});
  add("other", "c", {{"application", "x"}});
  ASSERT_EQ(SecKeychainAddGenericPassword(keychain_, 3, "svc", 1, "d", 1, "s", nullptr), errSecSuccess);

  // No tags are asked for, so just the account is read, and the named attributes come with the
  // items all the same.
  Listing listing = listWithAttributes(keychain_, {attributeFromText(kSecServiceItemAttr, "svc")}, {});
  ASSERT_EQ(listing.created, errSecSuccess);
  ASSERT_EQ(listing.accounts(), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(listing.items[0].named, (Named{{"application", "x"}, {"uri", std::string("\x00\xff", 2)}}));
  EXPECT_EQ(listing.items[1].named, (Named{{"application", "y"}}));
  // An item without named attributes is listed with an empty set and keeps its place.
  EXPECT_EQ(listing.items[2].named, Named{});
  // With pairs to match: the items holding them, with all of theirs.
  NamedList x(Named{{"application", "x"}});
  listing = listWithAttributes(keychain_, {}, {}, &x.list);
  ASSERT_EQ(listing.accounts(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(listing.items[1].named, (Named{{"application", "x"}}));
  NamedList bad(Named{{"", "x"}});
  // The bad pair is refused when the search is made, before any item could be taken.
  EXPECT_EQ(listWithAttributes(keychain_, {}, {}, &bad.list).created, errSecParam);
}

TEST_P(NamedAttributeConformance, WholeItemReadGivesTagsNamedAttributesAndSecret) {
  const std::string binary("\x00\xff", 2);
  auto item = add("svc", "acct", {{"application", "x"}, {"uri", binary}}, false, "the secret");
  RETURN_IF_NAMED_ATTRIBUTES_REFUSED(last);
  ASSERT_EQ(last, errSecSuccess);
  ASSERT_EQ(SecKeychainAddGenericPassword(keychain_, 3, "svc", 5, "plain", 1, "p", nullptr), errSecSuccess);

  WholeRead read = readWhole(item.get(), {kSecAccountItemAttr, kSecLabelItemAttr, kSecServiceItemAttr}, true);
  ASSERT_EQ(read.status, errSecSuccess);
  // The values follow the order of the tags asked, and the label that was never written holds its
  // place as an empty text.
  EXPECT_EQ(read.values, (std::vector<std::string>{"acct", "", "svc"}));
  EXPECT_EQ(read.named, (Named{{"application", "x"}, {"uri", binary}}));
  EXPECT_EQ(read.secret, "the secret");
  // No secret asked, no tags asked, an item with no named attributes.
  read = readWhole(item.get(), {kSecServiceItemAttr}, false);
  ASSERT_EQ(read.status, errSecSuccess);
  EXPECT_EQ(read.values, std::vector<std::string>{"svc"});
  EXPECT_EQ(read.named.size(), 2u);
  KeltoNamedAttributeList* named = nullptr;
  // Without tags neither an info structure nor a list is needed; the place for the named
  // attributes is the one that must be given.
  ASSERT_EQ(KeltoKeychainItemCopyAttributesNamedAndData(item.get(), nullptr, nullptr, &named, nullptr, nullptr),
            errSecSuccess);
  EXPECT_EQ(named->count, 2u);
  KeltoNamedAttributeListFree(named);
  KeltoRef<SecKeychainItemRef> plain(findRef(keychain_, "svc", "plain"));
  read = readWhole(plain.get(), {kSecAccountItemAttr}, true);
  EXPECT_EQ(read.status, errSecSuccess);
  EXPECT_EQ(read.named, Named{});
  EXPECT_EQ(read.secret, "p");

  // The handle's item reads the same through it.
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(keychain_);
  auto items = handle->findGenericPasswordsMatchingAttributes(nullptr, 0);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  const SecKeychainAttrType tags[] = {kSecAccountItemAttr};
  // The first item in add order is svc/acct, the one with named attributes and the longer secret.
  auto contents = items->front()->contents(tags, true);
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->values, std::vector<Bytes>{bytesOf("acct")});
  ASSERT_EQ(contents->named.size(), 2u);
  // The pairs are in name order, so "uri" comes after "application".
  EXPECT_EQ(contents->named[1].first, "uri");
  EXPECT_EQ(contents->named[1].second, bytesOf(binary));
  EXPECT_EQ(contents->secret, bytesOf("the secret"));
  // A secret that was not asked for is absent, which differs from an empty one.
  EXPECT_FALSE(items->front()->contents(tags, false)->secret);
}

TEST_P(NamedAttributeConformance, WholeItemReadRefusals) {
  auto item = add("svc", "acct", {{"n", "1"}});
  RETURN_IF_NAMED_ATTRIBUTES_REFUSED(last);
  ASSERT_EQ(last, errSecSuccess);
  UInt32 tag = kSecServiceItemAttr, format = 0;
  SecKeychainAttributeInfo info{1, &tag, &format};
  SecKeychainAttributeList* list = nullptr;
  KeltoNamedAttributeList* named = nullptr;
  UInt32 length = 0;
  void* data = nullptr;
  // Arguments: no place for the named attributes, a length without its data,
  // tags with no list to take them, a tag outside the schema, no item.
  EXPECT_EQ(KeltoKeychainItemCopyAttributesNamedAndData(item.get(), &info, &list, nullptr, &length, &data),
            errSecParam);
  EXPECT_EQ(KeltoKeychainItemCopyAttributesNamedAndData(item.get(), &info, &list, &named, &length, nullptr),
            errSecParam);
  EXPECT_EQ(KeltoKeychainItemCopyAttributesNamedAndData(item.get(), &info, nullptr, &named, nullptr, nullptr),
            errSecParam);
  // None of the three refused calls may have handed out a list that nobody would free.
  EXPECT_EQ(named, nullptr);
  EXPECT_EQ(readWhole(item.get(), {kSecServiceItemAttr, 0x7a7a7a7a}, true).status, errSecNoSuchAttr);
  EXPECT_EQ(KeltoKeychainItemCopyAttributesNamedAndData(nullptr, &info, &list, &named, &length, &data),
            errSecInvalidItemRef);
  // The refusals were about the arguments; the same item still answers a proper call.
  EXPECT_EQ(readWhole(item.get(), {kSecServiceItemAttr}, true).named, (Named{{"n", "1"}}));
  // Gone: refused, with or without anything asked.
  KeltoRef<SecKeychainItemRef> same(findRef(keychain_, "svc", "acct"));
  // Deleted through another reference, so the one in item learns of it by asking the keychain.
  ASSERT_EQ(SecKeychainItemDelete(same.get()), errSecSuccess);
  EXPECT_EQ(readWhole(item.get(), {kSecServiceItemAttr}, true).status, errSecInvalidItemRef);
  EXPECT_EQ(readWhole(item.get(), {}, false).status, errSecInvalidItemRef);
  const SecKeychainAttrType tags[] = {kSecServiceItemAttr};
  KeltoUtilitiesKeychainItem wrapped(item.get(), kSecGenericPasswordItemClass, nullptr);
  EXPECT_FALSE(wrapped.contents(tags, true));
  EXPECT_EQ(KeltoLastStatus(), errSecInvalidItemRef);
}

namespace {
// One KeltoKeychainItemModifyAttributesNamedAndData: the tag records, the
// named attributes (none given: kept) and the secret (none given: kept).
OSStatus writeWhole(SecKeychainItemRef item, std::vector<SecKeychainAttribute> tags,
                    const std::optional<NamedPairs>& named, const std::optional<std::string>& secret) {
  // Keeps apart what is left alone and what is emptied. No value passes a null pointer and keeps
  // what the item has; an empty set passes a list with a count of 0 and clears it. An empty secret
  // passes a pointer that is not null with length 0 and is stored as empty.
  const SecKeychainAttributeList tagList = attributeListOf(tags);
  // The list is built inside the optional because NamedList can be neither copied nor moved.
  std::optional<NamedList> list;
  if (named) list.emplace(*named);
  return KeltoKeychainItemModifyAttributesNamedAndData(item, tags.empty() ? nullptr : &tagList,
                                                       list ? &list->list : nullptr,
                                                       secret ? static_cast<UInt32>(secret->size()) : 0,
                                                       secret ? secret->data() : nullptr);
}
// The order fixes what the cases expect in values: service, account, label.
const std::vector<UInt32> kWholeTags = {kSecServiceItemAttr, kSecAccountItemAttr, kSecLabelItemAttr};
}  // namespace

TEST_P(NamedAttributeConformance, WholeItemWriteChangesTagsNamedAttributesAndSecretTogether) {
  auto item = add("svc", "acct", {{"a", "1"}, {"kelto:content-type", "text/plain"}}, false, "old");
  RETURN_IF_NAMED_ATTRIBUTES_REFUSED(last);
  ASSERT_EQ(last, errSecSuccess);
  const std::string before = dateText(item.get(), kSecModDateItemAttr);

  // The pair moves, the label, the named attributes and the secret change.
  ASSERT_EQ(writeWhole(item.get(),
                       {attributeFromText(kSecServiceItemAttr, "moved"), attributeFromText(kSecLabelItemAttr, "L")},
                       Named{{"b", "2"}, {"kelto:content-type", "application/octet-stream"}}, "new"),
            errSecSuccess);
  WholeRead read = readWhole(item.get(), kWholeTags, true);
  ASSERT_EQ(read.status, errSecSuccess);
  EXPECT_EQ(read.values, (std::vector<std::string>{"moved", "acct", "L"}));
  EXPECT_EQ(read.named, (Named{{"b", "2"}, {"kelto:content-type", "application/octet-stream"}}));
  EXPECT_EQ(read.secret, "new");
  EXPECT_FALSE(dateText(item.get(), kSecModDateItemAttr).empty());
  // The dates have a resolution of one second and the change may fall within the second of the
  // add, so an equal date is accepted.
  EXPECT_GE(dateText(item.get(), kSecModDateItemAttr), before);
  // The searches follow the new values, not the old ones.
  EXPECT_EQ(search({attributeFromText(kSecServiceItemAttr, "moved")}, {{"b", "2"}}), std::vector<std::string>{"acct"});
  EXPECT_EQ(search({}, {{"a", "1"}}), std::vector<std::string>{});
  // The old pair must no longer lead to the item, or the move would have left it under both.
  EXPECT_EQ(findRef(keychain_, "svc", "acct"), nullptr);

  // No named attributes given: they stay; an empty set: none left, the
  // secret kept when none is given.
  ASSERT_EQ(writeWhole(item.get(), {}, std::nullopt, "third"), errSecSuccess);
  read = readWhole(item.get(), kWholeTags, true);
  EXPECT_EQ(read.named.size(), 2u);
  EXPECT_EQ(read.secret, "third");
  ASSERT_EQ(writeWhole(item.get(), {}, Named{}, std::nullopt), errSecSuccess);
  read = readWhole(item.get(), kWholeTags, true);
  EXPECT_EQ(read.named, Named{});
  // The set was cleared and no secret was given, so the secret written before has to stay.
  EXPECT_EQ(read.secret, "third");
  EXPECT_EQ(read.values, (std::vector<std::string>{"moved", "acct", "L"}));
  // An empty secret is a secret.
  ASSERT_EQ(writeWhole(item.get(), {}, Named{{"c", "3"}}, ""), errSecSuccess);
  read = readWhole(item.get(), kWholeTags, true);
  EXPECT_EQ(read.named, (Named{{"c", "3"}}));
  EXPECT_EQ(read.secret, "");
}

TEST_P(NamedAttributeConformance, WholeItemWriteRefusalsChangeNothing) {
  auto item = add("svc", "acct", {{"a", "1"}}, false, "kept");
  RETURN_IF_NAMED_ATTRIBUTES_REFUSED(last);
  ASSERT_EQ(last, errSecSuccess);
  ASSERT_EQ(SecKeychainAddGenericPassword(keychain_, 3, "svc", 5, "other", 1, "o", nullptr), errSecSuccess);
  // The state before the refusals, compared after each of them, so that a change left by one row
  // is reported under that row's name.
  const WholeRead original = readWhole(item.get(), kWholeTags, true);
  ASSERT_EQ(original.status, errSecSuccess);
  const Named changed{{"b", "2"}};
  // Each row joins something valid, such as the label "L" or a new set, with one thing that must
  // be refused, and the secret is valid in all of them. A store that wrote the parts one after
  // another would leave one of them behind.
  struct Case {
    const char* what;
    std::vector<SecKeychainAttribute> tags;
    Named named;
    OSStatus expected;
  } cases[] = {
      {"a pair another item holds",
       {attributeFromText(kSecLabelItemAttr, "L"), attributeFromText(kSecAccountItemAttr, "other")},
       changed,
       errSecDuplicateItem},
      {"a name given twice", {attributeFromText(kSecLabelItemAttr, "L")}, {{"n", "1"}, {"n", "2"}}, errSecParam},
      {"a value over 64 KiB", {attributeFromText(kSecLabelItemAttr, "L")}, {{"n", std::string(64 * 1024 + 1, 'v')}},
       errSecParam},
      {"a tag outside the schema", {attributeFromText(0x7a7a7a7a, "x")}, changed, errSecNoSuchAttr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeWhole(item.get(), c.tags, c.named, "changed"), c.expected) << c.what;
    const WholeRead now = readWhole(item.get(), kWholeTags, true);
    EXPECT_EQ(now.values, original.values) << c.what;
    EXPECT_EQ(now.named, original.named) << c.what;
    EXPECT_EQ(now.secret, original.secret) << c.what;
  }
  NamedList named(changed);
  // Three bytes of secret are announced and none given. The set in the call is valid and still
  // must not be stored.
  EXPECT_EQ(KeltoKeychainItemModifyAttributesNamedAndData(item.get(), nullptr, &named.list, 3, nullptr), errSecParam);
  EXPECT_EQ(KeltoKeychainItemModifyAttributesNamedAndData(nullptr, nullptr, &named.list, 1, "x"),
            errSecInvalidItemRef);
  EXPECT_EQ(readWhole(item.get(), kWholeTags, true).secret, "kept");

  // Gone: refused.
  KeltoRef<SecKeychainItemRef> same(findRef(keychain_, "svc", "acct"));
  ASSERT_EQ(SecKeychainItemDelete(same.get()), errSecSuccess);
  EXPECT_EQ(writeWhole(item.get(), {}, changed, "changed"), errSecInvalidItemRef);
  EXPECT_EQ(writeWhole(item.get(), {attributeFromText(kSecLabelItemAttr, "L")}, changed, std::nullopt),
            errSecInvalidItemRef);
}

// A batch of adds and replacements: on a store that makes it one transaction,
// a failure at any change leaves the keychain as it was (items, secrets,
// change stamp) and a good batch reads back whole; a store that cannot
// refuses the batch whole when all or nothing is asked, and otherwise makes
// the changes up to the first failure.
TEST_P(StoreConformance, ChangesAreOneTransactionOrRefusedWhenAsked) {
  ASSERT_EQ(SecKeychainUnlock(keychain_, static_cast<UInt32>(std::strlen(kPassword)), kPassword, true), errSecSuccess);
  ASSERT_EQ(SecKeychainAddGenericPassword(keychain_, 4, "held", 1, "a", 3, "old", nullptr), errSecSuccess);
  KeltoRef<SecKeychainItemRef> held(findRef(keychain_, "held", "a"));
  ASSERT_NE(held.get(), nullptr);
  // An empty batch that asks for all or nothing changes nothing and tells whether the store can
  // make a batch one transaction. Those two answers are the ones allowed, and the rest of the case
  // follows the one given.
  const OSStatus probe = KeltoKeychainApplyChanges(keychain_, nullptr, 0, true, nullptr);
  ASSERT_TRUE(probe == errSecSuccess || probe == errSecUnimplemented) << probe;
  const bool asOne = probe == errSecSuccess;

  // Five changes: adds of svc-0..svc-3 and the replacement of "held" as the
  // third; `failAt` turns one add into an add onto the held pair.
  auto run = [&](int failAt, bool allOrNothing, UInt32* failedIndex) {
    std::vector<std::string> services;
    // With failAt 4 the services are svc-0, svc-1, held, svc-3 and held. With -1 no add is
    // spoiled. The vector is complete before the records below take pointers to its strings, since
    // growing it could move them.
    for (int i = 0; i < 5; ++i) services.push_back(i == failAt || i == 2 ? "held" : "svc-" + std::to_string(i));
    std::vector<std::array<SecKeychainAttribute, 2>> records(5);
    std::vector<SecKeychainAttributeList> lists(5);
    std::vector<KeltoItemChange> changes(5);
    const std::string secret = "new";
    for (int i = 0; i < 5; ++i) {
      records[i] = {attributeFromText(kSecServiceItemAttr, services[i]), attributeFromText(kSecAccountItemAttr, "a")};
      lists[i] = {2, records[i].data()};
      // A reference makes the change a replacement, and null makes it an add. The third change
      // replaces "held" unless it is the one meant to fail; then it is an add onto a pair that is
      // taken.
      changes[i] = {i == 2 && failAt != 2 ? held.get() : nullptr, &lists[i], nullptr, false,
                    static_cast<UInt32>(secret.size()), secret.data()};
    }
    return KeltoKeychainApplyChanges(keychain_, changes.data(), 5, allOrNothing, failedIndex);
  };
  auto count = [&] {
    SecKeychainSearchRef search = nullptr;
    EXPECT_EQ(SecKeychainSearchCreateFromAttributes(keychain_, kSecGenericPasswordItemClass, nullptr, &search),
              errSecSuccess);
    int n = 0;
    for (SecKeychainItemRef item = nullptr; SecKeychainSearchCopyNext(search, &item) == errSecSuccess; ++n)
      CFRelease(item);
    CFRelease(search);
    return n;
  };
  auto secretOf = [&](std::string_view service) {
    UInt32 length = 0;
    void* data = nullptr;
    if (SecKeychainFindGenericPassword(keychain_, static_cast<UInt32>(service.size()), service.data(), 1, "a",
                                       &length, &data, nullptr) != errSecSuccess)
      return std::string("<none>");
    std::string text(static_cast<const char*>(data), length);
    SecKeychainItemFreeContent(nullptr, data);
    return text;
  };
  std::uint64_t stampBefore = 0, stampAfter = 0;
  // A store without a change stamp still runs the rest; the stamp checks are left out.
  const bool stamped = KeltoKeychainGetChangeStamp(keychain_, &stampBefore) == errSecSuccess;

  if (!asOne) {
    UInt32 failed = 99;
    EXPECT_EQ(run(-1, true, &failed), errSecUnimplemented);
    // The index starts at 99 so that the call must be seen to set it. Five, the number of changes,
    // means that no single change was at fault.
    EXPECT_EQ(failed, 5u);
    EXPECT_EQ(count(), 1);
    // One by one, up to the first failure.
    EXPECT_EQ(run(3, false, &failed), errSecDuplicateItem);
    EXPECT_EQ(failed, 3u);
    EXPECT_EQ(count(), 3);  // held, svc-0, svc-1 (the replacement of held made too)
    EXPECT_EQ(secretOf("held"), "new");
    return;
  }
  // The failure comes first, in the middle and last. With failAt 4 the replacement of "held" and
  // three adds come before it, and all of them must be undone.
  for (int failAt : {0, 2, 4}) {
    SCOPED_TRACE("failing at change " + std::to_string(failAt));
    UInt32 failed = 99;
    EXPECT_EQ(run(failAt, true, &failed), errSecDuplicateItem);
    EXPECT_EQ(failed, static_cast<UInt32>(failAt));
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(secretOf("held"), "old");
    EXPECT_EQ(secretOf("svc-0"), "<none>");
    if (stamped) {
      ASSERT_EQ(KeltoKeychainGetChangeStamp(keychain_, &stampAfter), errSecSuccess);
      // The stamp too must be as it was, or a client that watches it would look for changes that
      // were taken back.
      EXPECT_EQ(stampAfter, stampBefore);
    }
  }
  // A good batch: every change made, read back whole.
  UInt32 failed = 99;
  ASSERT_EQ(run(-1, true, &failed), errSecSuccess);
  EXPECT_EQ(failed, 5u);
  // The item held before and the four added; the replacement adds none.
  EXPECT_EQ(count(), 5);
  EXPECT_EQ(secretOf("held"), "new");
  for (const char* service : {"svc-0", "svc-1", "svc-3", "svc-4"}) EXPECT_EQ(secretOf(service), "new") << service;
  if (stamped) {
    ASSERT_EQ(KeltoKeychainGetChangeStamp(keychain_, &stampAfter), errSecSuccess);
    // The batch must move the stamp; by how much is left to the store.
    EXPECT_NE(stampAfter, stampBefore);
  }
}
