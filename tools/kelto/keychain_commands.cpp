// kelto keychain create|info|lock|unlock|passwd|default: keychains themselves,
// through the platform calls that create, open, lock and unlock them.
#include "commands.h"
#include "failure.h"
#include "output.h"
#include "text.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <unistd.h>

namespace keltocli {

using namespace kelto;

namespace {

// Registers the options of the keychain commands and carries the commands out. Each define
// function binds its options and, apart from the group's, returns an action that calls the
// matching run function after parsing. Commands on an existing keychain take their own location or
// the global one, open it as a target, and have requireKeychain prove it is there before any
// password is read or platform call made. Passwords travel in SecretBuffer objects. Results go to
// standard output, hints to standard error, and failures leave through failWithStatus, failUsage
// or a thrown Failure.
std::string chooseLocation(const GlobalOptions& global, const std::string& location) {
  return location.empty() ? global.keychain : location;
}

// Opens the keychain and reads its information: it must exist.
KeltoKeychainInfo requireKeychain(const KeychainTarget& target) {
  KeltoKeychainInfo info{};
  // A target without a reference is reported as errSecNoSuchKeychain, so a null reference is not
  // passed to the library and both cases share one error path. Callers use the result and the
  // reference unchecked, which relies on failWithStatus not coming back.
  OSStatus status = target.ref.get() != nullptr ? KeltoKeychainGetInfo(target.ref.get(), &info) : errSecNoSuchKeychain;
  if (status != errSecSuccess) failWithStatus("cannot open keychain " + inQuotes(target.location), status);
  return info;
}

// The current password of a keychain: --password-file, the settings, a prompt
// on the terminal, or one line of standard input.
// `setting` names the setting it came from, if any.
SecretBuffer currentPassword(const GlobalOptions& global, const std::string& location, std::string* setting) {
  // The order of these tests is the precedence: the first source that is set is returned and no
  // later one is consulted. `setting` is written only for the two environment sources, and
  // runKeychainPasswd reads a still empty string as "nothing outside holds the old password". The
  // pointer must not be null.
  if (!global.passwordFile.empty()) return passwordOfOption(global);
  // A variable that is set but empty counts as not set, and the search goes on to the next source.
  if (const char* file = std::getenv("KELTO_KEYCHAIN_PASSWORD_FILE"); file != nullptr && *file != '\0') {
    *setting = "the password file named by KELTO_KEYCHAIN_PASSWORD_FILE";
    return readPasswordFile(file);
  }
  if (const SecretBuffer* held = environmentPasswordHeld(); held != nullptr && !held->empty()) {
    *setting = "KELTO_KEYCHAIN_PASSWORD";
    // The held password is reached through a const pointer and stays where it is; the caller gets
    // a SecretBuffer of its own, built from a view of it.
    return SecretBuffer(held->view());
  }
  if (stdinIsTerminal()) return promptHidden("Current password for keychain " + inQuotes(location) + ": ");
  bool found = false;
  // Takes just one line, so that runKeychainPasswd can read the new password from the line after
  // it. `found`, not an empty buffer, decides whether there was a password at all.
  SecretBuffer password = readStdinLine(&found);
  if (!found)
    throw Failure(kExitLocked, "no current password for keychain " + inQuotes(location) +
                                   ": use --password-file, set KELTO_KEYCHAIN_PASSWORD_FILE, or run at a terminal");
  return password;
}

// The session cache of a file keychain for `keychain info`: a word for JSON
// and a phrase for people; empty for keychains without one.
struct SessionCacheText {
  // `state` is the stable word: runKeychainInfo compares it with "holds-key" and prints it in
  // JSON, so changing a word here changes both. Both strings empty means there is nothing to show.
  std::string state, phrase;
  unsigned timeoutSeconds = 0;
};
SessionCacheText sessionCacheText(const KeychainTarget& target) {
  KeltoSessionCacheStatus cache{};
  // A failed query is not an error for the command: the empty result becomes null in JSON and
  // drops the line from the text.
  if (KeltoKeychainGetSessionCacheStatus(target.ref.get(), &cache) != errSecSuccess) return {};
  const unsigned seconds = cache.timeoutSeconds;
  // Only the two states of a working cache show the timeout to people: with 600 seconds and a held
  // key the phrase is "holds the key (idle timeout 600 s)". The other states still carry the
  // number for JSON.
  const std::string timeout = "(idle timeout " + std::to_string(seconds) + " s)";
  switch (cache.state) {
    case kKeltoSessionCacheOff: return {"off", "off", seconds};
    case kKeltoSessionCacheBadSetting:
      return {"bad-setting", "off (KELTO_SESSION_CACHE or KELTO_SESSION_CACHE_TIMEOUT is not understood)", seconds};
    case kKeltoSessionCacheUnavailable: return {"unavailable", "unavailable (no kernel keyring here)", seconds};
    case kKeltoSessionCacheEmpty: return {"empty", "empty " + timeout, seconds};
    case kKeltoSessionCacheHoldsKey: return {"holds-key", "holds the key " + timeout, seconds};
    // A state this switch does not know is treated like a keychain without a cache rather than
    // given a misleading word.
    default: return {};
  }
}

// A password setting the unlock reads without asking.
bool passwordSettingHeld() {
  // Applies the same two tests as currentPassword, empty values included, but only asks whether a
  // setting is present: the file is not opened here, so a true result does not promise a readable
  // password.
  const char* file = std::getenv("KELTO_KEYCHAIN_PASSWORD_FILE");
  const SecretBuffer* held = environmentPasswordHeld();
  return (file != nullptr && *file != '\0') || (held != nullptr && !held->empty());
}

// A location is a file path unless it starts with one of the three prefixes, compared with case. A
// new kind of location has to be added here, or runKeychainDefault would turn it into a path:
// "memory:x" in /home/u would come out as /home/u/memory:x.
bool isFileLocation(const std::string& location) {
  return !location.starts_with("memory:") && !location.starts_with("secret-service:") &&
         !location.starts_with("postgresql:");
}

// The keychain a keychain command works on, as its one positional word.
void addLocation(CLI::App& command, std::string& location) {
  // A name without dashes makes a positional in CLI11, and without required() it may be left out;
  // the string then stays empty and chooseLocation falls back to the global keychain. CLI11 keeps
  // a reference to the string and fills it while parsing, so it must outlive this call.
  command.add_option("location", location, "Keychain (else --keychain, else the default)");
}

// The options of a command that works on one keychain and may print JSON.
struct LocationOptions {
  std::string location;
  bool json = false;
};

}  // namespace

// The group only carries a description; the empty Action means it has nothing of its own to run.
Action defineKeychainGroup(CLI::App& command, const GlobalOptions&) {
  command.description("Create, inspect, lock, unlock keychains; change the password; show or set the default.");
  return {};
}

Action defineKeychainCreate(CLI::App& command, const GlobalOptions& global) {
  // The options live on the heap because CLI11 writes into them after this function has returned.
  // The action's copy of the shared pointer keeps them alive until it runs; a local object would
  // leave both with dangling references. `global` is captured by reference and must outlive the
  // action. The other define functions follow the same pattern.
  auto create = std::make_shared<KeychainCreateOptions>();
  command.description(
      "Create a keychain. The password comes from the password sources (asked twice on a terminal).");
  command.add_option("location", create->location, "Path, memory:NAME, secret-service:NAME or postgresql:KEYCHAIN@CONNINFO (else --keychain)");
  command.add_option("--kdf-memory", create->kdfMemoryKiB, "Argon2id memory cost in KiB (file keychains)");
  command.add_option("--kdf-iterations", create->kdfIterations, "Argon2id time cost");
  command.add_option("--kdf-parallelism", create->kdfParallelism, "Argon2id lanes");
  // Hidden from --help (documented in docs/kelto.md): a keychain made so
  // protects nothing against a guessed password.
  command.add_flag("--test-kdf", create->testKdf, "For tests: allow costs below the floor")->group("");
  return [&global, create] { runKeychainCreate(global, *create); };
}

Action defineKeychainInfo(CLI::App& command, const GlobalOptions& global) {
  auto options = std::make_shared<LocationOptions>();
  command.description(
      "Show a keychain: location, kind, locked or not in this process, item count, format version, "
      "key derivation, session cache.");
  addLocation(command, options->location);
  command.add_flag("--json", options->json, "Print JSON");
  return [&global, options] { runKeychainInfo(global, options->location, options->json); };
}

Action defineKeychainLock(CLI::App& command, const GlobalOptions& global) {
  struct Options {
    std::string location;
    bool all = false;
  };
  auto options = std::make_shared<Options>();
  command.description("Lock a keychain; a file keychain's key also leaves the login session's cache.");
  addLocation(command, options->location);
  command.add_flag("--all", options->all,
                   "Drop every keychain key the login session's cache holds for you (no keychain is opened)");
  return [&global, options] {
    // The location is handed on even with --all, so that runKeychainLockAll can refuse the
    // combination instead of silently ignoring the named keychain.
    if (options->all) runKeychainLockAll(options->location);
    else runKeychainLock(global, options->location);
  };
}

Action defineKeychainUnlock(CLI::App& command, const GlobalOptions& global) {
  auto location = std::make_shared<std::string>();
  command.description(
      "Unlock a keychain with its password; a file keychain's key is kept in the login session's "
      "cache, so later commands of the session need no password (unless --no-session-cache).");
  addLocation(command, *location);
  return [&global, location] { runKeychainUnlock(global, *location); };
}

Action defineKeychainVerify(CLI::App& command, const GlobalOptions& global) {
  auto options = std::make_shared<LocationOptions>();
  command.description(
      "Check every item of a file keychain whole: every sealed value opens, every search index is its "
      "value's, every row belongs; names each damaged item. Exit 0 only for a whole keychain, 6 when "
      "something is damaged.");
  addLocation(command, options->location);
  command.add_flag("--json", options->json, "Print JSON");
  return [&global, options] { runKeychainVerify(global, options->location, options->json); };
}

Action defineKeychainPasswd(CLI::App& command, const GlobalOptions& global) {
  struct Options {
    std::string location, newPasswordFile;
  };
  auto options = std::make_shared<Options>();
  command.description(
      "Change a keychain's password. Without a terminal, standard input gives the current password "
      "on its first line (unless it comes from --password-file or the settings) and the new one next.");
  addLocation(command, options->location);
  command.add_option("--new-password-file", options->newPasswordFile, "Read the new password from this file (mode 0600)");
  return [&global, options] { runKeychainPasswd(global, options->location, options->newPasswordFile); };
}

Action defineKeychainBackup(CLI::App& command, const GlobalOptions& global) {
  struct Options {
    std::string path, toPasswordFile;
  };
  auto options = std::make_shared<Options>();
  command.description(
      "Back up the keychain into a new file at PATH (mode 0600, never over a file). A file keychain: "
      "SQLite's online backup, consistent while others write, opening with the same password. Other "
      "kinds: every item copied into a new file keychain (its password asked as keychain create asks).");
  // The positional here is the destination and is required; the keychain to back up has no word of
  // its own, so the action passes only `global` for it.
  command.add_option("path", options->path, "The new file keychain")->required();
  command.add_option("--to-password-file", options->toPasswordFile,
                     "The new keychain's password file (mode 0600; not for a file keychain)");
  return [&global, options] { runKeychainBackup(global, options->path, options->toPasswordFile); };
}

Action defineKeychainDefault(CLI::App& command, const GlobalOptions& global) {
  auto location = std::make_shared<std::string>();
  command.description(
      "Show the default keychain's location; with a LOCATION, check it is a keychain and print the "
      "shell line that makes it the default: eval \"$(kelto keychain default LOCATION)\".");
  command.add_option("location", *location, "Keychain to make the default");
  return [&global, location] { runKeychainDefault(global, *location); };
}

void runKeychainCreate(const GlobalOptions& global, const KeychainCreateOptions& options) {
  const std::string location = chooseLocation(global, options.location);
  // There is no fallback to the default keychain here: without a location of its own or a global
  // one, nothing is created. The check comes before the password is asked for.
  if (location.empty()) failUsage("name the keychain to create: kelto keychain create LOCATION");
  SecretBuffer password = passwordForNewKeychain(global, location, false);
  KeychainRef created;
  const auto length = static_cast<UInt32>(password.size());
  OSStatus status;
  // Zero stands for "not given", so one nonzero cost or --test-kdf is enough to take the path with
  // options. With only --kdf-iterations 4, the settings carry 4 iterations and zeros for memory
  // and parallelism.
  const bool customKdf =
      options.kdfMemoryKiB != 0 || options.kdfIterations != 0 || options.kdfParallelism != 0 || options.testKdf;
  if (customKdf) {
    KeltoKeychainCreateOptions settings{};
    settings.kdfMemoryKiB = options.kdfMemoryKiB;
    settings.kdfIterations = options.kdfIterations;
    settings.kdfParallelism = options.kdfParallelism;
    settings.allowTestKdfParameters = options.testKdf ? 1 : 0;
    status = KeltoKeychainCreateWithOptions(location.c_str(), length, password.data(), &settings, created.out());
  } else {
    // The false and null arguments tell the call not to prompt for a password itself and to use no
    // special initial access.
    status = SecKeychainCreate(location.c_str(), length, password.data(), false, nullptr, created.out());
  }
  // errSecParam gets the longer message only when costs were given; on the plain path it would
  // blame options the user never typed.
  if (status == errSecParam && customKdf)
    failWithStatus("cannot create keychain " + inQuotes(shownLocation(location)) +
                       " with these key-derivation costs (the keychain refuses costs outside its limits; below "
                       "19456 KiB or 2 passes only with --test-kdf)",
                   status);
  if (status != errSecSuccess) failWithStatus("cannot create keychain " + inQuotes(shownLocation(location)), status);
}

void runKeychainInfo(const GlobalOptions& global, const std::string& location, bool json) {
  KeychainTarget target = openTarget(chooseLocation(global, location));
  const KeltoKeychainInfo info = requireKeychain(target);
  // strnlen stops at the size of the array, so a kind that fills it without a terminating zero is
  // not read past its end.
  const std::string kind(info.kind, strnlen(info.kind, sizeof info.kind));
  // File and memory keychains count their items while locked; a locked
  // Secret Service collection reports 0 because it cannot tell.
  const bool countKnown =
      !info.locked || info.itemCount != 0 || kind == "file" || kind == "memory" || kind == "postgresql";
  // A server keychain: postgresql:KEYCHAIN@CONNINFO, as the library shows it
  // (the connection settings without a password).
  std::string server, serverKeychain;
  constexpr std::string_view kPostgresql = "postgresql:";
  // Splits at the first '@'. In "postgresql:work@host=db" the prefix has 11 characters and the '@'
  // is at 15, so the keychain is the 4 characters "work" and the server is "host=db"; a later '@'
  // stays in the server part. If the test fails both strings stay empty, and the text output
  // leaves their lines out.
  if (const auto at = target.location.find('@'); kind == "postgresql" && target.location.starts_with(kPostgresql) &&
                                                 at != std::string::npos) {
    serverKeychain = target.location.substr(kPostgresql.size(), at - kPostgresql.size());
    server = target.location.substr(at + 1);
  }
  // All three costs at zero means there is no key derivation to report: JSON then gives null and
  // the text has no such line.
  const bool hasKdf = info.kdfMemoryKiB != 0 || info.kdfIterations != 0 || info.kdfParallelism != 0;
  const SessionCacheText cache = sessionCacheText(target);
  if (json) {
    // ordered_json keeps the fields in the order they are added. "locked" is the plain state in
    // this process, so a file keychain whose key is cached shows "locked" true beside
    // "needsPassword" false, while the text output words the same case as "no".
    nlohmann::ordered_json object = {{"location", target.location}, {"kind", kind}, {"locked", info.locked != 0}};
    if (kind == "postgresql") {
      object["server"] = server;
      object["keychain"] = serverKeychain;
    }
    // Whether a command needs a password for it (file keychains): not when
    // the session cache holds its key.
    if (kind == "file") object["needsPassword"] = info.locked != 0 && cache.state != "holds-key";
    // An unknown count is null and not 0, so a script can tell it from an empty keychain. Both
    // branches are wrapped in ordered_json because the conditional operator needs one common type.
    object["items"] = countKnown ? nlohmann::ordered_json(info.itemCount) : nlohmann::ordered_json(nullptr);
    object["formatVersion"] = info.formatVersion != 0 ? nlohmann::ordered_json(info.formatVersion) : nlohmann::ordered_json(nullptr);
    object["kdf"] = hasKdf ? nlohmann::ordered_json{{"algorithm", "argon2id"},
                                            {"memoryKiB", info.kdfMemoryKiB},
                                            {"iterations", info.kdfIterations},
                                            {"parallelism", info.kdfParallelism}}
                           : nlohmann::ordered_json(nullptr);
    object["sessionCache"] = cache.state.empty() ? nlohmann::ordered_json(nullptr)
                                                 : nlohmann::ordered_json{{"state", cache.state}, {"timeoutSeconds", cache.timeoutSeconds}};
    writeOut(dumpJson(object));
    return;
  }
  std::string text;
  text += "location:        " + printable(target.location) + "\n";
  if (!server.empty() || !serverKeychain.empty()) {
    text += "server:          " + printable(server) + "\n";
    text += "keychain:        " + printable(serverKeychain) + "\n";
  }
  text += "kind:            " + printable(kind) + "\n";
  // Lock state belongs to a process: every kelto command starts with a file
  // keychain locked and unlocks it when it needs the items. What a person
  // asks is whether that takes a password, so that is what the line says.
  std::string locked = info.locked ? "yes" : "no";
  if (info.locked && kind == "file") {
    // The cache is tested before the password settings: when it holds the key, no password is
    // needed from anywhere.
    if (cache.state == "holds-key") locked = "no: the session cache holds its key (no password needed)";
    else if (passwordSettingHeld()) locked = "yes: each command unlocks it with the password of the settings";
    else locked = "yes: a command asks for its password when it needs the items";
  }
  text += "locked:          " + locked + "\n";
  std::string items = countKnown ? std::to_string(info.itemCount) : std::string("unknown while locked");
  if (countKnown && info.itemCount == 0) items += " (empty)";
  text += "items:           " + items + "\n";
  if (info.formatVersion != 0) text += "format version:  " + std::to_string(info.formatVersion) + "\n";
  if (hasKdf)
    text += "key derivation:  Argon2id, " + std::to_string(info.kdfMemoryKiB) + " KiB memory, " +
            std::to_string(info.kdfIterations) + " iterations, " + std::to_string(info.kdfParallelism) + " lanes\n";
  if (!cache.phrase.empty()) text += "session cache:   " + cache.phrase + "\n";
  writeOut(text);
}

void runKeychainLock(const GlobalOptions& global, const std::string& location) {
  KeychainTarget target = openTarget(chooseLocation(global, location));
  // Called for its check alone; the returned information is not used, and the keychain is locked
  // whether or not it already was.
  requireKeychain(target);
  OSStatus status = SecKeychainLock(target.ref.get());
  if (status != errSecSuccess) failWithStatus("cannot lock keychain " + inQuotes(target.location), status);
}

void runKeychainLockAll(const std::string& location) {
  // Refused before anything is dropped, since a name beside --all could suggest that only that
  // keychain is affected.
  if (!location.empty()) failUsage("keychain lock --all takes no keychain: it drops the keys of every keychain");
  OSStatus status = KeltoSessionCacheDropAll();
  if (status != errSecSuccess) failWithStatus("cannot drop the keys of the login session's cache", status);
}

void runKeychainUnlock(const GlobalOptions& global, const std::string& location) {
  KeychainTarget target = openTarget(chooseLocation(global, location));
  // An already unlocked keychain is left alone, so no password is asked for it and the command
  // succeeds.
  if (requireKeychain(target).locked) unlockKeychain(target, global, false);
}

void runKeychainVerify(const GlobalOptions& global, const std::string& location, bool json) {
  KeychainTarget target = openTarget(chooseLocation(global, location));
  if (requireKeychain(target).locked) unlockKeychain(target, global, false);
  struct Found {
    // Holds copies of a finding's strings, so the report does not depend on the library's pointers
    // after the callback returns. A missing service or account stays distinct from an empty one.
    std::uint64_t id;
    std::optional<std::string> service, account;
    std::string kind;
  };
  std::vector<Found> found;
  // The lambda captures nothing, which lets it convert to a plain function pointer for the
  // library; the vector reaches it through the context pointer, so the &found passed below must
  // match the type in the cast.
  auto collect = [](void* context, const KeltoVerifyFinding* f) {
    auto* all = static_cast<std::vector<Found>*>(context);
    all->push_back({f->itemId, f->service ? std::optional<std::string>(f->service) : std::nullopt,
                    f->account ? std::optional<std::string>(f->account) : std::nullopt, f->kind});
  };
  std::uint64_t checked = 0, damaged = 0;
  // Damage is not a failing status: the call succeeds and reports it through the callback and the
  // `damaged` counter. A failing status means the check itself could not be done, and no report is
  // written.
  OSStatus status = KeltoKeychainVerify(target.ref.get(), collect, &found, &checked, &damaged);
  if (status != errSecSuccess) failWithStatus("cannot verify keychain " + inQuotes(shownLocation(target.location)), status);
  if (json) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& f : found) {
      nlohmann::ordered_json one = {{"item", f.id}};
      one["service"] = f.service ? nlohmann::ordered_json(*f.service) : nlohmann::ordered_json(nullptr);
      one["account"] = f.account ? nlohmann::ordered_json(*f.account) : nlohmann::ordered_json(nullptr);
      one["damage"] = f.kind;
      items.push_back(std::move(one));
    }
    writeOut(dumpJson(nlohmann::ordered_json{
        {"location", target.location}, {"itemsChecked", checked}, {"damaged", std::move(items)}}));
  } else {
    std::string text;
    for (const auto& f : found) {
      text += "damaged: item " + std::to_string(f.id);
      // The parentheses appear only if a service or an account is known, and the comma only if
      // both are; otherwise the item's number alone identifies it.
      if (f.service || f.account) {
        std::string name;
        if (f.service) name = "service " + inQuotes(*f.service);
        if (f.service && f.account) name += ", ";
        if (f.account) name += "account " + inQuotes(*f.account);
        text += " (" + name + ")";
      }
      text += ": " + printable(f.kind) + "\n";
    }
    text += std::to_string(checked) + (checked == 1 ? " item" : " items") + " checked, " + std::to_string(damaged) +
            " damaged\n";
    writeOut(text);
  }
  // Thrown after the report has been written, so output is complete in either format and the exit
  // status still tells a script about the damage.
  if (damaged != 0)
    throw Failure(kExitDamaged, "keychain " + inQuotes(shownLocation(target.location)) + " holds " +
                                    std::to_string(damaged) + (damaged == 1 ? " damaged item" : " damaged items"));
}

void runKeychainPasswd(const GlobalOptions& global, const std::string& location, const std::string& newPasswordFile) {
  KeychainTarget target = openTarget(chooseLocation(global, location));
  requireKeychain(target);
  const std::string name = inQuotes(target.location);
  std::string setting;
  // The current password must be read before the new one, because both may come from standard
  // input: given the lines "old" and "new", this takes "old" and the read further down takes
  // "new". If a file or a setting supplies the current password, the first line is already the new
  // one.
  SecretBuffer current = currentPassword(global, target.location, &setting);
  SecretBuffer fresh;
  if (!newPasswordFile.empty()) {
    // The file option comes before the terminal test, so the command can run without a prompt for
    // the new password even at a terminal.
    fresh = readPasswordFile(newPasswordFile);
  } else if (stdinIsTerminal()) {
    fresh = promptHiddenTwice("New password for keychain " + name + ": ", "Retype the new password: ");
  } else {
    bool found = false;
    fresh = readStdinLine(&found);
    if (!found) failUsage("no new password for keychain " + name + ": use --new-password-file or run at a terminal");
  }
  // Covers all three sources of the new password and stands before the change call, which is what
  // makes the message's "nothing was changed" true.
  if (fresh.empty()) failUsage("the new password for keychain " + name + " is empty; nothing was changed");
  OSStatus status = SecKeychainChangePassword(target.ref.get(), static_cast<UInt32>(current.size()), current.data(),
                                              static_cast<UInt32>(fresh.size()), fresh.data());
  if (status != errSecSuccess) failWithStatus("cannot change the password of keychain " + name, status);
  // Printed only after the change has succeeded, and only if an environment setting supplied the
  // old password: later commands would go on reading the outdated one from there. It goes to
  // standard error, away from the command's output.
  if (!setting.empty())
    std::cerr << "kelto: the password of keychain " << name << " changed; " << setting
              << " still holds the old one\n";
}

void runKeychainDefault(const GlobalOptions& global, const std::string& location) {
  if (location.empty()) {
    // A server location's connection settings may hold its password: shown
    // as every message shows a location.
    writeOut(printable(global.keychain.empty() ? defaultKeychainLocation() : shownLocation(global.keychain)) + "\n");
    return;
  }
  // The default keychain is a setting, KELTO_KEYCHAIN; a command cannot change
  // its shell's environment, so it prints the line that does.
  std::string chosen = location;
  // A relative path would mean another file once the shell changes directory, so the exported
  // value is absolute: "a/../b.db" typed in /home/u becomes /home/u/b.db. Locations of the other
  // kinds are not paths and stay as typed, as does a path for which absolute() reports an error.
  if (isFileLocation(chosen)) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(chosen, error);
    if (!error) chosen = absolute.lexically_normal().string();
  }
  KeychainTarget target = openTarget(chosen);
  // Must come before the export line is written: for a location that is not a keychain the command
  // fails with nothing on standard output, so the surrounding eval leaves the setting as it was.
  requireKeychain(target);
  // The shell evaluates this line, so the value is quoted to keep spaces and special characters
  // from being interpreted.
  writeOut("export KELTO_KEYCHAIN=" + shellQuote(chosen) + "\n");
  // Inside eval "$(...)" standard output is a pipe and the hint is left out; it appears only when
  // someone sees the export line on a terminal, where printing it has changed nothing yet.
  if (isatty(STDOUT_FILENO) == 1)
    std::cerr << "kelto: the default keychain is the KELTO_KEYCHAIN setting; to use this one, run:\n"
              << "  eval \"$(kelto keychain default " << shellQuote(location) << ")\"\n";
}

}  // namespace keltocli
