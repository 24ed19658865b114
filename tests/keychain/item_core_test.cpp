// The item object and its attribute engine.
#include "tests/support/fake_keychain_services.h"

#include <KeltoUtilities/KeltoUtilitiesKeychain.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace kelto;
using namespace kelto::testing;

namespace {
using Bytes = std::vector<std::uint8_t>;

// Copies the code's four bytes in host order, the form in which attributes() and setAttributes()
// take a tag. On a little-endian machine 'acct' (0x61636374) becomes 't', 'c', 'c', 'a'.
Bytes tag(SecKeychainAttrType t) {
  Bytes b(4);
  std::memcpy(b.data(), &t, 4);
  return b;
}
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Opens the item's inherited fields to the tests. queue() returns the shared pointer by reference,
// so looking at it adds no owner and does not disturb the lifetime checks.
class InspectableItem : public KeltoUtilitiesKeychainItem {
 public:
  using KeltoUtilitiesKeychainItem::KeltoUtilitiesKeychainItem;
  SecKeychainItemRef itemRef() const { return itemRef_.load(); }
  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }
};

class ItemCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lengths 3, 4 and 6 count the bytes of the literals without their ending zero. The call
    // also hands out a reference in ref_, which TearDown() gives back.
    ASSERT_EQ(SecKeychainAddGenericPassword(keychain_.ref(), 3, "svc", 4, "acct", 6, "secret", &ref_), errSecSuccess);
    // Drops what the add above recorded, so a test can expect an empty record or take entry 0 as
    // its own first call.
    fake_.clearCalls();
  }
  void TearDown() override { CFRelease(ref_); }
  // Writes raw bytes under a tag, around the engine.
  void store(SecKeychainAttrType t, const Bytes& value) {
    SecKeychainAttribute record = attributeFromBytes(t, value);
    // The list points at the record and does not copy it, so the record has to live until the call
    // returns.
    SecKeychainAttributeList list{1, &record};
    // Null data with length 0 changes the attribute alone and leaves the secret in place.
    ASSERT_EQ(SecKeychainItemModifyAttributesAndData(ref_, &list, 0, nullptr), errSecSuccess);
  }

  FakeKeychainServices fake_;
  MemoryKeychain keychain_;
  SecKeychainItemRef ref_ = nullptr;
};

TEST_F(ItemCoreTest, QueueIsSharedWhenGivenAndOwnWhenNot) {
  InspectableItem a(ref_, kSecGenericPasswordItemClass, nullptr);
  InspectableItem b(ref_, kSecGenericPasswordItemClass, nullptr);
  // An item given no queue makes its own under this label, so equal labels do not mean the same
  // queue.
  EXPECT_EQ(a.queue()->label(), "KeltoUtilitiesKeychainItem");
  EXPECT_NE(a.queue(), b.queue());

  // A weak pointer watches the queue without owning it, so expired() tells when the last owner has
  // gone.
  std::weak_ptr<SerialQueue> watched;
  // Declared outside the block so that the item outlives the test's own pointer to the queue.
  std::unique_ptr<InspectableItem> sharing;
  {
    auto given = SerialQueue::create("giver");
    watched = given;
    sharing = std::make_unique<InspectableItem>(ref_, kSecGenericPasswordItemClass, given);
    EXPECT_EQ(sharing->queue(), given);
  }
  EXPECT_FALSE(watched.expired());
  EXPECT_EQ(sharing->account(), "acct");  // the queue still runs its tasks
  sharing.reset();
  EXPECT_TRUE(watched.expired());
}

TEST_F(ItemCoreTest, ConstructionTakesOneReferenceAndEndingGivesItBack) {
  // The fixture already holds a reference, so the checks compare with this count and not with a
  // fixed number.
  const CFIndex before = CFGetRetainCount(ref_);
  {
    KeltoUtilitiesKeychainItem item(ref_, kSecGenericPasswordItemClass, nullptr);
    EXPECT_EQ(CFGetRetainCount(ref_), before + 1);
    EXPECT_TRUE(fake_.calls().empty());  // construction makes no keychain call
  }
  EXPECT_EQ(CFGetRetainCount(ref_), before);
  EXPECT_EQ(fake_.retains(), 1);
  EXPECT_EQ(fake_.releases(), 1);
}

TEST_F(ItemCoreTest, ItemWithoutReferenceReadsNullAndWritesNothing) {
  {
    // The inner block ends the item before the counters are read, which covers the destructor too:
    // a null reference must be neither retained nor released, since CFRetain and CFRelease do not
    // accept null.
    KeltoUtilitiesKeychainItem item(nullptr, kSecGenericPasswordItemClass, nullptr);
    EXPECT_EQ(item.attributes(std::vector<Bytes>{tag(kSecAccountItemAttr)}), std::nullopt);
    EXPECT_FALSE(item.setAttributes(std::vector<Bytes>{tag(kSecAccountItemAttr)}, std::vector<Bytes>{bytes("x")}));
    EXPECT_EQ(item.stringAttribute(kSecAccountItemAttr), std::nullopt);
    EXPECT_EQ(item.dataAttribute(kSecAccountItemAttr), std::nullopt);
  }
  EXPECT_EQ(fake_.retains(), 0);
  EXPECT_EQ(fake_.releases(), 0);
}

TEST_F(ItemCoreTest, AttributesComeBackInTheOrderAsked) {
  // Stored without setAttributes(), so this test depends on the read path alone.
  store(kSecLabelItemAttr, bytes("the label"));
  KeltoUtilitiesKeychainItem item(ref_, kSecGenericPasswordItemClass, nullptr);
  Bytes longTag = tag(kSecServiceItemAttr);
  longTag.push_back('!');  // only the first four bytes count
  auto values = item.attributes(std::vector<Bytes>{tag(kSecAccountItemAttr), tag(kSecCommentItemAttr), longTag,
                                                   tag(kSecLabelItemAttr)});
  ASSERT_TRUE(values.has_value());
  // The comment was never set and comes back as an empty buffer in its own place, so that
  // values[i] still belongs to tags[i].
  EXPECT_EQ(*values, (std::vector<Bytes>{bytes("acct"), {}, bytes("svc"), bytes("the label")}));
  const CallRecord copy = fake_.calls(Call::CopyAttributesAndData)[0];
  EXPECT_EQ(copy.tags, (std::vector<UInt32>{kSecAccountItemAttr, kSecCommentItemAttr, kSecServiceItemAttr,
                                            kSecLabelItemAttr}));
  // Both out pointers are null: reading attributes must not ask for the secret.
  EXPECT_FALSE(copy.itemClassOutGiven);
  EXPECT_FALSE(copy.dataOutGiven);
  EXPECT_EQ(fake_.count(Call::FreeAttributesAndData), 1);
}

TEST_F(ItemCoreTest, EmptyTagListStillAsksThePlatform) {
  KeltoUtilitiesKeychainItem item(ref_, kSecGenericPasswordItemClass, nullptr);
  // An empty vector means a read that succeeded with nothing to return; nullopt is kept for
  // failure.
  EXPECT_EQ(item.attributes({}), std::vector<Bytes>{});
  ASSERT_EQ(fake_.count(Call::CopyAttributesAndData), 1);
  EXPECT_EQ(fake_.calls(Call::CopyAttributesAndData)[0].count, 0u);
  EXPECT_EQ(fake_.count(Call::FreeAttributesAndData), 1);
}

TEST_F(ItemCoreTest, ReadFailures) {
  KeltoUtilitiesKeychainItem item(ref_, kSecGenericPasswordItemClass, nullptr);
  const std::vector<Bytes> tags = {tag(kSecAccountItemAttr)};
  // The failure is used up by one call, so each read below starts from a working keychain unless
  // it is armed again.
  fake_.failNext(Call::CopyAttributesAndData, errSecIO);
  EXPECT_EQ(item.attributes(tags), std::nullopt);
  EXPECT_EQ(fake_.count(Call::FreeAttributesAndData), 0);  // nothing was handed out

  fake_.failNext(Call::FreeAttributesAndData, errSecParam);  // the copy worked, the hand-back did not
  EXPECT_EQ(item.attributes(tags), std::nullopt);
  EXPECT_EQ(item.attributes(tags), std::vector<Bytes>{bytes("acct")});

  fake_.clearCalls();
  // Three bytes cannot fill a four-byte tag, so the read is refused before it reaches the
  // keychain.
  EXPECT_EQ(item.attributes(std::vector<Bytes>{{'a', 'b', 'c'}}), std::nullopt);  // short tag buffer
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(ItemCoreTest, WritesPairTagsWithValues) {
  KeltoUtilitiesKeychainItem item(ref_, kSecGenericPasswordItemClass, nullptr);
  EXPECT_TRUE(item.setAttributes(std::vector<Bytes>{tag(kSecLabelItemAttr), tag(kSecCommentItemAttr)},
                                 std::vector<Bytes>{bytes("L"), {}}));
  const CallRecord write = fake_.calls(Call::ModifyAttributesAndData)[0];
  EXPECT_EQ(write.tags, (std::vector<UInt32>{kSecLabelItemAttr, kSecCommentItemAttr}));
  // Pairs are formed by position. The empty value is sent with length zero and not skipped, which
  // is how an attribute is cleared.
  EXPECT_EQ(write.values, (std::vector<std::string>{"L", ""}));
  EXPECT_TRUE(write.dataNull);  // the content stays as it is
  EXPECT_EQ(item.dataAttribute(kSecLabelItemAttr), bytes("L"));
  EXPECT_EQ(item.dataAttribute(kSecCommentItemAttr), Bytes{});

  // Two empty lists have equal length, so this passes the length check and goes out as a write of
  // zero attributes.
  EXPECT_TRUE(item.setAttributes({}, {}));
  EXPECT_EQ(fake_.calls(Call::ModifyAttributesAndData).back().count, 0u);

  fake_.failNext(Call::ModifyAttributesAndData, errSecIO);
  EXPECT_FALSE(item.setAttributes(std::vector<Bytes>{tag(kSecLabelItemAttr)}, std::vector<Bytes>{bytes("M")}));
}

TEST_F(ItemCoreTest, UnequalListsMakeNoPlatformCall) {
  KeltoUtilitiesKeychainItem item(ref_, kSecGenericPasswordItemClass, nullptr);
  // Covers a mismatch in both directions: one tag with two values, two tags with none, and no tag
  // with one value. The lists are not cut to the shorter length.
  struct Case {
    std::vector<Bytes> tags, values;
  } cases[] = {
      {{tag(kSecLabelItemAttr)}, {bytes("a"), bytes("b")}},
      {{tag(kSecLabelItemAttr), tag(kSecCommentItemAttr)}, {}},
      {{}, {bytes("a")}},
  };
  for (const auto& c : cases) EXPECT_FALSE(item.setAttributes(c.tags, c.values));
  EXPECT_EQ(fake_.count(Call::ModifyAttributesAndData), 0);
}

// UTF-8 is tried first, and one bad sequence sends the whole buffer to Mac OS Roman. C3 A9 is
// valid UTF-8 and reads as é, although Mac OS Roman would give two characters for it. ED A0 80 is
// refused as UTF-8 and becomes three characters, one for each byte.
TEST_F(ItemCoreTest, StringAttributeReadsUtf8ElseMacRoman) {
  struct Case {
    Bytes stored;
    std::string text;
  } cases[] = {
      {{0x63, 0x61, 0x66, 0xC3, 0xA9}, "caf\xC3\xA9"},
      {{0xA5}, "\xE2\x80\xA2"},               // Mac OS Roman bullet
      {{0x63, 0x61, 0x66, 0x8E}, "caf\xC3\xA9"},  // 0x8E is é in Mac OS Roman
      {{}, ""},
      {{0xED, 0xA0, 0x80}, "\xC3\x8C\xE2\x80\xA0\xC3\x84"},  // an encoded surrogate is not UTF-8
  };
  KeltoUtilitiesKeychainItem item(ref_, kSecGenericPasswordItemClass, nullptr);
  for (const auto& c : cases) {
    // One item serves all the cases while the value changes behind it, so a reader that cached its
    // first answer would fail on the second pass.
    store(kSecLabelItemAttr, c.stored);
    auto text = item.stringAttribute(kSecLabelItemAttr);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(item.dataAttribute(kSecLabelItemAttr), c.stored);  // bytes unchanged
  }
}

TEST_F(ItemCoreTest, SingleReadersNeedExactlyOneValue) {
  // Replaces the engine with a fixed answer, whatever tags are asked for. This gives the single
  // readers result counts that a request for one tag would not normally produce.
  struct TwoValues : KeltoUtilitiesKeychainItem {
    using KeltoUtilitiesKeychainItem::KeltoUtilitiesKeychainItem;
    std::optional<std::vector<Bytes>> answer;
    std::optional<std::vector<Bytes>> attributes(std::span<const Bytes>) override { return answer; }
  } item(ref_, kSecGenericPasswordItemClass, nullptr);
  // The three answers are a failed read, a read with zero values and a read with two values. A
  // reader must not pick the first of two.
  for (auto answer : {std::optional<std::vector<Bytes>>{}, std::optional<std::vector<Bytes>>{std::vector<Bytes>{}},
                      std::optional<std::vector<Bytes>>{{bytes("a"), bytes("b")}}}) {
    item.answer = answer;
    EXPECT_EQ(item.stringAttribute(kSecLabelItemAttr), std::nullopt);
    EXPECT_EQ(item.dataAttribute(kSecLabelItemAttr), std::nullopt);
    EXPECT_EQ(item.label(), std::nullopt);  // the named readers follow the override
  }
  item.answer = std::vector<Bytes>{bytes("one")};
  EXPECT_EQ(item.label(), "one");
}

TEST_F(ItemCoreTest, SafelyEncodeString) {
  KeltoUtilitiesKeychainItem item(ref_, kSecGenericPasswordItemClass, nullptr);
  struct Case {
    // A view carries its length, so "a\0b" built with length 3 keeps the bytes after the zero; a
    // plain literal would end after 'a'.
    std::string_view text;
    Bytes encoded;
  } cases[] = {
      {"", {}},
      {"\xC3\xA9", {0xC3, 0xA9}},
      {std::string_view("a\0b", 3), {'a', 0, 'b'}},
      {"\xED\xA0\x80", {}},  // a lone surrogate has no UTF-8 form
      {"\xFF", {}},
  };
  // Text that is not valid UTF-8 encodes to an empty buffer, the same result as for empty text, so
  // a caller cannot tell the two apart from the return value.
  for (const auto& c : cases) EXPECT_EQ(item.private_safelyEncodeString(c.text), c.encoded);
  EXPECT_TRUE(fake_.calls().empty());
}

}  // namespace
