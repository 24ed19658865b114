// How a Secret Service item is kept as a keychain item, through the
// library's public calls only (docs/secret-service-provider.md, "Mapping"):
//
//   Secret Service              keychain item
//   ------------------------    ------------------------------------------
//   Label                       'labl' tag
//   attribute "service"         'svce' tag, and a named attribute "service"
//   attribute "username"        'acct' tag, and a named attribute "username"
//   any other attribute         named attribute of the same name; a name a
//                               client gives that starts with "kelto:" is
//                               kept as "kelto:attr:" + name, so no client
//                               reaches the library's own names
//   secret's content type       named attribute "kelto:content-type"
//   Created, Modified           'cdat', 'mdat' tags
//   object path .../ID          KeltoKeychainItemGetId
//
// Items made by kelto or another program of the library (no named
// attributes) show their 'svce' and 'acct' tags as "service" and "username".
// Several items with the same attributes are stored side by side
// (allowSameServiceAndAccount): nothing a client stores is refused for it.
#pragma once

#include "tools/kelto-secret-service/common.h"

#include <map>
#include <vector>

namespace kelto::provider {

using Attributes = std::map<std::string, std::string>;
using ItemRef = KeltoRef<SecKeychainItemRef>;

// An item as clients see it (never its secret).
struct ItemView {
  std::uint64_t id = 0;
  std::string label;
  Attributes attributes;
  std::string contentType;
  std::uint64_t created = 0;  // seconds since 1970
  std::uint64_t modified = 0;
};

// Checks a client's attribute map against the limits; the reason on failure.
bool checkAttributes(const Attributes& attributes, std::string* why);
// Reads a{ss}; false when it breaks the limits (reason in why).
bool attributesFromVariant(GVariant* dict, Attributes* out, std::string* why);
GVariant* attributesToVariant(const Attributes& attributes);

OSStatus readItem(SecKeychainItemRef item, ItemView* out);
// Only the modification date (cheaper: one tag).
OSStatus readModified(SecKeychainItemRef item, std::uint64_t* modified);

OSStatus readSecret(SecKeychainItemRef item, SecureBytes* secret, std::string* contentType);

OSStatus createItem(SecKeychainRef keychain, const Attributes& attributes, const std::string& label,
                    std::span<const std::uint8_t> secret, const std::string& contentType, ItemRef* out);
// Replaces the secret, its content type and, when `label` is given, the
// label of an item whose attributes stay. Each write below is one change of
// the item: all it writes, or, when it fails, nothing; a reader sees it
// whole or not at all, on every keychain whose storage has transactions.
OSStatus replaceItem(SecKeychainItemRef item, const std::string* label, std::span<const std::uint8_t> secret,
                     const std::string& contentType);
OSStatus writeSecret(SecKeychainItemRef item, std::span<const std::uint8_t> secret, const std::string& contentType);
OSStatus writeLabel(SecKeychainItemRef item, const std::string& label);
OSStatus writeAttributes(SecKeychainItemRef item, const Attributes& attributes);

// The items of the keychain whose attributes hold every pair of `match`
// (empty: every item), in the order they were added.
OSStatus searchItems(SecKeychainRef keychain, const Attributes& match, std::vector<ItemRef>* out);

}  // namespace kelto::provider
