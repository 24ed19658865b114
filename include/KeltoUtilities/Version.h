// The version of KeltoUtilities these headers belong to.
//
// The build takes the library's version from this file (CMakeLists.txt reads
// it), so the headers, the shared library's SONAME, the CMake package and the
// pkg-config file always agree. Compare at compile time with
// KELTO_UTILITIES_VERSION >= KELTO_UTILITIES_MAKE_VERSION(1, 1, 0).
#pragma once

#define KELTO_UTILITIES_VERSION_MAJOR 1
#define KELTO_UTILITIES_VERSION_MINOR 1
#define KELTO_UTILITIES_VERSION_PATCH 0

#define KELTO_UTILITIES_MAKE_VERSION(major, minor, patch) ((major) * 10000 + (minor) * 100 + (patch))
#define KELTO_UTILITIES_VERSION                                                            \
  KELTO_UTILITIES_MAKE_VERSION(KELTO_UTILITIES_VERSION_MAJOR, KELTO_UTILITIES_VERSION_MINOR, \
                               KELTO_UTILITIES_VERSION_PATCH)
#define KELTO_UTILITIES_VERSION_STRING "1.1.0"
