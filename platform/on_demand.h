// Opening a shared library at the first call of one of its functions, for the
// forwarding definitions of platform/openssl_on_demand.cpp and
// platform/stores/file/file_store_libraries_on_demand.cpp.
//
// KELTO_ON_DEMAND(SONAME, name) is the function `name` of the library SONAME,
// looked up once (a thread-safe static). A library or function that is not
// there ends the process with the loader's reason, as the dynamic loader
// would have at start had the library been linked: no call ever answers from
// a stand-in.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace kelto::ondemand {

inline void* symbol(const char* soname, const char* name) {
  // Opened once per looked-up function; the library stays open until exit.
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    std::fprintf(stderr, "KeltoUtilities: cannot load %s: %s\n", soname, why ? why : "unknown");
    std::abort();
  }
  void* address = dlsym(library, name);
  if (address == nullptr) {
    std::fprintf(stderr, "KeltoUtilities: %s has no %s\n", soname, name);
    std::abort();
  }
  return address;
}

}  // namespace kelto::ondemand

#define KELTO_ON_DEMAND(soname, name) \
  ([] { \
    static const auto real = reinterpret_cast<decltype(&name)>(::kelto::ondemand::symbol(soname, #name)); \
    return real; \
  }())
