// The tag buffer: how the item code names one attribute to the attribute engine.
#pragma once

#include <KeltoUtilities/KeychainServices.h>

#include <cstring>
#include <vector>

namespace kelto::keychain {

// A tag buffer: the tag's four bytes in host byte order.
inline std::vector<std::uint8_t> tagBuffer(SecKeychainAttrType tag) {
  std::vector<std::uint8_t> buffer(4);
  std::memcpy(buffer.data(), &tag, 4);
  return buffer;
}

}  // namespace kelto::keychain
