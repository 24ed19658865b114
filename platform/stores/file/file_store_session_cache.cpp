// The session cache over libkeyutils. Built without it (KELTO_HAVE_KEYUTILS
// unset), the keyring is simply never available.
#include "platform/stores/file/file_store_session_cache.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#ifdef KELTO_HAVE_KEYUTILS
#include <keyutils.h>
#endif

namespace kelto::platform::filestore {

namespace {

constexpr char kDescriptionPrefix[] = "KeltoUtilities:file-keychain:";
constexpr std::uint8_t kPayloadMagic[4] = {'K', 'L', 'T', 'K'};
constexpr std::uint8_t kPayloadVersion = 1;
constexpr std::size_t kPayloadSize = sizeof kPayloadMagic + 1 + kKeychainIdSize + kKeySize;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

#ifdef KELTO_HAVE_KEYUTILS

// Possessor only: the key can be seen, read, replaced, found and given a
// timeout through the session keyring, and by nobody else.
constexpr key_perm_t kPermissions = KEY_POS_VIEW | KEY_POS_READ | KEY_POS_WRITE | KEY_POS_SEARCH | KEY_POS_SETATTR;

// The serial of the keychain's key in the session keyring, or -1 (none, or
// no usable keyring: both mean "not cached").
key_serial_t findKey(const std::string& description) {
  long serial = keyctl_search(KEY_SPEC_SESSION_KEYRING, "user", description.c_str(), 0);
  return serial > 0 ? static_cast<key_serial_t>(serial) : -1;
}

// The keyring that the session keyring names for this process: its own, or,
// for a process started outside a login session (no session keyring of its
// own: cron, services, containers), the user's session keyring, which every
// such process of the user shares. Asked without creating anything: adding a
// key through KEY_SPEC_SESSION_KEYRING would otherwise give the process a new
// session keyring of its own, and the key would die with the process.
key_serial_t sessionKeyring() { return keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0); }

void dropKey(key_serial_t serial) {
  keyctl_revoke(serial);
  if (key_serial_t keyring = sessionKeyring(); keyring > 0) keyctl_unlink(serial, keyring);
}

#endif

}  // namespace

SessionCacheSettings SessionCacheSettings::fromEnvironment() {
  SessionCacheSettings settings;
  if (const char* value = std::getenv("KELTO_SESSION_CACHE"); value != nullptr && *value != '\0') {
    const std::string_view text(value);
    bool on = false, off = false;
    for (const char* word : {"1", "on", "yes", "true"}) on = on || equalsIgnoringCase(text, word);
    for (const char* word : {"0", "off", "no", "false"}) off = off || equalsIgnoringCase(text, word);
    if (off) settings.enabled = false;
    else if (!on) settings.valid = false;
  }
  if (const char* value = std::getenv("KELTO_SESSION_CACHE_TIMEOUT"); value != nullptr && *value != '\0') {
    const std::string_view text(value);
    std::uint64_t seconds = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size() || seconds == 0 ||
        seconds > kMaxSessionCacheTimeoutSeconds)
      settings.valid = false;
    else
      settings.timeoutSeconds = static_cast<std::uint32_t>(seconds);
  }
  if (!settings.valid) settings.enabled = false;
  return settings;
}

std::string sessionKeyDescription(const KeychainId& id) {
  static const char kHex[] = "0123456789abcdef";
  std::string description(kDescriptionPrefix);
  for (std::uint8_t byte : id) {
    description += kHex[byte >> 4];
    description += kHex[byte & 0x0f];
  }
  return description;
}

bool SessionKeyCache::enabled() const {
  return enabledForKeychain_.load() && SessionCacheSettings::fromEnvironment().enabled;
}

bool SessionKeyCache::fetch(const KeychainId& id, SecureBytes* dataKey) {
#ifdef KELTO_HAVE_KEYUTILS
  const SessionCacheSettings settings = SessionCacheSettings::fromEnvironment();
  if (!settings.enabled || !enabledForKeychain_.load()) return false;
  const std::string description = sessionKeyDescription(id);
  key_serial_t serial = findKey(description);
  if (serial < 0) return false;
  // One byte more than a payload of ours, so a longer one is seen as foreign.
  SecureBytes payload(kPayloadSize + 1);
  long size = keyctl_read(serial, reinterpret_cast<char*>(payload.data()), payload.size());
  if (size != static_cast<long>(kPayloadSize)) return false;
  const std::uint8_t* p = payload.data();
  if (std::memcmp(p, kPayloadMagic, sizeof kPayloadMagic) != 0 || p[sizeof kPayloadMagic] != kPayloadVersion)
    return false;
  p += sizeof kPayloadMagic + 1;
  if (std::memcmp(p, id.data(), kKeychainIdSize) != 0) return false;
  p += kKeychainIdSize;
  keyctl_set_timeout(serial, settings.timeoutSeconds);
  dataKey->assign(p, p + kKeySize);
  return true;
#else
  (void)id;
  (void)dataKey;
  return false;
#endif
}

void SessionKeyCache::keep(const KeychainId& id, std::span<const std::uint8_t> dataKey) {
#ifdef KELTO_HAVE_KEYUTILS
  const SessionCacheSettings settings = SessionCacheSettings::fromEnvironment();
  if (!settings.enabled || !enabledForKeychain_.load() || dataKey.size() != kKeySize) return;
  SecureBytes payload;
  payload.reserve(kPayloadSize);
  payload.insert(payload.end(), std::begin(kPayloadMagic), std::end(kPayloadMagic));
  payload.push_back(kPayloadVersion);
  payload.insert(payload.end(), id.begin(), id.end());
  payload.insert(payload.end(), dataKey.begin(), dataKey.end());
  const std::string description = sessionKeyDescription(id);
  // Replaces the payload of a key already there with this description.
  const key_serial_t keyring = sessionKeyring();
  if (keyring <= 0) return;  // no usable keyring: the password it is
  key_serial_t serial = add_key("user", description.c_str(), payload.data(), payload.size(), keyring);
  if (serial < 0) return;  // over quota, or not allowed: the password it is
  // A key that cannot be narrowed to its possessor or given its timeout is
  // not left behind.
  if (keyctl_setperm(serial, kPermissions) != 0 || keyctl_set_timeout(serial, settings.timeoutSeconds) != 0)
    dropKey(serial);
#else
  (void)id;
  (void)dataKey;
#endif
}

void SessionKeyCache::forget(const KeychainId& id) {
#ifdef KELTO_HAVE_KEYUTILS
  key_serial_t serial = findKey(sessionKeyDescription(id));
  if (serial >= 0) dropKey(serial);
#else
  (void)id;
#endif
}

SessionCacheInfo SessionKeyCache::info(const KeychainId& id) const {
  const SessionCacheSettings settings = SessionCacheSettings::fromEnvironment();
  SessionCacheInfo info;
  info.timeoutSeconds = settings.timeoutSeconds;
  if (!settings.valid) {
    info.state = SessionCacheState::BadSetting;
    return info;
  }
  if (!settings.enabled || !enabledForKeychain_.load()) {
    info.state = SessionCacheState::Off;
    return info;
  }
#ifdef KELTO_HAVE_KEYUTILS
  if (keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0) < 0) {
    info.state = SessionCacheState::Unavailable;
    return info;
  }
  info.state = findKey(sessionKeyDescription(id)) >= 0 ? SessionCacheState::HoldsKey : SessionCacheState::Empty;
#else
  (void)id;
  info.state = SessionCacheState::Unavailable;
#endif
  return info;
}

}  // namespace kelto::platform::filestore
