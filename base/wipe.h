// Wiping copies of secrets once they are no longer needed.
#pragma once

#include <string.h>  // explicit_bzero

#include <cstdint>
#include <string>
#include <vector>

namespace kelto::base {

// Overwrites the bytes with zeros; the compiler may not drop the write.
inline void wipe(std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}
inline void wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
}

}  // namespace kelto::base
