// kelto under other writers, a busy or full disk and damaged items: every
// answer true, every reason named.
#include "tests/cli/cli_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

namespace kelto::clitest {
namespace {

namespace fs = std::filesystem;

class Robustness : public KeychainTest {
 protected:
  Result sql(const std::string& path, const std::string& statements) {
    return kelto.runProgram({"/usr/bin/env", "sqlite3", path, statements});
  }
  // The files beside `path` whose names start with its name and ".creating-".
  std::set<std::string> creatingFiles(const std::string& path) {
    std::set<std::string> names;
    const std::string prefix = fs::path(path).filename().string() + ".creating-";
    for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
      if (entry.path().filename().string().starts_with(prefix)) names.insert(entry.path().filename().string());
    return names;
  }
};

constexpr std::uint32_t kLabelTag = 0x6c61626c;    // 'labl'
constexpr std::uint32_t kServiceTag = 0x73766365;  // 'svce'

// Another process adds and deletes items of the service while `list` reads
// them: an item gone between the search and the reading of its attributes is
// left out, never a failure.
TEST_F(Robustness, ListLeavesOutItemsDeletedMeanwhile) {
  for (int i = 0; i < 20; ++i) add("S", "stays-" + std::to_string(i), "x");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // A shell loop, so each round is two short processes, as another client's.
    const std::string loop = "i=0; while [ $i -lt 400 ] && [ ! -e stop ]; do i=$((i+1)); "
                             "'" KELTO_BINARY "' add -s S -a gone-$i --secret x || exit 1; "
                             "'" KELTO_BINARY "' delete -s S -a gone-$i || exit 1; done";
    Result r = kelto.runProgram({"/bin/sh", "-c", "cd '" + kelto.home() + "' && " + loop});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    stop = true;
  });
  // Stops and joins the writer however the loop ends.
  struct StopWriter {
    Kelto& kelto;
    std::thread& writer;
    ~StopWriter() {
      kelto.writeFile("stop", "");
      if (writer.joinable()) writer.join();
    }
  } stopWriter{kelto, writer};
  int rounds = 0;
  for (; rounds < 300 && !stop; ++rounds) {
    Result listed = kelto.run({"list", "-s", "S", "--json"});
    ASSERT_EQ(listed.exitCode, 0) << "round " << rounds << ": " << listed.err;
    ASSERT_EQ(listed.err, "");
    std::set<std::string> accounts;
    for (const auto& item : nlohmann::json::parse(listed.out)) accounts.insert(item["account"].get<std::string>());
    for (int i = 0; i < 20; ++i) ASSERT_EQ(accounts.count("stays-" + std::to_string(i)), 1u) << listed.out;
  }
  std::printf("list against a writer: %d rounds\n", rounds);
}

// One damaged item: the others are listed, the damaged one is named with the
// real reason, and the exit code says something was damaged. A damaged
// service leaves only the item's place in the list to name it by; the reason
// names the stored item.
TEST_F(Robustness, ListShowsTheReadableItemsAndNamesTheDamagedOne) {
  add("S", "a", "1", {"-l", "La"});
  add("S", "b", "2", {"-l", "Lb"});
  add("S", "c", "3", {"-l", "Lc"});
  struct Case {
    const char* name;
    std::uint32_t tag;
  };
  for (const Case& c : {Case{"label", kLabelTag}, Case{"service", kServiceTag}}) {
    SCOPED_TRACE(c.name);
    const std::string backup = kelto.home() + "/backup.keychain";
    fs::copy_file(kelto.defaultKeychain(), backup, fs::copy_options::overwrite_existing);
    // A bad sector: the sealed value replaced by random bytes of its length.
    Result edit = sql(kelto.defaultKeychain(), "UPDATE attributes SET value = randomblob(length(value)) WHERE item = 2 "
                                               "AND tag = " + std::to_string(c.tag) + ";");
    ASSERT_EQ(edit.exitCode, 0) << edit.err;
    for (bool asJson : {true, false}) {
      std::vector<std::string> args{"list"};
      if (asJson) args.push_back("--json");
      Result listed = kelto.run(args);
      EXPECT_EQ(listed.exitCode, 6) << listed.err;
      if (asJson) {
        auto items = nlohmann::json::parse(listed.out);
        ASSERT_EQ(items.size(), 2u) << listed.out;
        EXPECT_EQ(items[0]["label"], "La");
        EXPECT_EQ(items[1]["label"], "Lc");
      }
      const auto errors = lines(listed.err);
      ASSERT_EQ(errors.size(), 2u) << listed.err;
      EXPECT_EQ(errors[0],
                "kelto: cannot read the service of the item (number 2 of the list)" + inDefault() +
                    ": Stored data is damaged or was tampered with: it could not be decoded. (item 2: its set of "
                    "attributes failed to authenticate)");
      EXPECT_EQ(errors[1], "kelto: 1 item could not be read" + inDefault() + "; the others are listed");
      EXPECT_EQ(listed.err.find("No error"), std::string::npos);
    }
    fs::copy_file(backup, kelto.defaultKeychain(), fs::copy_options::overwrite_existing);
  }
  // Damage the attributes do not show (a bad secret) leaves the list whole.
  ASSERT_EQ(sql(kelto.defaultKeychain(), "UPDATE items SET secret = randomblob(length(secret)) WHERE id = 2;").exitCode, 0);
  Result listed = kelto.run({"list"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
}

// After the busy timeout against another process's write lock the add says
// so, names the setting, and adds nothing.
TEST_F(Robustness, AddAgainstAnotherProcesssWriteLockNamesTheCause) {
  add("S", "before", "x");
  kelto.setenv("KELTO_KEYCHAIN_BUSY_TIMEOUT_MS", "300");
  const std::string marker = kelto.home() + "/locked";
  // sqlite3 holds BEGIN IMMEDIATE until its input ends (4 s from now).
  std::thread holder([&] {
    kelto.runProgram({"/bin/sh", "-c",
                      "(echo 'BEGIN IMMEDIATE;'; echo \".print locked\"; sleep 4) | sqlite3 '" +
                          kelto.defaultKeychain() + "' > '" + marker + "'"});
  });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{holder};
  for (int i = 0; i < 400 && kelto.readFile(marker).find("locked") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(kelto.readFile(marker).find("locked"), std::string::npos);
  Result added = kelto.run({"add", "-s", "S", "-a", "during", "--secret", "x"});
  holder.join();
  EXPECT_EQ(added.exitCode, 1);
  EXPECT_EQ(added.err, "kelto: cannot add the item (service \"S\", account \"during\")" + inDefault() +
                           ": The keychain file could not be read or written (input/output error). (another process "
                           "holds the keychain file's write lock and did not let go within the busy timeout of 300 ms "
                           "(the setting KELTO_KEYCHAIN_BUSY_TIMEOUT_MS); try again)\n");
  EXPECT_EQ(kelto.run({"find", "-s", "S", "-a", "during"}).exitCode, 3);
  EXPECT_EQ(kelto.run({"add", "-s", "S", "-a", "during", "--secret", "x"}).exitCode, 0);
}

// A keychain on a full file system: a failed add says the disk is full and
// leaves nothing behind; a delete that fails too says why and what to do.
TEST_F(Robustness, FullDiskAddAndDeleteNameTheCauseAndLeaveNothingBehind) {
  const std::string mountPoint = kelto.home() + "/small";
  fs::create_directory(mountPoint);
  if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "): needs root";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint};
  const std::string keychain = mountPoint + "/full.keychain";
  std::vector<std::string> create{"keychain", "create", keychain, "--password-file", passwordFile};
  for (auto& a : cheapKdf()) create.push_back(a);
  ASSERT_EQ(kelto.run(create).exitCode, 0);

  const std::string secret(20000, 's');
  int added = 0;
  Result failed;
  for (; added < 100; ++added) {
    failed = kelto.run({"-k", keychain, "add", "-s", "S", "-a", "a" + std::to_string(added), "--secret", secret});
    if (failed.exitCode != 0) break;
  }
  ASSERT_LT(added, 100) << "the file system never filled";
  ASSERT_GT(added, 0) << failed.err;
  EXPECT_EQ(failed.exitCode, 1);
  const std::string where = " in keychain \"" + keychain + "\"";
  EXPECT_EQ(failed.err, "kelto: cannot add the item (service \"S\", account \"a" + std::to_string(added) + "\")" +
                            where +
                            ": The disk is full; the keychain could not be written. (the file system of the keychain "
                            "has no room left; free space on it and try again (even a deletion needs room for its "
                            "journal))\n");
  // Nothing of the refused item is there; every acknowledged one is.
  Result missing = kelto.run({"-k", keychain, "find", "-s", "S", "-a", "a" + std::to_string(added)});
  EXPECT_EQ(missing.exitCode, 3) << missing.err;
  Result all = kelto.run({"-k", keychain, "list", "--json"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  EXPECT_EQ(nlohmann::json::parse(all.out).size(), static_cast<std::size_t>(added));

  // The last bytes taken too: now even a deletion has no room for its journal.
  {
    FILE* filler = std::fopen((mountPoint + "/filler").c_str(), "w");
    ASSERT_NE(filler, nullptr);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  Result deleted = kelto.run({"-k", keychain, "delete", "-s", "S", "-a", "a0"});
  const std::string full =
      ": The disk is full; the keychain could not be written. (the file system of the keychain has no room left; free "
      "space on it and try again (even a deletion needs room for its journal))\n";
  std::printf("delete on a full disk: exit %d, %s", deleted.exitCode, deleted.err.c_str());
  if (deleted.exitCode == 0) {
    std::printf("the deletion found room on the full file system\n");
  } else {
    // Where it fails, at the opening (no room for the shared-memory index)
    // or at the deletion itself, the message says why and what to do.
    EXPECT_EQ(deleted.exitCode, 1);
    EXPECT_TRUE(deleted.err == "kelto: cannot delete the item (service \"S\", account \"a0\")" + where + full ||
                deleted.err == "kelto: cannot open keychain \"" + keychain + "\"" + full)
        << deleted.err;
  }
  // With room again the item is there (unless deleted) and the deletion goes
  // through. The filler alone may give back less than a deletion writes (its
  // pages, the freed pages zeroed, the set of items), so the file system
  // grows too.
  fs::remove(mountPoint + "/filler");
  ASSERT_EQ(::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_REMOUNT, "size=1024k,mode=0700"), 0)
      << std::strerror(errno);
  EXPECT_EQ(kelto.run({"-k", keychain, "find", "-s", "S", "-a", "a0"}).exitCode, deleted.exitCode == 0 ? 3 : 0);
  if (deleted.exitCode == 0) return;
  Result again = kelto.run({"-k", keychain, "delete", "-s", "S", "-a", "a0"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
}

// Leftovers of an interrupted create (NAME.creating-XXXXXXXXXXXX and its
// journal files) go at the next create or open of that path; nothing else
// does: other names, other keychains' leftovers, links, and the file of a
// create still at work (it holds its lock).
TEST_F(Robustness, LeftoversOfAnInterruptedCreateAreRemovedAtTheNextOpenOrCreate) {
  const std::string folder = fs::path(kelto.defaultKeychain()).parent_path();
  const std::string base = folder + "/login.keychain";
  for (const char* name : {".creating-0123456789ab", ".creating-0123456789ab-journal", ".creating-ba9876543210-wal",
                           ".creating-ba9876543210-shm", ".creating-0123456789AB", ".creating-0123", ".creating-x",
                           ".creating-0123456789abc", ".creating-live00000000"})
    kelto.writeFile(fs::relative(base + name, kelto.home()).string(), "left");
  kelto.writeFile(fs::relative(folder + "/other.keychain.creating-0123456789ab", kelto.home()).string(), "other");
  ::symlink((kelto.home() + "/password").c_str(), (base + ".creating-aaaaaaaaaaaa").c_str());
  // A create still at work holds an flock on its file.
  kelto.writeFile(fs::relative(base + ".creating-cccccccccccc", kelto.home()).string(), "busy");
  const int busy = ::open((base + ".creating-cccccccccccc").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);

  Result listed = kelto.run({"list"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(creatingFiles(base),
            (std::set<std::string>{"login.keychain.creating-0123456789AB", "login.keychain.creating-0123",
                                   "login.keychain.creating-x", "login.keychain.creating-0123456789abc",
                                   "login.keychain.creating-live00000000", "login.keychain.creating-aaaaaaaaaaaa",
                                   "login.keychain.creating-cccccccccccc"}));
  EXPECT_TRUE(fs::exists(folder + "/other.keychain.creating-0123456789ab"));
  EXPECT_TRUE(fs::exists(kelto.home() + "/password"));  // the link's target
  ::close(busy);

  // A create of a new path removes that path's leftovers, then makes it.
  const std::string fresh = kelto.home() + "/fresh.keychain";
  kelto.writeFile("fresh.keychain.creating-00000000000a", "left");
  kelto.writeFile("fresh.keychain.creating-00000000000a-journal", "left");
  std::vector<std::string> create{"keychain", "create", fresh, "--password-file", passwordFile};
  for (auto& a : cheapKdf()) create.push_back(a);
  Result made = kelto.run(create);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_EQ(creatingFiles(fresh), std::set<std::string>{});
}

// `kelto keychain create` killed at random moments: the next create of the
// path leaves no file of the killed ones behind.
TEST_F(Robustness, KilledCreatesLeaveNothingAfterTheNextCreate) {
  const std::string path = kelto.home() + "/killed.keychain";
  std::vector<std::string> create{"keychain", "create", path, "--password-file", passwordFile};
  for (auto& a : cheapKdf()) create.push_back(a);
  auto removeKeychain = [&] {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix);
  };
  // How long a create takes, to spread the kills over it.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kelto.run(create).exitCode, 0);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  removeKeychain();
  std::mt19937 random(20261224);
  std::uniform_int_distribution<long> delay(0, std::max<long>(took.count(), 1000));
  int killed = 0, mostLeft = 0;
  for (int round = 0; round < 60; ++round) {
    if (kelto.runKilledAfter(create, std::chrono::microseconds(delay(random))) == 128 + 9) ++killed;
    mostLeft = std::max(mostLeft, static_cast<int>(creatingFiles(path).size()));
    removeKeychain();
  }
  Result made = kelto.run(create);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_EQ(creatingFiles(path), std::set<std::string>{});
  std::printf("create kill loop: 60 rounds, %d killed, at most %d leftover files at once\n", killed, mostLeft);
}

// `kelto keychain verify`: exit 0 and the count for a whole keychain; each
// damaged item by number, name and kind, exit 6, for damage of every kind,
// among them the one a search cannot see (a damaged search index makes
// `find` answer not found).
TEST_F(Robustness, VerifyNamesEveryDamagedItemAndItsKind) {
  for (const char* account : {"a", "b", "c", "d", "e"}) add("S", account, "secret");
  Result whole = kelto.run({"keychain", "verify"});
  EXPECT_EQ(whole.exitCode, 0) << whole.err;
  EXPECT_EQ(whole.out, "5 items checked, 0 damaged\n");

  ASSERT_EQ(sql(kelto.defaultKeychain(),
                "UPDATE items SET service_index = randomblob(length(service_index)) WHERE id = 2;"
                "UPDATE items SET secret = randomblob(length(secret)) WHERE id = 3;"
                "UPDATE attributes SET value = randomblob(length(value)) WHERE item = 4 AND tag = " +
                    std::to_string(kServiceTag) +
                    ";"
                    "INSERT INTO attributes (item, tag, value_index, value) VALUES (99, 1, X'00', X'00');")
                .exitCode,
            0);
  EXPECT_EQ(kelto.run({"find", "-s", "S", "-a", "b"}).exitCode, 3);  // the fault verify is for
  Result found = kelto.run({"keychain", "verify"});
  EXPECT_EQ(found.exitCode, 6);
  EXPECT_EQ(found.out,
            "damaged: item 2 (service \"S\", account \"b\"): the search index of its attribute 'svce' is not its "
            "value's\n"
            "damaged: item 3 (service \"S\", account \"c\"): its secret failed to authenticate\n"
            "damaged: item 4 (account \"d\"): its set of attributes failed to authenticate\n"
            "damaged: item 99: attribute rows of an item that is not in the keychain\n"
            "5 items checked, 4 damaged\n");
  EXPECT_EQ(found.err, "kelto: keychain \"" + kelto.defaultKeychain() + "\" holds 4 damaged items\n");
  Result asJson = kelto.run({"keychain", "verify", "--json"});
  EXPECT_EQ(asJson.exitCode, 6);
  auto report = nlohmann::json::parse(asJson.out);
  ASSERT_EQ(report["damaged"].size(), 4u);
  EXPECT_EQ(report["itemsChecked"], 5);
  EXPECT_EQ(report["damaged"][2]["service"], nullptr);

  // A keychain of another kind has no such check.
  Result memory = kelto.run({"keychain", "verify", "memory:nowhere"});
  EXPECT_NE(memory.exitCode, 0);
  EXPECT_NE(memory.exitCode, 6);
}

}  // namespace
}  // namespace kelto::clitest
