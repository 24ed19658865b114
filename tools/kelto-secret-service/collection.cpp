// The collection object: its subtree registration (the collection at its own
// path, its items one level below), lock state, search, the Collection
// interface's methods and properties, and the watch for changes others make.
#include "tools/kelto-secret-service/collection.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "tools/kelto-secret-service/service.h"

namespace kelto::provider {

namespace {

// Whole seconds since 1970, the unit in which Created and Modified are given to clients.
std::uint64_t now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// The result is a floating reference, which the g_variant_new or the property reply that receives
// it takes over. No paths give an empty "ao", not null.
GVariant* pathArray(const std::vector<std::string>& paths) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("ao"));
  for (const auto& p : paths) g_variant_builder_add(&builder, "o", p.c_str());
  return g_variant_builder_end(&builder);
}

void collectionMethod(GDBusConnection*, const gchar* sender, const gchar* objectPath, const gchar* interface,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  // The data here is the Service, not the Collection: dispatchNode puts it there. The subtree
  // callbacks further down get the Collection instead, so the casts must not be mixed up.
  auto* service = static_cast<Service*>(data);
  // Nothing is answered here on a refusal; admit is handed the invocation for that.
  if (!service->admit(invocation, sender)) return;
  Call call(invocation, sender);
  service->call(&call, objectPath, interface, method, parameters);
}

bool sameUserProperty(Service* service, const gchar* sender, GError** error) {
  // The properties have no invocation to answer; the uid is checked the
  // same way (admit caches the answer per connection).
  if (service->admit(nullptr, sender)) return true;
  // GDBus needs the error set whenever a getter returns null or a setter FALSE, so a refusal must
  // fill it before returning.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "this Secret Service serves its own user only");
  return false;
}

GVariant* collectionGet(GDBusConnection*, const gchar* sender, const gchar* objectPath, const gchar* interface,
                        const gchar* property, GError** error, gpointer data) {
  auto* service = static_cast<Service*>(data);
  if (!sameUserProperty(service, sender, error)) return nullptr;
  return service->getProperty(objectPath, interface, property, error);
}

gboolean collectionSet(GDBusConnection*, const gchar* sender, const gchar* objectPath, const gchar* interface,
                       const gchar* property, GVariant* value, GError** error, gpointer data) {
  auto* service = static_cast<Service*>(data);
  if (!sameUserProperty(service, sender, error)) return FALSE;
  return service->setProperty(objectPath, interface, property, value, error);
}

// Shared by the collection and its items. The object path and interface passed to the Service are
// what tell the two apart.
const GDBusInterfaceVTable kVtable = {collectionMethod, collectionGet, collectionSet, {}};

// The subtree: the collection at its root, items as its children. Calls to
// any child are dispatched (items are found by id at the call), so the
// service registers nothing per item.
gchar** enumerateItems(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  // A search with no attributes asks for all items; a keychain that cannot be read gives none, and
  // so a list holding only its terminator.
  auto* collection = static_cast<Collection*>(data);
  std::vector<std::uint64_t> ids = collection->search({});
  // The extra zeroed slot is the null that ends the list. GLib frees the array and its strings,
  // hence g_strdup.
  gchar** names = g_new0(gchar*, ids.size() + 1);
  for (std::size_t i = 0; i < ids.size(); ++i) names[i] = g_strdup(std::to_string(ids[i]).c_str());
  return names;
}

GDBusInterfaceInfo** introspectNode(GDBusConnection*, const gchar*, const gchar*, const gchar* node, gpointer data) {
  auto* collection = static_cast<Collection*>(data);
  std::uint64_t id = 0;
  const char* name = nullptr;
  // A null node is the root of the subtree, the collection itself.
  if (node == nullptr) {
    name = kCollectionInterface;
  } else if (collection->itemPathId(node, &id)) {
    // An item that is not there is no object (UnknownMethod, as GNOME
    // Keyring answers); one of a keychain that cannot be read now is, so
    // that its calls answer IsLocked.
    ItemRef item;
    const OSStatus status = collection->copyItem(id, &item);
    if (status == errSecItemNotFound || status == errSecInvalidItemRef) return nullptr;
    name = kItemInterface;
  } else {
    return nullptr;
  }
  // Two slots: one interface and the ending null. GLib releases the array and one reference per
  // entry, so a reference is added for it below.
  GDBusInterfaceInfo** infos = g_new0(GDBusInterfaceInfo*, 2);
  infos[0] = g_dbus_interface_info_ref(interfaceInfo(name));
  return infos;
}

const GDBusInterfaceVTable* dispatchNode(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                         gpointer* outData, gpointer data) {
  *outData = &static_cast<Collection*>(data)->service();
  // The same table for every node: introspectNode has already decided whether the node exists and
  // which interface it carries.
  return &kVtable;
}

const GDBusSubtreeVTable kSubtree = {enumerateItems, introspectNode, dispatchNode, {}};

}  // namespace

const GDBusInterfaceVTable* collectionVtable() { return &kVtable; }

Collection::Collection(Service& service, std::string name, std::string location, KeltoRef<SecKeychainRef> keychain,
                       std::string label)
    : label(std::move(label)),
      service_(service),
      name_(std::move(name)),
      location_(std::move(location)),
      keychain_(std::move(keychain)) {
  // Both start as the time this object was made, not a time read from the keychain.
  created = modified = now();
  // Must come last: on success it reaches startWatching and announce, which use the keychain, the
  // label and the service. With false it counts as a try nobody asked for.
  unlockQuietly(false);
}

Collection::~Collection() {
  // The registration holds a bare pointer to this object, so it must end before the object does.
  // Zero means nothing was registered.
  if (registration_ != 0) g_dbus_connection_unregister_subtree(bus_, registration_);
}

bool Collection::registerOn(GDBusConnection* bus, GError** error) {
  bus_ = bus;
  // No free function is given for the pointer, so the collection must outlive the registration.
  // The flag lets calls reach item paths that enumerateItems did not list.
  registration_ = g_dbus_connection_register_subtree(bus, path().c_str(), &kSubtree,
                                                     G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, this,
                                                     nullptr, error);
  return registration_ != 0;
}

// The false says that no password is given, so only what the library can find by itself opens the
// keychain.
bool Collection::openQuietly() { return SecKeychainUnlock(keychain_.get(), 0, nullptr, false) == errSecSuccess; }

// Asks the keychain itself and does not look at locked_, which is the state shown to clients. It
// may open the keychain as a side effect but leaves locked_ alone and signals nothing.
bool Collection::readable() {
  SecKeychainStatus status = 0;
  if (SecKeychainGetStatus(keychain_.get(), &status) != errSecSuccess) return false;
  if ((status & kSecUnlockStateStatus) != 0) return true;
  return openQuietly();
}

// Moves locked_ to false if the keychain is open or can be opened without a password from the
// client. asked tells a client's request from a try made in passing: only a request undoes a
// client's own lock or skips the pause after a failure.
bool Collection::unlockQuietly(bool asked) {
  if (!locked_) return true;
  if (lockedByClient_ && !asked) return false;
  // A password source that fails (a wrong password file, e.g. one of
  // another keychain of the folder) costs a key derivation at each try:
  // searches try again only after a pause, twice as long each time (2 s up
  // to a minute).
  const gint64 nowUs = g_get_monotonic_time();
  // The pause runs from the start of the last costly try, since nowUs is taken before it. Zero
  // stands for no such failure.
  if (!asked && lastQuietFailureUs_ != 0 && nowUs - lastQuietFailureUs_ < quietRetryUs_) return false;
  SecKeychainStatus status = 0;
  const OSStatus got = SecKeychainGetStatus(keychain_.get(), &status);
  bool open = got == errSecSuccess && (status & kSecUnlockStateStatus) != 0;
  if (!open) open = openQuietly();
  // A default keychain not made yet opens at its first item, from the
  // password source that makes it.
  if (!open && got == errSecNoSuchKeychain) {
    const char* file = std::getenv("KELTO_KEYCHAIN_PASSWORD_FILE");
    const char* password = std::getenv("KELTO_KEYCHAIN_PASSWORD");
    // No keychain is open at this point: a source that is set and not empty is enough to show the
    // collection as unlocked, so that a first item can be created.
    open = (file != nullptr && *file != '\0') || (password != nullptr && *password != '\0');
  }
  if (!open) {
    // Only a try that ran a derivation is worth sparing; a cheap miss (no
    // source, no key in the cache) is tried again at once, so an unlock made
    // elsewhere is seen at the next call.
    if (g_get_monotonic_time() - nowUs > kCheapTryUs) {
      // Successive costly failures wait 2, 4, 8, 16, 32 and then 60 s, as the doubled 64 is
      // capped. A success sets lastQuietFailureUs_ to 0, so the next series starts at 2 s again.
      quietRetryUs_ = lastQuietFailureUs_ == 0 ? kFirstQuietRetryUs : std::min(2 * quietRetryUs_, kLastQuietRetryUs);
      lastQuietFailureUs_ = nowUs;
    }
    return false;
  }
  lastQuietFailureUs_ = 0;
  locked_ = false;
  lockedByClient_ = false;
  // The first look at the items comes before the signal, so the watch has its starting point when
  // clients react.
  startWatching();
  announce();
  return true;
}

OSStatus Collection::unlockWithPassword(std::span<const std::uint8_t> password) {
  const OSStatus status =
      SecKeychainUnlock(keychain_.get(), static_cast<UInt32>(password.size()), password.data(), true);
  // The password is tried even if the collection is already unlocked, and its status returned, but
  // the signal goes out only on a real change from locked to unlocked.
  if (status == errSecSuccess && locked_) {
    locked_ = false;
    lockedByClient_ = false;
    startWatching();
    announce();
  }
  return status;
}

void Collection::lock() {
  if (locked_) return;
  // A memory keychain has no password to unlock it again with: it is locked
  // for the clients only.
  if (!location_.starts_with("memory:")) SecKeychainLock(keychain_.get());
  locked_ = true;
  // Without this mark the next unlockQuietly(false) could open the collection again from a
  // password source and undo the client's lock.
  lockedByClient_ = true;
  announce();
}

std::vector<std::uint64_t> Collection::search(const Attributes& match) {
  std::vector<std::uint64_t> ids;
  // An unreadable keychain, a failed search and no match all look the same to the caller: an empty
  // list. Use copyItem where the status matters.
  if (!readable()) return ids;
  std::vector<ItemRef> items;
  if (searchItems(keychain_.get(), match, &items) != errSecSuccess) return ids;
  ids.reserve(items.size());
  for (auto& item : items) {
    std::uint64_t id = 0;
    // An item whose id cannot be read is left out, as no object path could be made for it.
    if (KeltoKeychainItemGetId(item.get(), &id) == errSecSuccess) ids.push_back(id);
  }
  return ids;
}

OSStatus Collection::copyItem(std::uint64_t id, ItemRef* out) {
  // This status differs from errSecItemNotFound on purpose: introspectNode keeps the object for
  // the first and drops it for the second.
  if (!readable()) return errSecInteractionNotAllowed;
  return KeltoKeychainItemCopyById(keychain_.get(), id, out->out());
}

bool Collection::itemPathId(std::string_view node, std::uint64_t* id) const {
  // 20 digits are the longest 64-bit number. Refusing a leading zero gives each item one path
  // only: "7" is an item, "07" is not.
  if (node.empty() || node.size() > 20 || node[0] == '0') return false;
  auto [end, ec] = std::from_chars(node.data(), node.data() + node.size(), *id);
  // The whole node must be digits: "12x" ends early, and a 20-digit number past the 64-bit range
  // sets ec. On false, *id may still have been written, so do not use it.
  return ec == std::errc() && end == node.data() + node.size() && *id != 0;
}

void Collection::emit(const char* signal, const std::string& itemPath) {
  // Before registerOn there is no bus to signal on, so this does nothing.
  if (bus_ == nullptr) return;
  g_dbus_connection_emit_signal(bus_, nullptr, path().c_str(), kCollectionInterface, signal,
                                g_variant_new("(o)", itemPath.c_str()), nullptr);
}

void Collection::announce() {
  // Sent before the test of bus_, so the service hears of the change even when the collection
  // itself has no bus yet.
  service_.emitService("CollectionChanged", path());
  if (bus_ == nullptr) return;
  // Proxies (libsecret's GDBusProxy) keep the properties they read: they
  // learn the new values here. Items is only marked changed: clients follow
  // it through ItemCreated and ItemDeleted, and the list may be long.
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "Locked", g_variant_new_boolean(locked_));
  g_variant_builder_add(&changed, "{sv}", "Label", g_variant_new_string(label.c_str()));
  g_variant_builder_add(&changed, "{sv}", "Modified", g_variant_new_uint64(modified));
  const gchar* invalidated[] = {"Items", nullptr};
  g_dbus_connection_emit_signal(bus_, nullptr, path().c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                g_variant_new("(s@a{sv}^as)", kCollectionInterface, g_variant_builder_end(&changed),
                                              invalidated),
                                nullptr);
}

void Collection::itemPropertiesChanged(std::uint64_t id) {
  if (bus_ == nullptr) return;
  ItemRef item;
  ItemView view;
  if (copyItem(id, &item) != errSecSuccess || readItem(item.get(), &view) != errSecSuccess) return;
  // A D-Bus string must be UTF-8 without zero bytes, and a keychain label can be any bytes. One
  // that does not fit is sent as empty text.
  const bool textLabel = g_utf8_validate(view.label.data(), static_cast<gssize>(view.label.size()), nullptr) &&
                         view.label.find('\0') == std::string::npos;
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "Label", g_variant_new_string(textLabel ? view.label.c_str() : ""));
  g_variant_builder_add(&changed, "{sv}", "Attributes", attributesToVariant(view.attributes));
  g_variant_builder_add(&changed, "{sv}", "Modified", g_variant_new_uint64(view.modified));
  // Nothing is only marked changed here: the new values are all in the signal.
  const gchar* none[] = {nullptr};
  g_dbus_connection_emit_signal(bus_, nullptr, itemPath(id).c_str(), "org.freedesktop.DBus.Properties",
                                "PropertiesChanged",
                                g_variant_new("(s@a{sv}^as)", kItemInterface, g_variant_builder_end(&changed), none),
                                nullptr);
}

void Collection::touch() {
  modified = now();
  if (snapshotTaken_) {
    std::uint64_t stamp = 0;
    // Takes in the stamp our own write moved, so poll does not read the keychain again for it.
    // Before the first snapshot there is nothing to compare with, so the stamp is left alone.
    if (KeltoKeychainGetChangeStamp(keychain_.get(), &stamp) == errSecSuccess) stamp_ = stamp;
  }
  announce();
}

void Collection::itemCreated(std::uint64_t id) {
  // Entered before the signal, so that poll finds the id known and does not announce the item as
  // created a second time.
  snapshot_[id] = now();
  touch();
  emit("ItemCreated", itemPath(id));
}

void Collection::itemChanged(std::uint64_t id) {
  snapshot_[id] = now();
  touch();
  emit("ItemChanged", itemPath(id));
  // ItemChanged carries only the path; this second signal brings the new values to proxies that
  // cache them.
  itemPropertiesChanged(id);
}

void Collection::itemDeleted(std::uint64_t id) {
  // Still in the snapshot, the id would look to poll like an item deleted by someone else and be
  // signalled twice.
  snapshot_.erase(id);
  touch();
  emit("ItemDeleted", itemPath(id));
}

void Collection::takeSnapshot() {
  snapshot_.clear();
  std::vector<ItemRef> items;
  if (searchItems(keychain_.get(), {}, &items) != errSecSuccess) return;
  for (auto& item : items) {
    std::uint64_t id = 0;
    std::uint64_t modified = 0;
    if (KeltoKeychainItemGetId(item.get(), &id) == errSecSuccess && readModified(item.get(), &modified) == errSecSuccess)
      snapshot_[id] = modified;
  }
  // Reached only after a search that worked. If the first one fails the flag stays false, and a
  // later snapshot counts as the first, which signals nothing.
  snapshotTaken_ = true;
}

void Collection::startWatching() {
  // The first look at the items, as soon as they can be read: what others
  // change from now on is signalled.
  if (snapshotTaken_) return;
  std::uint64_t stamp = 0;
  // The stamp is read before the items. A change made between the two leaves a newer stamp than
  // the one kept, so poll looks again; in the other order it would be missed.
  if (KeltoKeychainGetChangeStamp(keychain_.get(), &stamp) == errSecSuccess) stamp_ = stamp;
  takeSnapshot();
}

void Collection::poll() {
  std::uint64_t stamp = 0;
  const OSStatus stamped = KeltoKeychainGetChangeStamp(keychain_.get(), &stamp);
  // Three ways on from here: a store without stamps is read at every kUnstampedPollEvery-th call,
  // any other error waits for the next poll, and an unchanged stamp ends the poll without reading
  // the items.
  if (stamped == errSecUnimplemented) {
    // A store without a change stamp is compared whole, every few seconds.
    if (++unstampedPolls_ % kUnstampedPollEvery != 0) return;
    stamp = unstampedPolls_;
  } else if (stamped != errSecSuccess) {
    return;
  } else if (stamp_ && *stamp_ == stamp) {
    return;
  }
  // Only a keychain this process has open can be read for the difference;
  // a locked one is looked at again once it is unlocked.
  SecKeychainStatus status = 0;
  // stamp_ is not updated on this return, so the difference is still pending when the keychain is
  // open again.
  if (SecKeychainGetStatus(keychain_.get(), &status) != errSecSuccess || (status & kSecUnlockStateStatus) == 0)
    return;
  // Read before takeSnapshot sets the flag. A first snapshot has nothing to compare with, and
  // without this test each existing item would be signalled as created.
  const bool first = !snapshotTaken_;
  std::map<std::uint64_t, std::uint64_t> before = std::move(snapshot_);
  takeSnapshot();
  stamp_ = stamp;
  if (first) return;
  bool changed = false;
  // With before {3:100, 5:100} and now {3:160, 7:170}, this loop signals 3 as changed and 7 as
  // created, and the next one 5 as deleted. Any different time counts, an earlier one too.
  for (const auto& [id, mdat] : snapshot_) {
    auto was = before.find(id);
    if (was == before.end()) {
      emit("ItemCreated", itemPath(id));
      changed = true;
    } else if (was->second != mdat) {
      emit("ItemChanged", itemPath(id));
      itemPropertiesChanged(id);
      changed = true;
    }
  }
  for (const auto& [id, mdat] : before) {
    if (!snapshot_.contains(id)) {
      emit("ItemDeleted", itemPath(id));
      changed = true;
    }
  }
  if (changed) {
    // Once for the whole poll, however many items differ.
    modified = now();
    announce();
  }
}

// ---- The Collection interface ----

void Collection::collectionCall(Call* call, const gchar* method, GVariant* parameters) {
  if (g_strcmp0(method, "SearchItems") == 0) {
    GVariant* dict = g_variant_get_child_value(parameters, 0);
    Variant owned(dict);
    Attributes match;
    std::string why;
    if (!attributesFromVariant(dict, &match, &why)) {
      replyError(call, kErrorInvalidArgs, why);
      return;
    }
    std::vector<std::string> paths;
    // A collection that cannot be read answers with an empty list, not with an error.
    if (!locked_ || readable())
      for (std::uint64_t id : search(match)) paths.push_back(itemPath(id));
    call->returnValue(g_variant_new("(@ao)", pathArray(paths)));
    return;
  }
  if (g_strcmp0(method, "CreateItem") == 0) {
    GVariant* properties = nullptr;
    GVariant* secret = nullptr;
    gboolean replace = FALSE;
    // Each "@" hands out a reference of its own; the two Variants hold them, so the early returns
    // below need no release.
    g_variant_get(parameters, "(@a{sv}@(oayays)b)", &properties, &secret, &replace);
    Variant ownedProperties(properties);
    Variant ownedSecret(secret);
    // The state shown to clients decides, so a collection a client locked refuses new items even
    // where the keychain is still open, as with a memory keychain.
    if (locked_) {
      replyError(call, kErrorIsLocked, "the collection " + name_ + " is locked");
      return;
    }
    std::string label;
    Attributes attributes;
    GVariantIter iter;
    g_variant_iter_init(&iter, properties);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    std::string why;
    bool ok = g_variant_n_children(properties) <= kMaxAttributes;
    if (!ok) why = "too many properties";
    // ok is tested first, so the iteration stops at the first bad property and its reason stays in
    // why. The key is borrowed from properties; the value is a new reference. Properties with
    // other names are ignored.
    while (ok && g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      Variant ownedValue(value);
      if (g_strcmp0(key, "org.freedesktop.Secret.Item.Label") == 0) {
        ok = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING);
        if (ok) label = g_variant_get_string(value, nullptr);
        if (!ok) why = "the label is a string (s)";
        if (ok && label.size() > kMaxLabelBytes) {
          ok = false;
          why = "the label is longer than 4096 bytes";
        }
      } else if (g_strcmp0(key, "org.freedesktop.Secret.Item.Attributes") == 0) {
        ok = attributesFromVariant(value, &attributes, &why);
      }
    }
    if (!ok) {
      replyError(call, kErrorInvalidArgs, why);
      return;
    }
    GVariant* sessionPath = g_variant_get_child_value(secret, 0);
    Variant ownedSession(sessionPath);
    // The session is looked up with the caller's bus name too, so a client cannot use the session
    // of another.
    Session* session = service_.session(g_variant_get_string(sessionPath, nullptr), call->sender());
    if (session == nullptr) {
      replyError(call, kErrorNoSession, "the secret names no session of this client");
      return;
    }
    SecureBytes plain;
    std::string contentType;
    if (!session->decode(secret, &plain, &contentType, &why)) {
      replyError(call, kErrorInvalidArgs, why);
      return;
    }
    ItemRef item;
    OSStatus status = errSecItemNotFound;
    bool replaced = false;
    if (replace) {
      std::vector<ItemRef> same;
      // Of several items with these attributes the latest added is replaced
      // (GNOME Keyring replaces any one of them, in its hash order).
      if (searchItems(keychain_.get(), attributes, &same) == errSecSuccess) {
        for (auto it = same.rbegin(); it != same.rend(); ++it) {
          auto& candidate = *it;
          ItemView view;
          // The attributes must be equal, not merely contain those asked for: a request with {a=1}
          // does not replace an item with {a=1, b=2}.
          if (readItem(candidate.get(), &view) == errSecSuccess && view.attributes == attributes) {
            status = replaceItem(candidate.get(), label, plain, contentType);
            item = std::move(candidate);
            // Set even if replaceItem failed: the client then gets that error, and no second item
            // is created beside the old one.
            replaced = true;
            break;
          }
        }
      }
    }
    if (!replaced) status = createItem(keychain_.get(), attributes, label, plain, contentType, &item);
    if (status != errSecSuccess) {
      replyStatus(call, status, "the item could not be stored");
      return;
    }
    std::uint64_t id = 0;
    KeltoKeychainItemGetId(item.get(), &id);
    if (replaced)
      itemChanged(id);
    else
      itemCreated(id);
    // Sent after the signals. The "/" stands where a prompt's path could be and means that none is
    // needed.
    call->returnValue(g_variant_new("(oo)", itemPath(id).c_str(), "/"));
    return;
  }
  if (g_strcmp0(method, "Delete") == 0) {
    replyError(call, kErrorNotSupported,
               "a keychain is deleted with kelto (kelto keychain delete), never by a Secret Service client");
    return;
  }
  replyError(call, kErrorUnknownMethod, std::string("no method ") + method + " on a collection");
}

GVariant* Collection::collectionProperty(const gchar* property, GError** error) {
  if (g_strcmp0(property, "Items") == 0) {
    std::vector<std::string> paths;
    // Read from the keychain at each request, while the other properties come from the fields of
    // this object.
    for (std::uint64_t id : search({})) paths.push_back(itemPath(id));
    return pathArray(paths);
  }
  if (g_strcmp0(property, "Label") == 0) return g_variant_new_string(label.c_str());
  if (g_strcmp0(property, "Locked") == 0) return g_variant_new_boolean(locked_);
  if (g_strcmp0(property, "Created") == 0) return g_variant_new_uint64(created);
  if (g_strcmp0(property, "Modified") == 0) return g_variant_new_uint64(modified);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

bool Collection::setCollectionProperty(const gchar* property, GVariant* value, GError** error) {
  if (g_strcmp0(property, "Label") != 0) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s cannot be written", property);
    return false;
  }
  gsize length = 0;
  const gchar* text = g_variant_get_string(value, &length);
  // Length in bytes, not characters, the same limit as for an item's label. A refused label leaves
  // the old one in place and sends no signal.
  if (length > kMaxLabelBytes) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "the label is longer than 4096 bytes");
    return false;
  }
  label = text;
  modified = now();
  announce();
  return true;
}

}  // namespace kelto::provider
