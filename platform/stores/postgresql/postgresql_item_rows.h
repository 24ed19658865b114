// An item's rows as the server handed them over, checked and opened: what a
// read of an item believes of the server (nothing until it authenticates).
// Pure: no connection, so it is fuzzed (fuzz/postgresql_rows_fuzz.cpp).
#pragma once

#include "platform/stores/keychain_store.h"
#include "platform/stores/postgresql/postgresql_sealing.h"

#include <optional>

namespace kelto::platform::postgresql {

// One row of kelto_attributes; the tag as the column holds it.
struct StoredAttribute {
  std::int64_t tag = 0;
  Bytes valueIndex;
  Bytes value;
};

// One row of kelto_named_attributes.
struct NamedRowBytes {
  Bytes nameIndex, valueIndex, name, value;
};

// The kelto_items row and its attribute rows.
struct StoredItem {
  Bytes serviceIndex;
  Bytes accountIndex;
  Bytes attributeMac;
  std::optional<Bytes> secret;  // when the statement read it
  std::vector<StoredAttribute> attributes;
  // From the tables' version 3: 2 for an item not written since (its
  // attribute_mac is over the tag rows alone), else 3 (over the tag and named
  // rows and the flag, and item_mac binds the secret to it).
  std::int64_t macVersion = 2;
  bool shares = false;
  Bytes itemMac;
  std::vector<NamedRowBytes> named;
};

// The values of `tags` (one each, in that order; empty when the item has
// none) and, when `secret` is not null, the secret. errSecDecode for any
// damage: a set of rows that does not authenticate, a secret not bound to
// them, a value that does not
// open or whose index is not its own, service or account missing, a secret
// that does not open (or was not read); errSecAllocate when the keys fail.
OSStatus readItem(ItemKeys& keys, std::int64_t id, const StoredItem& item, std::span<const SecKeychainAttrType> tags,
                  std::vector<Bytes>* values, SecureBytes* secret);

// An item's attribute rows as one byte string (what a listing's statement
// aggregates per item, in tag order): each row as tag (4, big-endian, as the
// column holds it) || length (4) || value_index || length (4) || value.
// False when the bytes are not such a list.
bool parseAttributeRows(std::span<const std::uint8_t> bytes, std::vector<StoredAttribute>* rows);

// The named attributes of item `id` from its named rows (which its
// authenticator, checked by readItem, covers): each name and value opened
// and both indexes compared with the pair's own. errSecDecode for any
// damage, errSecAllocate when the keys fail.
OSStatus openNamedRows(ItemKeys& keys, std::int64_t id, const std::vector<NamedRowBytes>& rows, NamedAttributes* named);

}  // namespace kelto::platform::postgresql
