#include "platform/stores/store_module_loader.h"

#include "base/thread_annotations.h"
#include "platform/last_status.h"

#include <KeltoUtilities/Version.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#ifndef KELTO_STORE_MODULE_SUFFIX
#error "KELTO_STORE_MODULE_SUFFIX (.so.MAJOR) comes from the build"
#endif

namespace kelto::platform {

namespace {

struct Loaded {
  const StoreModuleTable* table = nullptr;
  std::string why;
};

struct Modules {
  base::Mutex mutex;
  std::map<std::string, Loaded> byKind GUARDED_BY(mutex);
};
Modules& modules() {
  static auto* m = new Modules;  // never destroyed: modules stay open until exit
  return *m;
}

// The folder of the object this function is part of, with its last '/'.
std::string ownFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ownFolder), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string self = info.dli_fname;
  const auto slash = self.rfind('/');
  return slash == std::string::npos ? std::string() : self.substr(0, slash + 1);
}

// The setting is not read by a program running with more rights than its
// user (setuid, setgid, file capabilities): secure_getenv answers null there.
std::string moduleFolder() {
  if (const char* dir = secure_getenv("KELTO_STORE_MODULE_DIR"); dir != nullptr && *dir != '\0') {
    std::string folder = dir;
    if (folder.back() != '/') folder += '/';
    return folder;
  }
  return ownFolder() + "kelto-modules/";
}

// Why code in `st` may not be trusted to run as this process, or empty: it is
// owned by root or by the process's own user, and no one else may write it. A
// folder above the module's may be writable by all when it is sticky (/tmp):
// no one can then rename or remove what its owner keeps there.
std::string untrusted(const struct stat& st, const std::string& path, bool ancestor) {
  if (st.st_uid != 0 && st.st_uid != geteuid())
    return path + " is owned by user " + std::to_string(st.st_uid) + ", neither root nor this process's";
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (othersWrite && !(ancestor && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0))
    return path + " may be written by its group or others";
  return {};
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Checks the module file and every folder on its real path (untrusted()),
// each opened without following a link so that what is checked is what is
// walked. On success `*real` is the file's real path, which no one but root
// and this user can change from here to dlopen; otherwise *why says what.
bool checkModuleFile(const std::string& file, std::string* real, std::string* why) {
  const auto slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : file.substr(0, slash + 1);
  const std::string name = file.substr(slash + 1);
  char resolved[PATH_MAX];
  if (realpath(folder.c_str(), resolved) == nullptr) {
    *why = file + ": " + std::strerror(errno);
    return false;
  }
  const std::string realFolder = resolved;
  Fd dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string walked;
  std::size_t at = 0;
  while (true) {
    struct stat st {};
    if (dir.fd < 0 || fstat(dir.fd, &st) != 0) {
      *why = (walked.empty() ? "/" : walked) + ": " + std::strerror(errno);
      return false;
    }
    const bool last = at >= realFolder.size();
    if (std::string reason = untrusted(st, walked.empty() ? "/" : walked, !last); !reason.empty()) {
      *why = "refused: " + reason;
      return false;
    }
    if (last) break;
    const auto next = realFolder.find('/', at + 1);
    const std::string part = realFolder.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    at = next == std::string::npos ? realFolder.size() : next;
    if (part.empty()) continue;
    walked += "/" + part;
    Fd child(openat(dir.fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::swap(dir.fd, child.fd);
  }
  const std::string realFile = (walked.empty() ? std::string() : walked) + "/" + name;
  Fd module(openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (module.fd < 0 || fstat(module.fd, &st) != 0) {
    *why = file + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "refused: " + realFile + " is not a regular file";
    return false;
  }
  if (std::string reason = untrusted(st, realFile, false); !reason.empty()) {
    *why = "refused: " + reason;
    return false;
  }
  *real = realFile;
  return true;
}

std::string entryName(const std::string& kind) {
  std::string name = "kelto_store_module_" + kind;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

Loaded load(const std::string& kind) {
  Loaded loaded;
  const std::string file = moduleFolder() + "libkelto-" + kind + KELTO_STORE_MODULE_SUFFIX;
  std::string real;
  if (std::string why; !checkModuleFile(file, &real, &why)) {
    loaded.why = "the " + kind + " store module cannot be loaded: " + why;
    return loaded;
  }
  // RTLD_LOCAL: the module's own copies of our internals stay its own.
  // RTLD_LAZY: the libraries it brings (GIO, GLib and GObject; libpq) bind
  // their own calls as they make them, as when a program links them, instead
  // of all of them now (about 0.6 M instructions for the Secret Service's).
  // The module itself is linked to bind at load (-z now), so a function
  // missing from one of them still fails here, with the loader's words.
  void* handle = dlopen(real.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    loaded.why = "the " + kind + " store module cannot be loaded: " + (error ? error : file);
    return loaded;
  }
  auto entry = reinterpret_cast<KeltoStoreModuleEntry>(dlsym(handle, entryName(kind).c_str()));
  const StoreModuleTable* table = entry ? entry() : nullptr;
  if (table == nullptr) {
    loaded.why = file + " is not a " + kind + " store module (no " + entryName(kind) + ")";
  } else if (table->abiVersion != KELTO_STORE_MODULE_ABI ||
             std::string_view(table->libraryVersion) != KELTO_UTILITIES_VERSION_STRING) {
    loaded.why = file + " was built for KeltoUtilities " + table->libraryVersion + " (module interface " +
                 std::to_string(table->abiVersion) + "), not this " KELTO_UTILITIES_VERSION_STRING;
  } else {
    table->attachHost(&libraryHost());
    loaded.table = table;
    return loaded;  // kept open until exit
  }
  dlclose(handle);
  return loaded;
}

}  // namespace

const StoreModuleHost& libraryHost() {
  static const StoreModuleHost host = {[](const std::string& detail) { noteFailureDetail(detail); }};
  return host;
}

const StoreModuleTable* storeModule(const std::string& kind, std::string* why) {
  if (const StoreModuleTable* builtin = builtinStoreModule(kind)) return builtin;
  Modules& m = modules();
  base::MutexLock lock(m.mutex);
  auto it = m.byKind.find(kind);
  if (it == m.byKind.end()) it = m.byKind.emplace(kind, load(kind)).first;
  if (why != nullptr) *why = it->second.why;
  return it->second.table;
}

}  // namespace kelto::platform
