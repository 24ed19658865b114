// What the PostgreSQL store's sources share (postgresql_store.cpp,
// postgresql_store_unlock.cpp, postgresql_store_rekey.cpp,
// postgresql_store_items.cpp): small helpers over rows and parameters.
// Private to platform/stores/postgresql/.
#pragma once

#include "platform/stores/postgresql/postgresql_store.h"

#include <map>
#include <string>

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

inline constexpr const char* kUpsertAttribute =
    "INSERT INTO kelto_attributes (item, tag, value_index, value) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (item, tag) DO UPDATE SET value_index = EXCLUDED.value_index, value = EXCLUDED.value";

}  // namespace kelto::platform::postgresql
