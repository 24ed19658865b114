// What the PostgreSQL store's sources share (postgresql_store.cpp,
// postgresql_store_unlock.cpp, postgresql_store_rekey.cpp,
// postgresql_store_items.cpp, postgresql_store_search.cpp): small helpers
// over rows and parameters.
// Private to platform/stores/postgresql/.
#pragma once

#include "platform/stores/postgresql/postgresql_item_rows.h"
#include "platform/stores/postgresql/postgresql_store.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelto::platform::postgresql {

inline bool isIdentityTag(std::uint32_t tag) { return tag == kSecServiceItemAttr || tag == kSecAccountItemAttr; }

inline void setProblem(std::string* problem, std::string text) {
  if (problem != nullptr) *problem = std::move(text);
}

// Tags are four-character codes; the column is a signed integer.
inline Param tagParam(std::uint32_t tag) { return Param::int32(static_cast<std::int32_t>(tag)); }

inline bool equalBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return sealed::constantTimeEqual(a, b);
}

// The attribute-set authenticator of rows as read (tag, sealed value).
inline bool attributeSetOf(ItemKeys& keys, std::int64_t item, const std::map<SecKeychainAttrType, Bytes>& rows, Digest* out) {
  std::vector<AttributeRow> view;
  view.reserve(rows.size());
  for (const auto& [tag, value] : rows) view.push_back({tag, value});
  return keys.attributeSet(item, std::move(view), out);
}

// (NamedRowBytes, an item's named attribute row as stored, is in
// postgresql_item_rows.h.) The SQL of one bytea that
// holds them all for item i (in name-index order, each field as length (4)
// || bytes: name_index, value_index, name, value), so the item and its named
// rows come in one statement, one snapshot.
inline constexpr const char* kNamedRowsOfItem =
    "(SELECT string_agg(int4send(length(n.name_index)) || n.name_index || int4send(length(n.value_index)) || "
    "n.value_index || int4send(length(n.name)) || n.name || int4send(length(n.value)) || n.value, ''::bytea "
    "ORDER BY n.name_index) FROM kelto_named_attributes n WHERE n.item = i.id)";
// False when the bytes are not such a list.
bool parseNamedRows(std::span<const std::uint8_t> bytes, std::vector<NamedRowBytes>* rows);

// What an item's authenticators say of it as read. Items not written since
// version 3 of the tables (mac_version 2) have the tag rows' M and no named
// rows or binding; every other item M3 and B.
struct ItemState {
  std::int64_t macVersion = 3;
  bool shares = false;
  std::map<SecKeychainAttrType, Bytes> rows;  // tag -> sealed value
  std::vector<NamedRowBytes> named;
  Bytes attributeMac, itemMac, secret;
};
// Whether the attribute authenticator is the rows'.
bool attributesAuthentic(ItemKeys& keys, std::int64_t item, const ItemState& stored);
// Whether the secret is the one bound to the attributes (always for mac_version 2).
bool secretBound(ItemKeys& keys, std::int64_t item, const ItemState& stored);
// M3 and B of an item as it will be stored.
bool authenticatorsOf(ItemKeys& keys, std::int64_t item, const ItemState& stored, Digest* attributeMac,
                      Digest* itemMac);
// Seals named attributes for an item: rows with both indexes.
bool sealNamedRows(ItemKeys& keys, std::int64_t item, const NamedAttributes& named, std::vector<NamedRowBytes>* rows);

// The authenticator an item's entry in the set of items covers: B, or M for
// an item not written since the tables' version 3 (it has no B); the same in
// SQL, over kelto_items i.
inline std::span<const std::uint8_t> setAuthenticatorOf(const ItemState& stored) {
  return stored.macVersion == 2 ? stored.attributeMac : stored.itemMac;
}
inline constexpr const char* kSetAuthenticator = "CASE WHEN i.mac_version = 2 THEN i.attribute_mac ELSE i.item_mac END";
// The keychain's sealed set of items as read (`isNull`: a keychain of before
// the tables' version 4, not filled yet, which stays so until its next
// unlock), with item's entries over `out` taken out and
// over `in` put in (either may be empty), sealed again into *next (left
// empty for a null set). errSecDecode when the set does not open.
OSStatus changedItemSet(ItemKeys& keys, bool isNull, std::span<const std::uint8_t> sealedSet, std::int64_t item,
                        std::span<const std::uint8_t> out, std::span<const std::uint8_t> in,
                        std::optional<Bytes>* next);
// The message of a set of items that is not the items'.
inline constexpr const char* kItemSetDamage =
    "the keychain's set of items does not match its items: an item was deleted or put back on the server";

}  // namespace kelto::platform::postgresql
