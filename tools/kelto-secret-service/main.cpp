// kelto-secret-service: serves the user's keychains to every Secret Service
// client on the session bus. This file owns the process: its options, the
// hardening done before any secret is touched, the session bus connection,
// the ownership of org.freedesktop.secrets (and giving it up when replaced),
// and the main loop.
#include <glib-unix.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <KeltoUtilities/Version.h>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "tools/kelto-secret-service/service.h"

namespace {

using namespace kelto::provider;

constexpr const char kUsage[] =
    "usage: kelto-secret-service [--replace] [--keychain LOCATION]\n"
    "\n"
    "Serves keychains to Secret Service clients (secret-tool, libsecret, Python keyring, ...)\n"
    "on the session bus, as org.freedesktop.secrets.\n"
    "\n"
    "  --keychain LOCATION  serve this keychain (a file, memory:NAME or postgresql:...) as the\n"
    "                       default collection, and no other; without it the default keychain\n"
    "                       (KELTO_KEYCHAIN, else $XDG_DATA_HOME/KeltoUtilities/login.keychain)\n"
    "                       and the other keychains of its folder are served\n"
    "  --replace            take org.freedesktop.secrets over from the program that owns it\n"
    "  -h, --help           show this help\n"
    "  -V, --version        show the version\n"
    "\n"
    "Collections unlock from the password sources (KELTO_KEYCHAIN_PASSWORD_FILE), from the\n"
    "session cache (run `kelto keychain unlock` in the same login session), or through pinentry.\n";

struct Options {
  bool replace = false;
  std::string keychain;
};

bool parse(int argc, char** argv, Options* options, int* exitCode) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      *exitCode = 0;
      return false;
    }
    if (arg == "-V" || arg == "--version") {
      std::printf("kelto-secret-service %s\n", KELTO_UTILITIES_VERSION_STRING);
      *exitCode = 0;
      return false;
    }
    if (arg == "--replace") {
      options->replace = true;
    } else if (arg == "--keychain" && i + 1 < argc) {
      options->keychain = argv[++i];
    } else if (arg.starts_with("--keychain=")) {
      options->keychain = std::string(arg.substr(std::strlen("--keychain=")));
    } else {
      std::fprintf(stderr, "kelto-secret-service: unknown argument %.200s\n%s", argv[i], kUsage);
      *exitCode = 2;
      return false;
    }
  }
  return true;
}

// "NAME (pid N)" of the process owning the bus name, or what is known of it.
std::string ownerOf(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return "another program";
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  std::string command;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::getline(comm, command);
  if (command.empty()) command = "a process";
  return command + " (pid " + std::to_string(pid) + ")";
}

GMainLoop* loop = nullptr;
int exitStatus = 0;

void quit(int status) {
  exitStatus = status;
  if (loop != nullptr) g_main_loop_quit(loop);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int exitCode = 0;
  if (!parse(argc, argv, &options, &exitCode)) return exitCode;

  // No core dump and no ptrace by other processes of the user: the process
  // holds keys and secrets.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "kelto-secret-service: no session bus: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  // A bus that goes away ends the service cleanly, not by GLib's exit().
  g_dbus_connection_set_exit_on_close(bus, FALSE);

  // The service is its own user's provider only: on another user's bus
  // (a DBUS_SESSION_BUS_ADDRESS of someone else's session) it does not start.
  if (GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "GetConnectionUnixUser",
                                                    g_variant_new("(s)", "org.freedesktop.DBus"),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                    nullptr)) {
    guint32 uid = 0;
    g_variant_get(owner, "(u)", &uid);
    g_variant_unref(owner);
    if (uid != getuid()) {
      std::fprintf(stderr,
                   "kelto-secret-service: the session bus belongs to user %u, not to this user (%u): the service "
                   "serves its own user's bus only\n",
                   uid, static_cast<unsigned>(getuid()));
      return 1;
    }
  }

  ServiceOptions serviceOptions;
  serviceOptions.keychain = options.keychain;
  auto service = std::make_unique<Service>(bus, serviceOptions);
  std::string why;
  if (!service->start(&why)) {
    std::fprintf(stderr, "kelto-secret-service: %s\n", why.c_str());
    return 1;
  }

  // The objects are there before the name is: a client started by the name
  // finds them. The name may be taken over by another provider's --replace.
  guint32 flags = 0x1 /* ALLOW_REPLACEMENT */ | 0x4 /* DO_NOT_QUEUE */;
  if (options.replace) flags |= 0x2 /* REPLACE_EXISTING */;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", kBusName, flags), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "kelto-secret-service: cannot own %s: %s\n", kBusName, error->message);
    g_error_free(error);
    return 1;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result != 1 /* PRIMARY_OWNER */ && result != 4 /* ALREADY_OWNER */) {
    const std::string owner = ownerOf(bus, kBusName);
    if (options.replace)
      std::fprintf(stderr, "kelto-secret-service: %s is owned by %s, which does not let it be taken over\n", kBusName,
                   owner.c_str());
    else
      std::fprintf(stderr, "kelto-secret-service: %s is owned by %s; run with --replace to take it over\n", kBusName,
                   owner.c_str());
    return 1;
  }

  loop = g_main_loop_new(nullptr, FALSE);
  g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameLost", "/org/freedesktop/DBus", kBusName,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer) {
        const std::string owner = ownerOf(connection, kBusName);
        std::fprintf(stderr, "kelto-secret-service: %s was taken over by %s; stopping\n", kBusName, owner.c_str());
        quit(0);
      },
      nullptr, nullptr);
  g_signal_connect(bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer) { quit(0); }),
                   nullptr);
  auto onSignal = [](gpointer) -> gboolean {
    quit(0);
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, onSignal, nullptr);
  g_unix_signal_add(SIGINT, onSignal, nullptr);
  g_unix_signal_add(SIGHUP, onSignal, nullptr);

  g_main_loop_run(loop);
  service.reset();
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  g_main_loop_unref(loop);
  return exitStatus;
}
