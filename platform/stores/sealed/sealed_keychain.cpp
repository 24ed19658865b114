/*
 * Builds the exact byte strings under which a sealed keychain's header, attributes and secrets are
 * authenticated, and makes, checks and opens headers with them. A header read from a store passes
 * through checkHeader and then openHeader, which yields the data key. For version 3 items the MACs
 * form a chain: itemAuthenticator feeds itemSecretBinding, whose result feeds itemSetEntry, whose
 * result xorInto folds into the set. No state is kept here; keys arrive as arguments or inside a
 * KeySchedule. Changing a label, a field order or an integer width makes existing keychains fail
 * to verify.
 */
#include "platform/stores/sealed/sealed_keychain.h"

#include <algorithm>

namespace kelto::platform::sealed {

namespace {

// Most significant byte first whatever the host's byte order: 0x4E414D45 is appended as 4E 41 4D
// 45.
void putU32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void putU64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void putBytes(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
// The length in front keeps neighbouring fields of variable size apart; without it, bytes could
// move from one field to the next and leave the message unchanged.
void putField(Bytes& out, std::span<const std::uint8_t> bytes) {
  putU32(out, static_cast<std::uint32_t>(bytes.size()));
  putBytes(out, bytes);
}
// Adds neither a length nor a terminator, so text of variable length needs its length written
// first, as namedValueIndex does.
void putText(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The prefix itself is 4 + 4 + 16 + 8 + 4 = 36 bytes. The reservation adds 64 for the two blind
// indexes that secretAssociatedData appends, so that the longest user does not reallocate.
Bytes itemPrefix(std::uint32_t version, const KeychainId& keychain, std::int64_t item, std::uint32_t what) {
  Bytes out;
  out.reserve(4 + 4 + kKeychainIdSize + 8 + 4 + 2 * kBlindIndexSize);
  putText(out, "KLTK");
  putU32(out, version);
  putBytes(out, keychain);
  putU64(out, static_cast<std::uint64_t>(item));
  putU32(out, what);
  return out;
}

}  // namespace

// Covers just the fields known before the data key is wrapped. The password check, wrapped key,
// commitment and digest are computed from these bytes and so cannot be part of them.
Bytes headerAssociatedData(const Header& header) {
  Bytes out;
  putText(out, "KeltoUtilities keychain");
  putU32(out, header.formatVersion);
  putBytes(out, header.keychainId);
  putText(out, header.kdfAlgorithm);
  putU32(out, header.kdf.memoryKiB);
  putU32(out, header.kdf.iterations);
  putU32(out, header.kdf.parallelism);
  putField(out, header.salt);
  return out;
}

Digest headerDigest(const Header& header) {
  Bytes all = headerAssociatedData(header);
  putField(all, header.passwordCheck);
  putField(all, header.wrappedKey);
  // Version 1 digests were taken without this field; even an empty one would append four zero
  // length bytes and make those headers look damaged.
  if (header.formatVersion >= 2) putField(all, header.keyCommitment);
  return sha256(all);
}

Digest passwordCheck(std::span<const std::uint8_t> kek, const Header& header) {
  Bytes message;
  putText(message, "KeltoUtilities keychain v1 password check");  // the version is in H
  putBytes(message, headerAssociatedData(header));
  return hmacSha256(kek, message);
}

// Reads passwordCheck and wrappedKey from the header, so both must be in place before this is
// called.
Digest keyCommitment(std::span<const std::uint8_t> dataKey, const Header& header) {
  Bytes message;
  putText(message, "KeltoUtilities keychain v2 key commitment");
  putBytes(message, headerAssociatedData(header));
  putField(message, header.passwordCheck);
  putField(message, header.wrappedKey);
  return hmacSha256(dataKey, message);
}

OSStatus checkHeader(const Header& header) {
  // The damage check comes first: an edited header is damage, not a wrong
  // password (unless the editor recomputed the digest, which is unkeyed).
  if (!constantTimeEqual(headerDigest(header), header.digest)) return errSecDecode;
  if (header.formatVersion > kFormatVersion) return errSecUnimplemented;
  if (header.formatVersion < kOldestFormatVersion || header.kdfAlgorithm != kKdfAlgorithm)
    return errSecInvalidKeychain;
  // Refused before any derivation: costs beyond the ceiling would let a
  // hostile header stall or exhaust the machine.
  if (!kdfParametersAcceptable(header.kdf) || header.salt.size() != kSaltSize) return errSecInvalidKeychain;
  // The wrapped key is a sealed 32-byte key: 32 + 12 (nonce) + 16 (tag) = 60 bytes.
  if (header.passwordCheck.size() != kDigestSize || header.wrappedKey.size() != kKeySize + kSealOverhead)
    return errSecDecode;
  // A version 1 header must have no commitment at all, since headerDigest leaves the field out
  // there and would not notice its content.
  if (header.keyCommitment.size() != (header.formatVersion >= 2 ? kDigestSize : 0)) return errSecDecode;
  return errSecSuccess;
}

// Works on a local header and key, and moves them out at the end, so a failure leaves the caller's
// header and data key as they were. The costs are not held to kCreationFloor here; creationKdf
// does that.
OSStatus makeHeader(std::span<const std::uint8_t> password, const KeychainId& id, const KdfParameters& kdf,
                    Header* header, SecureBytes* dataKey, std::uint32_t version) {
  Header h;
  h.formatVersion = version;
  h.keychainId = id;
  h.kdf = kdf;
  h.salt.assign(kSaltSize, 0);
  SecureBytes key(kKeySize);
  if (!randomBytes(h.salt) || !randomBytes(key)) return errSecAllocate;
  SecureBytes kek;
  if (OSStatus status = deriveKey(password, h.salt, h.kdf, &kek); status != errSecSuccess) return status;
  // The order from here on matters: the commitment covers the password check and the wrapped key,
  // and the digest covers all three.
  if (!sealWithKey(kek, key, headerAssociatedData(h), &h.wrappedKey)) return errSecAllocate;
  Digest check = passwordCheck(kek, h);
  h.passwordCheck.assign(check.begin(), check.end());
  Digest commitment = keyCommitment(key, h);
  h.keyCommitment.assign(commitment.begin(), commitment.end());
  Digest digest = headerDigest(h);
  h.digest.assign(digest.begin(), digest.end());
  *header = std::move(h);
  *dataKey = std::move(key);
  return errSecSuccess;
}

// Expects a header that checkHeader has accepted.
OSStatus openHeader(std::span<const std::uint8_t> password, const Header& header, SecureBytes* dataKey) {
  SecureBytes kek;
  // The costs come from the header, so a parameter error means an unusable keychain and not a bad
  // argument from the caller.
  if (OSStatus status = deriveKey(password, header.salt, header.kdf, &kek); status != errSecSuccess)
    return status == errSecParam ? errSecInvalidKeychain : status;
  if (!constantTimeEqual(passwordCheck(kek, header), header.passwordCheck)) return errSecAuthFailed;
  // The password is right, so a wrap that does not open, or a key that is
  // not the one the header commits to, is damage.
  SecureBytes key;
  if (!unsealWithKey(kek, header.wrappedKey, headerAssociatedData(header), &key) || key.size() != kKeySize)
    return errSecDecode;
  // The version test is needed because keyMatchesCommitment returns false for version 1, which
  // would turn every such keychain into damage.
  if (header.formatVersion >= 2 && !keyMatchesCommitment(key, header)) return errSecDecode;
  *dataKey = std::move(key);
  return errSecSuccess;
}

bool keyMatchesCommitment(std::span<const std::uint8_t> dataKey, const Header& header) {
  return header.formatVersion >= 2 && dataKey.size() == kKeySize &&
         constantTimeEqual(keyCommitment(dataKey, header), header.keyCommitment);
}

Bytes attributeAssociatedData(std::uint32_t version, const KeychainId& keychain, std::int64_t item,
                              std::uint32_t tag) {
  return itemPrefix(version, keychain, item, tag);
}

// Because both indexes are in the associated data, a sealed secret opens only with the item id,
// service index and account index it was sealed with.
Bytes secretAssociatedData(std::uint32_t version, const KeychainId& keychain, std::int64_t item,
                           std::span<const std::uint8_t> serviceIndex, std::span<const std::uint8_t> accountIndex) {
  Bytes out = itemPrefix(version, keychain, item, kSecretSlot);
  putBytes(out, serviceIndex);
  putBytes(out, accountIndex);
  return out;
}

// The rows are taken by value so that sorting leaves the caller's order alone, but their spans
// still point to the caller's bytes, which must outlive the call. Sorting makes the MAC
// independent of the order in which a store returns rows.
bool attributeSetAuthenticator(KeySchedule& keys, const KeychainId& keychain, std::int64_t item,
                               std::vector<AttributeRow> rows, Digest* out) {
  std::sort(rows.begin(), rows.end(), [](const AttributeRow& a, const AttributeRow& b) { return a.tag < b.tag; });
  // After the sort, equal tags are neighbours, so one pass finds duplicates; an empty or
  // single-row list passes.
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (rows[i].tag == rows[i - 1].tag) return false;
  Bytes message;
  putText(message, "KeltoUtilities keychain v2 attribute set");
  putBytes(message, itemPrefix(2, keychain, item, kSecretSlot));  // version 2's message, whatever the build writes
  putU32(message, static_cast<std::uint32_t>(rows.size()));
  for (const auto& row : rows) {
    putU32(message, row.tag);
    // Hashing the sealed value gives each row a fixed 4 + 32 = 36 bytes, so no length is needed,
    // and nothing has to be unsealed to check the set.
    putBytes(message, sha256(row.sealed));
  }
  return keys.attributeSetMac(message, out);
}

bool namedNameIndex(KeySchedule& keys, std::string_view name, BlindIndex* out) {
  return keys.blindIndex(kNamedNameSlot, {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}, out);
}

bool namedValueIndex(KeySchedule& keys, std::string_view name, std::span<const std::uint8_t> value,
                     BlindIndex* out) {
  Bytes message;
  message.reserve(4 + name.size() + value.size());
  // The name's length marks where the value starts: name "ab" with value "c" gives 2, "abc", while
  // "a" with "bc" gives 1, "abc", so the two pairs get different indexes.
  putU32(message, static_cast<std::uint32_t>(name.size()));
  putText(message, name);
  putBytes(message, value);
  return keys.blindIndex(kNamedValueSlot, message, out);
}

// The slot separates a sealed name from a sealed value of the same attribute, so that neither
// opens in the other's place.
Bytes namedAssociatedData(std::uint32_t version, const KeychainId& keychain, std::int64_t item, std::uint32_t slot,
                          std::span<const std::uint8_t> nameIndex) {
  Bytes out = itemPrefix(version, keychain, item, slot);
  putBytes(out, nameIndex);
  return out;
}

bool itemAuthenticator(KeySchedule& keys, const KeychainId& keychain, std::int64_t item, ItemContents contents,
                       Digest* out) {
  auto& rows = contents.rows;
  auto& named = contents.named;
  std::sort(rows.begin(), rows.end(), [](const AttributeRow& a, const AttributeRow& b) { return a.tag < b.tag; });
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (rows[i].tag == rows[i - 1].tag) return false;
  auto less = [](const NamedRow& a, const NamedRow& b) {
    return std::lexicographical_compare(a.nameIndex.begin(), a.nameIndex.end(), b.nameIndex.begin(), b.nameIndex.end());
  };
  std::sort(named.begin(), named.end(), less);
  // In a sorted list, a neighbour that is not less than its successor is equal to it, so this
  // refuses a repeated name index.
  for (std::size_t i = 1; i < named.size(); ++i)
    if (!less(named[i - 1], named[i])) return false;
  Bytes message;
  putText(message, "KeltoUtilities keychain v3 attribute set");
  putBytes(message, itemPrefix(3, keychain, item, kSecretSlot));
  message.push_back(contents.sharesServiceAndAccount ? 1 : 0);
  putU32(message, static_cast<std::uint32_t>(rows.size()));
  for (const auto& row : rows) {
    putU32(message, row.tag);
    putBytes(message, sha256(row.sealed));
  }
  // Written even when there are no named rows, so the end of the tag rows is always fixed by the
  // two counts.
  putU32(message, static_cast<std::uint32_t>(named.size()));
  for (const auto& row : named) {
    putField(message, row.nameIndex);
    putBytes(message, sha256(row.sealedName));
    putBytes(message, sha256(row.sealedValue));
  }
  return keys.attributeSetMac(message, out);
}

// The result uses the same MAC key as the other authenticators; the label at the start of each
// message keeps one kind from passing for another.
bool itemSecretBinding(KeySchedule& keys, const KeychainId& keychain, std::int64_t item,
                       std::span<const std::uint8_t> attributeAuthenticator, std::span<const std::uint8_t> sealedSecret,
                       Digest* out) {
  Bytes message;
  putText(message, "KeltoUtilities keychain v3 item and secret");
  putBytes(message, itemPrefix(3, keychain, item, kSecretSlot));
  putField(message, attributeAuthenticator);
  putBytes(message, sha256(sealedSecret));
  return keys.attributeSetMac(message, out);
}

// The authenticator expected here is the one from itemSecretBinding, so the set also changes when
// just an item's secret does.
bool itemSetEntry(KeySchedule& keys, const KeychainId& keychain, std::int64_t item,
                  std::span<const std::uint8_t> authenticator, Digest* out) {
  Bytes message;
  putText(message, "KeltoUtilities keychain v3 item set entry");
  putBytes(message, keychain);
  putU64(message, static_cast<std::uint64_t>(item));
  putField(message, authenticator);
  return keys.attributeSetMac(message, out);
}

// Order does not matter, and a second XOR undoes the first: 5A ^ 3C = 66, and 66 ^ 3C = 5A.
// Replacing an item therefore needs its old entry exactly as it was added.
void xorInto(Digest& set, const Digest& entry) {
  for (std::size_t i = 0; i < set.size(); ++i) set[i] ^= entry[i];
}

// The set belongs to the whole keychain, so the item id is 0 and the slot alone tells this use
// from an item's own.
Bytes itemSetAssociatedData(std::uint32_t version, const KeychainId& keychain) {
  return itemPrefix(version, keychain, 0, kItemSetSlot);
}

}  // namespace kelto::platform::sealed
