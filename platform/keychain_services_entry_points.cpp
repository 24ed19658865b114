// The exported keychain-services functions of the seam: each forwards to the
// services installed now (platform/keychain_services_seam.h), made from the
// seam's one list. Each call that decides an outcome records its status as the
// thread's last (platform/last_status.h).
#include "platform/keychain_services_seam.h"
#include "platform/last_status.h"

namespace kelto {

#define KELTO_SEAM_ENTRY_POINT(result, call, exported, parameters, arguments) \
  result exported parameters {                                                   \
    return platform::forwardCall<platform::decidesOutcome(#call)>(             \
        [&] { return platform::installedKeychainServices().call arguments; }); \
  }
KELTO_KEYCHAIN_SERVICES(KELTO_SEAM_ENTRY_POINT)
#undef KELTO_SEAM_ENTRY_POINT

}  // namespace kelto
