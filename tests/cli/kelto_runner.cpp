/*
 * Turns argument lists into child processes and collects what they print and how they end. run()
 * and runProgram() share spawnWithPipes(), which feeds input and drains both outputs in one poll
 * loop; runOnTerminal() answers prompts over a pseudo-terminal; runKilledAfter() discards the
 * output and kills after a delay. These paths take their variables from environment(), a fresh
 * flattening of env_, so setenv() and unsetenv() affect later children only. Each path reaps its
 * child with waitpid() and passes the status through exitCodeOf().
 */
#include "tests/cli/kelto_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace kelto::clitest {

namespace {

// No test waits longer than this for kelto; a hang is a failure, not a stall.
constexpr auto kDeadline = std::chrono::seconds(60);

// Writing to a child that has ended must be an error, not the end of the tests.
const bool kPipeSignalIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Owns the null-terminated char* array that the exec family expects. The pointers refer to this
// object's own string copies, so it must stay alive and in place until the exec or spawn call has
// used them.
class CStrings {
 public:
  explicit CStrings(const std::vector<std::string>& strings) : strings_(strings) {
    // Pointers are taken only once strings_ is complete, since growing the vector could move the
    // strings and leave earlier pointers dangling.
    for (auto& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// Follows the shell's convention: a normal exit keeps its code, and death by SIGKILL (9) becomes
// 128 + 9 = 137. The last case, -1, equals the initial value of Result::exitCode.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Milliseconds left, as a poll() timeout. A passed deadline gives 0, because poll() takes a
// negative timeout as "wait forever".
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Result spawnWithPipes(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& input) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of the child; the copies that dup2 puts on 0, 1 and
  // 2 lack the flag and survive the exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A new session has no controlling terminal: /dev/tty cannot be opened.
  sigset_t none, defaults;
  // An ignored signal stays ignored across exec, so SIGPIPE, which this process ignores, goes back
  // to its default for the child. The empty mask likewise keeps signals blocked here from being
  // blocked there.
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  CStrings args(argv), envp(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.get(), envp.get());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent must drop the child's ends: while it held a write end of out or err itself, reading
  // them would never report end of file and the loop below could not finish.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // posix_spawn returns the error number instead of setting errno, so rc goes to strerror. The
  // parent's three ends are closed before the throw, as nothing else owns them.
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
  }

  Result result;
  std::size_t written = 0;
  int stdinFd = in[1];
  // With no input the child sees end of file at once instead of waiting for a line.
  if (input.empty()) {
    close(stdinFd);
    stdinFd = -1;
  }
  bool outOpen = true, errOpen = true;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // Both outputs are drained together, so a child that fills one pipe isn't left blocked while the
  // other is being read. Standard input doesn't keep the loop going, as a child may end without
  // reading it all.
  while (outOpen || errOpen) {
    pollfd fds[3];
    nfds_t n = 0;
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {err[0], POLLIN, 0};
    if (stdinFd >= 0) fds[n++] = {stdinFd, POLLOUT, 0};
    int ready = poll(fds, n, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // Zero means the time ran out, below zero that poll failed. The child is killed so that the
    // waitpid below can return; what was read so far stays in the result.
    if (ready <= 0) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "kelto did not finish within the deadline";
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Any event counts, not just POLLIN or POLLOUT: a hang-up or error is then discovered by the
      // read or write itself.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == stdinFd) {
        ssize_t w = write(stdinFd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A failed write means the child no longer reads, which isn't a test failure. Closing
        // after the last byte is what gives the child its end of file.
        if (w < 0 || written == input.size()) {
          close(stdinFd);
          stdinFd = -1;
        }
        continue;
      }
      char buffer[4096];
      ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      if (r > 0) {
        (fds[i].fd == out[0] ? result.out : result.err).append(buffer, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        (fds[i].fd == out[0] ? outOpen : errOpen) = false;
      }
    }
  }
  // Still open if both outputs ended before all input was written. It is closed before the wait,
  // so a child still reading gets end of file.
  if (stdinFd >= 0) close(stdinFd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = exitCodeOf(status);
  return result;
}

}  // namespace

Kelto::Kelto() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X in place, so home_ can be taken
  // from pattern only after the call.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelto-cli-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  home_ = pattern;
  env_ = {{"HOME", home_},       {"XDG_DATA_HOME", home_ + "/data"}, {"PATH", "/usr/bin:/bin"},
          {"LANG", "C.UTF-8"}, {"TERM", "dumb"}, {"KELTO_SESSION_CACHE", "0"}};
  // The sanitizers' settings of the test run apply to kelto too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env_[name] = value;
}

Kelto::~Kelto() {
  std::error_code ignored;
  // The error_code overload reports failures without throwing, which a destructor must not do.
  std::filesystem::remove_all(home_, ignored);
}

std::string Kelto::writeFile(const std::string& name, const std::string& content, unsigned mode) const {
  const std::string path = home_ + "/" + name;
  {
    // The inner scope closes and flushes the file before chmod, so a mode without write permission
    // can't hinder the writing. chmod also sets the mode exactly, whatever the umask.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
  }
  chmod(path.c_str(), mode);
  return path;
}

// Returns the bytes unchanged; a file that can't be opened reads as an empty string.
std::string Kelto::readFile(const std::string& path) const {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

std::vector<std::string> Kelto::environment() const {
  std::vector<std::string> env;
  for (const auto& [name, value] : env_) env.push_back(name + "=" + value);
  return env;
}

Result Kelto::run(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv{KELTO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawnWithPipes(argv, environment(), input);
}

int Kelto::runKilledAfter(const std::vector<std::string>& args, std::chrono::microseconds delay) const {
  std::vector<std::string> argv{KELTO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // Built before the fork, so the child has only system calls left to make before it becomes
  // kelto.
  CStrings cargs(argv), cenv(environment());
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    execve(cargs.get()[0], cargs.get(), cenv.get());
    // Reached only if execve failed. _exit skips the exit handlers and buffers copied from the
    // test process; 127 is the shell's code for a command not found.
    _exit(127);
  }
  // The delay runs from the fork, so it includes the time kelto takes to start.
  std::this_thread::sleep_for(delay);
  // A child that has already ended keeps its pid until waitpid, so the signal can't hit another
  // process, and the child's own exit code is returned.
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exitCodeOf(status);
}

Result Kelto::runProgram(const std::vector<std::string>& argv, const std::string& input) const {
  return spawnWithPipes(argv, environment(), input);
}

TerminalResult Kelto::runOnTerminal(const std::vector<std::string>& args, const std::vector<Exchange>& dialogue) const {
  std::vector<std::string> argv{KELTO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  CStrings cargs(argv), cenv(environment());
  int master = -1;
  // The pseudo-terminal becomes the child's controlling terminal and its standard input, output
  // and error, so screen mixes both outputs in the order written.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
  if (pid == 0) {
    execve(cargs.get()[0], cargs.get(), cenv.get());
    _exit(127);
  }
  TerminalResult result;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // Reads what the terminal shows; false at its end (kelto closed it) or at the deadline.
  auto readSome = [&]() -> bool {
    pollfd fd{master, POLLIN, 0};
    int ready = poll(&fd, 1, remainingMs(deadline));
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t r = read(master, buffer, sizeof buffer);
    if (r <= 0) return false;  // EIO once the child has closed its side
    result.screen.append(buffer, static_cast<std::size_t>(r));
    return true;
  };
  // Each prompt is searched for after the previous match, so a repeated one needs a new
  // appearance: "Password: " found at 0 moves the next search to 10.
  std::size_t searchFrom = 0;
  bool open = true;
  for (const auto& exchange : dialogue) {
    std::size_t at;
    while ((at = result.screen.find(exchange.prompt, searchFrom)) == std::string::npos && open) open = readSome();
    if (at == std::string::npos) {
      ADD_FAILURE() << "the terminal never showed " << exchange.prompt << "; it showed: " << result.screen;
      break;
    }
    searchFrom = at + exchange.prompt.size();
    const std::string typed = exchange.answer + "\n";
    if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
      ADD_FAILURE() << "cannot type on the terminal";
  }
  while (open) open = readSome();
  // Asked through the master before it is closed; a failed query counts as echo off.
  termios settings{};
  result.echoOnAfterwards = tcgetattr(master, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  // readSome() returns false at the deadline as well as at the terminal's end; no time left means
  // the child may still run and must be killed before the wait.
  if (remainingMs(deadline) == 0) {
    kill(pid, SIGKILL);
    ADD_FAILURE() << "kelto did not finish on the terminal within the deadline";
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Closed only after the wait, since closing the master hangs up the terminal and could end kelto
  // with SIGHUP.
  close(master);
  result.exitCode = exitCodeOf(status);
  return result;
}

// A final line feed adds no empty line, but inner ones count: "a\n\nb\n" gives "a", "" and "b",
// and an empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

}  // namespace kelto::clitest
