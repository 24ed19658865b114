/*
 * Decides whether a keychain file may be used where it lies, tightens its mode, and clears away
 * half-made keychains. checkPlacement() only reads ownership and modes; KeltoCheckKeychainFile()
 * turns its answer into a status and a short text for callers outside the store. makePrivate() is
 * the separate step that changes modes. removeCreateLeftovers() works on the file's folder: it
 * gathers candidate names first, then settles which makers are live through their flock, and only
 * then deals with the side files, which depend on that answer.
 */
#include "platform/stores/file/file_store_placement.h"

#include <KeltoUtilities/KeltoExtensions.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

namespace kelto::platform::filestore {

std::string octal(unsigned mode) {
  char text[8];
  // The mask drops the file type bits, so a st_mode of 0100644 prints as "0644", and at most four
  // digits reach the buffer.
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

namespace {

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

Placement checkPlacement(const std::string& path) {
  Placement placement;
  // Fills the shared result and returns a copy, so a refusal still carries the mode if it was
  // already read.
  auto refuse = [&](std::string problem) {
    placement.status = errSecInvalidKeychain;
    placement.problem = std::move(problem);
    return placement;
  };
  const uid_t user = geteuid();
  struct stat st {};
  // lstat judges the name itself, not what a link points to. When it fails, mode stays 0 and only
  // the folder is judged.
  if (lstat(path.c_str(), &st) == 0) {
    placement.mode = st.st_mode & 07777;
    if (st.st_uid != user)
      return refuse("is owned by another user (uid " + std::to_string(st.st_uid) + "); it must be yours (uid " +
                    std::to_string(user) + ")");
    // Open access alone is no refusal: 0640 sets this flag and the status stays errSecSuccess.
    placement.othersMayAccess = (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
  }
  const std::string folder = folderOf(path);
  struct stat folderStat {};
  if (stat(folder.c_str(), &folderStat) != 0) return placement;  // nothing there yet: nothing to replace it in
  if (folderStat.st_uid != user && folderStat.st_uid != 0)
    return refuse("is in the folder \"" + folder + "\", owned by another user (uid " +
                  std::to_string(folderStat.st_uid) + "), who could replace it");
  // In a sticky folder only the owner of a file, the owner of the folder or root may rename or
  // delete it, so a root-owned 1777 folder passes while 0775 is refused.
  if ((folderStat.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folderStat.st_mode & S_ISVTX) == 0)
    return refuse("is in the folder \"" + folder + "\", which group or others may write (mode " +
                  octal(folderStat.st_mode) + ") without the sticky bit, so they could replace it; " +
                  "make the folder private (chmod 700) or keep the keychain elsewhere");
  return placement;
}

void makePrivate(const std::string& path) {
  for (const char* side : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path + side;
    struct stat st {};
    // Missing sides, links and files of other users are passed over without an error, as the
    // journal files often do not exist.
    if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    if ((st.st_mode & 07777) != 0600) chmod(file.c_str(), 0600);
  }
}

}  // namespace kelto::platform::filestore

namespace kelto {

OSStatus KeltoCheckKeychainFile(const char* path, char* note, UInt32 noteSize) {
  if (path == nullptr) return errSecParam;
  std::string text;
  OSStatus status = errSecSuccess;
  if (path[0] == '/') {  // the other stores' locations are not paths
    const platform::filestore::Placement placement = platform::filestore::checkPlacement(path);
    status = placement.status;
    if (status != errSecSuccess)
      text = placement.problem;
    else if (placement.othersMayAccess)
      text = "is open to group or others (mode " + platform::filestore::octal(placement.mode) +
             "); it is made private (chmod 600) as it is used";
  }
  if (note != nullptr && noteSize > 0) {
    // Cuts the text to leave room for the terminator: a noteSize of 16 takes at most 15 bytes.
    // With nothing to report, the note becomes an empty string.
    const std::size_t n = std::min<std::size_t>(text.size(), noteSize - 1);
    std::memcpy(note, text.data(), n);
    note[n] = '\0';
  }
  return status;
}

}  // namespace kelto

namespace kelto::platform::filestore {

bool isCreatingName(const std::string& name, const std::string& base) {
  static const std::string kInfix = ".creating-";
  constexpr std::size_t kDigits = 12;
  // Checking the length first keeps the positions used below in range. For the base "a.db" only
  // names of 4 + 10 + 12 = 26 characters go on.
  if (name.size() != base.size() + kInfix.size() + kDigits) return false;
  if (name.compare(0, base.size(), base) != 0 || name.compare(base.size(), kInfix.size(), kInfix) != 0) return false;
  for (std::size_t i = base.size() + kInfix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int removeCreateLeftovers(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return 0;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  // This descriptor belongs to `dir` and ends with closedir(), so it must not be closed
  // separately. Working relative to it keeps every step in the folder that was listed.
  const int folderFd = ::dirfd(dir);
  const uid_t user = ::geteuid();
  // A regular file of this user (never followed through a link).
  auto ours = [&](const std::string& name) {
    struct stat st {};
    return ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == user;
  };
  std::vector<std::string> makers, sides;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (isCreatingName(name, base)) {
      makers.push_back(name);
      continue;
    }
    for (const char* side : {"-journal", "-wal", "-shm"}) {
      const std::string suffix = side;
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
          isCreatingName(name.substr(0, name.size() - suffix.size()), base))
        sides.push_back(name);
    }
  }
  int removed = 0;
  // Makers that were not shown to be dead; their side files must stay, since a running SQLite
  // connection may need them.
  std::set<std::string> live;
  for (const std::string& name : makers) {
    if (!ours(name)) {
      live.insert(name);
      continue;
    }
    // O_NOFOLLOW and O_NONBLOCK cover a name that changed since ours() looked: a link is not
    // followed and a FIFO does not block the open.
    const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      live.insert(name);
      continue;
    }
    // A maker still at work holds its lock: its file is not a leftover.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      live.insert(name);
      ::close(fd);
      continue;
    }
    // The name is removed while the lock is still held; closing the descriptor then releases it.
    if (::unlinkat(folderFd, name.c_str(), 0) == 0) ++removed;
    ::close(fd);
  }
  for (const std::string& name : sides) {
    // The last dash starts the suffix, as the twelve digits hold none:
    // "a.db.creating-0123456789ab-wal" gives the maker "a.db.creating-0123456789ab". A side whose
    // maker is gone is not in `live` and is removed too.
    const std::size_t dash = name.rfind('-');
    if (live.count(name.substr(0, dash)) != 0 || !ours(name)) continue;
    if (::unlinkat(folderFd, name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace kelto::platform::filestore
