// The unlock hook: where it is kept, and asking it.
#include "platform/unlock_hook.h"

#include "base/thread_annotations.h"
#include "platform/keychain_and_item_refs.h"
#include "platform/last_status.h"
#include "platform/secure_bytes.h"

#include <KeltoUtilities/KeltoExtensions.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelto::platform {

namespace {

constexpr UInt32 kPasswordCapacity = 4096;
constexpr UInt32 kAttempts = 3;

struct Hook {
  KeltoUnlockHook function = nullptr;
  void* context = nullptr;
};

base::Mutex hookMutex;
Hook installedHook GUARDED_BY(hookMutex);

Hook currentHook() {
  base::MutexLock lock(hookMutex);
  return installedHook;
}

// The keychains (by location: two references may have stores of their own)
// this thread is asking the hook about, innermost last.
thread_local std::vector<std::string> askingAbout;

class Asking {
 public:
  explicit Asking(std::string location) { askingAbout.push_back(std::move(location)); }
  ~Asking() { askingAbout.pop_back(); }
  Asking(const Asking&) = delete;
  Asking& operator=(const Asking&) = delete;
};

// The location as the hook is told it: a server location without its
// connection settings, which may hold a password.
std::string shownLocation(const std::string& location) {
  if (!location.starts_with("postgresql:")) return location;
  const auto at = location.find('@');
  return at == std::string::npos ? location : location.substr(0, at + 1) + "(connection settings not shown)";
}

}  // namespace

OSStatus unlockThroughHook(const std::shared_ptr<KeychainStore>& store) {
  const Hook hook = currentHook();
  if (hook.function == nullptr) return errSecInteractionNotAllowed;
  const std::string whole = store->location();
  if (std::find(askingAbout.begin(), askingAbout.end(), whole) != askingAbout.end()) {
    noteFailureDetail("the unlock hook, which is being asked about this keychain, used it");
    return errSecInteractionNotAllowed;
  }
  // Locked for a reason other than a missing password (another thread unlocked it meanwhile)?
  if (!store->isLocked()) return errSecSuccess;
  const Asking asking(whole);
  const std::string location = shownLocation(whole);
  KeltoRef<SecKeychainRef> keychain(newKeychainRef(store));
  SecureBytes password(kPasswordCapacity);
  for (UInt32 attempt = 1; attempt <= kAttempts; ++attempt) {
    const KeltoUnlockRequest request{keychain.get(), location.c_str(), attempt};
    UInt32 length = 0;
    const bool answered =
        hook.function(hook.context, &request, reinterpret_cast<char*>(password.data()), kPasswordCapacity, &length);
    // What the hook's own keychain calls noted is theirs, not this call's.
    beginDecidingCall();
    if (!answered) {
      secureWipe(password.data(), password.size());
      noteFailureDetail("the unlock hook declined to give its password");
      return errSecInteractionNotAllowed;
    }
    if (length > kPasswordCapacity) length = kPasswordCapacity;
    // Unlocked by another thread while the hook ran: the answer is not needed.
    if (!store->isLocked()) {
      secureWipe(password.data(), password.size());
      return errSecSuccess;
    }
    const OSStatus status = store->unlock(std::span<const std::uint8_t>(password.data(), length));
    secureWipe(password.data(), password.size());
    if (status == errSecSuccess) return errSecSuccess;
    if (status != errSecAuthFailed) return status;
  }
  noteFailureDetail("the unlock hook's passwords were wrong (" + std::to_string(kAttempts) + " tries)");
  return errSecInteractionNotAllowed;
}

}  // namespace kelto::platform

namespace kelto {

void KeltoSetUnlockHook(KeltoUnlockHook hook, void* context) {
  base::MutexLock lock(platform::hookMutex);
  platform::installedHook = platform::Hook{hook, context};
}

}  // namespace kelto
