// Counted platform references (keychain, item, search).
//
// Every reference the keychain-services functions hand out is a RefObject with
// a count that starts at 1. CFRetain adds one, CFRelease drops one and deletes
// the object at 0. The kind and a magic word let the services refuse a
// reference of the wrong kind (an item where a keychain is expected) with a
// status instead of misreading it.
#pragma once

#include <KeltoUtilities/KeychainServices.h>

#include <atomic>
#include <cstdint>

namespace kelto::platform {

enum class RefKind : std::uint32_t { Keychain = 1, Item = 2, Search = 3 };

class RefObject {
 public:
  explicit RefObject(RefKind kind) : kind_(kind) {}
  virtual ~RefObject() { magic_ = 0; }
  RefObject(const RefObject&) = delete;
  RefObject& operator=(const RefObject&) = delete;

  RefKind kind() const { return kind_; }
  bool isLive() const { return magic_ == kMagic; }

  void retain() { count_.fetch_add(1, std::memory_order_relaxed); }
  // Returns true when this was the last reference.
  bool release() { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  long count() const { return count_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::uint32_t kMagic = 0x4b454c54;  // "KELT"
  std::uint32_t magic_ = kMagic;
  RefKind kind_;
  std::atomic<long> count_{1};
};

// The object behind a reference if it is a live one of the expected kind.
template <class T>
T* refAs(CFTypeRef ref, RefKind kind) {
  auto* obj = static_cast<RefObject*>(const_cast<void*>(ref));
  if (obj == nullptr || !obj->isLive() || obj->kind() != kind) return nullptr;
  return static_cast<T*>(obj);
}

}  // namespace kelto::platform
