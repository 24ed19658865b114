// The exported keychain-services functions of the seam: each forwards to the
// services installed now (platform/keychain_services_seam.h), made from the
// seam's one list.
#include "platform/keychain_services_seam.h"

namespace kelto {

#define KELTO_SEAM_ENTRY_POINT(result, call, exported, parameters, arguments) \
  result exported parameters { return platform::installedKeychainServices().call arguments; }
KELTO_KEYCHAIN_SERVICES(KELTO_SEAM_ENTRY_POINT)
#undef KELTO_SEAM_ENTRY_POINT

}  // namespace kelto
