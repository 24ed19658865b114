#include "platform/refs.h"

#include "platform/services.h"

namespace kelto::platform {

CFTypeRef PlatformServices::retain(CFTypeRef ref) {
  if (ref == nullptr) return nullptr;
  static_cast<RefObject*>(const_cast<void*>(ref))->retain();
  return ref;
}

void PlatformServices::release(CFTypeRef ref) {
  if (ref == nullptr) return;
  auto* obj = static_cast<RefObject*>(const_cast<void*>(ref));
  if (obj->release()) delete obj;
}

CFIndex PlatformServices::retainCount(CFTypeRef ref) {
  if (ref == nullptr) return 0;
  return static_cast<const RefObject*>(ref)->count();
}

}  // namespace kelto::platform
