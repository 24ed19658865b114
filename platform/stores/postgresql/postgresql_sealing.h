// What the PostgreSQL store needs of the keychain sealing it shares with the
// file store, behind two small interfaces so that the store never depends on
// how it is done. Today one implementation (fileFormatSealing()) builds them
// from the file store's functions (platform/stores/file/file_store_crypto.h,
// file_store_format.h, file_store_kdf.h): the item keys and associated data
// are those functions, called; the header's creation, checks and unwrapping
// are composed here from the same functions, because in the file store they
// are private to FileStore. When that code moves into the module shared by
// both stores, fileFormatSealing() is the one place to change.
#pragma once

#include "platform/secure_bytes.h"
#include "platform/stores/file/file_store_crypto.h"
#include "platform/stores/file/file_store_format.h"
#include "platform/stores/file/file_store_kdf.h"

#include <KeltoUtilities/KeychainServices.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kelto::platform::postgresql {

using Bytes = std::vector<std::uint8_t>;
using BlindIndex = filestore::BlindIndex;
using KdfParameters = filestore::KdfParameters;
using KeychainId = filestore::KeychainId;

// The keys of one unlocked keychain. Not thread-safe (the store holds its
// mutex around every use).
class ItemKeys {
 public:
  virtual ~ItemKeys() = default;
  virtual bool blindIndex(std::uint32_t tag, std::span<const std::uint8_t> value, BlindIndex* out) = 0;
  // Sealed under associated data that binds the value to the keychain, the
  // item and the tag, so a value moved to another row does not open.
  virtual bool sealAttribute(std::int64_t item, std::uint32_t tag, std::span<const std::uint8_t> value,
                             Bytes* sealed) = 0;
  virtual bool openAttribute(std::int64_t item, std::uint32_t tag, std::span<const std::uint8_t> sealed,
                             SecureBytes* value) = 0;
  // The secret is bound to the item and its (service, account) indexes.
  virtual bool sealSecret(std::int64_t item, std::span<const std::uint8_t> serviceIndex,
                          std::span<const std::uint8_t> accountIndex, std::span<const std::uint8_t> secret,
                          Bytes* sealed) = 0;
  virtual bool openSecret(std::int64_t item, std::span<const std::uint8_t> serviceIndex,
                          std::span<const std::uint8_t> accountIndex, std::span<const std::uint8_t> sealed,
                          SecureBytes* secret) = 0;
  // The unwrapped data key, for the session cache.
  virtual std::span<const std::uint8_t> dataKey() const = 0;
};

struct HeaderInfo {
  std::uint32_t formatVersion = 0;
  KdfParameters kdf;
};

// The keychain's header as bytes the server keeps and cannot open.
class HeaderSealing {
 public:
  virtual ~HeaderSealing() = default;
  // A new keychain: a new data key wrapped under the password.
  virtual OSStatus create(std::span<const std::uint8_t> password, const KdfParameters& kdf, Bytes* header,
                          std::unique_ptr<ItemKeys>* keys) = 0;
  // errSecAuthFailed for a wrong password; errSecDecode for a damaged or
  // edited header; errSecInvalidKeychain for one this build cannot use.
  virtual OSStatus open(std::span<const std::uint8_t> header, std::span<const std::uint8_t> password,
                        std::unique_ptr<ItemKeys>* keys) = 0;
  // The same data key wrapped under a new password (new salt).
  virtual OSStatus rewrap(std::span<const std::uint8_t> header, std::span<const std::uint8_t> oldPassword,
                          std::span<const std::uint8_t> newPassword, Bytes* newHeader,
                          std::unique_ptr<ItemKeys>* keys) = 0;
  virtual OSStatus describe(std::span<const std::uint8_t> header, HeaderInfo* info) = 0;
  // The keychain's identity, which names its key in the session cache.
  virtual OSStatus identity(std::span<const std::uint8_t> header, KeychainId* id) = 0;
  // The keys from a data key the session cache kept (no derivation). The
  // caller proves the key on a sealed value before using it.
  virtual OSStatus openWithDataKey(std::span<const std::uint8_t> header, std::span<const std::uint8_t> dataKey,
                                   std::unique_ptr<ItemKeys>* keys) = 0;
};

std::shared_ptr<HeaderSealing> fileFormatSealing();

}  // namespace kelto::platform::postgresql
