// What the PostgreSQL store needs of the sealed keychain it shares with the
// file store (platform/stores/sealed/): the header as one byte string the
// server keeps (its encoding is the mapping in postgresql_store.h), and the
// keys of an unlocked keychain. Everything here calls the shared module; only
// the header's encoding is the PostgreSQL store's own.
#pragma once

#include "platform/secure_bytes.h"
#include "platform/stores/sealed/sealed_keychain.h"

#include <KeltoUtilities/KeychainServices.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace kelto::platform::postgresql {

using Bytes = std::vector<std::uint8_t>;
using BlindIndex = sealed::BlindIndex;
using Digest = sealed::Digest;
using KdfParameters = sealed::KdfParameters;
using KeychainId = sealed::KeychainId;
using AttributeRow = sealed::AttributeRow;

// The keys of one unlocked keychain, bound to its identity and format
// version. Not thread-safe (the store holds its mutex around every use).
class ItemKeys {
 public:
  ItemKeys(std::unique_ptr<sealed::KeySchedule> keys, const sealed::Header& header,
           std::span<const std::uint8_t> dataKey);
  bool blindIndex(std::uint32_t tag, std::span<const std::uint8_t> value, BlindIndex* out);
  // Sealed under associated data that binds the value to the keychain, the
  // item and the tag, so a value moved to another row does not open.
  bool sealAttribute(std::int64_t item, std::uint32_t tag, std::span<const std::uint8_t> value, Bytes* out);
  bool openAttribute(std::int64_t item, std::uint32_t tag, std::span<const std::uint8_t> sealedValue,
                     SecureBytes* value);
  // The secret is bound to the item and its (service, account) indexes.
  bool sealSecret(std::int64_t item, std::span<const std::uint8_t> serviceIndex,
                  std::span<const std::uint8_t> accountIndex, std::span<const std::uint8_t> secret, Bytes* out);
  bool openSecret(std::int64_t item, std::span<const std::uint8_t> serviceIndex,
                  std::span<const std::uint8_t> accountIndex, std::span<const std::uint8_t> sealedValue,
                  SecureBytes* secret);
  // The item's attribute-set authenticator over its (tag, sealed value) rows;
  // false when two rows share a tag.
  bool attributeSet(std::int64_t item, std::vector<AttributeRow> rows, Digest* out);
  // Named attributes (version 3 of the tables): the name's and the pair's
  // blind indexes, and the name and value sealed bound to the item and the
  // name's index.
  bool namedIndexes(std::string_view name, std::span<const std::uint8_t> value, BlindIndex* nameIndex,
                    BlindIndex* valueIndex);
  bool namedValueIndex(std::string_view name, std::span<const std::uint8_t> value, BlindIndex* out);
  bool sealNamed(std::int64_t item, std::uint32_t slot, std::span<const std::uint8_t> nameIndex,
                 std::span<const std::uint8_t> plain, Bytes* out);
  bool openNamed(std::int64_t item, std::uint32_t slot, std::span<const std::uint8_t> nameIndex,
                 std::span<const std::uint8_t> sealedValue, SecureBytes* plain);
  // M3 over the tag rows, the named rows and the flag, and B binding the
  // sealed secret to it (sealed_keychain.h).
  bool itemAuthenticator(std::int64_t item, sealed::ItemContents contents, Digest* out);
  bool secretBinding(std::int64_t item, std::span<const std::uint8_t> attributeMac,
                     std::span<const std::uint8_t> sealedSecret, Digest* out);
  // The set of items (version 4 of the tables): an item's entry over its
  // authenticator (sealed::itemSetEntry), and the set sealed bound to the
  // keychain, both ways (false when it does not open or is not a set).
  bool itemSetEntry(std::int64_t item, std::span<const std::uint8_t> authenticator, Digest* out);
  bool sealItemSet(const Digest& set, Bytes* out);
  bool openItemSet(std::span<const std::uint8_t> sealedSet, Digest* set);
  // The unwrapped data key, for the session cache.
  std::span<const std::uint8_t> dataKey() const { return dataKey_; }
  const KeychainId& keychainId() const { return id_; }

 private:
  std::unique_ptr<sealed::KeySchedule> keys_;
  KeychainId id_;
  std::uint32_t version_;
  SecureBytes dataKey_;
};

// The header's byte string, both ways. decodeHeader also checks it
// (sealed::checkHeader): errSecDecode for damage, errSecUnimplemented for a
// newer format, errSecInvalidKeychain for one this build cannot use.
// `nameBound`: whether the password it wraps under is bound to the
// keychain's name (every header written now; not those written before).
Bytes encodeHeader(const sealed::Header& header, bool nameBound);
OSStatus decodeHeader(std::span<const std::uint8_t> bytes, sealed::Header* header, bool* nameBound = nullptr);

// The keychain's name is bound into what its password opens: the KEK is
// derived from the name with the password, so a row the server renamed (two
// keychains' names swapped) answers errSecAuthFailed to the other name's
// password, never the other keychain's items.

// A new keychain: a new identity and data key wrapped under the password.
OSStatus createHeader(std::string_view name, std::span<const std::uint8_t> password, const KdfParameters& kdf,
                      Bytes* header, std::unique_ptr<ItemKeys>* keys);
// errSecAuthFailed for a wrong password (or another keychain's row under
// this name); errSecDecode for a damaged or edited header (or a wrap that is
// not the committed key).
OSStatus openKeys(std::span<const std::uint8_t> header, std::string_view name, std::span<const std::uint8_t> password,
                  std::unique_ptr<ItemKeys>* keys);
// A password change: a new header of the same identity and costs with a new
// data key under the new password (newKeys), bound to the name, and the old
// keys (oldKeys) that open what is stored now.
OSStatus rotateKeys(std::span<const std::uint8_t> header, std::string_view name,
                    std::span<const std::uint8_t> oldPassword, std::span<const std::uint8_t> newPassword,
                    Bytes* newHeader, std::unique_ptr<ItemKeys>* oldKeys, std::unique_ptr<ItemKeys>* newKeys);
// The name the session cache keeps a keychain's key under: its identity
// with its name, so a row renamed on the server finds no key of the other
// keychain there.
KeychainId sessionIdentity(const KeychainId& id, std::string_view name);
// The keys from a data key the session cache kept (no derivation), once it
// matches the header's key commitment; errSecDecode when it does not.
OSStatus keysFromDataKey(std::span<const std::uint8_t> header, std::span<const std::uint8_t> dataKey,
                         std::unique_ptr<ItemKeys>* keys);

}  // namespace kelto::platform::postgresql
