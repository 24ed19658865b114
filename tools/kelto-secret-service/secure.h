// The few primitives the service's secrets need, on Nettle and the kernel:
// buffers wiped when their memory is given back, random bytes, and
// HKDF-SHA256 (RFC 5869) for the session key. The service reaches the
// library through its public headers only, so it keeps these of its own.
#pragma once

#include <string.h>  // explicit_bzero

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

namespace kelto::provider {

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    explicit_bzero(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Secrets, passwords and keys: wiped when freed, also when the vector grows.
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Wipes a value on the stack when it goes.
template <class T>
struct Wiped {
  T value{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { explicit_bzero(&value, sizeof value); }
};

// From the kernel's random source (getrandom); false when it gives none.
bool randomBytes(std::span<std::uint8_t> out);

// HKDF-SHA256 with no salt and no info: the first `out.size()` (at most 32)
// bytes of T(1).
void hkdfSha256(std::span<const std::uint8_t> inputKey, std::span<std::uint8_t> out);

}  // namespace kelto::provider
