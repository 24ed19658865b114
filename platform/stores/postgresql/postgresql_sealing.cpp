/*
 * Turns a keychain's header, name and password into the keys that seal, open and index its rows,
 * and converts the header to and from the bytes the header column holds. Creating, opening,
 * changing the password and resuming from a kept data key all end in one helper that builds an
 * ItemKeys. That object passes each operation to its key schedule along with the keychain's id,
 * its format version or both, so a caller needs one before it can touch a sealed row. Failures
 * come back as false or a status, and outputs count only on success.
 */
#include "platform/stores/postgresql/postgresql_sealing.h"

#include <algorithm>
#include <string_view>

namespace kelto::platform::postgresql {

using namespace sealed;

// The data key is copied because keysFor is handed a view of a buffer that its callers drop when
// they return.
ItemKeys::ItemKeys(std::unique_ptr<KeySchedule> keys, const Header& header, std::span<const std::uint8_t> dataKey)
    : keys_(std::move(keys)), id_(header.keychainId), version_(header.formatVersion),
      dataKey_(dataKey.begin(), dataKey.end()) {}

// No item id goes in, so equal values under one tag have equal indexes throughout the keychain,
// which is what lets a statement search by index.
bool ItemKeys::blindIndex(std::uint32_t tag, std::span<const std::uint8_t> value, BlindIndex* out) {
  return keys_->blindIndex(tag, value, out);
}
// The item id and tag are part of the associated data, so the row's id must be known before
// sealing, and a value moved to another item or tag does not open there.
bool ItemKeys::sealAttribute(std::int64_t item, std::uint32_t tag, std::span<const std::uint8_t> value, Bytes* out) {
  return keys_->seal(value, attributeAssociatedData(version_, id_, item, tag), out);
}
bool ItemKeys::openAttribute(std::int64_t item, std::uint32_t tag, std::span<const std::uint8_t> sealedValue,
                             SecureBytes* value) {
  return keys_->unseal(sealedValue, attributeAssociatedData(version_, id_, item, tag), value);
}
// Both blind indexes are bound in as well, so giving an item another service or account means
// sealing its secret again.
bool ItemKeys::sealSecret(std::int64_t item, std::span<const std::uint8_t> serviceIndex,
                          std::span<const std::uint8_t> accountIndex, std::span<const std::uint8_t> secret, Bytes* out) {
  return keys_->seal(secret, secretAssociatedData(version_, id_, item, serviceIndex, accountIndex), out);
}
bool ItemKeys::openSecret(std::int64_t item, std::span<const std::uint8_t> serviceIndex,
                          std::span<const std::uint8_t> accountIndex, std::span<const std::uint8_t> sealedValue,
                          SecureBytes* secret) {
  return keys_->unseal(sealedValue, secretAssociatedData(version_, id_, item, serviceIndex, accountIndex), secret);
}
bool ItemKeys::attributeSet(std::int64_t item, std::vector<AttributeRow> rows, Digest* out) {
  return attributeSetAuthenticator(*keys_, id_, item, std::move(rows), out);
}
// Stops at the first failure, so nameIndex may be filled when the result is false; use neither
// index then.
bool ItemKeys::namedIndexes(std::string_view name, std::span<const std::uint8_t> value, BlindIndex* nameIndex,
                            BlindIndex* valueIndex) {
  return sealed::namedNameIndex(*keys_, name, nameIndex) && sealed::namedValueIndex(*keys_, name, value, valueIndex);
}
bool ItemKeys::namedValueIndex(std::string_view name, std::span<const std::uint8_t> value, BlindIndex* out) {
  return sealed::namedValueIndex(*keys_, name, value, out);
}
bool ItemKeys::itemSetEntry(std::int64_t item, std::span<const std::uint8_t> authenticator, Digest* out) {
  return sealed::itemSetEntry(*keys_, id_, item, authenticator, out);
}
bool ItemKeys::sealItemSet(const Digest& set, Bytes* out) {
  return keys_->seal(set, itemSetAssociatedData(version_, id_), out);
}
// Opens into a temporary and compares the length first, so a failure leaves *set as it was and the
// copy below cannot run past the fixed-size digest.
bool ItemKeys::openItemSet(std::span<const std::uint8_t> sealedSet, Digest* set) {
  SecureBytes plain;
  if (!keys_->unseal(sealedSet, itemSetAssociatedData(version_, id_), &plain) || plain.size() != set->size())
    return false;
  std::copy(plain.begin(), plain.end(), set->begin());
  return true;
}
// A sealed name or value opens only with the same item, slot and name index it was sealed with.
bool ItemKeys::sealNamed(std::int64_t item, std::uint32_t slot, std::span<const std::uint8_t> nameIndex,
                         std::span<const std::uint8_t> plain, Bytes* out) {
  return keys_->seal(plain, namedAssociatedData(version_, id_, item, slot, nameIndex), out);
}
bool ItemKeys::openNamed(std::int64_t item, std::uint32_t slot, std::span<const std::uint8_t> nameIndex,
                         std::span<const std::uint8_t> sealedValue, SecureBytes* plain) {
  return keys_->unseal(sealedValue, namedAssociatedData(version_, id_, item, slot, nameIndex), plain);
}
bool ItemKeys::itemAuthenticator(std::int64_t item, ItemContents contents, Digest* out) {
  return sealed::itemAuthenticator(*keys_, id_, item, std::move(contents), out);
}
// Takes the secret in its sealed form, so the binding can be computed and compared before anything
// is opened.
bool ItemKeys::secretBinding(std::int64_t item, std::span<const std::uint8_t> attributeMac,
                             std::span<const std::uint8_t> sealedSecret, Digest* out) {
  return itemSecretBinding(*keys_, id_, item, attributeMac, sealedSecret, out);
}

namespace {

// The encoding of postgresql_store.h's header mapping: "KLTN" for a header
// whose password is bound to the keychain's name, "KLTP" for one written
// before (opened as it was, bound at its next password change).
constexpr std::string_view kMagic = "KLTN";
constexpr std::string_view kUnboundMagic = "KLTP";
constexpr std::string_view kNameLabel = "KeltoUtilities postgresql keychain name";
// The sealed keychain's version this store writes and opens: 2 (its named
// attributes and item authenticators live in the tables' version 3).
constexpr std::uint32_t kPostgresqlHeaderVersion = 2;
// The largest field the reader accepts: a length of 4096 passes, 4097 is refused before any bytes
// are copied.
constexpr std::size_t kMaxField = 4096;

// Big-endian, the order Reader::u32 expects: 258 is written as 0, 0, 1, 2.
void putU32(Bytes* out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<std::uint8_t>(v >> shift));
}
// An empty field is still written, as four zero bytes, so the fields after it keep their place.
void putField(Bytes* out, std::span<const std::uint8_t> field) {
  putU32(out, static_cast<std::uint32_t>(field.size()));
  out->insert(out->end(), field.begin(), field.end());
}

// A cursor over bytes it does not own, which must outlive it. at_ never passes the end, so size()
// - at_ cannot wrap. A failed field() may already have consumed its length, so reading must stop
// at the first failure.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool u32(std::uint32_t* v) {
    if (in_.size() - at_ < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v = (*v << 8) | in_[at_++];
    return true;
  }
  bool raw(std::span<std::uint8_t> out) {
    if (in_.size() - at_ < out.size()) return false;
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(at_), out.size(), out.begin());
    at_ += out.size();
    return true;
  }
  bool field(Bytes* out) {
    std::uint32_t n = 0;
    // Compares n with what is left rather than adding it to at_, so a huge length cannot overflow:
    // with 10 bytes left, n = 11 fails.
    if (!u32(&n) || n > kMaxField || in_.size() - at_ < n) return false;
    out->assign(in_.begin() + static_cast<std::ptrdiff_t>(at_), in_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return true;
  }
  bool atEnd() const { return at_ == in_.size(); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

// What the derivation takes for a name-bound header: the label, the name
// and the password, each but the last length-prefixed, so a row the server
// moved under another keychain's name opens with no password of that name.
SecureBytes boundPassword(std::string_view name, std::span<const std::uint8_t> password) {
  SecureBytes out;
  // The 8 is the two 4-byte lengths. A 4-byte name and an 8-byte password take 39 + 8 + 4 + 8 = 59
  // bytes. Reserving it all at once keeps the vector from reallocating and leaving a partial copy
  // behind.
  out.reserve(kNameLabel.size() + 8 + name.size() + password.size());
  auto put32 = [&](std::size_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  };
  put32(kNameLabel.size());
  out.insert(out.end(), kNameLabel.begin(), kNameLabel.end());
  // The length marks where the name ends: without it, name "ab" with password "c" would give the
  // same bytes as name "a" with password "bc".
  put32(name.size());
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), password.begin(), password.end());
  return out;
}

OSStatus keysFor(std::span<const std::uint8_t> dataKey, const Header& h, std::unique_ptr<ItemKeys>* keys) {
  auto schedule = KeySchedule::fromDataKey(dataKey);
  // A missing schedule is reported as errSecAllocate and *keys is left alone.
  if (!schedule) return errSecAllocate;
  *keys = std::make_unique<ItemKeys>(std::move(schedule), h, dataKey);
  return errSecSuccess;
}

}  // namespace

// The field order must match decodeHeader exactly, as nothing in the bytes names a field.
// nameBound must say how the password was really fed to the derivation, since openKeys chooses by
// the magic. The keychain id has a fixed size and so carries no length.
Bytes encodeHeader(const Header& h, bool nameBound) {
  const std::string_view magic = nameBound ? kMagic : kUnboundMagic;
  Bytes out(magic.begin(), magic.end());
  putU32(&out, h.formatVersion);
  out.insert(out.end(), h.keychainId.begin(), h.keychainId.end());
  putField(&out, {reinterpret_cast<const std::uint8_t*>(h.kdfAlgorithm.data()), h.kdfAlgorithm.size()});
  putU32(&out, h.kdf.memoryKiB);
  putU32(&out, h.kdf.iterations);
  putU32(&out, h.kdf.parallelism);
  putField(&out, h.salt);
  putField(&out, h.passwordCheck);
  putField(&out, h.wrappedKey);
  putField(&out, h.keyCommitment);
  putField(&out, h.digest);
  return out;
}

// Fills *h as it reads, so after a failure it may be half written. nameBound may be null when the
// caller derives nothing from a password.
OSStatus decodeHeader(std::span<const std::uint8_t> bytes, Header* h, bool* nameBound) {
  Reader r(bytes);
  std::uint8_t magic[4];
  Bytes algorithm;
  if (!r.raw(magic)) return errSecDecode;
  const std::string_view read(reinterpret_cast<const char*>(magic), 4);
  if (read != kMagic && read != kUnboundMagic) return errSecDecode;
  if (nameBound != nullptr) *nameBound = read == kMagic;
  // Reads in the order encodeHeader writes and stops at the first short or oversized field. The
  // atEnd test comes last, so even one extra byte after the digest is errSecDecode.
  if (!r.u32(&h->formatVersion) || !r.raw(h->keychainId) || !r.field(&algorithm) || !r.u32(&h->kdf.memoryKiB) ||
      !r.u32(&h->kdf.iterations) || !r.u32(&h->kdf.parallelism) || !r.field(&h->salt) ||
      !r.field(&h->passwordCheck) || !r.field(&h->wrappedKey) || !r.field(&h->keyCommitment) ||
      !r.field(&h->digest) || !r.atEnd())
    return errSecDecode;
  h->kdfAlgorithm.assign(algorithm.begin(), algorithm.end());
  // Comes before any caller gives the salt and costs from the row to the key derivation.
  if (OSStatus status = checkHeader(*h); status != errSecSuccess) return status;
  // PostgreSQL keychains were never written in version 1 (no commitment);
  // this store writes version 2 and keeps no named attributes yet.
  if (h->formatVersion < 2) return errSecInvalidKeychain;
  // With the test above, only version 2 gets through: a 1 that reaches here is
  // errSecInvalidKeychain, a 3 errSecUnimplemented.
  if (h->formatVersion > kPostgresqlHeaderVersion) return errSecUnimplemented;
  return errSecSuccess;
}

// Draws a fresh random id, which the associated data of every later seal carries. *header is set
// before the keys are built, so it must not be stored unless the whole call succeeds.
OSStatus createHeader(std::string_view name, std::span<const std::uint8_t> password, const KdfParameters& kdf,
                      Bytes* header, std::unique_ptr<ItemKeys>* keys) {
  KeychainId id;
  if (!randomBytes(id)) return errSecAllocate;
  Header h;
  SecureBytes dataKey;
  if (OSStatus status = makeHeader(boundPassword(name, password), id, kdf, &h, &dataKey, kPostgresqlHeaderVersion); status != errSecSuccess)
    return status;
  *header = encodeHeader(h, true);
  return keysFor(dataKey, h, keys);
}

OSStatus openKeys(std::span<const std::uint8_t> header, std::string_view name, std::span<const std::uint8_t> password,
                  std::unique_ptr<ItemKeys>* keys) {
  Header h;
  bool bound = false;
  if (OSStatus status = decodeHeader(header, &h, &bound); status != errSecSuccess) return status;
  SecureBytes dataKey;
  // For an unbound header the password alone is used and the name plays no part.
  OSStatus status = bound ? openHeader(boundPassword(name, password), h, &dataKey) : openHeader(password, h, &dataKey);
  if (status != errSecSuccess) return status;
  return keysFor(dataKey, h, keys);
}

// Touches no rows: it returns both key sets so the caller can open each value with the old keys
// and seal it again with the new. A wrong old password ends the call before any output is set.
OSStatus rotateKeys(std::span<const std::uint8_t> header, std::string_view name,
                    std::span<const std::uint8_t> oldPassword, std::span<const std::uint8_t> newPassword,
                    Bytes* newHeader, std::unique_ptr<ItemKeys>* oldKeys, std::unique_ptr<ItemKeys>* newKeys) {
  Header h;
  bool bound = false;
  if (OSStatus status = decodeHeader(header, &h, &bound); status != errSecSuccess) return status;
  SecureBytes oldKey;
  OSStatus opened =
      bound ? openHeader(boundPassword(name, oldPassword), h, &oldKey) : openHeader(oldPassword, h, &oldKey);
  if (opened != errSecSuccess) return opened;
  // The new header is bound to the name, whatever the old one was.
  Header next;
  SecureBytes newKey;
  // The id and costs carry over while the data key is new. Keeping the id also keeps
  // sessionIdentity the same across a password change.
  if (OSStatus status = makeHeader(boundPassword(name, newPassword), h.keychainId, h.kdf, &next, &newKey,
                                   kPostgresqlHeaderVersion);
      status != errSecSuccess)
    return status;
  if (OSStatus status = keysFor(oldKey, h, oldKeys); status != errSecSuccess) return status;
  *newHeader = encodeHeader(next, true);
  return keysFor(newKey, next, newKeys);
}

// Hashes the label, id and name, and keeps as many leading digest bytes as an id holds. The label
// and id have fixed lengths, so the name needs no length before it. Two rows with the same id but
// different names get different identities.
KeychainId sessionIdentity(const KeychainId& id, std::string_view name) {
  constexpr std::string_view kLabel = "KeltoUtilities postgresql session key";
  Bytes message(kLabel.begin(), kLabel.end());
  message.insert(message.end(), id.begin(), id.end());
  message.insert(message.end(), name.begin(), name.end());
  const auto digest = sealed::sha256(message);
  KeychainId out;
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

OSStatus keysFromDataKey(std::span<const std::uint8_t> header, std::span<const std::uint8_t> dataKey,
                         std::unique_ptr<ItemKeys>* keys) {
  Header h;
  if (OSStatus status = decodeHeader(header, &h); status != errSecSuccess) return status;
  // No password is checked on this path, so the commitment is what ties the data key to this
  // header. A key kept from before a password change stops here with errSecDecode instead of
  // failing later on each row.
  if (!keyMatchesCommitment(dataKey, h)) return errSecDecode;
  return keysFor(dataKey, h, keys);
}

}  // namespace kelto::platform::postgresql
