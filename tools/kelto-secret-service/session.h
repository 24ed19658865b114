// A client's session: how its secrets cross the bus. "plain" sends them as
// they are; "dh-ietf1024-sha256-aes128-cbc-pkcs7" agrees on an AES-128 key
// by Diffie-Hellman in the 1024-bit MODP group of RFC 2409 (generator 2),
// HKDF-SHA256 of the shared value (left-padded to 128 bytes, no salt, no
// info), and sends each secret as AES-128-CBC with PKCS#7 padding under a new
// random IV. A session belongs to the connection that opened it: no other
// client may use it, and it goes when that client leaves the bus.
#pragma once

#include "tools/kelto-secret-service/common.h"

#include <span>

namespace kelto::provider {

class Session {
 public:
  // Negotiates the session for `algorithm` and the client's `input`; on
  // success fills `output` (the variant to answer) and returns the session,
  // else null with the D-Bus error name and message in `errorName`/`error`.
  static std::unique_ptr<Session> open(std::string_view algorithm, GVariant* input, std::string path,
                                       std::string owner, GVariant** output, const char** errorName,
                                       std::string* error);

  const std::string& path() const { return path_; }
  const std::string& owner() const { return owner_; }
  bool encrypted() const { return key_.size() != 0; }

  // The secret structure (oayays) for `secret`, sealed for this session.
  // Null only when no random IV could be drawn.
  GVariant* encode(std::span<const std::uint8_t> secret, const std::string& contentType) const;
  // Opens a secret structure a client sent; false with the reason in `why`
  // (the secret itself is never in it).
  bool decode(GVariant* secret, SecureBytes* out, std::string* contentType, std::string* why) const;

  guint registration = 0;

 private:
  Session(std::string path, std::string owner) : path_(std::move(path)), owner_(std::move(owner)) {}
  std::string path_;
  std::string owner_;
  SecureBytes key_;  // empty for a plain session
};

}  // namespace kelto::provider
