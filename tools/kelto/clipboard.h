// The desktop clipboard for `find --clip`: wl-copy (Wayland) or xclip (X11),
// whichever is installed, and a timer that clears the clipboard again.
#pragma once

#include <string_view>

namespace keltocli {

// Puts the secret on the clipboard. After `clearAfterSeconds` (0: never) a
// detached child process clears it, unless the clipboard changed meanwhile
// (the child keeps only a SHA-256 digest of the secret to tell). A Failure
// when neither wl-copy nor xclip is on PATH, or the copy fails.
void copyToClipboard(std::string_view secret, unsigned clearAfterSeconds);

// The timer copyToClipboard starts: `kelto __clipboard-timer SECONDS` with
// the 32-byte SHA-256 digest of the secret on standard input. Not a command
// for people (not in --help); returns the exit code.
int runClipboardTimer(const char* seconds);

}  // namespace keltocli
