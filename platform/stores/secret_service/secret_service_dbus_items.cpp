// The Secret Service calls on items: searching, reading their properties and
// secrets, creating, changing and deleting them.
#include "platform/stores/secret_service/secret_service_dbus_calls.h"

#include <cstring>

namespace kelto::platform::secret_service {

using namespace dbus;

// The list is cleared before the link is acquired, so a failure leaves it empty instead of holding
// an earlier answer. An empty match is a legitimate input: the store's search sends one when its
// query holds nothing but a label, dates or empty values, and then filters the items itself.
OSStatus Connection::searchItems(const std::string& collection, const AttributeMap& match,
                                 std::vector<std::string>* paths) {
  paths->clear();
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant reply;
  OSStatus status = call(link, collection, kCollectionInterface, "SearchItems",
                         g_variant_new("(@a{ss})", attributesVariant(match)), "(ao)", &reply, errSecNoSuchKeychain);
  if (status != errSecSuccess) return status;
  Variant found(g_variant_get_child_value(reply.get(), 0));
  GVariantIter iter;
  g_variant_iter_init(&iter, found.get());
  // The "&o" format lends a pointer into the reply without copying, so found has to outlive the
  // loop; emplace_back makes the copies the caller keeps.
  const gchar* p = nullptr;
  while (g_variant_iter_next(&iter, "&o", &p)) paths->emplace_back(p);
  return errSecSuccess;
}

OSStatus Connection::itemProperties(const std::string& item, ItemProperties* out) {
  *out = ItemProperties{};
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  PropertyMap all;  // one GetAll call
  // The store's search takes errSecInvalidItemRef as an item deleted since it was listed and skips
  // it; another error status ends the whole search.
  if (OSStatus status = readProperties(link, item, kItemInterface, {}, &all, errSecInvalidItemRef);
      status != errSecSuccess)
    return status;
  // When propertyOf gives null, the field keeps its value from the reset above and the call still
  // succeeds. The types are asked for by name because the g_variant_get functions require a
  // variant of exactly their type.
  if (GVariant* v = propertyOf(all, "Locked", G_VARIANT_TYPE_BOOLEAN)) out->locked = g_variant_get_boolean(v);
  if (GVariant* v = propertyOf(all, "Label", G_VARIANT_TYPE_STRING)) out->label = g_variant_get_string(v, nullptr);
  if (GVariant* v = propertyOf(all, "Created", G_VARIANT_TYPE_UINT64)) out->created = g_variant_get_uint64(v);
  if (GVariant* v = propertyOf(all, "Modified", G_VARIANT_TYPE_UINT64)) out->modified = g_variant_get_uint64(v);
  if (GVariant* v = propertyOf(all, "Attributes", G_VARIANT_TYPE("a{ss}"))) readAttributeMap(v, &out->attributes);
  return errSecSuccess;
}

OSStatus Connection::itemAttributes(const std::string& item, AttributeMap* out) {
  out->clear();
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant value;
  if (OSStatus status = readProperty(link, item, kItemInterface, "Attributes", G_VARIANT_TYPE("a{ss}"), &value,
                                     errSecInvalidItemRef);
      status != errSecSuccess)
    return status;
  // A missing value is an error here, because an empty map would look like an item without
  // attributes.
  if (!value) return errSecIO;
  readAttributeMap(value.get(), out);
  return errSecSuccess;
}

OSStatus Connection::itemModified(const std::string& item, std::uint64_t* modified) {
  *modified = 0;
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant value;
  if (OSStatus status = readProperty(link, item, kItemInterface, "Modified", G_VARIANT_TYPE_UINT64, &value,
                                     errSecInvalidItemRef);
      status != errSecSuccess)
    return status;
  // Unlike in itemAttributes, a missing value is no error: the caller gets success and 0.
  if (value) *modified = g_variant_get_uint64(value.get());
  return errSecSuccess;
}

OSStatus Connection::createItem(const std::string& collection, const std::string& label,
                                const AttributeMap& attributes, std::span<const std::uint8_t> secret,
                                std::string* path) {
  path->clear();
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  // The result is null when the session key is not 16 bytes long or no random IV can be had. An
  // empty secret is still valid: padding turns 0 bytes into 16, and 20 into 32.
  Variant encoded(encodeSecret(link, secret));
  if (!encoded) {
    recordError("the secret could not be encrypted for this session");
    return errSecIO;
  }
  // The builder is started after the last early return, since it holds memory until g_variant_new
  // consumes it in the call below.
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(label.c_str()));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributesVariant(attributes));
  Variant reply;
  // FALSE is the replace flag: an existing item with the same attributes is kept and a new one is
  // made beside it.
  OSStatus status = call(link, collection, kCollectionInterface, "CreateItem",
                         g_variant_new("(a{sv}@(oayays)b)", &properties, encoded.get(), FALSE), "(oo)", &reply,
                         errSecNoSuchKeychain);
  if (status != errSecSuccess) return status;
  // The reply holds two object paths, the item and a prompt, so the new item's path may be known
  // only once a prompt has been completed.
  return madeNowOrAfterPrompt(link, reply, path);
}

OSStatus Connection::getSecret(const std::string& item, SecureBytes* secret) {
  secret->clear();
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant reply;
  // The session path tells the service which key to encrypt with; decodeSecret refuses an answer
  // that names another session.
  OSStatus status = call(link, item, kItemInterface, "GetSecret", g_variant_new("(o)", link.session.c_str()),
                         "((oayays))", &reply, errSecInvalidItemRef);
  if (status != errSecSuccess) return status;
  Variant encoded(g_variant_get_child_value(reply.get(), 0));
  return decodeSecret(link, encoded.get(), secret);
}

OSStatus Connection::getSecrets(const std::vector<std::string>& items, std::map<std::string, SecureBytes>* secrets) {
  secrets->clear();
  // With nothing to fetch, neither a link nor a bus call is needed.
  if (items.empty()) return errSecSuccess;
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  GVariantBuilder paths;
  g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
  for (const auto& item : items) g_variant_builder_add(&paths, "o", item.c_str());
  Variant reply;
  // An item left out of the reply is no error: it is just absent from the map, so callers must
  // look for each path, as secretOfSearch does before it falls back to a single read.
  OSStatus status = call(link, kServicePath, kServiceInterface, "GetSecrets",
                         g_variant_new("(aoo)", &paths, link.session.c_str()), "(a{o(oayays)})", &reply,
                         errSecInvalidItemRef);
  if (status != errSecSuccess) return status;
  Variant found(g_variant_get_child_value(reply.get(), 0));
  GVariantIter iter;
  g_variant_iter_init(&iter, found.get());
  const gchar* path = nullptr;
  GVariant* encoded = nullptr;
  // g_variant_iter_next hands over a new reference to each secret, which owned releases at the end
  // of the turn; path is borrowed from found.
  while (g_variant_iter_next(&iter, "{&o@(oayays)}", &path, &encoded)) {
    Variant owned(encoded);
    SecureBytes secret;
    // One undecodable secret fails the whole call, and those decoded before it stay in the map, so
    // the map is complete only on success.
    if (OSStatus decoded = decodeSecret(link, owned.get(), &secret); decoded != errSecSuccess) return decoded;
    (*secrets)[path] = std::move(secret);
  }
  return errSecSuccess;
}

OSStatus Connection::setSecret(const std::string& item, std::span<const std::uint8_t> secret) {
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant encoded(encodeSecret(link, secret));
  if (!encoded) {
    recordError("the secret could not be encrypted for this session");
    return errSecIO;
  }
  // SetSecret returns nothing, hence no reply type or reply. The content type is chosen afresh
  // from the new bytes by encodeSecret.
  return call(link, item, kItemInterface, "SetSecret", g_variant_new("(@(oayays))", encoded.get()), nullptr, nullptr,
              errSecInvalidItemRef);
}

OSStatus Connection::setAttributes(const std::string& item, const AttributeMap& attributes) {
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  // This replaces the whole property: an attribute missing from the map is lost, so a change to
  // one must start from the full set.
  return setProperty(link, item, kItemInterface, "Attributes", attributesVariant(attributes), errSecInvalidItemRef);
}

OSStatus Connection::setLabel(const std::string& item, const std::string& label) {
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  // The label must be valid UTF-8, as g_variant_new_string requires, and it ends at the first zero
  // byte because it passes through c_str.
  return setProperty(link, item, kItemInterface, "Label", g_variant_new_string(label.c_str()), errSecInvalidItemRef);
}

OSStatus Connection::deleteItem(const std::string& item) {
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  // Nothing the store has cached for this path is dropped here; its path cache is cleared
  // separately, through forget.
  return deleteObject(link, item, kItemInterface, errSecInvalidItemRef);
}

}  // namespace kelto::platform::secret_service
