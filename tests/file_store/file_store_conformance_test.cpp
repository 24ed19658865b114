// The shared suites of store behaviour, run on file keychains.
#include "tests/platform/search_cursor.h"
#include "tests/platform/store_conformance.h"

KELTO_INSTANTIATE_STORE_SUITES(File, "file");
