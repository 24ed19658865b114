// The Secret Service calls' building blocks: bounded method calls, the
// statuses of failures, properties, attribute maps, secrets for the session
// and prompts.
#include "platform/stores/secret_service/secret_service_dbus_calls.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kelto::platform::secret_service::dbus {

namespace {

// The name comes back as a new string, or null when the error carries no D-Bus name, as with a
// local G_IO_ERROR_TIMED_OUT; null matches nothing. It must be freed on either outcome, hence the
// flag instead of an early return.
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
  // (An error the service or the bus answered is G_IO_ERROR_DBUS_ERROR, or
  // of G_DBUS_ERROR: told by its remote name below.)
  if (e->domain == G_IO_ERROR && e->code != G_IO_ERROR_DBUS_ERROR)
    return e->code == G_IO_ERROR_CLOSED || e->code == G_IO_ERROR_NOT_CONNECTED ||
           e->code == G_IO_ERROR_CONNECTION_REFUSED || e->code == G_IO_ERROR_NOT_FOUND ||
           e->code == G_IO_ERROR_BROKEN_PIPE || e->code == G_IO_ERROR_CONNECTION_CLOSED;
  // NoSession counts as gone although the service is running: the session this link encrypts for
  // no longer exists, and only a new connection negotiates another. The Spawn prefix covers the
  // whole family, for example Spawn.ExecFailed, when the bus could not start the service.
  return isRemote(e, "org.freedesktop.DBus.Error.ServiceUnknown") ||
         isRemote(e, "org.freedesktop.DBus.Error.NameHasNoOwner") ||
         isRemote(e, "org.freedesktop.DBus.Error.NoServer") || isRemote(e, "org.freedesktop.DBus.Error.Disconnected") ||
         isRemote(e, "org.freedesktop.Secret.Error.NoSession") ||
         remoteStartsWith(e, "org.freedesktop.DBus.Error.Spawn");
}

// UnknownMethod is included because D-Bus services commonly answer it for a path that no longer
// has an object. unsupported() claims the same name, so a caller that must tell the two apart has
// to ask unsupported() first, as keyringCall does.
bool unknownObject(const GError* e) {
  return isRemote(e, "org.freedesktop.Secret.Error.NoSuchObject") ||
         isRemote(e, "org.freedesktop.DBus.Error.UnknownObject") ||
         isRemote(e, "org.freedesktop.DBus.Error.UnknownMethod");
}

}  // namespace

// Cancellation counts as a timeout because readTogether cancels the calls that outlast its own
// bound. The bus's names are tested too, since it can report a missing reply itself.
bool timedOut(const GError* e) {
  return g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
         isRemote(e, "org.freedesktop.DBus.Error.NoReply") || isRemote(e, "org.freedesktop.DBus.Error.Timeout") ||
         isRemote(e, "org.freedesktop.DBus.Error.TimedOut");
}

bool unsupported(const GError* e) {
  return isRemote(e, "org.freedesktop.DBus.Error.UnknownMethod") ||
         isRemote(e, "org.freedesktop.DBus.Error.UnknownInterface") ||
         isRemote(e, "org.freedesktop.DBus.Error.NotSupported");
}

// The error's text without the "GDBus.Error:NAME:" head.
std::string messageOf(GError* e) {
  // This changes the error in place. For names GLib has not registered, such as the
  // org.freedesktop.Secret ones, the text is the only place the name is kept, so isRemote() no
  // longer finds it afterwards: classify first, then call this.
  g_dbus_error_strip_remote_error(e);
  return e->message;
}

namespace {

// Gives an empty string for null or for a value of another type, so a prompt result without a path
// can be told by empty().
std::string objectPathOf(GVariant* v) {
  if (v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) return g_variant_get_string(v, nullptr);
  return {};
}

// The calls that change nothing; any other may (a write, a lock, a prompt).
bool isRead(std::string_view method) {
  // A method left off this list merely costs a needless change count. A method wrongly put on it
  // would leave earlier reads counted as current after a write.
  return method == "Get" || method == "GetAll" || method == "SearchItems" || method == "GetSecret" ||
         method == "GetSecrets" || method == "ReadAlias";
}

}  // namespace

std::string noAnswerWithin(const std::string& what, int timeoutMs, const char* setting) {
  return "the Secret Service did not answer " + what + " within the time limit of " + std::to_string(timeoutMs) +
         " ms (the setting " + setting + "); is it stopped or hung?";
}

// Maps the error by the first test that matches; whatever matches none, such as a reply of the
// wrong type, stays errSecIO. `notFound` lets each caller choose what a missing object means, even
// errSecSuccess. The text is taken last because messageOf() strips the name the tests rely on.
OSStatus failure(const Link& link, GError* e, const char* what, OSStatus notFound) {
  OSStatus status = errSecIO;
  if (timedOut(e)) {
    // The link is kept here: a slow service may still hold the session, so the next call can use
    // it again.
    status = errSecNotAvailable;
  } else if (serviceGone(e)) {
    status = errSecNotAvailable;
    // Takes the state's mutex, so failure() must not run while that is held. A link of an older
    // generation changes nothing, so a late failure cannot drop a newer connection.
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
  recordError(std::string(what) + ": " + messageOf(e));
  return status;
}

OSStatus call(const Link& link, const std::string& path, const char* interface, const char* method, GVariant* params,
              const char* replyType, Variant* reply, OSStatus notFound, int timeoutMs) {
  // Zero stands for the configured call timeout, read from the environment again on each call.
  if (timeoutMs == 0) timeoutMs = currentSettings().callTimeoutMs;
  ErrorSlot error;
  State& s = state();
  s.calls.fetch_add(1, std::memory_order_relaxed);
  // With a reply type given, GLib turns an answer of another type into an error, so callers can
  // unpack the reply with a fixed format. With none, any answer is accepted.
  GVariant* result = g_dbus_connection_call_sync(link.bus.get(), kBusName, path.c_str(), interface, method, params,
                                                 replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, error.out());
  // After the answer (or its failure): a read that began before it is older.
  if (!isRead(method)) noteChange();
  if (result == nullptr) {
    Error e = error.take();
    // failure() records the service's own text first; on a timeout the message below replaces it,
    // so the order matters.
    OSStatus status = failure(link, e.get(), method, notFound);
    // A stopped or hung service: say so, with the limit and its setting.
    if (timedOut(e.get()))
      recordError(noAnswerWithin(method, timeoutMs,
                                 timeoutMs == currentSettings().callTimeoutMs ? "KELTO_SECRET_SERVICE_TIMEOUT_MS"
                                                                              : "KELTO_SECRET_SERVICE_PROMPT_TIMEOUT_MS"));
    return status;
  }
  // Owns the answer even when the caller passed no `reply`, so it is released either way.
  Variant owned(result);
  if (reply != nullptr) *reply = std::move(owned);
  // Success clears this thread's last error. A caller that reports a failure but makes another
  // call first, such as Dismiss, must therefore record its reason after that call.
  recordError({});
  return errSecSuccess;
}

// Starts all calls on a private context, waits until each slot holds a result, then finishes them
// in order. One failure does not stop the others: each read gets its own status, and a later
// success does not clear a recorded reason. With several failures, the last one's text is kept.
void readTogether(const Link& link, std::span<Read> reads) {
  const int timeoutMs = currentSettings().callTimeoutMs;
  State& s = state();
  // Declared before the context, so they outlive the last callbacks it runs.
  std::vector<GAsyncResult*> results(reads.size(), nullptr);
  ScopedContext context;
  Object<GCancellable> cancel(g_cancellable_new());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    Read& r = reads[i];
    s.calls.fetch_add(1, std::memory_order_relaxed);
    // The callback only stores a reference to the result in its slot; the reply is unpacked later,
    // on this thread. The slots' addresses are handed out here, so `results` must not be resized.
    g_dbus_connection_call(
        link.bus.get(), kBusName, r.path.c_str(), r.interface, r.method, r.params, G_VARIANT_TYPE(r.replyType),
        G_DBUS_CALL_FLAGS_NONE, timeoutMs, cancel.get(),
        [](GObject*, GAsyncResult* result, gpointer slot) {
          *static_cast<GAsyncResult**>(slot) = G_ASYNC_RESULT(g_object_ref(result));
        },
        &results[i]);
    r.params = nullptr;  // consumed
  }
  auto allDone = [&] { return std::all_of(results.begin(), results.end(), [](GAsyncResult* r) { return r != nullptr; }); };
  // Each call ends at its own time limit; this bound only guards against a
  // call that never ends, which is then cancelled and waited for.
  if (!context.runUntil(allDone, timeoutMs + 1000)) {
    // Cancelling does not free the slots at once: GIO still delivers each callback, and leaving
    // before that would let it write into a vector that is gone. So the loop has no time limit of
    // its own.
    g_cancellable_cancel(cancel.get());
    while (!allDone()) g_main_context_iteration(context.get(), TRUE);
  }
  for (std::size_t i = 0; i < reads.size(); ++i) {
    Read& r = reads[i];
    // Takes over the reference the callback added, releasing it at the end of each turn.
    Object<GAsyncResult> result(results[i]);
    ErrorSlot error;
    r.reply.reset(g_dbus_connection_call_finish(link.bus.get(), result.get(), error.out()));
    if (r.reply) {
      r.status = errSecSuccess;
      continue;
    }
    Error e = error.take();
    // When several reads fail because the service went away, the first drops the link and the rest
    // find the key already cleared or the generation moved on, so the repeats do nothing.
    r.status = failure(link, e.get(), r.method, r.notFound);
    if (timedOut(e.get())) recordError(noAnswerWithin(r.method, timeoutMs, "KELTO_SECRET_SERVICE_TIMEOUT_MS"));
  }
}

OSStatus setProperty(const Link& link, const std::string& path, const char* interface, const char* name,
                     GVariant* value, OSStatus notFound) {
  // `value` is wrapped in a variant by the "v" and, if floating, consumed. "Set" is not a read, so
  // call() counts a change whether or not it succeeds.
  return call(link, path, kPropertiesInterface, "Set", g_variant_new("(ssv)", interface, name, value), nullptr,
              nullptr, notFound);
}

// `out` is emptied first. With names given, a failure partway returns at once and leaves the
// properties read so far: if the second of three fails, the map holds one entry.
OSStatus readProperties(const Link& link, const std::string& path, const char* interface,
                        std::initializer_list<const char*> names, PropertyMap* out, OSStatus notFound) {
  out->clear();
  if (names.size() == 0) {
    Variant reply;
    OSStatus status = call(link, path, kPropertiesInterface, "GetAll", g_variant_new("(s)", interface), "(a{sv})",
                           &reply, notFound);
    if (status != errSecSuccess) return status;
    // The reply is a tuple holding one dictionary; this takes the dictionary out. The names below
    // point into it and are copied as map keys, while each value is a reference of its own that
    // the map takes over.
    Variant all(g_variant_get_child_value(reply.get(), 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, all.get());
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) (*out)[name] = Variant(value);
    return errSecSuccess;
  }
  for (const char* name : names) {
    Variant reply;
    OSStatus status = call(link, path, kPropertiesInterface, "Get", g_variant_new("(ss)", interface, name), "(v)",
                           &reply, notFound);
    if (status != errSecSuccess) return status;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    (*out)[name] = Variant(value);
  }
  return errSecSuccess;
}

// The pointer is borrowed from the map: it lasts only as long as that entry does, and must not be
// released by the caller.
GVariant* propertyOf(const PropertyMap& properties, std::string_view name, const GVariantType* type) {
  auto it = properties.find(name);
  if (it == properties.end() || !it->second || !g_variant_is_of_type(it->second.get(), type)) return nullptr;
  return it->second.get();
}

OSStatus readProperty(const Link& link, const std::string& path, const char* interface, const char* name,
                      const GVariantType* type, Variant* value, OSStatus notFound) {
  value->reset();
  PropertyMap read;
  if (OSStatus status = readProperties(link, path, interface, {name}, &read, notFound); status != errSecSuccess)
    return status;
  // The map was asked for one name, so its first entry is that property. A value of another type
  // still returns errSecSuccess, with `value` left null, so callers must check both.
  if (propertyOf(read, name, type) != nullptr) *value = std::move(read.begin()->second);
  return errSecSuccess;
}

// The result is a floating reference: pass it to something that consumes it, such as
// g_variant_new, or sink it. An empty map gives an empty a{ss}, since the builder knows its type
// beforehand.
GVariant* attributesVariant(const AttributeMap& attributes) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [name, value] : attributes) g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
  return g_variant_builder_end(&builder);
}

// Adds to `out` without clearing it: entries already there stay unless the dictionary has the same
// key, which overwrites them. `dictionary` must be an a{ss}.
void readAttributeMap(GVariant* dictionary, AttributeMap* out) {
  GVariantIter attrs;
  g_variant_iter_init(&attrs, dictionary);
  const gchar* key = nullptr;
  const gchar* text = nullptr;
  while (g_variant_iter_next(&attrs, "{&s&s}", &key, &text)) (*out)[key] = text;
}

// Watches for Completed, starts the prompt, then waits up to the prompt timeout. Refused,
// dismissed and late prompts all end as errSecInteractionNotAllowed, told apart by the recorded
// reason. `result` is set only on success, and is untouched when no prompt was needed.
OSStatus runPrompt(const Link& link, const std::string& prompt, Variant* result) {
  if (prompt.empty() || prompt == "/") return errSecSuccess;
  const Settings settings = currentSettings();
  if (!settings.promptAllowed) {
    // Tells the service the prompt will not be shown. Its outcome is ignored, and the reason is
    // recorded after it because call() overwrites this thread's last error.
    call(link, prompt, kPromptInterface, "Dismiss", nullptr, nullptr, nullptr, errSecSuccess);
    recordError("the Secret Service wants to prompt, and prompts are not allowed (KELTO_SECRET_SERVICE_PROMPT=1)");
    return errSecInteractionNotAllowed;
  }
  State& s = state();
  // Held until the prompt ends, so a second thread's prompt waits for the first to complete or run
  // out of time before its own limit starts.
  base::MutexLock lock(s.promptMutex);
  // Any connection on the bus may send a signal named Completed on the
  // prompt's path: only the one of the connection that owns the service
  // now counts (the bus stamps every message with its sender's unique name).
  std::string owner;
  {
    ErrorSlot error;
    s.calls.fetch_add(1, std::memory_order_relaxed);
    // Sent directly because call() addresses the Secret Service, while this question goes to the
    // bus itself.
    GVariant* reply = g_dbus_connection_call_sync(link.bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kBusName),
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                  settings.callTimeoutMs, nullptr, error.out());
    if (reply == nullptr) {
      Error e = error.take();
      return failure(link, e.get(), "GetNameOwner", errSecNotAvailable);
    }
    Variant owned(reply);
    const gchar* name = nullptr;
    g_variant_get(owned.get(), "(&s)", &name);
    owner = name;
  }
  struct Outcome {
    std::string owner;
    bool done = false;
    bool dismissed = false;
    GVariant* result = nullptr;
  } outcome;  // declared before the context, which it outlives
  outcome.owner = owner;
  ScopedContext context;
  auto onCompleted = [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                        GVariant* params, gpointer data) {
    auto* o = static_cast<Outcome*>(data);
    if (sender == nullptr || o->owner != sender) return;
    // Only the first Completed counts: a second would overwrite `result` and lose the reference it
    // holds.
    if (o->done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(bv)"))) return;
    // g_variant_get writes a gboolean, which is an int; passing the address of the bool member
    // would write past it.
    gboolean dismissed = FALSE;
    g_variant_get(params, "(bv)", &dismissed, &o->result);
    o->dismissed = dismissed;
    o->done = true;
  };
  // Subscribed before Prompt is called, since the service may complete the prompt straight away
  // and a signal sent before the subscription would be missed.
  guint subscription = g_dbus_connection_signal_subscribe(link.bus.get(), owner.c_str(), kPromptInterface, "Completed",
                                                          prompt.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          onCompleted, &outcome, nullptr);
  OSStatus status = call(link, prompt, kPromptInterface, "Prompt", g_variant_new("(s)", ""), nullptr, nullptr,
                         errSecInteractionNotAllowed);
  if (status == errSecSuccess) {
    bool inTime = context.runUntil([&] { return outcome.done; }, settings.promptTimeoutMs);
    if (!inTime) {
      call(link, prompt, kPromptInterface, "Dismiss", nullptr, nullptr, nullptr, errSecSuccess);
      recordError("the Secret Service prompt did not complete in time");
      status = errSecInteractionNotAllowed;
    } else if (outcome.dismissed) {
      recordError("the Secret Service prompt was dismissed");
      status = errSecInteractionNotAllowed;
    }
  }
  g_dbus_connection_signal_unsubscribe(link.bus.get(), subscription);
  // Takes the reference the callback stored, so it is released on the failing paths too, where
  // `result` is not filled.
  Variant owned(outcome.result);
  if (status == errSecSuccess && result != nullptr) *result = std::move(owned);
  return status;
}

// `reply` must be an (oo): the new object, then a prompt, with "/" for the one that does not
// apply. For ("/", "/") runPrompt succeeds without a result, the path comes out empty, and the
// answer is errSecIO instead of a success with no object.
OSStatus madeNowOrAfterPrompt(const Link& link, const Variant& reply, std::string* path) {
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
  return path->empty() ? errSecIO : errSecSuccess;
}

// `paths` must be an array of object paths. The match is on the whole string, so a path that is
// merely a prefix of another is not found.
bool containsPath(GVariant* paths, const std::string& path) {
  GVariantIter iter;
  g_variant_iter_init(&iter, paths);
  const gchar* p = nullptr;
  while (g_variant_iter_next(&iter, "&o", &p))
    if (path == p) return true;
  return false;
}

OSStatus deleteObject(const Link& link, const std::string& path, const char* interface, OSStatus notFound) {
  Variant reply;
  OSStatus status = call(link, path, interface, "Delete", nullptr, "(o)", &reply, notFound);
  if (status != errSecSuccess) return status;
  const gchar* prompt = nullptr;
  g_variant_get(reply.get(), "(&o)", &prompt);
  // A prompt of "/" means the object was deleted at once. Otherwise the deletion is reported as
  // done only after the prompt completes, so a dismissed one returns its failure.
  return runPrompt(link, prompt, nullptr);
}

OSStatus keyringCall(const Link& link, const char* method, GVariant* params, const char* unsupportedReason) {
  ErrorSlot error;
  state().calls.fetch_add(1, std::memory_order_relaxed);
  GVariant* result = g_dbus_connection_call_sync(link.bus.get(), kBusName, kServicePath, kKeyringInterface, method,
                                                 params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                 currentSettings().callTimeoutMs, nullptr, error.out());
  // Counted before the outcome is looked at: a call that timed out may still have changed the
  // collection.
  noteChange();
  if (result != nullptr) {
    g_variant_unref(result);
    recordError({});
    return errSecSuccess;
  }
  Error e = error.take();
  // Must come before failure(), which treats UnknownMethod as a missing object and would report
  // errSecNoSuchKeychain for a service that simply lacks these calls.
  if (unsupported(e.get())) {
    recordError(unsupportedReason);
    return errSecUnimplemented;
  }
  return failure(link, e.get(), method, errSecNoSuchKeychain);
}

}  // namespace kelto::platform::secret_service::dbus
