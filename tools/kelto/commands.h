// The commands of kelto, one function each, with the options main() parses
// for them. Every function either succeeds (exit code 0) or throws a Failure.
#pragma once

#include "keychain_session.h"

#include <optional>
#include <string>
#include <vector>

namespace keltocli {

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

struct AddOptions {
  std::string service;
  std::string account;
  NamedAttributes named;
  std::vector<std::string> attributes;  // TAG=VALUE
  bool invalid = false;
  bool update = false;
  std::optional<std::string> secret;  // --secret (unsafe)
};

struct FindOptions {
  ItemSelector item;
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
};

struct MostRecentOptions {
  std::optional<std::string> service;
  std::vector<std::string> attributes;
  bool added = false;
  bool showSecret = false;
  bool json = false;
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
void runDelete(const GlobalOptions& global, const ItemSelector& item);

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

// ---- Codec ----

void runBase64(bool decode, bool singleLine, const std::string& file);
// The digest of `text` when given, else of the file ("" or "-": standard input).
void runDigest(const std::string& algorithm, const std::optional<std::string>& text, const std::string& file);

}  // namespace keltocli
