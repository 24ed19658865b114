// `kelto add -l L` killed with SIGKILL at random moments: every item the
// keychain holds afterwards is whole (its secret, label and validity flag), or
// the item is not there. The add is one change, so no kill can leave half an
// item.
#include "tests/cli/cli_fixture.h"

#include <chrono>
#include <cstdio>
#include <random>

namespace kelto::clitest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

class KillLoop : public KeychainTest {
 protected:
  // How long a run takes when nothing kills it (the fastest of a few).
  microseconds fastest(const std::vector<std::string>& args) {
    microseconds best = microseconds::max();
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      kelto.run(args, "");
      best = std::min(best, std::chrono::duration_cast<microseconds>(Clock::now() - start));
    }
    return best;
  }
};

TEST_F(KillLoop, AnAddKilledAtAnyMomentLeavesTheWholeItemOrNone) {
  constexpr int kRounds = 300;
  add("timing", "probe", "x");
  // Up to `beforeAdd` kelto starts, opens and unlocks the keychain and looks
  // for the item (what `find` does too); the add runs after that, until
  // `wholeAdd`.
  const microseconds beforeAdd = fastest({"find", "-s", "timing", "-a", "probe"});
  const microseconds wholeAdd = fastest({"add", "-s", "timing", "-a", "probe", "-l", "L", "--update", "--secret", "x"});
  std::mt19937 random(20261224);
  // Under load the two timings can come out in either order: the kills span
  // the longer of them, and a little more.
  std::uniform_int_distribution<long> delay(0, std::max(wholeAdd, beforeAdd).count() * 12 / 10);

  int killed = 0, killedInsideAdd = 0, completed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const microseconds wait(delay(random));
    const int code = kelto.runKilledAfter(
        {"add", "-s", "svc", "-a", "acct-" + std::to_string(round), "-l", "L", "--secret", "s" + std::to_string(round)},
        wait);
    if (code == 128 + 9) {
      ++killed;
      if (wait >= beforeAdd) ++killedInsideAdd;
    } else {
      ASSERT_EQ(code, 0) << "round " << round;
      ++completed;
    }
  }

  int present = 0, withoutLabel = 0, invalid = 0;
  for (const auto& item : json({"list", "-s", "svc", "--json"})) {
    ++present;
    if (item["label"] != "L") ++withoutLabel;
    if (item["valid"] != true) ++invalid;
    const std::string account = item["account"];
    const Result secret = kelto.run({"find", "-s", "svc", "-a", account, "-w"});
    EXPECT_EQ(secret.out, "s" + account.substr(5)) << account;
  }
  std::printf("kill loop: %d rounds, %d killed (%d after the start-up, inside the add), %d completed; "
              "%d items present (%d of them from killed runs), %d without their label, %d without their validity flag "
              "(a run before the add: %lld us, a whole add: %lld us)\n",
              kRounds, killed, killedInsideAdd, completed, present, present - completed, withoutLabel, invalid,
              static_cast<long long>(beforeAdd.count()), static_cast<long long>(wholeAdd.count()));
  EXPECT_EQ(withoutLabel, 0);
  EXPECT_EQ(invalid, 0);
  EXPECT_GE(present, completed);
  // The kills must land on both sides of the adds' commit for the test to
  // show anything: some killed runs left their item, others did not.
  EXPECT_GT(present - completed, 0);
  EXPECT_GT(killed - (present - completed), 0);
}

}  // namespace
}  // namespace kelto::clitest
