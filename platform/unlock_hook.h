// The application's unlock hook (KeltoSetUnlockHook): asked for the password
// of a keychain that a call found locked, when no password source unlocked it.
//
// The services layer runs each store call that may need an unlocked keychain
// through withUnlockHook: the call runs as it is; only when it answers
// errSecInteractionNotAllowed is the hook asked, so an unlocked keychain
// costs nothing more. No lock of the library is held while the hook runs.
//
// Threads: any thread; the hook is called on the caller's thread. Each thread
// remembers the keychains it is asking about, so a call the hook makes into
// the same keychain answers errSecInteractionNotAllowed instead of asking again.
#pragma once

#include "platform/stores/keychain_store.h"

#include <memory>
#include <utility>

namespace kelto::platform {

// Unlocks `store` through the hook: errSecSuccess when it is unlocked now
// (also when another thread unlocked it meanwhile); errSecInteractionNotAllowed
// when there is no hook, it declined, its passwords were wrong, or this
// thread is already asking about `store`.
OSStatus unlockThroughHook(const std::shared_ptr<KeychainStore>& store);

// Runs `call`, and once more after the hook unlocked `store` when the first
// run found it locked.
template <class Call>
OSStatus withUnlockHook(const std::shared_ptr<KeychainStore>& store, Call&& call) {
  OSStatus status = call();
  if (status != errSecInteractionNotAllowed) return status;
  if (unlockThroughHook(store) != errSecSuccess) return status;
  return call();
}

}  // namespace kelto::platform
