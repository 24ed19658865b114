// What format 3 adds to the file: named attribute rows edited with the
// sqlite3 tool are damage of their item (never another item's value or a
// wrong one), the name and value never lie on disk in the clear, and the
// change stamp moves for a change made by another process.
#include "tests/file_store/file_store_test_support.h"
#include "platform/stores/store_registry.h"
#include "tests/support/store_named_reads.h"

#include <KeltoUtilities/KeltoExtensions.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>

using namespace kelto;
using namespace kelto::testing;

namespace {

struct Pair {
  std::string name, value;
};

OSStatus addNamed(SecKeychainRef keychain, const std::string& service, const std::string& account,
                  const std::vector<Pair>& pairs) {
  SecKeychainAttribute tags[] = {attributeFromText(kSecServiceItemAttr, service),
                                 attributeFromText(kSecAccountItemAttr, account)};
  SecKeychainAttributeList tagList = attributeListOf(tags);
  std::vector<KeltoNamedAttribute> records;
  for (const auto& p : pairs) records.push_back({p.name.c_str(), static_cast<UInt32>(p.value.size()), p.value.data()});
  KeltoNamedAttributeList named{static_cast<UInt32>(records.size()), records.data()};
  return KeltoKeychainItemCreateWithNamedAttributes(keychain, &tagList, &named, 6, "secret", false, nullptr);
}

// The item's named attributes as "name=value;..." or the status that refused them.
std::string namedText(SecKeychainRef keychain, const std::string& service, const std::string& account) {
  SecKeychainItemRef item = nullptr;
  if (OSStatus s = SecKeychainFindGenericPassword(keychain, static_cast<UInt32>(service.size()), service.data(),
                                                  static_cast<UInt32>(account.size()), account.data(), nullptr,
                                                  nullptr, &item);
      s != errSecSuccess)
    return "find: " + std::to_string(s);
  KeltoNamedAttributeList* list = nullptr;
  OSStatus status = KeltoKeychainItemCopyNamedAttributes(item, &list);
  CFRelease(item);
  if (status != errSecSuccess) return "status " + std::to_string(status);
  std::string text;
  for (UInt32 i = 0; i < list->count; ++i)
    text += std::string(list->attributes[i].name) + "=" +
            std::string(static_cast<const char*>(list->attributes[i].value), list->attributes[i].length) + ";";
  KeltoNamedAttributeListFree(list);
  return text;
}

// How many items a search for one pair finds.
int found(SecKeychainRef keychain, const std::string& name, const std::string& value) {
  KeltoNamedAttribute record{name.c_str(), static_cast<UInt32>(value.size()), value.data()};
  KeltoNamedAttributeList match{1, &record};
  SecKeychainItemRef* items = nullptr;
  UInt32 count = 0;
  if (KeltoKeychainSearchNamedAttributes(keychain, nullptr, &match, &items, &count) != errSecSuccess) return -1;
  KeltoKeychainItemFreeList(items, count);
  return static_cast<int>(count);
}

class NamedRows : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("k.keychain");
    SecKeychainRef ref = createTestKeychain(path_, "pw");
    ASSERT_NE(ref, nullptr);
    // Item 1 and item 2, two named attributes each.
    ASSERT_EQ(addNamed(ref, "svc", "a", {{"application", "editor-of-a"}, {"xdg:schema", "org.example.A"}}),
              errSecSuccess);
    ASSERT_EQ(addNamed(ref, "svc", "b", {{"application", "editor-of-b"}, {"xdg:schema", "org.example.B"}}),
              errSecSuccess);
    CFRelease(ref);
  }
  TempDir dir_;
  std::string path_;
};

}  // namespace

TEST_F(NamedRows, NoNameOrValueInTheClear) {
  const std::vector<std::uint8_t> file = readFile(path_);
  const std::string bytes(file.begin(), file.end());
  for (const char* text : {"application", "editor-of-a", "xdg:schema", "org.example.B"})
    EXPECT_EQ(bytes.find(text), std::string::npos) << text;
}

TEST_F(NamedRows, EditedRowsAreDamageOfTheirItemOnly) {
  // Row order within an item follows the name's blind index, so the edits
  // pick rows by position among the item's rows.
  const std::string firstOf1 = "item = 1 AND name_index = (SELECT min(name_index) FROM named_attributes WHERE item = 1)";
  const std::string lastOf1 = "item = 1 AND name_index = (SELECT max(name_index) FROM named_attributes WHERE item = 1)";
  const std::string firstOf2 = "item = 2 AND name_index = (SELECT min(name_index) FROM named_attributes WHERE item = 2)";
  struct Case {
    const char* what;
    std::string sql;
    bool searchStillFinds;  // whether a search for a's application still finds one item
  } cases[] = {
      {"a value swapped with the item's other one",
       "UPDATE named_attributes SET value = (SELECT value FROM named_attributes WHERE " + lastOf1 + ") WHERE " + firstOf1,
       true},
      {"a value moved from another item",
       "UPDATE named_attributes SET value = (SELECT value FROM named_attributes WHERE " + firstOf2 + ") WHERE " + firstOf1,
       true},
      {"a row deleted", "DELETE FROM named_attributes WHERE " + firstOf1, true},
      {"a row of another item copied in",
       "INSERT INTO named_attributes SELECT 1, x'00' || substr(name_index, 2), value_index, name, value FROM "
       "named_attributes WHERE " + firstOf2,
       true},
      {"a search index edited", "UPDATE named_attributes SET value_index = zeroblob(32) WHERE item = 1", false},
      {"the item marked as added beside its pair", "UPDATE items SET shares_pair = 1 WHERE id = 1", true},
  };
  const std::string pristine = dir_.file("pristine.keychain");
  writeFile(pristine, readFile(path_));
  for (const auto& c : cases) {
    writeFile(path_, readFile(pristine));
    for (const char* side : {"-wal", "-shm"}) std::remove((path_ + side).c_str());
    runSqlite(path_, c.sql + ";");
    SecKeychainRef ref = openKeychain(path_);
    ASSERT_EQ(unlockKeychain(ref, "pw"), errSecSuccess) << c.what;
    const std::string damagedA = namedText(ref, "svc", "a");
    if (c.searchStillFinds) {
      EXPECT_EQ(damagedA, "status " + std::to_string(errSecDecode)) << c.what;
    } else {
      // The rows themselves open; only the index beside them lies: the read
      // says so, and a search no longer finds the item (verify reports it).
      EXPECT_EQ(damagedA, "status " + std::to_string(errSecDecode)) << c.what;
      EXPECT_EQ(found(ref, "application", "editor-of-a"), 0) << c.what;
    }
    EXPECT_EQ(namedText(ref, "svc", "b"), "application=editor-of-b;xdg:schema=org.example.B;") << c.what;
    // (A row copied in brings b's search index along: a search may then find
    // item 1 too, whose rows refuse to open, never b's value under a's name.)
    EXPECT_GE(found(ref, "application", "editor-of-b"), 1) << c.what;
    std::uint64_t checked = 0, damaged = 0;
    ASSERT_EQ(KeltoKeychainVerify(ref, nullptr, nullptr, &checked, &damaged), errSecSuccess) << c.what;
    EXPECT_GE(damaged, 1u) << c.what;
    CFRelease(ref);
  }
}

TEST_F(NamedRows, ChangeStampMovesForAnotherProcessesChange) {
  SecKeychainRef ref = openKeychain(path_);
  std::uint64_t before = 0, after = 0, unchanged = 0;
  ASSERT_EQ(KeltoKeychainGetChangeStamp(ref, &before), errSecSuccess);  // locked: read all the same
  ASSERT_EQ(KeltoKeychainGetChangeStamp(ref, &unchanged), errSecSuccess);
  EXPECT_EQ(unchanged, before);
  CFRelease(ref);  // no connection crosses the fork
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The reference released before _exit: valgrind counts a child's
    // leaks in its exit status.
    SecKeychainRef own = openKeychain(path_);
    int code = 0;
    if (unlockKeychain(own, "pw") != errSecSuccess)
      code = 2;
    else if (addPassword(own, "other", "c", "x") != errSecSuccess)
      code = 3;
    CFRelease(own);
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ref = openKeychain(path_);
  ASSERT_EQ(KeltoKeychainGetChangeStamp(ref, &after), errSecSuccess);
  EXPECT_NE(after, before);
  CFRelease(ref);
  // A missing file has no stamp.
  std::remove(path_.c_str());
  SecKeychainRef gone = openKeychain(path_);
  EXPECT_EQ(KeltoKeychainGetChangeStamp(gone, &after), errSecNoSuchKeychain);
  CFRelease(gone);
}

// Writer threads change an item's named attributes and label in one change
// while the reader takes label, named attributes and secret in one read:
// one read transaction, so every read shows one change (two calls, tags
// then named attributes, paired two changes here).
TEST(NamedReads, TagsNamedAttributesAndSecretAreOneChange) {
  using namespace kelto::testing;
  TempDir dir;
  const std::string path = dir.file("named-reads.keychain");
  SecKeychainRef ref = createTestKeychain(path, "pw");
  ASSERT_NE(ref, nullptr);
  std::shared_ptr<platform::KeychainStore> store;
  ASSERT_EQ(platform::openStore(path, &store), errSecSuccess);
  ASSERT_EQ(store->unlock(std::vector<std::uint8_t>{'p', 'w'}), errSecSuccess);
  auto run = runNamedWritersOnStore(*store, *store, NamedReadCalls::One, std::chrono::seconds(3));
  std::cout << run.reads << " reads in 3 s against " << run.changes << " changes by 2 writer threads\n";
  EXPECT_EQ(run.failedReads, 0u);
  EXPECT_EQ(run.writeFailures, 0u);
  EXPECT_GT(run.reads, 200u);
  EXPECT_EQ(run.torn, 0u) << "of " << run.reads << " reads, " << run.torn << " paired two changes, first "
                          << run.firstTorn;
  CFRelease(ref);
}
