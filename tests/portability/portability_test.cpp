// What must come out the same in the 64-bit and the 32-bit x86 build: dates
// past 2038-01-19 (time_t), keychain files made by either build, and the
// refusals of lengths the platform's 32-bit fields cannot carry. Every
// expectation is a fixed value, so passing in both builds means both give it.
//
// Huge lengths are tested without memory behind them: a span over address
// space mapped PROT_NONE, which crashes any call that reads it instead of
// refusing its length up front.
#include "tests/support/temp_dir.h"
#include "tests/support/untouchable_region.h"

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeltoUtilities.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace kelto;
using kelto::testing::UntouchableRegion;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Seconds = std::chrono::sys_seconds;
Seconds at(long long seconds) { return Seconds{std::chrono::seconds{seconds}}; }

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes tagBytes(SecKeychainAttrType tag) {
  Bytes b(4);
  std::memcpy(b.data(), &tag, 4);  // host byte order, as the attribute engine takes tags
  return b;
}

// A handle on a new memory keychain, released at the end.
class MemoryKeychain {
 public:
  explicit MemoryKeychain(const char* location) {
    SecKeychainRef ref = nullptr;
    EXPECT_EQ(SecKeychainCreate(location, 2, "pw", false, nullptr, &ref), errSecSuccess);
    handle = std::make_shared<KeltoUtilitiesKeychain>(ref);
    ref_ = ref;
  }
  ~MemoryKeychain() {
    handle.reset();
    SecKeychainDelete(ref_);
    CFRelease(ref_);
  }
  std::shared_ptr<KeltoUtilitiesKeychain> handle;

 private:
  SecKeychainRef ref_ = nullptr;
};

// ---- time_t and dates --------------------------------------------------------

TEST(Portability, TimeIsSixtyFourBitsWide) {
  // Without it (i386 needs _TIME_BITS=64) the platform's own clock and every
  // date it writes wrap in 2038.
  EXPECT_EQ(sizeof(std::time_t), 8u);
  const std::time_t after2038 = std::time_t{1} << 32;
  std::tm utc{};
  ASSERT_NE(gmtime_r(&after2038, &utc), nullptr);
  EXPECT_EQ(utc.tm_year + 1900, 2106);
  EXPECT_EQ(timegm(&utc), after2038);
}

TEST(Portability, ItemDatesReadTheSameOnBothSidesOf2038) {
  MemoryKeychain keychain("memory:portability-dates");
  auto item = keychain.handle->addGenericUTF8Password("secret", "dates.example", "alice");
  ASSERT_NE(item, nullptr);
  const struct {
    const char* text;
    long long seconds;
  } cases[] = {
      {"20380119031407Z", 2147483647LL},    // the last second a signed 32-bit time_t holds
      {"20380119031408Z", 2147483648LL},    // the first one it does not
      {"21060207062815Z", 4294967295LL},    // the last second of an unsigned 32-bit count
      {"21060207062816Z", 4294967296LL},
      {"99991231235959Z", 253402300799LL},  // the largest four-digit year
      {"19011213204551Z", -2147483649LL},   // before a signed 32-bit time_t begins
      {"00010101000000Z", -62135596800LL},
  };
  for (const auto& c : cases) {
    const Bytes tags[] = {tagBytes(kSecCreationDateItemAttr), tagBytes(kSecModDateItemAttr)};
    const Bytes values[] = {bytesOf(c.text), bytesOf(c.text)};
    ASSERT_TRUE(item->setAttributes(tags, values)) << c.text;
    EXPECT_EQ(item->creationDate(), at(c.seconds)) << c.text;
    EXPECT_EQ(item->modificationDate(), at(c.seconds)) << c.text;
  }
}

TEST(Portability, DatesThePlatformWritesAreNow) {
  // The platform formats its clock as date text; read back it is the same
  // instant (a wrapped time_t would land in 1901).
  MemoryKeychain keychain("memory:portability-now");
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto item = keychain.handle->addGenericUTF8Password("secret", "now.example", "alice");
  const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_NE(item, nullptr);
  const auto created = item->creationDate();
  ASSERT_TRUE(created.has_value());
  EXPECT_GE(*created, before);
  EXPECT_LE(*created, after);
}

// ---- Keychain files ------------------------------------------------------------

// Two keychain files made by the fuzz target keychain_file (its pristine file),
// one by each build, with the same three items: service-K / account-K, secret
// "secret number K", label "label K", comment "comment K", description
// "description K", generic bytes {K, 0x00, 0xff}, valid, created
// 20120229103000Z and modified 21060207062816Z; password "fuzz-password".
// Both are format version 1: the first unlock upgrades them to the current
// format in one transaction, and they then read the same. format-2.keychain
// is the x86_64 one as the version 2 build upgraded it (the same items,
// password and costs): the unlock takes it to the current format the same way.
struct Fixture {
  const char* file;
  std::uint32_t version;  // the format it is written in
};
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.file; }
constexpr std::uint32_t kCurrentFormat = 3;

class KeychainFileMadeByEitherBuild : public ::testing::TestWithParam<Fixture> {};

// No item deleted or put back, and the change stamp readable: the upgrade
// wrote the set of items whole.
void expectWholeSetOfItems(SecKeychainRef ref) {
  std::uint64_t checked = 0, damaged = 0, stamp = 0;
  ASSERT_EQ(KeltoKeychainVerify(ref, nullptr, nullptr, &checked, &damaged), errSecSuccess);
  EXPECT_EQ(checked, 3u);
  EXPECT_EQ(damaged, 0u);
  EXPECT_EQ(KeltoKeychainGetChangeStamp(ref, &stamp), errSecSuccess);
}

TEST_P(KeychainFileMadeByEitherBuild, ReadsInFull) {
  kelto::testing::TempDir dir;
  const std::string path = dir.file("copy.keychain");
  std::filesystem::copy_file(std::string(KELTO_PORTABILITY_FIXTURES) + "/" + GetParam().file, path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  SecKeychainRef ref = nullptr;
  ASSERT_EQ(SecKeychainOpen(path.c_str(), &ref), errSecSuccess);
  KeltoKeychainInfo info{};
  ASSERT_EQ(KeltoKeychainGetInfo(ref, &info), errSecSuccess);
  EXPECT_EQ(info.formatVersion, GetParam().version);
  EXPECT_EQ(SecKeychainUnlock(ref, 5, "wrong", true), errSecAuthFailed);
  ASSERT_EQ(KeltoKeychainGetInfo(ref, &info), errSecSuccess);
  EXPECT_EQ(info.formatVersion, GetParam().version);  // a wrong password upgrades nothing
  ASSERT_EQ(SecKeychainUnlock(ref, 13, "fuzz-password", true), errSecSuccess);
  ASSERT_EQ(KeltoKeychainGetInfo(ref, &info), errSecSuccess);
  EXPECT_EQ(info.itemCount, 3u);
  EXPECT_EQ(info.formatVersion, kCurrentFormat);  // upgraded by the unlock
  EXPECT_EQ(info.kdfMemoryKiB, 8u);   // with the same costs
  expectWholeSetOfItems(ref);
  auto keychain = std::make_shared<KeltoUtilitiesKeychain>(ref);
  CFRelease(ref);

  auto items = keychain->findGenericPasswordsForService("service-2");
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  auto& item = (*items)[0];
  EXPECT_EQ(item->account(), "account-2");
  EXPECT_EQ(item->contentString(), "secret number 2");
  EXPECT_EQ(item->label(), "label 2");
  EXPECT_EQ(item->comment(), "comment 2");
  EXPECT_EQ(item->genericAttribute(), (Bytes{2, 0x00, 0xff}));
  EXPECT_TRUE(item->isValidPassword());
  EXPECT_EQ(item->creationDate(), at(1330511400));  // 2012-02-29 10:30:00
  EXPECT_EQ(item->modificationDate(), at(4294967296LL));

  // And a change made here reads back the same.
  item->setLabel("changed here");
  auto again = keychain->findGenericPasswordForService("service-2", "account-2");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->label(), "changed here");
  EXPECT_EQ(keychain->findMostRecentlyModifiedGenericPasswordForService("service-2")->account(), "account-2");
  keychain.reset();

  // Opened again, the upgraded file is of the current format throughout:
  // every item whole.
  ASSERT_EQ(SecKeychainOpen(path.c_str(), &ref), errSecSuccess);
  ASSERT_EQ(SecKeychainUnlock(ref, 13, "fuzz-password", true), errSecSuccess);
  ASSERT_EQ(KeltoKeychainGetInfo(ref, &info), errSecSuccess);
  EXPECT_EQ(info.formatVersion, kCurrentFormat);
  expectWholeSetOfItems(ref);
  keychain = std::make_shared<KeltoUtilitiesKeychain>(ref);
  CFRelease(ref);
  for (int k = 1; k <= 3; ++k) {
    auto found = keychain->findGenericPasswordForService("service-" + std::to_string(k), "account-" + std::to_string(k));
    ASSERT_NE(found, nullptr) << k;
    EXPECT_EQ(found->contentString(), "secret number " + std::to_string(k));
    EXPECT_EQ(found->comment(), "comment " + std::to_string(k));
    EXPECT_EQ(found->description(), "description " + std::to_string(k));
  }
}

// The upgrade of an older file is one transaction: killed at any moment, the
// file opens as its old version or as the current one, with its password and
// every item whole, and an old file left behind is upgraded by the next unlock.
TEST_P(KeychainFileMadeByEitherBuild, UpgradeKilledAtAnyMomentLeavesOneVersionOrTheOther) {
  kelto::testing::TempDir dir;
  const std::string path = dir.file("copy.keychain");
  std::mt19937 random(2718);
  int stayedOld = 0, becameCurrent = 0;
  for (int round = 0; round < 60; ++round) {
    for (const char* side : {"", "-wal", "-shm"}) std::filesystem::remove(path + side);
    std::filesystem::copy_file(std::string(KELTO_PORTABILITY_FIXTURES) + "/" + GetParam().file, path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      SecKeychainRef ref = nullptr;
      if (SecKeychainOpen(path.c_str(), &ref) != errSecSuccess) _exit(2);
      if (write(ready[1], "R", 1) != 1) _exit(9);
      SecKeychainUnlock(ref, 13, "fuzz-password", true);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 8000));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    SecKeychainRef ref = nullptr;
    ASSERT_EQ(SecKeychainOpen(path.c_str(), &ref), errSecSuccess);
    KeltoKeychainInfo info{};
    ASSERT_EQ(KeltoKeychainGetInfo(ref, &info), errSecSuccess) << "round " << round;
    ASSERT_TRUE(info.formatVersion == GetParam().version || info.formatVersion == kCurrentFormat) << info.formatVersion;
    (info.formatVersion == GetParam().version ? stayedOld : becameCurrent)++;
    ASSERT_EQ(SecKeychainUnlock(ref, 13, "fuzz-password", true), errSecSuccess) << "round " << round;
    ASSERT_EQ(KeltoKeychainGetInfo(ref, &info), errSecSuccess);
    ASSERT_EQ(info.formatVersion, kCurrentFormat);
    ASSERT_EQ(info.itemCount, 3u);
    expectWholeSetOfItems(ref);
    auto keychain = std::make_shared<KeltoUtilitiesKeychain>(ref);
    CFRelease(ref);
    for (int k = 1; k <= 3; ++k) {
      auto item = keychain->findGenericPasswordForService("service-" + std::to_string(k), "account-" + std::to_string(k));
      ASSERT_NE(item, nullptr) << "round " << round << " item " << k;
      ASSERT_EQ(item->contentString(), "secret number " + std::to_string(k));
      ASSERT_EQ(item->label(), "label " + std::to_string(k));
    }
  }
  std::printf("[ upgrade kill loop ] %s, 60 rounds: %d left version %u, %d left version %u\n", GetParam().file,
              stayedOld, GetParam().version, becameCurrent, kCurrentFormat);
}

INSTANTIATE_TEST_SUITE_P(Portability, KeychainFileMadeByEitherBuild,
                         ::testing::Values(Fixture{"made-by-x86_64.keychain", 1}, Fixture{"made-by-i386.keychain", 1},
                                           Fixture{"format-2.keychain", 2}),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "X86_64" : info.index == 1 ? "I386" : "Format2");
                         });

#ifdef KELTO_BINARY
TEST(Portability, KeltoShowsDatesPast2038) {
  kelto::testing::TempDir dir;
  const std::string path = dir.file("copy.keychain");
  std::filesystem::copy_file(std::string(KELTO_PORTABILITY_FIXTURES) + "/made-by-x86_64.keychain", path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string command = "KELTO_KEYCHAIN_PASSWORD=fuzz-password '" + std::string(KELTO_BINARY) + "' -k '" +
                              path + "' find -s service-1 -a account-1 --json </dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << out;
  EXPECT_NE(out.find("\"created\": \"2012-02-29T10:30:00Z\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"modified\": \"2106-02-07T06:28:16Z\""), std::string::npos) << out;
}
#endif

// ---- Lengths the platform cannot take ----------------------------------------

TEST(Portability, Base64RefusesTwoGibibytesInBothBuilds) {
  constexpr std::size_t k2GiB = std::size_t{1} << 31;
  UntouchableRegion region(k2GiB);
  // A 32-bit process has the address space for it, though not always in one
  // piece (sanitizer runtimes reserve much of it).
  if (!region.ok()) GTEST_SKIP() << "no 2 GiB of contiguous address space in this process";
  for (bool newlines : {true, false}) {
    EXPECT_EQ(KeltoUtilitiesBase64::keltoUtilities_encodeBase64WithNewlines(region.bytes(), newlines), std::nullopt);
    EXPECT_TRUE(KeltoUtilitiesBase64::keltoUtilities_decodeBase64WithNewlines(region.text(), newlines).empty());
    // Under 2 GiB, but its text would be longer than OpenSSL's memory sink counts.
    const std::size_t tooLongText = std::size_t{INT_MAX} / 4 * 3;
    EXPECT_EQ(KeltoUtilitiesBase64::keltoUtilities_encodeBase64WithNewlines(region.bytes().first(tooLongText), newlines),
              std::nullopt);
  }
}

TEST(Portability, KeychainRefusesFourGibibytesWithoutAKeychainCall) {
  if constexpr (std::numeric_limits<std::size_t>::max() <= std::numeric_limits<UInt32>::max()) {
    // Here no buffer can reach 4 GiB: every length fits the platform's 32-bit
    // fields as it is, and nothing is ever cut.
    GTEST_SKIP() << "a 32-bit process holds no 4 GiB buffer";
  } else {
    const std::size_t k4GiB = std::size_t{std::numeric_limits<UInt32>::max()} + 1;
    UntouchableRegion region(k4GiB);
    ASSERT_TRUE(region.ok());
    MemoryKeychain keychain("memory:portability-lengths");
    auto item = keychain.handle->addGenericUTF8Password("small", "lengths.example", "alice");
    ASSERT_NE(item, nullptr);

    EXPECT_EQ(keychain.handle->addGenericDataPassword(region.bytes(), "lengths.example", "bob"), nullptr);
    EXPECT_EQ(keychain.handle->findGenericPasswordForService("lengths.example", "bob"), nullptr);
    item->setContent(region.bytes());
    EXPECT_EQ(item->contentString(), "small");
    EXPECT_EQ(keychain.handle->findGenericPasswordsForService(region.text()), std::nullopt);
  }
}

}  // namespace
