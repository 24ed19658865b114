// Reading an item's rows: the attribute set authenticated first, then each
// asked value opened and its index compared, then the secret; and its named
// rows opened.
#include "platform/stores/postgresql/postgresql_item_rows.h"

#include "platform/stores/postgresql/postgresql_store_rows.h"

#include <climits>
#include <map>
#include <set>

namespace kelto::platform::postgresql {

OSStatus readItem(ItemKeys& keys, std::int64_t id, const StoredItem& item, std::span<const SecKeychainAttrType> tags,
                  std::vector<Bytes>* values, SecureBytes* secret) {
  values->clear();
  if (secret != nullptr) secret->clear();
  // The rows must be the set the item holds: a tag flipped to another code,
  // a row deleted or one brought back is damage, not an empty or stale value.
  ItemState state;
  state.macVersion = item.macVersion;
  state.shares = item.shares;
  state.named = item.named;
  state.attributeMac = item.attributeMac;
  state.itemMac = item.itemMac;
  for (const StoredAttribute& a : item.attributes) {
    // A tag is four bytes; a column value beyond them names no attribute.
    if (a.tag < INT32_MIN || a.tag > INT32_MAX) return errSecDecode;
    // Two rows of one tag: no authenticator verifies.
    if (!state.rows.emplace(static_cast<std::uint32_t>(a.tag), a.value).second) return errSecDecode;
  }
  if (!attributesAuthentic(keys, id, state)) return errSecDecode;
  std::set<SecKeychainAttrType> asked(tags.begin(), tags.end());
  std::map<SecKeychainAttrType, Bytes> found;
  for (const StoredAttribute& a : item.attributes) {
    const auto tag = static_cast<SecKeychainAttrType>(static_cast<std::uint32_t>(a.tag));
    if (asked.count(tag) == 0) continue;
    SecureBytes plain;
    if (!keys.openAttribute(id, tag, a.value, &plain)) return errSecDecode;
    // The index beside the value must be the value's: an index copied from
    // another row would make searches find the wrong item.
    BlindIndex expected;
    if (!keys.blindIndex(tag, plain, &expected)) return errSecAllocate;
    if (!equalBytes(expected, a.valueIndex)) return errSecDecode;
    if (tag == kSecServiceItemAttr && !equalBytes(expected, item.serviceIndex)) return errSecDecode;
    if (tag == kSecAccountItemAttr && !equalBytes(expected, item.accountIndex)) return errSecDecode;
    found[tag] = Bytes(plain.begin(), plain.end());
  }
  for (auto tag : {kSecServiceItemAttr, kSecAccountItemAttr})
    if (asked.count(tag) != 0 && found.count(tag) == 0) return errSecDecode;
  if (secret != nullptr) {
    if (item.secret) state.secret = *item.secret;
    // The secret must also be the one bound to the attributes (version 3):
    // an older one put back is damage, not a stale answer.
    if (!item.secret || !keys.openSecret(id, item.serviceIndex, item.accountIndex, *item.secret, secret) ||
        !secretBound(keys, id, state)) {
      *secret = SecureBytes();
      return errSecDecode;
    }
  }
  values->reserve(tags.size());
  for (auto tag : tags) {
    auto it = found.find(tag);
    values->push_back(it == found.end() ? Bytes{} : it->second);
  }
  return errSecSuccess;
}

bool parseAttributeRows(std::span<const std::uint8_t> bytes, std::vector<StoredAttribute>* rows) {
  rows->clear();
  std::size_t at = 0;
  auto word = [&](std::uint32_t* out) {
    if (bytes.size() - at < 4) return false;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | bytes[at++];
    *out = n;
    return true;
  };
  auto field = [&](Bytes* out) {
    std::uint32_t n = 0;
    if (!word(&n) || bytes.size() - at < n) return false;
    out->assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return true;
  };
  while (at < bytes.size()) {
    StoredAttribute row;
    std::uint32_t tag = 0;
    if (!word(&tag) || !field(&row.valueIndex) || !field(&row.value)) return false;
    row.tag = static_cast<std::int32_t>(tag);  // the column is a signed integer
    rows->push_back(std::move(row));
  }
  return true;
}

OSStatus openNamedRows(ItemKeys& keys, std::int64_t id, const std::vector<NamedRowBytes>& rows, NamedAttributes* named) {
  named->clear();
  for (const auto& row : rows) {
    SecureBytes name, value;
    if (!keys.openNamed(id, sealed::kNamedNameSlot, row.nameIndex, row.name, &name) ||
        !keys.openNamed(id, sealed::kNamedValueSlot, row.nameIndex, row.value, &value)) {
      named->clear();
      return errSecDecode;
    }
    const std::string text(name.begin(), name.end());
    // Both indexes must be the name's and the pair's: one copied from another
    // row would make searches find the wrong item.
    BlindIndex nameIndex, valueIndex;
    if (!keys.namedIndexes(text, value, &nameIndex, &valueIndex)) {
      named->clear();
      return errSecAllocate;
    }
    if (!equalBytes(nameIndex, row.nameIndex) || !equalBytes(valueIndex, row.valueIndex)) {
      named->clear();
      return errSecDecode;
    }
    (*named)[text] = Bytes(value.begin(), value.end());
  }
  return errSecSuccess;
}

}  // namespace kelto::platform::postgresql
