// Inside a store module: the host the library attached at load
// (StoreModuleHost in store_module.h), so what the module knows about a failure
// joins the library's message for the call, as a built-in store's detail does.
#pragma once

#include "platform/stores/store_module.h"

#include <atomic>
#include <string>

namespace kelto::platform::module_host {

inline std::atomic<const StoreModuleHost*>& slot() {
  static std::atomic<const StoreModuleHost*> host{nullptr};
  return host;
}

inline void attach(const StoreModuleHost* host) { slot().store(host, std::memory_order_release); }

// A no-op until the library attached its host, and for an empty detail.
inline void noteFailureDetail(const std::string& detail) {
  const StoreModuleHost* host = slot().load(std::memory_order_acquire);
  if (host != nullptr && !detail.empty()) host->noteFailureDetail(detail);
}

}  // namespace kelto::platform::module_host
