// kelto's own OpenSSL calls: random bytes for `generate`, the SHA-256 the
// clipboard timer compares, digests of any bytes for `digest`, and OpenSSL's
// set-up for one short process. libcrypto is linked as usual.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace keltocli {

// Sets OpenSSL up for one short process, before anything calls it: without
// its error texts (kelto prints its own messages) and without its clean-up
// at exit (its memory goes with the process). OpenSSL's configuration
// (openssl.cnf) still applies. Called by the commands that use OpenSSL
// (Base64, digests, generate) and on opening a keychain whose store does
// (usesOpenSsl); others never initialise it.
void setUpOpenSsl();

// Whether the store of `location` calls OpenSSL: PostgreSQL's connection
// (libpq's TLS).
bool usesOpenSsl(std::string_view location);

// Fills data with `size` bytes of OpenSSL's RAND_bytes; false when it gives none.
bool randomBytes(unsigned char* data, std::size_t size);

// The SHA-256 of bytes (32 raw bytes); empty when it cannot be computed.
std::string sha256OfBytes(std::string_view bytes);

// A digest computed piece by piece, under an OpenSSL digest name.
class Digest {
 public:
  // Nothing when OpenSSL knows no digest of that name.
  static std::optional<Digest> named(const std::string& algorithm);
  Digest(Digest&& other) noexcept : context_(other.context_) { other.context_ = nullptr; }
  Digest& operator=(Digest&&) = delete;
  ~Digest();
  // False when OpenSSL refuses the bytes.
  bool add(std::string_view bytes);
  // The lower-case hex digest of everything added; nothing when it fails.
  std::optional<std::string> finishHex();

 private:
  explicit Digest(void* context) : context_(context) {}
  void* context_;  // EVP_MD_CTX
};

}  // namespace keltocli
