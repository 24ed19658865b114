// Reaching a keychain for one command: opening the keychain named with
// --keychain (or the default one), creating the default keychain on first
// use, unlocking it from the password sources, and the handle and item classes
// kelto works through.
//
// kelto uses the library as an application does. The handle and item classes
// do the item work; the platform calls open, create, lock and unlock
// keychains and, where a class answers only "nothing", tell which status was
// behind it so the message can say what went wrong.
//
// Single-threaded: one Session per command.
#pragma once

#include "secret_input.h"
#include "tags.h"

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeltoUtilitiesKeychain.h>
#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>
#include <KeltoUtilities/KeychainServices.h>

#include <memory>
#include <optional>
#include <span>
#include <string>

namespace keltocli {

// Options every command takes.
struct GlobalOptions {
  std::string keychain;      // --keychain: a location; empty for the default keychain
  std::string passwordFile;  // --password-file: the keychain password (mode 0600)
  bool noSessionCache = false;  // --no-session-cache: unlock without the login session's cache
};

// One counted keychain reference, released when the object ends.
// Owns one count of a keychain reference.
using KeychainRef = kelto::KeltoRef<kelto::SecKeychainRef>;

// The item class kelto's handles make: the library's item, plus writes and a
// deletion that report the keychain's status instead of nothing.
class ToolItem : public KeltoUtilitiesKeychainItem {
 public:
  using KeltoUtilitiesKeychainItem::KeltoUtilitiesKeychainItem;

  // Writes the attributes and, when `secret` is given, the secret, as one
  // change: all of it is stored, or nothing.
  kelto::OSStatus modify(std::span<const AttributeValue> attributes, const SecretBuffer* secret);
  // Deletes the item from its keychain; on success the item is a deleted item.
  kelto::OSStatus remove();
  // The bytes of one attribute (empty when never given); nothing when it
  // cannot be read, and then `status` (when given) tells why: the read's own
  // status, whose message KeltoLastErrorMessage() still holds.
  std::optional<std::string> rawAttribute(kelto::SecKeychainAttrType tag, kelto::OSStatus* status = nullptr);
  // The item's named attributes, in name order (none where the keychain
  // keeps none: errSecSuccess).
  kelto::OSStatus namedAttributes(NamedValues* named);
  // Replaces the item's named attributes by `named`, as one change.
  kelto::OSStatus setNamedAttributes(const NamedValues& named);
};

// The handle class kelto uses: it makes ToolItems.
class ToolKeychain : public KeltoUtilitiesKeychain {
 public:
  using KeltoUtilitiesKeychain::KeltoUtilitiesKeychain;
  ItemFactory factoryClass() const override;
  // Adds an item with the secret and all the attributes (service and account
  // among them) in one change, as one task on the handle's queue: the keychain
  // holds the whole item afterwards, or nothing of it.
  kelto::OSStatus add(std::span<const AttributeValue> attributes, const SecretBuffer& secret,
                      const NamedValues& named = {});
  // The items whose tags equal every record of `attributes` and whose named
  // attributes hold every one of `named`, in the order they were added.
  kelto::OSStatus findMatching(std::span<const AttributeValue> attributes, const NamedValues& named, ItemList* items);
};

// Where a command's keychain is.
struct KeychainTarget {
  KeychainRef ref;         // null when the default keychain cannot be opened at all
  std::string location;    // as given, or the default keychain's location
  bool isDefault = false;  // no location was given
};

// The location as messages show it: a postgresql: location's connection
// settings (which may hold a password) are left out until the library, which
// can read them, shows them without one.
std::string shownLocation(const std::string& location);

// Opens `location`, or (empty) the default keychain. Does not read it.
KeychainTarget openTarget(const std::string& location);

// The usage failure (exit 2) of a command that needs the default keychain
// where none can be named (no KELTO_KEYCHAIN, XDG_DATA_HOME or HOME).
[[noreturn]] void failNoDefault();

// The location of the default keychain, whether or not it exists; a Failure
// when there is none.
std::string defaultKeychainLocation();

// The password for a new keychain: --password-file, the settings
// KELTO_KEYCHAIN_PASSWORD_FILE and KELTO_KEYCHAIN_PASSWORD, a prompt (twice)
// on the terminal, or one line of standard input unless `stdinTaken`.
SecretBuffer passwordForNewKeychain(const GlobalOptions& options, const std::string& location, bool stdinTaken);

// Unlocks a locked keychain: with --password-file when given, else from the
// login session's cache or the library's password sources, else a password
// asked on the terminal or read as one line of standard input (unless
// `stdinTaken`). With --no-session-cache the keychain's key is neither taken
// from nor kept in the session cache, and a key the session holds is dropped.
void unlockKeychain(const KeychainTarget& target, const GlobalOptions& options, bool stdinTaken);

// Takes KELTO_KEYCHAIN_PASSWORD out of the environment (kelto holds it and
// gives it to the unlock itself), so no program kelto starts and no reader of
// /proc/PID/environ sees it. Called once, first thing in main().
void takeEnvironmentPassword();
// The password taken from KELTO_KEYCHAIN_PASSWORD, or null.
const SecretBuffer* environmentPasswordHeld();

// The password --password-file names: the file's, or with "-" the first line
// of standard input.
SecretBuffer passwordOfOption(const GlobalOptions& options);

// One keychain opened for item work: exists, unlocked, with a handle on it.
class Session {
 public:
  enum class Use {
    Existing,          // the keychain must exist
    CreateIfDefault,   // the default keychain is created on first use
  };
  // `stdinTaken`: standard input carries the secret, so no password is read
  // from it.
  static Session open(const GlobalOptions& options, Use use, bool stdinTaken);

  const std::string& location() const { return target_.location; }
  kelto::SecKeychainRef ref() const { return target_.ref.get(); }
  ToolKeychain& handle() const { return *handle_; }
  // The default keychain does not exist yet: the first add creates it, the
  // library with the password of the settings (defaultMissing), or kelto
  // with a password asked on the terminal or read from standard input
  // (creationPending), once createPending() is called: the add asks for the
  // secret first, so the keychain's password is asked second and said so.
  bool defaultMissing() const { return defaultMissing_ || creationPending_; }
  bool creationPending() const { return creationPending_; }
  void createPending(const GlobalOptions& options, bool stdinTaken);
  // ` in keychain "LOCATION"`.
  std::string where() const;

 private:
  KeychainTarget target_;
  std::shared_ptr<ToolKeychain> handle_;
  bool defaultMissing_ = false;
  bool creationPending_ = false;
};

}  // namespace keltocli
