// The item's creation and modification dates, read from the 'cdat' / 'mdat'
// text of real items in a memory keychain, seen through the fake.
#include "tests/keychain/item_test_support.h"

#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using namespace kelto;
using namespace kelto::testing;

namespace {

using Seconds = std::chrono::sys_seconds;
Seconds at(long long seconds) { return Seconds{std::chrono::seconds{seconds}}; }

constexpr long long kLeapDay = 1330511400;  // 2012-02-29 10:30:00 UTC

// Sets TZ for the test and puts the old value back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The text is copied into a string before setenv runs, because the pointer getenv returned may
    // no longer lead to the old value once TZ is overwritten.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // An unset TZ and an empty one mean different things to the C library, so a missing old value
  // leads to unsetenv. The tzset call makes the library read the restored zone.
  ~ScopedTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

class ItemTimestampsTest : public ::testing::Test {
 protected:
  std::shared_ptr<ProbeItem> newItem(std::string_view account = "account",
                                     SecItemClass itemClass = kSecGenericPasswordItemClass) {
    return makeItem(keychain.ref(), "service", account, bytesOf("secret"), nullptr, itemClass);
  }
  // Stores the date values as given (explicit dates are kept as written).
  static void setDates(KeltoUtilitiesKeychainItem& item, const std::string& cdat, const std::string& mdat) {
    // Value i is stored under tag i. A failing ASSERT here leaves only this helper; the calling
    // test goes on.
    const Bytes tags[] = {tagBytes(kSecCreationDateItemAttr), tagBytes(kSecModDateItemAttr)};
    const Bytes values[] = {bytesOf(cdat), bytesOf(mdat)};
    ASSERT_TRUE(item.setAttributes(tags, values));
  }

  FakeKeychainServices fake;
  MemoryKeychain keychain;
};

// Every text is read in four zones against the same number, so a reading through local time would
// be off by the zone's offset. The year takes four characters and the other fields two each: in
// "2012+229103000" the month field is "+2", which leaves 29, 10, 30 and 00.
TEST_F(ItemTimestampsTest, ReadsTheDateTextInUtcWhateverTheLocalZone) {
  const struct {
    const char* name;
    // A string with its own length can hold zero bytes: 14 digits, the zero byte and "junk" make
    // 19. The row cut after "2012022910" is written as two literals because \03000 would be read
    // as the octal escape \030 followed by "00".
    std::string text;
    // nullopt stands for a text that gives no timestamp. A field out of range still gives one:
    // month -1 of 2012 lands on 2011-11-01, and 09:99 becomes 10:39, nine minutes after kLeapDay.
    std::optional<long long> seconds;
  } cases[] = {
      {"with Z", "20120229103000Z", kLeapDay},
      {"without Z", "20120229103000", kLeapDay},
      {"white space between fields", "2012 02 29 10 30 00", kLeapDay},
      {"leading and mixed white space", " \t2012\n02\v29\f10\r30 00", kLeapDay},
      {"more after the 14th digit", "20120229103000.123456Z trailing", kLeapDay},
      {"15th digit not read", "201202291030009", kLeapDay},
      {"zero byte after the 14th digit", std::string("20120229103000\0junk", 19), kLeapDay},
      {"13 digits: one-digit second", "2012022910300", kLeapDay},
      {"13 digits: one-digit second 7", "2012022910307", kLeapDay + 7},
      {"sign counts towards the width", "2012+229103000", kLeapDay},
      {"12 digits", "201202291030", std::nullopt},
      {"8 bytes, no terminator", "20120229", std::nullopt},
      {"cut by a zero byte", std::string("2012022910\0" "3000", 15), std::nullopt},
      {"empty", "", std::nullopt},
      {"white space only", "   ", std::nullopt},
      {"starts with a letter", "Z20120229103000", std::nullopt},
      {"letter inside", "201202291O3000", std::nullopt},
      {"sign without digit", "2012-x29103000", std::nullopt},
      {"other dates", "20000229000000Z", 951782400},
      {"epoch", "19700101000000Z", 0},
      {"year 1", "00010101000000Z", -62135596800},
      // Out of range: carried over into the next larger unit.
      {"month 13", "20111301000000Z", 1325376000},
      {"1900 is no leap year", "19000229000000Z", -2203891200},
      {"February 30", "20120230000000Z", 1330560000},
      {"day 0", "20120300000000Z", 1330473600},
      {"hour 24", "20120229240000Z", 1330560000},
      {"second 60", "20120229103060Z", kLeapDay + 60},
      {"minute 99", "20120229099900Z", kLeapDay - 3600 + 99 * 60 - 30 * 60},
      {"negative month", "2012-101000000", 1320105600},
      {"year 0 is 1 BC", "00000101000000Z", -62167219200},
      {"month 0, day 0", "20120000000000Z", 1322611200},
  };
  // In TZ strings a minus sign means ahead of UTC, so these are zero, 14 hours ahead, 12 behind
  // and 5:45 ahead.
  for (const char* zone : {"UTC0", "KIRI-14", "BAKR+12", "NPT-5:45"}) {
    ScopedTimeZone tz(zone);
    // The zone name serves as the account, so the four items in the one keychain do not clash over
    // the same service and account.
    auto item = newItem(zone);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone) + ": " + c.name);
      setDates(*item, c.text, c.text);
      // Cleared after the dates are stored, so the counts cover just the two reads. They are 2 for
      // the nullopt rows as well: a copy whose text cannot be read must still be freed.
      fake.clearCalls();
      const std::optional<Seconds> expected =
          c.seconds ? std::optional<Seconds>(at(*c.seconds)) : std::optional<Seconds>();
      EXPECT_EQ(item->creationDate(), expected);
      EXPECT_EQ(item->modificationDate(), expected);
      // The copy succeeded each time, so each was handed back exactly once.
      EXPECT_EQ(fake.count(Call::CopyContent), 2);
      EXPECT_EQ(fake.count(Call::FreeContent), 2);
    }
  }
}

TEST_F(ItemTimestampsTest, EachOperationReadsItsOwnAttribute) {
  auto item = newItem();
  setDates(*item, "20120229103000Z", "20130101000000Z");
  fake.clearCalls();

  EXPECT_EQ(item->creationDate(), at(kLeapDay));
  EXPECT_EQ(item->modificationDate(), at(1356998400));

  auto copies = fake.calls(Call::CopyContent);
  ASSERT_EQ(copies.size(), 2u);
  const SecKeychainAttrType asked[] = {kSecCreationDateItemAttr, kSecModDateItemAttr};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(copies[i].ref, static_cast<CFTypeRef>(item->itemRef()));
    EXPECT_FALSE(copies[i].listNull);
    EXPECT_EQ(copies[i].count, 1u);
    EXPECT_EQ(copies[i].tags, std::vector<UInt32>{asked[i]});
    EXPECT_TRUE(copies[i].itemClassOutGiven);
    EXPECT_FALSE(copies[i].lengthOutGiven) << "a date read must not read the secret";
    EXPECT_FALSE(copies[i].dataOutGiven);
  }
  auto frees = fake.calls(Call::FreeContent);
  ASSERT_EQ(frees.size(), 2u);
  for (const auto& f : frees) {
    EXPECT_FALSE(f.listNull);
    EXPECT_TRUE(f.dataNull);
  }
}

TEST_F(ItemTimestampsTest, FreesExactlyWhatASuccessfulCopyGave) {
  auto item = newItem();
  setDates(*item, "20120229103000Z", "20120229103000Z");
  fake.clearCalls();

  // Each armed answer is used up by the next call of its kind, so the steps must stay in this
  // order. The call list is not cleared in between, which is why the FreeContent count climbs 0,
  // 1, 2.
  fake.failNext(Call::CopyContent, errSecInteractionNotAllowed);
  EXPECT_EQ(item->creationDate(), std::nullopt);
  fake.failNext(Call::CopyContent, errSecIO);
  EXPECT_EQ(item->modificationDate(), std::nullopt);
  EXPECT_EQ(fake.count(Call::FreeContent), 0) << "a refused copy gave nothing to free";

  // Status 0 with no value: no timestamp, but the copy is handed back.
  fake.succeedEmptyNext(Call::CopyContent);
  EXPECT_EQ(item->creationDate(), std::nullopt);
  EXPECT_EQ(fake.count(Call::FreeContent), 1);

  // The hand-back's status does not change the result.
  fake.failNext(Call::FreeContent, errSecParam);
  EXPECT_EQ(item->modificationDate(), at(kLeapDay));
  EXPECT_EQ(fake.count(Call::FreeContent), 2);
}

TEST_F(ItemTimestampsTest, NewItemCarriesTheTimeItWasAdded) {
  // The date text holds whole seconds. Without the floor, an item added at 12:00:00.7 would read
  // back as 12:00:00 and seem older than before.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The object is given a class the keychain item does not have, so the last check can pass only
  // if a read replaced it with the class keychain services reported.
  auto item = newItem("account", fourCharCode("inet"));
  const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

  auto created = item->creationDate();
  ASSERT_TRUE(created.has_value());
  EXPECT_GE(*created, before);
  EXPECT_LE(*created, after);
  EXPECT_EQ(item->modificationDate(), created);
  EXPECT_EQ(item->itemClass(), kSecGenericPasswordItemClass) << "the date read reports the item's class";
}

TEST_F(ItemTimestampsTest, DeletedItemHasNoDates) {
  auto item = newItem();
  item->deleteFromKeychain();
  fake.clearCalls();
  EXPECT_EQ(item->creationDate(), std::nullopt);
  EXPECT_EQ(item->modificationDate(), std::nullopt);
  EXPECT_EQ(fake.count(Call::FreeContent), 0);

  // This item never had a reference, and its queue is null too.
  ProbeItem never(nullptr, kSecGenericPasswordItemClass, nullptr);
  EXPECT_EQ(never.creationDate(), std::nullopt);
  EXPECT_EQ(never.modificationDate(), std::nullopt);
}

}  // namespace
