// The Secret Service calls on collections: the default alias, listing,
// creating and deleting, lock state, unlocking and password changes.
#include "platform/stores/secret_service/secret_service_dbus_calls.h"

#include <cstring>
#include <vector>

namespace kelto::platform::secret_service {

using namespace dbus;

// Success with an empty path means no collection holds the default alias, so callers must test the
// path as well as the status. `locked` may be null when the caller does not need it, and it stays
// unset when the lock cannot be read.
OSStatus Connection::readDefaultCollection(std::string* path, std::optional<bool>* locked) {
  path->clear();
  if (locked != nullptr) locked->reset();
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  // The lock is read at the alias's own object path, in the same wait as the
  // alias (a service without such paths just leaves it unknown).
  std::vector<Read> reads;
  // The alias read must stay at index 0. The lock read is at index 1 and exists only when `locked`
  // was given, so reads[1] may be touched only after that check.
  reads.push_back(
      {kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"), "(o)", errSecNoSuchKeychain});
  if (locked != nullptr)
    reads.push_back({"/org/freedesktop/secrets/aliases/default", kPropertiesInterface, "Get",
                     g_variant_new("(ss)", kCollectionInterface, "Locked"), "(v)", errSecNoSuchKeychain});
  readTogether(link, reads);
  // Only the alias decides the status; a failed lock read leaves `locked` unset and the call still
  // succeeds.
  if (reads[0].status != errSecSuccess) return reads[0].status;
  const gchar* p = nullptr;
  g_variant_get(reads[0].reply.get(), "(&o)", &p);
  // "/" is the service's way of saying that the alias points nowhere.
  if (std::strcmp(p, "/") == 0) return errSecSuccess;
  *path = p;
  if (locked != nullptr && reads[1].status == errSecSuccess) {
    Variant value;
    GVariant* v = nullptr;
    // Get wraps the property in a variant. Unpacking "v" hands over a new reference, which `value`
    // takes so that it is released.
    g_variant_get(reads[1].reply.get(), "(v)", &v);
    value.reset(v);
    if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) *locked = g_variant_get_boolean(value.get());
  }
  // Clears the reason a failed lock read may have left, since the call as a whole succeeded.
  recordError({});
  return errSecSuccess;
}

// `path` must be a well-formed object path, because g_variant_new requires one for "o".
OSStatus Connection::setDefaultCollection(const std::string& path) {
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  return call(link, kServicePath, kServiceInterface, "SetAlias", g_variant_new("(so)", "default", path.c_str()),
              nullptr, nullptr, errSecNoSuchKeychain);
}

// Costs one property read for the paths and then one per collection, so three collections take
// four reads, one after another. If a label read fails midway, `out` keeps the entries found so
// far; only a success status means the list is complete.
OSStatus Connection::listCollections(std::vector<CollectionInfo>* out) {
  out->clear();
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant paths;
  if (OSStatus status = readProperty(link, kServicePath, kServiceInterface, "Collections", G_VARIANT_TYPE("ao"),
                                     &paths, errSecNotAvailable);
      status != errSecSuccess)
    return status;
  // The read can succeed with a null value, when the service answered something other than an
  // array of paths.
  if (!paths) return errSecIO;
  GVariantIter iter;
  g_variant_iter_init(&iter, paths.get());
  const gchar* p = nullptr;
  // "&o" borrows each path from `paths`, which therefore has to outlive the loop.
  while (g_variant_iter_next(&iter, "&o", &p)) {
    Variant label;
    OSStatus status =
        readProperty(link, p, kCollectionInterface, "Label", G_VARIANT_TYPE_STRING, &label, errSecNoSuchKeychain);
    if (status == errSecNoSuchKeychain) continue;  // deleted meanwhile
    if (status != errSecSuccess) return status;
    if (!label) continue;
    out->push_back({p, g_variant_get_string(label.get(), nullptr)});
  }
  return errSecSuccess;
}

// Tries GNOME Keyring's call first, which takes the password directly, and falls back to the
// standard CreateCollection, where `password` is not sent. `path` is empty unless a collection was
// made.
OSStatus Connection::createCollection(const std::string& label, std::span<const std::uint8_t> password,
                                      std::string* path) {
  path->clear();
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant master(encodeSecret(link, password));
  if (!master) return errSecIO;
  // Builds a new dictionary for each attempt: g_variant_new consumes the floating reference, so
  // the first call's dictionary is gone by the time the fallback needs one.
  auto properties = [&] {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string(label.c_str()));
    return g_variant_builder_end(&builder);
  };
  Variant reply;
  ErrorSlot error;
  // Sent directly instead of through call(), because the GError itself is needed below to tell a
  // missing method from a real failure.
  GVariant* result = g_dbus_connection_call_sync(
      link.bus.get(), kBusName, kServicePath, kKeyringInterface, "CreateWithMasterPassword",
      g_variant_new("(@a{sv}@(oayays))", properties(), master.get()), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
      currentSettings().callTimeoutMs, nullptr, error.out());
  if (result != nullptr) {
    reply.reset(result);
    const gchar* p = nullptr;
    g_variant_get(reply.get(), "(&o)", &p);
    *path = p;
    recordError({});
    return errSecSuccess;
  }
  Error e = error.take();
  // Only an unknown method or interface leads to the fallback. Any other error ends here, so a
  // keyring that knows the call but refuses it does not lead to a second attempt with a prompt.
  if (!unsupported(e.get())) return failure(link, e.get(), "CreateWithMasterPassword", errSecNotAvailable);
  // Another service: it asks its user for the password.
  OSStatus status = call(link, kServicePath, kServiceInterface, "CreateCollection",
                         g_variant_new("(@a{sv}s)", properties(), ""), "(oo)", &reply, errSecNotAvailable);
  if (status != errSecSuccess) return status;
  return madeNowOrAfterPrompt(link, reply, path);
}

OSStatus Connection::deleteCollection(const std::string& path) {
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  return deleteObject(link, path, kCollectionInterface, errSecNoSuchKeychain);
}

// `locked` starts as true, so a caller that ignores a failure treats the collection as locked.
OSStatus Connection::collectionLocked(const std::string& path, bool* locked) {
  *locked = true;
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant value;
  if (OSStatus status = readProperty(link, path, kCollectionInterface, "Locked", G_VARIANT_TYPE_BOOLEAN, &value,
                                     errSecNoSuchKeychain);
      status != errSecSuccess)
    return status;
  if (!value) return errSecIO;
  *locked = g_variant_get_boolean(value.get());
  return errSecSuccess;
}

// Fetches the whole list of item paths and counts it. A count of 0 means an empty collection only
// when the status is success.
OSStatus Connection::collectionItemCount(const std::string& path, std::uint32_t* count) {
  *count = 0;
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant value;
  if (OSStatus status =
          readProperty(link, path, kCollectionInterface, "Items", G_VARIANT_TYPE("ao"), &value, errSecNoSuchKeychain);
      status != errSecSuccess)
    return status;
  if (!value) return errSecIO;
  *count = static_cast<std::uint32_t>(g_variant_n_children(value.get()));
  return errSecSuccess;
}

// Takes both values from a single answer, so they belong together and cost one call instead of
// two. They are set together or not at all: if either is missing or of another type, the outputs
// keep true and 0.
OSStatus Connection::collectionState(const std::string& path, bool* locked, std::uint32_t* count) {
  *locked = true;
  *count = 0;
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  PropertyMap all;  // one GetAll call
  if (OSStatus status = readProperties(link, path, kCollectionInterface, {}, &all, errSecNoSuchKeychain);
      status != errSecSuccess)
    return status;
  // Both pointers are borrowed from `all` and must not be released here.
  GVariant* isLocked = propertyOf(all, "Locked", G_VARIANT_TYPE_BOOLEAN);
  GVariant* items = propertyOf(all, "Items", G_VARIANT_TYPE("ao"));
  if (isLocked == nullptr || items == nullptr) return errSecIO;
  *locked = g_variant_get_boolean(isLocked);
  *count = static_cast<std::uint32_t>(g_variant_n_children(items));
  return errSecSuccess;
}

// The reply holds the paths locked at once and a prompt path. If `collection` is not among the
// former, the outcome is that of runPrompt, which also handles "/".
OSStatus Connection::lock(const std::string& collection) {
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  const gchar* objects[] = {collection.c_str(), nullptr};
  Variant reply;
  OSStatus status =
      call(link, kServicePath, kServiceInterface, "Lock", g_variant_new("(^ao)", objects), "(aoo)", &reply,
           errSecNoSuchKeychain);
  if (status != errSecSuccess) return status;
  // g_variant_get_child_value returns a new reference, so `owned` holds it until the function
  // returns.
  GVariant* done = g_variant_get_child_value(reply.get(), 0);
  Variant owned(done);
  if (containsPath(done, collection)) return errSecSuccess;
  const gchar* prompt = nullptr;
  g_variant_get_child(reply.get(), 1, "&o", &prompt);
  return runPrompt(link, prompt, nullptr);
}

// Looks for proof of the unlock in three places in turn: the reply's list, the prompt's result,
// and finally the collection's Locked property.
OSStatus Connection::unlockWithPrompt(const std::string& collection) {
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  const gchar* objects[] = {collection.c_str(), nullptr};
  Variant reply;
  OSStatus status = call(link, kServicePath, kServiceInterface, "Unlock", g_variant_new("(^ao)", objects), "(aoo)",
                         &reply, errSecNoSuchKeychain);
  if (status != errSecSuccess) return status;
  Variant done(g_variant_get_child_value(reply.get(), 0));
  if (containsPath(done.get(), collection)) return errSecSuccess;
  const gchar* prompt = nullptr;
  g_variant_get_child(reply.get(), 1, "&o", &prompt);
  // Checked before runPrompt, which takes "/" to mean no prompt was needed; here the collection is
  // still not unlocked, so that must count as a failure.
  if (std::strcmp(prompt, "/") == 0) {
    recordError("the Secret Service did not unlock the collection");
    return errSecInteractionNotAllowed;
  }
  Variant unlocked;
  if (OSStatus s = runPrompt(link, prompt, &unlocked); s != errSecSuccess) return s;
  // The result may be absent or of another type, so the type is checked before it is searched for
  // paths.
  if (unlocked && g_variant_is_of_type(unlocked.get(), G_VARIANT_TYPE("ao")) &&
      containsPath(unlocked.get(), collection))
    return errSecSuccess;
  // The prompt ended without naming this collection, so the property decides.
  bool locked = true;
  if (OSStatus s = collectionLocked(collection, &locked); s != errSecSuccess) return s;
  return locked ? errSecInteractionNotAllowed : errSecSuccess;
}

OSStatus Connection::unlockWithPassword(const std::string& collection, std::span<const std::uint8_t> password) {
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  // The secret is encrypted with this link's session key, so it has to be sent over the same link;
  // another session could not decrypt it.
  Variant master(encodeSecret(link, password));
  if (!master) return errSecIO;
  return keyringCall(link, "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection.c_str(), master.get()),
                     "this Secret Service cannot unlock with a password; unlock it through its own prompt");
}

OSStatus Connection::changePassword(const std::string& collection, std::span<const std::uint8_t> oldPassword,
                                    std::span<const std::uint8_t> newPassword) {
  Link link;
  if (OSStatus status = acquire(&link); status != errSecSuccess) return status;
  Variant original(encodeSecret(link, oldPassword));
  Variant master(encodeSecret(link, newPassword));
  // Both passwords must be encoded before anything is sent.
  if (!original || !master) return errSecIO;
  // The old password goes before the new one. Both have the same type, so swapping them would not
  // be caught by the format string.
  return keyringCall(link, "ChangeWithMasterPassword",
                     g_variant_new("(o@(oayays)@(oayays))", collection.c_str(), original.get(), master.get()),
                     "this Secret Service cannot change a password without its own prompt");
}

}  // namespace kelto::platform::secret_service
