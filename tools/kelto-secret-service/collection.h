// A collection: one keychain served at /org/freedesktop/secrets/collection/NAME,
// with its items as the children of that path (one subtree registration, so
// an item's object costs nothing until a client calls it). It keeps the
// service's view of the lock (a client's Lock holds even while the library
// could still read the keychain) and a snapshot of item ids and modification
// dates, to signal what kelto or another program changed.
#pragma once

#include "tools/kelto-secret-service/mapping.h"

#include <map>
#include <optional>

namespace kelto::provider {

class Service;

// The vtable of the Collection and Item interfaces (user data: the Service),
// which resolves the collection and item from the called path; the aliases'
// subtree uses it too.
const GDBusInterfaceVTable* collectionVtable();

class Collection {
 public:
  Collection(Service& service, std::string name, std::string location, KeltoRef<SecKeychainRef> keychain,
             std::string label);
  ~Collection();
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  const std::string& name() const { return name_; }
  const std::string& location() const { return location_; }
  std::string path() const { return kCollectionPrefix + name_; }
  std::string itemPath(std::uint64_t id) const { return path() + "/" + std::to_string(id); }
  SecKeychainRef keychain() const { return keychain_.get(); }

  // Registers the collection's subtree on the bus.
  bool registerOn(GDBusConnection* bus, GError** error);

  // As the service shows it: locked until unlocked from a password source,
  // a prompt, or the session cache; locked again by Lock.
  bool locked() const { return locked_; }
  bool lockedByClient() const { return lockedByClient_; }
  // Unlocks from the library's password sources and the session cache, with
  // no question; true when the collection is unlocked afterwards. After a
  // client's Lock only a client's Unlock (`asked`) unlocks it again.
  bool unlockQuietly(bool asked);
  // Unlocks with a password a prompt asked for; the library's status.
  OSStatus unlockWithPassword(std::span<const std::uint8_t> password);
  void lock();

  // The library could read the keychain now (unlocked in this process, or
  // quietly unlockable): the items can be listed and searched, even while
  // the service shows the collection locked.
  bool readable();

  // Item ids of a search (empty match: all). A keychain that cannot be read
  // lists nothing.
  std::vector<std::uint64_t> search(const Attributes& match);
  OSStatus copyItem(std::uint64_t id, ItemRef* out);
  bool itemPathId(std::string_view node, std::uint64_t* id) const;

  std::string label;
  std::uint64_t created = 0;
  std::uint64_t modified = 0;

  // Signals the change an own call made to an item (ItemCreated, ItemChanged,
  // ItemDeleted) and brings the snapshot up to date with it.
  void itemCreated(std::uint64_t id);
  void itemChanged(std::uint64_t id);
  void itemDeleted(std::uint64_t id);
  // Compares the keychain's change stamp with the last one seen, and signals
  // what others changed meanwhile.
  void poll();

  // D-Bus dispatch (collection.cpp and item.cpp).
  void collectionCall(Call* call, const gchar* method, GVariant* parameters);
  GVariant* collectionProperty(const gchar* property, GError** error);
  bool setCollectionProperty(const gchar* property, GVariant* value, GError** error);
  void itemCall(std::uint64_t id, Call* call, const gchar* method, GVariant* parameters);
  GVariant* itemProperty(std::uint64_t id, const gchar* property, GError** error);
  bool setItemProperty(std::uint64_t id, const gchar* property, GVariant* value, GError** error);

  Service& service() { return service_; }

 private:
  void emit(const char* signal, const std::string& path);
  // CollectionChanged, and PropertiesChanged of the collection or an item.
  void announce();
  void itemPropertiesChanged(std::uint64_t id);
  // Unlocks the keychain in the library with no question; true when open.
  bool openQuietly();
  void takeSnapshot();
  void startWatching();
  void touch();

  Service& service_;
  std::string name_;
  std::string location_;
  KeltoRef<SecKeychainRef> keychain_;
  bool locked_ = true;
  bool lockedByClient_ = false;
  static constexpr gint64 kFirstQuietRetryUs = 2 * G_USEC_PER_SEC;
  static constexpr gint64 kLastQuietRetryUs = 60 * G_USEC_PER_SEC;
  gint64 quietRetryUs_ = kFirstQuietRetryUs;
  static constexpr gint64 kCheapTryUs = 20000;
  gint64 lastQuietFailureUs_ = 0;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  // What the last look saw: item id -> modification date.
  std::optional<std::uint64_t> stamp_;
  std::map<std::uint64_t, std::uint64_t> snapshot_;
  bool snapshotTaken_ = false;
  static constexpr std::uint64_t kUnstampedPollEvery = 5;
  std::uint64_t unstampedPolls_ = 0;
};

}  // namespace kelto::provider
