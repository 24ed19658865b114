// SessionKeyCache: the data key of an unlocked sealed keychain (file,
// PostgreSQL), kept in the Linux kernel keyring for the user's login session,
// so that later processes of that session unlock it without its password and
// without the Argon2id derivation (docs/session-cache.md: how, and the risk).
#pragma once

#include "platform/secure_bytes.h"
#include "platform/stores/sealed/sealed_keychain.h"
#include "platform/stores/keychain_store.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

namespace kelto::platform::sealed {

inline constexpr std::uint32_t kDefaultSessionCacheTimeoutSeconds = 600;
inline constexpr std::uint32_t kMaxSessionCacheTimeoutSeconds = 365u * 24 * 60 * 60;

// The settings of the environment, parsed.
struct SessionCacheSettings {
  bool valid = true;    // false: a setting holds a value it does not understand
  bool enabled = true;  // off when !valid
  std::uint32_t timeoutSeconds = kDefaultSessionCacheTimeoutSeconds;

  static SessionCacheSettings fromEnvironment();
};

// The description of the kernel key of a keychain (see above).
std::string sessionKeyDescription(const KeychainId& id);

// The kernel key
//   type         "user" (user space cannot add key types; the description
//                below is what makes the key ours)
//   description  "KeltoUtilities:file-keychain:" + the keychain's identity
//                (keychain_id of the header, 32 lower-case hex digits): a
//                keychain moved to another path keeps its key, another
//                keychain put at the same path does not find it
//   keyring      "KeltoUtilities:session-cache", a keyring of our own linked
//                into the session keyring (KEY_SPEC_SESSION_KEYRING);
//                permissions: possessor view, read, write, setattr; user
//                view, search (0x27090000). Only its owner may search into
//                it, so only a process of the same user reaches its keys
//   permissions  of each key: possessor view, read, write, search, setattr;
//                user view, search (0x2f090000): read needs possession, that
//                is, the key reached through this session's keyring.
//                Together: the same user *and* the same session
//   found        only among the keys linked directly in our keyring, itself
//                linked directly in the session keyring, each with exactly
//                this type, owner (our user), permissions and description; a
//                key anywhere else (the user keyring, the session keyring
//                itself) or of another owner is never used
//   payload      "KLTK" || version 1 (1 byte) || keychain_id (16) || data key (32)
//   timeout      KELTO_SESSION_CACHE_TIMEOUT seconds (default 600), set when
//                the key is kept and again each time a process takes it: the
//                key goes after that long without use
//   lock         revokes the key and unlinks it from our keyring;
//                forgetAll() does so for every key there (kelto keychain
//                lock --all), whatever the keychains' files hold
//   turned off   (the settings, or setEnabled(false)) a key the session
//                holds for the keychain is dropped whenever it is looked at
//
// Settings (environment, read at every call, like the password sources):
//   KELTO_SESSION_CACHE          unset, empty, 1, on, yes, true: on;
//                                0, off, no, false: off; anything else is
//                                refused as a bad setting and the cache is off
//   KELTO_SESSION_CACHE_TIMEOUT  whole seconds, 1 to 31536000; anything else
//                                is a bad setting and the cache is off
// A process may also turn the cache off for one keychain (setEnabled(false)).
//
// Where the kernel keyring cannot be used (no keyutils at build time, a
// kernel without keys, a container whose seccomp profile refuses keyctl)
// every call quietly does nothing and unlocking falls back to the password
// sources.
//
// Threads: every method may be called from any thread; the only state is an
// atomic flag, the rest lives in the kernel.
class SessionKeyCache {
 public:
  // This process's choice for this keychain; on until turned off.
  void setEnabled(bool enabled) { enabledForKeychain_.store(enabled); }
  // The settings and this process's choice both allow the cache.
  bool enabled() const;

  // True when the session holds this keychain's key: `dataKey` is filled and
  // the key's timeout starts again.
  bool fetch(const KeychainId& id, SecureBytes* dataKey);
  // Keeps the key for the session (nothing when the cache is off or the
  // keyring unavailable).
  void keep(const KeychainId& id, std::span<const std::uint8_t> dataKey);
  // Revokes and unlinks the keychain's key, whatever the settings say.
  void forget(const KeychainId& id);
  // Revokes and unlinks every key of our keyring in this session.
  static void forgetAll();
  // What `kelto keychain info` shows; does not restart the timeout (drops
  // the key when the cache is off).
  SessionCacheInfo info(const KeychainId& id);

 private:
  std::atomic<bool> enabledForKeychain_{true};
};

}  // namespace kelto::platform::sealed
