// The service object, /org/freedesktop/secrets: the collections it serves and
// their aliases, the clients' sessions and prompts, the check that every
// caller is this user, and the bus watch that forgets a client's sessions
// and prompts when it leaves the bus. It owns every other object.
#pragma once

#include "tools/kelto-secret-service/collection.h"
#include "tools/kelto-secret-service/prompt.h"
#include "tools/kelto-secret-service/session.h"

#include <map>
#include <set>
#include <vector>

namespace kelto::provider {

struct ServiceOptions {
  std::string keychain;  // --keychain LOCATION, or empty: the user's default keychain
};

// The interface descriptions (introspection.cpp).
GDBusInterfaceInfo* interfaceInfo(const char* name);

class Service {
 public:
  // `bus` null: a service whose objects are reached by call() alone.
  Service(GDBusConnection* bus, ServiceOptions options);
  ~Service();

  // Finds the keychains to serve and registers every object; false with the
  // reason on failure.
  bool start(std::string* why);

  GDBusConnection* bus() const { return bus_; }

  // A collection by its object path: /org/freedesktop/secrets/collection/NAME
  // or /org/freedesktop/secrets/aliases/ALIAS; null when none.
  Collection* collectionOfPath(std::string_view path);
  Collection* collectionNamed(std::string_view name);
  Collection* aliasTarget(std::string_view alias);
  // The collection and item an object path names (item 0: the collection
  // itself); false when the path names neither.
  bool resolve(std::string_view path, Collection** collection, std::uint64_t* item);

  // The session at `path` if `sender` opened it; null otherwise.
  Session* session(std::string_view path, const gchar* sender);

  // True when the caller is this user; else answers AccessDenied.
  bool admit(GDBusMethodInvocation* invocation, const gchar* sender);

  // Emits a signal of the service interface.
  void emitService(const char* signal, const std::string& path);
  // A prompt was completed or dismissed: it goes.
  void promptDone(Prompt* prompt);
  // The service's own prompt for waiting searches ended: they are answered.
  void searchPromptDone(bool dismissed);

  // A client's method call on the object at `path`, answered through
  // `call`: every object's bus handler comes here once the caller is
  // admitted, and so may a program of this process on a service with no bus
  // (the provider's fuzz target). Parameters of another type than the
  // method's are refused with InvalidArgs, as GDBus refuses them.
  void call(Call* call, const gchar* path, const gchar* interface, const gchar* method, GVariant* parameters);
  // A property's value (null with `error` set), and a property written; the
  // same for the bus and for calls made in process.
  GVariant* getProperty(const gchar* path, const gchar* interface, const gchar* property, GError** error);
  bool setProperty(const gchar* path, const gchar* interface, const gchar* property, GVariant* value,
                   GError** error);

  GVariant* serviceProperty(const gchar* property);

  // Every second: other programs' changes, and prompts waiting for an
  // unlock made elsewhere (`kelto keychain unlock`).
  void tick();

 private:
  void openSession(Call* call, GVariant* parameters);
  void createCollection(Call* call, GVariant* parameters);
  void searchItems(Call* call, GVariant* parameters);
  void answerSearch(Call* call, const Attributes& match);
  void unlock(Call* call, GVariant* parameters);
  void lock(Call* call, GVariant* parameters);
  void getSecrets(Call* call, GVariant* parameters);
  void readAlias(Call* call, GVariant* parameters);
  void setAlias(Call* call, GVariant* parameters);
  void serviceCall(Call* call, const gchar* method, GVariant* parameters);
  void sessionCall(Session* session, Call* call, const gchar* method);
  void promptCall(Prompt* prompt, Call* call, const gchar* method, GVariant* parameters);

  Collection* addCollection(std::string name, std::string location, KeltoRef<SecKeychainRef> keychain,
                            std::string label, std::string* why);
  void clientLeft(const std::string& name);
  void unregisterObject(guint registration);
  // Makes a collection of each keychain file of the folder not served yet,
  // and drops those whose file went; `signal`: CollectionCreated/Deleted.
  void scanFolder(bool signal);
  static void onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer self);

  GDBusConnection* bus_;
  ServiceOptions options_;
  std::string folder_;  // where CreateCollection makes keychains ("" for none)
  std::vector<std::unique_ptr<Collection>> collections_;
  std::map<std::string, std::string> aliases_;  // alias -> collection name
  std::map<std::string, std::unique_ptr<Session>> sessions_;
  std::map<std::string, std::unique_ptr<Prompt>> prompts_;
  std::map<std::string, bool> admitted_;  // unique name -> is this user
  // Searches waiting for the service's own prompt (searchItems).
  struct WaitingSearch {
    GDBusMethodInvocation* invocation;  // a reference held
    Attributes match;
    std::string sender;
  };
  std::vector<WaitingSearch> waitingSearches_;
  std::unique_ptr<Prompt> searchPrompt_;
  gint64 searchPromptDismissedUs_ = 0;
  std::uint64_t nextSession_ = 1;
  std::uint64_t nextPrompt_ = 1;
  guint serviceRegistration_ = 0;
  guint aliasRegistration_ = 0;
  guint ownerWatch_ = 0;
  guint timer_ = 0;
  std::uint64_t ticks_ = 0;
  static constexpr std::uint64_t kFolderScanEvery = 5;
};

}  // namespace kelto::provider
