#include "platform/stores/store_module_loader.h"

#include "base/thread_annotations.h"
#include "platform/last_status.h"

#include <KeltoUtilities/Version.h>

#include <dlfcn.h>

#include <cstdlib>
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

std::string moduleFolder() {
  if (const char* dir = std::getenv("KELTO_STORE_MODULE_DIR"); dir != nullptr && *dir != '\0') {
    std::string folder = dir;
    if (folder.back() != '/') folder += '/';
    return folder;
  }
  return ownFolder() + "kelto-modules/";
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
  // RTLD_LOCAL: the module's own copies of our internals stay its own.
  // RTLD_LAZY: the libraries it brings (GIO, GLib and GObject; libpq) bind
  // their own calls as they make them, as when a program links them, instead
  // of all of them now (about 0.6 M instructions for the Secret Service's).
  // The module itself is linked to bind at load (-z now), so a function
  // missing from one of them still fails here, with the loader's words.
  void* handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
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
