#include "platform/secure_bytes.h"

#include <string.h>  // explicit_bzero

namespace kelto::platform {

// explicit_bzero is never optimised away, and needs no library: the Secret
// Service module, which wipes secrets but seals nothing, loads no libcrypto.
void secureWipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

}  // namespace kelto::platform
