// The process's one connection to the Secret Service, and the calls the store
// makes on it (org.freedesktop.Secret.* over the session bus).
//
// Every call goes over GIO's connection to the session bus, each with a
// timeout, so no call waits longer than the setting allows. The session is
// negotiated and secrets are encrypted and decrypted here, with OpenSSL
// (secret_service_dbus_session.cpp; encrypted only: a service that offers only
// the plain session is refused). A prompt (to unlock a collection,
// or a service that asks before it deletes) runs only when the setting allows
// prompts, and is dismissed when its time is up.
//
// Threads: every method may be called from any thread at once. The connection
// is made once for the process, under a lock, because the daemon cannot take
// sessions negotiated in parallel; it is made again after the service went
// away. Prompts run one at a time. The other calls go out in parallel (the bus
// connection is thread-safe).
//
// Statuses: no service, no bus, or no answer in time -> errSecNotAvailable; a
// locked object -> errSecInteractionNotAllowed; a wrong password ->
// errSecAuthFailed; an object that is gone -> errSecInvalidItemRef for items,
// errSecNoSuchKeychain for collections; anything else -> errSecIO. The reason
// of the last failure on the calling thread is kept for diagnostics
// (lastError()).
#pragma once

#include "platform/secure_bytes.h"

#include <KeltoUtilities/KeychainServices.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelto::platform::secret_service {

using AttributeMap = std::map<std::string, std::string>;

// Settings, read from the environment at each call:
//  KELTO_SECRET_SERVICE_TIMEOUT_MS         bound of one call (default 5000)
//  KELTO_SECRET_SERVICE_PROMPT=1           allow the service to prompt (unlock)
//  KELTO_SECRET_SERVICE_PROMPT_TIMEOUT_MS  bound of a prompt (default 60000)
struct Settings {
  int callTimeoutMs = 5000;
  bool promptAllowed = false;
  int promptTimeoutMs = 60000;
};
Settings currentSettings();

struct ItemProperties {
  bool locked = false;
  AttributeMap attributes;
  std::string label;
  std::uint64_t created = 0;   // seconds since 1970; 0 when the service does not say
  std::uint64_t modified = 0;
};

struct CollectionInfo {
  std::string path;
  std::string label;
};

// Why the last call on this thread failed, in words (empty after a success).
const std::string& lastError();

// D-Bus method calls this process has sent to the service and the bus (GIO's
// Hello at connecting aside), for tests and benchmarks that bound the calls of
// an operation.
std::uint64_t callCount();

// Numbers that move whenever the service may have changed something.
// `any`: a signal of the service (an item or a collection created, changed
// or deleted, a lock), a call of ours other than a read, a new connection.
// `collections`: the same but for the signals of items, which change no
// collection's lock. Empty while the connection does not watch the service's
// signals: then nothing read may be reused.
struct ChangeCount {
  std::uint64_t any = 0;
  std::uint64_t collections = 0;
};
std::optional<ChangeCount> changeCount();

class Connection {
 public:
  // The one connection of the process (never destroyed: used until exit).
  static Connection& instance();

  // Connects now if not yet connected; errSecNotAvailable when there is no
  // service (or only a plain session).
  OSStatus ensureConnected();

  // Collections. The default is the one the alias "default" names ("" if none).
  // With `locked`, also whether it is locked, read in the same wait (empty
  // when the service does not say).
  OSStatus readDefaultCollection(std::string* path, std::optional<bool>* locked = nullptr);
  OSStatus setDefaultCollection(const std::string& path);
  OSStatus listCollections(std::vector<CollectionInfo>* out);
  // Creates a collection with this label, locked by the password
  // (GNOME Keyring's own call, without prompt); a service without it asks its
  // user through a prompt, when prompts are allowed.
  OSStatus createCollection(const std::string& label, std::span<const std::uint8_t> password, std::string* path);
  OSStatus deleteCollection(const std::string& path);
  OSStatus collectionLocked(const std::string& path, bool* locked);
  OSStatus collectionItemCount(const std::string& path, std::uint32_t* count);
  // Whether it is locked and how many items it holds, in one call.
  OSStatus collectionState(const std::string& path, bool* locked, std::uint32_t* count);
  OSStatus lock(const std::string& collection);
  // Unlocks through the service's prompt (errSecInteractionNotAllowed when
  // prompts are not allowed, dismissed, or out of time).
  OSStatus unlockWithPrompt(const std::string& collection);
  // GNOME Keyring's unlock and change of password without prompt;
  // errSecUnimplemented on a service that lacks them.
  OSStatus unlockWithPassword(const std::string& collection, std::span<const std::uint8_t> password);
  OSStatus changePassword(const std::string& collection, std::span<const std::uint8_t> oldPassword,
                          std::span<const std::uint8_t> newPassword);

  // Items.
  OSStatus searchItems(const std::string& collection, const AttributeMap& match, std::vector<std::string>* paths);
  OSStatus itemProperties(const std::string& item, ItemProperties* out);
  // The item's attributes alone: one property, cheaper than all of them.
  OSStatus itemAttributes(const std::string& item, AttributeMap* out);
  OSStatus itemModified(const std::string& item, std::uint64_t* modified);
  OSStatus createItem(const std::string& collection, const std::string& label, const AttributeMap& attributes,
                      std::span<const std::uint8_t> secret, std::string* path);
  OSStatus getSecret(const std::string& item, SecureBytes* secret);
  // The secrets of many items in one call (the service's GetSecrets); an item
  // the service does not answer for (gone, locked) is left out.
  OSStatus getSecrets(const std::vector<std::string>& items, std::map<std::string, SecureBytes>* secrets);
  OSStatus setSecret(const std::string& item, std::span<const std::uint8_t> secret);
  OSStatus setAttributes(const std::string& item, const AttributeMap& attributes);
  OSStatus setLabel(const std::string& item, const std::string& label);
  OSStatus deleteItem(const std::string& item);

 private:
  Connection() = default;
};

}  // namespace kelto::platform::secret_service
