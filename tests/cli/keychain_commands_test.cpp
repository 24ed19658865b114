// kelto keychain create|info|lock|unlock|passwd|default.
#include "tests/cli/cli_fixture.h"

#include <sys/stat.h>

namespace kelto::clitest {
namespace {

using KeychainCommands = KeychainTest;

// The exit codes and texts asserted here are kelto's interface to scripts, so a change to either
// is visible to users and must be made on purpose.
TEST_F(KeychainCommands, InfoShowsPathStateCountFormatAndCosts) {
  EXPECT_EQ(json({"keychain", "info", "--json"})["items"], 0);  // counted while locked
  add("example.org", "alice", "1");
  add("example.org", "bob", "2");
  // Both adds must come first: the count was 0 above and has to be 2 now, which shows that it
  // follows the stored items.
  Result info = kelto.run({"keychain", "info"});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  // The whole output is compared as one string, so a changed label, padding or line order fails
  // here as much as a wrong value.
  EXPECT_EQ(info.out, "location:        " + kelto.defaultKeychain() +
                          "\n"
                          "kind:            file\n"
                          "locked:          yes: each command unlocks it with the password of the settings\n"
                          "items:           2\n"
                          "format version:  3\n"
                          "key derivation:  Argon2id, 8 KiB memory, 1 iterations, 1 lanes\n"
                          "session cache:   off\n");
  // Naming the keychain by its path must give the same facts as leaving it to the default.
  nlohmann::json object = json({"keychain", "info", "--json", kelto.defaultKeychain()});
  EXPECT_EQ(object["location"], kelto.defaultKeychain());
  EXPECT_EQ(object["kind"], "file");
  EXPECT_EQ(object["items"], 2);
  EXPECT_EQ(object["formatVersion"], 3);
  EXPECT_EQ(object["needsPassword"], true);
  EXPECT_EQ(object["kdf"], (nlohmann::json{{"algorithm", "argon2id"}, {"memoryKiB", 8}, {"iterations", 1}, {"parallelism", 1}}));

  // A memory keychain has no key derivation to report, so its kdf compares equal to JSON null
  // instead of holding an object of costs.
  nlohmann::json memory = json({"keychain", "info", "--json", "memory:scratch"});
  EXPECT_EQ(memory["kind"], "memory");
  EXPECT_EQ(memory["kdf"], nullptr);

  Result missing = kelto.run({"keychain", "info", kelto.home() + "/none"});
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_EQ(missing.err, "kelto: cannot open keychain \"" + kelto.home() + "/none\": The keychain does not exist.\n");
}

TEST_F(KeychainCommands, CreateRefusesAnExistingKeychainWeakCostsAndNoPassword) {
  // The default keychain already exists when the test body starts, so creating it again must end
  // with 5 and not replace it.
  Result again = kelto.run({"keychain", "create", kelto.defaultKeychain()});
  EXPECT_EQ(again.exitCode, 5);
  EXPECT_EQ(again.err, "kelto: cannot create keychain \"" + kelto.defaultKeychain() +
                           "\": A keychain already exists at that location.\n");

  const std::string weak = kelto.home() + "/weak.keychain";
  // The password setting is still in place here, so the refusal can only be about the costs and
  // not about a password that is lacking.
  Result tooCheap = kelto.run({"keychain", "create", weak, "--kdf-memory", "8", "--kdf-iterations", "1"});
  EXPECT_EQ(tooCheap.exitCode, 2);
  EXPECT_NE(tooCheap.err.find("only with --test-kdf"), std::string::npos) << tooCheap.err;

  // Without the setting kelto reads the password from standard input. The runner's input is empty
  // by default, which counts as no password at all, while a lone line feed counts as a password
  // that is empty; the two get different messages but the same exit code 2.
  kelto.unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
  const std::string other = kelto.home() + "/other.keychain";
  Result noPassword = kelto.run({"keychain", "create", other});
  EXPECT_EQ(noPassword.exitCode, 2);
  EXPECT_EQ(noPassword.err, "kelto: no password for the new keychain \"" + other + "\" on standard input\n");
  Result empty = kelto.run({"keychain", "create", other}, "\n");
  EXPECT_EQ(empty.exitCode, 2);
  EXPECT_EQ(empty.err, "kelto: the password for the new keychain \"" + other + "\" is empty\n");
  // Exit code 3 means that no keychain is there: neither refused create left anything at the path.
  EXPECT_EQ(kelto.run({"keychain", "info", other}).exitCode, 3);

  std::vector<std::string> create{"keychain", "create", other};
  for (auto& a : cheapKdf()) create.push_back(a);
  Result fromStdin = kelto.run(create, "other password\n");
  EXPECT_EQ(fromStdin.exitCode, 0) << fromStdin.err;
  // A separate process unlocks the new keychain with the same line, which shows that the password
  // read at creation is the one that protects it.
  EXPECT_EQ(kelto.run({"-k", other, "keychain", "unlock"}, "other password\n").exitCode, 0);
}

TEST_F(KeychainCommands, UnlockChecksThePasswordAndLockSucceeds) {
  // With the setting gone the password has to come from standard input, and the error below names
  // that source.
  kelto.unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
  EXPECT_EQ(kelto.run({"keychain", "unlock"}, std::string(kPassword) + "\n").exitCode, 0);
  Result wrong = kelto.run({"keychain", "unlock"}, "guess\n");
  EXPECT_EQ(wrong.exitCode, 4);
  EXPECT_EQ(wrong.err, "kelto: cannot unlock keychain \"" + kelto.defaultKeychain() +
                           "\" with the password read from standard input: The password is not correct for this "
                           "keychain.\n");
  // No input is given, so success shows that the password came from the file.
  EXPECT_EQ(kelto.run({"keychain", "unlock", "--password-file", passwordFile}).exitCode, 0);
  // Locking needs no password: none is set and the input is empty, yet it succeeds. A path without
  // a keychain still gives 3.
  EXPECT_EQ(kelto.run({"keychain", "lock"}).exitCode, 0);
  EXPECT_EQ(kelto.run({"keychain", "lock", kelto.home() + "/none"}).exitCode, 3);
}

TEST_F(KeychainCommands, PasswdChangesThePassword) {
  add("example.org", "alice", "kept");
  kelto.unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
  // On standard input the first line is the current password and the second the new one. A wrong
  // first line gives 4, and the new password is not taken.
  Result wrongCurrent = kelto.run({"keychain", "passwd"}, "guess\nnew password\n");
  EXPECT_EQ(wrongCurrent.exitCode, 4);
  EXPECT_EQ(wrongCurrent.err, "kelto: cannot change the password of keychain \"" + kelto.defaultKeychain() +
                                  "\": The password is not correct for this keychain.\n");
  // The second line is empty here. That nothing changed is proved by the next change, which still
  // gives the old password as the current one.
  Result emptyNew = kelto.run({"keychain", "passwd"}, std::string(kPassword) + "\n\n");
  EXPECT_EQ(emptyNew.exitCode, 2);
  EXPECT_NE(emptyNew.err.find("is empty; nothing was changed"), std::string::npos);

  Result changed = kelto.run({"keychain", "passwd"}, std::string(kPassword) + "\nnew password\n");
  ASSERT_EQ(changed.exitCode, 0) << changed.err;
  // Both directions are checked: the old password now fails with 4, and the new one still reads
  // the item stored before the change. Through a pipe, -w prints the secret without a line end,
  // hence the bare "kept".
  EXPECT_EQ(kelto.run({"find", "-s", "example.org", "-w"}, std::string(kPassword) + "\n").exitCode, 4);
  EXPECT_EQ(kelto.run({"find", "-s", "example.org", "-w"}, "new password\n").out, "kept");

  const std::string next = kelto.writeFile("next", "third\n");
  // The new password comes from the file, so standard input carries only the current one. The find
  // after it reads the same file to unlock.
  Result fromFiles = kelto.run({"keychain", "passwd", "--new-password-file", next}, "new password\n");
  EXPECT_EQ(fromFiles.exitCode, 0) << fromFiles.err;
  EXPECT_EQ(kelto.run({"find", "-s", "example.org", "-w", "--password-file", next}).out, "kept");

  // A password taken from a setting is stale afterwards; kelto says so.
  kelto.setenv("KELTO_KEYCHAIN_PASSWORD_FILE", next);
  // The setting now names a file holding "third", the current password, so the single input line
  // is the new one. The file is not rewritten and goes stale, which kelto reports on standard
  // error while still exiting with 0.
  Result stale = kelto.run({"keychain", "passwd"}, "fourth\n");
  EXPECT_EQ(stale.exitCode, 0) << stale.err;
  EXPECT_EQ(stale.err, "kelto: the password of keychain \"" + kelto.defaultKeychain() +
                           "\" changed; the password file named by KELTO_KEYCHAIN_PASSWORD_FILE still holds the old "
                           "one\n");
}

TEST_F(KeychainCommands, DefaultShowsTheLocationAndPrintsTheSettingForAnother) {
  Result shown = kelto.run({"keychain", "default"});
  EXPECT_EQ(shown.exitCode, 0);
  EXPECT_EQ(shown.out, kelto.defaultKeychain() + "\n");
  kelto.setenv("KELTO_KEYCHAIN", "memory:elsewhere");
  EXPECT_EQ(kelto.run({"keychain", "default"}).out, "memory:elsewhere\n");
  // Removed again so that the shell started below does not inherit a value: what it prints can
  // then only come from the evaluated line.
  kelto.unsetenv("KELTO_KEYCHAIN");

  // A name the shell must not read as code: the printed line sets exactly it.
  const std::string odd = kelto.home() + "/it's $(touch pwned).keychain";
  std::vector<std::string> create{"keychain", "create", odd};
  for (auto& a : cheapKdf()) create.push_back(a);
  ASSERT_EQ(kelto.run(create).exitCode, 0);
  Result line = kelto.run({"keychain", "default", odd});
  ASSERT_EQ(line.exitCode, 0) << line.err;
  // A single quote cannot stand inside single quotes, so it is written as close, escaped quote,
  // reopen: it's becomes it'\''s. The $( needs no escape, as single quotes keep it literal.
  EXPECT_EQ(line.out, "export KELTO_KEYCHAIN='" + kelto.home() + "/it'\\''s $(touch pwned).keychain'\n");
  // The argument after the script becomes $0 and the printed line $1. The shell first changes to
  // HOME, so a touch that did run would create its file exactly where the check below looks.
  // printf %s adds no line feed, which allows an exact comparison.
  Result shell = kelto.runProgram({"/bin/sh", "-c", "cd \"$HOME\" && eval \"$1\" && printf %s \"$KELTO_KEYCHAIN\"", "sh", line.out});
  EXPECT_EQ(shell.out, odd);
  struct stat st{};
  EXPECT_NE(stat((kelto.home() + "/pwned").c_str(), &st), 0) << "the name ran as a command";

  // Standard output stays empty on failure, so a script that evaluates it sets nothing.
  Result missing = kelto.run({"keychain", "default", kelto.home() + "/none"});
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_EQ(missing.out, "");
}

}  // namespace
}  // namespace kelto::clitest
