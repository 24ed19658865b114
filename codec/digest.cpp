// String digests through OpenSSL's EVP layer: the algorithm is looked up by
// name on every call and one digest context lives for the call only.
#include <KeltoUtilities/KeltoUtilitiesDigest.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>

#include "codec/openssl_error_mark.h"

namespace KeltoUtilitiesDigest {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// "%02x" of every byte value, two characters each.
constexpr std::array<char, 512> kHexPairs = [] {
  constexpr char digits[] = "0123456789abcdef";
  std::array<char, 512> pairs{};
  for (int b = 0; b < 256; ++b) {
    pairs[2 * b] = digits[b >> 4];
    pairs[2 * b + 1] = digits[b & 0x0f];
  }
  return pairs;
}();

}  // namespace

// Every step's answer is checked: OpenSSL knows names whose digest cannot run
// here (a legacy algorithm whose provider is not loaded, an extendable-output
// function without a default length in some releases), and a failed step would
// otherwise leave an unset length and buffer to be printed. Such a digest, and
// one of zero bytes (which would match any text), give null.
std::optional<std::string> keltoUtilities_digestWithAlgorithm(std::string_view text,
                                                            std::optional<std::string_view> algorithm) {
  if (!algorithm) return std::nullopt;
  // OpenSSL would read a name with a zero byte only up to it, and so answer for
  // a different name than the one asked for.
  if (algorithm->find('\0') != std::string_view::npos) return std::nullopt;

  kelto::codec::OpenSslErrorMark errorMark;
  // Registers the digests once per process; later calls only check that.
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  const std::string name(*algorithm);
  const EVP_MD* md = EVP_get_digestbyname(name.c_str());
  if (md == nullptr) return std::nullopt;

  // The text counts up to its first zero byte.
  text = text.substr(0, text.find('\0'));

  MdCtxPtr ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::nullopt;
  // The final step writes the digest's full size: it has to fit the buffer.
  const int size = EVP_MD_CTX_get_size(ctx.get());
  if (size <= 0 || size > EVP_MAX_MD_SIZE) return std::nullopt;
  if (EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length == 0 || length > sizeof digest) {
    return std::nullopt;
  }

  char hex[2 * EVP_MAX_MD_SIZE];
  for (unsigned int i = 0; i < length; ++i) std::memcpy(&hex[2 * i], &kHexPairs[2 * digest[i]], 2);
  return std::string(hex, 2 * std::size_t{length});
}

}  // namespace KeltoUtilitiesDigest
