#include "secret_input.h"

#include "failure.h"
#include "text.h"

#include <KeltoUtilities/KeltoExtensions.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string.h>  // explicit_bzero
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace keltocli {

namespace {

// Longest line accepted from a prompt or as a password; longest secret read
// from standard input (the keychain takes up to 4 GiB, but a secret larger
// than this is almost surely the wrong input).
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kMaxSecret = 64 * 1024 * 1024;

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

// The terminal whose echo is off, for the signal handler to put it back.
volatile sig_atomic_t quietTerminalFd = -1;
termios savedTerminal;

void restoreTerminalAndDie(int signal) {
  if (quietTerminalFd >= 0) {
    tcsetattr(quietTerminalFd, TCSAFLUSH, &savedTerminal);
    (void)!write(quietTerminalFd, "\n", 1);
  }
  std::signal(signal, SIG_DFL);
  raise(signal);
}

// Not SIGTSTP: the shell keeps the terminal settings of a stopped job and puts
// them back (echo off) when it resumes.
constexpr int kRestoredSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Echo off on a terminal for the life of the object.
class QuietTerminal {
 public:
  explicit QuietTerminal(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &savedTerminal) != 0) return;
    struct sigaction action{};
    action.sa_handler = restoreTerminalAndDie;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kRestoredSignals); ++i) sigaction(kRestoredSignals[i], &action, &previous_[i]);
    termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;
    quietTerminalFd = fd_;
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~QuietTerminal() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &savedTerminal);
    quietTerminalFd = -1;
    for (std::size_t i = 0; i < std::size(kRestoredSignals); ++i) sigaction(kRestoredSignals[i], &previous_[i], nullptr);
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

 private:
  int fd_;
  bool active_ = false;
  struct sigaction previous_[std::size(kRestoredSignals)]{};
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads one line from fd, byte by byte; false at end of input before any line
// end (the bytes read so far stay in `line`).
bool readLine(int fd, SecretBuffer* line, const std::string& what) {
  for (;;) {
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(kExitFailure, "cannot read " + what + ": " + std::strerror(errno));
    if (n == 0) return false;
    if (c == '\n') {
      if (!line->empty() && line->data()[line->size() - 1] == '\r') line->removeSuffix(1);
      return true;
    }
    if (line->size() >= kMaxLine) throw Failure(kExitUsage, what + " is longer than " + std::to_string(kMaxLine) + " bytes");
    line->append(&c, 1);
    wipe(&c, 1);
  }
}

}  // namespace

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : storage_(std::move(other.storage_)), size_(other.size_), capacity_(other.capacity_) {
  other.size_ = other.capacity_ = 0;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    clear();
    storage_ = std::move(other.storage_);
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

void SecretBuffer::append(const void* data, std::size_t size) {
  if (size == 0) return;
  if (size_ + size > capacity_) {
    std::size_t capacity = capacity_ == 0 ? 64 : capacity_;
    while (capacity < size_ + size) capacity *= 2;
    auto bigger = std::make_unique<std::uint8_t[]>(capacity);
    if (size_ != 0) std::memcpy(bigger.get(), storage_.get(), size_);
    wipe(storage_.get(), capacity_);
    storage_ = std::move(bigger);
    capacity_ = capacity;
  }
  std::memcpy(storage_.get() + size_, data, size);
  size_ += size;
}

void SecretBuffer::removeSuffix(std::size_t count) {
  count = std::min(count, size_);
  wipe(storage_.get() + size_ - count, count);
  size_ -= count;
}

void SecretBuffer::clear() {
  wipe(storage_.get(), capacity_);
  storage_.reset();
  size_ = capacity_ = 0;
}

void wipeString(std::string& text) {
  wipe(text.data(), text.size());
  text.clear();
}

bool stdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

SecretBuffer promptHidden(const std::string& prompt) {
  FileDescriptor tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0)
    throw Failure(kExitFailure, "cannot open the terminal to ask for a password: " + std::string(std::strerror(errno)));
  SecretBuffer line;
  bool complete = false;
  {
    // Echo goes off before the prompt shows, so nothing typed after the prompt
    // can be echoed (and the flush drops what was typed ahead of it).
    QuietTerminal quiet(tty.get());
    writeAll(tty.get(), prompt);
    complete = readLine(tty.get(), &line, "the answer");
  }
  // Echo was off, so the user's Enter did not move to the next line.
  writeAll(tty.get(), "\n");
  if (!complete && line.empty()) throw Failure(kExitUsage, "nothing was entered at the prompt");
  return line;
}

SecretBuffer promptHiddenTwice(const std::string& prompt, const std::string& again) {
  SecretBuffer first = promptHidden(prompt);
  SecretBuffer second = promptHidden(again);
  if (!first.sameAs(second)) throw Failure(kExitUsage, "the two entries differ; nothing was changed");
  return first;
}

namespace {

// Every byte of fd (up to kMaxSecret); `what` and `from` name it in messages.
SecretBuffer readAll(int fd, const std::string& what, const std::string& from) {
  SecretBuffer all;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      wipe(chunk, sizeof chunk);
      throw Failure(kExitFailure, "cannot read " + what + " from " + from + ": " + std::strerror(error));
    }
    if (n == 0) break;
    if (all.size() + static_cast<std::size_t>(n) > kMaxSecret) {
      wipe(chunk, sizeof chunk);
      throw Failure(kExitUsage, what + " in " + from + " is larger than " + std::to_string(kMaxSecret) + " bytes");
    }
    all.append(chunk, static_cast<std::size_t>(n));
  }
  wipe(chunk, sizeof chunk);
  return all;
}

}  // namespace

SecretBuffer readStdinAll(const std::string& what) {
  SecretBuffer all = readAll(STDIN_FILENO, what, "standard input");
  if (!all.empty() && all.data()[all.size() - 1] == '\n') all.removeSuffix(1);
  return all;
}

SecretBuffer readSecretFile(const std::string& path) {
  if (path == "-") return readAll(STDIN_FILENO, "the secret", "standard input");
  // O_NONBLOCK is not used: a FIFO is a fair source of a secret (<(command)).
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0)
    throw Failure(kExitUsage, "cannot open the secret file " + inQuotes(path) + ": " + std::strerror(errno));
  struct stat st{};
  if (fstat(file.get(), &st) == 0 && S_ISDIR(st.st_mode))
    throw Failure(kExitUsage, "the secret file " + inQuotes(path) + " is a folder");
  return readAll(file.get(), "the secret", inQuotes(path));
}

SecretBuffer readStdinLine(bool* found) {
  SecretBuffer line;
  const bool complete = readLine(STDIN_FILENO, &line, "standard input");
  *found = complete || !line.empty();
  return line;
}

SecretBuffer readPasswordFile(const std::string& path) {
  // O_NONBLOCK: a FIFO at the path must not hang kelto; it is refused below.
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0)
    throw Failure(kExitUsage, "cannot open the password file " + inQuotes(path) + ": " + std::strerror(errno));
  // The library's rule and words for password files, so both say the same.
  char reason[256];
  if (kelto::KeltoCheckPasswordFile(file.get(), reason, sizeof reason) != kelto::errSecSuccess)
    throw Failure(kExitUsage, "the password file " + inQuotes(path) + " " + reason);
  SecretBuffer content;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      wipe(chunk, sizeof chunk);
      throw Failure(kExitUsage, "cannot read the password file " + inQuotes(path) + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
    if (content.size() > kMaxLine) {
      wipe(chunk, sizeof chunk);
      throw Failure(kExitUsage, "the password file " + inQuotes(path) + " is larger than 64 KiB");
    }
  }
  wipe(chunk, sizeof chunk);
  // The library reads these files the same way: all of it, less one line end.
  if (!content.empty() && content.data()[content.size() - 1] == '\n') content.removeSuffix(1);
  if (!content.empty() && content.data()[content.size() - 1] == '\r') content.removeSuffix(1);
  return content;
}

void forEachChunkOf(const std::string& file, const std::function<void(std::string_view)>& take) {
  const bool useStdin = file.empty() || file == "-";
  const std::string name = useStdin ? std::string("standard input") : inQuotes(file);
  FileDescriptor opened(useStdin ? -1 : open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  const int fd = useStdin ? STDIN_FILENO : opened.get();
  if (fd < 0) throw Failure(kExitFailure, "cannot open " + name + ": " + std::strerror(errno));
  char chunk[65536];
  // An export may hold secrets: the read buffer is wiped on every way out.
  struct Wipe {
    char* data;
    std::size_t size;
    ~Wipe() { explicit_bzero(data, size); }
  } wipeChunk{chunk, sizeof chunk};
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(kExitFailure, "cannot read " + name + ": " + std::strerror(errno));
    if (n == 0) break;
    take(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
}

std::string readInputFile(const std::string& file) {
  std::string data;
  forEachChunkOf(file, [&data](std::string_view chunk) { data.append(chunk); });
  return data;
}

}  // namespace keltocli
