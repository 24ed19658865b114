// The manual page and the shell completions name every command and option
// kelto's --help lists: walks the help of every command and looks each name
// up in docs/man/kelto.1 and docs/man/completions/.
#include "tests/cli/kelto_runner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace kelto::clitest {
namespace {

std::string source(const std::string& path) {
  std::ifstream file(std::string(KELTO_SOURCE_DIR) + "/" + path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

struct Command {
  std::vector<std::string> path;
  std::vector<std::string> shortOptions, longOptions;
  std::string help;
};

// The options and subcommands of one command's --help.
void walk(const Kelto& kelto, std::vector<std::string> path, std::vector<Command>& out) {
  std::vector<std::string> args = path;
  args.push_back("--help");
  Result help = kelto.run(args);
  ASSERT_EQ(help.exitCode, 0) << help.err;
  Command command{path, {}, {}, help.out};
  std::vector<std::string> subcommands;
  enum { None, Options, Subcommands } section = None;
  const std::regex option(R"(^  (?:(-[A-Za-z]),)?(--[a-z][a-z0-9-]*))"), shortOnly(R"(^  (-[A-Za-z])\b)");
  for (const std::string& line : lines(help.out)) {
    if (line.starts_with("Options:")) section = Options;
    else if (line.starts_with("Subcommands:")) section = Subcommands;
    else if (line.empty() || line[0] != ' ') section = None;
    else if (section == Options) {
      std::smatch m;
      if (std::regex_search(line, m, option)) {
        if (m[1].matched) command.shortOptions.push_back(m[1]);
        command.longOptions.push_back(m[2]);
      } else if (std::regex_search(line, m, shortOnly)) {
        command.shortOptions.push_back(m[1]);
      }
    } else if (section == Subcommands && line.size() > 2 && line[2] != ' ') {
      subcommands.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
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
  ASSERT_GT(commands.size(), 20u);

  // Roff writes a minus as "\-".
  std::string manual = source("docs/man/kelto.1");
  manual = std::regex_replace(manual, std::regex(R"(\\-)"), "-");
  const std::string bash = source("docs/man/completions/kelto.bash");
  const std::string zsh = source("docs/man/completions/_kelto");
  const std::string fish = source("docs/man/completions/kelto.fish");
  ASSERT_FALSE(bash.empty());
  auto has = [](const std::string& text, const std::string& word) {
    return std::regex_search(text, std::regex("(^|[^a-z0-9-])" + word + "($|[^a-z0-9-])"));
  };
  std::set<std::string> seen;
  for (const auto& command : commands) {
    std::string name;
    for (const auto& part : command.path) name += (name.empty() ? "" : " ") + part;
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
      EXPECT_TRUE(has(fish, "-l " + option.substr(2))) << "fish completion lacks " << option << " of '" << name << "'";
    }
    for (const auto& option : command.shortOptions) {
      EXPECT_TRUE(has(manual, option)) << "man page lacks " << option << " of '" << name << "'";
      EXPECT_TRUE(has(bash, option)) << "bash completion lacks " << option << " of '" << name << "'";
      EXPECT_TRUE(has(fish, "-s " + option.substr(1))) << "fish completion lacks " << option << " of '" << name << "'";
    }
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
    for (const std::string& line : lines(command.help))
      EXPECT_LE(line.size(), 80u) << name << " --help: " << line;
  }
}

// The bash completion, loaded into bash, completes commands and options.
TEST(Manual, BashCompletionCompletes) {
  Kelto kelto;
  const std::string script = std::string(KELTO_SOURCE_DIR) + "/docs/man/completions/kelto.bash";
  auto complete = [&](const std::string& line) {
    Result r = kelto.runProgram(
        {"/bin/bash", "-c",
         "source \"$0\"; read -ra COMP_WORDS <<< \"$1\"; [[ $1 == *' ' ]] && COMP_WORDS+=(''); "
         "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kelto; printf '%s\\n' \"${COMPREPLY[@]}\"",
         script, line});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return lines(r.out);
  };
  EXPECT_EQ(complete("kelto co"), (std::vector<std::string>{"copy"}));
  EXPECT_EQ(complete("kelto keychain b"), (std::vector<std::string>{"backup"}));
  EXPECT_EQ(complete("kelto find --cl"), (std::vector<std::string>{"--clip", "--clip-timeout"}));
}

}  // namespace
}  // namespace kelto::clitest
