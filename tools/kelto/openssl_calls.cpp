/*
 * Wraps OpenSSL's random bytes, one-call SHA-256 and piecewise digests so that an OpenSSL failure
 * reaches the caller as false, an empty string or nullopt. The functions that start such work call
 * setUpOpenSsl() first, so callers need no order of their own. A Digest comes from named(), takes
 * its input through add() and ends with one finishHex(), after which its context takes no more
 * bytes.
 */
#include "openssl_calls.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>

namespace keltocli {

namespace {

EVP_MD_CTX* contextOf(void* context) { return static_cast<EVP_MD_CTX*>(context); }

}  // namespace

void setUpOpenSsl() {
  // The static runs the initialisation on the first call only; its result is not looked at.
  static const bool done = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
  (void)done;
}

bool usesOpenSsl(std::string_view location) { return location.starts_with("postgresql:"); }

bool randomBytes(unsigned char* data, std::size_t size) {
  setUpOpenSsl();
  // RAND_bytes takes an int, so a larger request goes in parts: 3221225472 bytes become 2147483647
  // and then 1073741825. Size 0 succeeds without a call; on false, earlier parts may already be
  // filled.
  while (size != 0) {
    const std::size_t part = std::min<std::size_t>(size, std::numeric_limits<int>::max());
    if (RAND_bytes(data, static_cast<int>(part)) != 1) return false;
    data += part;
    size -= part;
  }
  return true;
}

std::string sha256OfBytes(std::string_view bytes) {
  setUpOpenSsl();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::optional<Digest> Digest::named(const std::string& algorithm) {
  setUpOpenSsl();
  // OpenSSL would read a name only up to a zero byte, and so answer for
  // another name than the one asked for.
  if (algorithm.find('\0') != std::string::npos) return std::nullopt;
  const EVP_MD* md = EVP_get_digestbyname(algorithm.c_str());
  if (md == nullptr) return std::nullopt;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return std::nullopt;
  // Takes ownership before the checks below, so each early return frees the context.
  Digest digest(context);
  // The final step writes the digest's full size: it has to fit the buffer.
  if (EVP_DigestInit_ex(context, md, nullptr) != 1) return std::nullopt;
  if (const int size = EVP_MD_CTX_get_size(context); size <= 0 || size > EVP_MAX_MD_SIZE) return std::nullopt;
  return digest;
}

Digest::~Digest() { EVP_MD_CTX_free(contextOf(context_)); }

bool Digest::add(std::string_view bytes) { return EVP_DigestUpdate(contextOf(context_), bytes.data(), bytes.size()) == 1; }

std::optional<std::string> Digest::finishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(contextOf(context_), digest, &length) != 1 || length == 0 || length > sizeof digest)
    return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xa7 gives "a7".
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0f]);
  }
  return hex;
}

}  // namespace keltocli
