// The suites every store runs (store behaviour, search cursors), on keychains
// of the private server, reached through the keychain-services functions and
// so through the store module the library opens.
#include "tests/platform/search_cursor.h"
#include "tests/platform/store_conformance.h"
#include "tests/support/store_makers.h"

KELTO_INSTANTIATE_STORE_SUITES(PostgreSQL, "postgresql");
