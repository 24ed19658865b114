// What the Secret Service calls are built from: the link to the process's one
// connection, bounded method calls that turn failures into statuses, the one
// helper that reads properties, and secrets encoded for the session. Private
// to platform/stores/secret_service/ (secret_service_dbus_*.cpp); the calls
// themselves are Connection's (secret_service_store_dbus.h).
#pragma once

#include "platform/stores/secret_service/secret_service_dbus_glib.h"
#include "platform/stores/secret_service/secret_service_store_dbus.h"
#include "platform/stores/secret_service/secret_service_session_crypto.h"
#include "base/thread_annotations.h"

#include <atomic>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kelto::platform::secret_service::dbus {

inline constexpr const char* kBusName = "org.freedesktop.secrets";
inline constexpr const char* kServicePath = "/org/freedesktop/secrets";
inline constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
inline constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
inline constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
inline constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// GNOME Keyring's calls that take a collection's password without a prompt.
inline constexpr const char* kKeyringInterface = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";
// The one session algorithm we accept: libsecret's encrypted session.
inline constexpr std::string_view kEncryptedAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

// ---- The connection (secret_service_dbus_connection.cpp) ----

// A caller's hold on the connection for one call: its own references.
struct Link {
  Object<GDBusConnection> bus;
  std::string session;                      // the session's object path
  std::shared_ptr<const SecureBytes> key;  // its AES key
  std::uint64_t generation = 0;
};

struct State {
  base::Mutex mutex;  // held while connecting: sessions are negotiated one at a time
  Object<GDBusConnection> bus GUARDED_BY(mutex);  // set once the session is open
  std::string session GUARDED_BY(mutex);
  std::shared_ptr<const SecureBytes> key GUARDED_BY(mutex);
  std::uint64_t generation GUARDED_BY(mutex) = 0;
  base::Mutex promptMutex;  // one prompt at a time
  // The bus the change watch is on (connect(): a filter and a match rule).
  GDBusConnection* watched GUARDED_BY(mutex) = nullptr;
  std::atomic<bool> watching{false};
  // The AddMatch call whose answer is still to come (its serial; 0: none),
  // and the connection it went out on.
  std::atomic<std::uint32_t> matchSerial{0};
  std::atomic<GDBusConnection*> matchBus{nullptr};
  // Changes seen: each signal of the service, each call of ours that may
  // change something, each new connection (changeCount()); and those of
  // them that may change a collection itself, which is all but an item's
  // signal (noteChange()).
  std::atomic<std::uint64_t> changes{0};
  std::atomic<std::uint64_t> collectionChanges{0};
  std::atomic<std::uint64_t> calls{0};  // method calls sent (callCount())
  // Set when the bus says org.freedesktop.secrets changed owner (the
  // service stopped or was restarted) since the session was opened: the
  // session is gone with its owner, so the next call connects anew.
  std::atomic<bool> ownerChanged{false};
};

State& state();
// Counts a change; `itemOnly` for an item's signal (created, changed,
// deleted), which leaves what was read of the collections current.
void noteChange(bool itemOnly = false);
// The connection, made first when there is none.
OSStatus acquire(Link* link);
// Forgets a connection whose service went away, so the next call makes a new one.
void dropLink(const Link& link);
// Keeps the reason of this thread's last failure (empty: none).
void recordError(std::string message);
// The words for a call the service did not answer in time: what, the limit
// and the setting that sets it.
std::string noAnswerWithin(const std::string& what, int timeoutMs, const char* setting);

// ---- Calls (secret_service_dbus_calls.cpp) ----

// Whether the service does not know the method or interface.
bool unsupported(const GError* e);
// Whether the call ran out of time (or was cancelled by its time limit).
bool timedOut(const GError* e);
// Turns a failed call into a status, keeping its reason.
OSStatus failure(const Link& link, GError* e, const char* what, OSStatus notFound);
// One bounded method call. `params` is consumed (floating references are sunk).
OSStatus call(const Link& link, const std::string& path, const char* interface, const char* method, GVariant* params,
              const char* replyType, Variant* reply, OSStatus notFound, int timeoutMs = 0);

// A read sent with others by readTogether: what to call, and its answer.
struct Read {
  std::string path;
  const char* interface;
  const char* method;
  GVariant* params;  // consumed
  const char* replyType;
  OSStatus notFound;
  OSStatus status = errSecIO;
  Variant reply;
};
// Sends the reads at once and waits for every answer (each bounded by the
// call timeout): one wait for the service instead of one per call. Each
// failure is turned into its status as call() does.
void readTogether(const Link& link, std::span<Read> reads);

// Properties of an object by name, as the service answered them.
using PropertyMap = std::map<std::string, Variant, std::less<>>;
// Reads properties (org.freedesktop.DBus.Properties): `names` one by one
// with Get, or, when empty, all of the interface's at once with GetAll.
OSStatus readProperties(const Link& link, const std::string& path, const char* interface,
                        std::initializer_list<const char*> names, PropertyMap* out, OSStatus notFound);
// A property of `properties` when it is there and of that type; else null.
GVariant* propertyOf(const PropertyMap& properties, std::string_view name, const GVariantType* type);
// Reads one property; `value` is null when the service answers another type.
OSStatus readProperty(const Link& link, const std::string& path, const char* interface, const char* name,
                      const GVariantType* type, Variant* value, OSStatus notFound);
OSStatus setProperty(const Link& link, const std::string& path, const char* interface, const char* name,
                     GVariant* value, OSStatus notFound);
// Attribute maps to and from their a{ss} form.
GVariant* attributesVariant(const AttributeMap& attributes);
void readAttributeMap(GVariant* dictionary, AttributeMap* out);

// ---- The encrypted session (secret_service_dbus_session.cpp) ----

// Opens the session on `bus` (one bounded call): its object path and AES key.
// errSecNotAvailable, with the reason kept, when the service offers no
// encrypted session or does not answer.
OSStatus openSession(GDBusConnection* bus, int timeoutMs, std::string* path, std::shared_ptr<const SecureBytes>* key);
// The exchange's own parts (secret_service_session_crypto.h).
using secret_service::deriveSessionKey;
using secret_service::sessionGroupPrime;
// The secret encrypted for the session, as (oayays) (a reference of the
// caller's); nullptr when it cannot be encrypted.
GVariant* encodeSecret(const Link& link, std::span<const std::uint8_t> secret);
// The secret of an (oayays) the service sent for this session, decrypted into
// wiped memory; errSecDecode when it is not one.
OSStatus decodeSecret(const Link& link, GVariant* encoded, SecureBytes* out);

// Runs a prompt the service asked for, bounded; the result (if any) lands in
// `result`. "/" means no prompt was needed.
OSStatus runPrompt(const Link& link, const std::string& prompt, Variant* result);
// The object a Create call made: named in its reply at once, or, where the
// reply names a prompt instead, in the prompt's result once it has run.
OSStatus madeNowOrAfterPrompt(const Link& link, const Variant& reply, std::string* path);
bool containsPath(GVariant* paths, const std::string& path);
// Deletes a collection or an item, then runs the prompt the service may ask for.
OSStatus deleteObject(const Link& link, const std::string& path, const char* interface, OSStatus notFound);
// One of GNOME Keyring's calls that take a collection's password without a
// prompt (`params` is consumed); errSecUnimplemented, with `unsupportedReason`
// kept, from a service without them. A collection that is gone answers
// errSecNoSuchKeychain.
OSStatus keyringCall(const Link& link, const char* method, GVariant* params, const char* unsupportedReason);

}  // namespace kelto::platform::secret_service::dbus
