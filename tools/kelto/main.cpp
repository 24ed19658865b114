// kelto: the command line of KeltoUtilities. Keeps generic passwords in
// keychains, manages keychains, and does Base64 and digests. See
// docs/kelto.md.
//
// main() only dispatches: the table below names each command and the define
// function (in the command's own file) that declares its options beside its
// action. Parsing is CLI11's. Every failure is one line on standard error and
// an exit code from failure.h.
#include "clipboard.h"
#include "commands.h"
#include "failure.h"
#include "help_format.h"
#include "text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <span>
#include <string_view>
#include <vector>
#include <sys/prctl.h>
#include <sys/resource.h>

#ifndef KELTO_VERSION
// Fallback for a build that passes no version; `kelto --version` then prints "kelto unknown".
#define KELTO_VERSION "unknown"
#endif

using namespace keltocli;

namespace {

// ---- The commands ----

constexpr Command kKeychainCommands[] = {
    {"create", defineKeychainCreate}, {"info", defineKeychainInfo},     {"lock", defineKeychainLock},
    {"unlock", defineKeychainUnlock}, {"verify", defineKeychainVerify}, {"passwd", defineKeychainPasswd},
    {"backup", defineKeychainBackup}, {"restore", defineKeychainRestore}, {"default", defineKeychainDefault},
};

constexpr Command kBase64Commands[] = {
    {"encode", defineBase64Encode, Footer::Codec},
    {"decode", defineBase64Decode, Footer::Codec},
};

constexpr Command kCommands[] = {
    {"add", defineAdd},
    {"generate", defineGenerate},
    {"find", defineFind},
    {"list", defineList},
    {"most-recent", defineMostRecent},
    {"set", defineSet},
    {"delete", defineDelete},
    {"copy", defineCopy},
    {"export", defineExport},
    {"import", defineImport},
    {"keychain", defineKeychainGroup, Footer::Keychain, kKeychainCommands},
    {"base64", defineBase64Group, Footer::Codec, kBase64Commands},
    {"digest", defineDigest, Footer::Codec},
};

const char* const kPasswordSourcesHelp =
    "Keychain passwords come from --password-file FILE (mode 0600), the settings\n"
    "KELTO_KEYCHAIN_PASSWORD_FILE (a file of mode 0600) and KELTO_KEYCHAIN_PASSWORD\n"
    "(less safe), a prompt without echo on the terminal, or, when standard input is\n"
    "not a terminal, one line of standard input.\n"
    "Secrets come from a prompt without echo (asked twice), all of standard input\n"
    "without its final line feed, or byte for byte from add --secret-file. A secret\n"
    "is printed only when asked for (find -w).\n"
    "The manual: man kelto.";

const char* const kKeychainFooter =
    "Options of every keychain command: -k,--keychain LOCATION, --password-file\n"
    "FILE and --no-session-cache (see kelto --help).\n";

// The single line a parse error becomes.
std::string oneLine(std::string text) {
  // Each line break becomes one space, so words on both sides stay apart, and the spaces this
  // leaves at the end are cut: "bad value\nrun help\n" becomes "bad value run help". Runs of
  // spaces inside the text stay, and a text of nothing but line breaks becomes empty.
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The footer of a command, shown only in the help of that command itself
// (CLI11 would also print it in the help of its subcommands).
void setFooter(CLI::App* command, std::string text) {
  // The lambda runs when help is printed, after parsing, because only then does get_subcommands()
  // tell which subcommands were given. For `kelto keychain info --help`, keychain has info as a
  // parsed subcommand and yields nothing, while info yields its text. The lambda keeps the bare
  // pointer, which stays valid because the parent app owns its commands.
  command->footer([command, text = std::move(text)] { return command->get_subcommands().empty() ? text : ""; });
}

// No core file and no ptrace or /proc/PID/mem reading by other processes of
// the user while kelto holds keys and secrets.
void protectProcess() {
  // Applies to this process image only: execve() normally makes a started program dumpable again.
  // The core limit below is different, as child processes inherit it.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Soft and hard limit are both zero, so the process cannot raise the soft limit again later
  // without privilege.
  struct rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

// Which commands a run builds. CLI11 builds every option at some cost, so
// among the commands of one level (kelto's, or those of keychain or base64)
// only the ones whose name is a word of the arguments are built. Every
// command of a level is built when no word names one of them, and every
// command when the arguments ask for help, so help, errors and completions see
// the whole tree as before; none for `--version` alone. Building more than is
// used changes nothing.
class CommandsToBuild {
 public:
  CommandsToBuild(int argc, char** argv) : words_(argv + 1, argv + argc) {
    for (std::string_view word : words_)
      if (word == "-h" || word == "--help") help_ = true;
    // `kelto --version` alone prints the version before any command is looked at.
    versionOnly_ = words_.size() == 1 && (words_[0] == "-V" || words_[0] == "--version");
  }
  bool wants(std::span<const Command> level, std::string_view command) const {
    if (versionOnly_) return false;
    if (help_ || named(command)) return true;
    return std::none_of(level.begin(), level.end(), [this](const Command& c) { return named(c.name); });
  }

 private:
  // An exact comparison, case included, over the few words of one command line. `--keychain=list`
  // is one word and names neither keychain nor list.
  bool named(std::string_view word) const { return std::find(words_.begin(), words_.end(), word) != words_.end(); }
  std::vector<std::string_view> words_;
  bool help_ = false;
  bool versionOnly_ = false;
};

// A command built for this run, with what it runs when parsed.
struct Built {
  CLI::App* app;
  Action action;
};

// Adds the commands of one level of the table that this run needs.
void build(CLI::App& parent, std::span<const Command> level, const CommandsToBuild& wanted,
           const GlobalOptions& global, std::vector<Built>& built) {
  for (const Command& command : level) {
    if (!wanted.wants(level, command.name)) continue;
    CLI::App* app = parent.add_subcommand(std::string(command.name));
    built.push_back({app, command.define(*app, global)});
    if (!command.subcommands.empty()) {
      app->require_subcommand(1);
      build(*app, command.subcommands, wanted, global, built);
    }
    const std::string own = app->get_footer();
    const std::string common = command.footer == Footer::Keychain ? std::string(kKeychainFooter) + kExitCodesHelp
                                                                  : std::string(kExitCodesHelp);
    if (command.footer == Footer::Keychain)
      setFooter(app, own.empty() ? common : own + "\n" + common);
    else
      setFooter(app, common);
  }
}

}  // namespace

int main(int argc, char** argv) {
  protectProcess();
  takeEnvironmentPassword();
  if (argc >= 2 && std::string_view(argv[1]) == "__clipboard-timer") return runClipboardTimer(argc >= 3 ? argv[2] : nullptr);
  CLI::App app{"kelto: keeps secrets in keychains; Base64 and digests.", "kelto"};
  app.formatter(std::make_shared<HelpFormatter>());
  app.require_subcommand(1);
  app.fallthrough();
  app.set_version_flag("-V,--version", std::string("kelto ") + KELTO_VERSION);
  setFooter(&app, std::string("\n") + kPasswordSourcesHelp + "\n\n" + kExitCodesHelp);

  GlobalOptions global;
  app.add_option("-k,--keychain", global.keychain,
                 "Keychain location: a file path, memory:NAME, secret-service:NAME or postgresql:KEYCHAIN@CONNINFO "
                 "(default: KELTO_KEYCHAIN, else $XDG_DATA_HOME/KeltoUtilities/login.keychain)")
      ->type_name("LOCATION");
  app.add_option("--password-file", global.passwordFile,
                 "Read the keychain password from this file (mode 0600), or with - from the first line of standard "
                 "input")
      ->type_name("FILE");
  app.add_flag("--no-session-cache", global.noSessionCache,
               "Unlock without the login session's cache of the keychain key, and drop a key it holds "
               "(see SESSION CACHE in man kelto)");

  std::vector<Built> built;
  build(app, kCommands, CommandsToBuild(argc, argv), global, built);

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    // A mistyped command is left over as an extra word, and CLI11 then only
    // says that a command is missing.
    std::vector<std::string> left = app.remaining();
    std::string message = e.what();
    if (!left.empty() && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr)
      message = "unknown command " + inQuotes(left.front());
    std::cerr << "kelto: " << oneLine(printable(message)) << " (see 'kelto --help')\n";
    return kExitUsage;
  }

  // The library then drops a key the session holds for each keychain it
  // looks at, as with KELTO_SESSION_CACHE=0.
  if (global.noSessionCache) ::setenv("KELTO_SESSION_CACHE", "0", 1);

  try {
    for (const Built& command : built)
      if (command.action && command.app->parsed()) {
        command.action();
        break;
      }
  } catch (const Failure& failure) {
    std::cerr << "kelto: " << failure.what() << "\n";
    return failure.code();
  } catch (const std::exception& e) {
    std::cerr << "kelto: " << oneLine(printable(e.what())) << "\n";
    return kExitFailure;
  }
  return kExitOk;
}
