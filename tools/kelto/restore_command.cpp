// kelto keychain restore: puts a backup made by `kelto keychain backup` (a
// keychain file) back at a file keychain's location.
//
// The backup is checked before anything is moved: it must open as a file
// keychain with the password, and every item must verify whole. It is then
// copied (the library's online backup) to a temporary name beside the
// target and renamed into place, so the location holds the old keychain or
// the whole restored one, never a mix. A keychain already there is replaced
// only with --force, and kept beside it under a new name, with its journal.
#include "commands.h"
#include "failure.h"
#include "openssl_calls.h"
#include "text.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace keltocli {

using namespace kelto;

namespace {

bool isFileLocation(const std::string& location) {
  return !location.starts_with("memory:") && !location.starts_with("secret-service:") &&
         !location.starts_with("postgresql:");
}

std::string randomSuffix() {
  unsigned char bytes[6];
  if (!randomBytes(bytes, sizeof bytes)) throw Failure(kExitFailure, "cannot restore: OpenSSL gave no random bytes");
  char text[16];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                bytes[5]);
  return text;
}

// "20270102T161927Z": when the replaced keychain was put aside.
std::string stampNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

bool exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

// Moves a keychain file and its journal files (they belong to it) to `to`.
void moveKeychainFiles(const std::string& from, const std::string& to) {
  for (const char* side : {"-wal", "-shm", "-journal"})
    if (exists(from + side) && std::rename((from + side).c_str(), (to + side).c_str()) != 0)
      throw Failure(kExitFailure, "cannot move " + inQuotes(from + side) + " aside: " + std::strerror(errno) +
                                      "; nothing was restored");
  if (std::rename(from.c_str(), to.c_str()) != 0)
    throw Failure(kExitFailure, "cannot move the keychain " + inQuotes(from) + " aside: " + std::strerror(errno) +
                                    "; nothing was restored");
}

void syncFolderOf(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

Action defineKeychainRestore(CLI::App& command, const GlobalOptions& global) {
  struct Options {
    std::string backup;
    bool force = false;
  };
  auto options = std::make_shared<Options>();
  command.description(
      "Put a backup made by keychain backup back at the keychain's location (--keychain, else the default). The "
      "backup must open with the password and verify whole first. Never over an existing keychain without "
      "--force, which keeps the replaced one beside it.");
  command.add_option("backup", options->backup, "The backup, a keychain file")->required();
  command.add_flag("--force", options->force, "Replace a keychain that is there (it is kept as PATH.replaced-...)");
  return [&global, options] { runKeychainRestore(global, options->backup, options->force); };
}

void runKeychainRestore(const GlobalOptions& global, const std::string& backup, bool force) {
  const std::string target = global.keychain.empty() ? defaultKeychainLocation() : global.keychain;
  if (!isFileLocation(target))
    failUsage("keychain restore puts a backup back at a file keychain's location; for " +
              inQuotes(shownLocation(target)) + " copy the items: kelto copy --from BACKUP --to LOCATION");
  if (!isFileLocation(backup)) failUsage("keychain restore takes a backup file, not " + inQuotes(shownLocation(backup)));
  if (!exists(backup)) failWithStatus("cannot restore from " + inQuotes(backup), errSecNoSuchKeychain);
  {
    std::error_code error;
    if (std::filesystem::equivalent(backup, target, error))
      failUsage("the backup " + inQuotes(backup) + " is the keychain " + inQuotes(target) + " itself");
  }
  const bool replacing = exists(target);
  if (replacing && !force)
    failWithStatus("cannot restore over the keychain " + inQuotes(target) + " (--force replaces it)",
                   errSecDuplicateKeychain);

  // The backup opens and is whole, before anything is moved. It unlocks as
  // any keychain does: a backup of the keychain in use has its identity, so
  // the session cache's key opens it when its data key is still the same.
  KeychainTarget source = openTarget(backup);
  KeltoKeychainInfo info{};
  if (OSStatus status = KeltoKeychainGetInfo(source.ref.get(), &info); status != errSecSuccess)
    failWithStatus("cannot restore from " + inQuotes(backup) + ": it does not open as a keychain", status);
  if (std::string_view(info.kind, strnlen(info.kind, sizeof info.kind)) != "file")
    failUsage("cannot restore from " + inQuotes(backup) + ": it is not a keychain file");
  if (info.locked) unlockKeychain(source, global, false);
  std::uint64_t checked = 0, damaged = 0;
  OSStatus status = KeltoKeychainVerify(source.ref.get(), nullptr, nullptr, &checked, &damaged);
  if (status != errSecSuccess) failWithStatus("cannot verify the backup " + inQuotes(backup), status);
  if (damaged != 0)
    throw Failure(kExitDamaged, "the backup " + inQuotes(backup) + " holds " + std::to_string(damaged) +
                                    (damaged == 1 ? " damaged item" : " damaged items") +
                                    " (kelto keychain verify names them); nothing was restored");

  // A copy of it at a temporary name beside the target, complete on disk.
  const std::filesystem::path folder = std::filesystem::path(target).parent_path();
  if (!folder.empty() && !std::filesystem::exists(folder)) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!error) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    if (error) throw Failure(kExitFailure, "cannot create the folder of " + inQuotes(target) + ": " + error.message());
  }
  const std::string temporary = target + ".restore-" + randomSuffix();
  status = KeltoKeychainBackup(source.ref.get(), temporary.c_str());
  if (status != errSecSuccess) failWithStatus("cannot copy the backup " + inQuotes(backup) + " beside " + inQuotes(target), status);

  std::string aside;
  try {
    if (replacing) {
      // Its key leaves the session cache, then the file goes aside whole:
      // a process still using it keeps writing to that file.
      KeychainRef old;
      if (SecKeychainOpen(target.c_str(), old.out()) == errSecSuccess) SecKeychainLock(old.get());
      aside = target + ".replaced-" + stampNow();
      while (exists(aside)) aside = target + ".replaced-" + stampNow() + "-" + randomSuffix();
      moveKeychainFiles(target, aside);
    }
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      const int error = errno;
      if (!aside.empty()) moveKeychainFiles(aside, target);
      failWithStatus("cannot restore into " + inQuotes(target) + ": " + std::strerror(error),
                     error == EEXIST ? errSecDuplicateKeychain : errSecIO);
    }
  } catch (...) {
    std::remove(temporary.c_str());
    throw;
  }
  syncFolderOf(target);
  std::cerr << "kelto: restored keychain " << inQuotes(target) << " from " << inQuotes(backup) << " ("
            << checked << (checked == 1 ? " item" : " items") << "; it opens with the backup's password)\n";
  if (!aside.empty()) std::cerr << "kelto: the keychain it replaced is kept as " << inQuotes(aside) << "\n";
}

}  // namespace keltocli
