// End to end on the memory store: the typical request through the shared
// handle, and the whole life of one item from adding to deletion.
#include "tests/keychain/item_test_support.h"

#include <KeltoUtilities/KeltoUtilitiesKeychain.h>
#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

using namespace kelto;
using namespace kelto::testing;

namespace {

using Seconds = std::chrono::sys_seconds;
Seconds at(long long seconds) { return Seconds{std::chrono::seconds{seconds}}; }
constexpr long long kLongAgo = 978307200;  // 2001-01-01 00:00:00 UTC

// The shared handle lives for the whole process, so the request runs in a
// child process of its own, over a default keychain that only it sees.
TEST(ItemLifeTest, TypicalRequestThroughTheSharedHandle) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A default keychain of this child's own, whatever the environment says.
        ::setenv("KELTO_KEYCHAIN", "memory:typical-request", 1);
        // Another application stored the secret in the default keychain.
        const std::string secret = "correct horse battery staple";
        SecKeychainItemRef stored = addRawItem(nullptr, "mail.app", "alice", bytesOf(secret));
        if (stored == nullptr) std::_Exit(2);
        CFRelease(stored);

        auto keychain = KeltoUtilitiesKeychain::defaultKeychain();
        if (!keychain || keychain != KeltoUtilitiesKeychain::defaultKeychain()) std::_Exit(3);
        auto item = keychain->findGenericPasswordForService("mail.app", "alice");
        if (!item) std::_Exit(4);
        if (item->contentString() != secret) std::_Exit(5);
        if (keychain->findGenericPasswordForService("mail.app", "bob") != nullptr) std::_Exit(6);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ItemLifeTest, OneItemFromAddingToDeletion) {
  FakeKeychainServices fake;
  MemoryKeychain memory;
  auto keychain = std::make_shared<KeltoUtilitiesKeychain>(memory.ref());

  // Add.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto item = keychain->addGenericUTF8Password("first secret", "service", "account");
  ASSERT_NE(item, nullptr);
  const auto created = item->creationDate();
  ASSERT_TRUE(created.has_value());
  EXPECT_GE(*created, before);
  EXPECT_EQ(item->modificationDate(), created);
  EXPECT_EQ(item->contentString(), "first secret");

  // Set every named attribute; each write moves the modification date.
  const Bytes mdatTag[] = {tagBytes(kSecModDateItemAttr)};
  const Bytes longAgo[] = {bytesOf("20010101000000Z")};
  ASSERT_TRUE(item->setAttributes(mdatTag, longAgo));
  ASSERT_EQ(item->modificationDate(), at(kLongAgo));
  item->setAccount("alice");
  item->setService("mail \xC3\xA9");
  item->setComment(std::string("line one\0line two", 17));
  item->setDescription("application password");
  item->setLabel("Mail (alice)");
  item->setGenericAttribute(Bytes{0x00, 0xFF, 0x10});
  item->setPasswordValid(true);
  const auto afterAttributes = item->modificationDate();
  ASSERT_TRUE(afterAttributes.has_value());
  EXPECT_GE(*afterAttributes, *created) << "attribute writes did not move the modification date";

  // Read them back, through this object and through a new lookup.
  EXPECT_EQ(item->account(), "alice");
  EXPECT_EQ(item->service(), "mail \xC3\xA9");
  EXPECT_EQ(item->comment(), std::string("line one\0line two", 17));
  EXPECT_EQ(item->description(), "application password");
  EXPECT_EQ(item->label(), "Mail (alice)");
  EXPECT_EQ(item->genericAttribute(), (Bytes{0x00, 0xFF, 0x10}));
  EXPECT_TRUE(item->isValidPassword());
  EXPECT_EQ(keychain->findGenericPasswordForService("service", "account"), nullptr);
  auto found = keychain->findGenericPasswordForService("mail \xC3\xA9", "alice");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->label(), "Mail (alice)");
  EXPECT_EQ(found->creationDate(), created);

  // Replace the secret; the modification date moves, the creation date stays.
  ASSERT_TRUE(item->setAttributes(mdatTag, longAgo));
  item->setContentString("second secret");
  EXPECT_EQ(found->contentString(), "second secret");
  const auto afterSecret = item->modificationDate();
  ASSERT_TRUE(afterSecret.has_value());
  EXPECT_GT(*afterSecret, at(kLongAgo));
  EXPECT_GE(*afterSecret, *created);
  EXPECT_EQ(item->creationDate(), created);
  item->setContent(Bytes{0xFF});
  EXPECT_EQ(item->content(), Bytes{0xFF});
  EXPECT_EQ(item->contentString(), std::nullopt);

  // Delete: every read of this object gives null from now on.
  item->deleteFromKeychain();
  EXPECT_EQ(item->content(), std::nullopt);
  EXPECT_EQ(item->contentString(), std::nullopt);
  EXPECT_EQ(item->account(), std::nullopt);
  EXPECT_EQ(item->service(), std::nullopt);
  EXPECT_EQ(item->comment(), std::nullopt);
  EXPECT_EQ(item->description(), std::nullopt);
  EXPECT_EQ(item->label(), std::nullopt);
  EXPECT_EQ(item->genericAttribute(), std::nullopt);
  EXPECT_FALSE(item->isValidPassword());
  EXPECT_EQ(item->creationDate(), std::nullopt);
  EXPECT_EQ(item->modificationDate(), std::nullopt);
  EXPECT_EQ(keychain->findGenericPasswordForService("mail \xC3\xA9", "alice"), nullptr);
  // The other object for the same item stays live but finds nothing there.
  EXPECT_EQ(found->contentString(), std::nullopt);

  // Every reference handed out or taken on the way is given back.
  item.reset();
  found.reset();
  keychain.reset();
  EXPECT_EQ(fake.outstanding(), 0);
}

}  // namespace
