// The service object and what it owns: the collections (the user's default
// keychain and the other keychains of its folder, or the one --keychain
// names), their aliases, the sessions and prompts of each client, the check
// of each caller's user, and the watch of clients leaving the bus.
#include "tools/kelto-secret-service/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kelto::provider {

namespace {

// Serves keychains as Secret Service collections over D-Bus. A method call enters through
// objectMethod, is admitted by its sender's user, has its arguments checked in call() and is
// routed by interface to the service, a session, a prompt, a collection or an item. resolve()
// turns a path into a collection and an item id, where 0 stands for the collection itself. start()
// must run first to fill the collections and aliases. From then on a timer, the bus's signal of
// clients leaving and finished prompts change the shared maps between calls.
constexpr std::string_view kKeychainSuffix = ".keychain";
constexpr const char* kSessionLocation = "memory:kelto-secret-service-session";

// Any location without one of these three prefixes counts as a file path. A new kind of location
// has to be added here, or it would be named like a file and compared with the folder's files in
// scanFolder.
bool isFileLocation(std::string_view location) {
  return !location.starts_with("memory:") && !location.starts_with("secret-service:") &&
         !location.starts_with("postgresql:");
}

// A collection name from any text: the characters an object path allows.
std::string pathElementOf(std::string_view text) {
  std::string name;
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // Works byte by byte, so a two-byte UTF-8 letter becomes two underscores: "Büro 1" gives
    // B__ro_1.
    name.push_back(plain ? c : '_');
    // The cut at 64 bytes can give two long labels the same name; addCollection and
    // createCollection then tell them apart by a number.
    if (name.size() == 64) break;
  }
  // An object path cannot have an empty element, so empty text still needs some name.
  return name.empty() ? std::string("keychain") : name;
}

// The name a collection starts from: /k/my-keys.keychain gives my_keys, memory:scratch gives
// scratch and postgresql:main@host=db gives main. It need not be unique; addCollection sees to
// that.
std::string nameOfLocation(const std::string& location) {
  if (isFileLocation(location)) {
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole location is
    // kept.
    std::string base = location.substr(location.find_last_of('/') + 1);
    if (base.ends_with(kKeychainSuffix)) base.resize(base.size() - kKeychainSuffix.size());
    return pathElementOf(base);
  }
  // memory:NAME, postgresql:KEYCHAIN@CONNINFO
  std::string rest = location.substr(location.find(':') + 1);
  rest = rest.substr(0, rest.find('@'));
  // With nothing after the colon the scheme itself is the name: "memory:" gives memory.
  return pathElementOf(rest.empty() ? location.substr(0, location.find(':')) : rest);
}

// `length` goes in as the room in the buffer and comes back as the length of the path, so the
// string does not depend on a terminator. On failure the location is empty.
std::string locationOf(SecKeychainRef keychain) {
  char path[4096];
  UInt32 length = sizeof path;
  if (SecKeychainGetPath(keychain, &length, path) != errSecSuccess) return {};
  return std::string(path, length);
}

// The result is a floating reference that the reply tuple built around it takes over ("@ao"), so
// callers do not release it. Each string must already be a valid object path.
GVariant* pathArray(const std::vector<std::string>& paths) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("ao"));
  for (const auto& p : paths) g_variant_builder_add(&builder, "o", p.c_str());
  return g_variant_builder_end(&builder);
}

// Reads the first argument, an array of object paths. `count` is the number the client sent, which
// may differ from the size of the result.
std::vector<std::string> pathsOf(GVariant* parameters, std::size_t* count) {
  std::vector<std::string> paths;
  GVariant* array = g_variant_get_child_value(parameters, 0);
  Variant owned(array);
  *count = g_variant_n_children(array);
  // Over the limit nothing is copied and the list comes back empty. Callers must therefore look at
  // `count` before the paths, or a request that is too large would pass for an empty one.
  if (*count > kMaxObjectsPerCall) return paths;
  GVariantIter iter;
  // "&o" lends strings that belong to the array, so each one is copied before the array is
  // released.
  g_variant_iter_init(&iter, array);
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
  return paths;
}

// The password for a new keychain from the library's sources (the password
// file, else the environment setting), under the same rule for the file.
bool passwordFromSources(SecureBytes* out, std::string* why) {
  out->clear();
  // A password file that is set decides alone: if it fails, the function returns false and does
  // not fall back to KELTO_KEYCHAIN_PASSWORD. A variable set to the empty string counts as unset.
  if (const char* file = std::getenv("KELTO_KEYCHAIN_PASSWORD_FILE"); file != nullptr && *file != '\0') {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. The check below works on
    // the open descriptor, so the file that is checked is the one that is read, even if the path
    // is replaced in between.
    const int fd = open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      *why = "the password file (KELTO_KEYCHAIN_PASSWORD_FILE) cannot be opened";
      return false;
    }
    char reason[256];
    if (KeltoCheckPasswordFile(fd, reason, sizeof reason) != errSecSuccess) {
      close(fd);
      *why = std::string("the password file ") + reason;
      return false;
    }
    std::uint8_t buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) out->insert(out->end(), buffer, buffer + n);
    // SecureBytes wipes only its own memory; this stack buffer held the password as well and has
    // to be wiped by hand.
    platform::secureWipe(buffer, sizeof buffer);
    close(fd);
    // Exactly one newline at the end is dropped: "abc\n" gives abc, "abc\n\n" keeps one newline,
    // and a file holding only "\n" becomes empty and is refused.
    if (!out->empty() && out->back() == '\n') out->pop_back();
    if (out->empty()) *why = "the password file is empty";
    return !out->empty();
  }
  if (const char* password = std::getenv("KELTO_KEYCHAIN_PASSWORD"); password != nullptr && *password != '\0') {
    out->assign(password, password + std::strlen(password));
    return true;
  }
  *why = "no password source is set for a new keychain (KELTO_KEYCHAIN_PASSWORD_FILE)";
  return false;
}

// ---- Dispatch ----

// Every method of every object: the caller admitted, on to Service::call.
void objectMethod(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                  const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* service = static_cast<Service*>(data);
  // On refusal admit() has already answered the invocation, so nothing more may be sent on it
  // here.
  if (!service->admit(invocation, sender)) return;
  Call call(invocation, sender);
  service->call(&call, path, interface, method, parameters);
}

// A property read has no invocation to answer, so admit() gets null and the refusal goes back
// through `error`. GDBus expects either a value or a set error.
GVariant* serviceGet(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                     const gchar* property, GError** error, gpointer data) {
  auto* service = static_cast<Service*>(data);
  if (!service->admit(nullptr, sender)) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "this Secret Service serves its own user only");
    return nullptr;
  }
  return service->getProperty(path, interface, property, error);
}

// One method handler serves all three kinds of object, and call() tells them apart by interface
// and path. Only the service has a property getter, and none of them has a setter.
const GDBusInterfaceVTable kServiceVtable = {objectMethod, serviceGet, nullptr, {}};
const GDBusInterfaceVTable kSessionVtable = {objectMethod, nullptr, nullptr, {}};
const GDBusInterfaceVTable kPromptVtable = {objectMethod, nullptr, nullptr, {}};

// The in-arguments of `method` of `interface` as one tuple type ("(sv)"), or
// empty when the interface has no such method.
std::string inSignature(const gchar* interface, const gchar* method) {
  GDBusInterfaceInfo* info = interface == nullptr ? nullptr : interfaceInfo(interface);
  GDBusMethodInfo* found = info == nullptr ? nullptr : g_dbus_interface_info_lookup_method(info, method);
  // Empty can only mean an unknown method: one without arguments gives "()". call() relies on this
  // difference.
  if (found == nullptr) return {};
  std::string signature = "(";
  for (GDBusArgInfo** arg = found->in_args; arg != nullptr && *arg != nullptr; ++arg) signature += (*arg)->signature;
  return signature + ")";
}

// The aliases' subtree: /org/freedesktop/secrets/aliases/NAME answers as the
// collection it names.
gchar** enumerateAliases(GDBusConnection*, const gchar*, const gchar*, gpointer) { return g_new0(gchar*, 1); }
// An alias is an object only while its name leads to a collection; null tells GDBus that there is
// nothing at this node.
GDBusInterfaceInfo** introspectAlias(GDBusConnection*, const gchar*, const gchar*, const gchar* node, gpointer data) {
  auto* service = static_cast<Service*>(data);
  if (node == nullptr || service->aliasTarget(node) == nullptr) return nullptr;
  // Two zeroed slots: one for the interface and a null that ends the array. GDBus frees the array
  // and drops one reference on each entry, so the shared interface info needs a reference of its
  // own here.
  GDBusInterfaceInfo** infos = g_new0(GDBusInterfaceInfo*, 2);
  infos[0] = g_dbus_interface_info_ref(interfaceInfo(kCollectionInterface));
  return infos;
}
const GDBusInterfaceVTable* dispatchAlias(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                          gpointer* outData, gpointer data) {
  *outData = data;
  return collectionVtable();
}
// Enumeration lists nothing, so introspecting the subtree does not show the aliases. Calls to them
// arrive only because start() registers the subtree with the flag that dispatches to unenumerated
// nodes.
const GDBusSubtreeVTable kAliasSubtree = {enumerateAliases, introspectAlias, dispatchAlias, {}};

}  // namespace

// ---- Shared replies ----

bool isPathElement(std::string_view text) {
  // An alias becomes the last element of an object path, which may be neither empty nor hold other
  // characters. SetAlias and CreateCollection refuse such names, where pathElementOf would change
  // them.
  if (text.empty() || text.size() > 255) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Turns a library status into the D-Bus error a client can act on. The text joins `what` with the
// library's last error message, so this belongs right after the call that failed.
void replyStatus(Call* call, OSStatus status, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += KeltoLastErrorMessage();
  switch (status) {
    // To a client, a keychain that would need a question is a locked one: this error tells it to
    // call Unlock.
    case errSecInteractionNotAllowed:
      replyError(call, kErrorIsLocked, message);
      return;
    case errSecItemNotFound:
    case errSecInvalidItemRef:
    case errSecNoSuchKeychain:
      replyError(call, kErrorNoSuchObject, message);
      return;
    case errSecParam:
    case errSecNoSuchAttr:
      replyError(call, kErrorInvalidArgs, message);
      return;
    case errSecDataTooLarge:
      replyError(call, kErrorLimitsExceeded, message);
      return;
    default:
      replyError(call, kErrorFailed, message);
      return;
  }
}

// ---- The service ----

Service::Service(GDBusConnection* bus, ServiceOptions options) : bus_(bus), options_(std::move(options)) {}

// A registration of 0 means the object never reached the bus, as in calls made in process, so
// callers need not check for it.
void Service::unregisterObject(guint registration) {
  if (bus_ != nullptr && registration != 0) g_dbus_connection_unregister_object(bus_, registration);
}

// The timer goes first, so that no tick runs on prompts and collections being taken down. The
// registrations and the signal subscription carry this object's address as their data, so they
// have to end before it does.
Service::~Service() {
  if (timer_ != 0) g_source_remove(timer_);
  for (auto& search : waitingSearches_) g_object_unref(search.invocation);
  waitingSearches_.clear();
  if (searchPrompt_) searchPrompt_->dismiss(false);
  searchPrompt_.reset();
  if (ownerWatch_ != 0) g_dbus_connection_signal_unsubscribe(bus_, ownerWatch_);
  for (auto& [path, prompt] : prompts_) prompt->dismiss(false);
  for (auto& [path, prompt] : prompts_) unregisterObject(prompt->registration);
  prompts_.clear();
  for (auto& [path, session] : sessions_) unregisterObject(session->registration);
  sessions_.clear();
  collections_.clear();
  if (aliasRegistration_ != 0) g_dbus_connection_unregister_subtree(bus_, aliasRegistration_);
  if (serviceRegistration_ != 0) unregisterObject(serviceRegistration_);
}

// The collection is registered before it joins collections_, so a failure leaves the list as it
// was and frees the new object. The returned pointer survives growth of the vector, which holds
// unique_ptrs, but not the removal of that collection by scanFolder.
Collection* Service::addCollection(std::string name, std::string location, KeltoRef<SecKeychainRef> keychain,
                                   std::string label, std::string* why) {
  // One name each: a second keychain of the same name gets a number.
  std::string unique = name;
  // The number is always added to the first name: work, work_2, work_3, and not work_2_3.
  for (int n = 2; collectionNamed(unique) != nullptr; ++n) unique = name + "_" + std::to_string(n);
  auto collection = std::make_unique<Collection>(*this, unique, std::move(location), std::move(keychain),
                                                 label.empty() ? unique : std::move(label));
  GError* error = nullptr;
  if (bus_ != nullptr && !collection->registerOn(bus_, &error)) {
    *why = std::string("cannot register ") + collection->path() + ": " + error->message;
    g_error_free(error);
    return nullptr;
  }
  collections_.push_back(std::move(collection));
  return collections_.back().get();
}

// Fails, with `why` set, when the main keychain cannot be opened or registered, or when the
// service itself cannot be registered. The folder's other keychains and the session keychain are
// left out silently instead.
bool Service::start(std::string* why) {
  KeltoRef<SecKeychainRef> keychain;
  std::string location = options_.keychain;
  OSStatus status =
      location.empty() ? SecKeychainCopyDefault(keychain.out()) : SecKeychainOpen(location.c_str(), keychain.out());
  if (status != errSecSuccess) {
    *why = "cannot open the keychain " + (location.empty() ? std::string("(the default one)") : location) + ": " +
           KeltoLastErrorMessage();
    return false;
  }
  // The location is read back from the library because options_.keychain is empty for the default
  // keychain. The tests below, the collection's name and scanFolder's comparison all use this
  // form.
  location = locationOf(keychain.get());
  if (location.starts_with("secret-service:")) {
    *why = "the keychain to serve is itself a Secret Service collection (" + location +
           "): name a file, memory: or postgresql: keychain (--keychain, or KELTO_KEYCHAIN)";
    return false;
  }
  // The folder of the default file keychain holds the other collections;
  // --keychain serves its keychain alone.
  if (options_.keychain.empty() && isFileLocation(location) && location.find('/') != std::string::npos)
    folder_ = location.substr(0, location.find_last_of('/'));
  const std::string defaultName = nameOfLocation(location);
  Collection* first = addCollection(defaultName, location, std::move(keychain),
                                    defaultName == "login" ? "Login" : defaultName, why);
  if (first == nullptr) return false;
  // Aliases hold names and not pointers. The name is taken from the collection, as addCollection
  // may have numbered it, and aliasTarget looks it up afresh at each use.
  aliases_["default"] = first->name();
  // The other keychains of the folder are collections of their own.
  if (options_.keychain.empty()) scanFolder(false);
  // "session": what clients keep for this login only, in memory, gone when
  // the service stops.
  KeltoRef<SecKeychainRef> session;
  std::string ignored;
  if (SecKeychainOpen(kSessionLocation, session.out()) == errSecSuccess) {
    if (Collection* c = addCollection("session", kSessionLocation, std::move(session), "", &ignored)) {
      // addCollection put the name in place of the empty label; clearing it leaves this collection
      // without one.
      c->label.clear();
      // A session.keychain in the folder was added earlier and holds the name, which makes this
      // one session_2. The alias still leads to the collection in memory.
      aliases_["session"] = c->name();
    }
  }

  // With no bus (calls made in process only) nothing is registered, watched
  // or timed.
  if (bus_ == nullptr) return true;
  GError* error = nullptr;
  serviceRegistration_ = g_dbus_connection_register_object(bus_, kServicePath, interfaceInfo(kServiceInterface),
                                                           &kServiceVtable, this, nullptr, &error);
  // One GError serves both registrations: the second is tried only if the first succeeded, since
  // GLib wants the error unset when a call begins.
  if (serviceRegistration_ != 0)
    aliasRegistration_ = g_dbus_connection_register_subtree(bus_, "/org/freedesktop/secrets/aliases", &kAliasSubtree,
                                                            G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, this,
                                                            nullptr, &error);
  if (error != nullptr) {
    *why = std::string("cannot register the service object: ") + error->message;
    g_error_free(error);
    return false;
  }
  // No name is given as a filter, so changes of every bus name arrive; onNameOwnerChanged picks
  // out the clients that left.
  ownerWatch_ = g_dbus_connection_signal_subscribe(bus_, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                   "NameOwnerChanged", "/org/freedesktop/DBus", nullptr,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, onNameOwnerChanged, this, nullptr);
  timer_ = g_timeout_add_seconds(
      1,
      [](gpointer self) -> gboolean {
        static_cast<Service*>(self)->tick();
        return G_SOURCE_CONTINUE;
      },
      this);
  // The first poll comes now, not a second later with the first tick.
  for (auto& collection : collections_) collection->poll();
  return true;
}

// addCollection keeps names unique, so the first match is the only one.
Collection* Service::collectionNamed(std::string_view name) {
  for (auto& c : collections_)
    if (c->name() == name) return c.get();
  return nullptr;
}

// Null stands both for an unknown alias and for one whose collection is gone; callers treat the
// two alike.
Collection* Service::aliasTarget(std::string_view alias) {
  auto found = aliases_.find(std::string(alias));
  return found == aliases_.end() ? nullptr : collectionNamed(found->second);
}

// Null for an item's path too. The path of an alias is accepted and gives the collection behind
// it.
Collection* Service::collectionOfPath(std::string_view path) {
  Collection* collection = nullptr;
  std::uint64_t item = 0;
  return resolve(path, &collection, &item) && item == 0 ? collection : nullptr;
}

// Finds the collection, and the item if there is one, that a path names. Returning true with
// `item` at 0 means the collection itself. `collection` may be set even on false, as for an item
// below an alias, so callers must test the result first.
bool Service::resolve(std::string_view path, Collection** collection, std::uint64_t* item) {
  *collection = nullptr;
  *item = 0;
  std::string_view rest;
  const bool alias = path.starts_with(kAliasPrefix);
  if (alias)
    rest = path.substr(std::string_view(kAliasPrefix).size());
  else if (path.starts_with(kCollectionPrefix))
    rest = path.substr(std::string_view(kCollectionPrefix).size());
  else
    return false;
  // For login/7 the name is login, and 7 goes to itemPathId. Without a slash `slash` is npos, and
  // substr then takes the whole rest as the name.
  const auto slash = rest.find('/');
  const std::string_view name = rest.substr(0, slash);
  *collection = alias ? aliasTarget(name) : collectionNamed(name);
  if (*collection == nullptr) return false;
  if (slash == std::string_view::npos) return true;
  if (alias) return false;  // items are reached by their collection's path
  return (*collection)->itemPathId(rest.substr(slash + 1), item);
}

// A session of another client is treated as one that does not exist. `owner` is the bus name that
// opened it, so knowing the path alone is not enough to use or close it.
Session* Service::session(std::string_view path, const gchar* sender) {
  auto found = sessions_.find(std::string(path));
  if (found == sessions_.end() || sender == nullptr || found->second->owner() != sender) return nullptr;
  return found->second.get();
}

// Admits a caller only if its connection belongs to the user this service runs as. With an
// invocation a refusal is answered here and the caller just returns; without one the caller has to
// report it.
bool Service::admit(GDBusMethodInvocation* invocation, const gchar* sender) {
  if (sender == nullptr) {
    // A peer-to-peer connection has no bus to ask: only the bus is served.
    if (invocation != nullptr)
      g_dbus_method_invocation_return_dbus_error(invocation, kErrorAccessDenied, "calls come through the session bus");
    return false;
  }
  // The answer is kept until clientLeft drops it: the user behind a unique bus name does not
  // change, and the question below blocks the service for up to 5 seconds.
  auto known = admitted_.find(sender);
  bool same = false;
  if (known != admitted_.end()) {
    same = known->second;
  } else {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixUser",
                                                  g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply != nullptr) {
      guint32 uid = 0;
      g_variant_get(reply, "(u)", &uid);
      g_variant_unref(reply);
      same = uid == getuid();
      // A refusal is remembered as well. A question that got no answer is not, so the next call
      // from that name asks again.
      admitted_[sender] = same;
    } else {
      g_error_free(error);  // the caller left meanwhile: nothing to answer
    }
  }
  if (!same && invocation != nullptr)
    g_dbus_method_invocation_return_dbus_error(invocation, kErrorAccessDenied,
                                               "this Secret Service serves its own user only");
  return same;
}

void Service::emitService(const char* signal, const std::string& path) {
  // Nothing is sent before the service object is on the bus, nor when there is no bus at all. A
  // null destination makes the signal a broadcast.
  if (serviceRegistration_ == 0) return;
  g_dbus_connection_emit_signal(bus_, nullptr, kServicePath, kServiceInterface, signal,
                                g_variant_new("(o)", path.c_str()), nullptr);
}

void Service::onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer self) {
  const gchar* name = nullptr;
  const gchar* oldOwner = nullptr;
  const gchar* newOwner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
  // Only unique names start with a colon, and an empty new owner means that the connection has
  // closed. Well-known names that change hands are passed over, since sessions and prompts are
  // kept under unique names.
  if (name[0] == ':' && *newOwner == '\0') static_cast<Service*>(self)->clientLeft(name);
}

// Drops what was kept for one connection. The bus does not give a unique name out again, so
// nothing left under it could ever be used.
void Service::clientLeft(const std::string& name) {
  admitted_.erase(name);
  for (auto it = waitingSearches_.begin(); it != waitingSearches_.end();) {
    if (it->sender == name) {
      // The error reply uses up the reference that came with the call; the unref after it gives
      // back the extra one taken in searchItems.
      g_dbus_method_invocation_return_dbus_error(it->invocation, kErrorFailed, "the client left");
      g_object_unref(it->invocation);
      it = waitingSearches_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second->owner() == name) {
      unregisterObject(it->second->registration);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = prompts_.begin(); it != prompts_.end();) {
    if (it->second->owner() == name) {
      it->second->dismiss(false);
      unregisterObject(it->second->registration);
      it = prompts_.erase(it);
    } else {
      ++it;
    }
  }
}

void Service::scanFolder(bool signal) {
  // Set only when the default keychain is a file and no --keychain was given; otherwise there are
  // no neighbours to look for.
  if (folder_.empty()) return;
  std::vector<std::string> files;
  if (DIR* dir = opendir(folder_.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string file = entry->d_name;
      if (file.ends_with(kKeychainSuffix)) files.push_back(folder_ + "/" + file);
    }
    closedir(dir);
  }
  // readdir gives no fixed order. binary_search below needs a sorted list, and sorting also makes
  // the numbers given to equal names independent of the directory's order.
  std::sort(files.begin(), files.end());
  const std::string defaultName = aliases_.contains("default") ? aliases_["default"] : "";
  // Keychains deleted meanwhile (kelto keychain delete) go, but the default
  // one, which the library makes again at its first item.
  for (auto it = collections_.begin(); it != collections_.end();) {
    Collection& c = **it;
    // Keychains in memory or in a database never appear among the files, so without the location
    // test the session collection would be dropped at the first scan.
    if (c.name() != defaultName && isFileLocation(c.location()) &&
        !std::binary_search(files.begin(), files.end(), c.location())) {
      // `c` refers into the element erased below, so its path is copied for the signal, and the
      // aliases are compared with its name while it still exists. An alias left behind would
      // attach itself to a later collection of the same name.
      const std::string path = c.path();
      for (auto alias = aliases_.begin(); alias != aliases_.end();)
        alias = alias->second == c.name() ? aliases_.erase(alias) : std::next(alias);
      it = collections_.erase(it);
      if (signal) emitService("CollectionDeleted", path);
    } else {
      ++it;
    }
  }
  for (const auto& path : files) {
    if (collections_.size() >= kMaxCollections) break;
    // Compared by location and not by name, as two files can share a name: "a b.keychain" and
    // "a-b.keychain" both give a_b, and the one sorted second becomes a_b_2.
    const bool known = std::any_of(collections_.begin(), collections_.end(),
                                   [&](const auto& c) { return c->location() == path; });
    if (known) continue;
    KeltoRef<SecKeychainRef> keychain;
    // A file that does not open is not remembered, so each later scan tries it again.
    if (SecKeychainOpen(path.c_str(), keychain.out()) != errSecSuccess) continue;
    std::string ignored;
    Collection* added = addCollection(nameOfLocation(path), path, std::move(keychain), "", &ignored);
    if (added != nullptr && signal) emitService("CollectionCreated", added->path());
  }
}

void Service::tick() {
  // Keychains made or deleted in the folder by kelto, every few seconds.
  if (options_.keychain.empty() && ++ticks_ % kFolderScanEvery == 0) scanFolder(true);
  // Runs after the folder scan, so collections just added are polled in the same tick and removed
  // ones are no longer touched.
  for (auto& collection : collections_) collection->poll();
  // The pointers are collected first because erasing a completed prompt would break a loop over
  // the map. They stay valid throughout the second loop, since promptDone frees a prompt only from
  // an idle callback.
  std::vector<Prompt*> waiting;
  for (auto& [path, prompt] : prompts_)
    if (prompt->started()) waiting.push_back(prompt.get());
  // check() may complete a prompt, which then goes from the map.
  for (Prompt* prompt : waiting) prompt->check();
  if (searchPrompt_) searchPrompt_->check();
}

void Service::promptDone(Prompt* prompt) {
  const std::string path = prompt->path();
  // Freed from an idle callback: the prompt may be the caller.
  auto found = prompts_.find(path);
  // A second call for the same prompt finds nothing here, so it is freed only once.
  if (found == prompts_.end()) return;
  // release() takes the prompt out of the map's ownership, so that erase does not delete it while
  // one of its own methods may still be running. It leaves the bus at once, and only its memory
  // waits for the idle callback.
  Prompt* released = found->second.release();
  prompts_.erase(found);
  unregisterObject(released->registration);
  g_idle_add(
      [](gpointer p) -> gboolean {
        delete static_cast<Prompt*>(p);
        return G_SOURCE_REMOVE;
      },
      released);
}

// Null means that there is no such property; getProperty turns that into an error.
GVariant* Service::serviceProperty(const gchar* property) {
  if (g_strcmp0(property, "Collections") != 0) return nullptr;
  std::vector<std::string> paths;
  for (auto& c : collections_) paths.push_back(c->path());
  return pathArray(paths);
}

// The single entry for methods, from the bus and in process alike. It answers wrong methods,
// arguments and paths itself, so the handlers start with an object that exists and arguments of
// the right types.
void Service::call(Call* call, const gchar* path, const gchar* interface, const gchar* method, GVariant* parameters) {
  const std::string signature = inSignature(interface, method);
  if (signature.empty()) {
    replyError(call, kErrorUnknownMethod,
               std::string("no method ") + method + " of " + (interface == nullptr ? "no interface" : interface));
    return;
  }
  // The handlers unpack with g_variant_get and check no types themselves. An in-process call has
  // not passed GDBus's own check, so a wrong tuple has to stop here.
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(signature.c_str()))) {
    replyError(call, kErrorInvalidArgs, std::string("the arguments of ") + method + " are " + signature);
    return;
  }
  if (g_strcmp0(interface, kServiceInterface) == 0) {
    if (g_strcmp0(path, kServicePath) != 0) {
      replyError(call, kErrorNoSuchObject, std::string("no service at ") + path);
      return;
    }
    serviceCall(call, method, parameters);
    return;
  }
  if (g_strcmp0(interface, kSessionInterface) == 0) {
    // Looked up with the sender, so a client reaches only its own sessions.
    Session* session = this->session(path, call->sender());
    if (session == nullptr) {
      replyError(call, kErrorNoSession, "no session of this client at " + std::string(path));
      return;
    }
    sessionCall(session, call, method);
    return;
  }
  if (g_strcmp0(interface, kPromptInterface) == 0) {
    auto found = prompts_.find(path);
    if (found == prompts_.end()) {
      replyError(call, kErrorNoSuchObject, std::string("no prompt at ") + path);
      return;
    }
    promptCall(found->second.get(), call, method, parameters);
    return;
  }
  Collection* collection = nullptr;
  std::uint64_t item = 0;
  if (!resolve(path, &collection, &item)) {
    replyError(call, kErrorNoSuchObject, std::string("no such object: ") + path);
    return;
  }
  // The interface has to fit the kind of object: an Item method on a collection's path, or the
  // reverse, ends as an unknown method.
  if (item == 0 && g_strcmp0(interface, kCollectionInterface) == 0)
    collection->collectionCall(call, method, parameters);
  else if (item != 0 && g_strcmp0(interface, kItemInterface) == 0)
    collection->itemCall(item, call, method, parameters);
  else
    replyError(call, kErrorUnknownMethod, std::string("no method ") + method + " on " + path);
}

// Goes the same way as call(): the service's own path first, then resolve(). Session and prompt
// paths are not known to resolve() and end as no such object.
GVariant* Service::getProperty(const gchar* path, const gchar* interface, const gchar* property, GError** error) {
  if (g_strcmp0(interface, kServiceInterface) == 0 && g_strcmp0(path, kServicePath) == 0) {
    GVariant* value = serviceProperty(property);
    if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return value;
  }
  Collection* collection = nullptr;
  std::uint64_t item = 0;
  if (!resolve(path, &collection, &item)) {
    g_dbus_error_set_dbus_error(error, kErrorNoSuchObject, "no such object", nullptr);
    return nullptr;
  }
  if (item == 0 && g_strcmp0(interface, kCollectionInterface) == 0)
    return collection->collectionProperty(property, error);
  if (item != 0 && g_strcmp0(interface, kItemInterface) == 0) return collection->itemProperty(item, property, error);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

bool Service::setProperty(const gchar* path, const gchar* interface, const gchar* property, GVariant* value,
                          GError** error) {
  // What GDBus checks of a Set before it reaches a handler.
  GDBusInterfaceInfo* info = interface == nullptr ? nullptr : interfaceInfo(interface);
  GDBusPropertyInfo* found = info == nullptr ? nullptr : g_dbus_interface_info_lookup_property(info, property);
  if (found == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return false;
  }
  // The interface description decides what can be written; the collection and item handlers are
  // not asked about a read-only property.
  if ((found->flags & G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE) == 0) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s cannot be written", property);
    return false;
  }
  // The handlers below receive a value whose type is already the declared one.
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE(found->signature))) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s is of type %s", property, found->signature);
    return false;
  }
  Collection* collection = nullptr;
  std::uint64_t item = 0;
  if (!resolve(path, &collection, &item)) {
    g_dbus_error_set_dbus_error(error, kErrorNoSuchObject, "no such object", nullptr);
    return false;
  }
  if (item == 0 && g_strcmp0(interface, kCollectionInterface) == 0)
    return collection->setCollectionProperty(property, value, error);
  if (item != 0 && g_strcmp0(interface, kItemInterface) == 0)
    return collection->setItemProperty(item, property, value, error);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return false;
}

void Service::serviceCall(Call* call, const gchar* method, GVariant* parameters) {
  if (g_strcmp0(method, "OpenSession") == 0) return openSession(call, parameters);
  if (g_strcmp0(method, "SearchItems") == 0) return searchItems(call, parameters);
  if (g_strcmp0(method, "GetSecrets") == 0) return getSecrets(call, parameters);
  if (g_strcmp0(method, "Unlock") == 0) return unlock(call, parameters);
  if (g_strcmp0(method, "Lock") == 0) return lock(call, parameters);
  if (g_strcmp0(method, "ReadAlias") == 0) return readAlias(call, parameters);
  if (g_strcmp0(method, "SetAlias") == 0) return setAlias(call, parameters);
  if (g_strcmp0(method, "CreateCollection") == 0) return createCollection(call, parameters);
  // call() has already refused methods that the interface does not declare, so this answers only
  // one that is declared but has no branch above.
  replyError(call, kErrorUnknownMethod, std::string("no method ") + method);
}

void Service::openSession(Call* call, GVariant* parameters) {
  const gchar* sender = call->sender();
  std::size_t owned = 0;
  // Each comparison adds 0 or 1, which counts this client's open sessions.
  for (auto& [path, s] : sessions_) owned += s->owner() == sender;
  if (owned >= kMaxSessionsPerClient) {
    replyError(call, kErrorLimitsExceeded,
               "this client has " + std::to_string(kMaxSessionsPerClient) + " sessions open: close one first");
    return;
  }
  const gchar* algorithm = nullptr;
  GVariant* input = nullptr;
  g_variant_get(parameters, "(&sv)", &algorithm, &input);
  Variant ownedInput(input);
  GVariant* output = nullptr;
  const char* errorName = kErrorFailed;
  std::string error;
  // The number is used up even if opening fails, so a path is not given out twice and an old one
  // cannot lead to a newer session.
  const std::string path = kSessionPrefix + std::to_string(nextSession_++);
  std::unique_ptr<Session> session = Session::open(algorithm, input, path, sender, &output, &errorName, &error);
  if (!session) {
    replyError(call, errorName, error);
    return;
  }
  GError* registrationError = nullptr;
  if (bus_ != nullptr)
    session->registration = g_dbus_connection_register_object(
        bus_, path.c_str(), interfaceInfo(kSessionInterface), &kSessionVtable, this, nullptr, &registrationError);
  if (bus_ != nullptr && session->registration == 0) {
    // No reply will take `output` on this path: sinking turns its floating reference into an owned
    // one, which the unref then frees.
    g_variant_unref(g_variant_ref_sink(output));
    replyError(call, kErrorFailed, std::string("cannot register the session: ") + registrationError->message);
    g_error_free(registrationError);
    return;
  }
  // Stored before the reply goes out, so the client's first call with the new path finds the
  // session.
  sessions_[path] = std::move(session);
  call->returnValue(g_variant_new("(@vo)", output, path.c_str()));
}

void Service::sessionCall(Session* session, Call* call, const gchar* method) {
  if (g_strcmp0(method, "Close") != 0) {
    replyError(call, kErrorUnknownMethod, std::string("no method ") + method + " on a session");
    return;
  }
  // The path is copied because erase destroys the session that holds it. The object is
  // unregistered first, while its registration id can still be read.
  const std::string path = session->path();
  unregisterObject(session->registration);
  sessions_.erase(path);
  call->returnValue(nullptr);
}

void Service::searchItems(Call* call, GVariant* parameters) {
  const gchar* sender = call->sender();
  GVariant* dict = g_variant_get_child_value(parameters, 0);
  Variant owned(dict);
  Attributes match;
  std::string why;
  if (!attributesFromVariant(dict, &match, &why)) {
    replyError(call, kErrorInvalidArgs, why);
    return;
  }
  // A keychain the service cannot read hides its items, which no one could
  // then unlock through the results: where someone can be asked (pinentry),
  // the search waits for one question and is answered after it, after a
  // client's own Lock too (libsecret's lookup unlocks only what a search
  // lists). A dismissed question (for a minute) and a client with many
  // searches waiting are answered at once.
  std::vector<std::string> unreadable;
  // Only a collection that neither unlocks quietly nor can be read holds the search up. A locked
  // one that is readable can still be searched, and its items are listed as locked.
  for (auto& collection : collections_)
    if (!collection->unlockQuietly(false) && !collection->readable())
      unreadable.push_back(collection->name());
  const gint64 now = g_get_monotonic_time();
  // Zero means that no question was dismissed yet. After a dismissal at 100 s a search at 130 s is
  // answered at once, while one at 165 s may ask again. The monotonic clock keeps changes of the
  // system time out of this.
  const bool askedLately = searchPromptDismissedUs_ != 0 && now - searchPromptDismissedUs_ < 60 * G_USEC_PER_SEC;
  std::size_t waiting = 0;
  for (const auto& w : waitingSearches_) waiting += w.sender == sender;
  // A call made in process is answered at once: it has no bus to wait on.
  if (call->invocation() != nullptr && !unreadable.empty() && !askedLately && waiting < kMaxPromptsPerClient &&
      !pinentryCommand().empty()) {
    // The extra reference keeps the invocation alive after this method returns without an answer.
    // searchPromptDone or clientLeft answers the call and drops it.
    waitingSearches_.push_back({G_DBUS_METHOD_INVOCATION(g_object_ref(call->invocation())), std::move(match), sender});
    // Searches that come while a question is open only join the queue, so the user sees one
    // question for all of them.
    if (!searchPrompt_) {
      // With no path and no owner this prompt is neither on the bus nor in prompts_; tick() checks
      // it separately, and it does not end when one client leaves.
      searchPrompt_ = std::make_unique<Prompt>(*this, "", "", std::move(unreadable), std::vector<std::string>{}, true);
      // Started only once the search is queued and searchPrompt_ is set, because searchPromptDone
      // works on both.
      searchPrompt_->start("");
    }
    return;
  }
  answerSearch(call, match);
}

// Sorts the matches by the state of their collection at the time of answering, so a search that
// waited for a successful unlock lists those items as unlocked.
void Service::answerSearch(Call* call, const Attributes& match) {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
  for (auto& collection : collections_) {
    auto& into = collection->locked() ? locked : unlocked;
    for (std::uint64_t id : collection->search(match)) into.push_back(collection->itemPath(id));
  }
  call->returnValue(g_variant_new("(@ao@ao)", pathArray(unlocked), pathArray(locked)));
}

void Service::searchPromptDone(bool dismissed) {
  // Only a dismissal starts the minute without questions; after an unlock the next unreadable
  // keychain may be asked about at once.
  if (dismissed) searchPromptDismissedUs_ = g_get_monotonic_time();
  // Freed from an idle callback: the prompt may be the caller.
  g_idle_add(
      [](gpointer p) -> gboolean {
        delete static_cast<Prompt*>(p);
        return G_SOURCE_REMOVE;
      },
      searchPrompt_.release());
  // The list is taken over before anything is answered, so a search that is queued meanwhile goes
  // to the fresh list and does not disturb this loop. All the waiting searches are answered, after
  // a dismissal too, from what can be read now.
  std::vector<WaitingSearch> searches = std::move(waitingSearches_);
  waitingSearches_.clear();
  for (auto& search : searches) {
    Call call(search.invocation, search.sender.c_str());
    answerSearch(&call, search.match);
    g_object_unref(search.invocation);
  }
}

void Service::getSecrets(Call* call, GVariant* parameters) {
  const gchar* sender = call->sender();
  std::size_t count = 0;
  std::vector<std::string> paths = pathsOf(parameters, &count);
  if (count > kMaxObjectsPerCall) {
    replyError(call, kErrorLimitsExceeded, "more than " + std::to_string(kMaxObjectsPerCall) + " items");
    return;
  }
  const gchar* sessionPath = nullptr;
  g_variant_get_child(parameters, 1, "&o", &sessionPath);
  // The secrets are encoded by this session, so it has to be one that the caller itself opened.
  Session* session = this->session(sessionPath, sender);
  if (session == nullptr) {
    replyError(call, kErrorNoSession, "no session of this client at " + std::string(sessionPath));
    return;
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{o(oayays)}"));
  std::size_t total = 0;
  for (const auto& path : paths) {
    Collection* collection = nullptr;
    std::uint64_t id = 0;
    // Items that are not there or locked are left out, as the API says.
    if (!resolve(path, &collection, &id) || id == 0 || collection->locked()) continue;
    ItemRef item;
    if (collection->copyItem(id, &item) != errSecSuccess) continue;
    SecureBytes secret;
    std::string contentType;
    if (readSecret(item.get(), &secret, &contentType) != errSecSuccess) continue;
    // One answer stays well below the bus's largest message.
    total += secret.size();
    // Counts the plain secrets, not the encoded ones. Passing the limit fails the whole call, as a
    // shortened answer would look like missing items.
    if (total > kMaxSecretsBytesPerCall) {
      // A builder that is never ended still holds what was added to it, so it has to be cleared
      // before this return.
      g_variant_builder_clear(&builder);
      replyError(call, kErrorLimitsExceeded,
                 "the secrets asked for are more than 16 MiB together: ask for fewer items at a time");
      return;
    }
    GVariant* encoded = session->encode(secret, contentType);
    if (encoded == nullptr) continue;
    g_variant_builder_add(&builder, "{o@(oayays)}", path.c_str(), encoded);
  }
  call->returnValue(g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&builder)));
}

void Service::unlock(Call* call, GVariant* parameters) {
  const gchar* sender = call->sender();
  std::size_t count = 0;
  std::vector<std::string> paths = pathsOf(parameters, &count);
  if (count > kMaxObjectsPerCall) {
    replyError(call, kErrorLimitsExceeded, "more than " + std::to_string(kMaxObjectsPerCall) + " objects");
    return;
  }
  std::vector<std::string> unlocked;
  std::vector<std::string> waiting;
  std::vector<std::string> collections;
  for (const auto& path : paths) {
    Collection* collection = nullptr;
    std::uint64_t id = 0;
    if (!resolve(path, &collection, &id)) continue;  // unknown objects are not unlocked
    // Tried for each path first, so a prompt is made only for what really needs a question.
    if (collection->unlockQuietly(true)) {
      unlocked.push_back(path);
      continue;
    }
    waiting.push_back(path);
    // Three items of one locked collection give three waiting paths but one name here: the
    // collection is asked for once, and the client still gets back each path it sent.
    if (std::find(collections.begin(), collections.end(), collection->name()) == collections.end())
      collections.push_back(collection->name());
  }
  // "/" is the API's way to say that no prompt is needed.
  std::string promptPath = "/";
  if (!waiting.empty()) {
    std::size_t owned = 0;
    for (auto& [p, prompt] : prompts_) owned += prompt->owner() == sender;
    if (owned >= kMaxPromptsPerClient) {
      replyError(call, kErrorLimitsExceeded,
                 "this client has " + std::to_string(kMaxPromptsPerClient) + " prompts waiting");
      return;
    }
    // Making the prompt asks nothing yet: the question starts when the client calls Prompt() on
    // this path.
    promptPath = kPromptPrefix + std::to_string(nextPrompt_++);
    auto prompt = std::make_unique<Prompt>(*this, promptPath, sender, std::move(collections), std::move(waiting));
    GError* error = nullptr;
    if (bus_ != nullptr)
      prompt->registration = g_dbus_connection_register_object(
          bus_, promptPath.c_str(), interfaceInfo(kPromptInterface), &kPromptVtable, this, nullptr, &error);
    if (bus_ != nullptr && prompt->registration == 0) {
      replyError(call, kErrorFailed, std::string("cannot register the prompt: ") + error->message);
      g_error_free(error);
      return;
    }
    // Kept only after it is registered; on the error return above, the unique_ptr frees the prompt
    // and the map never sees it.
    prompts_[promptPath] = std::move(prompt);
  }
  call->returnValue(g_variant_new("(@ao@o)", pathArray(unlocked),
                                                                  g_variant_new_object_path(promptPath.c_str())));
}

void Service::promptCall(Prompt* prompt, Call* call, const gchar* method, GVariant* parameters) {
  if (g_strcmp0(method, "Prompt") == 0) {
    const gchar* windowId = nullptr;
    g_variant_get(parameters, "(&s)", &windowId);
    // A second Prompt() call is answered like the first but does not start another question.
    call->returnValue(nullptr);
    // After the answer: the client listens for Completed from now on.
    if (!prompt->started()) prompt->start(windowId);
    return;
  }
  if (g_strcmp0(method, "Dismiss") == 0) {
    // Answered before dismissing, which sends Completed and ends the prompt; `prompt` is not used
    // afterwards.
    call->returnValue(nullptr);
    prompt->dismiss(true);
    return;
  }
  replyError(call, kErrorUnknownMethod, std::string("no method ") + method + " on a prompt");
}

void Service::lock(Call* call, GVariant* parameters) {
  std::size_t count = 0;
  std::vector<std::string> paths = pathsOf(parameters, &count);
  if (count > kMaxObjectsPerCall) {
    replyError(call, kErrorLimitsExceeded, "more than " + std::to_string(kMaxObjectsPerCall) + " objects");
    return;
  }
  std::vector<std::string> locked;
  for (const auto& path : paths) {
    Collection* collection = nullptr;
    std::uint64_t id = 0;
    if (!resolve(path, &collection, &id)) continue;
    // There is no lock for a single item: naming one locks its whole collection, with all the
    // other items in it.
    collection->lock();
    locked.push_back(path);
  }
  // Locking needs no question, so the prompt path is always "/". Unknown paths are missing from
  // the list and are not an error.
  call->returnValue(g_variant_new("(@aoo)", pathArray(locked), "/"));
}

void Service::readAlias(Call* call, GVariant* parameters) {
  const gchar* name = nullptr;
  g_variant_get(parameters, "(&s)", &name);
  Collection* collection = aliasTarget(name);
  // An object path cannot be empty, so "/" stands for an alias that leads nowhere.
  call->returnValue(g_variant_new("(o)", collection == nullptr ? "/" : collection->path().c_str()));
}

void Service::setAlias(Call* call, GVariant* parameters) {
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  g_variant_get(parameters, "(&s&o)", &name, &path);
  if (!isPathElement(name)) {
    replyError(call, kErrorInvalidArgs, "an alias is made of the characters A-Z a-z 0-9 _");
    return;
  }
  // "/" removes the alias. Removing one that does not exist succeeds as well.
  if (g_strcmp0(path, "/") == 0) {
    aliases_.erase(name);
    call->returnValue(nullptr);
    return;
  }
  // The path may itself go through an alias. It is resolved now and the collection's name is
  // stored, so the new alias does not follow later changes of the other one.
  Collection* collection = collectionOfPath(path);
  if (collection == nullptr) {
    replyError(call, kErrorNoSuchObject, std::string("no collection at ") + path);
    return;
  }
  // At the limit an existing alias can still be pointed elsewhere, since that adds no entry.
  if (aliases_.size() >= kMaxCollections && !aliases_.contains(name)) {
    replyError(call, kErrorLimitsExceeded, "too many aliases");
    return;
  }
  aliases_[name] = collection->name();
  call->returnValue(nullptr);
}

void Service::createCollection(Call* call, GVariant* parameters) {
  GVariant* properties = nullptr;
  const gchar* alias = nullptr;
  g_variant_get(parameters, "(@a{sv}&s)", &properties, &alias);
  Variant owned(properties);
  if (*alias != '\0' && !isPathElement(alias)) {
    replyError(call, kErrorInvalidArgs, "an alias is made of the characters A-Z a-z 0-9 _");
    return;
  }
  // A collection of that alias already there is the answer.
  if (Collection* existing = aliasTarget(alias); *alias != '\0' && existing != nullptr) {
    // The properties are not looked at in this case, so the existing collection keeps its label.
    call->returnValue(g_variant_new("(oo)", existing->path().c_str(), "/"));
    return;
  }
  std::string label;
  // The lookup asks for a string, so a label of another type counts as none. It returns a
  // reference of its own, which is dropped once the text is copied.
  GVariant* labelValue =
      g_variant_lookup_value(properties, "org.freedesktop.Secret.Collection.Label", G_VARIANT_TYPE_STRING);
  if (labelValue != nullptr) {
    label = g_variant_get_string(labelValue, nullptr);
    g_variant_unref(labelValue);
  }
  if (label.size() > kMaxLabelBytes) {
    replyError(call, kErrorInvalidArgs, "the label is longer than 4096 bytes");
    return;
  }
  if (folder_.empty()) {
    replyError(call, kErrorNotSupported,
               "this service serves one keychain (--keychain): it makes no collections of its own");
    return;
  }
  if (collections_.size() >= kMaxCollections) {
    replyError(call, kErrorLimitsExceeded, "too many collections");
    return;
  }
  std::string name = pathElementOf(label.empty() ? std::string(*alias != '\0' ? alias : "collection") : label);
  std::string file = folder_ + "/" + name + std::string(kKeychainSuffix);
  // The name has to be free as a collection and as a file, because a file just made by another
  // program may not have been scanned yet. The label "Web keys" gives Web_keys, or Web_keys_2 if
  // either is taken.
  for (int n = 2; collectionNamed(name) != nullptr || access(file.c_str(), F_OK) == 0; ++n) {
    name = pathElementOf(label.empty() ? "collection" : label) + "_" + std::to_string(n);
    file = folder_ + "/" + name + std::string(kKeychainSuffix);
  }
  SecureBytes password;
  std::string why;
  // The password is fetched before anything is created, so without a source no file is left
  // behind.
  if (!passwordFromSources(&password, &why)) {
    replyError(call, kErrorNotSupported,
               "cannot make a new keychain: " + why + "; or make it with kelto keychain create " + file);
    return;
  }
  KeltoRef<SecKeychainRef> keychain;
  OSStatus status = SecKeychainCreate(file.c_str(), static_cast<UInt32>(password.size()), password.data(), false,
                                      nullptr, keychain.out());
  if (status != errSecSuccess) {
    replyStatus(call, status, "cannot make the keychain " + file);
    return;
  }
  // `file` has the folder_/name form that scanFolder compares, so the next scan does not add this
  // keychain twice. If only the registration fails, the file remains and a later scan tries to add
  // it again.
  Collection* collection = addCollection(name, file, std::move(keychain), label, &why);
  if (collection == nullptr) {
    replyError(call, kErrorFailed, why);
    return;
  }
  // The alias is set only now, so a creation that failed leaves none behind.
  if (*alias != '\0') aliases_[alias] = collection->name();
  emitService("CollectionCreated", collection->path());
  call->returnValue(g_variant_new("(oo)", collection->path().c_str(), "/"));
}

}  // namespace kelto::provider
