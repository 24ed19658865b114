// Base64 over OpenSSL's Base64 filter (BIO_f_base64): per call one filter in
// front of a memory sink (encoding) or a read-only memory source (decoding),
// freed as a whole before the call returns. Nothing is kept between calls.
#include <KeltoUtilities/KeltoUtilitiesBase64.h>

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>  // BIO_f_base64

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "codec/openssl_error_mark.h"

namespace KeltoUtilitiesBase64 {
namespace {

using kelto::codec::OpenSslErrorMark;

// OpenSSL's BIO calls take signed 32-bit lengths; a larger buffer or text would
// be cut short, so it is refused whole.
constexpr std::size_t kMaxBioLength = INT_MAX;

// Bytes of Base64 text read per BIO_read when decoding.
constexpr int kDecodeChunk = 512;

// Room past the exact text length in the sink's buffer. The filter writes
// exactly encodedLength() bytes; the slack only keeps a small surprise from
// reaching past the buffer's end.
constexpr std::size_t kSinkSlack = 64;

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The length of the filter's text for n input bytes: 4 characters per started
// group of 3 bytes, and in line mode one line feed after every 64 characters and
// after a shorter last line.
std::size_t encodedLength(std::size_t n, bool newlines) {
  const std::size_t chars = (n + 2) / 3 * 4;
  return newlines ? chars + (chars + 63) / 64 : chars;
}

// A BUF_MEM that lends the result string's storage to the memory sink. The sink
// is given it with BIO_NOCLOSE, so OpenSSL never frees the storage, and never
// reallocates it as long as the text fits: the exact pre-sizing sees to that,
// and refuseSinkGrowth() stops any write that would not fit. The header is
// freed here with its data pointer cleared first.
struct LentBuffer {
  BUF_MEM* mem = BUF_MEM_new();
  ~LentBuffer() {
    if (mem != nullptr) {
      mem->data = nullptr;
      BUF_MEM_free(mem);
    }
  }
};

// A wide OR over 128 bytes at a time (SSE or AVX where the target has it,
// plain words elsewhere): a byte-wise loop costs a good part of what the
// decoding itself costs.
// The sink's callback: refuses, before it happens, any write that would make
// the sink regrow. Its buffer is the result string's storage, which OpenSSL
// must never reallocate or free; a refused write fails the encoding instead.
long refuseSinkGrowth(BIO* sink, int oper, const char*, std::size_t len, int, long, int ret, std::size_t*) {
  if (oper == BIO_CB_WRITE) {
    const auto* mem = reinterpret_cast<const BUF_MEM*>(BIO_get_callback_arg(sink));
    // -1, not 0: the filter's flush retries a write that answered 0 for ever.
    if (len > mem->max - mem->length) return -1;
  }
  return ret;
}

bool isAscii(std::string_view text) {
  using Words = std::uint64_t __attribute__((vector_size(32)));
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  const char* p = text.data();
  std::size_t left = text.size();
  for (; left >= 4 * sizeof(Words); p += 4 * sizeof(Words), left -= 4 * sizeof(Words)) {
    Words w[4];
    std::memcpy(w, p, sizeof w);
    const Words any = w[0] | w[1] | w[2] | w[3];
    if (((any[0] | any[1] | any[2] | any[3]) & kHighBits) != 0) return false;
  }
  unsigned char seen = 0;
  for (; left > 0; ++p, --left) seen |= static_cast<unsigned char>(*p);
  return seen < 0x80;
}

}  // namespace

// The memory sink writes straight into the result: its buffer is the result
// string's storage, sized for the whole text before the one BIO_write. A sink
// left to grow by itself reallocates and copies its buffer over and over, and
// copying its contents out afterwards touches a second buffer of the full size;
// both dominate the cost for large inputs.
std::optional<std::string> keltoUtilities_encodeBase64WithNewlines(std::span<const std::uint8_t> data,
                                                                 bool newlines) {
  if (data.size() > kMaxBioLength) return std::nullopt;
  const std::size_t textLength = encodedLength(data.size(), newlines);
  // The sink counts its contents in an int as well.
  if (textLength > kMaxBioLength - kSinkSlack) return std::nullopt;

  OpenSslErrorMark errorMark;
  // Declared first so it ends last, after the sink that points at it.
  LentBuffer lent;
  BioPtr sink(BIO_new(BIO_s_mem()));
  BioPtr filter(BIO_new(BIO_f_base64()));
  if (!sink || !filter || lent.mem == nullptr) return std::nullopt;

  std::string text(textLength + kSinkSlack, '\0');
  lent.mem->data = text.data();
  lent.mem->max = text.size();
  lent.mem->length = 0;
  if (BIO_set_mem_buf(sink.get(), lent.mem, BIO_NOCLOSE) != 1) return std::nullopt;
  BIO_set_callback_arg(sink.get(), reinterpret_cast<char*>(lent.mem));
  BIO_set_callback_ex(sink.get(), refuseSinkGrowth);

  if (!newlines) BIO_set_flags(filter.get(), BIO_FLAGS_BASE64_NO_NL);
  BIO_push(filter.get(), sink.release());
  BioPtr chain = std::move(filter);

  // BIO_write takes no null pointer even for zero bytes.
  static const std::uint8_t kNothing = 0;
  const int length = static_cast<int>(data.size());
  const int written = BIO_write(chain.get(), data.empty() ? &kNothing : data.data(), length);
  // A short write would leave the text cut short while the flush still
  // succeeds on what was taken.
  if (length > 0 && written != length) return std::nullopt;
  if (BIO_flush(chain.get()) != 1) return std::nullopt;

  char* contents = nullptr;
  const long contentsLength = BIO_get_mem_data(chain.get(), &contents);
  if (contents != text.data() || contentsLength < 0 || static_cast<std::size_t>(contentsLength) > text.size()) {
    return std::nullopt;
  }
  text.resize(static_cast<std::size_t>(contentsLength));
  return text;
}

std::optional<std::string> keltoUtilities_encodeBase64(std::span<const std::uint8_t> data) {
  return keltoUtilities_encodeBase64WithNewlines(data, true);
}

std::vector<std::uint8_t> keltoUtilities_decodeBase64WithNewlines(std::string_view text, bool newlines) {
  std::vector<std::uint8_t> bytes;
  if (text.size() > kMaxBioLength || !isAscii(text)) return bytes;

  OpenSslErrorMark errorMark;
  // The source reads the text in place; it takes no null pointer even when empty.
  BioPtr source(BIO_new_mem_buf(text.empty() ? "" : text.data(), static_cast<int>(text.size())));
  BioPtr filter(BIO_new(BIO_f_base64()));
  if (!source || !filter) return bytes;
  if (!newlines) BIO_set_flags(filter.get(), BIO_FLAGS_BASE64_NO_NL);
  BIO_push(filter.get(), source.release());
  BioPtr chain = std::move(filter);

  // Every 4 characters give at most 3 bytes: reserving that bound keeps the
  // buffer from regrowing while the chunks are appended.
  bytes.reserve(text.size() / 4 * 3 + 3);
  std::uint8_t chunk[kDecodeChunk];
  for (;;) {
    const int got = BIO_read(chain.get(), chunk, kDecodeChunk);
    if (got <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  // Text that stopped decoding early would otherwise hand back the whole
  // reservation with few or no bytes in it.
  if (bytes.size() < bytes.capacity() / 2) bytes.shrink_to_fit();
  return bytes;
}

std::vector<std::uint8_t> keltoUtilities_decodeBase64(std::string_view text) {
  return keltoUtilities_decodeBase64WithNewlines(text, true);
}

}  // namespace KeltoUtilitiesBase64
