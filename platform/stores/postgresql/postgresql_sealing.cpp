#include "platform/stores/postgresql/postgresql_sealing.h"

#include "platform/stores/file/file_store_format.h"

#include <algorithm>
#include <string_view>

namespace kelto::platform::postgresql {

namespace fs = filestore;

namespace {

class FileFormatKeys final : public ItemKeys {
 public:
  FileFormatKeys(std::unique_ptr<fs::KeySchedule> keys, const fs::KeychainId& id, std::span<const std::uint8_t> dataKey)
      : keys_(std::move(keys)), id_(id), dataKey_(dataKey.begin(), dataKey.end()) {}
  std::span<const std::uint8_t> dataKey() const override { return dataKey_; }
  bool blindIndex(std::uint32_t tag, std::span<const std::uint8_t> value, BlindIndex* out) override {
    return keys_->blindIndex(tag, value, out);
  }
  bool sealAttribute(std::int64_t item, std::uint32_t tag, std::span<const std::uint8_t> value,
                     Bytes* sealed) override {
    return keys_->seal(value, fs::attributeAssociatedData(id_, item, tag), sealed);
  }
  bool openAttribute(std::int64_t item, std::uint32_t tag, std::span<const std::uint8_t> sealed,
                     SecureBytes* value) override {
    return keys_->unseal(sealed, fs::attributeAssociatedData(id_, item, tag), value);
  }
  bool sealSecret(std::int64_t item, std::span<const std::uint8_t> serviceIndex,
                  std::span<const std::uint8_t> accountIndex, std::span<const std::uint8_t> secret,
                  Bytes* sealed) override {
    return keys_->seal(secret, fs::secretAssociatedData(id_, item, serviceIndex, accountIndex), sealed);
  }
  bool openSecret(std::int64_t item, std::span<const std::uint8_t> serviceIndex,
                  std::span<const std::uint8_t> accountIndex, std::span<const std::uint8_t> sealed,
                  SecureBytes* secret) override {
    return keys_->unseal(sealed, fs::secretAssociatedData(id_, item, serviceIndex, accountIndex), secret);
  }

 private:
  std::unique_ptr<fs::KeySchedule> keys_;
  fs::KeychainId id_;
  SecureBytes dataKey_;
};

// The header's fields as bytes: "KLTP", then each field, integers 4 bytes
// big-endian, byte strings length-prefixed. Provisional: the shared module
// will define the encoding both stores use.
constexpr std::string_view kMagic = "KLTP";
constexpr std::size_t kMaxField = 4096;

void putU32(Bytes* out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<std::uint8_t>(v >> shift));
}
void putField(Bytes* out, std::span<const std::uint8_t> field) {
  putU32(out, static_cast<std::uint32_t>(field.size()));
  out->insert(out->end(), field.begin(), field.end());
}

Bytes encode(const fs::Header& h) {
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
  putField(&out, h.digest);
  return out;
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

// Decodes and checks a header as the file store checks its header row: the
// damage check first (an edited header is damage, not a wrong password), then
// what this build can use, with the derivation costs bounded before any
// derivation runs.
OSStatus decode(std::span<const std::uint8_t> bytes, fs::Header* h) {
  Reader r(bytes);
  std::uint8_t magic[4];
  Bytes algorithm;
  if (!r.raw(magic) || std::string_view(reinterpret_cast<const char*>(magic), 4) != kMagic) return errSecDecode;
  if (!r.u32(&h->formatVersion) || !r.raw(h->keychainId) || !r.field(&algorithm) || !r.u32(&h->kdf.memoryKiB) ||
      !r.u32(&h->kdf.iterations) || !r.u32(&h->kdf.parallelism) || !r.field(&h->salt) ||
      !r.field(&h->passwordCheck) || !r.field(&h->wrappedKey) || !r.field(&h->digest) || !r.atEnd())
    return errSecDecode;
  h->kdfAlgorithm.assign(algorithm.begin(), algorithm.end());
  if (!fs::constantTimeEqual(fs::headerDigest(*h), h->digest)) return errSecDecode;
  if (h->formatVersion != fs::kFormatVersion || h->kdfAlgorithm != fs::kKdfAlgorithm) return errSecInvalidKeychain;
  if (!fs::kdfParametersAcceptable(h->kdf) || h->salt.size() != fs::kSaltSize) return errSecInvalidKeychain;
  if (h->passwordCheck.size() != fs::kDigestSize || h->wrappedKey.size() != fs::kKeySize + fs::kSealOverhead)
    return errSecDecode;
  return errSecSuccess;
}

// Wraps dataKey under the password with a new salt, filling the checks.
OSStatus wrap(std::span<const std::uint8_t> password, std::span<const std::uint8_t> dataKey, fs::Header* h) {
  h->salt.assign(fs::kSaltSize, 0);
  if (!fs::randomBytes(h->salt)) return errSecAllocate;
  SecureBytes kek;
  if (OSStatus status = fs::deriveKey(password, h->salt, h->kdf, &kek); status != errSecSuccess) return status;
  if (!fs::sealWithKey(kek, dataKey, fs::headerAssociatedData(*h), &h->wrappedKey)) return errSecAllocate;
  auto check = fs::passwordCheck(kek, *h);
  h->passwordCheck.assign(check.begin(), check.end());
  auto digest = fs::headerDigest(*h);
  h->digest.assign(digest.begin(), digest.end());
  return errSecSuccess;
}

OSStatus unwrap(std::span<const std::uint8_t> password, const fs::Header& h, SecureBytes* dataKey) {
  SecureBytes kek;
  if (OSStatus status = fs::deriveKey(password, h.salt, h.kdf, &kek); status != errSecSuccess)
    return status == errSecParam ? errSecInvalidKeychain : status;
  if (!fs::constantTimeEqual(fs::passwordCheck(kek, h), h.passwordCheck)) return errSecAuthFailed;
  if (!fs::unsealWithKey(kek, h.wrappedKey, fs::headerAssociatedData(h), dataKey) || dataKey->size() != fs::kKeySize)
    return errSecDecode;
  return errSecSuccess;
}

OSStatus keysFor(std::span<const std::uint8_t> dataKey, const fs::Header& h, std::unique_ptr<ItemKeys>* keys) {
  auto schedule = fs::KeySchedule::fromDataKey(dataKey);
  if (!schedule) return errSecAllocate;
  *keys = std::make_unique<FileFormatKeys>(std::move(schedule), h.keychainId, dataKey);
  return errSecSuccess;
}

class FileFormatSealing final : public HeaderSealing {
 public:
  OSStatus create(std::span<const std::uint8_t> password, const KdfParameters& kdf, Bytes* header,
                  std::unique_ptr<ItemKeys>* keys) override {
    fs::Header h;
    h.kdf = kdf;
    fs::LockedBuffer dataKey(fs::kKeySize);
    if (!dataKey.valid() || !fs::randomBytes(h.keychainId) || !fs::randomBytes({dataKey.data(), fs::kKeySize}))
      return errSecAllocate;
    std::span<const std::uint8_t> key(dataKey.data(), fs::kKeySize);
    if (OSStatus status = wrap(password, key, &h); status != errSecSuccess) return status;
    *header = encode(h);
    return keysFor(key, h, keys);
  }
  OSStatus open(std::span<const std::uint8_t> header, std::span<const std::uint8_t> password,
                std::unique_ptr<ItemKeys>* keys) override {
    fs::Header h;
    if (OSStatus status = decode(header, &h); status != errSecSuccess) return status;
    SecureBytes dataKey;
    if (OSStatus status = unwrap(password, h, &dataKey); status != errSecSuccess) return status;
    return keysFor(dataKey, h, keys);
  }
  OSStatus rewrap(std::span<const std::uint8_t> header, std::span<const std::uint8_t> oldPassword,
                  std::span<const std::uint8_t> newPassword, Bytes* newHeader,
                  std::unique_ptr<ItemKeys>* keys) override {
    fs::Header h;
    if (OSStatus status = decode(header, &h); status != errSecSuccess) return status;
    SecureBytes dataKey;
    if (OSStatus status = unwrap(oldPassword, h, &dataKey); status != errSecSuccess) return status;
    if (OSStatus status = wrap(newPassword, dataKey, &h); status != errSecSuccess) return status;
    *newHeader = encode(h);
    return keysFor(dataKey, h, keys);
  }
  OSStatus describe(std::span<const std::uint8_t> header, HeaderInfo* info) override {
    fs::Header h;
    if (OSStatus status = decode(header, &h); status != errSecSuccess) return status;
    info->formatVersion = h.formatVersion;
    info->kdf = h.kdf;
    return errSecSuccess;
  }
  OSStatus identity(std::span<const std::uint8_t> header, KeychainId* id) override {
    fs::Header h;
    if (OSStatus status = decode(header, &h); status != errSecSuccess) return status;
    *id = h.keychainId;
    return errSecSuccess;
  }
  OSStatus openWithDataKey(std::span<const std::uint8_t> header, std::span<const std::uint8_t> dataKey,
                           std::unique_ptr<ItemKeys>* keys) override {
    fs::Header h;
    if (OSStatus status = decode(header, &h); status != errSecSuccess) return status;
    if (dataKey.size() != fs::kKeySize) return errSecDecode;
    return keysFor(dataKey, h, keys);
  }
};

}  // namespace

std::shared_ptr<HeaderSealing> fileFormatSealing() { return std::make_shared<FileFormatSealing>(); }

}  // namespace kelto::platform::postgresql
