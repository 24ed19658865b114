// The manual page and the shell completions name every command and option
// kelto's --help lists: walks the help of every command and looks each name
// up in docs/man/kelto.1 and docs/man/completions/.
#include "tests/cli/kelto_runner.h"
#include "tests/support/cheap_kdf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace kelto::clitest {
namespace {

// Reads a file relative to the source tree, not the working directory. A file that cannot be
// opened gives an empty string and no error, so callers notice it only through a check on the
// text.
std::string source(const std::string& path) {
  std::ifstream file(std::string(KELTO_SOURCE_DIR) + "/" + path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// One command as its help describes it. The path holds the words after kelto and is empty for
// kelto itself; options keep their dashes; the raw help text is kept for the line width test.
struct Command {
  std::vector<std::string> path;
  std::vector<std::string> shortOptions, longOptions;
  std::string help;
};

// The options and subcommands of one command's --help.
void walk(const Kelto& kelto, std::vector<std::string> path, std::vector<Command>& out) {
  // Works on a copy, because path must stay free of --help for the record and for the recursion.
  std::vector<std::string> args = path;
  args.push_back("--help");
  Result help = kelto.run(args);
  // A failed ASSERT returns from this call only: the callers go on with their other subcommands,
  // and the test is still marked as failed.
  ASSERT_EQ(help.exitCode, 0) << help.err;
  Command command{path, {}, {}, help.out};
  std::vector<std::string> subcommands;
  // Headings start in the first column and entries are indented, so one pass with the current
  // section as state is enough.
  enum { None, Options, Subcommands } section = None;
  // Exactly two spaces must precede the dash, which keeps out description lines that are indented
  // further. From "  -x,--example TEXT" the first pattern takes -x and --example; the second
  // serves options that have no long form.
  const std::regex option(R"(^  (?:(-[A-Za-z]),)?(--[a-z][a-z0-9-]*))"), shortOnly(R"(^  (-[A-Za-z])\b)");
  for (const std::string& line : lines(help.out)) {
    // The headings are tested first, since they do not start with a space either and the third
    // branch would otherwise end the section they open.
    if (line.starts_with("Options:")) section = Options;
    else if (line.starts_with("Subcommands:")) section = Subcommands;
    else if (line.empty() || line[0] != ' ') section = None;
    else if (section == Options) {
      std::smatch m;
      if (std::regex_search(line, m, option)) {
        // The short form is optional in the pattern, so its group is unset for an option with only
        // a long name.
        if (m[1].matched) command.shortOptions.push_back(m[1]);
        command.longOptions.push_back(m[2]);
      } else if (std::regex_search(line, m, shortOnly)) {
        command.shortOptions.push_back(m[1]);
      }
    } else if (section == Subcommands && line.size() > 2 && line[2] != ' ') {
      // Takes the word from column 2 up to the next space: in "  copy   Text" the space is at 6,
      // so 4 characters are kept. Without a space the length is huge and substr stops at the end
      // of the line.
      subcommands.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  // Stored before the recursion, so a command precedes its subcommands. The recursion ends at
  // commands whose help lists none.
  out.push_back(command);
  for (const auto& sub : subcommands) {
    std::vector<std::string> next = path;
    next.push_back(sub);
    walk(kelto, next, out);
  }
}

TEST(Manual, NamesEveryCommandAndOptionOfTheHelp) {
  Kelto kelto;
  std::vector<Command> commands;
  walk(kelto, {}, commands);
  // Guards against an empty success: had the walk or its parsing found next to nothing, the loops
  // below would have nothing to fail on.
  ASSERT_GT(commands.size(), 20u);

  // Roff writes a minus as "\-".
  std::string manual = source("docs/man/kelto.1");
  // Turns \-\-json into --json, so that the names can be looked up as they are typed.
  manual = std::regex_replace(manual, std::regex(R"(\\-)"), "-");
  const std::string bash = source("docs/man/completions/kelto.bash");
  const std::string zsh = source("docs/man/completions/_kelto");
  const std::string fish = source("docs/man/completions/kelto.fish");
  ASSERT_FALSE(bash.empty());
  // Finds a word only where no lower-case letter, digit or dash touches it, so --clip is not
  // satisfied by --clip-timeout. The word goes into the pattern unescaped, which suits names made
  // of letters, digits and dashes.
  auto has = [](const std::string& text, const std::string& word) {
    return std::regex_search(text, std::regex("(^|[^a-z0-9-])" + word + "($|[^a-z0-9-])"));
  };
  std::set<std::string> seen;
  for (const auto& command : commands) {
    std::string name;
    for (const auto& part : command.path) name += (name.empty() ? "" : " ") + part;
    // kelto itself has an empty path and thus no last word; only its options are looked up.
    if (!command.path.empty()) {
      const std::string& last = command.path.back();
      EXPECT_TRUE(has(manual, name) || has(manual, last)) << "man page lacks the command " << name;
      EXPECT_TRUE(has(bash, last)) << "bash completion lacks " << name;
      EXPECT_TRUE(has(zsh, last)) << "zsh completion lacks " << name;
      EXPECT_TRUE(has(fish, last)) << "fish completion lacks " << name;
    }
    for (const auto& option : command.longOptions) {
      EXPECT_TRUE(has(manual, option)) << "man page lacks " << option << " of '" << name << "'";
      EXPECT_TRUE(has(bash, option)) << "bash completion lacks " << option << " of '" << name << "'";
      EXPECT_TRUE(has(zsh, option)) << "zsh completion lacks " << option << " of '" << name << "'";
      // Fish declares a long option as -l and the name without dashes, so --json is looked up as
      // "-l json". Short options below work alike: -w becomes "-s w".
      EXPECT_TRUE(has(fish, "-l " + option.substr(2))) << "fish completion lacks " << option << " of '" << name << "'";
    }
    for (const auto& option : command.shortOptions) {
      EXPECT_TRUE(has(manual, option)) << "man page lacks " << option << " of '" << name << "'";
      EXPECT_TRUE(has(bash, option)) << "bash completion lacks " << option << " of '" << name << "'";
      EXPECT_TRUE(has(fish, "-s " + option.substr(1))) << "fish completion lacks " << option << " of '" << name << "'";
    }
  }
}

// The manual page is of this version (kelto's, from Version.h), and the
// help, the manual and every completion name postgresql: locations.
TEST(Manual, IsOfThisVersionAndNamesEveryKindOfLocation) {
  Kelto kelto;
  Result version = kelto.run({"--version"});
  ASSERT_EQ(version.exitCode, 0) << version.err;
  ASSERT_TRUE(version.out.starts_with("kelto ")) << version.out;
  // The prefix "kelto " has six characters; the assertion above makes it certain that the text is
  // long enough to cut there. The number runs to the end of the first line.
  const std::string number = version.out.substr(6, version.out.find('\n') - 6);
  const std::string manual = source("docs/man/kelto.1");
  std::smatch th;
  // The raw string needs its own delimiter because the pattern itself contains a parenthesis
  // followed by a quote. The match refers into manual, which therefore has to be a named string
  // that outlives it.
  ASSERT_TRUE(std::regex_search(manual, th, std::regex(R"re(\n\.TH KELTO 1 "[0-9-]+" "KeltoUtilities ([0-9.]+)")re")));
  EXPECT_EQ(th[1], number) << "the .TH line of docs/man/kelto.1 names another version than kelto --version";

  const std::string help = kelto.run({"--help"}).out;
  for (const std::string& kind : {"memory:", "secret-service:", "postgresql:"}) {
    EXPECT_NE(help.find(kind), std::string::npos) << "kelto --help lacks " << kind;
    // The minus signs are converted here too, or secret-service: would be missed where the page
    // writes it with \-.
    EXPECT_NE(std::regex_replace(manual, std::regex(R"(\\-)"), "-").find(kind), std::string::npos)
        << "man page lacks " << kind;
    for (const char* completion : {"kelto.bash", "_kelto", "kelto.fish"})
      EXPECT_NE(source(std::string("docs/man/completions/") + completion).find(kind), std::string::npos)
          << completion << " lacks " << kind;
  }
}

// Every line of every command's --help fits a terminal of 80 columns.
TEST(Manual, HelpLinesFitIn80Columns) {
  Kelto kelto;
  std::vector<Command> commands;
  walk(kelto, {}, commands);
  for (const auto& command : commands) {
    std::string name = "kelto";
    for (const auto& part : command.path) name += " " + part;
    // The size counts bytes, so a character outside ASCII weighs more than the one column it may
    // take. Line feeds are already removed, which leaves the full 80 for text.
    for (const std::string& line : lines(command.help))
      EXPECT_LE(line.size(), 80u) << name << " --help: " << line;
  }
}

// The bash completion, loaded into bash, completes commands and options.
TEST(Manual, BashCompletionCompletes) {
  Kelto kelto;
  const std::string script = std::string(KELTO_SOURCE_DIR) + "/docs/man/completions/kelto.bash";
  auto complete = [&](const std::string& line) {
    // Does by hand what bash does on Tab: it splits the line into COMP_WORDS, points COMP_CWORD at
    // the last word, calls _kelto and prints COMPREPLY. The script path arrives as $0 and the line
    // as $1. As read drops a trailing space, an empty word is added for it, meaning that a new
    // word begins. For "kelto co" the index is 1.
    Result r = kelto.runProgram(
        {"/bin/bash", "-c",
         "source \"$0\"; read -ra COMP_WORDS <<< \"$1\"; [[ $1 == *' ' ]] && COMP_WORDS+=(''); "
         "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kelto; printf '%s\\n' \"${COMPREPLY[@]}\"",
         script, line});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // With an empty array printf still prints one line feed, so that output stands for no
    // completions.
    return r.out == "\n" ? std::vector<std::string>{} : lines(r.out);
  };
  EXPECT_EQ(complete("kelto co"), (std::vector<std::string>{"copy"}));
  EXPECT_EQ(complete("kelto keychain b"), (std::vector<std::string>{"backup"}));
  EXPECT_EQ(complete("kelto find --cl"), (std::vector<std::string>{"--clip", "--clip-timeout"}));

  // After -s: the services the keychain holds, without a prompt.
  const std::string password = kelto.writeFile("password", "pw\n");
  const std::string keychain = kelto.home() + "/services.keychain";
  std::vector<std::string> create{"--password-file", password, "keychain", "create", keychain};
  for (auto& a : kelto::testing::cheapKdfArguments()) create.push_back(a);
  ASSERT_EQ(kelto.run(create).exitCode, 0);
  for (const char* service : {"example.org", "example.net", "other.test"})
    ASSERT_EQ(kelto.run({"-k", keychain, "--password-file", password, "add", "-s", service, "-a", "a"}, "x").exitCode, 0);
  // Puts the directory of the built binary first, so that programs the completion script calls by
  // name are looked for there before the system's own.
  kelto.setenv("PATH", std::string(KELTO_BINARY).substr(0, std::string(KELTO_BINARY).rfind('/')) + ":/usr/bin:/bin");
  kelto.setenv("KELTO_KEYCHAIN_PASSWORD_FILE", password);
  // The third service, other.test, does not start with the typed text and must not be offered.
  EXPECT_EQ(complete("kelto -k " + keychain + " find -s example."),
            (std::vector<std::string>{"example.org", "example.net"}));
  // Locked with no password to hand: nothing offered, nothing asked.
  kelto.unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
  EXPECT_EQ(complete("kelto -k " + keychain + " find -s example."), std::vector<std::string>{});
  // The services are still there when a password is given, so the empty completion above came from
  // the lack of one and not from an empty keychain.
  EXPECT_EQ(kelto.run({"-k", keychain, "--password-file", password, "list", "--services"}).out,
            "example.org\nexample.net\nother.test\n");
}

}  // namespace
}  // namespace kelto::clitest
