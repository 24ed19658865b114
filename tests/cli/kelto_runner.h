// Runs the built kelto as a child process, the way a script or a person does:
// with pipes for standard input, output and error, or on a pseudo-terminal.
//
// Every Kelto object owns a temporary HOME (with XDG_DATA_HOME inside it), so
// the default keychain of each test is its own file. Children get a small,
// explicit environment (no KELTO_* setting of the test run leaks in; the
// session cache off, KELTO_SESSION_CACHE=0, unless a test sets it) and start
// in a new session without a controlling terminal, so a prompt can only come
// from the pseudo-terminal runner.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kelto::clitest {

struct Result {
  int exitCode = -1;  // 128 + signal when killed
  std::string out;
  std::string err;
};

struct TerminalResult {
  int exitCode = -1;
  std::string screen;     // everything the terminal showed
  bool echoOnAfterwards;  // the terminal's echo setting once kelto ended
};

// One exchange on the terminal: wait until the screen shows `prompt`, then
// type `answer` and Enter.
struct Exchange {
  std::string prompt;
  std::string answer;
};

class Kelto {
 public:
  Kelto();
  ~Kelto();
  Kelto(const Kelto&) = delete;
  Kelto& operator=(const Kelto&) = delete;

  const std::string& home() const { return home_; }
  // The default keychain's location under this HOME.
  std::string defaultKeychain() const { return home_ + "/data/KeltoUtilities/login.keychain"; }
  // A file in HOME with the given content and mode.
  std::string writeFile(const std::string& name, const std::string& content, unsigned mode = 0600) const;
  std::string readFile(const std::string& path) const;

  // Sets (or, with unset(), removes) an environment variable of the children.
  void setenv(const std::string& name, const std::string& value) { env_[name] = value; }
  void unsetenv(const std::string& name) { env_.erase(name); }

  Result run(const std::vector<std::string>& args, const std::string& input = "") const;
  TerminalResult runOnTerminal(const std::vector<std::string>& args, const std::vector<Exchange>& dialogue) const;
  // Runs kelto with standard input, output and error on /dev/null and sends it
  // SIGKILL after `delay` unless it ended before. The exit code is 128 + 9
  // when the kill ended it.
  int runKilledAfter(const std::vector<std::string>& args, std::chrono::microseconds delay) const;
  // Runs a program other than kelto (the shell) in the same environment.
  Result runProgram(const std::vector<std::string>& argv, const std::string& input = "") const;

 private:
  std::vector<std::string> environment() const;

  std::string home_;
  std::map<std::string, std::string> env_;
};

// The lines of a text, without their line feeds.
std::vector<std::string> lines(const std::string& text);

}  // namespace kelto::clitest
