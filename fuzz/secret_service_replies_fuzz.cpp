// Fuzz target: what the Secret Service store makes of the service's replies.
//
// The first byte picks the part; the rest is the reply's serialized body (as
// D-Bus hands it over, untrusted) or a stored string:
//  0  a secret (oayays) for a session of ours, decrypted (decodeSecret): it
//     fails with errSecDecode or gives bytes that, encrypted again for the
//     session and decrypted, come back the same;
//  1  an item's attributes (a{ss}, readAttributeMap): every value decodes to
//     bytes whose encoding decodes back to them (decodeValue, encodeValue);
//     an id ("kelto:id") that parses prints back to itself (parseId, idText);
//  2  one stored string: decodeValue never fails and round-trips; a D-Bus
//     string that does not start with the encoded prefix is stored as it is.
#include "platform/stores/secret_service/secret_service_dbus_calls.h"
#include "platform/stores/secret_service/secret_service_store_codec.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

namespace ss = kelto::platform::secret_service;
namespace dbus = kelto::platform::secret_service::dbus;
using kelto::platform::Bytes;
using kelto::platform::SecureBytes;
using namespace kelto;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "secret_service_replies_fuzz: %s\n", what);
  std::abort();
}

// A session of ours with a fixed key (no bus: nothing is sent).
const dbus::Link& session() {
  static const dbus::Link* link = [] {
    auto* l = new dbus::Link;
    l->session = "/org/freedesktop/secrets/session/s1";
    l->key = std::make_shared<const SecureBytes>(SecureBytes(16, 0x5a));
    return l;
  }();
  return *link;
}

// The reply's body as D-Bus hands it over: not trusted to be in normal form.
GVariant* untrusted(const char* type, const std::uint8_t* data, std::size_t size) {
  GBytes* bytes = g_bytes_new(data, size);
  GVariant* v = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type), bytes, FALSE));
  g_bytes_unref(bytes);
  return v;
}

void checkValueRoundTrip(std::string_view stored) {
  const Bytes value = ss::decodeValue(stored);
  const std::string again = ss::encodeValue(value);
  if (ss::decodeValue(again) != value) fail("a decoded value does not survive its encoding");
  const Bytes raw(stored.begin(), stored.end());
  if (ss::isDbusString(raw) && !stored.starts_with(ss::kEncodedPrefix) && value != raw)
    fail("a plain D-Bus string was not read as itself");
}

void secret(const std::uint8_t* data, std::size_t size) {
  GVariant* reply = untrusted("(oayays)", data, size);
  SecureBytes plain;
  const OSStatus status = dbus::decodeSecret(session(), reply, &plain);
  g_variant_unref(reply);
  if (status != errSecSuccess) {
    if (status != errSecDecode) fail("a secret that did not decrypt answered other than errSecDecode");
    if (!plain.empty()) fail("a refused secret left bytes behind");
    return;
  }
  GVariant* again = dbus::encodeSecret(session(), plain);
  if (again == nullptr) fail("a decrypted secret could not be encrypted again");
  SecureBytes back;
  if (dbus::decodeSecret(session(), again, &back) != errSecSuccess || back != plain)
    fail("a secret encrypted again did not decrypt to itself");
  g_variant_unref(again);
}

void attributes(const std::uint8_t* data, std::size_t size) {
  GVariant* reply = untrusted("a{ss}", data, size);
  ss::AttributeMap map;
  dbus::readAttributeMap(reply, &map);
  g_variant_unref(reply);
  for (const auto& [name, value] : map) {
    checkValueRoundTrip(value);
    if (name == ss::kIdAttribute) {
      if (auto id = ss::parseId(value); id && ss::parseId(ss::idText(*id)) != id)
        fail("an id does not print back to itself");
    }
  }
}

}  // namespace

namespace {
void writeInput(const std::string& path, std::uint8_t part, GVariant* body) {
  std::ofstream file(path, std::ios::binary);
  file.put(static_cast<char>(part));
  file.write(static_cast<const char*>(g_variant_get_data(body)), static_cast<std::streamsize>(g_variant_get_size(body)));
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // KELTO_FUZZ_WRITE_PRISTINE=FOLDER writes a secret and an attribute map as
  // a service sends them, as inputs (to seed the corpus).
  if (const char* out = std::getenv("KELTO_FUZZ_WRITE_PRISTINE"); out != nullptr && *out != '\0') {
    const std::uint8_t secretBytes[] = {'s', 'e', 'c', 'r', 'e', 't', 0, 1, 2};
    GVariant* secret = dbus::encodeSecret(session(), secretBytes);
    writeInput(std::string(out) + "/secret-as-sent", 0, secret);
    g_variant_unref(secret);
    GVariant* attributes = g_variant_ref_sink(dbus::attributesVariant(
        {{"service", "mail.example"}, {"username", "kelto:b64:AP8="}, {std::string(ss::kIdAttribute), "1700000000000000"}}));
    writeInput(std::string(out) + "/attributes-as-sent", 1, attributes);
    g_variant_unref(attributes);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* body = data + 1;
  const std::size_t length = size - 1;
  switch (data[0] % 3) {
    case 0:
      secret(body, length);
      break;
    case 1:
      attributes(body, length);
      break;
    default:
      checkValueRoundTrip(std::string_view(reinterpret_cast<const char*>(body), length));
      if (auto id = ss::parseId(std::string_view(reinterpret_cast<const char*>(body), length));
          id && ss::parseId(ss::idText(*id)) != id)
        fail("an id does not print back to itself");
      break;
  }
  return 0;
}
