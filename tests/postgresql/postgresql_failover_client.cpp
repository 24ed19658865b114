// A client of a team keychain for the failover test (failover_test.sh), on
// the public library only, and the check of what the clients were told.
//
//   postgresql_failover_client seed LOCATION COUNT
//       adds COUNT items (service "seed"), so a password change has work
//   postgresql_failover_client work LOCATION INDEX LOG STOPFILE [KELTO]
//       until STOPFILE exists: adds an item, reads it back, changes its
//       secret (every second item), deletes it (every fifth); with KELTO,
//       each change is a run of that `kelto` program instead of a call.
//   postgresql_failover_client check LOCATION EVENTS LOG...
//       replays the logs against what the (new) primary holds
//
// The log has one line per call, written once the call answered:
//   ACK  ms op account secret      the change was acknowledged
//   SEEN ms account secret|-       what a read found (after a failed change)
//   FAIL ms op account status duration_ms message
//   RELOCK ms                      unlocked again (the password changed)
//   AGAIN ms op account status     a change made again after a failure met
//                                  its first attempt (a duplicate add, ...)
// A failed change is in doubt (it may have committed) until a read shows
// what the server has. KELTO_FAILOVER_PASSWORDS holds the passwords a
// client tries, separated by a space (the one before a change and after).
#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;
using namespace kelto;
using namespace std::chrono_literals;

namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> passwords() {
  std::vector<std::string> out;
  const char* list = std::getenv("KELTO_FAILOVER_PASSWORDS");
  std::istringstream in(list != nullptr ? list : "");
  for (std::string p; in >> p;) out.push_back(p);
  return out;
}

std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

constexpr const char* kService = "load";

// The secret of (kService, account), nothing when absent; a status other
// than success or not-found in *status.
std::optional<std::string> findSecret(SecKeychainRef keychain, const std::string& service, const std::string& account,
                                      OSStatus* status, SecKeychainItemRef* item = nullptr) {
  UInt32 length = 0;
  void* data = nullptr;
  *status = SecKeychainFindGenericPassword(keychain, static_cast<UInt32>(service.size()), service.data(),
                                           static_cast<UInt32>(account.size()), account.data(), &length, &data, item);
  if (*status != errSecSuccess) return std::nullopt;
  std::string secret(static_cast<const char*>(data), length);
  SecKeychainItemFreeContent(nullptr, data);
  return secret;
}

// The calls of one client: through the library, or by running kelto.
class Client {
 public:
  Client(std::string location, std::string kelto) : location_(std::move(location)), kelto_(std::move(kelto)) {
    passwords_ = passwords();
  }
  ~Client() {
    if (keychain_ != nullptr) CFRelease(keychain_);
  }

  // Opens and unlocks with the first password that works.
  bool start(std::string* why) {
    if (SecKeychainOpen(location_.c_str(), &keychain_) != errSecSuccess) {
      *why = std::string("open: ") + KeltoLastErrorMessage();
      return false;
    }
    return relock(why);
  }

  bool relock(std::string* why) {
    for (std::size_t i = 0; i < passwords_.size(); ++i) {
      const std::string& p = passwords_[(current_ + i) % passwords_.size()];
      OSStatus s = SecKeychainUnlock(keychain_, static_cast<UInt32>(p.size()), p.data(), true);
      if (s == errSecSuccess) {
        current_ = (current_ + i) % passwords_.size();
        return true;
      }
      *why = std::string("unlock: ") + std::to_string(s) + " " + KeltoLastErrorMessage();
      if (s != errSecAuthFailed) return false;  // the server away: try again later
    }
    return false;
  }

  // One change: 'A' add, 'M' change the secret, 'D' delete.
  OSStatus change(char op, const std::string& account, const std::string& secret, std::string* message) {
    return kelto_.empty() ? changeByCall(op, account, secret, message) : changeByKelto(op, account, secret, message);
  }

  std::optional<std::string> read(const std::string& account, OSStatus* status, std::string* message) {
    auto secret = findSecret(keychain_, kService, account, status);
    if (*status != errSecSuccess && *status != errSecItemNotFound) *message = KeltoLastErrorMessage();
    return secret;
  }

  const std::string& password() const { return passwords_[current_]; }

 private:
  OSStatus changeByCall(char op, const std::string& account, const std::string& secret, std::string* message) {
    OSStatus s = errSecSuccess;
    if (op == 'A') {
      s = SecKeychainAddGenericPassword(keychain_, static_cast<UInt32>(std::strlen(kService)), kService,
                                        static_cast<UInt32>(account.size()), account.data(),
                                        static_cast<UInt32>(secret.size()), secret.data(), nullptr);
    } else {
      SecKeychainItemRef item = nullptr;
      findSecret(keychain_, kService, account, &s, &item);
      if (s == errSecSuccess) {
        s = op == 'M' ? SecKeychainItemModifyAttributesAndData(item, nullptr, static_cast<UInt32>(secret.size()),
                                                               secret.data())
                      : SecKeychainItemDelete(item);
      }
      if (item != nullptr) CFRelease(item);
    }
    if (s != errSecSuccess) *message = KeltoLastErrorMessage();
    return s;
  }

  // kelto add / add -U / delete; exit 0 is the acknowledgement. A run whose
  // unlock failed changed nothing and is run again with the other password.
  OSStatus changeByKelto(char op, const std::string& account, const std::string& secret, std::string* message) {
    for (std::size_t tries = 0; tries < passwords_.size(); ++tries) {
      std::vector<std::string> args{kelto_, "-k", location_};
      if (op == 'D') {
        args.insert(args.end(), {"delete", "-s", kService, "-a", account});
      } else {
        args.insert(args.end(), {"add", "-s", kService, "-a", account, "--secret", secret});
        if (op == 'M') args.push_back("-U");
      }
      std::string output;
      int rc = run(args, &output);
      if (rc == 0) return errSecSuccess;
      *message = oneLine(output);
      // kelto's exit codes: 4 locked or a wrong password; 1 anything else,
      // its message then says whether the server was not available.
      if (rc != 4) return output.find("not available") != std::string::npos ? errSecNotAvailable : errSecIO;
      current_ = (current_ + 1) % passwords_.size();
    }
    return errSecAuthFailed;
  }

  int run(const std::vector<std::string>& args, std::string* output) {
    char outPath[] = "/tmp/kelto-failover-out.XXXXXX";
    int fd = ::mkstemp(outPath);
    if (fd < 0) return -1;
    std::vector<std::string> env{"KELTO_KEYCHAIN_PASSWORD=" + password()};
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "KELTO_KEYCHAIN_PASSWORD=", 24) != 0) env.emplace_back(*e);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    if (spawned == 0) ::waitpid(pid, &status, 0);
    ::close(fd);
    std::ifstream in(outPath);
    std::stringstream text;
    text << in.rdbuf();
    *output = text.str();
    ::unlink(outPath);
    return spawned == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string location_, kelto_;
  std::vector<std::string> passwords_;
  std::size_t current_ = 0;
  SecKeychainRef keychain_ = nullptr;
};

int seed(const std::string& location, int count) {
  Client client(location, "");
  std::string why;
  if (!client.start(&why)) {
    std::cerr << why << "\n";
    return 1;
  }
  SecKeychainRef keychain = nullptr;
  SecKeychainOpen(location.c_str(), &keychain);
  const std::string p = passwords().at(0);
  SecKeychainUnlock(keychain, static_cast<UInt32>(p.size()), p.data(), true);
  for (int i = 0; i < count; ++i) {
    const std::string account = "seed-" + std::to_string(i), secret = "v-" + account;
    OSStatus s = SecKeychainAddGenericPassword(keychain, 4, "seed", static_cast<UInt32>(account.size()), account.data(),
                                               static_cast<UInt32>(secret.size()), secret.data(), nullptr);
    if (s != errSecSuccess) {
      std::cerr << "seed add " << account << ": " << s << " " << KeltoLastErrorMessage() << "\n";
      return 1;
    }
  }
  CFRelease(keychain);
  return 0;
}

int work(const std::string& location, int index, const std::string& logPath, const std::string& stopFile,
         const std::string& kelto) {
  std::ofstream log(logPath);
  Client client(location, kelto);
  std::string why;
  while (!client.start(&why)) {
    log << "FAIL " << nowMs() << " U - 0 0 " << oneLine(why) << std::endl;
    std::this_thread::sleep_for(100ms);
  }
  auto logFailure = [&](char op, const std::string& account, OSStatus s, std::int64_t ms, const std::string& m) {
    log << "FAIL " << nowMs() << " " << op << " " << account << " " << s << " " << ms << " " << oneLine(m) << std::endl;
  };
  // Runs one change until it is acknowledged or a read settles what the
  // server has; true when the change is on the server.
  auto settle = [&](char op, const std::string& account, const std::string& secret) {
    bool inDoubt = false;
    for (;;) {
      if (::access(stopFile.c_str(), F_OK) == 0) return;
      std::string message;
      auto started = std::chrono::steady_clock::now();
      OSStatus s = client.change(op, account, secret, &message);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
      if (s == errSecSuccess) {
        log << "ACK " << nowMs() << " " << op << " " << account << " " << (op == 'D' ? "-" : secret) << std::endl;
        return;
      }
      if (s == errSecInteractionNotAllowed || s == errSecAuthFailed) {
        // The password changed: nothing was sent under the old key.
        std::string w;
        if (client.relock(&w)) log << "RELOCK " << nowMs() << std::endl;
        else logFailure('U', account, s, ms, w);
        continue;
      }
      // Made again after a failure, the change may meet the first attempt,
      // whose commit was still waiting for the standby when the read below
      // did not see it: a duplicate add, a delete of an item gone. Read again.
      if (inDoubt && s != errSecNotAvailable) log << "AGAIN " << nowMs() << " " << op << " " << account << " " << s << std::endl;
      else logFailure(op, account, s, ms, message);
      inDoubt = true;
      // In doubt: find out what the server has, then decide.
      for (;;) {
        if (::access(stopFile.c_str(), F_OK) == 0) return;
        std::this_thread::sleep_for(50ms);
        OSStatus r = errSecSuccess;
        std::string readMessage;
        started = std::chrono::steady_clock::now();
        auto seen = client.read(account, &r, &readMessage);
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        if (r == errSecSuccess || r == errSecItemNotFound) {
          log << "SEEN " << nowMs() << " " << account << " " << (seen ? *seen : "-") << std::endl;
          const bool done = op == 'D' ? !seen : (seen && *seen == secret);
          if (done) return;
          break;  // not there: make the change again
        }
        if (r == errSecInteractionNotAllowed) {
          std::string w;
          if (client.relock(&w)) log << "RELOCK " << nowMs() << std::endl;
          continue;
        }
        logFailure('R', account, r, ms, readMessage);
      }
    }
  };
  for (int i = 0; ::access(stopFile.c_str(), F_OK) != 0; ++i) {
    const std::string account = "c" + std::to_string(index) + "-" + std::to_string(i);
    settle('A', account, "s1-" + account);
    if (i % 2 == 0) settle('M', account, "s2-" + account);
    if (i % 5 == 0) settle('D', account, "");
    if (kelto.empty()) std::this_thread::sleep_for(5ms);
  }
  return 0;
}

// ---- The check -------------------------------------------------------------------------

struct Expected {
  std::optional<std::string> secret;             // the known state
  std::vector<std::optional<std::string>> maybe;  // states a change in doubt may have left
};

int check(const std::string& location, const std::string& eventsPath, const std::vector<std::string>& logs) {
  int wrong = 0;
  // Exactly one password opens the keychain, and it opens every item.
  SecKeychainRef keychain = nullptr;
  if (SecKeychainOpen(location.c_str(), &keychain) != errSecSuccess) {
    std::cout << "FAIL: open: " << KeltoLastErrorMessage() << "\n";
    return 1;
  }
  int opening = 0;
  std::string opened;
  for (const auto& p : passwords()) {
    SecKeychainLock(keychain);
    if (SecKeychainUnlock(keychain, static_cast<UInt32>(p.size()), p.data(), true) == errSecSuccess) {
      ++opening;
      opened = p;
    }
  }
  std::cout << "passwords that open the keychain: " << opening << " (" << (opening == 1 ? opened : "") << ")\n";
  if (opening != 1) {
    std::cout << "FAIL: " << opening << " passwords open the keychain, not exactly one\n";
    return 1;
  }
  // A change of password that was acknowledged must be the one that holds.
  if (const char* rotated = std::getenv("KELTO_FAILOVER_ROTATED"); rotated != nullptr && std::string(rotated) == "1" &&
      opened != passwords().back()) {
    std::cout << "FAIL: the password change was acknowledged, yet the old password opens the keychain\n";
    return 1;
  }
  SecKeychainLock(keychain);
  SecKeychainUnlock(keychain, static_cast<UInt32>(opened.size()), opened.data(), true);

  // The switch times, from the test's events (name ms).
  std::vector<std::pair<std::string, std::int64_t>> events;
  {
    std::ifstream in(eventsPath);
    std::string name;
    std::int64_t ms = 0;
    while (in >> name >> ms) events.emplace_back(name, ms);
  }
  std::map<std::string, Expected> expected;
  long acknowledged = 0, failed = 0, failedLongest = 0, relocks = 0, carriedOn = 0, unlockFailures = 0;
  std::vector<std::int64_t> resumeMs;  // per client and kill: first acknowledged change after it
  for (std::size_t c = 0; c < logs.size(); ++c) {
    std::ifstream in(logs[c]);
    std::string kind;
    std::int64_t lastFailure = 0, lastAck = 0;
    // Per kill: the client's first failure after it, then its first
    // acknowledged change after that failure.
    std::vector<std::int64_t> firstFailAfter(events.size(), 0), firstAckAfter(events.size(), 0);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::int64_t at = 0;
      fields >> kind >> at;
      if (kind == "ACK") {
        std::string op, account, secret;
        fields >> op >> account >> secret;
        ++acknowledged;
        lastAck = at;
        auto& e = expected[account];
        e.maybe.clear();
        e.secret = op == "D" ? std::nullopt : std::optional<std::string>(secret);
        for (std::size_t k = 0; k < events.size(); ++k)
          if (firstAckAfter[k] == 0 && firstFailAfter[k] != 0 && at >= firstFailAfter[k]) firstAckAfter[k] = at;
      } else if (kind == "SEEN") {
        // What a read found; a change in doubt may still land after it (its
        // commit waiting for the standby was not yet visible).
        std::string account, secret;
        fields >> account >> secret;
        auto& e = expected[account];
        e.secret = secret == "-" ? std::nullopt : std::optional<std::string>(secret);
      } else if (kind == "FAIL") {
        std::string op, account;
        long status = 0, ms = 0;
        fields >> op >> account >> status >> ms;
        std::string message;
        std::getline(fields >> std::ws, message);
        if (op == "U") {
          ++unlockFailures;
          continue;
        }
        ++failed;
        lastFailure = at;
        for (std::size_t k = 0; k < events.size(); ++k)
          if (firstFailAfter[k] == 0 && at >= events[k].second) firstFailAfter[k] = at;
        failedLongest = std::max(failedLongest, ms);
        const bool clear = message.find("lost") != std::string::npos ||
                           message.find("could not connect") != std::string::npos ||
                           message.find("standby") != std::string::npos;
        if (status != errSecNotAvailable || !clear) {
          ++wrong;
          std::cout << "FAIL: client " << c << ": a call failed with " << status << " \"" << message << "\"\n";
        }
        if (op == "R") continue;
        auto& e = expected[account];
        if (op == "D") e.maybe.emplace_back(std::nullopt);
        else e.maybe.emplace_back("s" + std::string(op == "A" ? "1" : "2") + "-" + account);
      } else if (kind == "RELOCK") {
        ++relocks;
      }
    }
    if (lastAck > lastFailure) ++carriedOn;
    else std::cout << "FAIL: client " << c << " did not carry on after its last failure\n";
    for (std::size_t k = 0; k < events.size(); ++k)
      if (events[k].first.starts_with("kill") && firstAckAfter[k] != 0) resumeMs.push_back(firstAckAfter[k] - events[k].second);
  }

  // What the new primary has, item by item.
  long found = 0, inDoubtLanded = 0;
  for (const auto& [account, e] : expected) {
    OSStatus s = errSecSuccess;
    auto secret = findSecret(keychain, kService, account, &s);
    if (s != errSecSuccess && s != errSecItemNotFound) {
      std::cout << "FAIL: reading " << account << ": " << s << " " << KeltoLastErrorMessage() << "\n";
      ++wrong;
      continue;
    }
    if (secret == e.secret) {
      ++found;
      continue;
    }
    if (std::find(e.maybe.begin(), e.maybe.end(), secret) != e.maybe.end()) {
      ++inDoubtLanded;
      continue;
    }
    ++wrong;
    std::cout << "FAIL: " << account << " is " << (secret ? *secret : "absent") << ", acknowledged as "
              << (e.secret ? *e.secret : "absent") << "\n";
  }
  // Every item there, seed included, opens under that password.
  long items = 0;
  SecKeychainSearchRef search = nullptr;
  if (SecKeychainSearchCreateFromAttributes(keychain, kSecGenericPasswordItemClass, nullptr, &search) == errSecSuccess) {
    for (SecKeychainItemRef item = nullptr; SecKeychainSearchCopyNext(search, &item) == errSecSuccess;) {
      UInt32 length = 0;
      void* data = nullptr;
      if (SecKeychainItemCopyContent(item, nullptr, nullptr, &length, &data) == errSecSuccess) {
        ++items;
        SecKeychainItemFreeContent(nullptr, data);
      } else {
        ++wrong;
        std::cout << "FAIL: an item does not open: " << KeltoLastErrorMessage() << "\n";
      }
      CFRelease(item);
    }
    CFRelease(search);
  }
  std::sort(resumeMs.begin(), resumeMs.end());
  std::cout << "[ figures  ] " << logs.size() << " clients: " << acknowledged << " acknowledged changes; "
            << found << " of " << expected.size() << " items on the new primary exactly as acknowledged, "
            << inDoubtLanded << " as a change in doubt left them; " << failed
            << " calls failed during the switches (errSecNotAvailable), the longest " << failedLongest << " ms; "
            << unlockFailures << " unlocks failed; " << relocks << " unlocks again after the password change; "
            << carriedOn << " of " << logs.size() << " clients carried on; " << items
            << " items open under the one password\n";
  if (!resumeMs.empty())
    std::cout << "[ figures  ] from a kill to the client's first acknowledged change after its first failure: median " << resumeMs[resumeMs.size() / 2]
              << " ms, longest " << resumeMs.back() << " ms (" << resumeMs.size() << " client-kills)\n";
  if (carriedOn != static_cast<long>(logs.size())) ++wrong;
  CFRelease(keychain);
  return wrong == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "seed") return seed(args[1], std::stoi(args[2]));
  if ((args.size() == 5 || args.size() == 6) && args[0] == "work")
    return work(args[1], std::stoi(args[2]), args[3], args[4], args.size() == 6 ? args[5] : "");
  if (args.size() >= 4 && args[0] == "check")
    return check(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
  std::cerr << "usage: " << argv[0] << " seed|work|check ...\n";
  return 2;
}
