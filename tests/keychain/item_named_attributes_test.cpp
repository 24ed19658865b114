// The item's named attributes: account, service, generic attribute, comment,
// description, label and the validity flag, on real items of a memory keychain
// seen through the fake.
#include "tests/keychain/item_test_support.h"

#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace kelto;
using namespace kelto::testing;

namespace {

using Item = KeltoUtilitiesKeychainItem;

// One row for each text attribute, so that the same checks run over all of them. The name also
// serves as a test value: it differs from row to row, which shows when two attributes get mixed
// up.
struct TextAccessor {
  const char* name;
  SecKeychainAttrType tag;
  // The item is passed in on each call and not captured, so one table works for any item,
  // including classes derived from Item.
  std::function<std::optional<std::string>(Item&)> read;
  std::function<void(Item&, std::string_view)> write;
};

const std::vector<TextAccessor>& textAccessors() {
  // Built on the first call and then shared by reference; the rows hold no state of a test.
  static const std::vector<TextAccessor> accessors = {
      {"account", kSecAccountItemAttr, [](Item& i) { return i.account(); },
       [](Item& i, std::string_view v) { i.setAccount(v); }},
      {"service", kSecServiceItemAttr, [](Item& i) { return i.service(); },
       [](Item& i, std::string_view v) { i.setService(v); }},
      {"comment", kSecCommentItemAttr, [](Item& i) { return i.comment(); },
       [](Item& i, std::string_view v) { i.setComment(v); }},
      {"description", kSecDescriptionItemAttr, [](Item& i) { return i.description(); },
       [](Item& i, std::string_view v) { i.setDescription(v); }},
      {"label", kSecLabelItemAttr, [](Item& i) { return i.label(); },
       [](Item& i, std::string_view v) { i.setLabel(v); }},
  };
  return accessors;
}

class ItemNamedAttributesTest : public ::testing::Test {
 protected:
  std::shared_ptr<ProbeItem> newItem(std::string_view account = "account") {
    // The service is fixed and the default account is "account". The deletion test looks the item
    // up again by these two values.
    return makeItem(keychain.ref(), "service", account, bytesOf("secret"));
  }
  // Writes raw values through the attribute engine, as another program could.
  static void writeRaw(Item& item, SecKeychainAttrType tag, const Bytes& value) {
    // Tags and values are arrays of one element each, which meets the engine's rule that both
    // lists have the same length.
    const Bytes tags[] = {tagBytes(tag)};
    const Bytes values[] = {value};
    // A failed ASSERT returns from this helper only; the test that called it goes on.
    ASSERT_TRUE(item.setAttributes(tags, values));
  }

  FakeKeychainServices fake;
  MemoryKeychain keychain;
};

TEST_F(ItemNamedAttributesTest, TextAttributesStoreTheWholeUtf8FormAndReadItBack) {
  // The stored column is what must reach the keychain. It differs from the text only in the last
  // row, where a lone surrogate makes the whole text unencodable: the leading 'x' is dropped too,
  // and an empty value is written.
  const struct {
    const char* name;
    std::string text;
    std::string stored;
  } values[] = {
      {"ascii", "plain value", "plain value"},
      {"e-acute", "\xC3\xA9", "\xC3\xA9"},
      {"U+0000 inside", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"four-byte", "\xF0\x9F\x94\x91", "\xF0\x9F\x94\x91"},
      {"empty (null)", "", ""},
      {"no UTF-8 form", "x\xED\xA0\x80", ""},
  };
  auto item = newItem();
  for (const auto& accessor : textAccessors()) {
    for (const auto& v : values) {
      SCOPED_TRACE(std::string(accessor.name) + ": " + v.name);
      // Cleared before the write and again before the read, so each count below belongs to exactly
      // one accessor call.
      fake.clearCalls();
      accessor.write(*item, v.text);
      auto writes = fake.calls(Call::ModifyAttributesAndData);
      // Has to stop the test on failure, because the lines below index the first entry.
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].ref, static_cast<CFTypeRef>(item->itemRef()));
      EXPECT_EQ(writes[0].tags, std::vector<UInt32>{accessor.tag});
      EXPECT_EQ(writes[0].values, std::vector<std::string>{v.stored});
      EXPECT_TRUE(writes[0].dataNull) << "an attribute write touched the secret";
      EXPECT_EQ(writes[0].status, errSecSuccess);

      fake.clearCalls();
      const std::string expected = v.stored;  // what comes back is what was stored
      EXPECT_EQ(accessor.read(*item), expected);
      auto reads = fake.calls(Call::CopyAttributesAndData);
      ASSERT_EQ(reads.size(), 1u);
      EXPECT_EQ(reads[0].tags, std::vector<UInt32>{accessor.tag});
      // The list that the copy handed out goes back exactly once for each read.
      EXPECT_EQ(fake.count(Call::FreeAttributesAndData), 1);
    }
    // Leaves a different value in each attribute, for example "label" in the label. A setter that
    // wrote under another attribute's tag would then show up in the loop at the end.
    accessor.write(*item, accessor.name);
  }
  // Each attribute kept its own last value, and the secret is untouched.
  for (const auto& accessor : textAccessors()) EXPECT_EQ(accessor.read(*item), accessor.name) << accessor.name;
  EXPECT_EQ(item->contentString(), "secret");
}

TEST_F(ItemNamedAttributesTest, TextThatIsNoUtf8ReadsAsMacOsRoman) {
  auto item = newItem();
  // None of these buffers is valid UTF-8. In DB F0, for example, DB opens a two-byte sequence but
  // F0 cannot continue it, so both bytes are read as Mac OS Roman, one character each.
  const struct {
    SecKeychainAttrType tag;
    Bytes stored;
    std::string text;
  } cases[] = {
      {kSecServiceItemAttr, {'c', 'a', 'f', 0x8E}, "caf\xC3\xA9"},
      {kSecLabelItemAttr, {0xA5}, "\xE2\x80\xA2"},                  // bullet
      {kSecCommentItemAttr, {0xDB, 0xF0}, "\xE2\x82\xAC\xEF\xA3\xBF"},  // euro sign, Apple logo
      {kSecAccountItemAttr, {0xC3}, "\xE2\x88\x9A"},                // a cut sequence: U+221A
  };
  // All the values are written before the first read, so each reader has to pick its own attribute
  // among four. The checks below follow the order of the table.
  for (const auto& c : cases) {
    writeRaw(*item, c.tag, c.stored);
  }
  EXPECT_EQ(item->service(), cases[0].text);
  EXPECT_EQ(item->label(), cases[1].text);
  EXPECT_EQ(item->comment(), cases[2].text);
  EXPECT_EQ(item->account(), cases[3].text);
}

TEST_F(ItemNamedAttributesTest, GenericAttributeKeepsTheBytes) {
  auto item = newItem();
  // The first value holds a zero byte and is not valid UTF-8, so any detour through text would cut
  // or change it.
  const Bytes values[] = {{0xFF, 0x00, 0x80, 0xC3}, bytesOf("text"), {}};
  for (const auto& value : values) {
    fake.clearCalls();
    item->setGenericAttribute(value);
    auto writes = fake.calls(Call::ModifyAttributesAndData);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].tags, std::vector<UInt32>{kSecGenericItemAttr});
    // textOf() copies by length, so the zero byte and what follows it take part in the comparison.
    EXPECT_EQ(writes[0].values, std::vector<std::string>{textOf(value)});
    auto read = item->genericAttribute();
    ASSERT_TRUE(read.has_value()) << "an empty value reads as an empty buffer, not null";
    EXPECT_EQ(*read, value);
  }
}

TEST_F(ItemNamedAttributesTest, ValidityFlagWritesOneByteOfItsOwnValue) {
  auto item = newItem();
  // Goes through both changes, on to off and off to on, on the same item.
  for (bool valid : {true, false, true}) {
    SCOPED_TRACE(valid);
    fake.clearCalls();
    item->setPasswordValid(valid);
    auto writes = fake.calls(Call::ModifyAttributesAndData);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].tags, std::vector<UInt32>{kSecNegativeItemAttr});
    // Built with a count of 1 because a literal "\x00" would turn into an empty string, while "no"
    // must be written as one zero byte and not as an empty value.
    EXPECT_EQ(writes[0].values, std::vector<std::string>{std::string(1, valid ? '\x01' : '\x00')});
    fake.clearCalls();
    EXPECT_EQ(item->isValidPassword(), valid);
    auto reads = fake.calls(Call::CopyAttributesAndData);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].tags, std::vector<UInt32>{kSecNegativeItemAttr});
  }
}

TEST_F(ItemNamedAttributesTest, ValidityFlagReadsTheFirstByte) {
  const struct {
    const char* name;
    // Only the first byte decides, and any nonzero value means yes: 02 and FF are valid, and 00 01
    // is not, although a later byte is set. An empty value has no first byte and reads as no.
    Bytes stored;
    bool valid;
  } cases[] = {
      {"01", {0x01}, true},       {"00", {0x00}, false},       {"02", {0x02}, true},
      {"FF", {0xFF}, true},       {"01 00", {0x01, 0x00}, true}, {"00 01", {0x00, 0x01}, false},
      {"empty", {}, false},
  };
  auto item = newItem();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written raw because setPasswordValid() produces just the single bytes 01 and 00.
    writeRaw(*item, kSecNegativeItemAttr, c.stored);
    EXPECT_EQ(item->isValidPassword(), c.valid);
  }
}

TEST_F(ItemNamedAttributesTest, ValidityFlagIsNoWhenItCannotBeRead) {
  auto item = newItem();
  EXPECT_FALSE(item->isValidPassword()) << "never set";
  item->setPasswordValid(true);
  // Makes sure the flag is really set, so that each "no" below comes from the failed read and not
  // from the stored value.
  ASSERT_TRUE(item->isValidPassword());

  fake.failNext(Call::CopyAttributesAndData, errSecInteractionNotAllowed);
  EXPECT_FALSE(item->isValidPassword()) << "read refused";
  // Here the call reports success but brings no value, so checking the status alone would not be
  // enough.
  fake.succeedEmptyNext(Call::CopyAttributesAndData);
  EXPECT_FALSE(item->isValidPassword()) << "no value came back";
  // The stored byte was read, yet a refused hand-back voids the whole read, just as it does in
  // attributes().
  fake.failNext(Call::FreeAttributesAndData, errSecParam);
  EXPECT_FALSE(item->isValidPassword()) << "hand-back refused";
  // The armed failures are used up and the flag was not changed by them.
  EXPECT_TRUE(item->isValidPassword());
}

TEST_F(ItemNamedAttributesTest, ReadersGiveNullWhenTheReadFails) {
  auto item = newItem();
  // Gives every attribute a non-empty value, so null can only come from the failure and is not
  // confused with an attribute that was never set.
  for (const auto& accessor : textAccessors()) accessor.write(*item, accessor.name);
  item->setGenericAttribute(bytesOf("generic"));

  using Failure = std::function<void()>;
  // Each entry arms a failure for a single call and does not perform the read itself.
  const std::pair<const char*, Failure> failures[] = {
      {"refused", [&] { fake.failNext(Call::CopyAttributesAndData, errSecInteractionNotAllowed); }},
      {"no value", [&] { fake.succeedEmptyNext(Call::CopyAttributesAndData); }},
      {"hand-back refused", [&] { fake.failNext(Call::FreeAttributesAndData, errSecParam); }},
  };
  for (const auto& [why, fail] : failures) {
    SCOPED_TRACE(why);
    for (const auto& accessor : textAccessors()) {
      // Armed again for every reader, since the read before has used the failure up.
      fail();
      EXPECT_EQ(accessor.read(*item), std::nullopt) << accessor.name;
    }
    fail();
    EXPECT_EQ(item->genericAttribute(), std::nullopt);
  }
  // Every read asks the keychain again: nothing was cached by the failures.
  EXPECT_EQ(item->label(), "label");
  EXPECT_EQ(item->genericAttribute(), bytesOf("generic"));
}

TEST_F(ItemNamedAttributesTest, DeletedItemReadsNullAndItsWritesChangeNothing) {
  auto item = newItem();
  // Account and service receive "account" and "service", the values they already had, so the
  // lookup of the twin below still finds the item.
  for (const auto& accessor : textAccessors()) accessor.write(*item, accessor.name);
  item->setGenericAttribute(bytesOf("generic"));
  item->setPasswordValid(true);
  // Has to come after the other writes, since each of them moves the modification date. With the
  // date set far back, any later write that gets through becomes visible.
  writeRaw(*item, kSecModDateItemAttr, bytesOf("20010101000000Z"));
  // A refused deletion keeps the keychain item, so a second object can show
  // that the deleted one changes nothing.
  fake.failNext(Call::Delete, errSecInteractionNotAllowed);
  item->deleteFromKeychain();
  // The object drops its reference even though the keychain refused the deletion, and from then on
  // it acts as deleted.
  ASSERT_EQ(item->itemRef(), nullptr);
  auto twin = findItem(keychain.ref(), "service", "account");
  ASSERT_NE(twin, nullptr);

  for (const auto& accessor : textAccessors()) EXPECT_EQ(accessor.read(*item), std::nullopt) << accessor.name;
  EXPECT_EQ(item->genericAttribute(), std::nullopt);
  EXPECT_FALSE(item->isValidPassword());

  // The new values differ from the stored ones, so a write that slipped through would show in the
  // twin. The setters return nothing, which leaves the twin as the way to check.
  for (const auto& accessor : textAccessors()) accessor.write(*item, "changed");
  item->setGenericAttribute(bytesOf("changed"));
  item->setPasswordValid(false);

  for (const auto& accessor : textAccessors()) EXPECT_EQ(accessor.read(*twin), accessor.name) << accessor.name;
  EXPECT_EQ(twin->genericAttribute(), bytesOf("generic"));
  EXPECT_TRUE(twin->isValidPassword());
  // 978307200 seconds is 2001-01-01 00:00:00 UTC, the date written above.
  EXPECT_EQ(twin->modificationDate(), std::chrono::sys_seconds{std::chrono::seconds{978307200}});
}

// An item whose engine and single-attribute readers are replaced, to see that
// every named accessor reaches them through the item's own class.
class ReplacedEngine : public Item {
 public:
  using Item::Item;
  // Answers with one nonzero byte, which isValidPassword() must turn into true.
  std::optional<std::vector<Bytes>> attributes(std::span<const Bytes> tags) override {
    calls.push_back("attributes " + tagsOf(tags));
    return std::vector<Bytes>{{0x07}};
  }
  // Logs the tags and values and then reports failure; the named setters have no result through
  // which to pass that on.
  bool setAttributes(std::span<const Bytes> tags, std::span<const Bytes> values) override {
    std::string call = "setAttributes " + tagsOf(tags);
    for (const auto& v : values) call += " [" + textOf(v) + "]";
    calls.push_back(call);
    return false;
  }
  // The answer contains the tag, so a reader's result shows both which tag it asked for and that
  // it returned the text unchanged.
  std::optional<std::string> stringAttribute(SecKeychainAttrType tag) override {
    calls.push_back("stringAttribute " + tagName(tag));
    return "text of " + tagName(tag);
  }
  std::optional<Bytes> dataAttribute(SecKeychainAttrType tag) override {
    calls.push_back("dataAttribute " + tagName(tag));
    return bytesOf("bytes of " + tagName(tag));
  }
  // The angle brackets mark encoded text. A setter that skipped the encoder would log [a] where
  // [<a>] is expected.
  Bytes private_safelyEncodeString(std::string_view text) override {
    calls.push_back("encode " + std::string(text));
    return bytesOf("<" + std::string(text) + ">");
  }

  static std::string tagName(SecKeychainAttrType tag) {
    // Takes the highest byte first, so the name reads the same on any host: 0x61636374 gives
    // "acct". The final 0 ends the string.
    const char name[] = {char(tag >> 24), char(tag >> 16), char(tag >> 8), char(tag), 0};
    return name;
  }
  static std::string tagsOf(std::span<const Bytes> tags) {
    std::string out;
    for (const auto& t : tags) {
      SecKeychainAttrType tag = 0;
      // Reverses tagBytes() by copying in host order, so each buffer must hold at least four
      // bytes.
      std::memcpy(&tag, t.data(), 4);
      out += (out.empty() ? "" : ",") + tagName(tag);
    }
    return out;
  }
  std::vector<std::string> calls;
};

TEST_F(ItemNamedAttributesTest, EveryAccessorGoesThroughTheItemsOwnClass) {
  // A null reference is enough, because every operation that would need the keychain item is
  // replaced.
  ReplacedEngine item(nullptr, kSecGenericPasswordItemClass, nullptr);

  EXPECT_EQ(item.account(), "text of acct");
  EXPECT_EQ(item.service(), "text of svce");
  EXPECT_EQ(item.comment(), "text of icmt");
  EXPECT_EQ(item.description(), "text of desc");
  EXPECT_EQ(item.label(), "text of labl");
  EXPECT_EQ(item.genericAttribute(), bytesOf("bytes of gena"));
  EXPECT_TRUE(item.isValidPassword());
  item.setAccount("a");
  item.setService("s");
  item.setComment("c");
  item.setDescription("d");
  item.setLabel("l");
  item.setGenericAttribute(bytesOf("g"));
  item.setGenericAttribute({});
  item.setPasswordValid(true);
  item.setPasswordValid(false);

  // The full log in call order. A text setter leaves two entries, the encoding and then the write,
  // while the generic attribute and the flag are written without encoding. The flag is read
  // through attributes() and not dataAttribute(). The last entry needs its length of 22, 20
  // characters up to the bracket plus the zero byte and "]", because a plain literal would end at
  // the zero.
  const std::vector<std::string> expected = {
      "stringAttribute acct", "stringAttribute svce", "stringAttribute icmt", "stringAttribute desc",
      "stringAttribute labl", "dataAttribute gena",   "attributes nega",
      "encode a",             "setAttributes acct [<a>]",
      "encode s",             "setAttributes svce [<s>]",
      "encode c",             "setAttributes icmt [<c>]",
      "encode d",             "setAttributes desc [<d>]",
      "encode l",             "setAttributes labl [<l>]",
      "setAttributes gena [g]", "setAttributes gena []",
      "setAttributes nega [\x01]", std::string("setAttributes nega [\0]", 22),
  };
  // Comparing the whole log also catches extra calls and a changed order.
  EXPECT_EQ(item.calls, expected);
  EXPECT_TRUE(fake.calls().empty()) << "the replaced operations make every keychain call";
}

}  // namespace
