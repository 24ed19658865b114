// The commands of kelto. Each command is a define function, beside its run
// function in the command's own file, that declares its options on its
// CLI11 command and answers what to run once they are parsed; main.cpp holds
// the table of commands and only dispatches. A run function either succeeds
// (exit code 0) or throws a Failure.
#pragma once

#include "keychain_session.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace keltocli {

// ---- The table of commands ----

// What a command does once its options are parsed (empty for a group).
using Action = std::function<void()>;

// Declares a command's description and options on its CLI11 command and
// answers its action, which owns the parsed values. `global` outlives it.
using DefineCommand = Action (*)(CLI::App& command, const GlobalOptions& global);

// What the end of a command's help says besides its own footer.
enum class Footer {
  Keychain,  // the options every keychain command takes, and the exit codes
  Codec,     // the exit codes only
};

struct Command {
  std::string_view name;
  DefineCommand define;
  Footer footer = Footer::Keychain;
  std::span<const Command> subcommands = {};  // a group's commands
};

// Each command's define function, in --help's order.
Action defineAdd(CLI::App& command, const GlobalOptions& global);
Action defineGenerate(CLI::App& command, const GlobalOptions& global);
Action defineFind(CLI::App& command, const GlobalOptions& global);
Action defineList(CLI::App& command, const GlobalOptions& global);
Action defineMostRecent(CLI::App& command, const GlobalOptions& global);
Action defineSet(CLI::App& command, const GlobalOptions& global);
Action defineDelete(CLI::App& command, const GlobalOptions& global);
Action defineCopy(CLI::App& command, const GlobalOptions& global);
Action defineExport(CLI::App& command, const GlobalOptions& global);
Action defineImport(CLI::App& command, const GlobalOptions& global);
Action defineKeychainGroup(CLI::App& command, const GlobalOptions& global);
Action defineKeychainCreate(CLI::App& command, const GlobalOptions& global);
Action defineKeychainInfo(CLI::App& command, const GlobalOptions& global);
Action defineKeychainLock(CLI::App& command, const GlobalOptions& global);
Action defineKeychainUnlock(CLI::App& command, const GlobalOptions& global);
Action defineKeychainVerify(CLI::App& command, const GlobalOptions& global);
Action defineKeychainPasswd(CLI::App& command, const GlobalOptions& global);
Action defineKeychainBackup(CLI::App& command, const GlobalOptions& global);
Action defineKeychainRestore(CLI::App& command, const GlobalOptions& global);
Action defineKeychainDefault(CLI::App& command, const GlobalOptions& global);
Action defineBase64Group(CLI::App& command, const GlobalOptions& global);
Action defineBase64Encode(CLI::App& command, const GlobalOptions& global);
Action defineBase64Decode(CLI::App& command, const GlobalOptions& global);
Action defineDigest(CLI::App& command, const GlobalOptions& global);

// ---- Items ----

// Names one item by service and/or account.
struct ItemSelector {
  std::optional<std::string> service;
  std::optional<std::string> account;
};

// The named attributes add and set take as options.
struct NamedAttributes {
  std::optional<std::string> label;
  std::optional<std::string> comment;
  std::optional<std::string> description;
  std::optional<std::string> generic;
};

// Declares -l, -c, -D and -g (add, generate, set).
void addNamedAttributeOptions(CLI::App& command, NamedAttributes& named);

struct AddOptions {
  std::string service;
  std::string account;
  NamedAttributes named;
  std::vector<std::string> attributes;  // TAG=VALUE
  bool invalid = false;
  bool update = false;
  std::optional<std::string> secret;  // --secret (unsafe)
  std::optional<std::string> secretFile;  // --secret-file: every byte of it ("-": standard input)
};

struct FindOptions {
  ItemSelector item;
  std::vector<std::string> attributes;  // TAG=VALUE and NAME=VALUE to match
  bool showSecret = false;
  bool clip = false;              // copy the secret to the clipboard
  unsigned clipSeconds = 45;      // then clear it after this long (0: never)
  bool json = false;
};

struct ListOptions {
  std::optional<std::string> service;
  std::optional<std::string> account;
  std::vector<std::string> attributes;
  bool json = false;
  bool services = false;  // only the distinct services, one a line
};

struct MostRecentOptions {
  std::optional<std::string> service;
  std::vector<std::string> attributes;
  bool added = false;
  bool showSecret = false;
  bool json = false;
};

struct DeleteOptions {
  ItemSelector item;
  std::vector<std::string> attributes;  // TAG=VALUE and NAME=VALUE to match
};

struct SetOptions {
  ItemSelector item;
  NamedAttributes named;
  std::vector<std::string> attributes;
  bool valid = false;
  bool invalid = false;
  bool newSecret = false;
  std::optional<std::string> secret;
};

struct GenerateOptions {
  AddOptions add;                 // where and how it is stored, as with add
  unsigned length = 24;           // characters
  std::string classes = "luds";   // l lower, u upper, d digits, s symbols
  unsigned bytes = 0;             // raw random bytes instead of characters
  bool show = false;              // -w: print the new secret
};

void runAdd(const GlobalOptions& global, AddOptions& options);
void runGenerate(const GlobalOptions& global, GenerateOptions& options);
void runFind(const GlobalOptions& global, const FindOptions& options);
void runList(const GlobalOptions& global, const ListOptions& options);
void runMostRecent(const GlobalOptions& global, const MostRecentOptions& options);
void runSet(const GlobalOptions& global, SetOptions& options);
void runDelete(const GlobalOptions& global, const DeleteOptions& options);

// ---- Moving items: copy, export, import ----

struct TransferOptions {
  std::optional<std::string> service;
  std::optional<std::string> account;
  std::vector<std::string> attributes;  // TAG=VALUE to match
  bool update = false;                  // replace items the target holds
  bool dryRun = false;                  // report what would be done, write nothing
};

// Copies the matching items of `from` (empty: --keychain, else the default
// keychain) into `to`, created when missing; `toPasswordFile` is the target's
// --password-file.
void runCopy(const GlobalOptions& global, const TransferOptions& options, const std::string& from,
             const std::string& to, const std::string& toPasswordFile);
// Writes the matching items as kelto's export JSON to `outputFile` (a new
// file) or standard output (empty or "-").
void runExport(const GlobalOptions& global, const TransferOptions& options, bool withSecrets,
               const std::string& outputFile);
// Adds the items of an export file ("-": standard input) to the keychain.
void runImport(const GlobalOptions& global, const TransferOptions& options, const std::string& file);

// ---- Keychains ----

struct KeychainCreateOptions {
  std::string location;
  unsigned kdfMemoryKiB = 0;
  unsigned kdfIterations = 0;
  unsigned kdfParallelism = 0;
  bool testKdf = false;  // allow costs below the library's floor (tests only)
};

// `location` empty: --keychain, else the default keychain.
void runKeychainCreate(const GlobalOptions& global, const KeychainCreateOptions& options);
void runKeychainInfo(const GlobalOptions& global, const std::string& location, bool json);
// Checks every item (KeltoKeychainVerify); exit 6 when something is damaged.
void runKeychainVerify(const GlobalOptions& global, const std::string& location, bool json);
void runKeychainLock(const GlobalOptions& global, const std::string& location);
// keychain lock --all: every key of the session cache goes (`location` must be empty).
void runKeychainLockAll(const std::string& location);
void runKeychainUnlock(const GlobalOptions& global, const std::string& location);
void runKeychainPasswd(const GlobalOptions& global, const std::string& location, const std::string& newPasswordFile);
void runKeychainDefault(const GlobalOptions& global, const std::string& location);
// Copies every item into a new file keychain at `path`.
void runKeychainBackup(const GlobalOptions& global, const std::string& path, const std::string& toPasswordFile);
// Puts the backup at the keychain's location (--keychain, else the default);
// over a keychain there only with `force`.
void runKeychainRestore(const GlobalOptions& global, const std::string& backup, bool force);

// ---- Codec ----

void runBase64(bool decode, bool singleLine, const std::string& file);
// The digest of `text` when given, else of the file ("" or "-": standard input).
void runDigest(const std::string& algorithm, const std::optional<std::string>& text, const std::string& file);

}  // namespace keltocli
