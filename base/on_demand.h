// The libraries the shared library opens on first use instead of at start:
// libcrypto, SQLite, Nettle, libargon2 and libkeyutils. Most are large
// objects built with immediate binding, and loading them costs more than the
// rest of a small program's start-up (bench/desktop_tools_compare.sh).
// `kelto --version`, an application that only talks to the Secret Service,
// or one that never encodes, digests or seals, starts without them.
//
// Two builds of this header's calls:
//   - base/libraries_on_demand.cpp, in the shared library and kelto: dlopen by
//     SONAME, once per library and process; the forwarding definitions of
//     each library's functions (platform/openssl_on_demand.cpp,
//     platform/nettle_on_demand.cpp,
//     platform/stores/file/file_store_libraries_on_demand.cpp) look their
//     target up in it;
//   - base/libraries_linked.cpp, in the static copy of the layers and the
//     store modules, which link the libraries: every library is there.
//
// Each way in that needs a library asks `ensure` first and answers with its
// own error when the library cannot be opened (the file store:
// errSecNotAvailable naming the library; the codec: no result; the session
// cache: not available), so a missing library never ends the process from
// there. A forwarder reached without that check and without its library ends
// the process with the loader's words, as the dynamic loader would have at
// start had the library been linked.
#pragma once

#include <string>

namespace kelto::ondemand {

enum class Library { crypto, sqlite, argon2, keyutils, nettle };

// Whether `library` is open (opening it now if need be); when it cannot be,
// false and the loader's words, naming it, in *why.
bool ensure(Library library, std::string* why = nullptr);

// The address of `name` in `library` (for the forwarders only).
void* symbol(Library library, const char* name);

}  // namespace kelto::ondemand

#define KELTO_ON_DEMAND(library, name) \
  ([] { \
    static const auto real = reinterpret_cast<decltype(&name)>(::kelto::ondemand::symbol(library, #name)); \
    return real; \
  }())
