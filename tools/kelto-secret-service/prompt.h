// A prompt: the unlock of collections that no password source could unlock,
// at /org/freedesktop/secrets/prompt/N. Prompt() asks the user through
// pinentry when there is a display or a terminal to ask on, and in any case
// watches for the keychains becoming unlockable without a question (a
// `kelto keychain unlock` in the same login session leaves the key in the
// session cache); Completed(false, unlocked paths) follows either. Dismiss()
// ends it with Completed(true, []). A prompt belongs to the client that got
// it and goes when that client leaves the bus.
#pragma once

#include "tools/kelto-secret-service/common.h"

#include <vector>

namespace kelto::provider {

class Service;
class Collection;

class Prompt {
 public:
  Prompt(Service& service, std::string path, std::string owner, std::vector<std::string> collections,
         std::vector<std::string> objects, bool internal = false);
  ~Prompt();
  Prompt(const Prompt&) = delete;
  Prompt& operator=(const Prompt&) = delete;

  const std::string& path() const { return path_; }
  const std::string& owner() const { return owner_; }
  bool started() const { return started_; }

  // Prompt(window-id): starts asking (and watching).
  void start(const std::string& windowId);
  // Dismiss(), or the owner gone: stops asking; `signal` emits Completed(true).
  void dismiss(bool signal);
  // Looks whether every collection unlocks without a question now; completes
  // the prompt when they do. False when it is still waiting.
  bool check();

  guint registration = 0;

 private:
  void complete(bool dismissed);
  void askPinentry(const char* error);
  static void onPinentryDone(GObject* source, GAsyncResult* result, gpointer self);
  Collection* firstLocked();

  Service& service_;
  std::string path_;
  std::string owner_;
  std::vector<std::string> collections_;  // names of the collections to unlock
  std::vector<std::string> objects_;      // the paths the client asked to unlock
  bool internal_ = false;
  bool started_ = false;
  bool done_ = false;
  int tries_ = 0;
  GSubprocess* pinentry_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  // Handed to the pinentry callback, which may come after the prompt went:
  // the prompt clears it as it goes, and the callback frees it.
  struct Pending {
    Prompt* prompt;
  };
  Pending* pending_ = nullptr;
};

// The pinentry program to ask with and its fixed arguments, or empty when
// there is neither a display nor a terminal (or KELTO_PINENTRY names none).
std::vector<std::string> pinentryCommand();

}  // namespace kelto::provider
