// kelto base64 and kelto digest: the library's codec on files and standard
// input.
#include "commands.h"
#include "failure.h"
#include "openssl_calls.h"
#include "output.h"
#include "secret_input.h"
#include "text.h"

#include <KeltoUtilities/KeltoUtilitiesBase64.h>

#include <CLI/CLI.hpp>

#include <memory>

namespace keltocli {

namespace {

bool isBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

[[noreturn]] void failBase64(const std::string& why) { failUsage("base64 decode: the input is not valid Base64: " + why); }

// The Base64 characters of the text, checked: letters of the RFC 4648
// alphabet in groups of four, "=" padding only at the end. Line mode takes
// line breaks (LF or CR LF) anywhere; single-line mode only one at the end.
std::string checkedBase64(std::string_view text, bool singleLine) {
  if (singleLine) {
    if (text.ends_with("\r\n")) text.remove_suffix(2);
    else if (text.ends_with("\n")) text.remove_suffix(1);
  }
  std::string letters;
  letters.reserve(text.size());
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      if (singleLine) failBase64("a line break at byte " + std::to_string(i) + " in single-line mode");
      continue;
    }
    if (c == '=') {
      ++padding;
      letters += c;
      continue;
    }
    if (!isBase64Letter(c)) failBase64("the byte " + inQuotes(std::string_view(&c, 1)) + " at byte " + std::to_string(i));
    if (padding != 0) failBase64("text after the '=' padding at byte " + std::to_string(i));
    letters += c;
  }
  if (padding > 2) failBase64("more than two '=' at the end");
  if (letters.size() % 4 != 0)
    failBase64(std::to_string(letters.size()) + " characters, not a multiple of four (is '=' padding missing?)");
  return letters;
}

struct Base64Options {
  bool singleLine = false;
  std::string file;
};

Action defineBase64(CLI::App& command, bool decode) {
  auto options = std::make_shared<Base64Options>();
  command.add_flag("--single-line", options->singleLine, "One line without line breaks (decode: none inside the text)");
  command.add_option("file", options->file, "Input file (default or -: standard input)");
  return [decode, options] { runBase64(decode, options->singleLine, options->file); };
}

}  // namespace

Action defineBase64Group(CLI::App& command, const GlobalOptions&) {
  command.description("Encode or decode Base64 (RFC 4648), from FILE or standard input to standard output.");
  return {};
}

Action defineBase64Encode(CLI::App& command, const GlobalOptions&) {
  command.description("Bytes to Base64: lines of 64 characters.");
  return defineBase64(command, false);
}

Action defineBase64Decode(CLI::App& command, const GlobalOptions&) {
  command.description("Base64 to bytes. Invalid Base64 is refused with nothing written.");
  return defineBase64(command, true);
}

Action defineDigest(CLI::App& command, const GlobalOptions&) {
  struct Options {
    std::string algorithm, file;
    std::optional<std::string> text;
  };
  auto options = std::make_shared<Options>();
  command.description(
      "Print the lower-case hex digest of FILE (default or -: standard input), or of the text of "
      "--text, under any OpenSSL digest name (sha256, sha512, sha3-256, md5, ...).");
  command.add_option("algorithm", options->algorithm, "Digest algorithm name")->required();
  auto* file = command.add_option("file", options->file, "Input file (default or -: standard input)");
  command.add_option("--text", options->text, "Digest this text instead of a file")->excludes(file);
  return [options] { runDigest(options->algorithm, options->text, options->file); };
}

void runBase64(bool decode, bool singleLine, const std::string& file) {
  setUpOpenSsl();
  const std::string input = readInputFile(file);
  if (!decode) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
    auto text = KeltoUtilitiesBase64::keltoUtilities_encodeBase64WithNewlines({bytes, input.size()}, !singleLine);
    if (!text) throw Failure(kExitFailure, "base64 encode: the encoder failed (inputs of 2 GiB or more are refused)");
    // Single-line text ends the output with one line feed, as a line should.
    if (singleLine && !text->empty()) *text += '\n';
    writeOut(*text);
    return;
  }
  const std::string letters = checkedBase64(input, singleLine);
  const std::size_t padding = letters.empty() ? 0 : (letters.ends_with("==") ? 2 : letters.ends_with("=") ? 1 : 0);
  const std::size_t expected = letters.size() / 4 * 3 - padding;
  // The decoder reads what the encoder writes in the same mode: lines of 64
  // characters, each ending with a line feed, or one line without any.
  std::string canonical;
  if (singleLine) {
    canonical = letters;
  } else {
    canonical.reserve(letters.size() + letters.size() / 64 + 1);
    for (std::size_t i = 0; i < letters.size(); i += 64) canonical.append(letters, i, 64).push_back('\n');
  }
  const std::vector<std::uint8_t> bytes = KeltoUtilitiesBase64::keltoUtilities_decodeBase64WithNewlines(canonical, !singleLine);
  if (bytes.size() != expected)
    throw Failure(kExitFailure, "base64 decode: the decoder gave " + std::to_string(bytes.size()) + " bytes where " +
                                    std::to_string(expected) + " were expected");
  writeOut(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void runDigest(const std::string& algorithm, const std::optional<std::string>& text, const std::string& file) {
  // The name is checked first, so a wrong one is refused before any input is read.
  std::optional<Digest> digest = Digest::named(algorithm);
  if (!digest)
    failUsage("unknown digest algorithm " + inQuotes(algorithm) + " (OpenSSL names such as sha256, sha512, sha3-256, md5)");
  const std::string failed = "digest: the " + inQuotes(algorithm) + " digest could not be computed";
  if (text) {
    if (!digest->add(*text)) throw Failure(kExitFailure, failed);
  } else {
    // Any bytes, zero bytes included, read piece by piece.
    forEachChunkOf(file, [&](std::string_view chunk) {
      if (!digest->add(chunk)) throw Failure(kExitFailure, failed);
    });
  }
  auto hex = digest->finishHex();
  if (!hex) throw Failure(kExitFailure, failed);
  writeOut(*hex + "\n");
}

}  // namespace keltocli
