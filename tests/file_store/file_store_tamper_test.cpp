// Edits of a keychain file with the sqlite3 tool. Whatever is changed, the
// damaged item (or, for the header, the keychain) answers errSecDecode, never
// a wrong value, and the other items stay readable.
#include "platform/stores/file/file_store_format.h"
#include "tests/file_store/file_store_test_support.h"

#include <KeltoUtilities/KeltoUtilitiesKeychain.h>
#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>

using namespace kelto;
using namespace kelto::testing;

namespace {

// Item ids in the keychain under test: 1 = ("tamper", "a"), 2 = ("tamper",
// "b"), 3 = ("other", "c"), each with a label; the second keychain's item 1
// is ("tamper", "a") too.
struct Tamper {
  const char* name;
  // SQL run on the keychain; {other} stands for the second keychain's path.
  std::function<std::string(const std::string& path)> sql;
  // What is damaged: one item's secret or label, both (the authenticator that
  // binds them), every item, or the keychain.
  enum What { Secret, Label, WholeItem, EveryItem, Keychain } what;
  int damagedItem;  // 1..3, for Secret, Label and WholeItem
};

void PrintTo(const Tamper& t, std::ostream* os) { *os << t.name; }

// SQL that flips one bit of a blob column at a byte offset (negative: from
// the end), written with the column's current value read first.
std::string flipBit(const std::string& path, const std::string& table, const std::string& column,
                    const std::string& where, int offset) {
  std::string hex = runSqlite(path, "SELECT hex(" + column + ") FROM " + table + " WHERE " + where + ";");
  EXPECT_GT(hex.size(), 2u);
  std::size_t byte = offset >= 0 ? static_cast<std::size_t>(offset) : hex.size() / 2 + offset;
  int value = std::stoi(hex.substr(byte * 2, 2), nullptr, 16) ^ 0x01;
  char two[3];
  std::snprintf(two, sizeof two, "%02X", value);
  hex.replace(byte * 2, 2, two);
  return "UPDATE " + table + " SET " + column + " = X'" + hex + "' WHERE " + where + ";";
}

const std::string kLabel = "tag = " + std::to_string(kSecLabelItemAttr);

// The label each item of the fixture has, as bytes.
std::string labelOf(const char* account) { return std::string("label-") + account; }
KeltoUtilitiesKeychainItem::Bytes bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Two keychains with three items each, closed, ready for editing.
class TamperFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("k.keychain");
    other_ = dir_.file("other.keychain");
    for (const auto& path : {path_, other_}) {
      SecKeychainRef ref = createTestKeychain(path, "pw");
      ASSERT_NE(ref, nullptr);
      auto handle = std::make_shared<KeltoUtilitiesKeychain>(ref);
      const char* items[][3] = {{"tamper", "a", "secret-a"}, {"tamper", "b", "secret-b"}, {"other", "c", "secret-c"}};
      for (const auto& [service, account, secret] : items) {
        auto item = handle->addGenericUTF8Password(secret + (path == other_ ? std::string("-other") : ""), service, account);
        ASSERT_NE(item, nullptr);
        item->setLabel(std::string("label-") + account);
      }
      CFRelease(ref);  // closes the file
    }
  }
  TempDir dir_;
  std::string path_, other_;
};

class TamperTest : public TamperFixture, public ::testing::WithParamInterface<Tamper> {};

}  // namespace

TEST_P(TamperTest, DamageIsDetectedAndContained) {
  const Tamper& t = GetParam();
  std::string sql = t.sql(path_);
  for (std::size_t at; (at = sql.find("{other}")) != std::string::npos;) sql.replace(at, 7, other_);
  runSqlite(path_, sql);

  SecKeychainRef ref = openKeychain(path_);
  ASSERT_NE(ref, nullptr);
  if (t.what == Tamper::Keychain) {
    EXPECT_EQ(unlockKeychain(ref, "pw"), errSecDecode);  // damage, not a wrong password
    EXPECT_EQ(findPassword(ref, "tamper", "a").status, errSecDecode);
    CFRelease(ref);
    return;
  }
  if (t.what == Tamper::EveryItem) {
    // Unlocked with the other keychain's key: no index matches, and every
    // item found by walking them all refuses to open.
    ASSERT_EQ(unlockKeychain(ref, "pw"), errSecSuccess);
    EXPECT_EQ(findPassword(ref, "tamper", "a").status, errSecItemNotFound);
    SecKeychainSearchRef search = nullptr;
    ASSERT_EQ(SecKeychainSearchCreateFromAttributes(ref, kSecGenericPasswordItemClass, nullptr, &search), errSecSuccess);
    int items = 0;
    for (SecKeychainItemRef item = nullptr; SecKeychainSearchCopyNext(search, &item) == errSecSuccess; ++items) {
      UInt32 length = 0;
      void* data = nullptr;
      EXPECT_EQ(SecKeychainItemCopyContent(item, nullptr, nullptr, &length, &data), errSecDecode);
      CFRelease(item);
    }
    EXPECT_EQ(items, 3);
    CFRelease(search);
    // A listing with attributes gives each with its damage.
    auto listed = std::make_shared<KeltoUtilitiesKeychain>(ref)->findGenericPasswordsWithAttributes(
        {}, std::vector<SecKeychainAttrType>{kSecLabelItemAttr});
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 3u);
    for (const auto& item : *listed) EXPECT_EQ(item.status, errSecDecode);
    CFRelease(ref);
    return;
  }
  ASSERT_EQ(unlockKeychain(ref, "pw"), errSecSuccess);
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(ref);
  const char* items[][3] = {{"tamper", "a", "secret-a"}, {"tamper", "b", "secret-b"}, {"other", "c", "secret-c"}};
  for (int i = 0; i < 3; ++i) {
    const auto& [service, account, secret] = items[i];
    // The lookup goes by the blind index, untouched here except where the
    // case edits it: it still finds the item.
    SecKeychainItemRef itemRef = nullptr;
    ASSERT_EQ(SecKeychainFindGenericPassword(ref, static_cast<UInt32>(std::strlen(service)), service,
                                             static_cast<UInt32>(std::strlen(account)), account, nullptr, nullptr,
                                             &itemRef),
              errSecSuccess)
        << account;
    UInt32 length = 0;
    void* data = nullptr;
    OSStatus secretStatus = SecKeychainItemCopyContent(itemRef, nullptr, nullptr, &length, &data);
    std::string readSecret = secretStatus == errSecSuccess ? std::string(static_cast<char*>(data), length) : "";
    if (data != nullptr) SecKeychainItemFreeContent(nullptr, data);
    SecKeychainAttribute record{kSecLabelItemAttr, 0, nullptr};
    SecKeychainAttributeList list{1, &record};
    OSStatus labelStatus = SecKeychainItemCopyContent(itemRef, nullptr, &list, nullptr, nullptr);
    std::string readLabel = labelStatus == errSecSuccess ? std::string(static_cast<char*>(record.data), record.length) : "";
    if (labelStatus == errSecSuccess) SecKeychainItemFreeContent(&list, nullptr);
    CFRelease(itemRef);

    const bool damaged = i + 1 == t.damagedItem || t.what == Tamper::EveryItem;
    if (damaged && (t.what == Tamper::Secret || t.what == Tamper::WholeItem || t.what == Tamper::EveryItem)) {
      EXPECT_EQ(secretStatus, errSecDecode) << account << " read as '" << readSecret << "'";
    } else {
      EXPECT_EQ(secretStatus, errSecSuccess) << account;
      EXPECT_EQ(readSecret, secret);
    }
    if (damaged && (t.what == Tamper::Label || t.what == Tamper::WholeItem || t.what == Tamper::EveryItem)) {
      EXPECT_EQ(labelStatus, errSecDecode) << account << " read as '" << readLabel << "'";
    } else {
      EXPECT_EQ(labelStatus, errSecSuccess) << account;
      EXPECT_EQ(readLabel, std::string("label-") + account);
    }
  }
  // A listing with attributes gives the damaged item with its status and
  // the others with their values (the secret is not read there).
  {
    auto listed = handle->findGenericPasswordsWithAttributes({}, std::vector<SecKeychainAttrType>{kSecLabelItemAttr});
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const auto& item = (*listed)[static_cast<std::size_t>(i)];
      const bool damaged = i + 1 == t.damagedItem && (t.what == Tamper::Label || t.what == Tamper::WholeItem);
      EXPECT_EQ(item.status, damaged ? errSecDecode : errSecSuccess) << items[i][1];
      if (!damaged) {
        EXPECT_EQ(item.values, std::vector<KeltoUtilitiesKeychainItem::Bytes>{bytesOf(labelOf(items[i][1]))})
            << items[i][1];
      }
    }
  }
  // Through the keychain classes a damaged value is simply absent.
  const int index = t.what == Tamper::EveryItem ? 0 : t.damagedItem - 1;
  auto damaged = handle->findGenericPasswordForService(items[index][0], items[index][1]);
  ASSERT_NE(damaged, nullptr);
  if (t.what != Tamper::Label) {
    EXPECT_EQ(damaged->content(), std::nullopt);
  }
  if (t.what != Tamper::Secret) {
    EXPECT_EQ(damaged->label(), std::nullopt);
  }
  CFRelease(ref);
}

INSTANTIATE_TEST_SUITE_P(
    FileStore, TamperTest,
    ::testing::Values(
        Tamper{"SecretNonceBitFlipped", [](auto& p) { return flipBit(p, "items", "secret", "id = 1", 0); },
               Tamper::Secret, 1},
        Tamper{"SecretCiphertextBitFlipped", [](auto& p) { return flipBit(p, "items", "secret", "id = 1", 12); },
               Tamper::Secret, 1},
        Tamper{"SecretTagBitFlipped", [](auto& p) { return flipBit(p, "items", "secret", "id = 1", -1); },
               Tamper::Secret, 1},
        Tamper{"SecretTruncated",
               [](auto&) { return std::string("UPDATE items SET secret = substr(secret, 1, 20) WHERE id = 1;"); },
               Tamper::Secret, 1},
        Tamper{"SecretEmptied", [](auto&) { return std::string("UPDATE items SET secret = X'' WHERE id = 1;"); },
               Tamper::Secret, 1},
        Tamper{"SecretMovedToAnotherItem",
               [](auto&) {
                 return std::string("UPDATE items SET secret = (SELECT secret FROM items WHERE id = 1) WHERE id = 2;");
               },
               Tamper::Secret, 2},
        Tamper{"SecretCopiedFromAnotherKeychain",
               [](auto&) {
                 return std::string("ATTACH '{other}' AS o; UPDATE items SET secret = (SELECT secret FROM o.items "
                                    "WHERE id = 1) WHERE id = 1;");
               },
               Tamper::Secret, 1},
        Tamper{"LabelBitFlipped", [](auto& p) { return flipBit(p, "attributes", "value", "item = 2 AND " + kLabel, 14); },
               Tamper::Label, 2},
        Tamper{"LabelTruncated",
               [](auto&) { return "UPDATE attributes SET value = substr(value, 1, 27) WHERE item = 2 AND " + kLabel + ";"; },
               Tamper::Label, 2},
        Tamper{"LabelMovedToAnotherItem",
               [](auto&) {
                 return "UPDATE attributes SET value = (SELECT value FROM attributes WHERE item = 1 AND " + kLabel +
                        ") WHERE item = 3 AND " + kLabel + ";";
               },
               Tamper::Label, 3},
        Tamper{"LabelMovedToAnotherAttribute",
               [](auto&) {
                 return "UPDATE attributes SET value = (SELECT value FROM attributes WHERE item = 1 AND tag = " +
                        std::to_string(kSecServiceItemAttr) + ") WHERE item = 1 AND " + kLabel + ";";
               },
               Tamper::Label, 1},
        // The set of rows an item holds is authenticated: a row under another
        // tag, or a row gone, is damage, never an empty value.
        Tamper{"LabelTagBitFlipped",
               [](auto&) {
                 return "UPDATE attributes SET tag = (tag | 1) - (tag & 1) WHERE item = 2 AND " +
                        kLabel + ";";
               },
               Tamper::Label, 2},
        Tamper{"LabelRowRetaggedAsComment",
               [](auto&) {
                 return "UPDATE attributes SET tag = " + std::to_string(kSecCommentItemAttr) + " WHERE item = 2 AND " +
                        kLabel + ";";
               },
               Tamper::Label, 2},
        Tamper{"LabelTagNoAttribute",
               [](auto&) { return "UPDATE attributes SET tag = 305419896 WHERE item = 2 AND " + kLabel + ";"; },
               Tamper::Label, 2},
        Tamper{"LabelRowDeleted", [](auto&) { return "DELETE FROM attributes WHERE item = 2 AND " + kLabel + ";"; },
               Tamper::Label, 2},
        // The item authenticator binds the secret to the attribute
        // authenticator as stored: a changed one breaks both.
        Tamper{"AttributeSetMacFlipped", [](auto& p) { return flipBit(p, "items", "attribute_mac", "id = 2", 7); },
               Tamper::WholeItem, 2},
        Tamper{"AttributeSetMacFromAnotherItem",
               [](auto&) {
                 return std::string(
                     "UPDATE items SET attribute_mac = (SELECT attribute_mac FROM items WHERE id = 1) WHERE id = 2;");
               },
               Tamper::WholeItem, 2},
        Tamper{"ItemMacFlipped", [](auto& p) { return flipBit(p, "items", "item_mac", "id = 2", 5); }, Tamper::Secret, 2},

        Tamper{"LabelIndexEdited", [](auto& p) { return flipBit(p, "attributes", "value_index", "item = 1 AND " + kLabel, 3); },
               Tamper::Label, 1},
        Tamper{"HeaderIterationsEdited",
               [](auto&) { return std::string("UPDATE header SET kdf_iterations = kdf_iterations + 1;"); },
               Tamper::Keychain, 0},
        Tamper{"HeaderMemoryEdited",
               [](auto&) { return std::string("UPDATE header SET kdf_memory_kib = kdf_memory_kib * 2;"); },
               Tamper::Keychain, 0},
        Tamper{"HeaderSaltBitFlipped", [](auto& p) { return flipBit(p, "header", "kdf_salt", "id = 1", 5); },
               Tamper::Keychain, 0},
        Tamper{"HeaderIdentityBitFlipped", [](auto& p) { return flipBit(p, "header", "keychain_id", "id = 1", 0); },
               Tamper::Keychain, 0},
        Tamper{"WrappedKeyBitFlipped", [](auto& p) { return flipBit(p, "header", "wrapped_key", "id = 1", 20); },
               Tamper::Keychain, 0},
        Tamper{"WrappedKeyTruncated",
               [](auto&) { return std::string("UPDATE header SET wrapped_key = substr(wrapped_key, 1, 30);"); },
               Tamper::Keychain, 0},
        Tamper{"KeyCommitmentBitFlipped", [](auto& p) { return flipBit(p, "header", "key_commitment", "id = 1", 4); },
               Tamper::Keychain, 0},
        Tamper{"KeyCommitmentFromAnotherKeychain",
               [](auto&) {
                 return std::string("ATTACH '{other}' AS o; UPDATE header SET key_commitment = (SELECT key_commitment "
                                    "FROM o.header);");
               },
               Tamper::Keychain, 0},
        Tamper{"HeaderCopiedFromAnotherKeychain",
               [](auto&) {
                 return std::string("ATTACH '{other}' AS o; DELETE FROM header; INSERT INTO header SELECT * FROM "
                                    "o.header;");
               },
               // The other keychain's password opens its own data key, which
               // opens none of these items.
               Tamper::EveryItem, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// An edited blind index can only make a lookup find an item whose sealed data
// then refuses to open: never another item's secret as this one's.
TEST_F(TamperFixture, MovedIndexFindsNoWrongSecret) {
  const std::string svce = std::to_string(kSecServiceItemAttr);
  // Item 3 ("other", "c") now claims item 1's service.
  runSqlite(path_, "UPDATE items SET service_index = (SELECT service_index FROM items WHERE id = 1) WHERE id = 3;"
                   "UPDATE attributes SET value_index = (SELECT value_index FROM attributes WHERE item = 1 AND tag = " +
                       svce + ") WHERE item = 3 AND tag = " + svce + ";");
  SecKeychainRef ref = openKeychain(path_);
  ASSERT_EQ(unlockKeychain(ref, "pw"), errSecSuccess);
  EXPECT_EQ(findPassword(ref, "other", "c").status, errSecItemNotFound);
  EXPECT_EQ(findPassword(ref, "tamper", "c").status, errSecDecode);
  EXPECT_EQ(findPassword(ref, "tamper", "a").secret, "secret-a");
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(ref);
  auto item = handle->findGenericPasswordForService("tamper", "c");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->service(), std::nullopt);  // its service value does not match its index
  CFRelease(ref);
}

// A row brought back from an old copy of the file, after the attribute was
// cleared (which deletes its row), would read as the old value: it is damage.
TEST_F(TamperFixture, ReAddedRowIsDamage) {
  const std::string row = "SELECT hex(value_index), hex(value) FROM attributes WHERE item = 2 AND " + kLabel + ";";
  const std::string old = runSqlite(path_, row);
  ASSERT_NE(old.find('|'), std::string::npos);
  {
    SecKeychainRef ref = openKeychain(path_);
    ASSERT_EQ(unlockKeychain(ref, "pw"), errSecSuccess);
    auto handle = std::make_shared<KeltoUtilitiesKeychain>(ref);
    auto item = handle->findGenericPasswordForService("tamper", "b");
    ASSERT_NE(item, nullptr);
    item->setLabel("");
    CFRelease(ref);
  }
  ASSERT_EQ(runSqlite(path_, row), "");
  runSqlite(path_, "INSERT INTO attributes (item, tag, value_index, value) VALUES (2, " +
                       std::to_string(kSecLabelItemAttr) + ", X'" + old.substr(0, old.find('|')) + "', X'" +
                       old.substr(old.find('|') + 1) + "');");
  SecKeychainRef ref = openKeychain(path_);
  ASSERT_EQ(unlockKeychain(ref, "pw"), errSecSuccess);
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(ref);
  auto item = handle->findGenericPasswordForService("tamper", "b");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->label(), std::nullopt);   // not "label-b"
  EXPECT_EQ(item->contentString(), "secret-b");  // the secret is not part of the set
  // A change does not make the set whole again.
  SecKeychainItemRef itemRef = nullptr;
  ASSERT_EQ(SecKeychainFindGenericPassword(ref, 6, "tamper", 1, "b", nullptr, nullptr, &itemRef), errSecSuccess);
  SecKeychainAttribute comment{kSecCommentItemAttr, 3, const_cast<char*>("new")};
  SecKeychainAttributeList list{1, &comment};
  EXPECT_EQ(SecKeychainItemModifyAttributesAndData(itemRef, &list, 0, nullptr), errSecDecode);
  CFRelease(itemRef);
  // The other items are whole.
  auto other = handle->findGenericPasswordForService("tamper", "a");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->label(), "label-a");
  CFRelease(ref);
}

// The header digest is unkeyed: whoever edits the header can recompute it.
// Edited costs then read as a wrong password; a key commitment taken from
// another keychain reads as damage once the password is right.
TEST_F(TamperFixture, HeaderEditedWithItsDigestRecomputed) {
  using namespace kelto::platform::filestore;
  auto forge = [&](const std::string& edit) {
    runSqlite(path_, edit);
    std::string r = runSqlite(path_, "SELECT format_version, hex(keychain_id), kdf_memory_kib, kdf_iterations, "
                                     "kdf_parallelism, hex(kdf_salt), hex(password_check), hex(wrapped_key), "
                                     "hex(key_commitment) FROM header;");
    std::vector<std::string> f;
    for (std::size_t start = 0, bar;; start = bar + 1) {
      bar = r.find('|', start);
      f.push_back(r.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
    }
    ASSERT_EQ(f.size(), 9u) << r;
    auto unhex = [](const std::string& hex) {
      Bytes out;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      return out;
    };
    Header h;
    h.formatVersion = static_cast<std::uint32_t>(std::stoul(f[0]));
    Bytes id = unhex(f[1]);
    std::copy(id.begin(), id.end(), h.keychainId.begin());
    h.kdf = {static_cast<std::uint32_t>(std::stoul(f[2])), static_cast<std::uint32_t>(std::stoul(f[3])),
             static_cast<std::uint32_t>(std::stoul(f[4]))};
    h.salt = unhex(f[5]);
    h.passwordCheck = unhex(f[6]);
    h.wrappedKey = unhex(f[7]);
    h.keyCommitment = unhex(f[8]);
    std::string digest;
    for (auto b : headerDigest(h)) {
      char two[3];
      std::snprintf(two, sizeof two, "%02X", b);
      digest += two;
    }
    runSqlite(path_, "UPDATE header SET header_digest = X'" + digest + "';");
  };
  const std::string original = runSqlite(path_, ".dump header");
  forge("UPDATE header SET kdf_iterations = kdf_iterations + 1;");
  SecKeychainRef ref = openKeychain(path_);
  EXPECT_EQ(unlockKeychain(ref, "pw"), errSecAuthFailed);
  CFRelease(ref);

  forge("UPDATE header SET kdf_iterations = kdf_iterations - 1;");  // back to the true costs
  ref = openKeychain(path_);
  EXPECT_EQ(unlockKeychain(ref, "pw"), errSecSuccess);
  CFRelease(ref);

  forge("ATTACH '" + other_ + "' AS o; UPDATE header SET key_commitment = (SELECT key_commitment FROM o.header);");
  ref = openKeychain(path_);
  EXPECT_EQ(unlockKeychain(ref, "pw"), errSecDecode);
  EXPECT_EQ(findPassword(ref, "tamper", "a").status, errSecInteractionNotAllowed);
  CFRelease(ref);
}

namespace {

struct Findings {
  std::vector<std::pair<std::uint64_t, std::string>> found;  // (item, kind)
  static void collect(void* context, const KeltoVerifyFinding* f) {
    static_cast<Findings*>(context)->found.emplace_back(f->itemId, f->kind);
  }
};

Findings verifyFile(const std::string& path) {
  Findings findings;
  SecKeychainRef ref = openKeychain(path);
  EXPECT_EQ(unlockKeychain(ref, "pw"), errSecSuccess);
  std::uint64_t checked = 0, damaged = 0;
  EXPECT_EQ(KeltoKeychainVerify(ref, Findings::collect, &findings, &checked, &damaged), errSecSuccess);
  CFRelease(ref);
  return findings;
}

// Every item a listing of the whole keychain gives, and how it ends.
std::pair<std::vector<std::string>, OSStatus> listAccounts(const std::string& path) {
  SecKeychainRef ref = openKeychain(path);
  EXPECT_EQ(unlockKeychain(ref, "pw"), errSecSuccess);
  SecKeychainSearchRef search = nullptr;
  std::vector<std::string> accounts;
  OSStatus status = SecKeychainSearchCreateFromAttributes(ref, kSecGenericPasswordItemClass, nullptr, &search);
  for (SecKeychainItemRef item = nullptr; status == errSecSuccess;) {
    status = SecKeychainSearchCopyNext(search, &item);
    if (status != errSecSuccess) break;
    SecKeychainAttribute record{kSecAccountItemAttr, 0, nullptr};
    SecKeychainAttributeList list{1, &record};
    if (SecKeychainItemCopyContent(item, nullptr, &list, nullptr, nullptr) == errSecSuccess) {
      accounts.emplace_back(static_cast<char*>(record.data), record.length);
      SecKeychainItemFreeContent(&list, nullptr);
    }
    CFRelease(item);
  }
  if (search != nullptr) CFRelease(search);
  CFRelease(ref);
  return {accounts, status};
}

// Swaps two cells of the items table's page (the fixture's three items fit
// one leaf): its rows then come 1, 3, 2, a tree that hands back an earlier
// id after a later one.
void swapItemCells(const std::string& path) {
  const int page = std::stoi(runSqlite(path, "SELECT rootpage FROM sqlite_master WHERE name = 'items';"));
  std::vector<std::uint8_t> file = readFile(path);
  ASSERT_GT(file.size(), 100u);
  std::size_t pageSize = (std::size_t{file[16]} << 8) | file[17];
  if (pageSize == 1) pageSize = 65536;
  const std::size_t at = static_cast<std::size_t>(page - 1) * pageSize + (page == 1 ? 100 : 0);
  ASSERT_LT(at + 14, file.size());
  ASSERT_EQ(file[at], 0x0d) << "the items table is one leaf";
  ASSERT_EQ((file[at + 3] << 8) | file[at + 4], 3);
  std::swap(file[at + 10], file[at + 12]);  // cell pointers 2 and 3
  std::swap(file[at + 11], file[at + 13]);
  writeFile(path, file);
}

// Runs `call` in a child process and answers its result, or nothing when it
// did not end within the time (a loop that never ends).
std::optional<int> endsWithin(std::chrono::seconds limit, const std::function<int()>& call) {
  pid_t child = fork();
  if (child == 0) {
    alarm(static_cast<unsigned>(limit.count()));
    _exit(call() & 0xff);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace

// An older sealed secret of the same item, put back after the secret was
// changed, does not belong with the item's attributes any more: damage, not
// the old password.
TEST_F(TamperFixture, OlderSecretPutBackIsDamage) {
  const std::string old = runSqlite(path_, "SELECT hex(secret) FROM items WHERE id = 2;");
  {
    SecKeychainRef ref = openKeychain(path_);
    ASSERT_EQ(unlockKeychain(ref, "pw"), errSecSuccess);
    auto handle = std::make_shared<KeltoUtilitiesKeychain>(ref);
    auto item = handle->findGenericPasswordForService("tamper", "b");
    ASSERT_NE(item, nullptr);
    item->setContentString("new-secret-b");
    ASSERT_EQ(KeltoLastStatus(), errSecSuccess);
    CFRelease(ref);
  }
  runSqlite(path_, "UPDATE items SET secret = X'" + old + "' WHERE id = 2;");
  SecKeychainRef ref = openKeychain(path_);
  ASSERT_EQ(unlockKeychain(ref, "pw"), errSecSuccess);
  EXPECT_EQ(findPassword(ref, "tamper", "b").status, errSecDecode);
  EXPECT_NE(std::string(KeltoLastErrorMessage()).find("item 2"), std::string::npos) << KeltoLastErrorMessage();
  EXPECT_EQ(findPassword(ref, "tamper", "a").secret, "secret-a");
  // A change of its label does not make it whole again.
  SecKeychainItemRef itemRef = nullptr;
  ASSERT_EQ(SecKeychainFindGenericPassword(ref, 6, "tamper", 1, "b", nullptr, nullptr, &itemRef), errSecSuccess);
  SecKeychainAttribute label{kSecLabelItemAttr, 3, const_cast<char*>("new")};
  SecKeychainAttributeList list{1, &label};
  EXPECT_EQ(SecKeychainItemModifyAttributesAndData(itemRef, &list, 0, nullptr), errSecDecode);
  CFRelease(itemRef);
  CFRelease(ref);
  const Findings findings = verifyFile(path_);
  ASSERT_EQ(findings.found.size(), 1u);
  EXPECT_EQ(findings.found[0].first, 2u);
}

// An item deleted behind the keychain's back, or a deleted one put back from
// an old copy, leaves every other item whole but not the set of items: verify
// and a listing of every item report it, after listing what is readable; a
// password change does not make it whole.
TEST_F(TamperFixture, ItemDeletedOrPutBackBehindTheKeychainsBackIsDamage) {
  ASSERT_EQ(verifyFile(path_).found.size(), 0u);
  ASSERT_EQ(listAccounts(path_), (std::pair<std::vector<std::string>, OSStatus>{{"a", "b", "c"}, errSecItemNotFound}));
  const std::string copy = dir_.file("copy.keychain");
  writeFile(copy, readFile(path_));
  struct Case {
    const char* what;
    std::function<void()> edit;
    std::vector<std::string> listed;
  } cases[] = {
      {"an item deleted",
       [&] { runSqlite(path_, "DELETE FROM items WHERE id = 2; DELETE FROM attributes WHERE item = 2;"); },
       {"a", "c"}},
      {"an item deleted through the keychain, then put back from an old copy",
       [&] {
         SecKeychainRef ref = openKeychain(path_);
         ASSERT_EQ(unlockKeychain(ref, "pw"), errSecSuccess);
         SecKeychainItemRef item = nullptr;
         ASSERT_EQ(SecKeychainFindGenericPassword(ref, 6, "tamper", 1, "b", nullptr, nullptr, &item), errSecSuccess);
         ASSERT_EQ(SecKeychainItemDelete(item), errSecSuccess);
         CFRelease(item);
         CFRelease(ref);
         runSqlite(path_, "ATTACH '" + copy + "' AS old; INSERT INTO items SELECT * FROM old.items WHERE id = 2; "
                          "INSERT INTO attributes SELECT * FROM old.attributes WHERE item = 2;");
       },
       {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    writeFile(path_, readFile(copy));
    for (const char* side : {"-wal", "-shm"}) std::remove((path_ + side).c_str());
    c.edit();
    const Findings findings = verifyFile(path_);
    ASSERT_EQ(findings.found.size(), 1u) << c.what;
    EXPECT_EQ(findings.found[0].first, 0u) << c.what;
    EXPECT_NE(findings.found[0].second.find("set of items"), std::string::npos) << findings.found[0].second;
    EXPECT_EQ(listAccounts(path_), (std::pair<std::vector<std::string>, OSStatus>{c.listed, errSecDecode})) << c.what;
    // A lookup of a whole item still answers.
    SecKeychainRef ref = openKeychain(path_);
    ASSERT_EQ(unlockKeychain(ref, "pw"), errSecSuccess);
    EXPECT_EQ(findPassword(ref, "tamper", "a").secret, "secret-a") << c.what;
    ASSERT_EQ(SecKeychainChangePassword(ref, 2, "pw", 3, "pw2"), errSecSuccess);
    ASSERT_EQ(SecKeychainChangePassword(ref, 3, "pw2", 2, "pw"), errSecSuccess);
    CFRelease(ref);
    EXPECT_EQ(verifyFile(path_).found.size(), 1u) << c.what << ": a password change made it look whole";
  }
}

// A damaged tree that hands back an earlier id: a password change (which
// rewrites every item) refuses the file before touching it, and a search
// over it ends instead of paging around in a circle.
TEST_F(TamperFixture, TreeHandingBackAnEarlierIdStopsRewritesAndSearches) {
  swapItemCells(path_);
  const std::vector<std::uint8_t> damaged = readFile(path_);
  constexpr int kDecode = errSecDecode & 0xff;

  auto changed = endsWithin(std::chrono::seconds(10), [&] {
    kelto::KeltoRef<SecKeychainRef> ref(openKeychain(path_));
    return static_cast<int>(SecKeychainChangePassword(ref.get(), 2, "pw", 3, "new"));
  });
  EXPECT_TRUE(changed) << "the password change never ended";
  EXPECT_EQ(changed.value_or(-1), kDecode);
  EXPECT_EQ(readFile(path_), damaged);

  auto searched = endsWithin(std::chrono::seconds(10), [&] {
    // Everything released before the child ends: valgrind counts a
    // child's leaks in its exit status.
    kelto::KeltoRef<SecKeychainRef> ref(openKeychain(path_));
    if (unlockKeychain(ref.get(), "pw") != errSecSuccess) return 1;
    kelto::KeltoRef<SecKeychainSearchRef> search;
    OSStatus status =
        SecKeychainSearchCreateFromAttributes(ref.get(), kSecGenericPasswordItemClass, nullptr, search.out());
    int items = 0;
    SecKeychainItemRef item = nullptr;
    while (status == errSecSuccess && (status = SecKeychainSearchCopyNext(search.get(), &item)) == errSecSuccess) {
      CFRelease(item);
      if (++items > 3) return 2;  // an item twice
    }
    return static_cast<int>(status);
  });
  EXPECT_TRUE(searched) << "the search never ended";
  EXPECT_EQ(searched.value_or(-1), kDecode);
  EXPECT_EQ(readFile(path_), damaged);
}
