// The Item interface: an item of a collection at .../collection/NAME/ID, found
// by its keychain id at each call (nothing is kept per item between calls),
// its secret read and written through the caller's session, its properties.
#include "tools/kelto-secret-service/collection.h"
#include "tools/kelto-secret-service/service.h"

namespace kelto::provider {

namespace {

// Answers the calls, property reads and property writes of one item. Each entry point turns the id
// into a library item with copyItem, works on it through the mapping helpers and drops it on
// return. Calls answer through the Call, while properties report through a GError that
// propertyError fills from a library status. Secrets pass only through a session found for the
// calling sender, and reading or changing anything but a property also needs locked_ to be false.
// After a successful write, itemChanged or itemDeleted signals it and updates the snapshot.
bool propertyError(OSStatus status, GError** error) {
  if (status == errSecItemNotFound || status == errSecInvalidItemRef)
    g_dbus_error_set_dbus_error(error, kErrorNoSuchObject, "no such item", nullptr);
  else if (status == errSecInteractionNotAllowed)
    g_dbus_error_set_dbus_error(error, kErrorIsLocked, "the collection is locked", nullptr);
  else
    g_dbus_error_set_dbus_error(error, kErrorFailed, SecStatusMessage(status), nullptr);
  // Constantly false, so that a setter can fill the error and fail in one return statement;
  // itemProperty ignores it and returns null.
  return false;
}

}  // namespace

// The item is looked up before the method name is compared, so a missing item gives its lookup
// error whatever the method. Each path answers the call once and returns at once.
void Collection::itemCall(std::uint64_t id, Call* call, const gchar* method, GVariant* parameters) {
  const gchar* sender = call->sender();
  ItemRef item;
  OSStatus status = copyItem(id, &item);
  if (status != errSecSuccess) {
    replyStatus(call, status, "item " + std::to_string(id));
    return;
  }
  if (g_strcmp0(method, "GetSecret") == 0) {
    const gchar* sessionPath = nullptr;
    g_variant_get(parameters, "(&o)", &sessionPath);
    Session* session = service_.session(sessionPath, sender);
    if (session == nullptr) {
      replyError(call, kErrorNoSession, "no session of this client at " + std::string(sessionPath));
      return;
    }
    // The lookup above can succeed while the service shows the collection locked, so this test is
    // what makes a client's Lock hold for secrets. It follows the session test: a wrong session
    // gets NoSession even when locked.
    if (locked_) {
      replyError(call, kErrorIsLocked, "the collection " + name_ + " is locked");
      return;
    }
    SecureBytes secret;
    std::string contentType;
    status = readSecret(item.get(), &secret, &contentType);
    if (status != errSecSuccess) {
      replyStatus(call, status, "the secret of item " + std::to_string(id));
      return;
    }
    GVariant* encoded = session->encode(secret, contentType);
    if (encoded == nullptr) {
      replyError(call, kErrorFailed, "no random bytes from the system");
      return;
    }
    // GetSecret has one out argument that is itself a struct, so the reply is ((oayays)), a tuple
    // around it.
    call->returnValue(g_variant_new_tuple(&encoded, 1));
    return;
  }
  if (g_strcmp0(method, "SetSecret") == 0) {
    GVariant* secret = g_variant_get_child_value(parameters, 0);
    // Releases the child's reference on every return; it must outlive sessionPath, which points
    // into it.
    Variant owned(secret);
    const gchar* sessionPath = nullptr;
    g_variant_get_child(secret, 0, "&o", &sessionPath);
    Session* session = service_.session(sessionPath, sender);
    if (session == nullptr) {
      replyError(call, kErrorNoSession, "no session of this client at " + std::string(sessionPath));
      return;
    }
    if (locked_) {
      replyError(call, kErrorIsLocked, "the collection " + name_ + " is locked");
      return;
    }
    SecureBytes plain;
    std::string contentType;
    std::string why;
    // Decoding comes before the write, so input that fails here leaves the stored secret as it
    // was.
    if (!session->decode(secret, &plain, &contentType, &why)) {
      replyError(call, kErrorInvalidArgs, why);
      return;
    }
    status = writeSecret(item.get(), plain, contentType);
    if (status != errSecSuccess) {
      replyStatus(call, status, "the secret of item " + std::to_string(id));
      return;
    }
    itemChanged(id);
    call->returnValue(nullptr);
    return;
  }
  if (g_strcmp0(method, "Delete") == 0) {
    if (locked_) {
      replyError(call, kErrorIsLocked, "the collection " + name_ + " is locked");
      return;
    }
    status = SecKeychainItemDelete(item.get());
    if (status != errSecSuccess) {
      replyStatus(call, status, "item " + std::to_string(id));
      return;
    }
    itemDeleted(id);
    // An object path cannot be empty, so "/" says that no prompt is needed: the item is already
    // gone.
    call->returnValue(g_variant_new("(o)", "/"));
    return;
  }
  replyError(call, kErrorUnknownMethod, std::string("no method ") + method + " on an item");
}

GVariant* Collection::itemProperty(std::uint64_t id, const gchar* property, GError** error) {
  // Answered without looking the item up, so it works while the keychain cannot be read, and also
  // for an id that does not exist.
  if (g_strcmp0(property, "Locked") == 0) return g_variant_new_boolean(locked_);
  ItemRef item;
  OSStatus status = copyItem(id, &item);
  ItemView view;
  if (status == errSecSuccess) status = readItem(item.get(), &view);
  if (status != errSecSuccess) {
    propertyError(status, error);
    return nullptr;
  }
  if (g_strcmp0(property, "Attributes") == 0) return attributesToVariant(view.attributes);
  if (g_strcmp0(property, "Label") == 0) {
    // D-Bus strings must be UTF-8 without NUL bytes. A three-byte label of a, NUL, b would
    // otherwise be cut to "a"; it is shown as empty instead.
    const bool text = g_utf8_validate(view.label.data(), static_cast<gssize>(view.label.size()), nullptr) &&
                      view.label.find('\0') == std::string::npos;
    return g_variant_new_string(text ? view.label.c_str() : "");
  }
  if (g_strcmp0(property, "Type") == 0) {
    auto schema = view.attributes.find("xdg:schema");
    const bool usable = schema != view.attributes.end() &&
                        g_utf8_validate(schema->second.data(), static_cast<gssize>(schema->second.size()), nullptr);
    return g_variant_new_string(usable ? schema->second.c_str() : "");
  }
  if (g_strcmp0(property, "Created") == 0) return g_variant_new_uint64(view.created);
  if (g_strcmp0(property, "Modified") == 0) return g_variant_new_uint64(view.modified);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// The lock is tested first, so a locked collection answers IsLocked even for a missing item. Each
// branch leaves its result in status for the shared check at the end.
bool Collection::setItemProperty(std::uint64_t id, const gchar* property, GVariant* value, GError** error) {
  if (locked_) {
    g_dbus_error_set_dbus_error(error, kErrorIsLocked, "the collection is locked", nullptr);
    return false;
  }
  ItemRef item;
  OSStatus status = copyItem(id, &item);
  if (status != errSecSuccess) return propertyError(status, error);
  if (g_strcmp0(property, "Label") == 0) {
    gsize length = 0;
    const gchar* text = g_variant_get_string(value, &length);
    // The length is in bytes, without the final NUL: 4096 passes, 4097 is refused. The message
    // spells the number out, so it must change together with kMaxLabelBytes.
    if (length > kMaxLabelBytes) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "the label is longer than 4096 bytes");
      return false;
    }
    status = writeLabel(item.get(), text);
  } else if (g_strcmp0(property, "Attributes") == 0) {
    Attributes attributes;
    std::string why;
    if (!attributesFromVariant(value, &attributes, &why)) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s", why.c_str());
      return false;
    }
    status = writeAttributes(item.get(), attributes);
  } else if (g_strcmp0(property, "Type") == 0) {
    // The schema name is kept as the attribute clients read it from.
    ItemView view;
    // The present attributes are read first because writeAttributes is given the full set, not
    // just the changed entry.
    status = readItem(item.get(), &view);
    gsize length = 0;
    const gchar* text = g_variant_get_string(value, &length);
    if (status == errSecSuccess) {
      view.attributes["xdg:schema"] = std::string(text, length);
      std::string why;
      // The new entry can enlarge the set: 256 attributes without xdg:schema become 257, one above
      // kMaxAttributes.
      if (!checkAttributes(view.attributes, &why)) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s", why.c_str());
        return false;
      }
      status = writeAttributes(item.get(), view.attributes);
    }
  } else {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s cannot be written", property);
    return false;
  }
  // Also catches a failed readItem in the Type branch, so itemChanged runs only after a successful
  // write.
  if (status != errSecSuccess) return propertyError(status, error);
  itemChanged(id);
  return true;
}

}  // namespace kelto::provider
