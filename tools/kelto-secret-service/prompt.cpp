// Prompts: waiting for collections to unlock, by a password typed into
// pinentry (Assuan on its stdin and stdout, started with a fixed argument
// list and no shell) or by an unlock made elsewhere in the login session.
#include "tools/kelto-secret-service/prompt.h"

#include <unistd.h>

#include <cstdlib>

#include "tools/kelto-secret-service/service.h"

namespace kelto::provider {

namespace {

// The limit covers the whole prompt, not each collection: a successful unlock moves on to the next
// collection without resetting the count of wrong passwords.
constexpr int kMaxTries = 3;

// Assuan's escaping of a text argument: %, CR and LF as %XX.
std::string assuanText(std::string_view text) {
  // A raw line feed in a label or location would end the command line early and start another
  // command. "a%b" becomes "a%25b", and a line feed becomes "%0A".
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '\n' || c == '\r') {
      // Room for the percent sign, two hex digits and the terminating zero.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // pinOf relies on this negative value to tell a real escape from a literal percent sign.
  return -1;
}

// The PIN of an Assuan conversation's "D " line, unescaped, into `pin`;
// false when the conversation has none (cancelled, or no pinentry answer).
bool pinOf(std::string_view output, SecureBytes* pin) {
  pin->clear();
  std::size_t at = 0;
  while (at < output.size()) {
    // Lines are views into the output, so the PIN is copied nowhere but into `pin`; the caller can
    // then wipe the one buffer it came in.
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(at, end - at);
    at = end + 1;
    // The first "ERR" or "D " line decides the result. Other lines, such as the "OK" answers to
    // the earlier commands, are skipped.
    if (line.starts_with("ERR")) return false;
    if (!line.starts_with("D ")) continue;
    for (std::size_t i = 2; i < line.size(); ++i) {
      // "D a%25b" gives "a%b". A percent sign without two hex digits after it on the same line is
      // kept as a plain character.
      if (line[i] == '%' && i + 2 < line.size() && hexValue(line[i + 1]) >= 0 && hexValue(line[i + 2]) >= 0) {
        pin->push_back(static_cast<std::uint8_t>(hexValue(line[i + 1]) * 16 + hexValue(line[i + 2])));
        i += 2;
      } else {
        pin->push_back(static_cast<std::uint8_t>(line[i]));
      }
    }
    return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> pinentryCommand() {
  // KELTO_PINENTRY names the program (an absolute path, run as it is);
  // "none" turns pinentry off, so prompts wait for an unlock made elsewhere.
  if (const char* chosen = std::getenv("KELTO_PINENTRY"); chosen != nullptr && *chosen != '\0') {
    // A relative path counts as "none": the result is empty, with no fall back to the search
    // below.
    if (std::string_view(chosen) == "none" || chosen[0] != '/') return {};
    return {chosen};
  }
  const bool display = (std::getenv("DISPLAY") != nullptr && *std::getenv("DISPLAY") != '\0') ||
                       (std::getenv("WAYLAND_DISPLAY") != nullptr && *std::getenv("WAYLAND_DISPLAY") != '\0');
  if (display) {
    gchar* program = g_find_program_in_path("pinentry");
    if (program == nullptr) return {};
    std::vector<std::string> command{program};
    g_free(program);
    return command;
  }
  // A terminal the service was started on (e.g. by hand in an ssh session).
  if (isatty(STDIN_FILENO) == 1) {
    const char* tty = ttyname(STDIN_FILENO);
    gchar* program = g_find_program_in_path("pinentry-curses");
    if (tty == nullptr || program == nullptr) {
      g_free(program);
      return {};
    }
    // The child's stdin is a pipe to this service, so it cannot find the terminal there and has to
    // be given its name.
    std::vector<std::string> command{program, "--ttyname", tty};
    g_free(program);
    return command;
  }
  return {};
}

Prompt::Prompt(Service& service, std::string path, std::string owner, std::vector<std::string> collections,
               std::vector<std::string> objects, bool internal)
    : service_(service),
      path_(std::move(path)),
      owner_(std::move(owner)),
      collections_(std::move(collections)),
      objects_(std::move(objects)),
      internal_(internal) {}

Prompt::~Prompt() {
  // The pinentry callback still runs after the cancel below, when this object is gone. Clearing
  // the back pointer first makes it return before touching the prompt; the callback frees the
  // Pending record itself.
  if (pending_ != nullptr) pending_->prompt = nullptr;
  if (cancellable_ != nullptr) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (pinentry_ != nullptr) {
    g_subprocess_force_exit(pinentry_);
    g_object_unref(pinentry_);
  }
}

// Names are looked up again on each call, so a collection that no longer exists is passed over
// instead of holding up the prompt.
Collection* Prompt::firstLocked() {
  for (const auto& name : collections_) {
    Collection* c = service_.collectionNamed(name);
    if (c != nullptr && c->locked()) return c;
  }
  return nullptr;
}

void Prompt::start(const std::string&) {
  started_ = true;
  if (check()) return;
  askPinentry(nullptr);
}

bool Prompt::check() {
  if (done_) return true;
  // The loop goes on after a failure, so each collection gets its quiet unlock attempt even when
  // an earlier one stays locked.
  bool all = true;
  for (const auto& name : collections_) {
    Collection* c = service_.collectionNamed(name);
    if (c != nullptr && !c->unlockQuietly(true)) all = false;
  }
  if (!all) return false;
  complete(false);
  return true;
}

// Without `signal` the prompt only becomes done: no Completed signal is sent and the service is
// not told. The process and cancellable are released later, by onPinentryDone or the destructor.
void Prompt::dismiss(bool signal) {
  if (done_) return;
  if (cancellable_ != nullptr) g_cancellable_cancel(cancellable_);
  if (pinentry_ != nullptr) g_subprocess_force_exit(pinentry_);
  if (signal) {
    complete(true);
  } else {
    done_ = true;
  }
}

void Prompt::complete(bool dismissed) {
  if (done_) return;
  // Set before calling out to the service, so that a nested check, dismiss or complete finds the
  // prompt finished and the result is reported once.
  done_ = true;
  if (internal_) {
    service_.searchPromptDone(dismissed);
    return;
  }
  std::vector<std::string> unlocked;
  if (!dismissed) {
    for (const auto& path : objects_) {
      Collection* collection = nullptr;
      std::uint64_t id = 0;
      // Paths are checked at this moment: one that no longer resolves, or whose collection is
      // locked again, is left out. A dismissed prompt reports an empty list.
      if (service_.resolve(path, &collection, &id) && !collection->locked()) unlocked.push_back(path);
    }
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("ao"));
  for (const auto& p : unlocked) g_variant_builder_add(&builder, "o", p.c_str());
  // Only the client that owns the prompt receives the signal. Without a bus the builder must still
  // be ended, and its floating result sunk and dropped, to free it.
  if (service_.bus() != nullptr)
    g_dbus_connection_emit_signal(service_.bus(), owner_.c_str(), path_.c_str(), kPromptInterface, "Completed",
                                  g_variant_new("(bv)", dismissed, g_variant_builder_end(&builder)), nullptr);
  else
    g_variant_unref(g_variant_ref_sink(g_variant_builder_end(&builder)));
  // Comes last: neither this method nor its callers here read a member of the prompt afterwards.
  service_.promptDone(this);
}

// Call it only while no pinentry runs, since it overwrites `pinentry_`, `cancellable_` and
// `pending_`. onPinentryDone clears all three before asking again.
void Prompt::askPinentry(const char* error) {
  Collection* collection = firstLocked();
  if (collection == nullptr) return;
  const std::vector<std::string> command = pinentryCommand();
  if (command.empty()) return;  // no one to ask here: wait for an unlock elsewhere
  std::vector<const gchar*> argv;
  for (const auto& a : command) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError* spawnError = nullptr;
  pinentry_ = g_subprocess_newv(argv.data(),
                                static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                              G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                              G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                                &spawnError);
  // A failed start is no dismissal: the prompt stays open, as with an empty command, until check
  // finds the collections unlocked.
  if (pinentry_ == nullptr) {
    g_error_free(spawnError);
    return;
  }
  // The whole conversation is written in advance and the replies are read together once the
  // process ends; BYE makes it end after the PIN.
  std::string script = "SETTITLE Unlock a keychain\n";
  script += "SETDESC " +
            assuanText("An application wants a secret of the keychain \"" + collection->label + "\" (" +
                       collection->location() + "). Enter its password to unlock it.") +
            "\n";
  script += "SETPROMPT Password:\n";
  if (error != nullptr) script += "SETERROR " + assuanText(error) + "\n";
  script += "GETPIN\nBYE\n";
  GBytes* input = g_bytes_new(script.data(), script.size());
  cancellable_ = g_cancellable_new();
  pending_ = new Pending{this};
  g_subprocess_communicate_async(pinentry_, input, cancellable_, onPinentryDone, pending_);
  g_bytes_unref(input);
}

void Prompt::onPinentryDone(GObject* source, GAsyncResult* result, gpointer data) {
  GBytes* out = nullptr;
  GError* error = nullptr;
  g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &out, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  auto* pending = static_cast<Pending*>(data);
  Prompt* prompt = pending->prompt;
  delete pending;
  SecureBytes pin;
  bool answered = false;
  if (out != nullptr) {
    // The buffer is wiped even when the prompt is gone, so this has to stay ahead of the early
    // return below.
    gsize size = 0;
    auto* bytes = static_cast<char*>(const_cast<void*>(g_bytes_get_data(out, &size)));
    if (prompt != nullptr) answered = pinOf(std::string_view(bytes, size), &pin);
    if (bytes != nullptr) platform::secureWipe(bytes, size);  // the PIN crossed this buffer
    g_bytes_unref(out);
  }
  if (prompt == nullptr) return;  // the prompt went meanwhile
  prompt->pending_ = nullptr;
  g_object_unref(prompt->pinentry_);
  prompt->pinentry_ = nullptr;
  g_object_unref(prompt->cancellable_);
  prompt->cancellable_ = nullptr;
  // Dismissed or completed while pinentry was open: the typed password is dropped untried.
  if (prompt->done_) return;
  if (!answered) {
    // Cancelled at pinentry: the prompt is dismissed, unless an unlock
    // elsewhere came meanwhile.
    if (!prompt->check()) prompt->complete(true);
    return;
  }
  Collection* collection = prompt->firstLocked();
  // Everything was unlocked elsewhere while the user typed, so check can complete the prompt
  // without the password.
  if (collection == nullptr) {
    prompt->check();
    return;
  }
  const OSStatus status = collection->unlockWithPassword(pin);
  if (status == errSecSuccess) {
    if (prompt->firstLocked() != nullptr)
      prompt->askPinentry(nullptr);  // the next collection of this prompt
    else
      prompt->check();
    return;
  }
  // The first and second failures ask again; the third makes the count 3 and dismisses the prompt.
  if (++prompt->tries_ >= kMaxTries) {
    prompt->complete(true);
    return;
  }
  prompt->askPinentry("Wrong password; try again.");
}

}  // namespace kelto::provider
