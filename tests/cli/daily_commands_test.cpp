// generate, find --clip, and what people see: help, escaping, the table, the
// validity flag, password sources.
#include "tests/cli/cli_fixture.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace kelto::clitest {
namespace {

using DailyCommands = KeychainTest;

TEST_F(DailyCommands, GenerateStoresARandomSecretAndPrintsItOnlyWhenAsked) {
  Result quiet = kelto.run({"generate", "-s", "example.org", "-a", "alice", "-l", "Generated"});
  ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  const std::string stored = kelto.run({"find", "-s", "example.org", "-a", "alice", "-w"}).out;
  // With no options the secret has 24 characters, and the loop below wants at least one lower-case
  // letter, one upper-case letter and one digit among them.
  ASSERT_EQ(stored.size(), 24u);
  for (const char* cls : {"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "0123456789"})
    EXPECT_NE(stored.find_first_of(cls), std::string::npos) << stored;
  EXPECT_EQ(json({"find", "-s", "example.org", "-a", "alice", "--json"})["label"], "Generated");

  Result shown = kelto.run({"generate", "-s", "pin", "--length", "6", "--classes", "d", "-w"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(shown.out.size(), 6u);  // no line feed into a pipe
  EXPECT_EQ(shown.out.find_first_not_of("0123456789"), std::string::npos);
  // Reading the item back proves that the printed secret is the stored one and not a second random
  // value.
  EXPECT_EQ(kelto.run({"find", "-s", "pin", "-w"}).out, shown.out);

  // Here the secret is raw bytes, which may have any value, so the test compares size and content
  // and makes no check of characters.
  Result bytes = kelto.run({"generate", "-s", "key", "--bytes", "32", "-w"});
  EXPECT_EQ(bytes.out.size(), 32u);
  EXPECT_EQ(kelto.run({"find", "-s", "key", "-w"}).out, bytes.out);

  EXPECT_EQ(kelto.run({"generate", "-s", "pin"}).exitCode, 5);  // exists: -U replaces
  ASSERT_EQ(kelto.run({"generate", "-s", "pin", "-U", "--length", "6", "--classes", "d"}).exitCode, 0);
  // Each pair is a usage error: an unknown class, a length below the three classes checked above,
  // two options that exclude each other, and an empty class list.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--classes", "x"}, {"--length", "2"}, {"--bytes", "8", "--length", "9"}, {"--classes", ""}}) {
    std::vector<std::string> args{"generate", "-s", "bad"};
    args.insert(args.end(), bad.begin(), bad.end());
    EXPECT_EQ(kelto.run(args).exitCode, 2) << bad[0];
  }
  // Exit code 3 means no such item, so none of the refused calls above left anything in the
  // keychain.
  EXPECT_EQ(kelto.run({"find", "-s", "bad"}).exitCode, 3);
}

TEST_F(DailyCommands, ClipCopiesTheSecretAndClearsItUnlessItChanged) {
  add("example.org", "alice", "s3cret");
  // No display server: no clipboard, whatever is installed.
  Result headless = kelto.run({"find", "-s", "example.org", "--clip"});
  EXPECT_EQ(headless.exitCode, 1);
  EXPECT_EQ(headless.err,
            "kelto: cannot copy to the clipboard: no clipboard: neither DISPLAY nor WAYLAND_DISPLAY is set\n");
  kelto.setenv("DISPLAY", ":97");
  // The directory does not exist, so no clipboard program installed on the machine can be found.
  kelto.setenv("PATH", kelto.home() + "/none");
  Result none = kelto.run({"find", "-s", "example.org", "--clip"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.err, "kelto: cannot copy to the clipboard: neither wl-copy (wl-clipboard) nor xclip is installed\n");

  // A clipboard program that fails is named with its exit code and the display.
  mkdir((kelto.home() + "/broken").c_str(), 0700);
  kelto.writeFile("broken/xclip", "#!/bin/sh\nexit 1\n", 0700);
  kelto.setenv("PATH", kelto.home() + "/broken");
  Result broken = kelto.run({"find", "-s", "example.org", "--clip"});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_EQ(broken.err, "kelto: cannot copy to the clipboard: " + kelto.home() +
                            "/broken/xclip failed (exit 1) on the display \":97\"\n");

  // A stand-in xclip keeping the clipboard in a file.
  const std::string clip = kelto.home() + "/clipboard";
  mkdir((kelto.home() + "/bin").c_str(), 0700);
  kelto.writeFile("bin/xclip",
                  "#!/bin/sh\ncase \"$*\" in *-out*) /bin/cat \"" + clip + "\" ;; *) /bin/cat > \"" + clip +
                      "\" ;; esac\n",
                  0700);
  kelto.setenv("PATH", kelto.home() + "/bin");
  // Polls up to 100 times at 100 ms, about ten seconds, and returns whatever the file holds then.
  // If the clearing never happens, the comparison fails and shows the text left over.
  auto waitUntilCleared = [&] {
    for (int i = 0; i < 100 && !kelto.readFile(clip).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return kelto.readFile(clip);
  };

  Result copied = kelto.run({"find", "-s", "example.org", "--clip", "--clip-timeout", "1"});
  ASSERT_EQ(copied.exitCode, 0) << copied.err;
  EXPECT_EQ(copied.out, "");
  EXPECT_EQ(copied.err, "kelto: copied the secret to the clipboard; it is cleared in 1 s unless it changes\n");
  // The secret is still there after the command has returned, so the clearing happens later,
  // without the caller waiting for it. This read has to come within the one second timeout.
  EXPECT_EQ(kelto.readFile(clip), "s3cret");
  EXPECT_EQ(waitUntilCleared(), "");

  ASSERT_EQ(kelto.run({"find", "-s", "example.org", "--clip", "--clip-timeout", "1"}).exitCode, 0);
  // Replaces the clipboard's content before the one second is up, as another program would.
  kelto.writeFile("clipboard", "copied by the user since");
  // Three seconds is well past the timeout of one, so a clearing that ignored the change would
  // have happened by the time the file is read.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(kelto.readFile(clip), "copied by the user since");

  // Copying and printing the secret cannot be combined, which is a usage error.
  EXPECT_EQ(kelto.run({"find", "-s", "example.org", "--clip", "-w"}).exitCode, 2);
}

TEST_F(DailyCommands, ThePasswordSettingLeavesTheEnvironmentOnceRead) {
  add("example.org", "alice", "s3cret");
  // The fixture's password file setting has to go, so that the password can come only from the
  // variable set next.
  kelto.unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
  kelto.setenv("KELTO_KEYCHAIN_PASSWORD", kPassword);
  kelto.setenv("DISPLAY", ":97");
  // A stand-in xclip that records its own environment and kelto's (its parent's).
  mkdir((kelto.home() + "/bin").c_str(), 0700);
  // The entries in /proc/PID/environ are separated by zero bytes, which tr turns into lines. That
  // file shows the memory the process started with, so removing a variable with unsetenv alone
  // would leave its text visible there. The last command drains the secret so that the writer does
  // not meet a closed pipe.
  kelto.writeFile("bin/xclip",
                  "#!/bin/sh\n/usr/bin/env > \"$HOME/child-env\"\n"
                  "/usr/bin/tr '\\0' '\\n' < /proc/$PPID/environ > \"$HOME/kelto-env\"\n/bin/cat > /dev/null\n",
                  0700);
  kelto.setenv("PATH", kelto.home() + "/bin:/usr/bin:/bin");
  Result copied = kelto.run({"find", "-s", "example.org", "--clip", "--clip-timeout", "0"});
  ASSERT_EQ(copied.exitCode, 0) << copied.err;
  const std::string child = kelto.readFile(kelto.home() + "/child-env");
  const std::string parent = kelto.readFile(kelto.home() + "/kelto-env");
  // Guards the next check: an empty or missing recording would also contain no password.
  EXPECT_NE(child.find("HOME="), std::string::npos);
  EXPECT_EQ(child.find("KELTO_KEYCHAIN_PASSWORD"), std::string::npos) << child;
  // Looks for the password itself and not the variable's name, because the value is what must be
  // gone from kelto's own environment.
  EXPECT_EQ(parent.find(kPassword), std::string::npos) << parent;
}

TEST_F(DailyCommands, TextOutputEscapesFormatCharactersAndAlignsWideText) {
  // U+202E right-to-left override, U+200B zero-width space, U+2028 line separator, U+FEFF.
  add("paypal\u200B.com", "\u202Eecila", "1", {"-l", "a\u2028b\uFEFF"});
  add("東京", "太郎", "2", {"-l", "x"});
  Result found = kelto.run({"find", "-s", "paypal\u200B.com"});
  EXPECT_NE(found.out.find("service:     paypal\\u{200B}.com\n"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("account:     \\u{202E}ecila\n"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("label:       a\\u{2028}b\\u{FEFF}\n"), std::string::npos) << found.out;
  // JSON keeps the exact text.
  EXPECT_EQ(json({"find", "-s", "paypal\u200B.com", "--json"})["account"], "\u202Eecila");

  std::vector<std::string> rows = lines(kelto.run({"list"}).out);
  // One header and two items; the rows are compared by position, with the wide text last.
  ASSERT_EQ(rows.size(), 3u);
  // Each wide character takes two columns: SERVICE is 18 columns wide
  // ("paypal\u{200B}.com"), ACCOUNT 13; both plus two blanks.
  EXPECT_EQ(rows[0].substr(0, 40), "SERVICE" + std::string(13, ' ') + "ACCOUNT" + std::string(8, ' ') + "LABEL");
  // Four columns of "東京" and 16 blanks fill the 18 + 2 of SERVICE; four of "太郎" and 11 blanks fill
  // the 13 + 2 of ACCOUNT. Padding by bytes or by characters would give other numbers of blanks.
  EXPECT_EQ(rows[2].substr(0, rows[2].find('x') + 1), "東京" + std::string(16, ' ') + "太郎" + std::string(11, ' ') + "x");
}

TEST_F(DailyCommands, AnAbsentValidityFlagIsShownAsAbsent) {
  // The empty value after "nega=" gives an item without the flag. The test keeps this third state
  // apart from false: "-" in text and null in JSON.
  add("none", "a", "1", {"nega="});
  add("yes", "a", "1");
  add("no", "a", "1", {"--invalid"});
  EXPECT_NE(kelto.run({"find", "-s", "none"}).out.find("valid:       -\n"), std::string::npos);
  EXPECT_TRUE(json({"find", "-s", "none", "--json"})["valid"].is_null());
  EXPECT_EQ(json({"find", "-s", "yes", "--json"})["valid"], true);
  EXPECT_EQ(json({"find", "-s", "no", "--json"})["valid"], false);
}

TEST_F(DailyCommands, PasswordFromStandardInputAndTheSettingsReason) {
  add("example.org", "alice", "s3cret");
  // Without this the fixture's password file would still be set, and the test could not show that
  // standard input supplied the password.
  kelto.unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
  Result fromStdin = kelto.run({"--password-file", "-", "find", "-s", "example.org", "-w"}, std::string(kPassword) + "\n");
  EXPECT_EQ(fromStdin.exitCode, 0) << fromStdin.err;
  EXPECT_EQ(fromStdin.out, "s3cret");
  // The password on the first line, the secret after it.
  Result both = kelto.run({"--password-file", "-", "add", "-s", "new", "-a", "x"}, std::string(kPassword) + "\nnew secret");
  EXPECT_EQ(both.exitCode, 0) << both.err;
  EXPECT_EQ(kelto.run({"--password-file", "-", "find", "-s", "new", "-w"}, std::string(kPassword) + "\n").out,
            "new secret");
  // So too when the add creates the default keychain with that password.
  kelto.setenv("KELTO_KEYCHAIN", kelto.home() + "/first.keychain");
  // No keychain exists at the new location yet, so the first line becomes its password and the
  // rest becomes the secret. Reading it back with the same password proves that the split was made
  // in the right place.
  Result first = kelto.run({"--password-file", "-", "add", "-s", "first", "-a", "x"}, "first password\nfirst secret");
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(kelto.run({"--password-file", "-", "--no-session-cache", "find", "-s", "first", "-w"}, "first password\n").out,
            "first secret");
  // Goes back to the fixture's default keychain for the check of the file mode below.
  kelto.unsetenv("KELTO_KEYCHAIN");

  // A password file of the settings refused for its mode says why.
  const std::string open = kelto.writeFile("open", std::string(kPassword) + "\n", 0644);
  kelto.setenv("KELTO_KEYCHAIN_PASSWORD_FILE", open);
  Result refused = kelto.run({"find", "-s", "example.org"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("is readable by group or others (mode 0644); make it private (chmod 600)"),
            std::string::npos)
      << refused.err;
}

// A plain test without the fixture, so no keychain has been created: help and version must work
// without one.
TEST(Discovery, HelpVersionAndNoHome) {
  Kelto kelto;
  EXPECT_EQ(kelto.run({"-V"}).out, kelto.run({"--version"}).out);
  EXPECT_EQ(kelto.run({"-V"}).exitCode, 0);
  const std::vector<std::vector<std::string>> commands = {
      {},         {"add"},     {"find"},         {"delete"},       {"keychain"}, {"keychain", "create"},
      {"base64"}, {"digest"},  {"copy"},         {"export"},       {"import"},   {"generate"},
      {"keychain", "backup"},  {"base64", "encode"}};
  for (const auto& command : commands) {
    std::vector<std::string> args = command;
    args.push_back("--help");
    Result help = kelto.run(args);
    EXPECT_EQ(help.exitCode, 0);
    std::size_t first = help.out.find("Exit codes:");
    EXPECT_NE(first, std::string::npos) << help.out;
    // A second search starting just after the first match proves that the exit codes are listed
    // once, not repeated by a subcommand's help.
    EXPECT_EQ(help.out.find("Exit codes:", first + 1), std::string::npos) << "twice in " << args[0];
    EXPECT_EQ(help.out.find("docs/"), std::string::npos) << args[0];
    const bool codec = !command.empty() && (command[0] == "base64" || command[0] == "digest");
    // Both sides are truth values, so the check fails when the text is missing from the main help
    // and also when it turns up in a command's help.
    EXPECT_EQ(help.out.find("Keychain passwords come from") != std::string::npos, command.empty()) << args[0];
    // The base64 and digest commands open no keychain, so their help must not offer a password
    // option, while the help of the others must.
    EXPECT_EQ(help.out.find("--password-file") != std::string::npos, !codec) << args[0];
  }
  // With both variables gone nothing is left to derive a default location from, and the command
  // has to say so instead of making up a path.
  kelto.unsetenv("HOME");
  kelto.unsetenv("XDG_DATA_HOME");
  Result noHome = kelto.run({"keychain", "default"});
  EXPECT_EQ(noHome.exitCode, 2);
  EXPECT_EQ(noHome.out, "");
  EXPECT_EQ(noHome.err,
            "kelto: there is no default keychain: set KELTO_KEYCHAIN, XDG_DATA_HOME or HOME, or give --keychain "
            "LOCATION\n");
  EXPECT_EQ(kelto.run({"list"}).exitCode, 2);
}

}  // namespace
}  // namespace kelto::clitest
