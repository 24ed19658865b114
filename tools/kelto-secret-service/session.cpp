// The sessions' key agreement and the sealing of secrets for them: the
// exchange is the one the store's client side makes
// (platform/stores/secret_service/secret_service_session_crypto.h); here it
// answers clients on the bus.
#include "tools/kelto-secret-service/session.h"

#include <array>
#include <cstring>
#include <vector>

#include "platform/stores/secret_service/secret_service_session_crypto.h"

namespace kelto::provider {

namespace crypto = platform::secret_service;

namespace {

// Copies the bytes into a new floating array, which the tuple or variant built around it takes
// over. A null pointer with size 0 gives an empty array; encode relies on that for a plain
// session's IV.
GVariant* bytesVariant(const std::uint8_t* data, std::size_t size) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1);
}

}  // namespace

std::unique_ptr<Session> Session::open(std::string_view algorithm, GVariant* input, std::string path,
                                       std::string owner, GVariant** output, const char** errorName,
                                       std::string* error) {
  // Built first with an empty key_, so any later failure return simply destroys it. Only deriveKey
  // below fills the key.
  std::unique_ptr<Session> session(new Session(std::move(path), std::move(owner)));
  // Returns with key_ still empty, which is what makes encrypted() false and lets encode and
  // decode pass bytes through. The client's input is not looked at.
  if (algorithm == "plain") {
    *output = g_variant_new_variant(g_variant_new_string(""));
    return session;
  }
  if (algorithm != "dh-ietf1024-sha256-aes128-cbc-pkcs7") {
    *errorName = kErrorNotSupported;
    *error = "the algorithm " + std::string(algorithm.substr(0, 64)) +
             " is not supported (plain or dh-ietf1024-sha256-aes128-cbc-pkcs7)";
    return nullptr;
  }
  // The type is checked first because g_variant_get_fixed_array may only be called on an array of
  // fixed-size elements.
  if (!g_variant_is_of_type(input, G_VARIANT_TYPE_BYTESTRING)) {
    *errorName = kErrorInvalidArgs;
    *error = "the session input must be the client's public key (ay)";
    return nullptr;
  }
  // peer points into input's own memory rather than a copy, so input must stay alive until the key
  // is derived.
  gsize theirSize = 0;
  const auto* theirs = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(input, &theirSize, 1));
  const std::span<const std::uint8_t> peer(theirs, theirSize);
  // A public value of 0, 1, p - 1 or out of range would give a known key.
  if (!crypto::sessionPeerValueUsable(peer)) {
    *errorName = kErrorInvalidArgs;
    *error = "the client's public key is not a usable value of the group";
    return nullptr;
  }
  crypto::SessionKeyPair pair;
  if (!pair.generate()) {
    *errorName = kErrorFailed;
    *error = "no random bytes from the system for the session key";
    return nullptr;
  }
  if (pair.deriveKey(peer, &session->key_) != crypto::SessionKeyPair::Derived::kKey) {
    *errorName = kErrorFailed;
    *error = "the session key could not be computed";
    return nullptr;
  }
  // The answer is set only once the key exists, so a failed negotiation leaves *output untouched
  // and the caller has nothing to release.
  const auto ours = pair.publicValue();
  *output = g_variant_new_variant(bytesVariant(ours.data(), ours.size()));
  return session;
}
GVariant* Session::encode(std::span<const std::uint8_t> secret, const std::string& contentType) const {
  if (!encrypted()) {
    return g_variant_new("(o@ay@ays)", path_.c_str(), bytesVariant(nullptr, 0),
                         bytesVariant(secret.data(), secret.size()), contentType.c_str());
  }
  std::array<std::uint8_t, crypto::kSessionBlockBytes> iv;
  std::vector<std::uint8_t> sealed;
  // Sealing comes before any variant is built, so the null return leaves no half-made structure
  // behind.
  if (!crypto::sealSessionSecret(key_, secret, &iv, &sealed)) return nullptr;
  return g_variant_new("(o@ay@ays)", path_.c_str(), bytesVariant(iv.data(), iv.size()),
                       bytesVariant(sealed.data(), sealed.size()), contentType.c_str());
}

// Checks run from cheap to costly: shape, session path, sizes, and only then decryption.
// *contentType may already be set when false is returned, so callers must go by the result.
bool Session::decode(GVariant* secret, SecureBytes* out, std::string* contentType, std::string* why) const {
  out->clear();
  if (!g_variant_is_of_type(secret, G_VARIANT_TYPE("(oayays)"))) {
    *why = "a secret is (oayays)";
    return false;
  }
  const gchar* session = nullptr;
  const gchar* type = nullptr;
  GVariant* parameters = nullptr;
  GVariant* value = nullptr;
  // The & formats lend pointers into secret, while each @ay hands back a new reference, passed on
  // to the Variant wrappers.
  g_variant_get(secret, "(&o@ay@ay&s)", &session, &parameters, &value, &type);
  Variant ownedParameters(parameters);
  Variant ownedValue(value);
  if (path_ != session) {
    *why = "the secret names another session";
    return false;
  }
  gsize parametersSize = 0;
  gsize valueSize = 0;
  const auto* iv = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(parameters, &parametersSize, 1));
  const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &valueSize, 1));
  // PKCS#7 adds 1 to 16 bytes, and a length that is a multiple of 16 gains a whole block. The
  // extra block here admits a secret of exactly the largest size once sealed.
  if (valueSize > kMaxSecretBytes + crypto::kSessionBlockBytes) {
    *why = "the secret is larger than the service keeps (1 MiB)";
    return false;
  }
  if (std::strlen(type) > 255) {
    *why = "the content type is longer than 255 bytes";
    return false;
  }
  *contentType = type;
  if (!encrypted()) {
    out->assign(bytes, bytes + valueSize);
  } else {
    switch (crypto::openSessionSecret(key_, {iv, parametersSize}, {bytes, valueSize}, out)) {
      case crypto::SessionOpened::kOpened:
        break;
      case crypto::SessionOpened::kBadShape:
        *why = "the secret is not sealed for this session (IV or length)";
        return false;
      case crypto::SessionOpened::kBadPadding:
        *why = "the secret is not sealed for this session (padding)";
        return false;
    }
  }
  // The earlier check left one block of slack, so a plain secret one byte over the limit passes it
  // and is stopped here. The exact limit applies to the opened bytes.
  if (out->size() > kMaxSecretBytes) {
    out->clear();
    *why = "the secret is larger than the service keeps (1 MiB)";
    return false;
  }
  return true;
}

}  // namespace kelto::provider
