// Fuzz target: Base64 decoding in both modes, and encoding as its inverse.
//
// The first input byte picks the mode (bit 0: line mode); the rest is used
// twice, as text to decode and as bytes to encode. Properties checked:
//  - decoding any text, in either mode, returns (never crashes, never reads
//    outside the text) and gives at most 3 bytes for every 4 characters;
//  - encoding the bytes gives text that decodes, in the same mode, to exactly
//    those bytes, and that is OpenSSL's own encoding (EVP_EncodeBlock), split
//    into lines of 64 characters in line mode;
//  - where OpenSSL's EVP_DecodeUpdate accepts text written in the plain form
//    of the mode (groups of four alphabet characters, '=' only at the end; in
//    line mode lines of up to 64 characters each ending in a line feed, in
//    single-line mode no line feed at all), decoding gives the same bytes.
#include <KeltoUtilities/KeltoUtilitiesBase64.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const char* what, bool newlines) {
  std::fprintf(stderr, "base64_fuzz: %s (%s mode)\n", what, newlines ? "line" : "single-line");
  std::abort();
}

bool isAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Groups of four of the alphabet, "=" or "==" closing the last group only.
bool isPlainRun(std::string_view run, bool last) {
  if (run.empty() || run.size() % 4 != 0) return false;
  std::size_t pad = 0;
  while (pad < 2 && pad < run.size() && run[run.size() - 1 - pad] == '=') ++pad;
  if (pad > 0 && !last) return false;
  for (std::size_t i = 0; i < run.size() - pad; ++i)
    if (!isAlphabet(run[i])) return false;
  return true;
}

bool isPlainForm(std::string_view text, bool newlines) {
  if (!newlines) return isPlainRun(text, true);
  if (text.empty() || text.back() != '\n') return false;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    if (line.size() > 64 || !isPlainRun(line, end + 1 == text.size())) return false;
    start = end + 1;
  }
  return true;
}

// OpenSSL's decoder over the whole text at once; null where it refuses it.
std::optional<Bytes> evpDecode(std::string_view text) {
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
  if (!ctx) std::abort();
  EVP_DecodeInit(ctx.get());
  Bytes out(text.size() / 4 * 3 + 80);
  int n = 0;
  if (EVP_DecodeUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) < 0)
    return std::nullopt;
  int tail = 0;
  if (EVP_DecodeFinal(ctx.get(), out.data() + n, &tail) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// OpenSSL's encoding of the bytes, as the mode lays it out.
std::string evpEncode(std::span<const std::uint8_t> bytes, bool newlines) {
  std::string flat((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(flat.data()), bytes.data(), static_cast<int>(bytes.size()));
  flat.resize(static_cast<std::size_t>(n));
  if (!newlines) return flat;
  std::string lines;
  for (std::size_t i = 0; i < flat.size(); i += 64) {
    lines.append(flat, i, 64);
    lines.push_back('\n');
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool newlines = (data[0] & 1) != 0;
  // Copied so that the text ends exactly where its storage does.
  const std::size_t n = size - 1;
  std::unique_ptr<char[]> storage(new char[n == 0 ? 1 : n]);
  std::copy(data + 1, data + size, storage.get());
  const std::string_view text(storage.get(), n);
  const std::span<const std::uint8_t> bytes(data + 1, n);

  const Bytes decoded = KeltoUtilitiesBase64::keltoUtilities_decodeBase64WithNewlines(text, newlines);
  if (decoded.size() > (n + 3) / 4 * 3) fail("more bytes than the text can hold", newlines);
  if (isPlainForm(text, newlines)) {
    if (const auto reference = evpDecode(text); reference && *reference != decoded)
      fail("differs from EVP_DecodeUpdate on plain text", newlines);
  }

  const std::optional<std::string> encoded = KeltoUtilitiesBase64::keltoUtilities_encodeBase64WithNewlines(bytes, newlines);
  if (!encoded) fail("encoding refused a small buffer", newlines);
  if (*encoded != evpEncode(bytes, newlines)) fail("encoding differs from EVP_EncodeBlock", newlines);
  if (KeltoUtilitiesBase64::keltoUtilities_decodeBase64WithNewlines(*encoded, newlines) != Bytes(bytes.begin(), bytes.end()))
    fail("decoding our own encoding does not give the bytes back", newlines);
  return 0;
}
