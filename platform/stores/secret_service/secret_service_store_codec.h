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
#include <map>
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
// On an item added beside the other items of its (service, account): its
// later moves onto a held pair are not refused either.
inline constexpr std::string_view kSharesPairAttribute = "kelto:shares-pair";

// Named attributes. Each is an attribute of the item under its own name,
// its value kept as a tag's value is (encodeValue), except where that name
// would meet one the store reads itself:
//  - "service", "username" and any "kelto:..." name are kept as
//    kNamedPrefix + name;
//  - "kelto:attr:kelto:X" is the attribute "kelto:X" (unless that is one of
//    the store's own): a client that stores "kelto:X" through the provider
//    has it kept as that named attribute, and here it is the same attribute
//    for other clients again.
// An attribute another client wrote is read the other way round: any name
// but "service", "username" and the store's own, with "kelto:X" read as
// "kelto:attr:kelto:X"; the generic schema GNOME Keyring gives every item
// without one ("xdg:schema" "org.freedesktop.Secret.Generic") is none.
inline constexpr std::string_view kNamedPrefix = "kelto:named:";
inline constexpr std::string_view kClientPrefix = "kelto:attr:";
inline constexpr std::string_view kGenericSchema = "org.freedesktop.Secret.Generic";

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

// True for the attributes the store reads itself: "service", "username",
// kIdAttribute, the dates, kSharesPairAttribute, the tags' "kelto:TAG" and
// every kNamedPrefix name.
bool isOwnAttribute(std::string_view name);
// The attribute that holds a named attribute, and the named attribute an
// attribute is (nullopt for one of the store's own and the generic schema).
std::string attributeNameOfNamed(std::string_view named);
std::optional<std::string> namedNameOfAttribute(std::string_view attribute, std::string_view value);
// The item's named attributes, in name order: every attribute that is one,
// within the limits of a named attribute (a longer one is left out; it is
// still kept on the item).
NamedAttributes namedAttributesOf(const std::map<std::string, std::string>& attributes);
// Replaces the named attributes of `attributes` (those namedAttributesOf
// reads) by `named`; the store's own attributes and the ones over the limits
// stay. A schema left out becomes the generic one.
void replaceNamedAttributes(const NamedAttributes& named, std::map<std::string, std::string>* attributes);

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
