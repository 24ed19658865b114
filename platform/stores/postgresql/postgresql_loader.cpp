// Opens the PostgreSQL store module on the first use of a postgresql:
// location and keeps one store per location while it is referenced.
//
// The module is looked for at KELTO_POSTGRESQL_MODULE when set (build trees,
// tests), else as libkelto-postgresql.so in the folder of the library that
// holds this code. It is opened with RTLD_NOW | RTLD_LOCAL (every symbol
// resolved at once, none of them offered to later libraries) and never
// closed. Part of the library, so it includes nothing of libpq.
#include "platform/stores/postgresql/postgresql_store_factory.h"

#include "platform/stores/location_registry.h"
#include "platform/stores/postgresql/postgresql_module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

namespace kelto::platform {

namespace {

using postgresql::ModuleCalls;

constexpr const char* kModuleSetting = "KELTO_POSTGRESQL_MODULE";
constexpr const char* kModuleName = "libkelto-postgresql.so";

thread_local std::string lastProblem;

std::string modulePath() {
  if (const char* setting = std::getenv(kModuleSetting); setting != nullptr && *setting != '\0') return setting;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&modulePath), &info) != 0 && info.dli_fname != nullptr) {
    std::string self = info.dli_fname;
    if (auto slash = self.rfind('/'); slash != std::string::npos) return self.substr(0, slash + 1) + kModuleName;
  }
  return kModuleName;  // the dynamic loader's search path
}

struct Module {
  const ModuleCalls* calls = nullptr;
  std::string problem;  // why there are no calls
};

// Opened once; a failure is kept too, so a missing module is not looked for
// again on every call.
const Module& module() {
  static const Module loaded = [] {
    Module m;
    const std::string path = modulePath();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      m.problem = "the PostgreSQL store module is not available: " + std::string(why ? why : path);
      return m;
    }
    using Entry = const ModuleCalls* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, kPostgresqlModuleEntry));
    if (entry == nullptr) {
      const char* why = ::dlerror();
      m.problem = path + " is not the PostgreSQL store module: " + std::string(why ? why : "no entry point");
      return m;
    }
    const ModuleCalls* calls = entry();
    if (calls == nullptr || calls->version != postgresql::kModuleCallsVersion) {
      m.problem = path + " belongs to another build of the library";
      return m;
    }
    m.calls = calls;
    return m;
  }();
  return loaded;
}

const ModuleCalls* calls() {
  const Module& m = module();
  if (m.calls == nullptr) lastProblem = m.problem;
  return m.calls;
}

LocationRegistry<KeychainStore>& registry() {
  static auto* stores = new LocationRegistry<KeychainStore>(LocationRegistry<KeychainStore>::Keep::WhileReferenced);
  return *stores;
}

}  // namespace

std::string postgresqlLastError() { return lastProblem; }

OSStatus createPostgresStore(const std::string& location, std::span<const std::uint8_t> password,
                             const CreateOptions& options, std::shared_ptr<KeychainStore>* out) {
  lastProblem.clear();
  const ModuleCalls* m = calls();
  if (m == nullptr) return errSecNotAvailable;
  // The server says whether the name is taken; the registry only keeps the
  // new store so later opens share it.
  std::shared_ptr<KeychainStore> made;
  OSStatus status = m->create(location, password, options, &made, &lastProblem);
  if (status != errSecSuccess) return status;
  registry().forget(location);  // a store of a keychain deleted elsewhere
  *out = registry().findOrMake(location, [&] { return made; });
  return errSecSuccess;
}

OSStatus openPostgresStore(const std::string& location, std::shared_ptr<KeychainStore>* out) {
  lastProblem.clear();
  const ModuleCalls* m = calls();
  if (m == nullptr) return errSecNotAvailable;
  OSStatus status = errSecSuccess;
  auto store = registry().findOrMake(location, [&]() -> std::shared_ptr<KeychainStore> {
    std::shared_ptr<KeychainStore> opened;
    status = m->open(location, &opened, &lastProblem);
    return opened;
  });
  if (!store) {
    registry().forget(location);
    return status != errSecSuccess ? status : errSecNoSuchKeychain;
  }
  *out = std::move(store);
  return errSecSuccess;
}

OSStatus deletePostgresStore(const std::shared_ptr<KeychainStore>& store) {
  lastProblem.clear();
  const ModuleCalls* m = calls();
  if (m == nullptr) return errSecNotAvailable;
  registry().forget(m->connectionLocation(*store));
  return m->destroy(*store, &lastProblem);
}

}  // namespace kelto::platform
