#include "platform/secure_bytes.h"

#include <openssl/crypto.h>

namespace kelto::platform {

void secureWipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

}  // namespace kelto::platform
