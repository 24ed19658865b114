// kelto: the command line of KeltoUtilities. Keeps generic passwords in
// keychains (add, find, list, most-recent, set, delete), manages keychains
// (keychain create|info|lock|unlock|passwd|default), and does Base64 and
// digests. See docs/kelto.md.
//
// Parsing is CLI11's; each command is one function in commands.h. Every
// failure is one line on standard error and an exit code from failure.h.
#include "clipboard.h"
#include "commands.h"
#include "failure.h"
#include "libcrypto.h"
#include "tags.h"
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

// Shared by the --secret option of add and of set, so the warning reads the same in both.
const char* const kSecretFlagHelp =
    "The secret as an argument. UNSAFE: other users can read command lines (ps, /proc) and the shell may keep it "
    "in its history; prefer the prompt or standard input";

// Shown in the footer of kelto's own help only; the commands get footers of their own further down
// in main().
const char* const kPasswordSourcesHelp =
    "Keychain passwords come from --password-file FILE (mode 0600), the settings KELTO_KEYCHAIN_PASSWORD_FILE\n"
    "(a file of mode 0600) and KELTO_KEYCHAIN_PASSWORD (less safe), a prompt without echo on the terminal, or,\n"
    "when standard input is not a terminal, one line of standard input.\n"
    "Secrets come from a prompt without echo (asked twice), or all of standard input without its final line\n"
    "feed. A secret is printed only when asked for (find -w).\n"
    "The manual: man kelto.";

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

// Used by copy, export and import, so the three select items alike. CLI11 keeps references to the
// fields of `options` and writes them during parsing, so the object must still exist when
// app.parse() runs; the same holds for the two helpers below.
void addSelectionOptions(CLI::App* command, TransferOptions& options) {
  command->add_option("-s,--service", options.service, "Only items of this service (svce)");
  command->add_option("-a,--account", options.account, "Only items of this account (acct)");
  command->add_option("attributes", options.attributes, "Only items whose attributes match every TAG=VALUE");
}

// Used by copy and import, which write into a keychain. export does not take these options, as it
// only reads items.
void addWriteOptions(CLI::App* command, TransferOptions& options) {
  command->add_flag("-U,--update", options.update, "Replace items the target holds (default: skip them)");
  command->add_flag("-n,--dry-run", options.dryRun, "Report what would be done; write nothing");
}

// Used by add, generate and set. The short names -l, -c, -D and -g are therefore taken in these
// commands, and a new option there needs another letter.
void addNamedAttributeOptions(CLI::App* command, NamedAttributes& named) {
  command->add_option("-l,--label", named.label, "Label (labl)");
  command->add_option("-c,--comment", named.comment, "Comment (icmt)");
  command->add_option("-D,--description", named.description, "Description, the kind of item (desc)");
  command->add_option("-g,--generic", named.generic, "Generic attribute, any bytes (gena)");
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
  // The words are views into argv and are not copied; argv lasts as long as the process. The
  // program name in argv[0] is left out, so a program file named "find" does not count as a
  // command word.
  CommandsToBuild(int argc, char** argv) : words_(argv + 1, argv + argc) {
    // Whole words are compared, wherever they stand. A -h that is really the value of an option
    // counts as well, which costs time but does no harm, since it only builds more.
    for (std::string_view word : words_)
      if (word == "-h" || word == "--help") help_ = true;
    // `kelto --version` alone prints the version before any command is looked at.
    versionOnly_ = words_.size() == 1 && (words_[0] == "-V" || words_[0] == "--version");
  }
  // `level` must be the array that lists `command` and its siblings. For `kelto find -s mail`,
  // find is named and built, while add is not named and a sibling is, so add is left out. For the
  // mistyped `kelto fnid`, no word names a command, so the whole level is built. For `kelto find
  // -s add`, both find and add are built, because a word is not told apart from an option's value.
  bool wants(std::span<const std::string_view> level, std::string_view command) const {
    if (versionOnly_) return false;
    if (help_ || named(command)) return true;
    return std::none_of(level.begin(), level.end(), [this](std::string_view c) { return named(c); });
  }

 private:
  // An exact comparison, case included, over the few words of one command line. `--keychain=list`
  // is one word and names neither keychain nor list.
  bool named(std::string_view word) const { return std::find(words_.begin(), words_.end(), word) != words_.end(); }
  std::vector<std::string_view> words_;
  bool help_ = false;
  bool versionOnly_ = false;
};

// The names here, in the wants() calls and in add_subcommand() must agree. If the name in a
// wants() call differed from the one here, typing the command would count as naming a sibling, its
// block would be skipped, and the parser would not know the command. A new command needs its entry
// here as well as its block in main().
constexpr std::string_view kCommands[] = {"add",    "generate", "find",   "list",     "most-recent",
                                          "set",    "delete",   "copy",   "export",   "import",
                                          "keychain", "base64", "digest"};
// The commands below `keychain`, under the same rule as kCommands. This level is looked at only
// when keychain itself is built.
constexpr std::string_view kKeychainCommands[] = {"create", "info", "lock", "unlock", "verify", "passwd", "backup",
                                                  "default"};
// The commands below `base64`, under the same rule as kCommands.
constexpr std::string_view kBase64Commands[] = {"encode", "decode"};

}  // namespace

// Works in three stages: declare options bound to local variables, parse, then run the one chosen
// command with those variables. The option variables stand outside the `if` blocks because CLI11
// writes through references during app.parse(), long after the blocks have ended. Parse errors
// give kExitUsage, a Failure gives its own code, and other standard exceptions give kExitFailure.
int main(int argc, char** argv) {
  // Comes before the environment password is taken, so that the process is already closed to other
  // readers when kelto starts to hold a password.
  protectProcess();
  // Must run before the timer branch and before a command can start a program, since a child
  // process would inherit the variable.
  takeEnvironmentPassword();
  // An internal command, recognised only as the first word and handled before CLI11 is set up, so
  // it appears neither in the help nor in kCommands. The process protection above applies to it
  // too. A missing argument is passed on as null.
  if (argc >= 2 && std::string_view(argv[1]) == "__clipboard-timer") return runClipboardTimer(argc >= 3 ? argv[2] : nullptr);
  CLI::App app{"kelto: keeps secrets in keychains; Base64 and digests.", "kelto"};
  // Sets the minimum and the maximum to one. Because of the maximum, a later word that happens to
  // be a command name stays an argument: in `kelto list add`, add is a positional word of list and
  // not a second command.
  app.require_subcommand(1);
  // Lets an option that a command does not know go up to its parent, so `kelto find -k FILE` works
  // like `kelto -k FILE find`. CLI11 copies this setting into a subcommand when it is created, so
  // it must be set before the first add_subcommand().
  app.fallthrough();
  // CLI11 reports this flag by throwing a CLI::Success, which is caught after the parse; no
  // command runs then.
  app.set_version_flag("-V,--version", std::string("kelto ") + KELTO_VERSION);
  setFooter(&app, std::string("\n") + kPasswordSourcesHelp + "\n\n" + kExitCodesHelp);

  // Must exist before the first command block, as each block asks it whether to build.
  const CommandsToBuild build(argc, argv);
  GlobalOptions global;
  // The options of the root reach the commands through fallthrough(). An empty string means that
  // no location was given, and so the default keychain.
  app.add_option("-k,--keychain", global.keychain,
                 "Keychain location: a file path, memory:NAME or secret-service:NAME (default: KELTO_KEYCHAIN, else "
                 "$XDG_DATA_HOME/KeltoUtilities/login.keychain)");
  app.add_option("--password-file", global.passwordFile,
                 "Read the keychain password from this file (mode 0600), or with - from the first line of standard "
                 "input");
  // Besides filling the field, this flag changes the environment after parsing, before a command
  // runs.
  app.add_flag("--no-session-cache", global.noSessionCache,
               "Unlock without the login session's cache of the keychain key, and drop a key it holds "
               "(see SESSION CACHE in man kelto)");

  // ---- add ----
  AddOptions add;
  // Stays null when the command is not built. Code after the blocks must therefore test the
  // pointer first, as `chosen` and the footer loops do; the other command pointers below follow
  // the same rule.
  CLI::App* addCommand = nullptr;
  if (build.wants(kCommands, "add")) {
    addCommand = app.add_subcommand(
        "add", "Add a generic password; the default keychain is created on first use.\nThe secret is asked for on the "
               "terminal, or read from standard input.");
    // A missing --service ends in the parser as a usage error, so runAdd is not reached without
    // the option.
    addCommand->add_option("-s,--service", add.service, "Service (svce)")->required();
    addCommand->add_option("-a,--account", add.account, "Account (acct); empty when not given");
    addNamedAttributeOptions(addCommand, add.named);
    addCommand->add_flag("--invalid", add.invalid, "Mark the password as not valid (nega = 0x00; default 0x01)");
    addCommand->add_flag("-U,--update", add.update, "Replace the secret and the given attributes of an existing item");
    addCommand->add_option("--secret", add.secret, kSecretFlagHelp);
    addCommand->add_option("attributes", add.attributes, "More attributes as TAG=VALUE");
    // Stored as plain text for now. The footer loop further down reads it back and joins it with
    // the text common to the keychain commands.
    addCommand->footer(tagsHelp());
  }

  // ---- generate ----
  GenerateOptions generate;
  CLI::App* generateCommand = nullptr;
  if (build.wants(kCommands, "generate")) {
    generateCommand = app.add_subcommand(
        "generate", "Store a new random secret (OpenSSL's RAND_bytes) under SERVICE and ACCOUNT, as add does.\n"
                    "Printed only with -w.");
    // generate fills an AddOptions inside its own options, since the new secret is stored the way
    // add stores one. It offers neither --secret nor --invalid.
    generateCommand->add_option("-s,--service", generate.add.service, "Service (svce)")->required();
    generateCommand->add_option("-a,--account", generate.add.account, "Account (acct); empty when not given");
    addNamedAttributeOptions(generateCommand, generate.add.named);
    generateCommand->add_flag("-U,--update", generate.add.update, "Replace the secret of an existing item");
    // The pointer is kept so that --bytes can exclude this option.
    auto* lengthOption = generateCommand->add_option("--length", generate.length, "Number of characters (default 24)");
    generateCommand->add_option("--classes", generate.classes,
                                "Character classes, each at least once: l lower, u upper, d digits, s symbols "
                                "(default luds)");
    // The exclusion works in both directions, so `--bytes 16 --length 20` is a usage error in
    // either order. excludes("--classes") looks the name up at once, so --classes must already be
    // registered when this line runs.
    generateCommand->add_option("--bytes", generate.bytes, "N random bytes instead of characters")
        ->excludes(lengthOption)
        ->excludes("--classes");
    generateCommand->add_flag("-w,--show-secret", generate.show, "Print the new secret, as find -w does");
    generateCommand->add_option("attributes", generate.add.attributes, "More attributes as TAG=VALUE");
    generateCommand->footer(tagsHelp());
  }

  // ---- find ----
  FindOptions find;
  CLI::App* findCommand = nullptr;
  if (build.wants(kCommands, "find")) {
    findCommand = app.add_subcommand(
        "find", "Show the first generic password with this service and/or account: attributes and dates.");
    // The parser requires neither --service nor --account, so `kelto find` without both still
    // reaches runFind.
    findCommand->add_option("-s,--service", find.item.service, "Service (svce)");
    findCommand->add_option("-a,--account", find.item.account, "Account (acct)");
    findCommand->add_flag("-w,--show-secret", find.showSecret,
                          "Print only the secret, byte for byte; a line feed follows only when standard output is a "
                          "terminal and the secret is UTF-8 text (with --json: add it as \"secret\")");
    auto* findJson = findCommand->add_flag("--json", find.json, "Print JSON");
    auto* clipFlag = findCommand->add_flag("--clip", find.clip,
                                           "Copy the secret to the clipboard (wl-copy or xclip) instead of printing it");
    // --clip cannot be combined with --json or -w, which both write to standard output. --json and
    // -w do go together: the secret then becomes a member of the JSON.
    clipFlag->excludes(findJson)->excludes("--show-secret");
    // needs() makes `--clip-timeout 10` without --clip a usage error, so a timeout cannot be given
    // and then silently have no effect.
    findCommand->add_option("--clip-timeout", find.clipSeconds,
                            "Clear the clipboard after SECONDS unless it changed (default 45; 0: never)")
        ->needs(clipFlag);
  }

  // ---- list ----
  ListOptions list;
  CLI::App* listCommand = nullptr;
  if (build.wants(kCommands, "list")) {
    listCommand = app.add_subcommand(
        "list", "List the generic passwords of a service, or those whose attributes match every TAG=VALUE given\n"
                "(nothing given: all of them), as a table or JSON.");
    listCommand->add_option("-s,--service", list.service, "Service (svce)");
    listCommand->add_option("-a,--account", list.account, "Account (acct)");
    // A positional list: the words left over after the options are collected here, and an empty
    // list means no attribute filter.
    listCommand->add_option("attributes", list.attributes, "Attributes to match, as TAG=VALUE");
    listCommand->add_flag("--json", list.json, "Print a JSON array");
    listCommand->footer(tagsHelp());
  }

  // ---- most-recent ----
  MostRecentOptions recent;
  // Not passed to runMostRecent. The modification date is the default, so --modified exists to let
  // a caller say it outright and to clash with --added; `recent.added` alone carries the choice.
  bool modified = false;
  CLI::App* recentCommand = nullptr;
  if (build.wants(kCommands, "most-recent")) {
    recentCommand = app.add_subcommand(
        "most-recent", "Show the most recently modified (or added) generic password of a service or attribute match.");
    recentCommand->add_option("-s,--service", recent.service, "Service (svce)");
    recentCommand->add_option("attributes", recent.attributes, "Attributes to match, as TAG=VALUE");
    auto* modifiedFlag = recentCommand->add_flag("--modified", modified, "Latest modification date (the default)");
    recentCommand->add_flag("--added", recent.added, "Latest creation date")->excludes(modifiedFlag);
    recentCommand->add_flag("-w,--show-secret", recent.showSecret,
                            "Print only the secret, as find -w does");
    recentCommand->add_flag("--json", recent.json, "Print JSON");
    recentCommand->footer(tagsHelp());
  }

  // ---- set ----
  SetOptions set;
  CLI::App* setCommand = nullptr;
  if (build.wants(kCommands, "set")) {
    setCommand = app.add_subcommand(
        "set", "Change attributes, the secret or the validity flag of one item.\nWith only --service or only --account, "
               "exactly one item must match.");
    setCommand->add_option("-s,--service", set.item.service, "Service of the item (svce)");
    setCommand->add_option("-a,--account", set.item.account, "Account of the item (acct)");
    addNamedAttributeOptions(setCommand, set.named);
    // Valid and invalid are two separate flags, so that giving neither can be told from giving
    // one. The exclusion keeps both from being true together.
    auto* validFlag = setCommand->add_flag("--valid", set.valid, "Mark the password as valid");
    setCommand->add_flag("--invalid", set.invalid, "Mark the password as not valid")->excludes(validFlag);
    // --new-secret asks for the secret or reads it, while --secret carries it as an argument. They
    // exclude each other, so at most one source for the new secret is named.
    auto* newSecretFlag =
        setCommand->add_flag("--new-secret", set.newSecret, "Replace the secret: asked on the terminal or read from stdin");
    setCommand->add_option("--secret", set.secret, kSecretFlagHelp)->excludes(newSecretFlag);
    setCommand->add_option("attributes", set.attributes,
                           "Attributes to write, as TAG=VALUE (service=NEW or account=NEW renames)");
    setCommand->footer(tagsHelp());
  }

  // ---- delete ----
  ItemSelector removal;
  CLI::App* deleteCommand = nullptr;
  if (build.wants(kCommands, "delete")) {
    deleteCommand = app.add_subcommand(
        "delete", "Delete one generic password. With only --service or only --account, exactly one item must match.");
    // As with find, the parser accepts the command with neither option, and runDelete receives the
    // selector as it was filled.
    deleteCommand->add_option("-s,--service", removal.service, "Service (svce)");
    deleteCommand->add_option("-a,--account", removal.account, "Account (acct)");
  }

  // ---- copy, export, import ----
  TransferOptions transfer;
  // `transfer` is shared by copy, export and import, and `toPasswordFile` by copy and keychain
  // backup. Sharing works because one run executes one command, so no two of them fill the same
  // variable.
  std::string copyFrom, copyTo, toPasswordFile;
  CLI::App* copyCommand = nullptr;
  if (build.wants(kCommands, "copy")) {
    copyCommand = app.add_subcommand(
        "copy", "Copy items, with every attribute, both dates and the secret, from one keychain to another\n"
                "(created when missing). What cannot be carried is reported per item on standard error.");
    copyCommand->add_option("--from", copyFrom, "Source keychain (else --keychain, else the default)");
    // The target must always be named, while the source may be left out.
    copyCommand->add_option("--to", copyTo, "Target keychain: a path, memory:NAME or secret-service:NAME")->required();
    copyCommand->add_option("--to-password-file", toPasswordFile, "The target keychain's password file (mode 0600)");
    addSelectionOptions(copyCommand, transfer);
    addWriteOptions(copyCommand, transfer);
    copyCommand->footer(tagsHelp());
  }

  bool withSecrets = false;
  std::string exportFile;
  CLI::App* exportCommand = nullptr;
  if (build.wants(kCommands, "export")) {
    exportCommand = app.add_subcommand(
        "export", "Write items as kelto's export JSON (version 1: every attribute as Base64, the dates, and the\n"
                  "secret only with --with-secrets) to FILE, a new file of mode 0600, or standard output.");
    // Off unless asked for, so a plain export holds attributes and dates but no secrets, and
    // import needs an export made with this flag.
    exportCommand->add_flag("--with-secrets", withSecrets, "Include the secrets (in the clear)");
    exportCommand->add_option("-o,--output", exportFile, "A new file to write (default or -: standard output)");
    addSelectionOptions(exportCommand, transfer);
    exportCommand->footer(tagsHelp());
  }

  std::string importFile;
  CLI::App* importCommand = nullptr;
  if (build.wants(kCommands, "import")) {
    importCommand = app.add_subcommand(
        "import", "Add the items of an export (made with --with-secrets) to the keychain, created when missing.");
    // Required even for standard input, which has to be named as "-"; export, in contrast, takes
    // standard output when nothing is given.
    importCommand->add_option("-i,--input", importFile, "The export file (- for standard input)")->required();
    addSelectionOptions(importCommand, transfer);
    addWriteOptions(importCommand, transfer);
    importCommand->footer(tagsHelp());
  }

  // ---- keychain ----
  KeychainCreateOptions create;
  // `keychainLocation` is shared by info, lock, unlock, verify, passwd and default. create keeps
  // its location in its own options, and backup takes a target path instead.
  std::string keychainLocation, newPasswordFile, backupPath;
  // The keychain a keychain command works on, as its one positional word.
  auto addLocation = [&keychainLocation](CLI::App* command) {
    command->add_option("location", keychainLocation, "Keychain (else --keychain, else the default)");
  };
  bool infoJson = false, lockAll = false, verifyJson = false;
  CLI::App *keychainCommand = nullptr, *createCommand = nullptr, *infoCommand = nullptr, *lockCommand = nullptr,
           *unlockCommand = nullptr, *verifyCommand = nullptr, *passwdCommand = nullptr, *backupCommand = nullptr,
           *defaultCommand = nullptr;
  if (build.wants(kCommands, "keychain")) {
    keychainCommand = app.add_subcommand("keychain", "Create, inspect, lock, unlock keychains; change the password;"
                                                     " show or set the default.");
    // `kelto keychain` without a further word is a usage error. wants() builds all the subcommands
    // in that case, as no word names one of them.
    keychainCommand->require_subcommand(1);
    if (build.wants(kKeychainCommands, "create")) {
      createCommand = keychainCommand->add_subcommand(
          "create", "Create a keychain. The password comes from the password sources (asked twice on a terminal).");
      // Bound to create.location and not to keychainLocation, because runKeychainCreate receives
      // its arguments as one options object.
      createCommand->add_option("location", create.location,
                                "Path, memory:NAME or secret-service:NAME (else --keychain)");
      createCommand->add_option("--kdf-memory", create.kdfMemoryKiB, "Argon2id memory cost in KiB (file keychains)");
      createCommand->add_option("--kdf-iterations", create.kdfIterations, "Argon2id time cost");
      createCommand->add_option("--kdf-parallelism", create.kdfParallelism, "Argon2id lanes");
      // Hidden from --help (documented in docs/kelto.md): a keychain made so
      // protects nothing against a guessed password.
      createCommand->add_flag("--test-kdf", create.testKdf, "For tests: allow costs below the floor")->group("");
    }
    if (build.wants(kKeychainCommands, "info")) {
      infoCommand = keychainCommand->add_subcommand(
          "info", "Show a keychain: location, kind, locked or not in this process, item count, format version,\n"
                  "key derivation, session cache.");
      addLocation(infoCommand);
      infoCommand->add_flag("--json", infoJson, "Print JSON");
    }
    if (build.wants(kKeychainCommands, "lock")) {
      lockCommand = keychainCommand->add_subcommand(
          "lock", "Lock a keychain; a file keychain's key also leaves the login session's cache.");
      addLocation(lockCommand);
      // Turns lock into another operation: the dispatch below tests this flag first and then calls
      // runKeychainLockAll, which is not given the global options.
      lockCommand->add_flag("--all", lockAll,
                            "Drop every keychain key the login session's cache holds for you (no keychain is opened)");
    }
    if (build.wants(kKeychainCommands, "unlock")) {
      unlockCommand = keychainCommand->add_subcommand(
          "unlock", "Unlock a keychain with its password; a file keychain's key is kept in the login session's\n"
                    "cache, so later commands of the session need no password (unless --no-session-cache).");
      addLocation(unlockCommand);
    }
    if (build.wants(kKeychainCommands, "verify")) {
      verifyCommand = keychainCommand->add_subcommand(
          "verify", "Check every item of a file keychain whole: every sealed value opens, every search index is its\n"
                    "value's, every row belongs; names each damaged item. Exit 0 only for a whole keychain, 6 when\n"
                    "something is damaged.");
      addLocation(verifyCommand);
      verifyCommand->add_flag("--json", verifyJson, "Print JSON");
    }
    if (build.wants(kKeychainCommands, "passwd")) {
      passwdCommand = keychainCommand->add_subcommand(
          "passwd", "Change a keychain's password. Without a terminal, standard input gives the current password\n"
                    "on its first line (unless it comes from --password-file or the settings) and the new one next.");
      addLocation(passwdCommand);
      // Only the new password. The current one comes from --password-file or the other password
      // sources, so both can be given as files in one call.
      passwdCommand->add_option("--new-password-file", newPasswordFile,
                                "Read the new password from this file (mode 0600)");
    }
    if (build.wants(kKeychainCommands, "backup")) {
      backupCommand = keychainCommand->add_subcommand(
          "backup", "Back up the keychain into a new file at PATH (mode 0600, never over a file). A file keychain:\n"
                    "SQLite's online backup, consistent while others write, opening with the same password. Other\n"
                    "kinds: every item copied into a new file keychain (its password asked as keychain create asks).");
      // The positional word names the file to be written, unlike in the sibling commands, where it
      // names the keychain to work on. The keychain to back up can therefore only be chosen with
      // --keychain, or is the default one.
      backupCommand->add_option("path", backupPath, "The new file keychain")->required();
      backupCommand->add_option("--to-password-file", toPasswordFile,
                                "The new keychain's password file (mode 0600; not for a file keychain)");
    }
    if (build.wants(kKeychainCommands, "default")) {
      defaultCommand = keychainCommand->add_subcommand(
          "default", "Show the default keychain's location; with a LOCATION, check it is a keychain and print the\n"
                     "shell line that makes it the default: eval \"$(kelto keychain default LOCATION)\".");
      // Uses the shared variable but not addLocation, because a missing word means something else
      // here: show the default location, not work on the default keychain.
      defaultCommand->add_option("location", keychainLocation, "Keychain to make the default");
    }
  }

  // ---- base64 ----
  bool singleLine = false;
  // Both directions of base64 share this variable and `singleLine`, since only one of them runs.
  std::string codecFile;
  CLI::App *base64Command = nullptr, *encodeCommand = nullptr, *decodeCommand = nullptr;
  if (build.wants(kCommands, "base64")) {
    base64Command = app.add_subcommand(
        "base64", "Encode or decode Base64 (RFC 4648), from FILE or standard input to standard output.");
    base64Command->require_subcommand(1);
    if (build.wants(kBase64Commands, "encode"))
      encodeCommand = base64Command->add_subcommand("encode", "Bytes to Base64: lines of 64 characters.");
    if (build.wants(kBase64Commands, "decode"))
      decodeCommand = base64Command->add_subcommand(
          "decode", "Base64 to bytes. Invalid Base64 is refused with nothing written.");
    // Gives encode and decode the same options. In `kelto base64 encode`, decode was not built, so
    // its pointer is null and is skipped.
    for (auto* command : {encodeCommand, decodeCommand}) {
      if (command == nullptr) continue;
      command->add_flag("--single-line", singleLine, "One line without line breaks (decode: none inside the text)");
      command->add_option("file", codecFile, "Input file (default or -: standard input)");
    }
  }

  // ---- digest ----
  std::string algorithm;
  std::string digestFile;
  // Optional, so that `--text ""`, which asks for the digest of an empty text, differs from no
  // --text at all, where the file or standard input is read.
  std::optional<std::string> digestText;
  CLI::App* digestCommand = nullptr;
  if (build.wants(kCommands, "digest")) {
    digestCommand = app.add_subcommand(
        "digest", "Print the lower-case hex digest of FILE (default or -: standard input), or of the text of\n"
                  "--text, under any OpenSSL digest name (sha256, sha512, sha3-256, md5, ...).");
    digestCommand->add_option("algorithm", algorithm, "Digest algorithm name")->required();
    // Positional words are filled in the order of registration: in `kelto digest sha256
    // notes.txt`, sha256 is the algorithm and notes.txt the file. Registering this option before
    // the algorithm would swap them.
    auto* digestFileOption =
        digestCommand->add_option("file", digestFile, "Input file (default or -: standard input)");
    digestCommand->add_option("--text", digestText, "Digest this text instead of a file")->excludes(digestFileOption);
  }

  const std::string keychainFooter =
      std::string("Options of every keychain command: -k,--keychain LOCATION, --password-file FILE and\n"
                  "--no-session-cache (see kelto --help).\n") +
      kExitCodesHelp;
  // Covers the commands that work with keychains, including the subcommands of keychain. A new one
  // must be added to this list, or its help lacks the common options and the exit codes.
  for (auto* command : {addCommand, generateCommand, findCommand, listCommand, recentCommand, setCommand, deleteCommand, copyCommand,
                        exportCommand, importCommand, keychainCommand, createCommand, infoCommand, lockCommand,
                        unlockCommand, verifyCommand, passwdCommand, backupCommand, defaultCommand}) {
    if (command == nullptr) continue;
    // Must be read before setFooter installs the callback, because it is the text set in the
    // command's own block. For add it is the tag list, which then stands above the common text;
    // find has set none and gets the common text alone.
    std::string own = command->get_footer();
    setFooter(command, own.empty() ? keychainFooter : own + "\n" + keychainFooter);
  }
  // These commands open no keychain, so their help leaves the keychain options out and names the
  // exit codes only.
  for (auto* command : {base64Command, encodeCommand, decodeCommand, digestCommand})
    if (command != nullptr) setFooter(command, kExitCodesHelp);

  try {
    // Fills the option variables. It runs no command itself: the dispatch below does that once the
    // settings that depend on the options are made.
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // CLI::Success derives from CLI::ParseError, so this handler must stand before the next one;
    // otherwise a request for help would be reported as a usage error.
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    // A mistyped command is left over as an extra word, and CLI11 then only
    // says that a command is missing.
    std::vector<std::string> left = app.remaining();
    std::string message = e.what();
    // Replaces the message only when something required is missing and a word is left over. `kelto
    // fnid` gives both, so the line names fnid instead of saying that a subcommand is required.
    // `kelto add` without a service leaves no word over and keeps CLI11's message.
    if (!left.empty() && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr)
      message = "unknown command " + inQuotes(left.front());
    std::cerr << "kelto: " << oneLine(printable(message)) << " (see 'kelto --help')\n";
    return kExitUsage;
  }

  // A parent counts as parsed along with its subcommand: `kelto keychain info` marks both. The
  // dispatch therefore tests infoCommand and its siblings, not keychainCommand, while the test of
  // base64Command just below covers encode and decode together.
  auto chosen = [](const CLI::App* command) { return command != nullptr && command->parsed(); };

  // Base64 and digests are OpenSSL's; a keychain command sets it up when it
  // opens a keychain whose store uses it (keychain_session.cpp). --version,
  // --help and lookups in file keychains start without it.
  if (chosen(base64Command) || chosen(digestCommand)) setUpLibcryptoForOneShortProcess();

  // The library then drops a key the session holds for each keychain it
  // looks at, as with KELTO_SESSION_CACHE=0.
  if (global.noSessionCache) ::setenv("KELTO_SESSION_CACHE", "0", 1);

  try {
    // The parser has made sure that one command was given, so the order of the tests matters only
    // for lock: the test with `lockAll` must stand before the plain one, or --all would lock a
    // single keychain. The run functions report trouble by throwing, and a normal return counts as
    // success. For runBase64 the first argument is the direction, false to encode and true to
    // decode.
    if (chosen(addCommand)) runAdd(global, add);
    else if (chosen(findCommand)) runFind(global, find);
    else if (chosen(generateCommand)) runGenerate(global, generate);
    else if (chosen(listCommand)) runList(global, list);
    else if (chosen(recentCommand)) runMostRecent(global, recent);
    else if (chosen(setCommand)) runSet(global, set);
    else if (chosen(deleteCommand)) runDelete(global, removal);
    else if (chosen(createCommand)) runKeychainCreate(global, create);
    else if (chosen(infoCommand)) runKeychainInfo(global, keychainLocation, infoJson);
    else if (chosen(lockCommand) && lockAll) runKeychainLockAll(keychainLocation);
    else if (chosen(lockCommand)) runKeychainLock(global, keychainLocation);
    else if (chosen(unlockCommand)) runKeychainUnlock(global, keychainLocation);
    else if (chosen(verifyCommand)) runKeychainVerify(global, keychainLocation, verifyJson);
    else if (chosen(passwdCommand)) runKeychainPasswd(global, keychainLocation, newPasswordFile);
    else if (chosen(defaultCommand)) runKeychainDefault(global, keychainLocation);
    else if (chosen(backupCommand)) runKeychainBackup(global, backupPath, toPasswordFile);
    else if (chosen(copyCommand)) runCopy(global, transfer, copyFrom, copyTo, toPasswordFile);
    else if (chosen(exportCommand)) runExport(global, transfer, withSecrets, exportFile);
    else if (chosen(importCommand)) runImport(global, transfer, importFile);
    else if (chosen(encodeCommand)) runBase64(false, singleLine, codecFile);
    else if (chosen(decodeCommand)) runBase64(true, singleLine, codecFile);
    else if (chosen(digestCommand)) runDigest(algorithm, digestText, digestFile);
  } catch (const Failure& failure) {
    // Printed as it is, without oneLine() or printable(), so the code that throws a Failure must
    // already have made its text one printable line.
    std::cerr << "kelto: " << failure.what() << "\n";
    return failure.code();
  } catch (const std::exception& e) {
    // Catches what is not a Failure, such as std::bad_alloc. Its text was not written for kelto's
    // output, so it is made printable and put on one line first.
    std::cerr << "kelto: " << oneLine(printable(e.what())) << "\n";
    return kExitFailure;
  }
  return kExitOk;
}
