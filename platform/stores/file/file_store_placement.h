// Where a keychain file may be used: the rule of the file store, checked each
// time the file is opened or made, and exported for the tool
// (KeltoCheckKeychainFile), so both say the same.
//
// Refused (errSecInvalidKeychain): a keychain file owned by another user; a
// keychain in a folder owned by neither the user nor root, or in a folder
// that group or others may write without the sticky bit (they could replace
// the file, or plant one, under the user's feet).
// Mended: a keychain file that group or others may read or write is made
// private again (mode 0600, with its journal files) when the store opens it,
// before anything is read or written; the tool warns about it.
#pragma once

#include <KeltoUtilities/KeychainServices.h>

#include <string>

namespace kelto::platform::filestore {

struct Placement {
  OSStatus status = errSecSuccess;  // errSecInvalidKeychain when refused
  std::string problem;              // why it is refused: a phrase after "the keychain"
  bool othersMayAccess = false;     // the file's mode lets group or others read or write it
  unsigned mode = 0;                // the file's permission bits, when it exists
};

// The placement of the keychain file at the absolute `path` (which need not
// exist: then only its folder is checked).
Placement checkPlacement(const std::string& path);

// Permission bits as four octal digits ("0644").
std::string octal(unsigned mode);

// Sets mode 0600 on the keychain file and its journal files that exist.
void makePrivate(const std::string& path);

// A keychain is made under the name PATH.creating-XXXXXXXXXXXX (twelve
// lowercase hexadecimal digits) and moved into place complete; its maker
// holds an flock on that file while it works. A maker that was killed leaves
// the file (and its -journal, -wal or -shm) behind. This removes such
// leftovers of `path`: only names of exactly that pattern, regular files
// owned by this user, and only those no live maker holds. Answers how many
// files it removed.
int removeCreateLeftovers(const std::string& path);

// Whether `name` is the name of a keychain being made for `base` (the file
// name of a keychain): base.creating-XXXXXXXXXXXX, without a side suffix.
bool isCreatingName(const std::string& name, const std::string& base);

}  // namespace kelto::platform::filestore
