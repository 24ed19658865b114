// How the Secret Service store writes keychain values into Secret Service
// items, and reads them back. Pure functions: no D-Bus, no GLib, so the mapping
// is tested without a running service.
//
// The mapping these functions serve is the table in secret_service_store.h.
// Attribute values and labels are D-Bus strings, which must be UTF-8 without a
// zero byte. A value that is such a string is stored as it is; any other value,
// and any value that itself starts with kEncodedPrefix, is stored as
// kEncodedPrefix followed by the standard Base64 of its bytes. Decoding turns a
// string back into the very bytes that were encoded, so the form is
// unambiguous.
#pragma once

#include "platform/stores/keychain_store.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelto::platform::secret_service {

inline constexpr std::string_view kEncodedPrefix = "kelto:b64:";
inline constexpr std::string_view kIdAttribute = "kelto:id";
inline constexpr std::string_view kCreatedAttribute = "kelto:cdat";
inline constexpr std::string_view kModifiedAttribute = "kelto:mdat";
// The item's Modified time (seconds) when "kelto:mdat" was written: once the
// service moves Modified on (another client changed the secret), the explicit
// value no longer tells the item's last change and Modified is read instead.
inline constexpr std::string_view kModifiedBaseAttribute = "kelto:mdat-at";

// True when the bytes are well-formed UTF-8 (no overlong form, no surrogate,
// nothing above U+10FFFF) and hold no zero byte: a valid D-Bus string.
bool isDbusString(std::span<const std::uint8_t> bytes);

// The string stored for a value, and the value a stored string stands for.
std::string encodeValue(std::span<const std::uint8_t> value);
Bytes decodeValue(std::string_view stored);

// The attribute name of a tag that is kept as an attribute ("service",
// "username", "kelto:icmt", ...), or nullopt for the tags kept elsewhere
// ('labl', 'cdat', 'mdat').
std::optional<std::string> attributeNameOf(SecKeychainAttrType tag);

// YYYYMMDDhhmmssZ in UTC for seconds since 1970; empty for 0, which a service
// reports when it does not know the time.
Bytes dateText(std::uint64_t secondsSinceEpoch);

// Identities. Items this store adds carry "kelto:id": a counter of
// microseconds since 1970 taken at the add (kept increasing within a process),
// shifted left by 8 bits, with a process tag 0..254 in the low byte. Items
// other clients made carry no "kelto:id"; theirs is derived from their Created
// time and D-Bus path, with 255 in the low byte, so it is stable in every
// process and falls into add order with ours.
std::optional<ItemId> parseId(std::string_view stored);
std::string idText(ItemId id);
ItemId derivedId(std::uint64_t createdSeconds, std::string_view objectPath);
bool isDerivedId(ItemId id);
ItemId makeId(std::uint64_t micros, std::uint8_t processTag);
std::uint64_t microsOfId(ItemId id);

}  // namespace kelto::platform::secret_service
