// The encrypted session with the Secret Service, negotiated and used on our
// own bus connection: the one algorithm we accept,
// "dh-ietf1024-sha256-aes128-cbc-pkcs7". The exchange and the sealing are
// secret_service_session_crypto.h's, shared with tools/kelto-secret-service;
// here they cross the bus. Each secret travels as (session, IV, sealed bytes,
// content type).
//
// Nettle and GMP, not libcrypto: a lookup exchanges one key, hashes three
// blocks and opens one secret, and loading libcrypto for that would cost a
// short-lived process more than the whole exchange
// (bench/desktop_tools_compare.sh).
#include "platform/stores/secret_service/secret_service_dbus_calls.h"

#include <array>
#include <memory>
#include <vector>

#include "platform/stores/secret_service/secret_service_session_crypto.h"

namespace kelto::platform::secret_service::dbus {

namespace {

// Text secrets are marked text/plain so other clients read them as passwords;
// any other bytes travel as they are, marked as binary.
const char* contentTypeOf(std::span<const std::uint8_t> secret) {
  for (std::uint8_t c : secret)
    if (c == 0) return "application/octet-stream";
  return g_utf8_validate(reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()), nullptr)
             ? "text/plain"
             : "application/octet-stream";
}

GVariant* bytesVariant(const std::uint8_t* data, std::size_t size) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1);
}

}  // namespace

OSStatus openSession(GDBusConnection* bus, int timeoutMs, std::string* path, std::shared_ptr<const SecureBytes>* key) {
  SessionKeyPair pair;
  if (!pair.generate()) {
    recordError("no random bytes from the system for the session key");
    return errSecAllocate;
  }
  const auto ours = pair.publicValue();

  state().calls.fetch_add(1, std::memory_order_relaxed);
  ErrorSlot error;
  Variant reply(g_dbus_connection_call_sync(
      bus, kBusName, kServicePath, kServiceInterface, "OpenSession",
      g_variant_new("(sv)", std::string(kEncryptedAlgorithm).c_str(), bytesVariant(ours.data(), ours.size())),
      G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, error.out()));
  if (!reply) {
    Error e = error.take();
    if (unsupported(e.get())) {
      // Secrets must never cross the bus in the clear.
      recordError("the Secret Service offers no encrypted session");
    } else if (timedOut(e.get())) {
      recordError(noAnswerWithin("the opening of a session", timeoutMs, "KELTO_SECRET_SERVICE_TIMEOUT_MS"));
    } else {
      g_dbus_error_strip_remote_error(e.get());
      recordError(std::string("no Secret Service on the session bus: ") + e->message);
    }
    return errSecNotAvailable;
  }
  GVariant* output = nullptr;
  const gchar* session = nullptr;
  g_variant_get(reply.get(), "(v&o)", &output, &session);
  Variant theirs(output);
  if (!g_variant_is_of_type(theirs.get(), G_VARIANT_TYPE_BYTESTRING) || std::string_view(session) == "/") {
    recordError(
        "the Secret Service answered the opening of an encrypted "
        "session with no key");
    return errSecNotAvailable;
  }
  gsize theirSize = 0;
  const auto* theirBytes = static_cast<const unsigned char*>(g_variant_get_fixed_array(theirs.get(), &theirSize, 1));
  auto derived = std::make_shared<SecureBytes>();
  switch (pair.deriveKey({theirBytes, theirSize}, derived.get())) {
    case SessionKeyPair::Derived::kKey:
      break;
    case SessionKeyPair::Derived::kUnusablePeer:
      // A public value of 0, 1 or p - 1 (or out of range) would give a known key.
      recordError("the Secret Service sent an unusable session key");
      return errSecNotAvailable;
    case SessionKeyPair::Derived::kFailed:
      return errSecAllocate;
  }
  *path = session;
  *key = std::move(derived);
  return errSecSuccess;
}

GVariant* encodeSecret(const Link& link, std::span<const std::uint8_t> secret) {
  if (!link.key) return nullptr;
  std::array<std::uint8_t, kSessionBlockBytes> iv;
  std::vector<std::uint8_t> sealed;
  if (!sealSessionSecret(*link.key, secret, &iv, &sealed)) return nullptr;
  return g_variant_ref_sink(g_variant_new("(o@ay@ays)", link.session.c_str(), bytesVariant(iv.data(), iv.size()),
                                          bytesVariant(sealed.data(), sealed.size()), contentTypeOf(secret)));
}

OSStatus decodeSecret(const Link& link, GVariant* encoded, SecureBytes* out) {
  out->clear();
  auto refuse = [](const char* why) {
    recordError(why);
    return errSecDecode;
  };
  if (!link.key || !g_variant_is_of_type(encoded, G_VARIANT_TYPE("(oayays)")))
    return refuse("the secret could not be decrypted for this session");
  const gchar* session = nullptr;
  GVariant* parameters = nullptr;
  GVariant* value = nullptr;
  g_variant_get(encoded, "(&o@ay@ay&s)", &session, &parameters, &value, nullptr);
  Variant ownedParameters(parameters);
  Variant ownedValue(value);
  gsize ivSize = 0;
  gsize sealedSize = 0;
  const auto* iv = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(parameters, &ivSize, 1));
  const auto* sealed = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &sealedSize, 1));
  if (link.session != session) return refuse("the secret came for another session");
  if (openSessionSecret(*link.key, {iv, ivSize}, {sealed, sealedSize}, out) != SessionOpened::kOpened)
    return refuse("the secret could not be decrypted for this session");
  return errSecSuccess;
}

}  // namespace kelto::platform::secret_service::dbus
