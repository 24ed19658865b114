// kelto on a terminal: secrets and passwords are asked without echo, the
// terminal's settings come back, and what was typed never shows.
#include "tests/cli/cli_fixture.h"

namespace kelto::clitest {
namespace {

using OnTerminal = KeychainTest;

// The secret has to reach the keychain without ever appearing on the screen; the runner types each
// answer only after its prompt is shown.
TEST_F(OnTerminal, SecretTypedAtThePromptIsNotShown) {
  TerminalResult added = kelto.runOnTerminal({"add", "-s", "example.org", "-a", "alice"},
                                             {{"Secret for example.org / alice: ", "typed-s3cret"},
                                              {"Retype the secret: ", "typed-s3cret"}});
  EXPECT_EQ(added.exitCode, 0) << added.screen;
  // The screen holds everything the terminal displayed, including what it would have echoed, so
  // the absence of the secret shows that echo was off during both entries.
  EXPECT_EQ(added.screen.find("typed-s3cret"), std::string::npos) << added.screen;
  EXPECT_TRUE(added.echoOnAfterwards);
  // Read back through a pipe, where -w adds no line end, so the stored secret can be compared
  // exactly with what was typed.
  EXPECT_EQ(kelto.run({"find", "-s", "example.org", "-w"}).out, "typed-s3cret");
}

TEST_F(OnTerminal, DifferentRetypeAddsNothing) {
  TerminalResult added = kelto.runOnTerminal({"add", "-s", "example.org", "-a", "alice"},
                                             {{"Secret for example.org / alice: ", "one"}, {"Retype the secret: ", "two"}});
  // Differing entries are treated as bad input, exit code 2, and the echo must come back on this
  // failing path as well.
  EXPECT_EQ(added.exitCode, 2);
  EXPECT_NE(added.screen.find("kelto: the two entries differ; nothing was changed"), std::string::npos) << added.screen;
  EXPECT_TRUE(added.echoOnAfterwards);
  // Exit code 3 stands for not found: the first of the two entries was not stored either.
  EXPECT_EQ(kelto.run({"find", "-s", "example.org"}).exitCode, 3);
}

TEST_F(OnTerminal, KeychainPasswordIsAskedWhenNoSettingHasIt) {
  // The item is added while the password setting still exists. Only then is it removed, so that
  // the commands below have to ask.
  add("example.org", "alice", "shown-on-request");
  kelto.unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
  const std::string prompt = "Password for keychain \"" + kelto.defaultKeychain() + "\": ";
  TerminalResult found = kelto.runOnTerminal({"find", "-s", "example.org", "-w"}, {{prompt, kPassword}});
  EXPECT_EQ(found.exitCode, 0) << found.screen;
  // Two texts that look alike in the output are kept apart: the typed password must not show,
  // while the secret must, because it was requested.
  EXPECT_EQ(found.screen.find(kPassword), std::string::npos) << found.screen;
  EXPECT_NE(found.screen.find("shown-on-request"), std::string::npos) << found.screen;  // asked for with -w

  // Three tries, as login programs give; then the failure. Each answer is
  // typed once the prompt is shown again (echo is off from then on).
  TerminalResult wrong = kelto.runOnTerminal(
      {"find", "-s", "example.org"}, {{prompt, "guessed-wrong"}, {prompt, "guessed-wrong"}, {prompt, "guessed-wrong"}});
  // Giving up after the third wrong entry ends with the same code 4 as a wrong password from
  // standard input, but the message names the entered password as its source.
  EXPECT_EQ(wrong.exitCode, 4);
  EXPECT_NE(wrong.screen.find("the password is not correct; try again"), std::string::npos) << wrong.screen;
  EXPECT_EQ(wrong.screen.find("guessed-wrong"), std::string::npos);
  EXPECT_NE(wrong.screen.find("with the password entered: The password is not correct for this keychain."),
            std::string::npos)
      << wrong.screen;
  EXPECT_TRUE(wrong.echoOnAfterwards);

  // One wrong entry does not spoil the run: the second, correct one unlocks. The terminal turns
  // the line feed after the secret into carriage return and line feed, which is why the screen is
  // searched for both.
  TerminalResult second = kelto.runOnTerminal({"find", "-s", "example.org", "-w"},
                                              {{prompt, "guessed-wrong"}, {prompt, kPassword}});
  EXPECT_EQ(second.exitCode, 0) << second.screen;
  // -w at a terminal: the text secret and a line end.
  EXPECT_NE(second.screen.find("shown-on-request\r\n"), std::string::npos) << second.screen;
}

TEST_F(OnTerminal, NewKeychainPasswordIsAskedTwice) {
  // While the setting exists, the create would take its password from there and show no prompt.
  kelto.unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
  const std::string location = kelto.home() + "/typed.keychain";
  std::vector<std::string> create{"keychain", "create", location};
  for (auto& a : cheapKdf()) create.push_back(a);
  // The first prompt names the keychain and says that it is being created, so it differs from the
  // prompt that unlocks an existing one. The texts must match kelto's exactly, since the runner
  // waits for them before it types.
  TerminalResult made = kelto.runOnTerminal(
      create, {{"New keychain password for \"" + location + "\" (creating it): ", "typed password"},
               {"Retype the new keychain password: ", "typed password"}});
  EXPECT_EQ(made.exitCode, 0) << made.screen;
  EXPECT_EQ(made.screen.find("typed password"), std::string::npos) << made.screen;
  // The keychain must open with the typed password from a pipe too, so a password entered at a
  // prompt and one read as a line are the same to kelto.
  EXPECT_EQ(kelto.run({"-k", location, "keychain", "unlock"}, "typed password\n").exitCode, 0);
}

// The first add at a terminal asks for the secret first, then for the new
// keychain's password, worded so that nobody types one into the other's prompt.
TEST_F(OnTerminal, FirstAddAsksTheSecretBeforeTheNewKeychainPassword) {
  kelto.unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
  const std::string location = kelto.home() + "/first.keychain";
  // Points the default at a path where nothing exists yet, which makes the add create the keychain
  // on its way.
  kelto.setenv("KELTO_KEYCHAIN", location);
  const std::string secretPrompt = "Secret for example.org / alice: ";
  const std::string passwordPrompt = "New keychain password for \"" + location + "\" (creating it): ";
  TerminalResult added = kelto.runOnTerminal({"add", "-s", "example.org", "-a", "alice"},
                                             {{secretPrompt, "the-secret"},
                                              {"Retype the secret: ", "the-secret"},
                                              {passwordPrompt, "the password"},
                                              {"Retype the new keychain password: ", "the password"}});
  EXPECT_EQ(added.exitCode, 0) << added.screen;
  // find gives the first position of each prompt, so the smaller one was shown earlier.
  EXPECT_LT(added.screen.find(secretPrompt), added.screen.find(passwordPrompt)) << added.screen;
  EXPECT_EQ(added.screen.find("the-secret"), std::string::npos) << added.screen;
  EXPECT_EQ(added.screen.find("the password"), std::string::npos) << added.screen;
  // The session cache is ruled out explicitly, so the password on standard input has to do the
  // unlocking. KELTO_KEYCHAIN is still set and leads to the keychain just made.
  Result found = kelto.run({"--no-session-cache", "find", "-s", "example.org", "-w"}, "the password\n");
  EXPECT_EQ(found.exitCode, 0) << found.err;
  EXPECT_EQ(found.out, "the-secret");
}

}  // namespace
}  // namespace kelto::clitest
