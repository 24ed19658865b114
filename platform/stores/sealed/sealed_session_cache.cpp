// The session cache over libkeyutils. Built without it (KELTO_HAVE_KEYUTILS
// unset), the keyring is simply never available.
#include "platform/stores/sealed/sealed_session_cache.h"

#include <KeltoUtilities/KeltoExtensions.h>

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#ifdef KELTO_HAVE_KEYUTILS
#include <keyutils.h>
#endif

namespace kelto::platform::sealed {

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

// The keys live in a keyring of our own, linked into the session keyring.
// Reading a key needs two things of the kernel at once:
//   - possession: the key is reached through the process's session keyring,
//     so a process of another session (cron, another login) does not possess
//     it; the key gives read to its possessor only;
//   - the same user: our keyring lets only its owner search into it (the
//     possessor has no search there), so a process of another user that
//     inherited the session keyring (su without pam_keyinit, setpriv) cannot
//     reach the key through it, and does not possess it either.
// The kernel grants the union of the possessor's and the user's rights, so
// neither alone is enough: the key's read goes to the possessor, the
// keyring's search to the user.
constexpr char kKeyringName[] = "KeltoUtilities:session-cache";
constexpr key_perm_t kKeyringPermissions =
    KEY_POS_VIEW | KEY_POS_READ | KEY_POS_WRITE | KEY_POS_SETATTR | KEY_USR_VIEW | KEY_USR_SEARCH;
constexpr key_perm_t kKeyPermissions =
    KEY_POS_VIEW | KEY_POS_READ | KEY_POS_WRITE | KEY_POS_SEARCH | KEY_POS_SETATTR | KEY_USR_VIEW | KEY_USR_SEARCH;

// The keyring that the session keyring names for this process: its own, or,
// for a process started outside a login session (no session keyring of its
// own: cron, services, containers), the user's session keyring, which every
// such process of the user shares. Asked without creating anything: adding a
// key through KEY_SPEC_SESSION_KEYRING would otherwise give the process a new
// session keyring of its own, and the key would die with the process.
key_serial_t sessionKeyring() { return keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0); }

// The serials linked directly in a keyring (never those of keyrings linked
// into it: a search of the session keyring would also walk the user keyring).
std::vector<key_serial_t> linksOf(key_serial_t keyring) {
  void* buffer = nullptr;
  long size = keyctl_read_alloc(keyring, &buffer);
  std::vector<key_serial_t> links;
  if (size > 0 && buffer != nullptr) {
    const auto* serials = static_cast<const key_serial_t*>(buffer);
    links.assign(serials, serials + static_cast<std::size_t>(size) / sizeof(key_serial_t));
  }
  std::free(buffer);
  return links;
}

// What the kernel says of a key: "type;uid;gid;perm;description" (the
// description may hold ';').
struct Described {
  std::string type, uid, perm, description;
};

bool describe(key_serial_t serial, Described* out) {
  char* text = nullptr;
  if (keyctl_describe_alloc(serial, &text) < 0 || text == nullptr) return false;
  const std::string described(text);
  std::free(text);
  std::size_t cut[4];
  std::size_t at = 0;
  for (std::size_t& c : cut) {
    at = described.find(';', at);
    if (at == std::string::npos) return false;
    c = at++;
  }
  out->type = described.substr(0, cut[0]);
  out->uid = described.substr(cut[0] + 1, cut[1] - cut[0] - 1);
  out->perm = described.substr(cut[2] + 1, cut[3] - cut[2] - 1);
  out->description = described.substr(cut[3] + 1);
  return true;
}

// Whether the kernel describes the key as exactly this: type, owner (this
// process's user), permissions and description. A key another user or
// another program put there, or one whose permissions were widened, is not
// ours.
bool isOurs(const Described& key, const char* type, key_perm_t permissions, std::string_view description) {
  char expected[16];
  std::snprintf(expected, sizeof expected, "%08x", static_cast<unsigned>(permissions));
  return key.type == type && key.uid == std::to_string(geteuid()) && key.perm == expected &&
         key.description == description;
}

bool isOurs(key_serial_t serial, const char* type, key_perm_t permissions, std::string_view description) {
  Described key;
  return describe(serial, &key) && isOurs(key, type, permissions, description);
}

// Our keyring in the session keyring, or -1. With `create`, one is made when
// there is none; a keyring of that name that is not ours is then replaced
// (adding a keyring displaces a link of the same name).
key_serial_t ourKeyring(bool create) {
  const key_serial_t session = sessionKeyring();
  if (session <= 0) return -1;
  for (key_serial_t serial : linksOf(session))
    if (isOurs(serial, "keyring", kKeyringPermissions, kKeyringName)) return serial;
  if (!create) return -1;
  key_serial_t keyring = add_key("keyring", kKeyringName, nullptr, 0, session);
  if (keyring < 0) return -1;
  if (keyctl_setperm(keyring, kKeyringPermissions) != 0) {
    keyctl_unlink(keyring, session);
    return -1;
  }
  return keyring;
}

// The serial of the keychain's key in our keyring, or -1 (none, or no usable
// keyring: both mean "not cached").
key_serial_t findKey(key_serial_t keyring, const std::string& description) {
  if (keyring <= 0) return -1;
  for (key_serial_t serial : linksOf(keyring))
    if (isOurs(serial, "user", kKeyPermissions, description)) return serial;
  return -1;
}

void dropKey(key_serial_t serial, key_serial_t keyring) {
  keyctl_revoke(serial);
  keyctl_unlink(serial, keyring);
}

// Earlier versions kept the keys directly in the session keyring (possessor
// only, 0x2f000000). Such a key is never used; a lock still drops it, so it
// does not outlive the lock there.
constexpr key_perm_t kEarlierKeyPermissions =
    KEY_POS_VIEW | KEY_POS_READ | KEY_POS_WRITE | KEY_POS_SEARCH | KEY_POS_SETATTR;

void dropEarlierKeys(std::string_view description) {
  const key_serial_t session = sessionKeyring();
  if (session <= 0) return;
  for (key_serial_t serial : linksOf(session)) {
    Described key;
    if (!describe(serial, &key)) continue;
    const bool matches = description.empty() ? key.description.starts_with(kDescriptionPrefix)
                                             : key.description == description;
    if (matches && isOurs(key, "user", kEarlierKeyPermissions, key.description)) dropKey(serial, session);
  }
}

#endif

}  // namespace

SessionCacheSettings SessionCacheSettings::fromEnvironment() {
  SessionCacheSettings settings;
  if (const char* value = secure_getenv("KELTO_SESSION_CACHE"); value != nullptr && *value != '\0') {
    const std::string_view text(value);
    bool on = false, off = false;
    for (const char* word : {"1", "on", "yes", "true"}) on = on || equalsIgnoringCase(text, word);
    for (const char* word : {"0", "off", "no", "false"}) off = off || equalsIgnoringCase(text, word);
    if (off) settings.enabled = false;
    else if (!on) settings.valid = false;
  }
  if (const char* value = secure_getenv("KELTO_SESSION_CACHE_TIMEOUT"); value != nullptr && *value != '\0') {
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
  if (!settings.enabled || !enabledForKeychain_.load()) {
    forget(id);  // turned off: a key the session still holds goes too
    return false;
  }
  const std::string description = sessionKeyDescription(id);
  const key_serial_t keyring = ourKeyring(false);
  key_serial_t serial = findKey(keyring, description);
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
  if (!settings.enabled || !enabledForKeychain_.load()) {
    forget(id);
    return;
  }
  if (dataKey.size() != kKeySize) return;
  SecureBytes payload;
  payload.reserve(kPayloadSize);
  payload.insert(payload.end(), std::begin(kPayloadMagic), std::end(kPayloadMagic));
  payload.push_back(kPayloadVersion);
  payload.insert(payload.end(), id.begin(), id.end());
  payload.insert(payload.end(), dataKey.begin(), dataKey.end());
  const std::string description = sessionKeyDescription(id);
  const key_serial_t keyring = ourKeyring(true);
  if (keyring <= 0) return;  // no usable keyring: the password it is
  // Replaces the payload of a key already there with this description.
  key_serial_t serial = add_key("user", description.c_str(), payload.data(), payload.size(), keyring);
  if (serial < 0) return;  // over quota, or not allowed: the password it is
  // A key that cannot be given its permissions or its timeout is not left
  // behind.
  if (keyctl_setperm(serial, kKeyPermissions) != 0 || keyctl_set_timeout(serial, settings.timeoutSeconds) != 0)
    dropKey(serial, keyring);
#else
  (void)id;
  (void)dataKey;
#endif
}

void SessionKeyCache::forget(const KeychainId& id) {
#ifdef KELTO_HAVE_KEYUTILS
  const std::string description = sessionKeyDescription(id);
  const key_serial_t keyring = ourKeyring(false);
  key_serial_t serial = findKey(keyring, description);
  if (serial >= 0) dropKey(serial, keyring);
  dropEarlierKeys(description);
#else
  (void)id;
#endif
}

void SessionKeyCache::forgetAll() {
#ifdef KELTO_HAVE_KEYUTILS
  dropEarlierKeys({});
  const key_serial_t keyring = ourKeyring(false);
  if (keyring <= 0) return;
  for (key_serial_t serial : linksOf(keyring)) dropKey(serial, keyring);
#endif
}

SessionCacheInfo SessionKeyCache::info(const KeychainId& id) {
  const SessionCacheSettings settings = SessionCacheSettings::fromEnvironment();
  SessionCacheInfo info;
  info.timeoutSeconds = settings.timeoutSeconds;
  if (!settings.valid) {
    forget(id);
    info.state = SessionCacheState::BadSetting;
    return info;
  }
  if (!settings.enabled || !enabledForKeychain_.load()) {
    forget(id);  // turned off: a key the session still holds goes too
    info.state = SessionCacheState::Off;
    return info;
  }
#ifdef KELTO_HAVE_KEYUTILS
  if (keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0) < 0) {
    info.state = SessionCacheState::Unavailable;
    return info;
  }
  info.state = findKey(ourKeyring(false), sessionKeyDescription(id)) >= 0 ? SessionCacheState::HoldsKey
                                                                        : SessionCacheState::Empty;
#else
  (void)id;
  info.state = SessionCacheState::Unavailable;
#endif
  return info;
}

}  // namespace kelto::platform::sealed

namespace kelto {

OSStatus KeltoSessionCacheDropAll() {
  platform::sealed::SessionKeyCache::forgetAll();
  return errSecSuccess;
}

}  // namespace kelto
