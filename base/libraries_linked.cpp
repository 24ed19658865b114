// The libraries of base/on_demand.h where they are linked (the static copy
// of the layers, the store modules): always there.
#include "base/on_demand.h"

#include <cstdio>
#include <cstdlib>

namespace kelto::ondemand {

bool ensure(Library, std::string*) { return true; }

void* symbol(Library, const char* name) {
  // No forwarder is built where the libraries are linked.
  std::fprintf(stderr, "KeltoUtilities: no on-demand forwarder is expected here (%s)\n", name);
  std::abort();
}

}  // namespace kelto::ondemand
