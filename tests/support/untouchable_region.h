// Address space that may not be touched: PROT_NONE, reserved but never backed.
// A call handed a buffer over it that reads any byte instead of refusing the
// length crashes, so refusals of huge sizes are tested without allocating them.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelto::testing {

class UntouchableRegion {
 public:
  explicit UntouchableRegion(std::size_t size) : size_(size) {
    base_ = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~UntouchableRegion() {
    if (base_ != MAP_FAILED) munmap(base_, size_);
  }
  UntouchableRegion(const UntouchableRegion&) = delete;
  UntouchableRegion& operator=(const UntouchableRegion&) = delete;
  // False when the process has no address space that large to spare.
  bool ok() const { return base_ != MAP_FAILED; }
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(base_), size_}; }
  std::string_view text() const { return {static_cast<const char*>(base_), size_}; }

 private:
  std::size_t size_;
  void* base_;
};

}  // namespace kelto::testing
