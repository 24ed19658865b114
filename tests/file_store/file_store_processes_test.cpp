// Several processes on one keychain file: concurrent writers lose nothing and
// keep (service, account) unique; a writer killed at any moment leaves every
// change it reported and nothing half-written.
#include "tests/file_store/file_store_test_support.h"
#include "tests/support/one_state_reads.h"

#include <KeltoUtilities/KeltoUtilitiesKeychain.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using namespace kelto;
using namespace kelto::testing;

namespace {

// Every account of a service, by walking a search.
std::vector<std::string> accountsOf(SecKeychainRef keychain, const std::string& service) {
  std::vector<std::string> accounts;
  SecKeychainAttribute record = attributeFromText(kSecServiceItemAttr, service);
  SecKeychainAttributeList list{1, &record};
  SecKeychainSearchRef search = nullptr;
  // A failed search gives an empty list, which the callers notice because they compare the number
  // of accounts with the one they expect.
  if (SecKeychainSearchCreateFromAttributes(keychain, kSecGenericPasswordItemClass, &list, &search) != errSecSuccess)
    return accounts;
  SecKeychainItemRef item = nullptr;
  // An error ends the walk just as the end of the results does, so a search that breaks off also
  // shows up as a count that is too low.
  while (SecKeychainSearchCopyNext(search, &item) == errSecSuccess) {
    UInt32 tag = kSecAccountItemAttr, format = 0;
    SecKeychainAttributeInfo info{1, &tag, &format};
    SecKeychainAttributeList* values = nullptr;
    if (SecKeychainItemCopyAttributesAndData(item, &info, nullptr, &values, nullptr, nullptr) == errSecSuccess) {
      // Built from pointer and length because attribute data is not taken to end in a null byte.
      accounts.emplace_back(static_cast<char*>(values->attr[0].data), values->attr[0].length);
      SecKeychainItemFreeAttributesAndData(values, nullptr);
    } else {
      // The item still counts, but under a name no test uses, so it fails a check by name instead
      // of silently going missing.
      accounts.emplace_back("<unreadable>");
    }
    CFRelease(item);
  }
  CFRelease(search);
  return accounts;
}

void writeLine(int fd, const std::string& line) {
  std::string text = line + "\n";
  // One write per line (shorter than PIPE_BUF), so a kill never splits one.
  [[maybe_unused]] ssize_t n = write(fd, text.data(), text.size());
}

// Returns at end of file, which a pipe reaches only when every copy of its write end is closed.
// The parent therefore has to close its own copy before calling this, or it waits for ever.
std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

}  // namespace

TEST(FileStoreProcesses, TwoWritersEachAddAThousand) {
  TempDir dir;
  const std::string path = dir.file("shared.keychain");
  SecKeychainRef ref = createTestKeychain(path, "pw");
  ASSERT_NE(ref, nullptr);
  CFRelease(ref);  // no connection may cross fork()

  constexpr int kItems = 1000, kShared = 100;
  int pipes[2][2];
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(pipe(pipes[c]), 0);
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      close(pipes[c][0]);
      SecKeychainRef mine = openKeychain(path);
      // Each step that can fail has its own exit code, which the parent prints. _exit skips the
      // exit handlers and the buffered output that the child inherited from the test runner, and
      // the child must never return into the test body.
      if (unlockKeychain(mine, "pw") != errSecSuccess) _exit(2);
      // Seeded with the writer's number, so the two read in different orders that are the same on
      // every run.
      std::mt19937 random(c);
      int sharedWins = 0;
      for (int i = 0; i < kItems; ++i) {
        const std::string account = std::to_string(c) + "-" + std::to_string(i);
        if (addPassword(mine, "two", account, "secret " + account) != errSecSuccess) _exit(3);
        // Read one of the other writer's items: absent or right, never wrong.
        const std::string theirs = std::to_string(1 - c) + "-" + std::to_string(random() % kItems);
        Found found = findPassword(mine, "two", theirs);
        // The secret follows from the account name, so either writer can tell a right value from a
        // wrong one without being told.
        if (found.status == errSecSuccess && found.secret != "secret " + theirs) _exit(4);
        if (found.status != errSecSuccess && found.status != errSecItemNotFound) _exit(5);
        // Both writers try to add the same first 100 accounts under one service. For each, one has
        // to succeed and the other has to get errSecDuplicateItem; any other answer ends the
        // writer.
        if (i < kShared) {
          OSStatus status = addPassword(mine, "shared", std::to_string(i), "from " + std::to_string(c));
          if (status == errSecSuccess) ++sharedWins;
          else if (status != errSecDuplicateItem) _exit(6);
        }
      }
      // Sent through the pipe because the exit status is already used to name the step that
      // failed.
      writeLine(pipes[c][1], std::to_string(sharedWins));
      CFRelease(mine);
      _exit(0);
    }
    // Closed before the next fork, so the second child does not inherit the write end of the first
    // one's pipe and readAll depends on one writer only.
    close(pipes[c][1]);
  }
  int sharedWins = 0;
  for (int c = 0; c < 2; ++c) {
    std::string out = readAll(pipes[c][0]);
    close(pipes[c][0]);
    int status = 0;
    ASSERT_EQ(waitpid(children[c], &status, 0), children[c]);
    ASSERT_TRUE(WIFEXITED(status)) << "writer " << c << " died";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "writer " << c;
    if (!out.empty()) sharedWins += std::stoi(out);
  }
  EXPECT_EQ(sharedWins, kShared);  // each shared pair was won exactly once

  ref = openKeychain(path);
  ASSERT_EQ(unlockKeychain(ref, "pw"), errSecSuccess);
  auto accounts = accountsOf(ref, "two");
  EXPECT_EQ(accounts.size(), static_cast<std::size_t>(2 * kItems));
  // The plain count shows that nothing was lost; the same count after removing duplicates shows
  // that no account was stored twice.
  EXPECT_EQ(std::set<std::string>(accounts.begin(), accounts.end()).size(), static_cast<std::size_t>(2 * kItems));
  EXPECT_EQ(accountsOf(ref, "shared").size(), static_cast<std::size_t>(kShared));
  EXPECT_EQ(findPassword(ref, "two", "1-999").secret, "secret 1-999");
  CFRelease(ref);
  EXPECT_EQ(runSqlite(path, "PRAGMA integrity_check;"), "ok");
}

// Writer processes change an item's label and secret together (one change
// each, as `kelto set -l vN --new-secret` does) while this process reads
// both in one call: every read shows one change. Before reads took one
// snapshot, about one read in forty paired two changes here.
TEST(FileStoreProcesses, ReadsOfLabelAndSecretShowOneChangeWhileOthersWrite) {
  TempDir dir;
  const std::string path = dir.file("torn.keychain");
  SecKeychainRef ref = createTestKeychain(path, "pw");
  ASSERT_NE(ref, nullptr);
  SecKeychainItemRef item = nullptr;
  ASSERT_EQ(SecKeychainAddGenericPassword(ref, 4, "torn", 5, "reads", 2, "s0", &item), errSecSuccess);
  ASSERT_EQ(writeVersion(item, 0), errSecSuccess);
  CFRelease(item);
  CFRelease(ref);  // no connection may cross fork()

  auto run = runWritersAgainstReader(path, "pw", "torn", "reads", 3, std::chrono::seconds(4));
  std::cout << run.reads << " reads in 4 s against 3 writer processes\n";
  EXPECT_EQ(run.writersFailed, 0);
  EXPECT_EQ(run.failedReads, 0u);
  EXPECT_GT(run.reads, 1000u);
  EXPECT_EQ(run.torn, 0u) << "of " << run.reads << " reads, " << run.torn << " paired two changes, first "
                          << run.firstTorn;
}

// A lookup with its secret is one state too: never the secret of an item
// another process renamed away between the find and the read.
TEST(FileStoreProcesses, LookupWithSecretNeverGivesARenamedItemsSecret) {
  TempDir dir;
  const std::string path = dir.file("retire.keychain");
  SecKeychainRef ref = createTestKeychain(path, "pw");
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(addPassword(ref, "retire", "current", "live"), errSecSuccess);
  CFRelease(ref);
  auto run = runLookupsAgainstRetirement(path, "pw", 2, std::chrono::seconds(3));
  std::cout << run.lookups << " lookups in 3 s (" << run.found << " found) against 2 writer processes\n";
  EXPECT_EQ(run.writersFailed, 0);
  EXPECT_GT(run.found, 100u);
  EXPECT_EQ(run.wrong, 0u) << "of " << run.lookups << " lookups, " << run.wrong << " wrong, first " << run.firstWrong;
}

// A listing with its attributes is one state per page: an item another
// process moves to another service after the search found it is shown as
// it was found, never with the service (or the label) of the move.
TEST(FileStoreProcesses, ListingPageShowsItemsAsTheSearchFoundThem) {
  TempDir dir;
  const std::string path = dir.file("moves.keychain");
  SecKeychainRef ref = createTestKeychain(path, "pw");
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(addListedItems(ref, 24), errSecSuccess);
  CFRelease(ref);  // no connection may cross fork()

  auto run = runMoversAgainstListing(path, "pw", 24, 3, std::chrono::seconds(4));
  std::cout << run.listings << " listings (" << run.items << " items read) in 4 s against 3 writer processes\n";
  EXPECT_EQ(run.writersFailed, 0);
  EXPECT_EQ(run.failedListings, 0u);
  EXPECT_GT(run.items, 1000u);
  EXPECT_EQ(run.torn, 0u) << "of " << run.items << " items listed, " << run.torn
                          << " were not as the search found them, first " << run.firstTorn;
}

#ifdef KELTO_BINARY
// The same writers against `kelto find -w --json`, whose label and secret
// must be of one change too (kelto read them by one call each before).
TEST(FileStoreProcesses, KeltoFindJsonShowsOneChangeWhileOthersWrite) {
  TempDir dir;
  const std::string path = dir.file("torn-cli.keychain");
  SecKeychainRef ref = createTestKeychain(path, "pw");
  ASSERT_NE(ref, nullptr);
  SecKeychainItemRef item = nullptr;
  ASSERT_EQ(SecKeychainAddGenericPassword(ref, 4, "torn", 5, "reads", 2, "s0", &item), errSecSuccess);
  ASSERT_EQ(writeVersion(item, 0), errSecSuccess);
  CFRelease(item);
  CFRelease(ref);

  const std::string command = "KELTO_KEYCHAIN_PASSWORD=pw KELTO_SESSION_CACHE=0 '" + std::string(KELTO_BINARY) +
                              "' -k '" + path + "' find -s torn -a reads -w --json 2>&1";
  auto field = [](const std::string& json, const std::string& key) {
    const std::string head = "\"" + key + "\": \"";
    const auto at = json.find(head);
    if (at == std::string::npos) return std::string();
    const auto end = json.find('"', at + head.size());
    return json.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
  };
  auto run = runWritersAgainstReader(path, "pw", "torn", "reads", 2, std::chrono::seconds(6), [&] {
    PairRead read;
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      read.status = errSecIO;
      return read;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pclose(pipe) != 0) read.status = errSecIO;
    read.label = field(out, "label");
    read.secret = field(out, "secret");
    return read;
  });
  std::cout << run.reads << " runs of kelto find -w --json in 6 s against 2 writer processes\n";
  EXPECT_EQ(run.writersFailed, 0);
  EXPECT_EQ(run.failedReads, 0u);
  EXPECT_GT(run.reads, 20u);
  EXPECT_EQ(run.torn, 0u) << "of " << run.reads << " runs, " << run.torn << " paired two changes, first "
                          << run.firstTorn;
}
#endif

// The crash loop: a child adds, changes and deletes items and changes the
// password, reporting each change before ("I ...") and after ("D") the call;
// the parent kills it at a random moment and checks the file.
TEST(FileStoreProcesses, KilledWriterLosesNothingItReported) {
  int rounds = 300;
  if (const char* setting = std::getenv("KELTO_CRASH_ROUNDS")) rounds = std::atoi(setting);
  TempDir dir;
  const std::string path = dir.file("crash.keychain");
  SecKeychainRef ref = createTestKeychain(path, "pw-0");
  ASSERT_NE(ref, nullptr);
  CFRelease(ref);

  std::map<std::string, std::string> model;  // account -> secret, as reported done
  std::string password = "pw-0";
  // nextAccount counts every add that was begun, so a name is never used twice. A deleted account
  // that turns up again is then surely a resurrected one and not a new item.
  int nextAccount = 0, passwordChanges = 0, killedMidCall = 0, changesSeen = 0;
  // With a fixed seed the parent draws the same numbers on every run; the exact moment of each
  // kill still varies with the machine.
  std::mt19937 random(12345);

  for (int round = 0; round < rounds; ++round) {
    int fds[2], ready[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(pipe(ready), 0);
    // Drawn before the fork so that the parent's generator moves on. Drawn in the child, it would
    // be the same number the parent draws next.
    const unsigned seed = random();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      close(ready[0]);
      std::mt19937 r(seed);
      // After fork() the child changes only its own memory. What it reports through the pipe is
      // the parent's only way to learn of its changes.
      std::map<std::string, std::string> mine = model;
      std::string pw = password;
      int next = nextAccount;
      SecKeychainRef keychain = openKeychain(path);
      if (unlockKeychain(keychain, pw) != errSecSuccess) _exit(2);
      // The kill's clock starts once the writer is ready to change things, so a
      // slow start (sanitizers, a busy machine) does not eat the whole round.
      if (write(ready[1], "R", 1) != 1) _exit(9);
      close(ready[1]);
      // Has no end of its own: the child stops when it is killed, or by _exit when a call fails.
      for (int op = 0;; ++op) {
        int kind = r() % 10;
        // Of ten kinds, 0 to 3 add, 4 to 6 modify, 7 and 8 delete and 9 changes the password. An
        // empty keychain always gets an add, and at 40 items the add kinds fall through to modify:
        // kind 2 with 40 items fails this test but passes kind < 7.
        if (mine.empty() || (kind < 4 && mine.size() < 40)) {
          std::string account = "acct-" + std::to_string(next++), secret = "s-" + std::to_string(r());
          writeLine(fds[1], "I A " + account + " " + secret);
          if (addPassword(keychain, "crash", account, secret) != errSecSuccess) _exit(3);
          mine[account] = secret;
        } else if (kind < 7) {
          // The remainder is defined because an empty map has already been sent to the add branch.
          auto it = std::next(mine.begin(), static_cast<long>(r() % mine.size()));
          std::string secret = "s-" + std::to_string(r());
          writeLine(fds[1], "I M " + it->first + " " + secret);
          SecKeychainItemRef item = nullptr;
          if (SecKeychainFindGenericPassword(keychain, 5, "crash", static_cast<UInt32>(it->first.size()),
                                             it->first.data(), nullptr, nullptr, &item) != errSecSuccess)
            _exit(4);
          if (SecKeychainItemModifyContent(item, nullptr, static_cast<UInt32>(secret.size()), secret.data()) !=
              errSecSuccess)
            _exit(5);
          CFRelease(item);
          it->second = secret;
        } else if (kind < 9) {
          auto it = std::next(mine.begin(), static_cast<long>(r() % mine.size()));
          writeLine(fds[1], "I X " + it->first);
          SecKeychainItemRef item = nullptr;
          if (SecKeychainFindGenericPassword(keychain, 5, "crash", static_cast<UInt32>(it->first.size()),
                                             it->first.data(), nullptr, nullptr, &item) != errSecSuccess)
            _exit(6);
          if (SecKeychainItemDelete(item) != errSecSuccess) _exit(7);
          CFRelease(item);
          mine.erase(it);
        } else {
          std::string newPassword = "pw-" + std::to_string(r());
          writeLine(fds[1], "I P " + newPassword);
          if (SecKeychainChangePassword(keychain, static_cast<UInt32>(pw.size()), pw.data(),
                                        static_cast<UInt32>(newPassword.size()), newPassword.data()) != errSecSuccess)
            _exit(8);
          pw = newPassword;
        }
        // Written only after the call has returned success, so a "D" in the pipe means the change
        // has to survive the kill. Bytes already in a pipe outlive their writer.
        writeLine(fds[1], "D");
      }
    }
    // Without closing its own write end here, the parent would never see the end of the report
    // after the kill.
    close(fds[1]);
    close(ready[1]);
    pollfd started{ready[0], POLLIN, 0};
    // A child that dies before its "R" wakes the poll too, by the hang-up. The check of
    // WIFSIGNALED further down then shows its exit code.
    ASSERT_EQ(poll(&started, 1, 60000), 1) << "the writer did not start";
    close(ready[0]);
    // Let the writer finish a random few changes (counted as it reports them,
    // so the rounds mean the same on a slow machine), then kill it a random
    // moment later: inside a change or between two.
    std::string report;
    const int changesBeforeKill = static_cast<int>(random() % 6);
    for (int done = 0; done < changesBeforeKill;) {
      pollfd more{fds[0], POLLIN, 0};
      if (poll(&more, 1, 60000) != 1) break;
      char chunk[4096];
      const ssize_t n = read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;
      // A 'D' counts only at the start of a line. For the first byte of a chunk the byte before it
      // is the last one in report: after "I X acct-3\n" a chunk beginning with "D" adds one. A
      // chunk with several reports may carry done past the target, which only moves the kill a
      // little later.
      for (ssize_t i = 0; i < n; ++i)
        if (chunk[i] == 'D' && (i == 0 ? report.empty() || report.back() == '\n' : chunk[i - 1] == '\n')) ++done;
      // Appended after the scan, which needs report to end where the previous chunk ended.
      report.append(chunk, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);
    // Picks up what the child wrote between the last read and its death. It ends because the
    // child's copy of the write end died with it.
    report += readAll(fds[0]);
    close(fds[0]);

    // Replay the report: completed changes go into the model, the last one
    // may be in flight.
    std::istringstream lines(report);
    std::string line, pending;
    std::optional<std::string> inFlightPassword;
    std::string inFlightAccount, inFlightSecret;
    char inFlight = 0;
    while (std::getline(lines, line)) {
      // "D" confirms the line before it: "I M acct-3 s-9" followed by "D" sets the model's acct-3
      // to s-9. For a password change the new password is the third word and so lands in a.
      if (line == "D") {
        std::istringstream words(pending);
        std::string marker, kind, a, b;
        words >> marker >> kind >> a >> b;
        if (kind == "A" || kind == "M") model[a] = b;
        if (kind == "X") model.erase(a);
        if (kind == "A") ++nextAccount;
        if (kind == "P") {
          password = a;
          ++passwordChanges;
        }
        ++changesSeen;
        pending.clear();
      } else {
        pending = line;
      }
    }
    // An "I" line without its "D" means the kill came during the call, or after it had finished
    // but before that was reported. Both the old and the new state are therefore accepted below.
    if (!pending.empty()) {
      ++killedMidCall;
      std::istringstream words(pending);
      std::string marker, kind;
      // For a password change inFlightAccount holds the new password. Those begin with "pw-" and
      // accounts with "acct-", so it never matches an item in the checks below.
      words >> marker >> kind >> inFlightAccount >> inFlightSecret;
      inFlight = kind[0];
      if (inFlight == 'A') ++nextAccount;  // the account name is used either way
      if (inFlight == 'P') inFlightPassword = inFlightAccount;
    }

    SecKeychainRef keychain = openKeychain(path);
    ASSERT_NE(keychain, nullptr);
    if (inFlightPassword) {
      // Exactly one of the old and the new password opens the keychain.
      const bool oldOpens = unlockKeychain(keychain, password) == errSecSuccess;
      // Counts on an unlock checking the password even when the keychain is already unlocked;
      // otherwise the second call would succeed after the first, and both would be true.
      const bool newOpens = unlockKeychain(keychain, *inFlightPassword) == errSecSuccess;
      ASSERT_NE(oldOpens, newOpens) << "round " << round;
      if (newOpens) {
        password = *inFlightPassword;
        ++passwordChanges;
      }
    }
    // Needed again after the two attempts above, since the last one may have been made with the
    // password that does not open the keychain.
    ASSERT_EQ(unlockKeychain(keychain, password), errSecSuccess) << "round " << round;
    for (const auto& [account, secret] : model) {
      Found found = findPassword(keychain, "crash", account);
      if (account == inFlightAccount && inFlight == 'M') {
        ASSERT_EQ(found.status, errSecSuccess) << account;
        ASSERT_TRUE(found.secret == secret || found.secret == inFlightSecret) << account;
        // Takes over whichever secret survived as the truth for later rounds. The key exists
        // already, so this inserts nothing and the loop over the map stays valid.
        model[account] = found.secret;
      } else if (account == inFlightAccount && inFlight == 'X') {
        ASSERT_TRUE(found.status == errSecItemNotFound || (found.status == errSecSuccess && found.secret == secret));
      } else {
        ASSERT_EQ(found.status, errSecSuccess) << "round " << round << ": " << account << " lost";
        ASSERT_EQ(found.secret, secret) << "round " << round << ": " << account;
      }
    }
    // An add in flight is not in the model yet, so the loop above did not look at it. If it was
    // committed it has to join the model before the counts are compared.
    if (inFlight == 'A') {
      Found found = findPassword(keychain, "crash", inFlightAccount);
      ASSERT_TRUE(found.status == errSecItemNotFound || (found.status == errSecSuccess && found.secret == inFlightSecret));
      if (found.status == errSecSuccess) model[inFlightAccount] = inFlightSecret;
    }
    // Done after the loop because erasing the current entry inside it would leave the loop with an
    // invalid iterator.
    if (inFlight == 'X' && findPassword(keychain, "crash", inFlightAccount).status == errSecItemNotFound)
      model.erase(inFlightAccount);
    // Nothing beyond the model: no half-made or resurrected item.
    auto accounts = accountsOf(keychain, "crash");
    // The loop above showed that the model's items are in the file. Equal counts, and each name
    // known to the model, show the other direction.
    ASSERT_EQ(accounts.size(), model.size()) << "round " << round;
    for (const auto& account : accounts) ASSERT_EQ(model.count(account), 1u) << account;
    CFRelease(keychain);
    if (round % 10 == 0 || round + 1 == rounds) {
      ASSERT_EQ(runSqlite(path, "PRAGMA integrity_check;"), "ok") << "round " << round;
    }
  }
  std::printf("[ crash loop ] %d rounds, %d changes reported, %d kills inside a call, %d password changes\n", rounds,
              changesSeen, killedMidCall, passwordChanges);
  EXPECT_GT(changesSeen, rounds);  // the kills did not all land before the first change
}

// A password change rewrites every item under a new data key in one
// transaction; with enough items that the kill mostly lands inside it, the
// keychain opens with the old password or the new one (never both, never
// neither) and every item reads whole.
TEST(FileStoreProcesses, KilledKeyRotationLeavesOldOrNewPassword) {
  int rounds = 40;
  // Each round here is much heavier, so it runs an eighth of the setting but at least one round:
  // 80 gives 10, and 5 gives 1.
  if (const char* setting = std::getenv("KELTO_CRASH_ROUNDS")) rounds = std::max(1, std::atoi(setting) / 8);
  constexpr int kItems = 500;
  TempDir dir;
  const std::string path = dir.file("rotate.keychain");
  {
    SecKeychainRef ref = createTestKeychain(path, "pw-0");
    ASSERT_NE(ref, nullptr);
    for (int i = 0; i < kItems; ++i)
      ASSERT_EQ(addPassword(ref, "rotate", "a" + std::to_string(i), "secret-" + std::to_string(i)), errSecSuccess);
    CFRelease(ref);
  }
  std::string password = "pw-0";
  std::mt19937 random(54321);
  int landedInside = 0, completed = 0;
  for (int round = 0; round < rounds; ++round) {
    // Fixed before the fork, so the parent knows the new password without a report. Each round has
    // a new one, so a password from an earlier round cannot open the keychain by chance.
    const std::string next = "pw-" + std::to_string(round + 1);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      SecKeychainRef keychain = openKeychain(path);
      if (unlockKeychain(keychain, password) != errSecSuccess) _exit(2);
      // Sent after the unlock, so that the parent's random delay is spent on the password change
      // and not on opening the file.
      if (write(ready[1], "R", 1) != 1) _exit(9);
      OSStatus status = SecKeychainChangePassword(keychain, static_cast<UInt32>(password.size()), password.data(),
                                                  static_cast<UInt32>(next.size()), next.data());
      if (write(ready[1], status == errSecSuccess ? "D" : "F", 1) != 1) _exit(9);
      // Keeps a child that has finished alive until the kill, so that the parent always ends it in
      // the same way.
      pause();
      _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Read after waitpid, when no write end is left: the call returns the waiting byte or end of
    // file at once and cannot block.
    const bool done = read(ready[0], &c, 1) == 1 && c == 'D';
    close(ready[0]);

    SecKeychainRef keychain = openKeychain(path);
    ASSERT_NE(keychain, nullptr);
    const bool oldOpens = unlockKeychain(keychain, password) == errSecSuccess;
    const bool newOpens = unlockKeychain(keychain, next) == errSecSuccess;
    ASSERT_NE(oldOpens, newOpens) << "round " << round;
    // Holds in one direction only. Without the "D" the change may still have been committed just
    // before the kill, so either password is then accepted.
    if (done) {
      ASSERT_TRUE(newOpens) << "round " << round << ": a reported change was lost";
    }
    if (newOpens) {
      password = next;
      done ? ++completed : ++landedInside;  // committed, killed before it said so
    } else {
      ++landedInside;
    }
    ASSERT_EQ(unlockKeychain(keychain, password), errSecSuccess);
    // Reads a sample to keep the rounds short: items 0, 37, 74 and so on up to 481, 14 in all. The
    // count below covers the presence of all 500.
    for (int i = 0; i < kItems; i += 37) {
      Found found = findPassword(keychain, "rotate", "a" + std::to_string(i));
      ASSERT_EQ(found.status, errSecSuccess) << "round " << round << " item " << i;
      ASSERT_EQ(found.secret, "secret-" + std::to_string(i));
    }
    ASSERT_EQ(accountsOf(keychain, "rotate").size(), static_cast<std::size_t>(kItems));
    CFRelease(keychain);
  }
  ASSERT_EQ(runSqlite(path, "PRAGMA integrity_check;"), "ok");
  std::printf("[ rotation kill loop ] %d rounds of %d items: %d rotations reported, %d kills before the report\n",
              rounds, kItems, completed, landedInside);
}

// Another process changes the password (a new data key) while this one is
// unlocked: this process's keys then seal nothing more, so nothing is written
// that the new key cannot open.
TEST(FileStoreProcesses, KeysFromBeforeAPasswordChangeElsewhereWriteNothing) {
  TempDir dir;
  const std::string path = dir.file("stale.keychain");
  {
    SecKeychainRef ref = createTestKeychain(path, "old");
    ASSERT_NE(ref, nullptr);
    ASSERT_EQ(addPassword(ref, "s", "before", "1"), errSecSuccess);
    CFRelease(ref);
  }
  // One pipe for each step: the child says it is unlocked, the parent says the password has
  // changed, and the child sends back its two results.
  int ready[2], go[2], result[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(result), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SecKeychainRef keychain = openKeychain(path);
    if (unlockKeychain(keychain, "old") != errSecSuccess) _exit(2);
    // Reading an item first proves that the child's keys work before the change, so the refusals
    // later can only come from the change.
    if (findPassword(keychain, "s", "before").secret != "1") _exit(3);
    char c;
    // The child waits here until the parent has finished the password change, so the order of the
    // two never depends on timing.
    if (write(ready[1], "R", 1) != 1 || read(go[0], &c, 1) != 1) _exit(9);
    const OSStatus added = addPassword(keychain, "s", "after", "2");
    const OSStatus read = findPassword(keychain, "s", "before").status;
    const std::string line = std::to_string(added) + " " + std::to_string(read) + "\n";
    if (write(result[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(9);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  SecKeychainRef ref = openKeychain(path);
  ASSERT_EQ(unlockKeychain(ref, "old"), errSecSuccess);
  ASSERT_EQ(SecKeychainChangePassword(ref, 3, "old", 3, "new"), errSecSuccess);
  ASSERT_EQ(write(go[1], "G", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The child's copy went with its exit; this is the last write end, and readAll below would not
  // return while it is open.
  close(result[1]);
  std::istringstream answer(readAll(result[0]));
  OSStatus added = 0, readStatus = 0;
  answer >> added >> readStatus;
  EXPECT_EQ(added, errSecInteractionNotAllowed);  // locked by the change, not written under the old key
  EXPECT_EQ(readStatus, errSecInteractionNotAllowed);
  // Asked through the parent's own keychain, which made the change and stays unlocked, so the
  // answer comes from the file as the new key sees it.
  EXPECT_EQ(findPassword(ref, "s", "after").status, errSecItemNotFound);
  EXPECT_EQ(findPassword(ref, "s", "before").secret, "1");
  EXPECT_EQ(accountsOf(ref, "s").size(), 1u);
  CFRelease(ref);
}

// Writers that each store-or-replace the same credentials at once: every call
// succeeds (none sees a duplicate that appeared between a lookup and an add),
// and each credential is one item holding one writer's last secret.
TEST(FileStoreProcesses, StoreOrReplaceFromFourWritersKeepsOneItemEach) {
  TempDir dir;
  const std::string path = dir.file("shared.keychain");
  SecKeychainRef ref = createTestKeychain(path, "pw");
  ASSERT_NE(ref, nullptr);
  CFRelease(ref);  // no connection may cross fork()

  constexpr int kWriters = 4, kRounds = 50, kCredentials = 5;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SecKeychainRef mine = nullptr;
      if (SecKeychainOpen(path.c_str(), &mine) != errSecSuccess ||
          SecKeychainUnlock(mine, 2, "pw", true) != errSecSuccess)
        _exit(2);
      int failures = 0;
      for (int round = 0; round < kRounds; ++round) {
        const std::string account = "user" + std::to_string(round % kCredentials);
        const std::string secret = "writer" + std::to_string(w) + "-round" + std::to_string(round);
        if (KeltoKeychainSetGenericPassword(mine, 6, "shared", static_cast<UInt32>(account.size()), account.data(),
                                            static_cast<UInt32>(secret.size()), secret.data(), nullptr,
                                            nullptr) != errSecSuccess)
          ++failures;
      }
      CFRelease(mine);
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer's call failed";
  }
  ASSERT_EQ(SecKeychainOpen(path.c_str(), &ref), errSecSuccess);
  ASSERT_EQ(SecKeychainUnlock(ref, 2, "pw", true), errSecSuccess);
  auto accounts = accountsOf(ref, "shared");
  std::multiset<std::string> seen(accounts.begin(), accounts.end());
  EXPECT_EQ(accounts.size(), static_cast<std::size_t>(kCredentials));
  for (int c = 0; c < kCredentials; ++c) EXPECT_EQ(seen.count("user" + std::to_string(c)), 1u);
  CFRelease(ref);
}
