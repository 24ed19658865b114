// Wiping the library's own copies of secrets once it is done with them.
#pragma once

#include <string.h>  // explicit_bzero

#include <cstdint>
#include <string>
#include <vector>

namespace kelto::keychain {

// Overwrites the bytes with zeros; the compiler may not drop the write.
inline void wipe(std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}
inline void wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
}

}  // namespace kelto::keychain
