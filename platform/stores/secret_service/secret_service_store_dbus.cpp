// The Secret Service calls, over GDBus and libsecret. Every GLib object,
// variant, error and secret value here is held by an owning pointer, so each
// is released on every path.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include "platform/stores/secret_service/secret_service_store_dbus.h"

#include "base/thread_annotations.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace kelto::platform::secret_service {

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// GNOME Keyring's calls that take a collection's password without a prompt.
constexpr const char* kKeyringInterface = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";
// The one session algorithm we accept: libsecret's encrypted session.
constexpr std::string_view kEncryptedAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

// ---- Owning pointers -----------------------------------------------------------

struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectFree {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct ValueFree {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ContextFree {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
// Destroying comes before the unref because an attached source is also held by its context. With
// the unref alone it would stay attached and could still fire into the callback data of a scope
// that has ended.
struct SourceFree {
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
};
using Variant = std::unique_ptr<GVariant, VariantFree>;
using Error = std::unique_ptr<GError, ErrorFree>;
using Value = std::unique_ptr<SecretValue, ValueFree>;
using Context = std::unique_ptr<GMainContext, ContextFree>;
using Source = std::unique_ptr<GSource, SourceFree>;
template <class T>
using Object = std::unique_ptr<T, ObjectFree>;

// A GError out-parameter that lands in an owning pointer.
class ErrorSlot {
 public:
  GError** out() { return &error_; }
  // Leaves the slot empty again, so the same slot can be passed to the next GLib call, which
  // expects a null error on entry.
  Error take() { return Error(std::exchange(error_, nullptr)); }
  ~ErrorSlot() {
    if (error_ != nullptr) g_error_free(error_);
  }

 private:
  GError* error_ = nullptr;
};

// Makes a thread-default main context for the length of a scope, so the
// asynchronous steps and signals started in it are dispatched only here.
class ScopedContext {
 public:
  ScopedContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_.get()); }
  ~ScopedContext() {
    // Let sources that finished (cancelled calls, their callbacks) run out.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context_.get());
  }
  GMainContext* get() const { return context_.get(); }
  // Runs the context until `done` is true or the time is up; false on time up.
  template <class Done>
  bool runUntil(Done done, int timeoutMs) {
    bool expired = false;
    // The timer lives in the same context as the awaited work. The loop below blocks in
    // g_main_context_iteration, and without a source that is sure to fire it would sleep on when
    // no reply comes.
    Source timer(g_timeout_source_new(static_cast<guint>(timeoutMs)));
    g_source_set_callback(
        timer.get(),
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          // The timer fires once. SourceFree destroys it again later, which GLib allows as long as
          // a reference is held.
          return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(timer.get(), context_.get());
    while (!done() && !expired) g_main_context_iteration(context_.get(), TRUE);
    // The work may finish in the same iteration in which the timer fires; `done` is asked again so
    // that such a result counts as in time.
    return !expired || done();
  }

 private:
  Context context_;
};

// One text per thread, so calls running in parallel do not overwrite each other's reason.
thread_local std::string tlsLastError;

void recordError(std::string message) { tlsLastError = std::move(message); }

// Reads a number of milliseconds from the environment. Anything but a whole decimal number from 1
// to 3600000 gives the fallback: "500" is taken, while "500ms", "0", "-1" and an empty value are
// not. A number too large for long is clamped by strtol and then fails the upper limit, so the
// cast to int cannot overflow.
int settingMs(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value <= 0 || value > 3600 * 1000) return fallback;
  return static_cast<int>(value);
}

// Compares the D-Bus name of an error. A local error has no remote name, so `remote` is null and
// the answer is false; the returned string is ours to free.
bool isRemote(const GError* e, std::string_view name) {
  gchar* remote = g_dbus_error_get_remote_error(e);
  bool same = remote != nullptr && name == remote;
  g_free(remote);
  return same;
}

bool remoteStartsWith(const GError* e, std::string_view prefix) {
  gchar* remote = g_dbus_error_get_remote_error(e);
  bool match = remote != nullptr && std::string_view(remote).starts_with(prefix);
  g_free(remote);
  return match;
}

// Errors that say the service or the bus is not there (or no longer).
bool serviceGone(const GError* e) {
  if (e->domain == G_IO_ERROR)
    return e->code == G_IO_ERROR_CLOSED || e->code == G_IO_ERROR_NOT_CONNECTED ||
           e->code == G_IO_ERROR_CONNECTION_REFUSED || e->code == G_IO_ERROR_NOT_FOUND ||
           e->code == G_IO_ERROR_BROKEN_PIPE || e->code == G_IO_ERROR_CONNECTION_CLOSED;
  return isRemote(e, "org.freedesktop.DBus.Error.ServiceUnknown") ||
         isRemote(e, "org.freedesktop.DBus.Error.NameHasNoOwner") ||
         isRemote(e, "org.freedesktop.DBus.Error.NoServer") || isRemote(e, "org.freedesktop.DBus.Error.Disconnected") ||
         isRemote(e, "org.freedesktop.Secret.Error.NoSession") ||
         remoteStartsWith(e, "org.freedesktop.DBus.Error.Spawn");
}

bool timedOut(const GError* e) {
  return g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
         isRemote(e, "org.freedesktop.DBus.Error.NoReply") || isRemote(e, "org.freedesktop.DBus.Error.Timeout") ||
         isRemote(e, "org.freedesktop.DBus.Error.TimedOut");
}

// UnknownMethod is included because a call to an object path that is no longer exported can be
// answered with it. The same name also means that a method is not offered, so callers trying an
// optional method must ask unsupported() before they hand the error to failure().
bool unknownObject(const GError* e) {
  return isRemote(e, "org.freedesktop.Secret.Error.NoSuchObject") ||
         isRemote(e, "org.freedesktop.DBus.Error.UnknownObject") ||
         isRemote(e, "org.freedesktop.DBus.Error.UnknownMethod");
}

// Tells that the service lacks an optional interface or method, here the GNOME Keyring calls that
// take a password. The callers then use another way or answer errSecUnimplemented.
bool unsupported(const GError* e) {
  return isRemote(e, "org.freedesktop.DBus.Error.UnknownMethod") ||
         isRemote(e, "org.freedesktop.DBus.Error.UnknownInterface") ||
         isRemote(e, "org.freedesktop.DBus.Error.NotSupported");
}

// The error's text without the "GDBus.Error:NAME:" head.
std::string messageOf(GError* e) {
  // This changes the error in place. For errors GLib has no code for, the remote name is kept only
  // in that head, so isRemote() and the tests built on it must run before this.
  g_dbus_error_strip_remote_error(e);
  return e->message;
}

// ---- The connection state ---------------------------------------------------------

struct Link {
  // One call's own references to the connection. They keep the bus and service objects alive for
  // the length of the call even if another thread drops the shared connection meanwhile, and the
  // session path is copied together with the service it belongs to.
  Object<GDBusConnection> bus;
  Object<SecretService> service;
  std::string session;
  std::uint64_t generation = 0;
};

// The shared connection: bus, service and session are set together by connect() and cleared
// together by dropLink(), so a non-null service means that all of them are usable. `generation`
// counts the connections made and is not reset on a drop. promptMutex may be held while `mutex` is
// taken, since a failing call inside a prompt can reach dropLink(); never take them the other way
// round.
struct State {
  base::Mutex mutex;  // held while connecting: sessions are negotiated one at a time
  Object<GDBusConnection> bus GUARDED_BY(mutex);
  Object<SecretService> service GUARDED_BY(mutex);
  std::string session GUARDED_BY(mutex);
  std::uint64_t generation GUARDED_BY(mutex) = 0;
  base::Mutex cryptoMutex;  // encoding and decoding on the one session
  base::Mutex promptMutex;  // one prompt at a time
};

State& state() {
  // Static destructors would otherwise run while another thread may still be inside a call.
  static auto* s = new State;  // never destroyed: used until exit
  return *s;
}

// Connects to the bus and the service, both bounded by the call timeout.
OSStatus connect(State& s, int timeoutMs) REQUIRES(s.mutex) {
  // Declared before the context, so they outlive the last callbacks it runs.
  struct Pending {
    // Holds a reference once the callback has run. A null result is how the loops below see that
    // the step is still pending.
    GAsyncResult* result = nullptr;
  } busPending, servicePending;
  ScopedContext context;
  Object<GCancellable> cancel(g_cancellable_new());

  // GLib keeps the result for the callback alone, so a reference is taken for the finish call made
  // later, outside the callback.
  auto store = [](GObject*, GAsyncResult* result, gpointer data) {
    static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
  };
  auto cancelLater = [&](bool finished) {
    if (!finished) g_cancellable_cancel(cancel.get());
  };

  // ScopedContext is the thread default at this point, which is why the callback is delivered to
  // the loop below and not to a main loop of the host program.
  g_bus_get(G_BUS_TYPE_SESSION, cancel.get(), store, &busPending);
  bool inTime = context.runUntil([&] { return busPending.result != nullptr; }, timeoutMs);
  cancelLater(inTime);
  // After a cancel the callback still has to arrive, normally with a cancelled error, and this
  // second run collects it. When the first run was in time it returns at once. A step can
  // therefore take up to twice the timeout.
  context.runUntil([&] { return busPending.result != nullptr; }, timeoutMs);
  if (busPending.result == nullptr) {
    recordError("the session bus did not answer in time");
    return errSecNotAvailable;
  }
  Object<GAsyncResult> busResult(busPending.result);
  ErrorSlot error;
  Object<GDBusConnection> bus(g_bus_get_finish(busResult.get(), error.out()));
  if (!bus) {
    Error e = error.take();
    recordError(std::string("no session bus: ") + e->message);
    return errSecNotAvailable;
  }
  // The library must never end its host process when the bus goes away.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

  // OPEN_SESSION makes libsecret negotiate the session as part of this step, so the algorithm and
  // the session path can be read right after it.
  secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancel.get(), store, &servicePending);
  inTime = context.runUntil([&] { return servicePending.result != nullptr; }, timeoutMs);
  cancelLater(inTime);
  context.runUntil([&] { return servicePending.result != nullptr; }, timeoutMs);
  if (servicePending.result == nullptr) {
    recordError("the Secret Service did not answer in time");
    return errSecNotAvailable;
  }
  Object<GAsyncResult> serviceResult(servicePending.result);
  Object<SecretService> service(secret_service_get_finish(serviceResult.get(), error.out()));
  if (!service) {
    Error e = error.take();
    recordError(std::string("no Secret Service on the session bus: ") + e->message);
    // libsecret keeps a shared default service object; dropping it here makes the next attempt
    // start anew.
    secret_service_disconnect();
    return errSecNotAvailable;
  }
  const char* algorithms = secret_service_get_session_algorithms(service.get());
  const char* session = secret_service_get_session_dbus_path(service.get());
  // The algorithm must equal the accepted one exactly. A service that fell back to an unencrypted
  // session is refused here, before a secret has been sent.
  if (algorithms == nullptr || session == nullptr || kEncryptedAlgorithm != algorithms) {
    // Secrets must never cross the bus in the clear.
    recordError("the Secret Service offers no encrypted session");
    secret_service_disconnect();
    return errSecNotAvailable;
  }
  // Takes the connection the service proxy itself talks over, because the session was negotiated
  // there and must be used from there.
  s.bus.reset(G_DBUS_CONNECTION(g_object_ref(g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get())))));
  g_dbus_connection_set_exit_on_close(s.bus.get(), FALSE);
  s.service = std::move(service);
  s.session = session;
  // The first connection gets generation 1. dropLink() compares this number to tell a dead
  // connection from its replacement.
  ++s.generation;
  return errSecSuccess;
}

// Hands out the shared connection, making it first if there is none. The mutex is held while
// connecting, so threads that arrive together wait and then share the one result. It is released
// before the caller makes its D-Bus call, so calls run in parallel. A failed connect stores
// nothing, and the next call tries again.
OSStatus acquire(Link* link) {
  State& s = state();
  base::MutexLock lock(s.mutex);
  if (!s.service) {
    if (OSStatus status = connect(s, currentSettings().callTimeoutMs); status != errSecSuccess) return status;
  }
  link->bus.reset(G_DBUS_CONNECTION(g_object_ref(s.bus.get())));
  link->service.reset(SECRET_SERVICE(g_object_ref(s.service.get())));
  link->session = s.session;
  link->generation = s.generation;
  return errSecSuccess;
}

// Forgets a connection whose service went away, so the next call makes a new one.
void dropLink(const Link& link) {
  State& s = state();
  base::MutexLock lock(s.mutex);
  // A slow call may fail on connection 3 after another thread has already replaced it by 4. The
  // numbers then differ and the new connection stays.
  if (s.generation != link.generation || !s.service) return;
  s.service.reset();
  s.bus.reset();
  s.session.clear();
  // Without this libsecret would hand the dead service object out again at the next connect.
  secret_service_disconnect();
}

// Turns a failed call into a status, keeping its reason.
OSStatus failure(const Link& link, GError* e, const char* what, OSStatus notFound) {
  // The tests run from the broadest cause to the narrowest, and an error none of them knows stays
  // errSecIO. A time-out keeps the connection, since the service may only be slow; a service that
  // is gone drops it, so that the next call reconnects. `notFound` is the caller's word for a
  // missing object, a keychain in one call and an item in another.
  OSStatus status = errSecIO;
  if (timedOut(e)) {
    status = errSecNotAvailable;
  } else if (serviceGone(e)) {
    status = errSecNotAvailable;
    dropLink(link);
  } else if (isRemote(e, "org.freedesktop.Secret.Error.IsLocked")) {
    status = errSecInteractionNotAllowed;
  } else if (unknownObject(e)) {
    status = notFound;
  } else if (isRemote(e, "org.gnome.keyring.Error.Denied") || isRemote(e, "org.freedesktop.DBus.Error.AccessDenied")) {
    status = errSecAuthFailed;
  } else if (isRemote(e, "org.freedesktop.DBus.Error.InvalidArgs")) {
    status = errSecParam;
  }
  // Kept last, because messageOf() strips the remote name the tests above rely on.
  recordError(std::string(what) + ": " + messageOf(e));
  return status;
}

// One bounded method call. `params` is consumed (floating references are sunk).
OSStatus call(const Link& link, const std::string& path, const char* interface, const char* method, GVariant* params,
              const char* replyType, Variant* reply, OSStatus notFound, int timeoutMs = 0) {
  // 0 stands for the configured timeout. The environment is read at each call, so a changed
  // setting holds from the next call on.
  if (timeoutMs == 0) timeoutMs = currentSettings().callTimeoutMs;
  ErrorSlot error;
  GVariant* result = g_dbus_connection_call_sync(link.bus.get(), kBusName, path.c_str(), interface, method, params,
                                                 replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, error.out());
  if (result == nullptr) {
    Error e = error.take();
    return failure(link, e.get(), method, notFound);
  }
  // Owned at once, so the reply is released even when the caller passes no `reply`.
  Variant owned(result);
  if (reply != nullptr) *reply = std::move(owned);
  // A success clears this thread's last error. Code that makes a clean-up call and wants its own
  // reason to remain must therefore record it after that call.
  recordError({});
  return errSecSuccess;
}

OSStatus getProperty(const Link& link, const std::string& path, const char* interface, const char* name,
                     Variant* value, OSStatus notFound) {
  // Properties.Get wraps each value in a variant. This unwraps one level and hands the caller its
  // own reference; the caller still has to check the inner type, because "(v)" says nothing about
  // it.
  Variant reply;
  OSStatus status = call(link, path, kPropertiesInterface, "Get", g_variant_new("(ss)", interface, name), "(v)",
                         &reply, notFound);
  if (status != errSecSuccess) return status;
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  value->reset(inner);
  return errSecSuccess;
}

OSStatus setProperty(const Link& link, const std::string& path, const char* interface, const char* name,
                     GVariant* value, OSStatus notFound) {
  // The "v" in the format boxes `value` and sinks it if it is floating, so callers pass a freshly
  // made variant and do not release it.
  return call(link, path, kPropertiesInterface, "Set", g_variant_new("(ssv)", interface, name, value), nullptr,
              nullptr, notFound);
}

// Returns a floating variant, which the message it is put into takes over. An empty map gives a
// valid empty dictionary.
GVariant* attributesVariant(const AttributeMap& attributes) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [name, value] : attributes) g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
  return g_variant_builder_end(&builder);
}

// Text secrets are marked text/plain so other clients read them as passwords;
// any other bytes travel as they are, marked as binary.
const char* contentTypeOf(std::span<const std::uint8_t> secret) {
  for (std::uint8_t c : secret)
    if (c == 0) return "application/octet-stream";
  return g_utf8_validate(reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()), nullptr)
             ? "text/plain"
             : "application/octet-stream";
}

// The secret encrypted for the session, as (oayays); nullptr when libsecret
// cannot encode it.
GVariant* encodeSecret(const Link& link, std::span<const std::uint8_t> secret) {
  // Returns a reference the caller must release; the callers put it in a Variant. As it is not
  // floating, the "@(oayays)" places in the messages take their own reference and leave the
  // caller's intact.
  State& s = state();
  base::MutexLock lock(s.cryptoMutex);
  // An empty span may have a null data pointer. An empty secret is valid, so libsecret gets a real
  // address with length 0.
  static const gchar kEmpty[1] = {0};
  const gchar* data = secret.empty() ? kEmpty : reinterpret_cast<const gchar*>(secret.data());
  Value value(secret_value_new(data, static_cast<gssize>(secret.size()), contentTypeOf(secret)));
  GVariant* encoded = secret_service_encode_dbus_secret(link.service.get(), value.get());
  if (encoded != nullptr) g_variant_ref_sink(encoded);
  return encoded;
}

OSStatus decodeSecret(const Link& link, GVariant* encoded, SecureBytes* out) {
  State& s = state();
  // Serves the same session state as encodeSecret(), hence the same mutex. It is held for the
  // decryption only, not for the D-Bus call that fetched the bytes.
  base::MutexLock lock(s.cryptoMutex);
  Value value(secret_service_decode_dbus_secret(link.service.get(), encoded));
  // A null value means that the bytes do not fit this session's key or are malformed. That is told
  // apart from an I/O error as errSecDecode.
  if (!value) {
    recordError("the secret could not be decrypted for this session");
    return errSecDecode;
  }
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  // Copied by length, not as a C string, because a binary secret may hold zero bytes. The copy
  // goes into the caller's SecureBytes without a plain std::string in between.
  out->assign(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
  return errSecSuccess;  // `value` is wiped and freed by libsecret here
}

// Runs a prompt the service asked for, bounded; the result (if any) lands in
// `result`. "/" means no prompt was needed.
OSStatus runPrompt(const Link& link, const std::string& prompt, Variant* result) {
  // Success here leaves `result` untouched. A caller for whom "no prompt" is no proof of success
  // has to look at the result or test for "/" itself.
  if (prompt.empty() || prompt == "/") return errSecSuccess;
  const Settings settings = currentSettings();
  if (!settings.promptAllowed) {
    // Tells the service that the prompt will not be used. The status is ignored, as the answer is
    // a refusal either way, and the reason is recorded afterwards because a successful call clears
    // it.
    call(link, prompt, kPromptInterface, "Dismiss", nullptr, nullptr, nullptr, errSecSuccess);
    recordError("the Secret Service wants to prompt, and prompts are not allowed (KELTO_SECRET_SERVICE_PROMPT=1)");
    return errSecInteractionNotAllowed;
  }
  State& s = state();
  // Threads whose operations need a prompt wait here until the current one has completed or timed
  // out, so a wait can last as long as another thread's prompt.
  base::MutexLock lock(s.promptMutex);
  struct Outcome {
    bool done = false;
    bool dismissed = false;
    GVariant* result = nullptr;
  } outcome;  // declared before the context, which it outlives
  ScopedContext context;
  auto onCompleted = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer data) {
    auto* o = static_cast<Outcome*>(data);
    // Later signals are ignored once one has been taken; a second one would overwrite `result` and
    // lose the reference held there.
    if (o->done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(bv)"))) return;
    gboolean dismissed = FALSE;
    g_variant_get(params, "(bv)", &dismissed, &o->result);
    o->dismissed = dismissed;
    o->done = true;
  };
  // Subscribed before Prompt is called, since Completed could otherwise be emitted before anyone
  // listens. The signal goes to the thread-default context, the one runUntil() turns below, so
  // `outcome` is touched on this thread only.
  guint subscription = g_dbus_connection_signal_subscribe(link.bus.get(), nullptr, kPromptInterface, "Completed",
                                                          prompt.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          onCompleted, &outcome, nullptr);
  OSStatus status = call(link, prompt, kPromptInterface, "Prompt", g_variant_new("(s)", ""), nullptr, nullptr,
                         errSecInteractionNotAllowed);
  if (status == errSecSuccess) {
    // The wait uses the prompt's own, separate timeout, because a person has to answer. Time up
    // and a dismissal both end as errSecInteractionNotAllowed, with different texts in
    // lastError().
    bool inTime = context.runUntil([&] { return outcome.done; }, settings.promptTimeoutMs);
    if (!inTime) {
      // Asks the service to take down the dialog nobody answered. As above, the reason is recorded
      // after this call so that it is not cleared.
      call(link, prompt, kPromptInterface, "Dismiss", nullptr, nullptr, nullptr, errSecSuccess);
      recordError("the Secret Service prompt did not complete in time");
      status = errSecInteractionNotAllowed;
    } else if (outcome.dismissed) {
      recordError("the Secret Service prompt was dismissed");
      status = errSecInteractionNotAllowed;
    }
  }
  g_dbus_connection_signal_unsubscribe(link.bus.get(), subscription);
  // Takes the reference "(bv)" handed out, so it is released on the failing paths too and when the
  // caller wants no result.
  Variant owned(outcome.result);
  if (status == errSecSuccess && result != nullptr) *result = std::move(owned);
  return status;
}

// Empty for a null variant or one of another type. A prompt's result is whatever the service chose
// to send, so its type is tested before it is read.
std::string objectPathOf(GVariant* v) {
  if (v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) return g_variant_get_string(v, nullptr);
  return {};
}

// The object a Create call made: named in its reply at once, or, where the
// reply names a prompt instead, in the prompt's result once it has run.
OSStatus madeNowOrAfterPrompt(const Link& link, const Variant& reply, std::string* path) {
  // "&o" borrows: both strings point into `reply` and are valid only while it lives.
  const gchar* made = nullptr;
  const gchar* prompt = nullptr;
  g_variant_get(reply.get(), "(&o&o)", &made, &prompt);
  if (std::strcmp(made, "/") != 0) {
    *path = made;
    return errSecSuccess;
  }
  Variant result;
  if (OSStatus s = runPrompt(link, prompt, &result); s != errSecSuccess) return s;
  *path = objectPathOf(result.get());
  // A service that names neither an object nor a prompt arrives here with an empty path, since
  // runPrompt() accepts "/" without giving a result. That is reported as errSecIO, not as a
  // success without an object.
  return path->empty() ? errSecIO : errSecSuccess;
}

// Expects an array of object paths; callers that got the variant from a prompt check its type
// first.
bool containsPath(GVariant* paths, const std::string& path) {
  GVariantIter iter;
  g_variant_iter_init(&iter, paths);
  const gchar* p = nullptr;
  while (g_variant_iter_next(&iter, "&o", &p))
    if (path == p) return true;
  return false;
}

}  // namespace

// ---- Settings and diagnostics ------------------------------------------------------

Settings currentSettings() {
  // Starts from the defaults of Settings and replaces those the environment sets properly. Prompts
  // are allowed by the exact value "1" alone; "true" or "yes" leave them off.
  Settings s;
  s.callTimeoutMs = settingMs("KELTO_SECRET_SERVICE_TIMEOUT_MS", s.callTimeoutMs);
  s.promptTimeoutMs = settingMs("KELTO_SECRET_SERVICE_PROMPT_TIMEOUT_MS", s.promptTimeoutMs);
  const char* prompt = std::getenv("KELTO_SECRET_SERVICE_PROMPT");
  s.promptAllowed = prompt != nullptr && std::strcmp(prompt, "1") == 0;
  return s;
}

// The reference is to the calling thread's own text, and the next call on that thread may change
// it. Copy it to keep it.
const std::string& lastError() { return tlsLastError; }

Connection& Connection::instance() {
  static auto* connection = new Connection;  // never destroyed: used until exit
  return *connection;
}

// Connects if need be and drops the link again at once; the shared connection stays for the calls
// that follow.
OSStatus Connection::ensureConnected() {
  Link link;
  return acquire(&link);
}

// ---- Collections -------------------------------------------------------------------

OSStatus Connection::readDefaultCollection(std::string* path) {
  path->clear();
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant reply;
  OSStatus status = call(link, kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"), "(o)",
                         &reply, errSecNoSuchKeychain);
  if (status != errSecSuccess) return status;
  const gchar* p = nullptr;
  g_variant_get(reply.get(), "(&o)", &p);
  // The service answers "/" when the alias names nothing. That is a success with an empty path, so
  // callers must test the path as well as the status.
  if (std::strcmp(p, "/") != 0) *path = p;
  return errSecSuccess;
}

OSStatus Connection::setDefaultCollection(const std::string& path) {
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  return call(link, kServicePath, kServiceInterface, "SetAlias", g_variant_new("(so)", "default", path.c_str()),
              nullptr, nullptr, errSecNoSuchKeychain);
}

OSStatus Connection::listCollections(std::vector<CollectionInfo>* out) {
  // Reads the list of paths first and then each label with a call of its own, so N collections
  // cost N + 1 calls. On an error `out` may already hold the collections read so far.
  out->clear();
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant paths;
  if (OSStatus status = getProperty(link, kServicePath, kServiceInterface, "Collections", &paths, errSecNotAvailable);
      status != errSecSuccess)
    return status;
  if (!g_variant_is_of_type(paths.get(), G_VARIANT_TYPE("ao"))) return errSecIO;
  GVariantIter iter;
  g_variant_iter_init(&iter, paths.get());
  const gchar* p = nullptr;
  while (g_variant_iter_next(&iter, "&o", &p)) {
    Variant label;
    OSStatus status = getProperty(link, p, kCollectionInterface, "Label", &label, errSecNoSuchKeychain);
    // The list and the labels are not read in one step; a collection that vanished in between is
    // left out and does not fail the whole listing.
    if (status == errSecNoSuchKeychain) continue;  // deleted meanwhile
    if (status != errSecSuccess) return status;
    if (!g_variant_is_of_type(label.get(), G_VARIANT_TYPE_STRING)) continue;
    out->push_back({p, g_variant_get_string(label.get(), nullptr)});
  }
  return errSecSuccess;
}

// Tries GNOME Keyring's call first, which takes the password encrypted and needs no dialog. Where
// the service does not know it, the standard CreateCollection is used; the given password is then
// not sent, and the user may be asked through a prompt, which must be allowed by the settings.
OSStatus Connection::createCollection(const std::string& label, std::span<const std::uint8_t> password,
                                      std::string* path) {
  path->clear();
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant master(encodeSecret(link, password));
  if (!master) return errSecIO;
  // Built anew for each message, because a floating variant is consumed by the message it goes
  // into and the fallback below needs a second one.
  auto properties = [&] {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string(label.c_str()));
    return g_variant_builder_end(&builder);
  };
  Variant reply;
  ErrorSlot error;
  // Called directly instead of through call(), since the raw error is needed below to see whether
  // the method exists at all; call() would already have turned it into a status.
  GVariant* result = g_dbus_connection_call_sync(
      link.bus.get(), kBusName, kServicePath, kKeyringInterface, "CreateWithMasterPassword",
      g_variant_new("(@a{sv}@(oayays))", properties(), master.get()), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
      currentSettings().callTimeoutMs, nullptr, error.out());
  if (result != nullptr) {
    reply.reset(result);
    const gchar* p = nullptr;
    g_variant_get(reply.get(), "(&o)", &p);
    *path = p;
    recordError({});
    return errSecSuccess;
  }
  Error e = error.take();
  // Only a missing method leads on to the standard call. A real refusal is reported as it is and
  // does not open a dialog.
  if (!unsupported(e.get())) return failure(link, e.get(), "CreateWithMasterPassword", errSecNotAvailable);
  // Another service: it asks its user for the password.
  OSStatus status = call(link, kServicePath, kServiceInterface, "CreateCollection",
                         g_variant_new("(@a{sv}s)", properties(), ""), "(oo)", &reply, errSecNotAvailable);
  if (status != errSecSuccess) return status;
  return madeNowOrAfterPrompt(link, reply, path);
}

// The reply is a prompt path, or "/" when the deletion is already done. Where a prompt is named,
// the collection goes only once that prompt has completed, so its outcome is the outcome of the
// deletion.
OSStatus Connection::deleteCollection(const std::string& path) {
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant reply;
  OSStatus status = call(link, path, kCollectionInterface, "Delete", nullptr, "(o)", &reply, errSecNoSuchKeychain);
  if (status != errSecSuccess) return status;
  const gchar* prompt = nullptr;
  g_variant_get(reply.get(), "(&o)", &prompt);
  return runPrompt(link, prompt, nullptr);
}

// Sets `locked` to true before anything can fail, so a caller that overlooks the status takes the
// collection for locked.
OSStatus Connection::collectionLocked(const std::string& path, bool* locked) {
  *locked = true;
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant value;
  if (OSStatus status = getProperty(link, path, kCollectionInterface, "Locked", &value, errSecNoSuchKeychain);
      status != errSecSuccess)
    return status;
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return errSecIO;
  *locked = g_variant_get_boolean(value.get());
  return errSecSuccess;
}

// Counts the item paths in the Items property without reading the items. On failure the count is
// 0, which the status alone tells apart from an empty collection.
OSStatus Connection::collectionItemCount(const std::string& path, std::uint32_t* count) {
  *count = 0;
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant value;
  if (OSStatus status = getProperty(link, path, kCollectionInterface, "Items", &value, errSecNoSuchKeychain);
      status != errSecSuccess)
    return status;
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE("ao"))) return errSecIO;
  *count = static_cast<std::uint32_t>(g_variant_n_children(value.get()));
  return errSecSuccess;
}

OSStatus Connection::lock(const std::string& collection) {
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  // "^ao" reads a null-terminated array of C strings, so the closing nullptr is required.
  const gchar* objects[] = {collection.c_str(), nullptr};
  Variant reply;
  OSStatus status =
      call(link, kServicePath, kServiceInterface, "Lock", g_variant_new("(^ao)", objects), "(aoo)", &reply,
           errSecNoSuchKeychain);
  if (status != errSecSuccess) return status;
  GVariant* done = g_variant_get_child_value(reply.get(), 0);
  Variant owned(done);
  if (containsPath(done, collection)) return errSecSuccess;
  const gchar* prompt = nullptr;
  g_variant_get_child(reply.get(), 1, "&o", &prompt);
  return runPrompt(link, prompt, nullptr);
}

// Unlock answers with the objects it unlocked without asking, or that were open already, and a
// prompt path for the rest. Success is reported only after the collection was seen in one of the
// two lists or found open by a fresh look.
OSStatus Connection::unlockWithPrompt(const std::string& collection) {
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  const gchar* objects[] = {collection.c_str(), nullptr};
  Variant reply;
  OSStatus status = call(link, kServicePath, kServiceInterface, "Unlock", g_variant_new("(^ao)", objects), "(aoo)",
                         &reply, errSecNoSuchKeychain);
  if (status != errSecSuccess) return status;
  Variant done(g_variant_get_child_value(reply.get(), 0));
  if (containsPath(done.get(), collection)) return errSecSuccess;
  const gchar* prompt = nullptr;
  g_variant_get_child(reply.get(), 1, "&o", &prompt);
  // Tested here because runPrompt() takes "/" as success, while at this point the collection is
  // known not to be in the unlocked list.
  if (std::strcmp(prompt, "/") == 0) {
    recordError("the Secret Service did not unlock the collection");
    return errSecInteractionNotAllowed;
  }
  Variant unlocked;
  if (OSStatus s = runPrompt(link, prompt, &unlocked); s != errSecSuccess) return s;
  if (unlocked && g_variant_is_of_type(unlocked.get(), G_VARIANT_TYPE("ao")) &&
      containsPath(unlocked.get(), collection))
    return errSecSuccess;
  // The prompt completed but its result did not name the collection, or had another form. The
  // property is then asked, which also covers a collection another client has just unlocked.
  bool locked = true;
  if (OSStatus s = collectionLocked(collection, &locked); s != errSecSuccess) return s;
  return locked ? errSecInteractionNotAllowed : errSecSuccess;
}

// The password goes out encrypted for the session, like an item's secret, and no dialog is shown.
// A wrong password normally comes back as a denied error, which failure() turns into
// errSecAuthFailed.
OSStatus Connection::unlockWithPassword(const std::string& collection, std::span<const std::uint8_t> password) {
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant master(encodeSecret(link, password));
  if (!master) return errSecIO;
  ErrorSlot error;
  GVariant* result = g_dbus_connection_call_sync(
      link.bus.get(), kBusName, kServicePath, kKeyringInterface, "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", collection.c_str(), master.get()), nullptr, G_DBUS_CALL_FLAGS_NONE,
      currentSettings().callTimeoutMs, nullptr, error.out());
  if (result != nullptr) {
    // The reply carries nothing that is needed; it is only released.
    g_variant_unref(result);
    recordError({});
    return errSecSuccess;
  }
  Error e = error.take();
  // Asked before failure(), where UnknownMethod would count as a missing object and be reported as
  // errSecNoSuchKeychain.
  if (unsupported(e.get())) {
    recordError("this Secret Service cannot unlock with a password; unlock it through its own prompt");
    return errSecUnimplemented;
  }
  return failure(link, e.get(), "UnlockWithMasterPassword", errSecNoSuchKeychain);
}

// Sends the old and the new password in one call, each encrypted by its own encodeSecret(), so the
// service checks the one and sets the other in a single step. A service without this call gives
// errSecUnimplemented, and the password stays as it was.
OSStatus Connection::changePassword(const std::string& collection, std::span<const std::uint8_t> oldPassword,
                                    std::span<const std::uint8_t> newPassword) {
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant original(encodeSecret(link, oldPassword));
  Variant master(encodeSecret(link, newPassword));
  if (!original || !master) return errSecIO;
  ErrorSlot error;
  GVariant* result = g_dbus_connection_call_sync(
      link.bus.get(), kBusName, kServicePath, kKeyringInterface, "ChangeWithMasterPassword",
      g_variant_new("(o@(oayays)@(oayays))", collection.c_str(), original.get(), master.get()), nullptr,
      G_DBUS_CALL_FLAGS_NONE, currentSettings().callTimeoutMs, nullptr, error.out());
  if (result != nullptr) {
    g_variant_unref(result);
    recordError({});
    return errSecSuccess;
  }
  Error e = error.take();
  if (unsupported(e.get())) {
    recordError("this Secret Service cannot change a password without its own prompt");
    return errSecUnimplemented;
  }
  return failure(link, e.get(), "ChangeWithMasterPassword", errSecNoSuchKeychain);
}

// ---- Items ---------------------------------------------------------------------------

OSStatus Connection::searchItems(const std::string& collection, const AttributeMap& match,
                                 std::vector<std::string>* paths) {
  // Asks one collection, not the whole service, so items of other collections are not found. The
  // paths come in the service's order; sorting by id is up to the caller. No match is a success
  // with an empty list.
  paths->clear();
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant reply;
  OSStatus status = call(link, collection, kCollectionInterface, "SearchItems",
                         g_variant_new("(@a{ss})", attributesVariant(match)), "(ao)", &reply, errSecNoSuchKeychain);
  if (status != errSecSuccess) return status;
  // g_variant_get_child_value returns a new reference, which `found` releases. The "&o" strings
  // borrow from it and are copied into `paths` while it is alive.
  Variant found(g_variant_get_child_value(reply.get(), 0));
  GVariantIter iter;
  g_variant_iter_init(&iter, found.get());
  const gchar* p = nullptr;
  while (g_variant_iter_next(&iter, "&o", &p)) paths->emplace_back(p);
  return errSecSuccess;
}

// One GetAll in place of a call per property. A property that is missing or has an unexpected type
// is skipped and keeps its default, so a service that leaves out Created still gives a usable
// item.
OSStatus Connection::itemProperties(const std::string& item, ItemProperties* out) {
  *out = ItemProperties{};
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant reply;
  OSStatus status = call(link, item, kPropertiesInterface, "GetAll", g_variant_new("(s)", kItemInterface), "(a{sv})",
                         &reply, errSecInvalidItemRef);
  if (status != errSecSuccess) return status;
  Variant all(g_variant_get_child_value(reply.get(), 0));
  GVariantIter iter;
  g_variant_iter_init(&iter, all.get());
  const gchar* name = nullptr;
  GVariant* raw = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &name, &raw)) {
    // "{&sv}" borrows the name but gives a new reference to the value in each round; this releases
    // it even for properties that are not used.
    Variant value(raw);
    std::string_view n = name;
    if (n == "Locked" && g_variant_is_of_type(raw, G_VARIANT_TYPE_BOOLEAN)) {
      out->locked = g_variant_get_boolean(raw);
    } else if (n == "Label" && g_variant_is_of_type(raw, G_VARIANT_TYPE_STRING)) {
      out->label = g_variant_get_string(raw, nullptr);
    } else if (n == "Created" && g_variant_is_of_type(raw, G_VARIANT_TYPE_UINT64)) {
      out->created = g_variant_get_uint64(raw);
    } else if (n == "Modified" && g_variant_is_of_type(raw, G_VARIANT_TYPE_UINT64)) {
      out->modified = g_variant_get_uint64(raw);
    } else if (n == "Attributes" && g_variant_is_of_type(raw, G_VARIANT_TYPE("a{ss}"))) {
      GVariantIter attrs;
      g_variant_iter_init(&attrs, raw);
      const gchar* key = nullptr;
      const gchar* text = nullptr;
      while (g_variant_iter_next(&attrs, "{&s&s}", &key, &text)) out->attributes[key] = text;
    }
  }
  return errSecSuccess;
}

// Reads the attributes alone. Unlike itemProperties(), a wrong type is an error here, so a caller
// that writes the attributes back does not mistake an unreadable set for an empty one.
OSStatus Connection::itemAttributes(const std::string& item, AttributeMap* out) {
  out->clear();
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant value;
  if (OSStatus status = getProperty(link, item, kItemInterface, "Attributes", &value, errSecInvalidItemRef);
      status != errSecSuccess)
    return status;
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE("a{ss}"))) return errSecIO;
  GVariantIter attrs;
  g_variant_iter_init(&attrs, value.get());
  const gchar* key = nullptr;
  const gchar* text = nullptr;
  while (g_variant_iter_next(&attrs, "{&s&s}", &key, &text)) (*out)[key] = text;
  return errSecSuccess;
}

// A Modified value of another type leaves 0 and still succeeds; 0 stands for an unknown time, as
// in dateText().
OSStatus Connection::itemModified(const std::string& item, std::uint64_t* modified) {
  *modified = 0;
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant value;
  if (OSStatus status = getProperty(link, item, kItemInterface, "Modified", &value, errSecInvalidItemRef);
      status != errSecSuccess)
    return status;
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT64)) *modified = g_variant_get_uint64(value.get());
  return errSecSuccess;
}

// Makes the item with label, attributes and secret in one call, so no other client sees it half
// filled. `path` is set only when the item exists, at once or after a prompt.
OSStatus Connection::createItem(const std::string& collection, const std::string& label,
                                const AttributeMap& attributes, std::span<const std::uint8_t> secret,
                                std::string* path) {
  path->clear();
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant encoded(encodeSecret(link, secret));
  if (!encoded) {
    recordError("the secret could not be encrypted for this session");
    return errSecIO;
  }
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  // Property names in CreateItem carry the interface in front; later reads and changes of the same
  // properties use the bare "Label" and "Attributes".
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(label.c_str()));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributesVariant(attributes));
  Variant reply;
  // The FALSE is the `replace` argument: an item with the same attributes is left alone and a
  // second one is made. Uniqueness therefore has to be checked by the caller. The "a{sv}" place
  // takes the builder itself and ends it.
  OSStatus status = call(link, collection, kCollectionInterface, "CreateItem",
                         g_variant_new("(a{sv}@(oayays)b)", &properties, encoded.get(), FALSE), "(oo)", &reply,
                         errSecNoSuchKeychain);
  if (status != errSecSuccess) return status;
  return madeNowOrAfterPrompt(link, reply, path);
}

// The session path tells the service which key to encrypt for. It was copied in acquire() together
// with the service object that decrypts the answer, so the two match even if another thread
// reconnects in between.
OSStatus Connection::getSecret(const std::string& item, SecureBytes* secret) {
  secret->clear();
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant reply;
  OSStatus status = call(link, item, kItemInterface, "GetSecret", g_variant_new("(o)", link.session.c_str()),
                         "((oayays))", &reply, errSecInvalidItemRef);
  if (status != errSecSuccess) return status;
  // The reply is a tuple holding the secret's own tuple, hence the double parentheses above; child
  // 0 is the (oayays) that libsecret decodes.
  Variant encoded(g_variant_get_child_value(reply.get(), 0));
  return decodeSecret(link, encoded.get(), secret);
}

// Replaces the secret and its content type, which is worked out anew from the bytes: a text secret
// changed to binary data is marked as binary. Label and attributes are not touched by this call.
OSStatus Connection::setSecret(const std::string& item, std::span<const std::uint8_t> secret) {
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant encoded(encodeSecret(link, secret));
  if (!encoded) {
    recordError("the secret could not be encrypted for this session");
    return errSecIO;
  }
  return call(link, item, kItemInterface, "SetSecret", g_variant_new("(@(oayays))", encoded.get()), nullptr, nullptr,
              errSecInvalidItemRef);
}

// Writes the whole set: an attribute missing from `attributes` is removed from the item. To change
// one value, start from what itemAttributes() or itemProperties() read, or the attributes of other
// clients are lost.
OSStatus Connection::setAttributes(const std::string& item, const AttributeMap& attributes) {
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  return setProperty(link, item, kItemInterface, "Attributes", attributesVariant(attributes), errSecInvalidItemRef);
}

// The label must already be a valid D-Bus string, for instance one from encodeValue():
// g_variant_new_string accepts valid UTF-8 only, and c_str() would cut the text at a zero byte.
OSStatus Connection::setLabel(const std::string& item, const std::string& label) {
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  return setProperty(link, item, kItemInterface, "Label", g_variant_new_string(label.c_str()), errSecInvalidItemRef);
}

// As with a collection, "/" in the reply means the item is gone already; another path is a prompt
// that must complete first. An item that no longer exists gives errSecInvalidItemRef.
OSStatus Connection::deleteItem(const std::string& item) {
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant reply;
  OSStatus status = call(link, item, kItemInterface, "Delete", nullptr, "(o)", &reply, errSecInvalidItemRef);
  if (status != errSecSuccess) return status;
  const gchar* prompt = nullptr;
  g_variant_get(reply.get(), "(&o)", &prompt);
  return runPrompt(link, prompt, nullptr);
}

}  // namespace kelto::platform::secret_service
