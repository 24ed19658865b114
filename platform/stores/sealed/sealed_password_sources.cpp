/*
 * Obtains a keychain password from a file or an environment variable, both located through
 * secure_getenv. The file source opens the path once, has passwordFileProblem judge the descriptor
 * and then reads through that same descriptor, so the file examined is the file read. Absent means
 * the source is not configured, while Refused comes with a reason. KeltoCheckPasswordFile applies
 * the same rule to a descriptor its caller opened.
 */
#include "platform/stores/sealed/sealed_password_sources.h"

#include <KeltoUtilities/KeltoExtensions.h>

#include <KeltoUtilities/KeychainServices.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace kelto::platform::sealed {

namespace {

constexpr std::size_t kMaxPasswordFileSize = 64 * 1024;

}  // namespace

// Returns the first problem found, so another user's file is reported as such even if its mode is
// also too open.
std::string passwordFileProblem(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  char mode[8];
  // The mask drops the file type bits: st_mode 0100640 prints as "0640".
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (st.st_uid != geteuid())
    return "is owned by another user (uid " + std::to_string(st.st_uid) + "); it must be yours (uid " +
           std::to_string(geteuid()) + ")";
  // Any one bit is enough: 0640 counts as readable, 0620 as writable, 0666 as both.
  const bool readable = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (readable || writable)
    return std::string("is ") + (readable && writable ? "readable and writable" : readable ? "readable" : "writable") +
           " by group or others (mode " + mode + "); make it private (chmod 600)";
  if (st.st_size > static_cast<off_t>(kMaxPasswordFileSize)) return "is larger than 64 KiB";
  return {};
}

namespace {

// The order matters: "pw\r\n" loses the newline first, then the carriage return. "pw\n\n" keeps
// one newline.
void dropOneTrailingNewline(SecureBytes* password) {
  if (!password->empty() && password->back() == '\n') password->pop_back();
  if (!password->empty() && password->back() == '\r') password->pop_back();
}

class PasswordFileSource final : public PasswordSource {
 public:
  std::string name() const override { return "password file (KELTO_KEYCHAIN_PASSWORD_FILE)"; }

  Result fetch(const std::string&, SecureBytes* password, std::string* why) override {
    const char* path = secure_getenv("KELTO_KEYCHAIN_PASSWORD_FILE");
    if (path == nullptr || *path == '\0') return Result::Absent;
    // O_NONBLOCK: a FIFO planted at the path must not hang the caller.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      *why = std::string("the password file cannot be opened: ") + std::strerror(errno);
      return Result::Refused;
    }
    // Closes the descriptor on every return below, refusals included.
    struct FdCloser {
      int fd;
      ~FdCloser() { ::close(fd); }
    } closer{fd};
    if (std::string problem = passwordFileProblem(fd); !problem.empty()) {
      *why = "the password file " + problem;
      return Result::Refused;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      *why = std::string("the password file cannot be read: ") + std::strerror(errno);
      return Result::Refused;
    }
    // The extra byte gives a file of exactly 65536 bytes room to show a 65537th, which the size
    // check after the loop relies on.
    SecureBytes content(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t size = 0;
    // A read may deliver less than asked, so reading goes on until end of file or a full buffer.
    while (size < content.size()) {
      ssize_t n = ::read(fd, content.data() + size, content.size() - size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *why = std::string("the password file cannot be read: ") + std::strerror(errno);
        return Result::Refused;
      }
      if (n == 0) break;
      size += static_cast<std::size_t>(n);
    }
    if (size > kMaxPasswordFileSize) {  // grew since it was examined
      *why = "the password file is larger than 64 KiB";
      return Result::Refused;
    }
    // Cuts off the unread tail, which would otherwise become part of the password.
    content.resize(size);
    dropOneTrailingNewline(&content);
    *password = std::move(content);
    return Result::Found;
  }
};

class EnvironmentSource final : public PasswordSource {
 public:
  std::string name() const override { return "environment (KELTO_KEYCHAIN_PASSWORD)"; }

  Result fetch(const std::string&, SecureBytes* password, std::string*) override {
    const char* value = secure_getenv("KELTO_KEYCHAIN_PASSWORD");
    // Only an unset variable is Absent; an empty one is Found with an empty password.
    if (value == nullptr) return Result::Absent;
    password->assign(value, value + std::strlen(value));
    return Result::Found;
  }
};

}  // namespace

std::vector<std::unique_ptr<PasswordSource>> defaultPasswordSources() {
  std::vector<std::unique_ptr<PasswordSource>> sources;
  sources.push_back(std::make_unique<PasswordFileSource>());
  sources.push_back(std::make_unique<EnvironmentSource>());
  return sources;
}

}  // namespace kelto::platform::sealed

namespace kelto {

// The descriptor stays open and remains the caller's. On success a supplied buffer receives an
// empty string; a negative fd leaves it untouched.
OSStatus KeltoCheckPasswordFile(int fd, char* reason, UInt32 reasonSize) {
  if (fd < 0) return errSecParam;
  const std::string problem = platform::sealed::passwordFileProblem(fd);
  if (reason != nullptr && reasonSize > 0) {
    // Keeps one byte for the terminator: with reasonSize 8, seven characters are copied.
    const std::size_t n = std::min<std::size_t>(problem.size(), reasonSize - 1);
    std::memcpy(reason, problem.data(), n);
    reason[n] = '\0';
  }
  return problem.empty() ? errSecSuccess : errSecParam;
}

}  // namespace kelto
