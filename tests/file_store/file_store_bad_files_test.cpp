// Files that are not keychains, or not keychains of this format: each gets a
// clear status of its own, nothing crashes or hangs, and the file is left as
// it was.
#include "platform/stores/file/file_store_format.h"
#include "tests/file_store/file_store_test_support.h"

#include <KeltoUtilities/KeltoExtensions.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>

using namespace kelto;
using namespace kelto::testing;

namespace {

// Gives two uppercase digits per byte, high half first, so 0x3F becomes "3F". That is the form an
// SQLite X'...' literal takes, which setHostileCosts relies on.
std::string hexOf(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The reverse of hexOf, for what SQLite's hex() prints. Digits are taken in pairs, so "0A1" gives
// the single byte 10 and the odd last digit is dropped; an empty string gives no bytes.
std::vector<std::uint8_t> unhex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A real keychain with one item, closed (its WAL folded into the file).
void makeKeychain(const std::string& path) {
  SecKeychainRef ref = createTestKeychain(path, "pw");
  // A failed ASSERT returns from this helper only. The calling lambda goes on with its next step,
  // but the test is already marked as failed.
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(addPassword(ref, "s", "a", "p"), errSecSuccess);
  CFRelease(ref);
}

// Rewrites the header's KDF costs with a matching damage check, as a hostile
// file would: only the limits on opening stand between it and the machine.
void setHostileCosts(const std::string& path, std::uint32_t memoryKiB, std::uint32_t iterations) {
  using namespace kelto::platform::filestore;
  // The two cost columns are not read because the caller's values replace them. The split below
  // counts on this column order and on no value holding a '|'.
  std::string row = runSqlite(path,
                              "SELECT format_version, hex(keychain_id), kdf_algorithm, kdf_parallelism, hex(kdf_salt), "
                              "hex(password_check), hex(wrapped_key), hex(key_commitment) FROM header;");
  std::vector<std::string> f;
  std::size_t start = 0, bar;
  // Each turn takes the text before one bar, so eight columns with seven bars give seven fields
  // here, and the text after the last bar is added below.
  while ((bar = row.find('|', start)) != std::string::npos) {
    f.push_back(row.substr(start, bar - start));
    start = bar + 1;
  }
  f.push_back(row.substr(start));
  ASSERT_EQ(f.size(), 8u) << row;
  Header h;
  h.formatVersion = static_cast<std::uint32_t>(std::stoul(f[0]));
  auto id = unhex(f[1]);
  std::copy(id.begin(), id.end(), h.keychainId.begin());
  h.kdfAlgorithm = f[2];
  h.kdf = {memoryKiB, iterations, static_cast<std::uint32_t>(std::stoul(f[3]))};
  h.salt = unhex(f[4]);
  h.passwordCheck = unhex(f[5]);
  h.wrappedKey = unhex(f[6]);
  h.keyCommitment = unhex(f[7]);
  // Computed last, when every field is set, because the digest has to cover the new costs. With a
  // stale digest the file could be refused as damaged, and the test would pass without reaching
  // the cost limits.
  auto digest = headerDigest(h);
  runSqlite(path, "UPDATE header SET kdf_memory_kib = " + std::to_string(memoryKiB) +
                      ", kdf_iterations = " + std::to_string(iterations) + ", header_digest = X'" + hexOf(digest) +
                      "';");
}

// One case: make puts something at path, and expected is the status that each call on that
// keychain then has to answer.
struct BadFile {
  const char* name;
  // The folder is passed as well for cases that need a second file beside path, as the symlink
  // case does for its target.
  std::function<void(const std::string& path, const std::string& folder)> make;
  OSStatus expected;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const BadFile& b, std::ostream* os) { *os << b.name; }

class BadFileTest : public ::testing::TestWithParam<BadFile> {
 protected:
  TempDir dir_;
};

}  // namespace

TEST_P(BadFileTest, AnswersItsOwnStatusAndLeavesTheFileAlone) {
  const std::string path = dir_.file("bad.keychain");
  GetParam().make(path, dir_.path());
  struct stat st {};
  // lstat does not follow links, so a symlink counts as no regular file, just like the FIFO and
  // the folder. Those are not read back: reading a FIFO that has no writer would block the test.
  const bool isFile = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const auto before = isFile ? readFile(path) : std::vector<std::uint8_t>{};

  SecKeychainRef ref = openKeychain(path);
  // Opening gives a reference even for a bad file; the status shows only when the keychain is
  // used.
  ASSERT_NE(ref, nullptr);
  const OSStatus expected = GetParam().expected;
  // "pw" is the right password in the cases built with makeKeychain, so a refusal there comes from
  // the state of the file and not from the password.
  EXPECT_EQ(unlockKeychain(ref, "pw"), expected);
  EXPECT_EQ(findPassword(ref, "s", "a").status, expected);
  EXPECT_EQ(addPassword(ref, "s", "b", "p"), expected);
  KeltoKeychainInfo info{};
  EXPECT_EQ(KeltoKeychainGetInfo(ref, &info), expected);
  EXPECT_EQ(SecKeychainChangePassword(ref, 2, "pw", 3, "new"), expected);
  OSStatus created = 0;
  // Creating must refuse whatever already stands at the path, even an empty file, a folder or a
  // link, and answers the same status in every case.
  EXPECT_EQ(createTestKeychain(path, "pw", &created), nullptr);
  EXPECT_EQ(created, errSecDuplicateKeychain);
  CFRelease(ref);
  // Compared after the release, so that a write made while closing would be noticed too.
  if (isFile) {
    EXPECT_EQ(readFile(path), before) << "the file was changed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    FileStore, BadFileTest,
    ::testing::Values(
        BadFile{"RandomBytes",
                [](const std::string& path, const std::string&) {
                  // The fixed seed gives the same 8192 bytes on every run, so a failure can be
                  // repeated.
                  std::mt19937 random(7);
                  std::vector<std::uint8_t> bytes(8192);
                  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
                  writeFile(path, bytes);
                },
                errSecInvalidKeychain},
        BadFile{"EmptyFile", [](const std::string& path, const std::string&) { writeFile(path, {}); },
                errSecInvalidKeychain},
        BadFile{"TruncatedKeychain",
                [](const std::string& path, const std::string&) {
                  makeKeychain(path);
                  auto bytes = readFile(path);
                  bytes.resize(bytes.size() / 2);
                  writeFile(path, bytes);
                },
                errSecInvalidKeychain},
        BadFile{"TruncatedToItsFirstBytes",
                [](const std::string& path, const std::string&) {
                  makeKeychain(path);
                  auto bytes = readFile(path);
                  // SQLite's own file header is exactly 100 bytes long, so what remains still
                  // looks like a database from its start but has no complete first page.
                  bytes.resize(100);
                  writeFile(path, bytes);
                },
                errSecInvalidKeychain},
        BadFile{"SqliteFileOfAnotherSchema",
                [](const std::string& path, const std::string&) {
                  // A sound SQLite database, so only the check of its tables can turn it down.
                  runSqlite(path, "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT); INSERT INTO notes "
                                  "(text) VALUES ('hello');");
                },
                errSecInvalidKeychain},
        BadFile{"KeychainWithATableAdded",
                [](const std::string& path, const std::string&) {
                  makeKeychain(path);
                  runSqlite(path, "CREATE TABLE extra (x);");
                },
                errSecInvalidKeychain},
        BadFile{"KeychainWithATriggerAdded",
                [](const std::string& path, const std::string&) {
                  makeKeychain(path);
                  // If this file were accepted, the first item added would empty the whole table.
                  // The schema has to be checked before anything is written.
                  runSqlite(path, "CREATE TRIGGER wipe AFTER INSERT ON items BEGIN DELETE FROM items; END;");
                },
                errSecInvalidKeychain},
        BadFile{"NewerFormatVersion",
                [](const std::string& path, const std::string&) {
                  makeKeychain(path);
                  // Only user_version moves; the header row keeps its own format_version. The
                  // status differs from the other cases so that a newer keychain can be told from
                  // a broken file.
                  runSqlite(path, "PRAGMA user_version = " + std::to_string(kelto::platform::filestore::kFormatVersion + 1) + ";");
                },
                errSecUnimplemented},
        BadFile{"HostileMemoryCost",
                [](const std::string& path, const std::string&) {
                  makeKeychain(path);
                  // 4 * 1024 * 1024 KiB is 4 GiB. The iteration count stays small, so memory alone
                  // is over the limit.
                  setHostileCosts(path, 4u * 1024 * 1024, 3);  // 4 GiB
                },
                errSecInvalidKeychain},
        BadFile{"HostileIterations",
                [](const std::string& path, const std::string&) {
                  makeKeychain(path);
                  // The mirror of the case above: 64 KiB is little memory, so only the million
                  // iterations can be the reason to refuse.
                  setHostileCosts(path, 64, 1000000);
                },
                errSecInvalidKeychain},
        BadFile{"SymlinkToAKeychain",
                [](const std::string& path, const std::string& folder) {
                  makeKeychain(folder + "/real.keychain");
                  // The target is a good keychain that "pw" would open, so the refusal is about
                  // the link itself.
                  ASSERT_EQ(symlink((folder + "/real.keychain").c_str(), path.c_str()), 0);
                },
                errSecInvalidKeychain},
        BadFile{"Fifo", [](const std::string& path, const std::string&) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
                errSecInvalidKeychain},
        BadFile{"Folder", [](const std::string& path, const std::string&) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
                errSecInvalidKeychain}),
    [](const auto& info) { return std::string(info.param.name); });
