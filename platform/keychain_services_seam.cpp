// Which keychain services the exported functions call: the real ones, or a
// double a test installed.
#include "platform/keychain_services_seam.h"

#include "platform/platform_services.h"

#include <atomic>

namespace kelto::platform {

namespace {
std::atomic<KeychainServices*> installed{nullptr};
}  // namespace

KeychainServices::~KeychainServices() = default;

KeychainServices& platformServices() {
  static auto* services = new PlatformServices;  // never destroyed: used until exit
  return *services;
}

KeychainServices& installedKeychainServices() {
  KeychainServices* s = installed.load(std::memory_order_acquire);
  return s != nullptr ? *s : platformServices();
}

KeychainServices* installKeychainServices(KeychainServices* services) {
  KeychainServices* previous = installed.exchange(services, std::memory_order_acq_rel);
  return previous != nullptr ? previous : &platformServices();
}

}  // namespace kelto::platform
