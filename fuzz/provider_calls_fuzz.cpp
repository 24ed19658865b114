// Fuzz target: what kelto-secret-service makes of its clients' calls.
//
// Each input is a program of calls that one client makes, in process and
// without a bus, to a service serving a fresh memory keychain (one item made
// by another program of the library, with tags only) and its "session"
// collection, through Service::call, getProperty and setProperty: the same
// dispatch the bus handlers reach once GDBus has checked the call's types.
// Each step's first byte picks the call; what follows gives its object (one
// of the objects this client knows of, or a made-up path) and its arguments,
// built from the input as the GVariant a client could send (the input's
// bytes read as the argument's type, in normal form, as GDBus delivers them):
// OpenSession (plain; dh-ietf1024-sha256-aes128-cbc-pkcs7 with a key pair of
// ours or with the input as the client's key), CreateItem (properties,
// secret sealed for the session or not, replace), SearchItems, GetSecrets,
// GetSecret, SetSecret, Set of Label, Attributes and Type, Unlock, Lock,
// Prompt, Dismiss, Delete, Close, ReadAlias, SetAlias, CreateCollection, any
// property Get, and any method with any arguments of its type. Checked:
//  - every call is answered exactly once; a value of the method's out type,
//    or an error of a name clients know;
//  - a call answered with an error leaves both keychains as they were;
//  - what CreateItem, SetSecret and the Set of Label or Attributes store
//    reads back the same: the secret and content type by GetSecret through
//    the session, the label and attributes (names starting "kelto:"
//    included) as properties, and the item among SearchItems' results.
// GLib's criticals and warnings (a call of GLib with wrong arguments) abort.
#include "platform/stores/secret_service/secret_service_session_crypto.h"
#include "tools/kelto-secret-service/service.h"

#include <KeltoUtilities/KeychainServices.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace provider = kelto::provider;
namespace crypto = kelto::platform::secret_service;
using kelto::platform::SecureBytes;
using provider::Attributes;
using provider::Call;
using provider::Variant;
using namespace kelto;

namespace {

constexpr const char* kKeychain = "memory:provider-fuzz";
constexpr const char* kSessionKeychain = "memory:kelto-secret-service-session";
constexpr const char* kCollection = "/org/freedesktop/secrets/collection/provider_fuzz";
constexpr const char* kSender = ":1.42";
constexpr const char* kDh = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr std::size_t kMaxSteps = 48;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "provider_calls_fuzz: %s\n", what.c_str());
  std::abort();
}

// The input, read front to back; past its end every read gives zeros.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // A length byte (255: two more bytes of length), then that many bytes.
  std::string chunk() {
    std::size_t n = byte();
    if (n == 255) n = (std::size_t{byte()} << 8) | byte();
    n = std::min(n, size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + std::min(at_, size_)), n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// `bytes` read as a value of `type` (as from the wire), in normal form: what
// GDBus hands a handler. Never floating.
GVariant* fromBytes(const char* type, const std::string& bytes) {
  GBytes* owned = g_bytes_new(bytes.data(), bytes.size());
  GVariant* raw = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type), owned, FALSE));
  g_bytes_unref(owned);
  GVariant* normal = g_variant_take_ref(g_variant_get_normal_form(raw));
  g_variant_unref(raw);
  return normal;
}

// A D-Bus string near `bytes`: cut at a zero byte, made valid UTF-8.
std::string textOf(const std::string& bytes) {
  const std::string cut = bytes.substr(0, bytes.find('\0'));
  gchar* valid = g_utf8_make_valid(cut.data(), static_cast<gssize>(cut.size()));
  std::string text(valid);
  g_free(valid);
  return text;
}

Attributes attributesOf(GVariant* dict) {
  Attributes out;
  GVariantIter iter;
  g_variant_iter_init(&iter, dict);
  const gchar* name = nullptr;
  const gchar* value = nullptr;
  while (g_variant_iter_next(&iter, "{&s&s}", &name, &value)) out[name] = value;
  return out;
}

std::string outSignature(const char* interface, const char* method) {
  GDBusMethodInfo* info = g_dbus_interface_info_lookup_method(provider::interfaceInfo(interface), method);
  if (info == nullptr) return {};
  std::string signature = "(";
  for (GDBusArgInfo** arg = info->out_args; arg != nullptr && *arg != nullptr; ++arg) signature += (*arg)->signature;
  return signature + ")";
}

const std::set<std::string>& knownErrors() {
  static const std::set<std::string> names = {
      provider::kErrorIsLocked,     provider::kErrorNoSession,       provider::kErrorNoSuchObject,
      provider::kErrorInvalidArgs,  provider::kErrorNotSupported,    provider::kErrorAccessDenied,
      provider::kErrorLimitsExceeded, provider::kErrorFailed,        provider::kErrorUnknownMethod};
  return names;
}

struct ClientSession {
  std::string path;
  SecureBytes key;  // empty: plain, or a key the client does not know
  bool known = true;
};

struct Method {
  const char* interface;
  const char* name;
};
constexpr Method kMethods[] = {
    {provider::kServiceInterface, "OpenSession"},     {provider::kServiceInterface, "CreateCollection"},
    {provider::kServiceInterface, "SearchItems"},     {provider::kServiceInterface, "Unlock"},
    {provider::kServiceInterface, "Lock"},            {provider::kServiceInterface, "GetSecrets"},
    {provider::kServiceInterface, "ReadAlias"},       {provider::kServiceInterface, "SetAlias"},
    {provider::kCollectionInterface, "Delete"},       {provider::kCollectionInterface, "SearchItems"},
    {provider::kCollectionInterface, "CreateItem"},   {provider::kItemInterface, "Delete"},
    {provider::kItemInterface, "GetSecret"},          {provider::kItemInterface, "SetSecret"},
    {provider::kSessionInterface, "Close"},           {provider::kPromptInterface, "Prompt"},
    {provider::kPromptInterface, "Dismiss"},
};

struct Property {
  const char* interface;
  const char* name;
};
constexpr Property kProperties[] = {
    {provider::kServiceInterface, "Collections"}, {provider::kCollectionInterface, "Items"},
    {provider::kCollectionInterface, "Label"},    {provider::kCollectionInterface, "Locked"},
    {provider::kCollectionInterface, "Created"},  {provider::kCollectionInterface, "Modified"},
    {provider::kItemInterface, "Locked"},         {provider::kItemInterface, "Attributes"},
    {provider::kItemInterface, "Label"},          {provider::kItemInterface, "Type"},
    {provider::kItemInterface, "Created"},        {provider::kItemInterface, "Modified"},
    {provider::kItemInterface, "Secret"},
};

// Every item of a keychain as the mapping reads it, with its secret: what a
// refused call must leave as it was.
std::string fingerprint(const char* location) {
  SecKeychainRef keychain = nullptr;
  if (SecKeychainOpen(location, &keychain) != errSecSuccess) return "(none)";
  std::vector<provider::ItemRef> items;
  std::string out;
  if (provider::searchItems(keychain, {}, &items) != errSecSuccess) out = "(unreadable)";
  for (auto& item : items) {
    provider::ItemView view;
    SecureBytes secret;
    std::string type;
    if (provider::readItem(item.get(), &view) != errSecSuccess ||
        provider::readSecret(item.get(), &secret, &type) != errSecSuccess) {
      out += "(item unreadable)";
      continue;
    }
    out += std::to_string(view.id) + "|" + view.label + "|" + type + "|" + std::to_string(secret.size()) + ":";
    out.append(secret.begin(), secret.end());
    for (const auto& [name, value] : view.attributes) out += "|" + name + "=" + value;
    out += "\n";
  }
  CFRelease(keychain);
  return out;
}

std::string fingerprints() { return fingerprint(kKeychain) + "#" + fingerprint(kSessionKeychain); }

void deleteKeychain(const char* location) {
  SecKeychainRef keychain = nullptr;
  if (SecKeychainOpen(location, &keychain) != errSecSuccess) return;
  SecKeychainDelete(keychain);
  CFRelease(keychain);
}

class Client {
 public:
  explicit Client(provider::Service& service) : service_(service) {}

  void run(Reader& in) {
    for (std::size_t step = 0; step < kMaxSteps && !in.done(); ++step) {
      this->step(in);
      // What the service leaves to the main loop (prompts freed once done).
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
  }

 private:
  // ---- objects ----

  std::string pickPath(Reader& in) {
    const std::uint8_t b = in.byte();
    std::vector<std::string> known = {provider::kServicePath, kCollection,
                                      "/org/freedesktop/secrets/aliases/default",
                                      "/org/freedesktop/secrets/collection/session",
                                      "/org/freedesktop/secrets/aliases/session"};
    for (const auto& p : items_) known.push_back(p);
    for (const auto& s : sessions_) known.push_back(s.path);
    for (const auto& p : prompts_) known.push_back(p);
    if (b < 224 || b == 255) return known[b % known.size()];
    static const char* const made[] = {"/",
                                       "/org/freedesktop/secrets/collection/provider_fuzz/1",
                                       "/org/freedesktop/secrets/collection/provider_fuzz/999999",
                                       "/org/freedesktop/secrets/collection/provider_fuzz/0",
                                       "/org/freedesktop/secrets/collection/provider_fuzz/18446744073709551615",
                                       "/org/freedesktop/secrets/collection/provider_fuzz/1/2",
                                       "/org/freedesktop/secrets/aliases/default/1",
                                       "/org/freedesktop/secrets/collection/nothing",
                                       "/org/freedesktop/secrets/session/999",
                                       "/org/freedesktop/secrets/prompt/999"};
    const std::size_t n = sizeof made / sizeof made[0];
    if (b - 224u < n) return made[b - 224u];
    // A path of the input's choosing.
    Variant path(fromBytes("o", in.chunk()));
    return g_variant_get_string(path.get(), nullptr);
  }

  ClientSession* pickSession(Reader& in) {
    if (sessions_.empty()) return nullptr;
    return &sessions_[in.byte() % sessions_.size()];
  }

  std::string pickItem(Reader& in) {
    if (items_.empty() || in.byte() >= 240) return pickPath(in);
    return items_[in.byte() % items_.size()];
  }

  // ---- calls ----

  // Makes the call, checks its answer, and hands back the value (null when
  // it was an error; `error` gets the error's name).
  // Takes `parameters` (floating, or a reference of the caller's).
  Variant call(const std::string& path, const char* interface, const char* method, GVariant* parameters,
               std::string* error = nullptr, bool mutating = false) {
    Variant owned(g_variant_take_ref(parameters));
    const std::string before = mutating ? fingerprints() : std::string();
    Call call(kSender);
    service_.call(&call, path.c_str(), interface, method, owned.get());
    // KELTO_FUZZ_TRACE=1: each call and its answer on standard error.
    static const bool trace = std::getenv("KELTO_FUZZ_TRACE") != nullptr;
    if (trace)
      std::fprintf(stderr, "%s %s: %s %s\n", path.c_str(), method,
                   call.value() != nullptr ? g_variant_get_type_string(call.value()) : call.errorName().c_str(),
                   call.value() != nullptr ? "" : call.errorMessage().c_str());
    if (call.answers() != 1)
      fail(std::string(method) + " was answered " + std::to_string(call.answers()) + " times");
    if (call.value() == nullptr) {
      if (knownErrors().count(call.errorName()) == 0) fail(std::string(method) + " answered " + call.errorName());
      if (call.errorMessage().empty()) fail(std::string(method) + " answered an error without a message");
      if (mutating && fingerprints() != before) fail(std::string(method) + " failed but changed a keychain");
      if (error != nullptr) *error = call.errorName();
      return nullptr;
    }
    const std::string out = outSignature(interface, method);
    if (!g_variant_is_of_type(call.value(), G_VARIANT_TYPE(out.c_str())))
      fail(std::string(method) + " answered " + g_variant_get_type_string(call.value()) + ", not " + out);
    if (error != nullptr) error->clear();
    return Variant(g_variant_ref(call.value()));
  }

  Variant get(const std::string& path, const char* interface, const char* property) {
    GError* error = nullptr;
    GVariant* value = service_.getProperty(path.c_str(), interface, property, &error);
    if ((value == nullptr) == (error == nullptr)) fail(std::string("Get of ") + property + ": value and error");
    if (error != nullptr) {
      g_error_free(error);
      return nullptr;
    }
    GDBusPropertyInfo* info = g_dbus_interface_info_lookup_property(provider::interfaceInfo(interface), property);
    if (info == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE(info->signature)))
      fail(std::string("Get of ") + property + " answered " + g_variant_get_type_string(value));
    return Variant(g_variant_ref_sink(value));
  }

  bool set(const std::string& path, const char* interface, const char* property, GVariant* value) {
    Variant owned(g_variant_take_ref(value));
    const std::string before = fingerprints();
    GError* error = nullptr;
    const bool ok = service_.setProperty(path.c_str(), interface, property, owned.get(), &error);
    if (ok != (error == nullptr)) fail(std::string("Set of ") + property + ": result and error disagree");
    if (!ok) {
      g_error_free(error);
      if (fingerprints() != before) fail(std::string("a refused Set of ") + property + " changed a keychain");
    }
    return ok;
  }

  // ---- secrets ----

  // A secret (oayays) for `session`: sealed under its key when the client
  // knows one and `sealed`, else the value as it is with the input's IV.
  GVariant* secretFor(const std::string& sessionPath, const SecureBytes* key, bool sealed,
                      const std::string& value, const std::string& iv, const std::string& type) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
    if (sealed && key != nullptr && !key->empty()) {
      std::array<std::uint8_t, crypto::kSessionBlockBytes> ivOut;
      std::vector<std::uint8_t> out;
      if (!crypto::sealSessionSecret(*key, {bytes, value.size()}, &ivOut, &out)) fail("cannot seal a secret");
      return g_variant_new("(o@ay@ays)", sessionPath.c_str(),
                           g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, ivOut.data(), ivOut.size(), 1),
                           g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, out.data(), out.size(), 1), type.c_str());
    }
    return g_variant_new("(o@ay@ays)", sessionPath.c_str(),
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, iv.data(), iv.size(), 1),
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, value.size(), 1), type.c_str());
  }

  // The secret of `item` through `session` equals `plain` of `type`.
  void checkSecret(const std::string& item, const ClientSession& session, const std::string& plain,
                   const std::string& type) {
    Variant answer = call(item, provider::kItemInterface, "GetSecret", g_variant_new("(o)", session.path.c_str()));
    if (!answer) fail("GetSecret of an item just written failed");
    Variant secret(g_variant_get_child_value(answer.get(), 0));
    const gchar* sessionPath = nullptr;
    const gchar* contentType = nullptr;
    GVariant* iv = nullptr;
    GVariant* value = nullptr;
    g_variant_get(secret.get(), "(&o@ay@ay&s)", &sessionPath, &iv, &value, &contentType);
    Variant ownedIv(iv);
    Variant ownedValue(value);
    if (session.path != sessionPath) fail("GetSecret answered for another session");
    gsize ivSize = 0;
    gsize valueSize = 0;
    const auto* ivBytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(iv, &ivSize, 1));
    const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &valueSize, 1));
    SecureBytes got;
    if (session.key.empty()) {
      got.assign(bytes, bytes + valueSize);
    } else if (crypto::openSessionSecret(session.key, {ivBytes, ivSize}, {bytes, valueSize}, &got) !=
               crypto::SessionOpened::kOpened) {
      fail("GetSecret answered a secret that does not open under the session's key");
    }
    if (std::string(got.begin(), got.end()) != plain) fail("GetSecret does not give back the secret stored");
    const std::string expected = type.empty() ? "text/plain" : type;
    if (expected != contentType) fail("GetSecret gives content type " + std::string(contentType) + ", not " + expected);
  }

  void checkAttributes(const std::string& item, const Attributes& attributes) {
    Variant value = get(item, provider::kItemInterface, "Attributes");
    if (!value) fail("the Attributes of an item just written cannot be read");
    if (attributesOf(value.get()) != attributes) fail("the Attributes read back differ from those stored");
    // The collection's search finds it by them.
    const std::string collection = item.substr(0, item.find_last_of('/'));
    Variant found = call(collection, provider::kCollectionInterface, "SearchItems",
                         g_variant_new("(@a{ss})", provider::attributesToVariant(attributes)));
    if (!found) fail("SearchItems by the attributes of an item failed");
    Variant paths(g_variant_get_child_value(found.get(), 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, paths.get());
    const gchar* path = nullptr;
    bool seen = false;
    while (g_variant_iter_next(&iter, "&o", &path)) seen = seen || item == path;
    if (!seen) fail("SearchItems by an item's own attributes does not find it");
  }

  void checkLabel(const std::string& item, const std::string& label) {
    Variant value = get(item, provider::kItemInterface, "Label");
    if (!value) fail("the Label of an item just written cannot be read");
    if (label != g_variant_get_string(value.get(), nullptr)) fail("the Label read back differs from the one stored");
  }

  void remember(std::vector<std::string>* list, const std::string& path) {
    if (std::find(list->begin(), list->end(), path) == list->end() && list->size() < 32) list->push_back(path);
  }

  GVariant* pathList(Reader& in) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("ao"));
    const std::size_t n = in.byte() % 6;
    for (std::size_t i = 0; i < n; ++i) g_variant_builder_add(&builder, "o", pickPath(in).c_str());
    return g_variant_builder_end(&builder);
  }

  // ---- the steps ----

  void step(Reader& in) {
    switch (in.byte() % 26) {
      case 0: {  // OpenSession plain
        Variant answer = call(provider::kServicePath, provider::kServiceInterface, "OpenSession",
                              g_variant_new("(sv)", "plain", g_variant_new_string("")));
        if (answer) addSession(answer.get(), {}, true);
        break;
      }
      case 1: {  // OpenSession dh with a key pair of ours
        crypto::SessionKeyPair pair;
        if (!pair.generate()) fail("no key pair");
        const auto ours = pair.publicValue();
        Variant answer = call(provider::kServicePath, provider::kServiceInterface, "OpenSession",
                              g_variant_new("(sv)", kDh,
                                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, ours.data(), ours.size(), 1)));
        if (!answer) break;
        Variant output(g_variant_get_child_value(answer.get(), 0));
        Variant theirs(g_variant_get_variant(output.get()));
        if (!g_variant_is_of_type(theirs.get(), G_VARIANT_TYPE_BYTESTRING)) fail("a dh session answered no key");
        gsize size = 0;
        const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(theirs.get(), &size, 1));
        SecureBytes key;
        if (pair.deriveKey({bytes, size}, &key) != crypto::SessionKeyPair::Derived::kKey)
          fail("the service's public value is not usable");
        addSession(answer.get(), std::move(key), true);
        break;
      }
      case 2: {  // OpenSession dh with the input as the client's key
        const std::string key = in.chunk();
        Variant answer = call(provider::kServicePath, provider::kServiceInterface, "OpenSession",
                              g_variant_new("(sv)", kDh,
                                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, key.data(), key.size(), 1)));
        if (answer) {
          Variant output(g_variant_get_child_value(answer.get(), 0));
          Variant theirs(g_variant_get_variant(output.get()));
          if (!g_variant_is_of_type(theirs.get(), G_VARIANT_TYPE_BYTESTRING) ||
              g_variant_n_children(theirs.get()) != crypto::kSessionPrimeBytes)
            fail("a dh session answered a public value of another shape");
          if (!crypto::sessionPeerValueUsable({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}))
            fail("a dh session was opened with an unusable client key");
          addSession(answer.get(), SecureBytes(16, 0), false);
        }
        break;
      }
      case 3: {  // OpenSession with the input's (sv)
        Variant answer = call(provider::kServicePath, provider::kServiceInterface, "OpenSession",
                              fromBytes("(sv)", in.chunk()));
        if (answer) addSession(answer.get(), {}, false);
        break;
      }
      case 4:
      case 5: {  // CreateItem: label and attributes from the input, secret for a session
        const std::string collection = pickPath(in);
        const std::string label = textOf(in.chunk());
        Variant attributesValue(fromBytes("a{ss}", in.chunk()));
        const std::uint8_t flags = in.byte();
        std::string plain, type, sessionPath;
        bool readable = false;
        ClientSession* session = sessions_.empty() ? nullptr : &sessions_[in.byte() % sessions_.size()];
        GVariant* secret = nullptr;
        if (session != nullptr) {
          const bool sealed = (flags & 4) == 0;
          plain = in.chunk();
          type = textOf(in.chunk());
          sessionPath = session->path;
          secret = secretFor(sessionPath, &session->key, sealed, plain, {}, type);
          readable = session->known && (session->key.empty() || sealed) && type.size() <= 255;
        } else {
          secret = g_variant_new("(o@ay@ays)", "/", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                 g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1), "");
        }
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        if ((flags & 1) == 0)
          g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                                g_variant_new_string(label.c_str()));
        if ((flags & 2) == 0)
          g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributesValue.get());
        if ((flags & 8) != 0)  // a property of another type
          g_variant_builder_add(&properties, "{sv}", (flags & 16) ? "org.freedesktop.Secret.Item.Label"
                                                                  : "org.freedesktop.Secret.Item.Attributes",
                                g_variant_new_uint32(flags));
        const bool replace = (flags & 32) != 0;
        std::string error;
        Variant answer = call(collection, provider::kCollectionInterface, "CreateItem",
                              g_variant_new("(@a{sv}@(oayays)b)", g_variant_builder_end(&properties), secret, replace),
                              &error, true);
        if (!answer) break;
        if ((flags & 8) != 0) fail("CreateItem took a property of the wrong type");
        const gchar* item = nullptr;
        g_variant_get_child(answer.get(), 0, "&o", &item);
        const std::string itemPath = item;
        remember(&items_, itemPath);
        // A secret sealed under a key the client does not know may still
        // open by chance (its padding checks): only what it knows is checked.
        if (!readable) break;
        checkSecret(itemPath, *session, plain, type);
        const Attributes attributes = (flags & 2) == 0 ? attributesOf(attributesValue.get()) : Attributes{};
        checkAttributes(itemPath, attributes);
        checkLabel(itemPath, (flags & 1) == 0 ? label : std::string());
        break;
      }
      case 6: {  // CreateItem with the input's arguments
        call(pickPath(in), provider::kCollectionInterface, "CreateItem", fromBytes("(a{sv}(oayays)b)", in.chunk()),
             nullptr, true);
        break;
      }
      case 7: {  // SearchItems of the service
        call(provider::kServicePath, provider::kServiceInterface, "SearchItems", fromBytes("(a{ss})", in.chunk()));
        break;
      }
      case 8: {  // SearchItems of a collection
        call(pickPath(in), provider::kCollectionInterface, "SearchItems", fromBytes("(a{ss})", in.chunk()));
        break;
      }
      case 9: {  // GetSecrets
        GVariant* paths = pathList(in);
        ClientSession* session = pickSession(in);
        const std::string sessionPath = session != nullptr ? session->path : pickPath(in);
        call(provider::kServicePath, provider::kServiceInterface, "GetSecrets",
             g_variant_new("(@ao@o)", paths, g_variant_new_object_path(sessionPath.c_str())));
        break;
      }
      case 10: {  // GetSecret
        const std::string item = pickItem(in);
        ClientSession* session = pickSession(in);
        const std::string sessionPath = session != nullptr ? session->path : pickPath(in);
        call(item, provider::kItemInterface, "GetSecret", g_variant_new("(o)", sessionPath.c_str()));
        break;
      }
      case 11: {  // SetSecret
        const std::string item = pickItem(in);
        std::string plain, type, sessionPath;
        bool readable = false;
        ClientSession* session = sessions_.empty() ? nullptr : &sessions_[in.byte() % sessions_.size()];
        const std::uint8_t mode = in.byte();
        if (session == nullptr) break;
        sessionPath = (mode & 0x80) == 0 ? session->path : pickPath(in);
        plain = in.chunk();
        type = textOf(in.chunk());
        const bool sealed = (mode & 1) == 0;
        const std::string iv = (mode & 2) != 0 ? in.chunk() : std::string();
        readable = session->known && sessionPath == session->path && (session->key.empty() || sealed) &&
                   type.size() <= 255;
        GVariant* secret = secretFor(sessionPath, &session->key, sealed, plain, iv, type);
        Variant answer = call(item, provider::kItemInterface, "SetSecret", g_variant_new("(@(oayays))", secret),
                              nullptr, true);
        if (!answer) break;
        if (!readable) break;
        checkSecret(item, *session, plain, type);
        break;
      }
      case 12: {  // Set Label of an item
        const std::string item = pickItem(in);
        const std::string label = textOf(in.chunk());
        if (set(item, provider::kItemInterface, "Label", g_variant_new_string(label.c_str()))) checkLabel(item, label);
        break;
      }
      case 13: {  // Set Attributes of an item
        const std::string item = pickItem(in);
        Variant value(fromBytes("a{ss}", in.chunk()));
        if (set(item, provider::kItemInterface, "Attributes", g_variant_ref(value.get())))
          checkAttributes(item, attributesOf(value.get()));
        break;
      }
      case 14: {  // Set Type of an item, Label of a collection, or any property to any value
        const std::uint8_t which = in.byte();
        const std::string path = pickPath(in);
        if (which % 3 == 0) {
          set(path, provider::kItemInterface, "Type", g_variant_new_string(textOf(in.chunk()).c_str()));
        } else if (which % 3 == 1) {
          set(path, provider::kCollectionInterface, "Label", g_variant_new_string(textOf(in.chunk()).c_str()));
        } else {
          const Property& p = kProperties[in.byte() % (sizeof kProperties / sizeof kProperties[0])];
          static const char* const types[] = {"s", "a{ss}", "b", "t", "ao", "v", "u"};
          const char* type = types[in.byte() % (sizeof types / sizeof types[0])];
          set(path, p.interface, p.name, fromBytes(type, in.chunk()));
        }
        break;
      }
      case 15: {  // Unlock
        Variant answer = call(provider::kServicePath, provider::kServiceInterface, "Unlock",
                              g_variant_new("(@ao)", pathList(in)));
        if (answer) {
          const gchar* prompt = nullptr;
          g_variant_get_child(answer.get(), 1, "&o", &prompt);
          if (g_strcmp0(prompt, "/") != 0) remember(&prompts_, prompt);
        }
        break;
      }
      case 16: {  // Lock
        call(provider::kServicePath, provider::kServiceInterface, "Lock", g_variant_new("(@ao)", pathList(in)));
        break;
      }
      case 17: {  // Prompt, Dismiss
        const std::string path = pickPath(in);
        if (in.byte() & 1)
          call(path, provider::kPromptInterface, "Prompt", g_variant_new("(s)", textOf(in.chunk()).c_str()));
        else
          call(path, provider::kPromptInterface, "Dismiss", g_variant_new("()"));
        break;
      }
      case 18: {  // Delete an item or a collection, Close a session
        const std::uint8_t which = in.byte() % 3;
        const std::string path = which == 0 ? pickItem(in) : pickPath(in);
        if (which == 0) {
          call(path, provider::kItemInterface, "Delete", g_variant_new("()"), nullptr, false);
        } else if (which == 1) {
          call(path, provider::kCollectionInterface, "Delete", g_variant_new("()"), nullptr, true);
        } else if (call(path, provider::kSessionInterface, "Close", g_variant_new("()"))) {
          sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                         [&](const ClientSession& s) { return s.path == path; }),
                          sessions_.end());
        }
        break;
      }
      case 19: {  // ReadAlias, SetAlias
        const std::string name = textOf(in.chunk());
        if (in.byte() & 1)
          call(provider::kServicePath, provider::kServiceInterface, "ReadAlias", g_variant_new("(s)", name.c_str()));
        else
          call(provider::kServicePath, provider::kServiceInterface, "SetAlias",
               g_variant_new("(so)", name.c_str(), pickPath(in).c_str()));
        break;
      }
      case 20: {  // CreateCollection
        call(provider::kServicePath, provider::kServiceInterface, "CreateCollection",
             fromBytes("(a{sv}s)", in.chunk()), nullptr, true);
        break;
      }
      case 21: {  // any property
        const Property& p = kProperties[in.byte() % (sizeof kProperties / sizeof kProperties[0])];
        get(pickPath(in), p.interface, p.name);
        break;
      }
      case 22: {  // any method, with arguments of its type from the input
        const Method& m = kMethods[in.byte() % (sizeof kMethods / sizeof kMethods[0])];
        GDBusMethodInfo* info = g_dbus_interface_info_lookup_method(provider::interfaceInfo(m.interface), m.name);
        std::string signature = "(";
        for (GDBusArgInfo** arg = info->in_args; arg != nullptr && *arg != nullptr; ++arg)
          signature += (*arg)->signature;
        signature += ")";
        const std::string path = pickPath(in);
        const bool mutating = std::strcmp(m.name, "CreateItem") == 0 || std::strcmp(m.name, "SetSecret") == 0;
        call(path, m.interface, m.name, fromBytes(signature.c_str(), in.chunk()), nullptr, mutating);
        break;
      }
      case 24: {  // the keychain unlocked by another program (kelto keychain unlock)
        SecKeychainRef keychain = nullptr;
        if (SecKeychainOpen(kKeychain, &keychain) == errSecSuccess) {
          SecKeychainUnlock(keychain, 8, "password", true);
          CFRelease(keychain);
        }
        [[fallthrough]];
      }
      case 25: {  // a second of the service's timer: changes of others, waiting prompts
        service_.tick();
        break;
      }
      default: {  // any method, with arguments of another type: InvalidArgs
        const Method& m = kMethods[in.byte() % (sizeof kMethods / sizeof kMethods[0])];
        static const char* const types[] = {"()", "(s)", "(sv)", "(ao)", "(a{ss})", "(o)", "(ays)", "(u)"};
        const char* type = types[in.byte() % (sizeof types / sizeof types[0])];
        std::string error;
        GDBusMethodInfo* info = g_dbus_interface_info_lookup_method(provider::interfaceInfo(m.interface), m.name);
        std::string signature = "(";
        for (GDBusArgInfo** arg = info->in_args; arg != nullptr && *arg != nullptr; ++arg)
          signature += (*arg)->signature;
        signature += ")";
        const bool same = signature == type;
        call(pickPath(in), m.interface, m.name, fromBytes(type, in.chunk()), &error, true);
        if (!same && error != provider::kErrorInvalidArgs) fail("arguments of the wrong type were not refused");
        break;
      }
    }
  }

  void addSession(GVariant* answer, SecureBytes key, bool known) {
    const gchar* path = nullptr;
    g_variant_get_child(answer, 1, "&o", &path);
    if (!g_str_has_prefix(path, provider::kSessionPrefix)) fail("OpenSession answered a path outside the sessions");
    for (const auto& s : sessions_)
      if (s.path == path) fail("OpenSession answered the path of a session still open");
    if (sessions_.size() < 16) sessions_.push_back({path, std::move(key), known});
  }

  provider::Service& service_;
  std::vector<ClientSession> sessions_;
  std::vector<std::string> items_;
  std::vector<std::string> prompts_;
};

void failOnGlibWarning(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR)) != 0)
    fail(std::string(domain != nullptr ? domain : "") + ": " + message);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // GLib's slices as plain allocations: the leak checker sees every block.
  setenv("G_SLICE", "always-malloc", 0);
  // No one to ask, no password source: unlocks are quiet or wait.
  setenv("KELTO_PINENTRY", "none", 1);
  unsetenv("KELTO_KEYCHAIN_PASSWORD");
  unsetenv("KELTO_KEYCHAIN_PASSWORD_FILE");
  // No key kept in the kernel keyring: inputs never share state through it.
  setenv("KELTO_SESSION_CACHE", "0", 1);
  g_log_set_default_handler(failOnGlibWarning, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  // The first byte: bit 0, the keychain is locked when the service starts
  // (its Unlock then makes a prompt).
  const std::uint8_t setup = in.byte();
  deleteKeychain(kKeychain);
  deleteKeychain(kSessionKeychain);
  {
    // An item of another program of the library: tags only.
    SecKeychainRef keychain = nullptr;
    if (SecKeychainCreate(kKeychain, 8, "password", false, nullptr, &keychain) != errSecSuccess &&
        SecKeychainOpen(kKeychain, &keychain) != errSecSuccess)
      fail("cannot make the memory keychain");
    SecKeychainAddGenericPassword(keychain, 7, "website", 5, "alice", 6, "s3cret", nullptr);
    if ((setup & 1) != 0) SecKeychainLock(keychain);
    CFRelease(keychain);
  }
  {
    provider::Service service(nullptr, provider::ServiceOptions{kKeychain});
    std::string why;
    if (!service.start(&why)) fail("the service does not start: " + why);
    Client client(service);
    client.run(in);
  }
  deleteKeychain(kKeychain);
  deleteKeychain(kSessionKeychain);
  return 0;
}
