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

  // D-Bus dispatch of the service, session and prompt objects.
  void serviceCall(GDBusMethodInvocation* invocation, const gchar* method, GVariant* parameters, const gchar* sender);
  GVariant* serviceProperty(const gchar* property);
  void sessionCall(Session* session, GDBusMethodInvocation* invocation, const gchar* method, const gchar* sender);
  void promptCall(Prompt* prompt, GDBusMethodInvocation* invocation, const gchar* method, GVariant* parameters,
                  const gchar* sender);

  // Every second: other programs' changes, and prompts waiting for an
  // unlock made elsewhere (`kelto keychain unlock`).
  void tick();

 private:
  void openSession(GDBusMethodInvocation* invocation, GVariant* parameters, const gchar* sender);
  void createCollection(GDBusMethodInvocation* invocation, GVariant* parameters, const gchar* sender);
  void searchItems(GDBusMethodInvocation* invocation, GVariant* parameters, const gchar* sender);
  void answerSearch(GDBusMethodInvocation* invocation, const Attributes& match);
  void unlock(GDBusMethodInvocation* invocation, GVariant* parameters, const gchar* sender);
  void lock(GDBusMethodInvocation* invocation, GVariant* parameters);
  void getSecrets(GDBusMethodInvocation* invocation, GVariant* parameters, const gchar* sender);
  void readAlias(GDBusMethodInvocation* invocation, GVariant* parameters);
  void setAlias(GDBusMethodInvocation* invocation, GVariant* parameters);

  Collection* addCollection(std::string name, std::string location, KeltoRef<SecKeychainRef> keychain,
                            std::string label, std::string* why);
  void clientLeft(const std::string& name);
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
