#include "platform/stores/file/file_store_format.h"

namespace kelto::platform::filestore {

namespace {

constexpr SchemaObject kSchema[] = {
    {"table", "header",
     "CREATE TABLE header (\n"
     "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
     "  format_version INTEGER NOT NULL,\n"
     "  keychain_id BLOB NOT NULL,\n"
     "  kdf_algorithm TEXT NOT NULL,\n"
     "  kdf_memory_kib INTEGER NOT NULL,\n"
     "  kdf_iterations INTEGER NOT NULL,\n"
     "  kdf_parallelism INTEGER NOT NULL,\n"
     "  kdf_salt BLOB NOT NULL,\n"
     "  password_check BLOB NOT NULL,\n"
     "  wrapped_key BLOB NOT NULL,\n"
     "  header_digest BLOB NOT NULL)"},
    {"table", "items",
     "CREATE TABLE items (\n"
     "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
     "  service_index BLOB NOT NULL,\n"
     "  account_index BLOB NOT NULL,\n"
     "  secret BLOB NOT NULL)"},
    {"table", "sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)"},
    {"index", "items_by_service_account", "CREATE UNIQUE INDEX items_by_service_account ON items (service_index, account_index)"},
    {"table", "attributes",
     "CREATE TABLE attributes (\n"
     "  item INTEGER NOT NULL,\n"
     "  tag INTEGER NOT NULL,\n"
     "  value_index BLOB NOT NULL,\n"
     "  value BLOB NOT NULL,\n"
     "  PRIMARY KEY (item, tag)) WITHOUT ROWID"},
    {"index", "attributes_by_value", "CREATE INDEX attributes_by_value ON attributes (tag, value_index)"},
};

void putU32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void putU64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void putBytes(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void putText(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

Bytes itemPrefix(const KeychainId& keychain, std::int64_t item, std::uint32_t what) {
  Bytes out;
  out.reserve(4 + 4 + kKeychainIdSize + 8 + 4 + 2 * kBlindIndexSize);
  putText(out, "KLTK");
  putU32(out, kFormatVersion);
  putBytes(out, keychain);
  putU64(out, static_cast<std::uint64_t>(item));
  putU32(out, what);
  return out;
}

}  // namespace

std::span<const SchemaObject> schema() { return kSchema; }

Bytes headerAssociatedData(const Header& header) {
  Bytes out;
  putText(out, "KeltoUtilities keychain");
  putU32(out, header.formatVersion);
  putBytes(out, header.keychainId);
  putText(out, header.kdfAlgorithm);
  putU32(out, header.kdf.memoryKiB);
  putU32(out, header.kdf.iterations);
  putU32(out, header.kdf.parallelism);
  putU32(out, static_cast<std::uint32_t>(header.salt.size()));
  putBytes(out, header.salt);
  return out;
}

std::array<std::uint8_t, kDigestSize> headerDigest(const Header& header) {
  Bytes all = headerAssociatedData(header);
  putU32(all, static_cast<std::uint32_t>(header.passwordCheck.size()));
  putBytes(all, header.passwordCheck);
  putU32(all, static_cast<std::uint32_t>(header.wrappedKey.size()));
  putBytes(all, header.wrappedKey);
  return sha256(all);
}

std::array<std::uint8_t, kDigestSize> passwordCheck(std::span<const std::uint8_t> kek, const Header& header) {
  Bytes message;
  putText(message, "KeltoUtilities keychain v1 password check");
  putBytes(message, headerAssociatedData(header));
  return hmacSha256(kek, message);
}

OSStatus wrapDataKey(std::span<const std::uint8_t> password, std::span<const std::uint8_t> dataKey, Header* header) {
  SecureBytes kek;
  if (OSStatus status = deriveKey(password, header->salt, header->kdf, &kek); status != errSecSuccess) return status;
  if (!sealWithKey(kek, dataKey, headerAssociatedData(*header), &header->wrappedKey)) return errSecAllocate;
  auto check = passwordCheck(kek, *header);
  header->passwordCheck.assign(check.begin(), check.end());
  auto digest = headerDigest(*header);
  header->digest.assign(digest.begin(), digest.end());
  return errSecSuccess;
}

Bytes attributeAssociatedData(const KeychainId& keychain, std::int64_t item, std::uint32_t tag) {
  return itemPrefix(keychain, item, tag);
}

Bytes secretAssociatedData(const KeychainId& keychain, std::int64_t item, std::span<const std::uint8_t> serviceIndex,
                           std::span<const std::uint8_t> accountIndex) {
  Bytes out = itemPrefix(keychain, item, kSecretSlot);
  putBytes(out, serviceIndex);
  putBytes(out, accountIndex);
  return out;
}

}  // namespace kelto::platform::filestore
