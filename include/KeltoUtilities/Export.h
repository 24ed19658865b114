// Symbol visibility for the KeltoUtilities shared library.
//
// The library is built with hidden visibility; only declarations marked
// KELTO_EXPORT are part of its ABI. A linker version script keeps everything
// else (including template instantiations of the standard library) local.
#pragma once

#define KELTO_EXPORT __attribute__((visibility("default")))
