// PlatformServices: the real keychain-services implementation, over the stores.
//
// Private to platform/: the calls are declared from the seam's one list
// (platform/keychain_services_seam.h) and defined in the file of the concept
// each belongs to (generic_passwords.cpp, search_cursor.cpp, item_reads.cpp,
// item_changes.cpp, handed_out_memory.cpp, refs.cpp). Nothing outside
// platform/ includes this header; others reach the one object through
// platformServices().
//
// Threads: every call may come from any thread (see the public header).
#pragma once

#include "platform/keychain_services_seam.h"

namespace kelto::platform {

class PlatformServices final : public KeychainServices {
 public:
#define KELTO_PLATFORM_DECLARE(result, call, exported, parameters, arguments) result call parameters override;
  KELTO_KEYCHAIN_SERVICES(KELTO_PLATFORM_DECLARE)
#undef KELTO_PLATFORM_DECLARE
};

}  // namespace kelto::platform
