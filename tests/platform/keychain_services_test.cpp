// The keychain-services functions: argument checks, statuses, references,
// memory handed out, dates, the default keychain and search list.
#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <string>

using namespace kelto;

namespace {

// Owns one test's keychain: it is created with the two-byte password "pw", then deleted and
// released when the test's scope ends. Each test takes its own "memory:" location, so items left
// by one test can't turn up in another. A copy would delete and release the same reference twice,
// so pass `ref` on instead.
struct Keychain {
  explicit Keychain(const std::string& location) {
    // Fatal ASSERT macros can't be used in a constructor, so a failed create is only recorded here
    // and the test body still runs.
    EXPECT_EQ(SecKeychainCreate(location.c_str(), 2, "pw", false, nullptr, &ref), errSecSuccess);
  }
  ~Keychain() {
    // Deletion comes first because it still needs the reference that the next line gives up.
    SecKeychainDelete(ref);
    CFRelease(ref);
  }
  SecKeychainRef ref = nullptr;
};

// Adds an item whose secret is the single byte "p" and returns a reference the caller must
// release. A null keychain adds to the default one. The check is an EXPECT because a fatal one
// can't be used in a function that returns a value.
SecKeychainItemRef add(SecKeychainRef keychain, const std::string& service, const std::string& account) {
  SecKeychainItemRef item = nullptr;
  EXPECT_EQ(SecKeychainAddGenericPassword(keychain, static_cast<UInt32>(service.size()), service.data(),
                                          static_cast<UInt32>(account.size()), account.data(), 1, "p", &item),
            errSecSuccess);
  return item;
}

// Reads one attribute as text by asking for a list of just that tag. The class and secret outputs
// are null, so only the attribute list is handed out and has to be freed.
std::string attribute(SecKeychainItemRef item, SecKeychainAttrType tag) {
  UInt32 tags[] = {tag}, formats[] = {0};
  SecKeychainAttributeInfo info{1, tags, formats};
  SecKeychainAttributeList* list = nullptr;
  if (SecKeychainItemCopyAttributesAndData(item, &info, nullptr, &list, nullptr, nullptr) != errSecSuccess)
    return "<error>";
  // The bytes are copied by length before the list that owns them is freed, so the result doesn't
  // depend on a terminating zero.
  std::string value(static_cast<const char*>(list->attr[0].data), list->attr[0].length);
  EXPECT_EQ(SecKeychainItemFreeAttributesAndData(list, nullptr), errSecSuccess);
  return value;
}

TEST(KeychainServices, ReferencesStartAtOneAndCount) {
  Keychain k("memory:services-refs");
  EXPECT_EQ(CFGetRetainCount(k.ref), 1);
  SecKeychainItemRef item = add(k.ref, "s", "a");
  EXPECT_EQ(CFGetRetainCount(item), 1);
  EXPECT_EQ(CFRetain(item), item);
  EXPECT_EQ(CFGetRetainCount(item), 2);
  // Two releases balance the reference from the add and the one from CFRetain.
  CFRelease(item);
  CFRelease(item);
  // Null is accepted by all three calls: retain hands it back, release does nothing and the count
  // is 0.
  EXPECT_EQ(CFRetain(nullptr), nullptr);
  CFRelease(nullptr);
  EXPECT_EQ(CFGetRetainCount(nullptr), 0);
}

TEST(KeychainServices, BadReferencesAndArgumentsAnswerStatuses) {
  Keychain k("memory:services-bad");
  SecKeychainItemRef item = add(k.ref, "s", "a");
  // A valid reference of the wrong kind: the item functions have to tell it from an item at run
  // time, since the cast silences the compiler.
  auto* notAnItem = reinterpret_cast<SecKeychainItemRef>(k.ref);
  SecKeychainAttribute record = attributeFromText(kSecLabelItemAttr, "x");
  SecKeychainAttributeList list{1, &record};
  // These outputs are shared by several cases below. `data` is checked after the loop, so a
  // refused call that wrote to it would show up.
  UInt32 length = 0;
  void* data = nullptr;
  // One refused call for each row, with the name printed on failure. The lambdas capture by
  // reference, so whatever they use must outlive the loop that runs them.
  struct Case {
    const char* name;
    std::function<OSStatus()> call;
    OSStatus expected;
  } cases[] = {
      {"copy content of null", [&] { return SecKeychainItemCopyContent(nullptr, nullptr, nullptr, &length, &data); },
       errSecInvalidItemRef},
      {"modify null", [&] { return SecKeychainItemModifyAttributesAndData(nullptr, &list, 0, nullptr); },
       errSecInvalidItemRef},
      {"delete null", [&] { return SecKeychainItemDelete(nullptr); }, errSecInvalidItemRef},
      {"keychain as item", [&] { return SecKeychainItemDelete(notAnItem); }, errSecInvalidItemRef},
      {"item as keychain",
       [&] { return SecKeychainAddGenericPassword(reinterpret_cast<SecKeychainRef>(item), 1, "s", 1, "b", 0, nullptr,
                                                  nullptr); },
       errSecInvalidKeychain},
      {"service bytes missing",
       [&] { return SecKeychainFindGenericPassword(k.ref, 3, nullptr, 0, nullptr, nullptr, nullptr, nullptr); },
       errSecParam},
      {"secret bytes missing",
       [&] { return SecKeychainAddGenericPassword(k.ref, 1, "s", 1, "b", 5, nullptr, nullptr); }, errSecParam},
      {"length without data output",
       [&] { return SecKeychainFindGenericPassword(k.ref, 1, "s", 1, "a", &length, nullptr, nullptr); }, errSecParam},
      {"unknown tag written",
       [&] {
         SecKeychainAttribute bad = attributeFromText(fourCharCode("nope"), "x");
         SecKeychainAttributeList badList{1, &bad};
         return SecKeychainItemModifyAttributesAndData(item, &badList, 0, nullptr);
       },
       errSecNoSuchAttr},
      {"records missing",
       [&] {
         // A count of 2 with no records behind it is refused, whereas a count of 0 with a null
         // pointer is a valid empty change, as the dates test shows.
         SecKeychainAttributeList missing{2, nullptr};
         return SecKeychainItemModifyAttributesAndData(item, &missing, 0, nullptr);
       },
       errSecParam},
      {"value bytes missing",
       [&] {
         // The tag is known but four bytes are announced at a null pointer, so the status is
         // errSecParam and not errSecNoSuchAttr.
         SecKeychainAttribute bad{kSecLabelItemAttr, 4, nullptr};
         SecKeychainAttributeList badList{1, &bad};
         return SecKeychainItemModifyAttributesAndData(item, &badList, 0, nullptr);
       },
       errSecParam},
      {"search of another class",
       [&] {
         SecKeychainSearchRef s = nullptr;
         return SecKeychainSearchCreateFromAttributes(k.ref, fourCharCode("inet"), nullptr, &s);
       },
       errSecNoSuchClass},
      {"search without records",
       [&] {
         SecKeychainSearchRef s = nullptr;
         SecKeychainAttributeList missing{1, nullptr};
         return SecKeychainSearchCreateFromAttributes(k.ref, kSecGenericPasswordItemClass, &missing, &s);
       },
       errSecParam},
      {"copy next of null", [&] {
         SecKeychainItemRef out = nullptr;
         return SecKeychainSearchCopyNext(nullptr, &out);
       },
       errSecInvalidSearchRef},
      {"open null path", [&] {
         SecKeychainRef out = nullptr;
         return SecKeychainOpen(nullptr, &out);
       },
       errSecParam},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  EXPECT_EQ(data, nullptr);
  // Nothing of the refused calls changed the item.
  EXPECT_EQ(attribute(item, kSecLabelItemAttr), "");
  EXPECT_EQ(attribute(item, kSecAccountItemAttr), "a");
  CFRelease(item);
}

TEST(KeychainServices, DatesAreSetAtAddAndMoveOnChange) {
  Keychain k("memory:services-dates");
  SecKeychainItemRef item = add(k.ref, "s", "a");
  const std::string created = attribute(item, kSecCreationDateItemAttr);
  // Fourteen digits for year, month, day, hour, minute and second, plus the closing Z, as in
  // "20000101000000Z".
  ASSERT_EQ(created.size(), 15u);
  EXPECT_EQ(created.back(), 'Z');
  EXPECT_EQ(attribute(item, kSecModDateItemAttr), created);

  // Writing the modification date itself stores the given value rather than the current time. A
  // date far in the past lets the next change show without waiting for the clock.
  SecKeychainAttribute old = attributeFromText(kSecModDateItemAttr, "20000101000000Z");
  SecKeychainAttributeList oldList{1, &old};
  ASSERT_EQ(SecKeychainItemModifyAttributesAndData(item, &oldList, 0, nullptr), errSecSuccess);
  EXPECT_EQ(attribute(item, kSecModDateItemAttr), "20000101000000Z");
  ASSERT_EQ(SecKeychainItemModifyContent(item, nullptr, 3, "new"), errSecSuccess);
  // The text has a fixed width with the largest unit first, so string order is time order.
  // Equality is allowed because the change may fall in the same second as the add.
  EXPECT_GE(attribute(item, kSecModDateItemAttr), created);
  EXPECT_EQ(attribute(item, kSecCreationDateItemAttr), created);

  // An empty change changes nothing, not even the date.
  ASSERT_EQ(SecKeychainItemModifyAttributesAndData(item, &oldList, 0, nullptr), errSecSuccess);
  // The date was just set back to 2000, so if the empty change stamped the current time, the check
  // below would see it.
  SecKeychainAttributeList none{0, nullptr};
  ASSERT_EQ(SecKeychainItemModifyAttributesAndData(item, &none, 0, nullptr), errSecSuccess);
  EXPECT_EQ(attribute(item, kSecModDateItemAttr), "20000101000000Z");
  CFRelease(item);
}

// An item is never dated before a moment its caller read before adding it,
// even just after the second turns (the kernel's coarse clock can still show
// the last one then). The adds run across at least one turn of the second.
TEST(KeychainServices, CreationDateIsNeverBeforeTheAdd) {
  Keychain k("memory:services-date-order");
  // Formats a time in UTC in the same 15-character form as the item dates, so the two can be
  // compared as strings. strftime returns the number of characters written, which becomes the
  // string's length.
  const auto dateText = [](std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc));
  };
  const auto start = std::chrono::system_clock::now();
  // 1100 ms is longer than a second, so the loop meets a turn wherever it starts: from 0.0 s it
  // runs past 1.0 s, from 0.95 s past both 1.0 s and 2.0 s.
  for (int i = 0; std::chrono::system_clock::now() - start < std::chrono::milliseconds(1100); ++i) {
    // Must be read before the add; read afterwards, it could rightly be later than the item's
    // date.
    const std::string before = dateText(std::chrono::system_clock::now());
    SecKeychainItemRef item = add(k.ref, "s", "a" + std::to_string(i));
    ASSERT_NE(item, nullptr);
    ASSERT_GE(attribute(item, kSecCreationDateItemAttr), before) << "item " << i;
    // Deleting takes the item out of the keychain but leaves the reference to be released
    // separately.
    ASSERT_EQ(SecKeychainItemDelete(item), errSecSuccess);
    CFRelease(item);
  }
}

TEST(KeychainServices, ContentAndAttributesHandedOutTogether) {
  Keychain k("memory:services-content");
  SecKeychainItemRef item = add(k.ref, "svc", "acct");
  // The records come back in the order of these tags, which the index checks below rely on. The
  // comment was never set, yet it still gets a record, with length 0.
  UInt32 tags[] = {kSecServiceItemAttr, kSecAccountItemAttr, kSecCommentItemAttr}, formats[] = {0, 0, 0};
  SecKeychainAttributeInfo info{3, tags, formats};
  SecKeychainAttributeList* list = nullptr;
  SecItemClass itemClass = 0;
  UInt32 length = 0;
  void* data = nullptr;
  ASSERT_EQ(SecKeychainItemCopyAttributesAndData(item, &info, &itemClass, &list, &length, &data), errSecSuccess);
  EXPECT_EQ(itemClass, kSecGenericPasswordItemClass);
  ASSERT_EQ(list->count, 3u);
  EXPECT_EQ(std::string(static_cast<char*>(list->attr[0].data), list->attr[0].length), "svc");
  EXPECT_EQ(std::string(static_cast<char*>(list->attr[1].data), list->attr[1].length), "acct");
  EXPECT_EQ(list->attr[2].length, 0u);
  EXPECT_EQ(std::string(static_cast<char*>(data), length), "p");
  // One call frees both the attribute list and the secret.
  EXPECT_EQ(SecKeychainItemFreeAttributesAndData(list, data), errSecSuccess);

  SecKeychainRef owner = nullptr;
  ASSERT_EQ(SecKeychainItemCopyKeychain(item, &owner), errSecSuccess);
  char path[64];
  // Goes in as the buffer's capacity. The path must also come back zero-terminated for the string
  // comparison below.
  UInt32 pathLength = sizeof path;
  ASSERT_EQ(SecKeychainGetPath(owner, &pathLength, path), errSecSuccess);
  EXPECT_STREQ(path, "memory:services-content");
  CFRelease(owner);
  CFRelease(item);
}

TEST(KeychainServices, DefaultKeychainAndSearchList) {
  Keychain first("memory:services-first"), second("memory:services-second");
  // Only the reference is released; the item stays in its keychain, as the searches below show.
  CFRelease(add(second.ref, "only-in-second", "a"));
  CFRelease(add(first.ref, "both", "first"));
  CFRelease(add(second.ref, "both", "second"));

  const SecKeychainRef list[] = {first.ref, second.ref};
  ASSERT_EQ(KeltoKeychainSetSearchList(list, 2), errSecSuccess);
  // A null keychain searches the whole list, so the item is found although the first keychain
  // lacks it. The null account of length 0 matches any account.
  EXPECT_EQ(SecKeychainFindGenericPassword(nullptr, 14, "only-in-second", 0, nullptr, nullptr, nullptr, nullptr),
            errSecSuccess);
  SecKeychainAttribute record = attributeFromText(kSecServiceItemAttr, "both");
  SecKeychainAttributeList records{1, &record};
  SecKeychainSearchRef search = nullptr;
  ASSERT_EQ(SecKeychainSearchCreateFromAttributes(nullptr, kSecGenericPasswordItemClass, &records, &search),
            errSecSuccess);
  std::vector<std::string> accounts;
  // Each item handed out is a new reference, released before the next is fetched. The loop ends on
  // the first status other than success.
  for (SecKeychainItemRef item = nullptr; SecKeychainSearchCopyNext(search, &item) == errSecSuccess;) {
    accounts.push_back(attribute(item, kSecAccountItemAttr));
    CFRelease(item);
  }
  // Results follow the order of the search list, not the order of the adds alone.
  EXPECT_EQ(accounts, (std::vector<std::string>{"first", "second"}));
  SecKeychainItemRef none = nullptr;
  EXPECT_EQ(SecKeychainSearchCopyNext(search, &none), errSecItemNotFound);  // and stays ended
  CFRelease(search);

  SecKeychainRef* copied = nullptr;
  UInt32 count = 0;
  ASSERT_EQ(KeltoKeychainCopySearchList(&copied, &count), errSecSuccess);
  EXPECT_EQ(count, 2u);
  KeltoKeychainFreeList(copied, count);

  // Unset, the search list is the default keychain, which a process may name.
  ASSERT_EQ(KeltoKeychainSetSearchList(nullptr, 0), errSecSuccess);
  ASSERT_EQ(SecKeychainSetDefault(second.ref), errSecSuccess);
  EXPECT_EQ(SecKeychainFindGenericPassword(nullptr, 14, "only-in-second", 0, nullptr, nullptr, nullptr, nullptr),
            errSecSuccess);
  CFRelease(add(nullptr, "added-to-default", "a"));
  // Naming the second keychain outright proves that the add with a null keychain went to the
  // default.
  EXPECT_EQ(SecKeychainFindGenericPassword(second.ref, 16, "added-to-default", 0, nullptr, nullptr, nullptr, nullptr),
            errSecSuccess);
  SecKeychainRef current = nullptr;
  ASSERT_EQ(SecKeychainCopyDefault(&current), errSecSuccess);
  char path[64];
  UInt32 pathLength = sizeof path;
  ASSERT_EQ(SecKeychainGetPath(current, &pathLength, path), errSecSuccess);
  EXPECT_STREQ(path, "memory:services-second");
  CFRelease(current);
  // Drops the named default while its keychain still exists; the destructors delete both keychains
  // right after.
  ASSERT_EQ(SecKeychainSetDefault(nullptr), errSecSuccess);
}

TEST(KeychainServices, StoreOrReplaceConvenienceOverViews) {
  Keychain keychain("memory:set-convenience");
  // The zero in the middle means the secret's length must come from the view, not from a
  // terminator.
  const std::uint8_t first[] = {'a', 0, 'b'};
  const SecKeychainAttribute label[] = {attributeFromText(kSecLabelItemAttr, "L")};
  KeltoRef<SecKeychainItemRef> item;
  ASSERT_EQ(setGenericPassword(keychain.ref, "svc", "", first, label, &item), errSecSuccess);
  ASSERT_TRUE(item);
  const std::uint8_t second[] = {'c'};
  KeltoRef<SecKeychainItemRef> again;
  // Same service and same empty account as before, so this replaces the secret instead of failing
  // as a duplicate. No attributes are passed, which must leave the label alone.
  ASSERT_EQ(setGenericPassword(keychain.ref, "svc", "", second, {}, &again), errSecSuccess);
  UInt32 length = 0;
  void* data = nullptr;
  // Only the tag is filled in; the copy call supplies the length and data, which are freed later
  // while the record itself stays on the stack.
  SecKeychainAttribute record{kSecLabelItemAttr, 0, nullptr};
  SecKeychainAttributeList list{1, &record};
  // The first reference names the same item: the secret replaced, the label kept.
  ASSERT_EQ(SecKeychainItemCopyContent(item.get(), nullptr, &list, &length, &data), errSecSuccess);
  EXPECT_EQ(std::string(static_cast<char*>(data), length), "c");
  EXPECT_EQ(std::string(static_cast<char*>(record.data), record.length), "L");
  SecKeychainItemFreeContent(&list, data);
  // An empty account is present and empty, not "any": another account is another item.
  EXPECT_EQ(setGenericPassword(keychain.ref, "svc", "bob", second), errSecSuccess);
  // A non-null pointer with length 0 asks for the empty account, where a null pointer would match
  // any, including "bob".
  EXPECT_EQ(SecKeychainFindGenericPassword(keychain.ref, 3, "svc", 0, "", nullptr, nullptr, nullptr), errSecSuccess);
}

TEST(KeychainServices, EveryStatusHasItsOwnMessage) {
  // Kept by hand: a new status is only checked once it is added here.
  const OSStatus statuses[] = {errSecUnimplemented, errSecDiskFull, errSecIO, errSecParam, errSecAllocate,
                               errSecNotAvailable, errSecReadOnly, errSecAuthFailed, errSecNoSuchKeychain,
                               errSecInvalidKeychain, errSecDuplicateKeychain, errSecDuplicateItem,
                               errSecItemNotFound, errSecDataTooLarge, errSecNoSuchAttr, errSecInvalidItemRef,
                               errSecInvalidSearchRef, errSecNoSuchClass, errSecNoDefaultKeychain,
                               errSecInteractionNotAllowed, errSecDecode};
  // A number that is no known status gives the fallback text, so a listed status without its own
  // message is caught by comparing with it.
  const std::string unknown = SecStatusMessage(12345);
  std::set<std::string> seen;
  for (OSStatus s : statuses) {
    const std::string message = SecStatusMessage(s);
    EXPECT_NE(message, unknown) << s;
    // insert reports false when the text is already in the set, which catches two statuses sharing
    // one message.
    EXPECT_TRUE(seen.insert(message).second) << s;
  }
  EXPECT_STREQ(SecStatusMessage(errSecItemNotFound), "No such item is in the keychain.");
}

}  // namespace
