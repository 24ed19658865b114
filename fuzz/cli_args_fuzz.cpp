// Fuzz target: kelto's command line, parsed and run in process.
//
// The input is the argument vector, words separated by zero bytes, after the
// program name. tools/kelto/main.cpp is compiled into this target with its
// main() renamed to keltoMain (see CMakeLists.txt), so parsing and every
// command run as they do in the tool. Each run starts with a fresh memory
// keychain as the default (two items), standard input at its end (/dev/null),
// the working folder an empty temporary one (only during the run: libFuzzer
// keeps its corpus relative to its own), and no password in the environment. Properties checked:
//  - the tool returns one of its exit codes, never crashes or throws;
//  - a non-zero exit ends with a line "kelto: ..." on standard error (a clear
//    message), and whatever the tool writes there is whole lines of its own.
// Words that name paths outside the working folder (any '/') or the desktop's
// Secret Service are not run, nor find --clip (it starts programs and leaves a
// timer process): the fuzzer must not write around the machine or wait on D-Bus.
#include <KeltoUtilities/KeychainServices.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int keltoMain(int argc, char** argv);

using namespace kelto;

namespace {

constexpr char kDefaultKeychain[] = "memory:cli-fuzz";
constexpr std::size_t kMaxWords = 24;

std::string& workFolder() {
  static std::string folder;
  return folder;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "cli_args_fuzz: %s\n", what.c_str());
  std::abort();
}

void addItem(SecKeychainRef keychain, const std::string& service, const std::string& account,
             const std::string& secret) {
  SecKeychainAddGenericPassword(keychain, static_cast<UInt32>(service.size()), service.data(),
                                static_cast<UInt32>(account.size()), account.data(),
                                static_cast<UInt32>(secret.size()), secret.data(), nullptr);
}

void deleteKeychain(const std::string& location) {
  SecKeychainRef ref = nullptr;
  if (SecKeychainOpen(location.c_str(), &ref) != errSecSuccess) return;
  SecKeychainDelete(ref);
  CFRelease(ref);
}

void emptyWorkFolder() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(workFolder(), error))
    std::filesystem::remove_all(entry.path(), error);
}

// Discards what is written to it.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/kelto-cli-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) fail("mkdtemp");
  workFolder() = folder;
  unsetenv("KELTO_KEYCHAIN_PASSWORD");
  unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
  setenv("KELTO_KEYCHAIN", kDefaultKeychain, 1);
  setenv("HOME", folder, 1);
  setenv("XDG_DATA_HOME", folder, 1);
  // No key kept in the kernel keyring: inputs never share state through it.
  setenv("KELTO_SESSION_CACHE", "0", 1);
  // Standard input at its end: no terminal to prompt on, nothing to read.
  // Standard output is dropped; libFuzzer reports on standard error.
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0) fail("/dev/null");
  close(null);
  std::atexit([] { std::filesystem::remove_all(workFolder()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words{"kelto"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) words.push_back(word);
  if (words.size() > kMaxWords + 1) return 0;
  for (const auto& w : words) {
    if (w.find('/') != std::string::npos || w.find("secret-service") != std::string::npos) return 0;
    // --clip starts the clipboard programs and a timer process that outlives the run.
    if (w.starts_with("--cl")) return 0;
  }

  SecKeychainRef keychain = nullptr;
  if (SecKeychainCreate(kDefaultKeychain, 2, "pw", false, nullptr, &keychain) != errSecSuccess)
    fail("cannot create the default keychain");
  addItem(keychain, "example.org", "alice", "hunter2");
  addItem(keychain, "example.org", "bob", "correct horse");
  CFRelease(keychain);

  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // The tool runs in the work folder; libFuzzer's own folder comes back after.
  const int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home < 0 || chdir(workFolder().c_str()) != 0) fail("chdir");

  std::ostringstream errors;
  NullBuffer discard;
  std::streambuf* oldErr = std::cerr.rdbuf(errors.rdbuf());
  std::streambuf* oldOut = std::cout.rdbuf(&discard);
  int code = -1;
  try {
    code = keltoMain(static_cast<int>(words.size()), argv.data());
  } catch (...) {
    std::cerr.rdbuf(oldErr);
    std::cout.rdbuf(oldOut);
    fail("an exception left the tool");
  }
  std::cerr.rdbuf(oldErr);
  std::cout.rdbuf(oldOut);

  if (code < 0 || code > 5) fail("exit code " + std::to_string(code) + " is none of the tool's");
  const std::string message = errors.str();
  if (code != 0) {
    // The failure is the last line; warnings may come before it, each a line.
    const std::size_t last = message.size() < 2 ? 0 : message.rfind('\n', message.size() - 2);
    const std::string final = last == 0 ? message : message.substr(last + 1);
    if (message.empty() || message.back() != '\n' || final.rfind("kelto: ", 0) != 0 || final.size() <= 8)
      fail("exit " + std::to_string(code) + " without a line \"kelto: ...\" on standard error: [" + message + "]");
  }
  for (std::size_t start = 0; start < message.size();) {
    const std::size_t end = message.find('\n', start);
    if (message.compare(start, 7, "kelto: ") != 0) fail("standard error has a line not from kelto: [" + message + "]");
    if (end == std::string::npos) fail("standard error does not end its line: [" + message + "]");
    start = end + 1;
  }

  // Nothing carries over into the next run: memory keychains named by the
  // words, the default one, and files made in the working folder.
  for (const auto& w : words)
    if (auto at = w.find("memory:"); at != std::string::npos) deleteKeychain(w.substr(at));
  deleteKeychain(kDefaultKeychain);
  emptyWorkFolder();
  if (fchdir(home) != 0) fail("fchdir");
  close(home);
  return 0;
}
