#include "platform/stores/postgresql/postgresql_sealing.h"

#include <algorithm>
#include <string_view>

namespace kelto::platform::postgresql {

using namespace sealed;

ItemKeys::ItemKeys(std::unique_ptr<KeySchedule> keys, const Header& header, std::span<const std::uint8_t> dataKey)
    : keys_(std::move(keys)), id_(header.keychainId), version_(header.formatVersion),
      dataKey_(dataKey.begin(), dataKey.end()) {}

bool ItemKeys::blindIndex(std::uint32_t tag, std::span<const std::uint8_t> value, BlindIndex* out) {
  return keys_->blindIndex(tag, value, out);
}
bool ItemKeys::sealAttribute(std::int64_t item, std::uint32_t tag, std::span<const std::uint8_t> value, Bytes* out) {
  return keys_->seal(value, attributeAssociatedData(version_, id_, item, tag), out);
}
bool ItemKeys::openAttribute(std::int64_t item, std::uint32_t tag, std::span<const std::uint8_t> sealedValue,
                             SecureBytes* value) {
  return keys_->unseal(sealedValue, attributeAssociatedData(version_, id_, item, tag), value);
}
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
bool ItemKeys::namedIndexes(std::string_view name, std::span<const std::uint8_t> value, BlindIndex* nameIndex,
                            BlindIndex* valueIndex) {
  return sealed::namedNameIndex(*keys_, name, nameIndex) && sealed::namedValueIndex(*keys_, name, value, valueIndex);
}
bool ItemKeys::namedValueIndex(std::string_view name, std::span<const std::uint8_t> value, BlindIndex* out) {
  return sealed::namedValueIndex(*keys_, name, value, out);
}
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
bool ItemKeys::secretBinding(std::int64_t item, std::span<const std::uint8_t> attributeMac,
                             std::span<const std::uint8_t> sealedSecret, Digest* out) {
  return itemSecretBinding(*keys_, id_, item, attributeMac, sealedSecret, out);
}

namespace {

// The encoding of postgresql_store.h's header mapping.
constexpr std::string_view kMagic = "KLTP";
// The sealed keychain's version this store writes and opens: 2, without the
// named attributes and item set of version 3.
constexpr std::uint32_t kPostgresqlHeaderVersion = 2;
constexpr std::size_t kMaxField = 4096;

void putU32(Bytes* out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<std::uint8_t>(v >> shift));
}
void putField(Bytes* out, std::span<const std::uint8_t> field) {
  putU32(out, static_cast<std::uint32_t>(field.size()));
  out->insert(out->end(), field.begin(), field.end());
}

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

OSStatus keysFor(std::span<const std::uint8_t> dataKey, const Header& h, std::unique_ptr<ItemKeys>* keys) {
  auto schedule = KeySchedule::fromDataKey(dataKey);
  if (!schedule) return errSecAllocate;
  *keys = std::make_unique<ItemKeys>(std::move(schedule), h, dataKey);
  return errSecSuccess;
}

}  // namespace

Bytes encodeHeader(const Header& h) {
  Bytes out(kMagic.begin(), kMagic.end());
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

OSStatus decodeHeader(std::span<const std::uint8_t> bytes, Header* h) {
  Reader r(bytes);
  std::uint8_t magic[4];
  Bytes algorithm;
  if (!r.raw(magic) || std::string_view(reinterpret_cast<const char*>(magic), 4) != kMagic) return errSecDecode;
  if (!r.u32(&h->formatVersion) || !r.raw(h->keychainId) || !r.field(&algorithm) || !r.u32(&h->kdf.memoryKiB) ||
      !r.u32(&h->kdf.iterations) || !r.u32(&h->kdf.parallelism) || !r.field(&h->salt) ||
      !r.field(&h->passwordCheck) || !r.field(&h->wrappedKey) || !r.field(&h->keyCommitment) ||
      !r.field(&h->digest) || !r.atEnd())
    return errSecDecode;
  h->kdfAlgorithm.assign(algorithm.begin(), algorithm.end());
  if (OSStatus status = checkHeader(*h); status != errSecSuccess) return status;
  // PostgreSQL keychains were never written in version 1 (no commitment);
  // this store writes version 2 and keeps no named attributes yet.
  if (h->formatVersion < 2) return errSecInvalidKeychain;
  if (h->formatVersion > kPostgresqlHeaderVersion) return errSecUnimplemented;
  return errSecSuccess;
}

OSStatus createHeader(std::span<const std::uint8_t> password, const KdfParameters& kdf, Bytes* header,
                      std::unique_ptr<ItemKeys>* keys) {
  KeychainId id;
  if (!randomBytes(id)) return errSecAllocate;
  Header h;
  SecureBytes dataKey;
  if (OSStatus status = makeHeader(password, id, kdf, &h, &dataKey, kPostgresqlHeaderVersion); status != errSecSuccess) return status;
  *header = encodeHeader(h);
  return keysFor(dataKey, h, keys);
}

OSStatus openKeys(std::span<const std::uint8_t> header, std::span<const std::uint8_t> password,
                  std::unique_ptr<ItemKeys>* keys) {
  Header h;
  if (OSStatus status = decodeHeader(header, &h); status != errSecSuccess) return status;
  SecureBytes dataKey;
  if (OSStatus status = openHeader(password, h, &dataKey); status != errSecSuccess) return status;
  return keysFor(dataKey, h, keys);
}

OSStatus rotateKeys(std::span<const std::uint8_t> header, std::span<const std::uint8_t> oldPassword,
                    std::span<const std::uint8_t> newPassword, Bytes* newHeader, std::unique_ptr<ItemKeys>* oldKeys,
                    std::unique_ptr<ItemKeys>* newKeys) {
  Header h;
  if (OSStatus status = decodeHeader(header, &h); status != errSecSuccess) return status;
  SecureBytes oldKey;
  if (OSStatus status = openHeader(oldPassword, h, &oldKey); status != errSecSuccess) return status;
  Header next;
  SecureBytes newKey;
  if (OSStatus status = makeHeader(newPassword, h.keychainId, h.kdf, &next, &newKey, kPostgresqlHeaderVersion); status != errSecSuccess)
    return status;
  if (OSStatus status = keysFor(oldKey, h, oldKeys); status != errSecSuccess) return status;
  *newHeader = encodeHeader(next);
  return keysFor(newKey, next, newKeys);
}

OSStatus keysFromDataKey(std::span<const std::uint8_t> header, std::span<const std::uint8_t> dataKey,
                         std::unique_ptr<ItemKeys>* keys) {
  Header h;
  if (OSStatus status = decodeHeader(header, &h); status != errSecSuccess) return status;
  if (!keyMatchesCommitment(dataKey, h)) return errSecDecode;
  return keysFor(dataKey, h, keys);
}

}  // namespace kelto::platform::postgresql
