// What every part of kelto-secret-service shares: an owning handle for GLib
// variants, the D-Bus names and object paths of the Secret Service, the limits
// a client's call must keep, the replies that carry an error, and the wiped
// buffers (platform/secure_bytes.h) its secrets are held in.
//
// The daemon runs on one thread, GLib's main loop: every D-Bus call, timer
// and child watch is dispatched there, so nothing here is locked.
#pragma once

#include <gio/gio.h>

#include <KeltoUtilities/KeltoExtensions.h>
#include "platform/secure_bytes.h"
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelto::provider {

// Secrets, passwords and keys: wiped when freed, also when a vector regrows.
using platform::SecureBytes;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

inline constexpr const char* kBusName = "org.freedesktop.secrets";
inline constexpr const char* kServicePath = "/org/freedesktop/secrets";
inline constexpr const char* kCollectionPrefix = "/org/freedesktop/secrets/collection/";
inline constexpr const char* kAliasPrefix = "/org/freedesktop/secrets/aliases/";
inline constexpr const char* kSessionPrefix = "/org/freedesktop/secrets/session/";
inline constexpr const char* kPromptPrefix = "/org/freedesktop/secrets/prompt/";

inline constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
inline constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
inline constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
inline constexpr const char* kSessionInterface = "org.freedesktop.Secret.Session";
inline constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";

// Error names clients test for.
inline constexpr const char* kErrorIsLocked = "org.freedesktop.Secret.Error.IsLocked";
inline constexpr const char* kErrorNoSession = "org.freedesktop.Secret.Error.NoSession";
inline constexpr const char* kErrorNoSuchObject = "org.freedesktop.Secret.Error.NoSuchObject";
inline constexpr const char* kErrorInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* kErrorNotSupported = "org.freedesktop.DBus.Error.NotSupported";
inline constexpr const char* kErrorAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr const char* kErrorLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";
inline constexpr const char* kErrorFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* kErrorUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";

// What one client may ask of the service (docs/secret-service-provider.md,
// "Limits"). Beyond them a call fails with LimitsExceeded or InvalidArgs and
// the service keeps nothing of it.
inline constexpr std::size_t kMaxSecretBytes = 1u << 20;         // one secret
inline constexpr std::size_t kMaxAttributes = 256;               // attributes of one item or search
inline constexpr std::size_t kMaxAttributeNameBytes = 255;       // one name (the keychain's limit)
inline constexpr std::size_t kMaxAttributeValueBytes = 64u << 10;  // one value
inline constexpr std::size_t kMaxLabelBytes = 4096;
inline constexpr std::size_t kMaxSessionsPerClient = 64;
inline constexpr std::size_t kMaxPromptsPerClient = 16;
inline constexpr std::size_t kMaxObjectsPerCall = 10000;  // paths of one Unlock, Lock or GetSecrets
inline constexpr std::size_t kMaxCollections = 256;
inline constexpr std::size_t kMaxSecretsBytesPerCall = 16u << 20;  // the secrets of one GetSecrets answer

// One method call of a client, answered once: through the bus when it came
// by the bus, or into the call itself when it was made in process
// (Service::call with no bus, as the provider's fuzz target makes them).
class Call {
 public:
  // A call from the bus: answers go back through `invocation`.
  Call(GDBusMethodInvocation* invocation, const gchar* sender) : invocation_(invocation), sender_(sender) {}
  // A call made in process on behalf of `sender`: answers stay here.
  explicit Call(const gchar* sender) : sender_(sender) {}
  ~Call() {
    if (value_ != nullptr) g_variant_unref(value_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GDBusMethodInvocation* invocation() const { return invocation_; }
  const gchar* sender() const { return sender_; }

  // The answer: `value` a tuple (null: no values; a floating one is taken),
  // or a D-Bus error.
  void returnValue(GVariant* value) {
    ++answers_;
    if (invocation_ != nullptr) {
      g_dbus_method_invocation_return_value(invocation_, value);
      return;
    }
    if (value == nullptr) value = g_variant_new_tuple(nullptr, 0);
    if (value_ != nullptr) g_variant_unref(value_);
    value_ = g_variant_ref_sink(value);
  }
  void returnError(const char* name, const std::string& message) {
    ++answers_;
    if (invocation_ != nullptr) {
      g_dbus_method_invocation_return_dbus_error(invocation_, name, message.c_str());
      return;
    }
    errorName_ = name;
    errorMessage_ = message;
  }

  // What an in-process call was answered: how many times, and the value or
  // the error (empty name) of the last answer.
  int answers() const { return answers_; }
  GVariant* value() const { return value_; }
  const std::string& errorName() const { return errorName_; }
  const std::string& errorMessage() const { return errorMessage_; }

 private:
  GDBusMethodInvocation* invocation_ = nullptr;
  const gchar* sender_ = nullptr;
  int answers_ = 0;
  GVariant* value_ = nullptr;
  std::string errorName_;
  std::string errorMessage_;
};

inline void replyError(Call* call, const char* name, const std::string& message) {
  call->returnError(name, message);
}

// A keychain status as a D-Bus error: locked, missing, or failed with the
// library's own words (which never hold a secret).
void replyStatus(Call* call, OSStatus status, std::string_view what);

// True when `text` is a valid element of an object path ([A-Za-z0-9_]+).
bool isPathElement(std::string_view text);

}  // namespace kelto::provider
