// The process's one connection to the Secret Service: made under a lock
// (sessions are negotiated one at a time), bounded by the call timeout, and
// made again after the service went away; with the settings and the
// diagnostics of the last failure.
#include "platform/stores/secret_service/secret_service_dbus_calls.h"
#include "platform/stores/store_module_host.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace kelto::platform::secret_service {

namespace dbus {

namespace {

thread_local std::string tlsLastError;

int settingMs(const char* name, int fallback) {
  const char* text = secure_getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value <= 0 || value > 3600 * 1000) return fallback;
  return static_cast<int>(value);
}

}  // namespace

void recordError(std::string message) {
  module_host::noteFailureDetail(message);
  tlsLastError = std::move(message);
}

State& state() {
  static auto* s = new State;  // never destroyed: used until exit
  return *s;
}

void noteChange(bool itemOnly) {
  State& s = state();
  if (!itemOnly) s.collectionChanges.fetch_add(1);
  s.changes.fetch_add(1);
}

namespace {

// Why the session bus must not be asked for, or empty. GLib, given no
// address, takes the socket $XDG_RUNTIME_DIR/bus and, where there is none,
// starts `dbus-launch` from PATH with this process's whole environment (a
// password setting included); an address of "autolaunch:" does the same.
// The library never starts a program: without a bus to reach, the answer is
// errSecNotAvailable.
std::string busProblem() {
  const char* address = secure_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') {
    if (std::strstr(address, "autolaunch:") != nullptr)
      return "DBUS_SESSION_BUS_ADDRESS asks for a session bus to be started (autolaunch:), which is never done: "
             "name a running bus";
    return {};
  }
  // The folder GLib looks in (XDG_RUNTIME_DIR, else its own fallback).
  const std::string socket = std::string(g_get_user_runtime_dir()) + "/bus";
  struct stat st {};
  if (stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return {};
  return "no Secret Service: no session bus: DBUS_SESSION_BUS_ADDRESS is not set and there is no bus at " + socket +
         " (a session bus is never started for you)";
}

// The match rule for the service's signals.
constexpr const char* kWatchRule = "type='signal',sender='org.freedesktop.secrets'";
// And for the bus's word that the service's name changed owner.
constexpr const char* kOwnerRule =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.freedesktop.secrets'";

// Runs on the bus's own thread for every message that arrives, in the order
// they arrive: a signal of the service (an item or collection created,
// changed or deleted, a lock) means what was read may be out of date; the
// answer to our AddMatch says whether the signals come at all. It sees each
// message that goes out too, before it is written.
GDBusMessage* noteSignal(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer) {
  State& s = state();
  if (!incoming) {
    // Our AddMatch on its way out, its serial now set: its answer can only
    // come after this.
    if (s.matchBus.load() == bus && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_member(message), "AddMatch") == 0 &&
        g_strcmp0(g_dbus_message_get_destination(message), "org.freedesktop.DBus") == 0) {
      GVariant* body = g_dbus_message_get_body(message);
      const gchar* rule = nullptr;
      if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) g_variant_get(body, "(&s)", &rule);
      if (rule != nullptr && std::string_view(rule) == kWatchRule) s.matchSerial = g_dbus_message_get_serial(message);
    }
    return message;
  }
  const GDBusMessageType type = g_dbus_message_get_message_type(message);
  if (type == G_DBUS_MESSAGE_TYPE_SIGNAL && g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") == 0 &&
      g_strcmp0(g_dbus_message_get_member(message), "NameOwnerChanged") == 0) {
    GVariant* body = g_dbus_message_get_body(message);
    const gchar* name = nullptr;
    if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)")))
      g_variant_get(body, "(&sss)", &name, nullptr, nullptr);
    if (name != nullptr && std::string_view(name) == kBusName) {
      s.ownerChanged = true;
      noteChange();
    }
    return message;
  }
  if (type == G_DBUS_MESSAGE_TYPE_SIGNAL) {
    const char* interface = g_dbus_message_get_interface(message);
    // An item's signal (ItemCreated, ItemChanged, ItemDeleted of a
    // collection) leaves the collections' own state as it was: another
    // client's add, whose signal reaches this thread after our next read of
    // a collection's lock has begun, does not make that read stale.
    if (interface != nullptr && std::string_view(interface).starts_with("org.freedesktop.Secret.")) {
      const char* member = g_dbus_message_get_member(message);
      noteChange(std::string_view(interface) == kCollectionInterface && member != nullptr &&
                 std::string_view(member).starts_with("Item"));
    }
    return message;
  }
  const std::uint32_t serial = s.matchSerial.load();
  if (serial == 0 || g_dbus_message_get_reply_serial(message) != serial || s.matchBus.load() != bus ||
      (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR))
    return message;
  s.matchSerial = 0;
  if (type == G_DBUS_MESSAGE_TYPE_ERROR) {
    // The bus refused the rule: nothing read may be reused from now on.
    s.watching = false;
    noteChange();
  }
  g_object_unref(message);  // the answer is ours alone
  return nullptr;
}

// Has the bus send this process the service's signals and notes each one
// (noteSignal), so reads may be reused until one comes. The rule is sent
// without waiting for its answer: the bus takes a connection's messages in
// order, so it holds before the service sees our next call, and its answer
// (on refusal: no reuse, and a change that ends what was reused) arrives
// before the answer to that call. Without the match rule nothing read is
// reused.
void watchChanges(State& s) REQUIRES(s.mutex) {
  if (s.watched == s.bus.get()) return;
  g_dbus_connection_add_filter(s.bus.get(), noteSignal, nullptr, nullptr);
  s.watched = s.bus.get();
  Object<GDBusMessage> message(g_dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                              "org.freedesktop.DBus", "AddMatch"));
  g_dbus_message_set_body(message.get(), g_variant_new("(s)", kWatchRule));
  s.calls.fetch_add(1, std::memory_order_relaxed);
  // noteSignal takes its serial as it goes out.
  s.matchBus = s.bus.get();
  s.watching = true;
  if (!g_dbus_connection_send_message(s.bus.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr))
    s.watching = false;
  // The owner watch needs no answer: without it, a restarted service is
  // still noticed by the first call that finds its session gone.
  Object<GDBusMessage> owner(g_dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                            "org.freedesktop.DBus", "AddMatch"));
  g_dbus_message_set_body(owner.get(), g_variant_new("(s)", kOwnerRule));
  g_dbus_message_set_flags(owner.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  s.calls.fetch_add(1, std::memory_order_relaxed);
  g_dbus_connection_send_message(s.bus.get(), owner.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
}

// Connects to the bus and the service, both bounded by the call timeout.
OSStatus connect(State& s, int timeoutMs) REQUIRES(s.mutex) {
  if (std::string problem = busProblem(); !problem.empty()) {
    recordError(std::move(problem));
    return errSecNotAvailable;
  }
  // Declared before the context, so they outlive the last callbacks it runs.
  struct Pending {
    GAsyncResult* result = nullptr;
  } busPending;
  ScopedContext context;
  Object<GCancellable> cancel(g_cancellable_new());

  auto store = [](GObject*, GAsyncResult* result, gpointer data) {
    static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
  };
  auto cancelLater = [&](bool finished) {
    if (!finished) g_cancellable_cancel(cancel.get());
  };

  g_bus_get(G_BUS_TYPE_SESSION, cancel.get(), store, &busPending);
  bool inTime = context.runUntil([&] { return busPending.result != nullptr; }, timeoutMs);
  cancelLater(inTime);
  context.runUntil([&] { return busPending.result != nullptr; }, timeoutMs);
  if (busPending.result == nullptr) {
    recordError("the session bus did not answer within the time limit of " + std::to_string(timeoutMs) +
                " ms (the setting KELTO_SECRET_SERVICE_TIMEOUT_MS)");
    return errSecNotAvailable;
  }
  Object<GAsyncResult> busResult(busPending.result);
  ErrorSlot error;
  Object<GDBusConnection> bus(g_bus_get_finish(busResult.get(), error.out()));
  if (!bus) {
    Error e = error.take();
    recordError(std::string("no Secret Service: no session bus: ") + e->message);
    return errSecNotAvailable;
  }
  // The library must never end its host process when the bus goes away.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

  // The session, on this connection (one call; it starts an activatable
  // service). Nothing else is asked before the first call of ours.
  std::string session;
  std::shared_ptr<const SecureBytes> key;
  // A change of owner from here on ends this session too.
  s.ownerChanged = false;
  if (OSStatus status = openSession(bus.get(), timeoutMs, &session, &key); status != errSecSuccess) return status;
  s.bus = std::move(bus);
  s.session = std::move(session);
  s.key = std::move(key);
  ++s.generation;
  noteChange();
  watchChanges(s);
  return errSecSuccess;
}

}  // namespace

OSStatus acquire(Link* link) {
  State& s = state();
  base::MutexLock lock(s.mutex);
  // The service restarted (its session went with it) or the bus closed:
  // this call connects and negotiates a session anew.
  if (s.key && (s.ownerChanged.load() || g_dbus_connection_is_closed(s.bus.get()))) {
    s.key.reset();
    s.bus.reset();
    s.session.clear();
    noteChange();
  }
  if (!s.key) {
    if (OSStatus status = connect(s, currentSettings().callTimeoutMs); status != errSecSuccess) return status;
  }
  link->bus.reset(G_DBUS_CONNECTION(g_object_ref(s.bus.get())));
  link->session = s.session;
  link->key = s.key;
  link->generation = s.generation;
  return errSecSuccess;
}

void dropLink(const Link& link) {
  State& s = state();
  base::MutexLock lock(s.mutex);
  if (s.generation != link.generation || !s.key) return;
  s.key.reset();
  s.bus.reset();
  s.session.clear();
  s.watching = false;
  s.watched = nullptr;
  noteChange();
}

}  // namespace dbus

using namespace dbus;

Settings currentSettings() {
  Settings s;
  s.callTimeoutMs = settingMs("KELTO_SECRET_SERVICE_TIMEOUT_MS", s.callTimeoutMs);
  s.promptTimeoutMs = settingMs("KELTO_SECRET_SERVICE_PROMPT_TIMEOUT_MS", s.promptTimeoutMs);
  const char* prompt = secure_getenv("KELTO_SECRET_SERVICE_PROMPT");
  s.promptAllowed = prompt != nullptr && std::strcmp(prompt, "1") == 0;
  return s;
}

const std::string& lastError() { return tlsLastError; }

std::uint64_t callCount() { return state().calls.load(std::memory_order_relaxed); }

std::optional<ChangeCount> changeCount() {
  State& s = state();
  // Read before the flag: a watch that ends in between is seen as a change.
  ChangeCount count;
  count.any = s.changes.load();
  count.collections = s.collectionChanges.load();
  if (!s.watching.load()) return std::nullopt;
  return count;
}

Connection& Connection::instance() {
  static auto* connection = new Connection;  // never destroyed: used until exit
  return *connection;
}

OSStatus Connection::ensureConnected() {
  Link link;
  return acquire(&link);
}

}  // namespace kelto::platform::secret_service
