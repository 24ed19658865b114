// Owning handles for the GLib objects the Secret Service calls hold
// (variants, errors, objects, main contexts and sources),
// so each is released on every path, and a scoped main context for the
// asynchronous steps. Private to platform/stores/secret_service/: only the
// secret_service_dbus_*.cpp files that wrap GLib include it.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <utility>

namespace kelto::platform::secret_service::dbus {

struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectFree {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct ContextFree {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
struct SourceFree {
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
};
using Variant = std::unique_ptr<GVariant, VariantFree>;
using Error = std::unique_ptr<GError, ErrorFree>;
using Context = std::unique_ptr<GMainContext, ContextFree>;
using Source = std::unique_ptr<GSource, SourceFree>;
template <class T>
using Object = std::unique_ptr<T, ObjectFree>;

// A GError out-parameter that lands in an owning pointer.
class ErrorSlot {
 public:
  GError** out() { return &error_; }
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
    Source timer(g_timeout_source_new(static_cast<guint>(timeoutMs)));
    g_source_set_callback(
        timer.get(),
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(timer.get(), context_.get());
    while (!done() && !expired) g_main_context_iteration(context_.get(), TRUE);
    return !expired || done();
  }

 private:
  Context context_;
};

}  // namespace kelto::platform::secret_service::dbus
