/*
 * Puts a secret on the desktop clipboard through wl-copy or xclip and, if asked, clears it after a
 * delay. copyToClipboard picks the program and feeds it the secret on standard input, then starts
 * this same executable again as a detached timer. The timer, runClipboardTimer, gets the delay as
 * an argument and the secret's digest on a pipe. After sleeping it pastes the clipboard, and
 * clears it only if the digest still matches. Both processes choose their programs with
 * findClipboard, from the environment the timer inherits.
 */
#include "clipboard.h"

#include "failure.h"
#include "openssl_calls.h"
#include "text.h"


#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string.h>  // explicit_bzero
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace keltocli {

namespace {

// The program's path when it is an executable file in a folder of PATH.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest = path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    // An empty entry in PATH conventionally means the current folder. Empty and relative entries
    // are skipped, so the result is an absolute path that execv can use from any folder: with
    // "/usr/bin::bin" only /usr/bin is searched.
    if (!folder.empty() && folder[0] == '/') {
      std::string candidate = folder + "/" + name;
      struct stat st{};
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

struct Clipboard {
  std::vector<std::string> copy, paste, clear;  // argv of each; clear reads empty input
};

// A variable set to the empty string counts as unset.
const char* nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

Clipboard findClipboard() {
  // Both programs talk to the desktop's display server; without one there is
  // no clipboard at all, whatever is installed.
  if (nonEmptyEnv("DISPLAY") == nullptr && nonEmptyEnv("WAYLAND_DISPLAY") == nullptr)
    throw Failure(kExitFailure, "cannot copy to the clipboard: no clipboard: neither DISPLAY nor WAYLAND_DISPLAY is set");
  const std::string wlCopy = onPath("wl-copy"), wlPaste = onPath("wl-paste"), xclip = onPath("xclip");
  const bool wayland = nonEmptyEnv("WAYLAND_DISPLAY") != nullptr;
  // The Wayland pair is used only when both halves are there, since the timer must paste as well
  // as copy. With everything installed but only DISPLAY set, xclip is chosen; the pair is still
  // tried there if xclip is missing.
  if (!wlCopy.empty() && !wlPaste.empty() && (wayland || xclip.empty()))
    return {{wlCopy}, {wlPaste, "--no-newline"}, {wlCopy, "--clear"}};
  if (!xclip.empty())
    return {{xclip, "-selection", "clipboard", "-in"},
            {xclip, "-selection", "clipboard", "-out"},
            {xclip, "-selection", "clipboard", "-in"}};
  throw Failure(kExitFailure, "cannot copy to the clipboard: neither wl-copy (wl-clipboard) nor xclip is installed");
}

// Runs argv with `input` on its standard input and its standard output
// captured into *output (when not null); its exit status, or -1.
int run(const std::vector<std::string>& argv, std::string_view input, std::string* output) {
  // O_CLOEXEC closes the original pipe ends at exec, while the dup2 copies stay open. Without it
  // the program would hold the write end of its own input and never see it end.
  int in[2], out[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  if (output != nullptr && pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(output != nullptr ? out[1] : null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // A failed exec reaches the caller as exit status 127. _exit skips the exit handlers and stdio
    // buffers inherited from the parent.
    _exit(127);
  }
  close(in[0]);
  // The parent's copy of the write end must go, or the read loop below would never reach end of
  // file.
  if (output != nullptr) close(out[1]);
  // Lets a program that exits early show up as a failed write instead of killing this process. The
  // setting is process-wide and stays in force.
  std::signal(SIGPIPE, SIG_IGN);
  // All input is written before any output is read, so a caller that captures output should pass
  // little or no input, or both sides could block on full pipes. The timer's paste passes none.
  while (!input.empty()) {
    ssize_t n = write(in[1], input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closing the pipe is what tells the program its input is complete.
  close(in[1]);
  if (output != nullptr) {
    char chunk[4096];
    for (;;) {
      ssize_t n = read(out[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output->append(chunk, static_cast<std::size_t>(n));
    }
    // The chunk may hold the pasted secret; explicit_bzero is not optimised away as a plain memset
    // could be.
    explicit_bzero(chunk, sizeof chunk);
    close(out[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string sha256(std::string_view bytes) { return sha256OfBytes(bytes); }

}  // namespace

void copyToClipboard(std::string_view secret, unsigned clearAfterSeconds) {
  const Clipboard clipboard = findClipboard();
  if (const int status = run(clipboard.copy, secret, nullptr); status != 0) {
    // Picks the variable the chosen program depends on for the message. wl-copy picked for want of
    // xclip, with only DISPLAY set, reports that WAYLAND_DISPLAY is not set.
    const bool wayland = clipboard.copy[0].ends_with("/wl-copy");
    const char* display = nonEmptyEnv(wayland ? "WAYLAND_DISPLAY" : "DISPLAY");
    throw Failure(kExitFailure, "cannot copy to the clipboard: " + printable(clipboard.copy[0]) +
                                    (status < 0 ? std::string(" could not be run or was killed")
                                                : " failed (exit " + std::to_string(status) + ")") +
                                    (display != nullptr ? " on the display " + inQuotes(display)
                                                        : std::string(wayland ? " (WAYLAND_DISPLAY is not set)"
                                                                              : " (DISPLAY is not set)")));
  }
  if (clearAfterSeconds == 0) return;
  // The timer is kelto started afresh (so no copy of this process's memory,
  // the secret included, waits with it), handed only a SHA-256 digest of the
  // secret on a pipe: enough to tell whether the clipboard still holds it.
  const std::string expected = sha256(secret);
  if (expected.empty()) throw Failure(kExitFailure, "cannot start the clipboard timer: OpenSSL gave no SHA-256");
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0)
    throw Failure(kExitFailure, std::string("cannot start the clipboard timer: ") + std::strerror(errno));
  const std::string seconds = std::to_string(clearAfterSeconds);
  pid_t pid = fork();
  if (pid < 0) throw Failure(kExitFailure, std::string("cannot start the clipboard timer: ") + std::strerror(errno));
  if (pid == 0) {
    // A child of its own session, detached from the command's pipes and
    // terminal, so the command ends now and the timer lives on.
    setsid();
    // The middle process exits at once, so the parent's waitpid returns without waiting out the
    // delay and the timer is left to be adopted. Not being a session leader, the timer cannot gain
    // a controlling terminal either.
    if (fork() != 0) _exit(0);
    int null = open("/dev/null", O_RDWR);
    dup2(channel[0], STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    // Keeps the waiting timer from holding the user's current folder, and its file system, in use.
    if (chdir("/") != 0) _exit(1);
    char name[] = "kelto", command[] = "__clipboard-timer";
    char* args[] = {name, command, const_cast<char*>(seconds.c_str()), nullptr};
    execv("/proc/self/exe", args);
    _exit(127);
  }
  close(channel[0]);
  // The digest is far smaller than a pipe's buffer, so this write does not wait for the timer to
  // start reading.
  std::signal(SIGPIPE, SIG_IGN);
  (void)!write(channel[1], expected.data(), expected.size());
  close(channel[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int runClipboardTimer(const char* seconds) {
  auto refuse = [] {
    const char message[] = "kelto: __clipboard-timer is the clipboard timer find --clip starts, not a command\n";
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
    return kExitUsage;
  };
  char* end = nullptr;
  const unsigned long wait = std::strtoul(seconds != nullptr ? seconds : "", &end, 10);
  // "30s" stops at the s, "" and "0" give 0, and "-1" wraps to a huge number, so each is refused.
  // The longest wait is 86400 seconds, one day.
  if (seconds == nullptr || *end != '\0' || wait == 0 || wait > 86400) return refuse();
  std::string expected(32, '\0');
  std::size_t got = 0;
  // A pipe may deliver the 32 digest bytes in pieces; end of file before the last one is refused.
  while (got < expected.size()) {
    ssize_t n = read(STDIN_FILENO, expected.data() + got, expected.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return refuse();
    got += static_cast<std::size_t>(n);
  }
  Clipboard clipboard;
  try {
    clipboard = findClipboard();
  } catch (const Failure&) {
    // Reported by exit status alone, as the timer's standard error is /dev/null when
    // copyToClipboard starts it.
    return kExitFailure;
  }
  sleep(static_cast<unsigned>(wait));
  std::string now;
  // The digest covers the exact bytes, hence --no-newline for wl-paste: one added newline would
  // make the secret look replaced. If pasting fails or the user has copied something else, the
  // clipboard is left alone.
  if (!expected.empty() && run(clipboard.paste, "", &now) == 0 && sha256(now) == expected) run(clipboard.clear, "", nullptr);
  explicit_bzero(now.data(), now.size());
  return kExitOk;
}

}  // namespace keltocli
