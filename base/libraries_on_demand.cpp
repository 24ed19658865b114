// The libraries of base/on_demand.h opened with dlopen on first use, by the
// SONAME the build found (KELTO_LIB*_SONAME), each once per process and never
// closed.
#include "base/on_demand.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#if !defined(KELTO_LIBCRYPTO_SONAME) || !defined(KELTO_LIBSQLITE3_SONAME) || !defined(KELTO_LIBARGON2_SONAME) || \
    !defined(KELTO_LIBNETTLE_SONAME)
#error "the SONAMEs of libcrypto, SQLite, libargon2 and Nettle come from the build"
#endif
#ifndef KELTO_LIBKEYUTILS_SONAME
#define KELTO_LIBKEYUTILS_SONAME "libkeyutils.so.1"  // only reached where it is built in
#endif

namespace kelto::ondemand {
namespace {

struct Opened {
  std::once_flag once;
  void* handle = nullptr;
  std::string why;  // the loader's words when handle is null
};

const char* sonameOf(Library library) {
  switch (library) {
    case Library::crypto: return KELTO_LIBCRYPTO_SONAME;
    case Library::sqlite: return KELTO_LIBSQLITE3_SONAME;
    case Library::argon2: return KELTO_LIBARGON2_SONAME;
    case Library::keyutils: return KELTO_LIBKEYUTILS_SONAME;
    case Library::nettle: return KELTO_LIBNETTLE_SONAME;
  }
  return "";
}

// libcrypto, SQLite and Nettle are opened with their own symbols first
// (RTLD_DEEPBIND): each calls many of its own exported functions, and each
// such reference is then found in the library itself instead of after a walk
// through every object the program loaded first (about a third of their
// load time), and never in another copy the program may carry. Their memory
// never crosses to ours (each frees what it allocates), so an allocator the
// program puts in place of malloc, which they then do not see, is harmless.
// libkeyutils hands out buffers the caller frees, and stays in the common
// order. The build turns it off under the sanitizers, which refuse it.
#ifndef KELTO_OPEN_OWN_SYMBOLS_FIRST
#error "KELTO_OPEN_OWN_SYMBOLS_FIRST comes from the build"
#endif
int modeOf(Library library) {
  const int mode = RTLD_NOW | RTLD_LOCAL;
  const bool ownFirst = library == Library::crypto || library == Library::sqlite || library == Library::nettle;
  return KELTO_OPEN_OWN_SYMBOLS_FIRST && ownFirst ? mode | RTLD_DEEPBIND : mode;
}

Opened& opened(Library library) {
  static Opened libraries[5];  // indexed by Library; trivially kept until exit
  Opened& entry = libraries[static_cast<int>(library)];
  std::call_once(entry.once, [&] {
    const char* soname = sonameOf(library);
    entry.handle = dlopen(soname, modeOf(library));
    if (entry.handle == nullptr) {
      const char* error = dlerror();
      entry.why = std::string(soname) + " cannot be loaded: " + (error ? error : "unknown reason");
    }
  });
  return entry;
}

}  // namespace

bool ensure(Library library, std::string* why) {
  Opened& entry = opened(library);
  if (entry.handle == nullptr && why != nullptr) *why = entry.why;
  return entry.handle != nullptr;
}

void* symbol(Library library, const char* name) {
  Opened& entry = opened(library);
  if (entry.handle == nullptr) {
    std::fprintf(stderr, "KeltoUtilities: %s\n", entry.why.c_str());
    std::abort();
  }
  void* address = dlsym(entry.handle, name);
  if (address == nullptr) {
    std::fprintf(stderr, "KeltoUtilities: %s has no %s\n", sonameOf(library), name);
    std::abort();
  }
  return address;
}

}  // namespace kelto::ondemand
