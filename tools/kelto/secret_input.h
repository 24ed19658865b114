// Reading secrets and passwords: from a prompt on the terminal with echo off,
// from standard input when it is not a terminal, or from a password file.
//
// Nothing read here is ever printed. Every buffer is wiped when dropped.
// Single-threaded, like the rest of kelto.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace keltocli {

// The bytes of a secret or a password. Owns its storage, which is wiped when
// the buffer ends and before it is replaced by a larger one; moves hand the
// storage on without a copy.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::string_view text) { append(text.data(), text.size()); }
  ~SecretBuffer() { clear(); }
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  void append(const void* data, std::size_t size);
  void removeSuffix(std::size_t count);
  void clear();

  const std::uint8_t* data() const { return storage_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {storage_.get(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(storage_.get()), size_}; }
  bool sameAs(const SecretBuffer& other) const { return view() == other.view(); }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Overwrites the string's bytes (a secret kelto got as an argument).
void wipeString(std::string& text);

bool stdinIsTerminal();

// Asks on the terminal (/dev/tty) with echo off and reads one line, without
// its line end. The terminal's settings come back on every path, Ctrl-C
// included. Throws a Failure when there is no terminal or nothing was typed
// (end of input).
SecretBuffer promptHidden(const std::string& prompt);
// Asks twice; throws a usage Failure when the two entries differ.
SecretBuffer promptHiddenTwice(const std::string& prompt, const std::string& again);

// All of standard input, without one final line feed. `what` names the value
// for messages.
SecretBuffer readStdinAll(const std::string& what);
// Every byte of a file, or of standard input for "-", exactly (no line feed
// is trimmed), up to 64 MiB. A Failure names the file when it cannot be read.
SecretBuffer readSecretFile(const std::string& path);
// One line of standard input (read byte by byte, so later lines stay for the
// next read), without its line end; `found` says whether there was a line.
SecretBuffer readStdinLine(bool* found);

// The password in a file: all of it, less one trailing line feed (and a
// carriage return before it), as the library reads KELTO_KEYCHAIN_PASSWORD_FILE.
// The file must be a regular file of at most 64 KiB that neither group nor
// others may read; otherwise a usage Failure names the file and what is wrong.
SecretBuffer readPasswordFile(const std::string& path);

// All bytes of a file, or of standard input for "" and "-" (an export may
// hold secrets: the read buffer is wiped). Throws a Failure naming the file
// when it cannot be opened or read.
std::string readInputFile(const std::string& file);
// Hands every piece of a file (or of standard input for "" and "-") to
// `take` in turn, so a file of any size is read in bounded memory.
void forEachChunkOf(const std::string& file, const std::function<void(std::string_view)>& take);

}  // namespace keltocli
