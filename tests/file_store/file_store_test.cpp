// The file store's own behaviour: files and modes, what is sealed, one store
// per path, creation limits, password sources, password changes, threads and
// the default keychain.
#include "platform/stores/file/file_store.h"
#include "platform/stores/store_registry.h"
#include "tests/file_store/file_store_test_support.h"

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeltoUtilitiesKeychain.h>
#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

using namespace kelto;
using namespace kelto::testing;

namespace {

// Starts and ends a test with both password variables unset. The environment belongs to the whole
// process, so a value left by the shell or by an earlier test could unlock a keychain that a test
// expects to stay locked, and its errSecInteractionNotAllowed checks would fail.
class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KELTO_KEYCHAIN_PASSWORD");
    unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
  }
  // GoogleTest runs this even when an ASSERT has ended the test early. PasswordSources relies on
  // it, since it finishes with both variables still set.
  void TearDown() override {
    unsetenv("KELTO_KEYCHAIN_PASSWORD");
    unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
  }
  // GoogleTest builds a new fixture object for each test, which is why the tests can reuse names
  // such as k.keychain.
  TempDir dir_;
};

// Plain byte search with no regard for text encoding or terminators. An empty needle would be
// found in any non-empty haystack, so the markers passed in must not be empty.
bool contains(const std::vector<std::uint8_t>& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Sends a list of one attribute. The zero length and null data mean that the item's secret is to
// stay as it is.
OSStatus setAttribute(SecKeychainItemRef item, SecKeychainAttrType tag, const std::string& value) {
  SecKeychainAttribute record = attributeFromText(tag, value);
  SecKeychainAttributeList list{1, &record};
  return SecKeychainItemModifyAttributesAndData(item, &list, 0, nullptr);
}

// Gets from a public reference to the store object behind it, by asking for the path and opening a
// store on that path again. This gives the same store only because there is one store per path.
// The result is null when either call fails or the store is of another kind, so callers assert on
// it before use.
std::shared_ptr<platform::FileStore> fileStoreOf(SecKeychainRef keychain) {
  char path[4096];
  UInt32 length = sizeof path;
  if (SecKeychainGetPath(keychain, &length, path) != errSecSuccess) return nullptr;
  std::shared_ptr<platform::KeychainStore> store;
  if (platform::openStore(path, &store) != errSecSuccess) return nullptr;
  return std::dynamic_pointer_cast<platform::FileStore>(store);
}

}  // namespace

TEST_F(FileStoreTest, FolderAndFileArePrivateAndNothingIsStoredInTheClear) {
  // Neither new nor new/folder exists yet, so creation has to make two levels, and the mode of
  // both is checked.
  const std::string folder = dir_.file("new/folder");
  const std::string path = folder + "/login.keychain";
  SecKeychainRef keychain = createTestKeychain(path, "pw");
  ASSERT_NE(keychain, nullptr);
  EXPECT_EQ(modeOf(folder), 0700);
  EXPECT_EQ(modeOf(dir_.file("new")), 0700);
  EXPECT_EQ(modeOf(path), 0600);

  // Marker strings in the secret and in every attribute a caller can write.
  const std::string secret = "MARKER-secret-4f1d9a", service = "MARKER-service-77c2", account = "MARKER-account-0b3e";
  ASSERT_EQ(addPassword(keychain, service, account, secret), errSecSuccess);
  SecKeychainItemRef item = nullptr;
  ASSERT_EQ(SecKeychainFindGenericPassword(keychain, static_cast<UInt32>(service.size()), service.data(),
                                           static_cast<UInt32>(account.size()), account.data(), nullptr, nullptr, &item),
            errSecSuccess);
  // The markers differ from one another, so a failed scan names the attribute that leaked.
  const std::pair<SecKeychainAttrType, std::string> attributes[] = {
      {kSecLabelItemAttr, "MARKER-label-aa01"},       {kSecCommentItemAttr, "MARKER-comment-aa02"},
      {kSecDescriptionItemAttr, "MARKER-desc-aa03"},  {kSecGenericItemAttr, "MARKER-generic-aa04"},
      {kSecCreatorItemAttr, "MARKER-creator-aa05"},   {kSecTypeItemAttr, "MARKER-type-aa06"}};
  for (const auto& [tag, value] : attributes) ASSERT_EQ(setAttribute(item, tag, value), errSecSuccess);
  const std::string newSecret = "MARKER-changed-secret-9e8d";
  ASSERT_EQ(SecKeychainItemModifyContent(item, nullptr, static_cast<UInt32>(newSecret.size()), newSecret.data()),
            errSecSuccess);
  // Shows that the change of secret really took effect. Without it the scan for newSecret could
  // pass because nothing had been written.
  ASSERT_EQ(findPassword(keychain, service, account).secret, newSecret);

  // The first secret stays in the list although it has been replaced: its plain bytes must not be
  // left in the journal either.
  std::vector<std::string> markers = {secret, service, account, newSecret};
  for (const auto& [tag, value] : attributes) markers.push_back(value);
  // Looks through the whole temporary folder, so journal files beside the keychain are covered
  // without being named. It returns the number of files so that the caller can tell a clean scan
  // from one that found nothing to read. The checks are EXPECTs because an ASSERT needs a function
  // that returns void.
  auto scanFolder = [&](const char* when) {
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (!entry.is_regular_file()) continue;
      ++files;
      auto bytes = readFile(entry.path());
      for (const auto& marker : markers) EXPECT_FALSE(contains(bytes, marker)) << marker << " in " << entry.path() << " " << when;
      // The journal files, too, are private.
      EXPECT_EQ(modeOf(entry.path()) & 077, 0) << entry.path();
    }
    return files;
  };
  // With the connection open the WAL holds every change; after closing, the
  // main file holds them.
  EXPECT_GE(scanFolder("while open"), 2);
  // The item and the keychain are both released before the second scan, which is meant to see the
  // files after the connection has closed.
  CFRelease(item);
  CFRelease(keychain);
  // The count is not checked here, since the journal files may be gone once the connection is
  // closed.
  scanFolder("after close");
}

TEST_F(FileStoreTest, OneStorePerPathAndNothingReadUntilUsed) {
  const std::string path = dir_.file("k.keychain");
  SecKeychainRef missing = openKeychain(path);
  ASSERT_NE(missing, nullptr);  // opening does not read the file
  // A reference to a missing file is valid, and the error appears at the first operation that
  // needs the file. Adding does not create the keychain.
  EXPECT_EQ(addPassword(missing, "s", "a", "p"), errSecNoSuchKeychain);
  EXPECT_EQ(findPassword(missing, "s", "a").status, errSecNoSuchKeychain);

  SecKeychainRef created = createTestKeychain(path, "pw");
  ASSERT_NE(created, nullptr);
  // Another spelling of the same path reaches the same store, and the
  // reference opened before the file existed now sees it.
  SecKeychainRef other = openKeychain(dir_.path() + "/./sub/../k.keychain");
  // This test makes no folder named sub, so the path has to be reduced as text:
  // "/./sub/../k.keychain" becomes "/k.keychain". Having the file system walk it would fail at
  // sub.
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(addPassword(created, "s", "a", "p"), errSecSuccess);
  EXPECT_EQ(findPassword(missing, "s", "a").secret, "p");
  EXPECT_EQ(findPassword(other, "s", "a").secret, "p");
  // The lock state belongs to the shared store and not to the reference, so locking through one
  // reference locks the others too.
  ASSERT_EQ(SecKeychainLock(other), errSecSuccess);
  EXPECT_EQ(findPassword(created, "s", "a").status, errSecInteractionNotAllowed);

  char pathOut[4096];
  UInt32 length = sizeof pathOut;
  ASSERT_EQ(SecKeychainGetPath(other, &length, pathOut), errSecSuccess);
  // Compared with the canonical form because the temporary folder may itself lie behind a symlink,
  // and because the dot parts given to openKeychain must not come back.
  EXPECT_EQ(std::string(pathOut), std::filesystem::canonical(path).string());

  // Deleted: every reference now answers that there is no keychain.
  ASSERT_EQ(unlockKeychain(created, "pw"), errSecSuccess);
  ASSERT_EQ(SecKeychainDelete(created), errSecSuccess);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(findPassword(other, "s", "a").status, errSecNoSuchKeychain);
  // A second delete reports the missing keychain and does not count as a success.
  EXPECT_EQ(SecKeychainDelete(other), errSecNoSuchKeychain);
  // Deleting the keychain does not release the references to it; the three are still owned here.
  for (auto ref : {missing, created, other}) CFRelease(ref);
}

TEST_F(FileStoreTest, CreationRefusesWhatIsThere) {
  const std::string path = dir_.file("k.keychain");
  SecKeychainRef first = createTestKeychain(path, "pw");
  ASSERT_NE(first, nullptr);
  OSStatus status = 0;
  // Uses a different password on purpose: if creation overwrote the file, "pw" would no longer
  // belong to it.
  EXPECT_EQ(createTestKeychain(path, "other", &status), nullptr);
  EXPECT_EQ(status, errSecDuplicateKeychain);
  EXPECT_EQ(unlockKeychain(first, "pw"), errSecSuccess);  // the first keychain is unchanged

  // A symlink planted at the path is neither followed nor replaced.
  const std::string target = dir_.file("target");
  // The target holds a single known byte, so a creation that wrote through the link would show up
  // when the file is read back below.
  writeFile(target, {'x'});
  const std::string link = dir_.file("link.keychain");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(createTestKeychain(link, "pw", &status), nullptr);
  EXPECT_EQ(status, errSecDuplicateKeychain);
  EXPECT_EQ(readFile(target), std::vector<std::uint8_t>{'x'});
  // Only the keychain and its journal files are in the folder: no leftover
  // of the creation.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_TRUE(entry.path().filename().string().find(".creating-") == std::string::npos) << entry.path();
  CFRelease(first);
}

// Runs a table of cost settings through creation. An accepted case must report the same costs
// back, and a refused one must leave no file.
TEST_F(FileStoreTest, KeyDerivationCostsOnCreation) {
  struct Case {
    UInt32 memoryKiB, iterations, parallelism;
    bool test;
    OSStatus expected;
  };
  // The floor is 19 * 1024 = 19456 KiB with 2 passes, so 19455 KiB is refused. The third case
  // shows that more memory does not make up for a single pass. Argon2id needs at least 8 KiB per
  // lane, so 4 KiB fails even with the test flag while 64 KiB passes. The last three cases go over
  // an upper limit in one value each: 1048577 KiB, 11 passes, 17 lanes.
  const Case cases[] = {
      {19 * 1024, 2, 1, false, errSecSuccess},      // the floor itself
      {19 * 1024 - 1, 2, 1, false, errSecParam},    // below the floor in memory
      {64 * 1024, 1, 1, false, errSecParam},        // below the floor in passes
      {64, 1, 1, true, errSecSuccess},              // a test keychain, asked for explicitly
      {4, 1, 1, true, errSecParam},                 // less than Argon2id can run
      {1024 * 1024 + 1, 2, 1, false, errSecParam},  // more than any keychain may ask
      {19 * 1024, 11, 1, false, errSecParam},
      {19 * 1024, 2, 17, false, errSecParam},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A path of its own for each case, k0 to k7. Creation refuses an existing file, so a shared
    // path would turn later cases into errSecDuplicateKeychain.
    const std::string path = dir_.file("k" + std::to_string(n++));
    KeltoKeychainCreateOptions options{c.memoryKiB, c.iterations, c.parallelism, c.test};
    SecKeychainRef ref = nullptr;
    EXPECT_EQ(KeltoKeychainCreateWithOptions(path.c_str(), 2, "pw", &options, &ref), c.expected)
        << c.memoryKiB << " KiB, t=" << c.iterations << ", p=" << c.parallelism;
    if (c.expected != errSecSuccess) {
      // The costs have to be checked before the file is made, or cleaned up after. There is no
      // reference to release on this branch.
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    // Reads the costs back from the keychain, which shows that the given options were used and not
    // the defaults.
    KeltoKeychainInfo info{};
    ASSERT_EQ(KeltoKeychainGetInfo(ref, &info), errSecSuccess);
    EXPECT_STREQ(info.kind, "file");
    EXPECT_EQ(info.formatVersion, 3u);
    EXPECT_EQ(info.kdfMemoryKiB, c.memoryKiB);
    EXPECT_EQ(info.kdfIterations, c.iterations);
    EXPECT_EQ(info.kdfParallelism, c.parallelism);
    CFRelease(ref);
  }
}

TEST_F(FileStoreTest, DefaultCostsAreTheRecommendedOnes) {
  const std::string path = dir_.file("default.keychain");
  SecKeychainRef ref = nullptr;
  // Calls SecKeychainCreate directly and passes no costs, so the numbers read below are the
  // library's own defaults: 65536 KiB, 3 passes, 4 lanes.
  ASSERT_EQ(SecKeychainCreate(path.c_str(), 2, "pw", false, nullptr, &ref), errSecSuccess);
  KeltoKeychainInfo info{};
  ASSERT_EQ(KeltoKeychainGetInfo(ref, &info), errSecSuccess);
  EXPECT_EQ(info.kdfMemoryKiB, 64u * 1024);
  EXPECT_EQ(info.kdfIterations, 3u);
  EXPECT_EQ(info.kdfParallelism, 4u);
  EXPECT_TRUE(fileStoreOf(ref) != nullptr);
  CFRelease(ref);
}

TEST_F(FileStoreTest, WrongPasswordChangesNothing) {
  const std::string path = dir_.file("k.keychain");
  SecKeychainRef ref = createTestKeychain(path, "right");
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(addPassword(ref, "s", "a", "p"), errSecSuccess);
  // Locking and releasing come before the file is read, so that the bytes kept in before are those
  // of a closed keychain. A journal still open could be folded in later and change the file for
  // reasons unrelated to the password.
  ASSERT_EQ(SecKeychainLock(ref), errSecSuccess);
  CFRelease(ref);
  const auto before = readFile(path);
  ref = openKeychain(path);
  EXPECT_EQ(unlockKeychain(ref, "wrong"), errSecAuthFailed);
  EXPECT_EQ(unlockKeychain(ref, ""), errSecAuthFailed);
  // The lengths 5 and 3 are those of "wrong" and "new". A change of password must check the old
  // one first and write nothing when it fails.
  EXPECT_EQ(SecKeychainChangePassword(ref, 5, "wrong", 3, "new"), errSecAuthFailed);
  EXPECT_EQ(findPassword(ref, "s", "a").status, errSecInteractionNotAllowed);
  CFRelease(ref);
  // Compared only after the reference is released, under the same conditions as the first reading.
  // Failed attempts are therefore not recorded in the file.
  EXPECT_EQ(readFile(path), before);
  ref = openKeychain(path);
  EXPECT_EQ(unlockKeychain(ref, "right"), errSecSuccess);
  EXPECT_EQ(findPassword(ref, "s", "a").secret, "p");
  CFRelease(ref);
}

// Takes the header and the sealed values before and after a change of password, compares them,
// then puts the old header back to show that it no longer leads to the data.
TEST_F(FileStoreTest, PasswordChangeRotatesTheDataKey) {
  const std::string path = dir_.file("k.keychain");
  SecKeychainRef ref = createTestKeychain(path, "old");
  ASSERT_NE(ref, nullptr);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(addPassword(ref, "s", "a" + std::to_string(i), "p"), errSecSuccess);
  // The columns are blobs, so hex() turns them into text that can be split at the bars.
  // keychain_id is kept last because the comparison below takes everything from the last bar on.
  const std::string headerSql = "SELECT hex(kdf_salt), hex(password_check), hex(wrapped_key), hex(header_digest), "
                                "hex(key_commitment), hex(keychain_id) FROM header";
  const std::string oldHeader = runSqlite(path, headerSql + ";");
  // The ORDER BY clauses give both readings the same row order, so that old and new lines can be
  // paired.
  const std::string valuesSql = "SELECT hex(secret), hex(service_index), hex(attribute_mac) FROM items ORDER BY id; "
                                "SELECT hex(value), hex(value_index) FROM attributes ORDER BY item, tag;";
  const std::string before = runSqlite(path, valuesSql);
  ASSERT_EQ(SecKeychainChangePassword(ref, 3, "old", 3, "new"), errSecSuccess);
  EXPECT_EQ(findPassword(ref, "s", "a4").secret, "p");  // this handle goes on with the new key
  // Every sealed value, blind index and authenticator is new; the identity is kept.
  const std::string after = runSqlite(path, valuesSql);
  std::istringstream a(before), b(after);
  // From each old line this takes the first and the last field: secret and attribute_mac of an
  // items row, value and value_index of an attributes row. A line "AA|BB|CC" gives AA and CC. Each
  // is searched for in the whole new output and not just in its own row, so an old value that had
  // moved would be found as well.
  for (std::string x, y; std::getline(a, x) && std::getline(b, y);)
    for (const std::string& field : {x.substr(0, x.find('|')), x.substr(x.rfind('|') + 1)})
      EXPECT_EQ(after.find(field), std::string::npos) << field;
  const std::string newHeader = runSqlite(path, headerSql + ";");
  // The text from the last bar on is the keychain_id, which must survive the change.
  EXPECT_EQ(newHeader.substr(newHeader.rfind('|')), oldHeader.substr(oldHeader.rfind('|')));
  CFRelease(ref);

  ref = openKeychain(path);
  EXPECT_EQ(unlockKeychain(ref, "old"), errSecAuthFailed);
  ASSERT_EQ(unlockKeychain(ref, "new"), errSecSuccess);
  EXPECT_EQ(findPassword(ref, "s", "a4").secret, "p");
  CFRelease(ref);

  // An old copy of the header grafted back opens with the old password, and
  // its data key opens nothing written under the new one.
  std::vector<std::string> f;
  // Splits the header line at the bars. For "A|B" the first round has start 0 and bar 1 and stores
  // A; the second starts at 2, finds no bar, stores B and stops. The break comes before the step
  // start = bar + 1, which would wrap round to 0 on npos.
  for (std::size_t start = 0, bar;; start = bar + 1) {
    bar = oldHeader.find('|', start);
    f.push_back(oldHeader.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
  }
  // Six fields match the six columns selected. Only f[0] to f[4] are written back, since f[5], the
  // keychain_id, has not changed.
  ASSERT_EQ(f.size(), 6u);
  // SQLite reads X'...' as a blob, so the output of hex() goes back in as the original bytes. The
  // last reference was released above, and the keychain is opened afresh afterwards.
  runSqlite(path, "UPDATE header SET kdf_salt = X'" + f[0] + "', password_check = X'" + f[1] + "', wrapped_key = X'" +
                      f[2] + "', header_digest = X'" + f[3] + "', key_commitment = X'" + f[4] + "';");
  ref = openKeychain(path);
  ASSERT_EQ(unlockKeychain(ref, "old"), errSecSuccess);
  // The lookup goes through blind indexes made under the new key. Those computed with the old key
  // match no row, so the answer is that there is no such item and not a decoding error.
  EXPECT_EQ(findPassword(ref, "s", "a4").status, errSecItemNotFound);
  SecKeychainSearchRef search = nullptr;
  // A search without attributes needs no index to match, so it still reaches the rows. This lets
  // the test show that their contents cannot be opened.
  ASSERT_EQ(SecKeychainSearchCreateFromAttributes(ref, kSecGenericPasswordItemClass, nullptr, &search), errSecSuccess);
  int items = 0;
  for (SecKeychainItemRef item = nullptr; SecKeychainSearchCopyNext(search, &item) == errSecSuccess; ++items) {
    UInt32 length = 0;
    void* data = nullptr;
    EXPECT_EQ(SecKeychainItemCopyContent(item, nullptr, nullptr, &length, &data), errSecDecode);
    CFRelease(item);
  }
  // Proves that the loop saw the five items added at the start; had it seen none, its errSecDecode
  // check would never have run.
  EXPECT_EQ(items, 5);
  CFRelease(search);
  CFRelease(ref);
}

// Freed pages are zeroed whatever SQLite was built with: the sealed bytes of
// a deleted secret, and of a replaced one, are nowhere in the file.
TEST_F(FileStoreTest, DeletedSealedValuesLeaveTheFile) {
  const std::string path = dir_.file("k.keychain");
  SecKeychainRef ref = createTestKeychain(path, "pw");
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(addPassword(ref, "s", "deleted", std::string(300, 'd')), errSecSuccess);
  ASSERT_EQ(addPassword(ref, "s", "replaced", std::string(300, 'r')), errSecSuccess);
  ASSERT_EQ(addPassword(ref, "s", "kept", "k"), errSecSuccess);
  // Reads the sealed secret of one row as bytes, two hex digits at a time: "0AFF" gives 0x0A and
  // 0xFF. The condition i + 1 < hex.size() keeps substr from starting a pair that has only one
  // digit.
  auto sealedOf = [&](int id) {
    std::string hex = runSqlite(path, "SELECT hex(secret) FROM items WHERE id = " + std::to_string(id) + ";");
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
  };
  // In a new keychain the rows are numbered in the order of adding, so 1 is "deleted" and 2 is
  // "replaced". Both must be read now, while the values are still in the table.
  const auto deleted = sealedOf(1), replaced = sealedOf(2);
  // A sealed value is 28 bytes longer than its plain text, so 328 bytes here. The check also
  // guards the search below, because an empty result would be found in any file.
  ASSERT_EQ(deleted.size(), 300u + 28u);
  ASSERT_EQ(replaced.size(), 300u + 28u);
  SecKeychainItemRef item = nullptr;
  ASSERT_EQ(SecKeychainFindGenericPassword(ref, 1, "s", 7, "deleted", nullptr, nullptr, &item), errSecSuccess);
  ASSERT_EQ(SecKeychainItemDelete(item), errSecSuccess);
  CFRelease(item);
  ASSERT_EQ(SecKeychainFindGenericPassword(ref, 1, "s", 8, "replaced", nullptr, nullptr, &item), errSecSuccess);
  // One byte takes the place of 300, so the new value cannot simply cover the old one.
  ASSERT_EQ(SecKeychainItemModifyContent(item, nullptr, 1, "n"), errSecSuccess);
  CFRelease(item);
  CFRelease(ref);  // the last connection folds the journal into the file
  const auto file = readFile(path);
  auto holds = [&](const std::vector<std::uint8_t>& needle) {
    return std::search(file.begin(), file.end(), needle.begin(), needle.end()) != file.end();
  };
  EXPECT_FALSE(holds(deleted));
  EXPECT_FALSE(holds(replaced));
  // Nor a piece of them (a page boundary could split one).
  EXPECT_FALSE(holds({deleted.begin() + 100, deleted.begin() + 132}));
  // 32 bytes from the middle of the 328 are enough to rule out a chance match.
  EXPECT_FALSE(holds({replaced.begin() + 100, replaced.begin() + 132}));
  // The keychain must still open and give the right answers after the old bytes have been wiped.
  ref = openKeychain(path);
  ASSERT_EQ(unlockKeychain(ref, "pw"), errSecSuccess);
  EXPECT_EQ(findPassword(ref, "s", "replaced").secret, "n");
  EXPECT_EQ(findPassword(ref, "s", "kept").secret, "k");
  CFRelease(ref);
}

TEST_F(FileStoreTest, PasswordSources) {
  const std::string path = dir_.file("k.keychain");
  SecKeychainRef ref = createTestKeychain(path, "pw");
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(addPassword(ref, "s", "a", "p"), errSecSuccess);
  auto store = fileStoreOf(ref);
  ASSERT_NE(store, nullptr);
  // A lookup that finds a password source leaves the keychain unlocked. Without locking again, the
  // next case would succeed whatever its source held.
  auto relock = [&] { ASSERT_EQ(SecKeychainLock(ref), errSecSuccess); };

  // No source: item operations are refused, the explicit call says so too.
  relock();
  EXPECT_EQ(findPassword(ref, "s", "a").status, errSecInteractionNotAllowed);
  // The false argument says that no password is given, so the call goes to the password sources
  // instead of trying an empty password.
  EXPECT_EQ(SecKeychainUnlock(ref, 0, nullptr, false), errSecInteractionNotAllowed);

  // The environment variable, the last resort.
  setenv("KELTO_KEYCHAIN_PASSWORD", "pw", 1);
  EXPECT_EQ(findPassword(ref, "s", "a").secret, "p");
  relock();
  setenv("KELTO_KEYCHAIN_PASSWORD", "wrong", 1);
  // The same wrong variable gives two answers: an item operation says only that it could not
  // unlock, while the explicit call reports the failed password.
  EXPECT_EQ(findPassword(ref, "s", "a").status, errSecInteractionNotAllowed);
  EXPECT_EQ(SecKeychainUnlock(ref, 0, nullptr, false), errSecAuthFailed);
  // Unset so that the password file is the only source in the cases that follow.
  unsetenv("KELTO_KEYCHAIN_PASSWORD");

  // A private password file (one trailing newline is not part of it).
  const std::string file = dir_.file("password");
  writeFile(file, {'p', 'w', '\n'}, 0600);
  setenv("KELTO_KEYCHAIN_PASSWORD_FILE", file.c_str(), 1);
  relock();
  EXPECT_EQ(findPassword(ref, "s", "a").secret, "p");

  // A password file others may read is refused, and the store says why.
  chmod(file.c_str(), 0644);
  relock();
  EXPECT_EQ(findPassword(ref, "s", "a").status, errSecInteractionNotAllowed);
  EXPECT_NE(store->passwordSourceProblem().find("readable by group or others"), std::string::npos)
      << store->passwordSourceProblem();
  // ...and so is a FIFO, without waiting for a writer.
  const std::string fifo = dir_.file("fifo");
  // Made with mode 0600 so that it is refused for its kind and not for its permissions. Opening a
  // FIFO for reading normally blocks until a writer appears, so a plain open would hang the test
  // here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setenv("KELTO_KEYCHAIN_PASSWORD_FILE", fifo.c_str(), 1);
  // No relock is needed, as the lookup before this one failed and left the keychain locked.
  EXPECT_EQ(findPassword(ref, "s", "a").status, errSecInteractionNotAllowed);
  EXPECT_NE(store->passwordSourceProblem().find("not a regular file"), std::string::npos);

  // The file comes before the environment.
  writeFile(file, {'w', 'r', 'o', 'n', 'g'}, 0600);
  setenv("KELTO_KEYCHAIN_PASSWORD_FILE", file.c_str(), 1);
  // With a wrong password in the file and the right one in the variable, the unlock succeeds only
  // if a failed source does not end the search.
  setenv("KELTO_KEYCHAIN_PASSWORD", "pw", 1);
  EXPECT_EQ(SecKeychainUnlock(ref, 0, nullptr, false), errSecSuccess);  // the file was wrong, the variable right
  CFRelease(ref);
}

TEST_F(FileStoreTest, ThreadsShareOneKeychain) {
  const std::string path = dir_.file("k.keychain");
  SecKeychainRef ref = createTestKeychain(path, "pw");
  ASSERT_NE(ref, nullptr);
  // 8 threads with 40 items each make 320 items of their own, plus 40 shared pairs that all the
  // threads try to add.
  constexpr int kThreads = 8, kItems = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      // Each thread has its own handle on the same keychain.
      SecKeychainRef mine = openKeychain(path);
      auto handle = std::make_shared<KeltoUtilitiesKeychain>(mine);
      for (int i = 0; i < kItems; ++i) {
        const std::string account = std::to_string(t) + "-" + std::to_string(i);
        auto item = handle->addGenericUTF8Password("secret " + account, "threads", account);
        // Reads the secret back at once, while the other threads are writing. A refused add and a
        // wrong value both count as a failure.
        if (item == nullptr || item->contentString() != "secret " + account) ++failures;
        // Every fourth item is relabelled, 10 per thread, so that updates are mixed with the
        // inserts.
        if (i % 4 == 0 && item != nullptr) item->setLabel("label " + account);
        // Everyone adds a shared pair: exactly one wins.
        handle->addGenericUTF8Password("x", "threads-shared", std::to_string(i));
      }
      CFRelease(mine);
    });
  }
  // All the threads must have finished before the counter and the totals are read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(ref);
  auto all = handle->findGenericPasswordsForService("threads");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kThreads * kItems));
  // There were 320 attempts at 40 pairs. The results of the adds were ignored, since losing is
  // expected, so the total is what shows that no pair was stored twice or lost.
  EXPECT_EQ(handle->findGenericPasswordsForService("threads-shared")->size(), static_cast<std::size_t>(kItems));
  EXPECT_EQ(runSqlite(path, "PRAGMA integrity_check;"), "ok");
  CFRelease(ref);
}

TEST_F(FileStoreTest, DefaultKeychainIsAFileUnderTheDataFolder) {
  unsetenv("KELTO_KEYCHAIN");
  setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
  const std::string expected = dir_.path() + "/KeltoUtilities/login.keychain";
  // An ASSERT, so that the test stops before it creates anything if the setting is not followed.
  ASSERT_EQ(platform::defaultKeychainLocationFromSettings(), expected);
  SecKeychainRef created = createTestKeychain(expected, "pw");
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(modeOf(dir_.path() + "/KeltoUtilities"), 0700);

  // A null keychain adds to the default keychain and searches the default list.
  auto handle = std::make_shared<KeltoUtilitiesKeychain>(nullptr);
  ASSERT_NE(handle->addGenericUTF8Password("p", "default", "a"), nullptr);
  auto item = handle->findGenericPasswordForService("default", "a");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->contentString(), "p");
  // Reads through the explicit reference to show that the null keychain wrote to this very file.
  EXPECT_EQ(findPassword(created, "default", "a").secret, "p");
  CFRelease(created);
  // TearDown does not touch this variable, so the in-memory default is set here for whatever test
  // runs next in the process.
  setenv("KELTO_KEYCHAIN", "memory:tests-default", 1);
}

// Since opening does not read the file, a reference can name any file at all. Deletion therefore
// has to look at the contents before it removes anything, and the 5000 bytes must still be there
// afterwards.
TEST_F(FileStoreTest, DeleteRefusesAFileThatIsNotAKeychain) {
  const std::string path = dir_.file("notes.txt");
  writeFile(path, std::vector<std::uint8_t>(5000, 'n'));
  SecKeychainRef ref = openKeychain(path);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(SecKeychainDelete(ref), errSecInvalidKeychain);
  EXPECT_EQ(readFile(path).size(), 5000u);
  CFRelease(ref);
}

TEST_F(FileStoreTest, UnlockedKeysAreInLockedMemory) {
  SecKeychainRef ref = createTestKeychain(dir_.file("k.keychain"), "pw");
  ASSERT_NE(ref, nullptr);
  auto store = fileStoreOf(ref);
  ASSERT_NE(store, nullptr);
  struct rlimit limit {};
  getrlimit(RLIMIT_MEMLOCK, &limit);
  // Skipped when the limit is below one 4096-byte page. Root is let through because the limit does
  // not normally apply to it.
  if (limit.rlim_cur < 4096 && geteuid() != 0) GTEST_SKIP() << "RLIMIT_MEMLOCK allows no locked memory here";
  EXPECT_TRUE(store->keysInLockedMemory());
  CFRelease(ref);
}

// Many adds in one transaction: every item written as a single add writes it
// (its authenticators and its entry in the set of items), or, when one of them
// is refused, none at all and the keychain as it was.
TEST_F(FileStoreTest, AddItemsWritesEveryItemOrNone) {
  using platform::FileStore;
  const std::string path = dir_.file("batch.keychain");
  SecKeychainRef keychain = createTestKeychain(path, "pw");
  ASSERT_NE(keychain, nullptr);
  // One item is there from the start, so that a batch can clash with the keychain as well as with
  // itself.
  ASSERT_EQ(addPassword(keychain, "held", "pair", "s0"), errSecSuccess);
  auto store = fileStoreOf(keychain);
  ASSERT_NE(store, nullptr);
  auto bytes = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  const std::vector<std::uint8_t> s1 = bytes("s1"), s2 = bytes("s2"), s3 = bytes("s3");
  auto item = [&](const std::string& service, const std::string& account, const std::vector<std::uint8_t>& secret) {
    FileStore::NewItem made;
    made.values = {{kSecServiceItemAttr, bytes(service)},
                   {kSecAccountItemAttr, bytes(account)},
                   {kSecLabelItemAttr, bytes("label of " + account)}};
    made.secret = secret;
    return made;
  };
  auto itemCount = [&] {
    platform::StoreInfo info;
    EXPECT_EQ(store->info(&info), errSecSuccess);
    return info.itemCount;
  };
  // The list of damaged items is examined as well as the two statuses, and verifyItemSet covers
  // the set as a whole beside the items one by one.
  auto keychainIsWhole = [&] {
    platform::VerifyReport report;
    EXPECT_EQ(store->verify(&report), errSecSuccess);
    EXPECT_EQ(store->verifyItemSet(), errSecSuccess);
    return report.damaged.empty();
  };

  // Refused batches leave nothing behind, whichever item is refused.
  FileStore::NewItem outside = item("batch", "x", s1);
  outside.values[0x7a7a7a7a] = bytes("no such tag");
  FileStore::NewItem badName = item("batch", "y", s1);
  badName.options.named[""] = bytes("a name must not be empty");
  // Each batch begins with the valid item batch/a. If a refusal came after part of the batch had
  // been written, that item would be left behind, and the lookup in the loop below would find it.
  struct Refused {
    const char* what;
    std::vector<FileStore::NewItem> items;
    OSStatus status;
  } refused[] = {
      {"a pair twice in the batch", {item("batch", "a", s1), item("batch", "b", s2), item("batch", "a", s3)},
       errSecDuplicateItem},
      {"a pair the keychain holds", {item("batch", "a", s1), item("held", "pair", s2)}, errSecDuplicateItem},
      {"a tag outside the schema", {item("batch", "a", s1), outside}, errSecNoSuchAttr},
      {"a named attribute without a name", {item("batch", "a", s1), badName}, errSecParam},
  };
  std::uint64_t stampBefore = 0, stamp = 0;
  ASSERT_EQ(store->changeStamp(&stampBefore), errSecSuccess);
  for (const auto& r : refused) {
    // Starts with a made-up id, so an empty vector afterwards shows that addItems clears it on
    // failure and leaves no stale ids to the caller.
    std::vector<platform::ItemId> ids{99};
    EXPECT_EQ(store->addItems(r.items, &ids), r.status) << r.what;
    EXPECT_TRUE(ids.empty()) << r.what;
    EXPECT_EQ(itemCount(), 1u) << r.what;
    EXPECT_EQ(findPassword(keychain, "batch", "a").status, errSecItemNotFound) << r.what;
  }
  ASSERT_EQ(store->changeStamp(&stamp), errSecSuccess);
  // The stamp has not moved after four refusals, so a refused batch does not count as a change.
  EXPECT_EQ(stamp, stampBefore);
  EXPECT_TRUE(keychainIsWhole());

  // An accepted batch: ids in order, each item readable whole, named
  // attributes and a second item of a held pair included.
  std::vector<FileStore::NewItem> batch = {item("batch", "a", s1), item("batch", "b", s2), item("held", "pair", s3)};
  // An empty value is allowed, unlike the empty name refused above.
  batch[1].options.named = {{"color", bytes("blue")}, {"size", bytes("")}};
  // Without this option the item would be refused with errSecDuplicateItem, as in the second
  // refused batch.
  batch[2].options.allowSameServiceAndAccount = true;
  std::vector<platform::ItemId> ids;
  ASSERT_EQ(store->addItems(batch, &ids), errSecSuccess);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);
  // The item held from the start and the three just added.
  EXPECT_EQ(itemCount(), 4u);
  EXPECT_EQ(findPassword(keychain, "batch", "a").secret, "s1");
  EXPECT_EQ(findPassword(keychain, "batch", "b").secret, "s2");
  EXPECT_EQ(findPassword(keychain, "held", "pair").secret, "s0");  // the earliest of the pair
  platform::SecureBytes secret;
  // Read by id, because a lookup by service and account returns the earlier item of the pair.
  ASSERT_EQ(store->copySecret(ids[2], &secret), errSecSuccess);
  EXPECT_EQ(std::string(secret.begin(), secret.end()), "s3");
  platform::NamedAttributes named;
  ASSERT_EQ(store->copyNamedAttributes(ids[1], &named), errSecSuccess);
  EXPECT_EQ(named, batch[1].options.named);
  // The label is asked for before the service, the reverse of how item() lists them, to show that
  // the values come back in the order of the request.
  const SecKeychainAttrType tags[] = {kSecLabelItemAttr, kSecServiceItemAttr};
  std::vector<std::vector<std::uint8_t>> values;
  ASSERT_EQ(store->copyAttributes(ids[0], tags, &values), errSecSuccess);
  EXPECT_EQ(values, (std::vector<std::vector<std::uint8_t>>{bytes("label of a"), bytes("batch")}));
  EXPECT_TRUE(keychainIsWhole());
  ASSERT_EQ(store->changeStamp(&stamp), errSecSuccess);
  EXPECT_GT(stamp, stampBefore);

  // The items change and go as any other, and the keychain stays whole; with
  // the pair's earliest item gone, a lookup finds the one added beside it.
  SecKeychainItemRef earliest = nullptr;
  ASSERT_EQ(SecKeychainFindGenericPassword(keychain, 4, "held", 4, "pair", nullptr, nullptr, &earliest), errSecSuccess);
  ASSERT_EQ(SecKeychainItemDelete(earliest), errSecSuccess);
  CFRelease(earliest);
  EXPECT_EQ(findPassword(keychain, "held", "pair").secret, "s3");
  ASSERT_EQ(store->deleteItem(ids[1]), errSecSuccess);
  const std::span<const std::uint8_t> newSecret = s3;
  // The empty attribute set leaves the attributes alone and only the secret is replaced. The
  // lookup that follows still finds the item by its service and account.
  ASSERT_EQ(store->modifyItem(ids[0], {}, &newSecret), errSecSuccess);
  EXPECT_EQ(findPassword(keychain, "batch", "a").secret, "s3");
  // Checked again after two deletions and a change, since each of them must also bring the set of
  // items up to date.
  EXPECT_TRUE(keychainIsWhole());
  CFRelease(keychain);
}
