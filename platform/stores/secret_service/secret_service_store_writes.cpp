// The Secret Service store's writes: adding, changing and deleting items,
// with the uniqueness of (service, account) and the dates the service keeps.
#include "platform/stores/secret_service/secret_service_store.h"

#include "platform/stores/secret_service/secret_service_store_codec.h"

#include <chrono>
#include <ctime>

namespace kelto::platform {

using secret_service::AttributeMap;
using secret_service::Connection;
namespace codec = secret_service;

namespace {

Connection& connection() { return Connection::instance(); }

// The query that finds the items of one (service, account).
FoldedQuery identityQuery(const Bytes& service, const Bytes& account) {
  return FoldedQuery{{{kSecServiceItemAttr, service}, {kSecAccountItemAttr, account}}};
}

// True when a date text names the current second: the service's own Created
// and Modified tell such a time. Only that second: a date a second or two
// old is a copied item's own (kelto copy of an item just made) and is kept
// as given, not replaced by the service's later time.
bool namesNow(const Bytes& text) {
  // The clock items are dated by (nowDateText), not time()'s coarse one.
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return text == codec::dateText(static_cast<std::uint64_t>(now));
}

}  // namespace

OSStatus SecretServiceStore::checkUnique(const Bytes& service, const Bytes& account, ItemId self) {
  std::vector<Match> found;
  OSStatus status = search(identityQuery(service, account), 0, 2, &found, Reads::Fresh);
  if (status != errSecSuccess) return status;
  for (const auto& m : found)
    if (m.id != self) return errSecDuplicateItem;
  return errSecSuccess;
}

OSStatus SecretServiceStore::doAddItem(const AttributeValues& given, std::span<const std::uint8_t> secret,
                                       ItemId* id) {
  return doAddItemWithOptions(given, AddOptions{}, secret, id);
}

OSStatus SecretServiceStore::doAddItemWithOptions(const AttributeValues& given, const AddOptions& options,
                                                  std::span<const std::uint8_t> secret, ItemId* id) {
  AttributeValues values = given;
  const Bytes service = values[kSecServiceItemAttr];
  const Bytes account = values[kSecAccountItemAttr];
  const Bytes created = values[kSecCreationDateItemAttr];
  const Bytes modified = values[kSecModDateItemAttr];
  std::string label;
  AttributeMap stored;
  for (const auto& [tag, value] : values) {
    if (tag == kSecLabelItemAttr) {
      label = codec::encodeValue(value);
    } else if (tag == kSecCreationDateItemAttr || tag == kSecModDateItemAttr) {
      if (!value.empty() && !namesNow(value))
        stored[std::string(tag == kSecCreationDateItemAttr ? codec::kCreatedAttribute : codec::kModifiedAttribute)] =
            codec::encodeValue(value);
    } else if (tag == kSecServiceItemAttr || tag == kSecAccountItemAttr || !value.empty()) {
      stored[*codec::attributeNameOf(tag)] = codec::encodeValue(value);
    }
  }
  codec::replaceNamedAttributes(options.named, &stored);
  const bool besideHeld = options.allowSameServiceAndAccount;
  if (besideHeld) stored.emplace(codec::kSharesPairAttribute, "1");
  // Other clients find items by both names, so both are always there.
  stored["service"] = codec::encodeValue(service);
  stored["username"] = codec::encodeValue(account);

  base::MutexLock lock(writeMutex_);
  return unlockingIfAllowed([&]() -> OSStatus {
    if (!besideHeld) {
      if (OSStatus status = checkUnique(service, account, 0); status != errSecSuccess) return status;
    }
    const ItemId newId = allocateId();
    stored[std::string(codec::kIdAttribute)] = codec::idText(newId);
    std::string path;
    if (OSStatus status = connection().createItem(collection_, label, stored, secret, &path); status != errSecSuccess)
      return status;
    remember(newId, path);
    // Another process may have added the same pair meanwhile: the item with
    // the lower id stays.
    std::vector<Match> same;
    std::vector<View> read;
    if (!besideHeld) {
      if (search(identityQuery(service, account), 0, 2, &same, Reads::Fresh, nullptr, &read) == errSecSuccess &&
          !same.empty() && same.front().id != newId) {
        connection().deleteItem(path);
        forget(newId);
        return errSecDuplicateItem;
      }
    } else if (View view; viewOf(path, &view, Reads::Fresh) == errSecSuccess) {
      read.push_back(std::move(view));  // no check of the pair to read it with
    }
    for (const auto& view : read)
      if (view.id == newId) keepGivenDates(view, created, modified);
    *id = newId;
    return errSecSuccess;
  });
}

void SecretServiceStore::keepGivenDates(const View& added, const Bytes& created, const Bytes& modified) {
  // The current second given at an add is left to the service's Created and
  // Modified. GNOME Keyring stamps Created as it makes the item and Modified
  // as it stores the secret, a few milliseconds later in the same call, and
  // the caller read its clock before either: once the second turns in
  // between, the item would read as changed after it was made, or at another
  // time than given. Then the dates are recorded as given (one more write,
  // rarely). Best effort: the item is added whether or not this write is.
  const bool createdOff = !created.empty() && added.value(kSecCreationDateItemAttr) != created;
  const bool modifiedOff = !modified.empty() && added.value(kSecModDateItemAttr) != modified;
  if (!createdOff && !modifiedOff) return;
  // Both, since this write moves Modified too.
  AttributeMap attributes = added.properties.attributes;
  if (!created.empty()) attributes[std::string(codec::kCreatedAttribute)] = codec::encodeValue(created);
  if (!modified.empty()) {
    attributes[std::string(codec::kModifiedAttribute)] = codec::encodeValue(modified);
    attributes[std::string(codec::kModifiedBaseAttribute)] = std::to_string(added.properties.modified);
  }
  if (connection().setAttributes(added.path, attributes) != errSecSuccess) return;
  if (!modified.empty()) settleModifiedBase(added.path, &attributes);
}

void SecretServiceStore::settleModifiedBase(const std::string& path, AttributeMap* attributes) {
  std::string& base = (*attributes)[std::string(codec::kModifiedBaseAttribute)];
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::uint64_t modified = 0;
    if (connection().itemModified(path, &modified) != errSecSuccess) return;
    if (base == std::to_string(modified)) return;
    base = std::to_string(modified);
    if (connection().setAttributes(path, *attributes) != errSecSuccess) return;
  }
}

OSStatus SecretServiceStore::doModifyItem(ItemId id, const AttributeValues& values,
                                          const std::span<const std::uint8_t>* secret) {
  return change(id, values, secret, nullptr);
}

OSStatus SecretServiceStore::doModifyItemWithNamed(ItemId id, const AttributeValues& values,
                                                   const std::span<const std::uint8_t>* secret,
                                                   const NamedAttributes& named) {
  return change(id, values, secret, &named);
}

OSStatus SecretServiceStore::doSetNamedAttributes(ItemId id, const NamedAttributes& named,
                                                  const AttributeValues& values) {
  return change(id, values, nullptr, &named);
}

OSStatus SecretServiceStore::change(ItemId id, const AttributeValues& values,
                                    const std::span<const std::uint8_t>* secret, const NamedAttributes* named) {
  base::MutexLock lock(writeMutex_);
  return unlockingIfAllowed([&]() -> OSStatus {
    View view;
    if (OSStatus status = resolve(id, &view, Reads::Fresh); status != errSecSuccess) return status;
    if (view.properties.locked) return errSecInteractionNotAllowed;
    const AttributeMap& oldAttributes = view.properties.attributes;
    AttributeMap newAttributes = oldAttributes;  // keeps what other clients put there
    if (named != nullptr) codec::replaceNamedAttributes(*named, &newAttributes);
    std::string newLabel = view.properties.label;
    const Bytes* newDate = nullptr;
    for (const auto& [tag, value] : values) {
      if (tag == kSecLabelItemAttr) {
        newLabel = codec::encodeValue(value);
      } else if (tag == kSecCreationDateItemAttr) {
        newAttributes[std::string(codec::kCreatedAttribute)] = codec::encodeValue(value);
      } else if (tag == kSecModDateItemAttr) {
        newDate = &value;
      } else {
        std::string name = *codec::attributeNameOf(tag);
        if (value.empty() && tag != kSecServiceItemAttr && tag != kSecAccountItemAttr)
          newAttributes.erase(name);
        else
          newAttributes[name] = codec::encodeValue(value);
      }
    }
    auto valueOf = [&](const char* name) {
      auto it = newAttributes.find(name);
      return it == newAttributes.end() ? Bytes{} : codec::decodeValue(it->second);
    };
    const Bytes service = valueOf("service");
    const Bytes account = valueOf("username");
    const bool sharesPair = oldAttributes.count(std::string(codec::kSharesPairAttribute)) != 0;
    if (!sharesPair && (service != view.value(kSecServiceItemAttr) || account != view.value(kSecAccountItemAttr))) {
      if (OSStatus status = checkUnique(service, account, id); status != errSecSuccess) return status;
    }

    const bool secretChanges = secret != nullptr;
    const std::string dateName(codec::kModifiedAttribute);
    const std::string baseName(codec::kModifiedBaseAttribute);
    // An explicit 'mdat' is kept with the Modified time it belongs to, which
    // is settled after the writes (below).
    if (newDate != nullptr) {
      if (secretChanges && namesNow(*newDate)) {
        // The service moves Modified with the secret: that tells the time.
        newAttributes.erase(dateName);
        newAttributes.erase(baseName);
      } else {
        newAttributes[dateName] = codec::encodeValue(*newDate);
        newAttributes[baseName] = std::to_string(view.properties.modified);
      }
    }
    const bool labelChanges = newLabel != view.properties.label;

    SecureBytes oldSecret;
    auto restoreSecret = [&] {
      if (secretChanges) connection().setSecret(view.path, oldSecret);
    };
    if (secretChanges) {
      // Read the old secret first when a later step could fail and need it back.
      if (labelChanges || newAttributes != oldAttributes) {
        if (OSStatus status = connection().getSecret(view.path, &oldSecret); status != errSecSuccess) return status;
      }
      if (OSStatus status = connection().setSecret(view.path, *secret); status != errSecSuccess) return status;
    }
    const bool attributesChange = newAttributes != oldAttributes;
    if (attributesChange) {
      if (OSStatus status = connection().setAttributes(view.path, newAttributes); status != errSecSuccess) {
        restoreSecret();
        return status;
      }
    }
    if (labelChanges) {
      if (OSStatus status = connection().setLabel(view.path, newLabel); status != errSecSuccess) {
        if (attributesChange) connection().setAttributes(view.path, oldAttributes);
        restoreSecret();
        return status;
      }
    }
    // The service moves Modified with every write, attributes and label
    // included, so the Modified time an explicit 'mdat' belongs to is known only
    // after the last write.
    if (newAttributes.count(baseName) != 0) settleModifiedBase(view.path, &newAttributes);
    return errSecSuccess;
  });
}

OSStatus SecretServiceStore::doDeleteItem(ItemId id) {
  base::MutexLock lock(writeMutex_);
  return unlockingIfAllowed([&]() -> OSStatus {
    View view;
    if (OSStatus status = resolve(id, &view, Reads::Fresh); status != errSecSuccess) return status;
    if (view.properties.locked) return errSecInteractionNotAllowed;
    OSStatus status = connection().deleteItem(view.path);
    if (status == errSecSuccess) forget(id);
    return status;
  });
}

}  // namespace kelto::platform
