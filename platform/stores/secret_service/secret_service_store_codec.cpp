#include "platform/stores/secret_service/secret_service_store_codec.h"

#include "base/utf8.h"

#include <algorithm>
#include <charconv>
#include <ctime>

namespace kelto::platform::secret_service {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes at a time as one 24-bit number and cuts it into four 6-bit indexes. A leftover
// byte is shifted to the top and padded: "M" (0x4D) gives indexes 19 and 16, so "TQ==".
std::string base64(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (std::size_t rest = in.size() - i; rest != 0) {
    std::uint32_t v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict decoding: padded, no stray characters, no bits set past the end;
// nullopt for anything else, so a string that only looks like our form is
// taken as plain text.
std::optional<Bytes> unbase64(std::string_view in) {
  // This check also keeps the reads of in[i + 1] to in[i + 3] below within the string. Empty input
  // decodes to empty bytes, not to nullopt.
  if (in.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int a = sextet(in[i]), b = sextet(in[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    // '=' is counted in the last group only; elsewhere sextet() answers -1 for it and the string
    // is refused.
    const int pad = last ? (in[i + 3] == '=') + (in[i + 2] == '=') : 0;
    if (pad == 1 && in[i + 2] == '=') return std::nullopt;
    int c = pad >= 2 ? 0 : sextet(in[i + 2]);
    int d = pad >= 1 ? 0 : sextet(in[i + 3]);
    if (c < 0 || d < 0) return std::nullopt;
    std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    // "TQ==" passes, but "TR==" gives v = 0x4D1000, whose low 16 bits are not zero, and is
    // refused; so each byte string has one accepted spelling.
    if ((pad == 2 && (v & 0xFFFF) != 0) || (pad == 1 && (v & 0xFF) != 0)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

bool startsWithPrefix(std::span<const std::uint8_t> value) {
  return value.size() >= kEncodedPrefix.size() &&
         std::equal(kEncodedPrefix.begin(), kEncodedPrefix.end(), value.begin());
}
}  // namespace

bool isDbusString(std::span<const std::uint8_t> s) {
  return std::find(s.begin(), s.end(), std::uint8_t{0}) == s.end() && base::isValidUtf8(s);
}

std::string encodeValue(std::span<const std::uint8_t> value) {
  if (isDbusString(value) && !startsWithPrefix(value)) return std::string(value.begin(), value.end());
  return std::string(kEncodedPrefix) + base64(value);
}

Bytes decodeValue(std::string_view stored) {
  if (stored.starts_with(kEncodedPrefix)) {
    if (auto bytes = unbase64(stored.substr(kEncodedPrefix.size()))) return *bytes;
  }
  return Bytes(stored.begin(), stored.end());
}

std::optional<std::string> attributeNameOf(SecKeychainAttrType tag) {
  switch (tag) {
    case kSecServiceItemAttr:
      return "service";
    case kSecAccountItemAttr:
      return "username";
    case kSecLabelItemAttr:
    case kSecCreationDateItemAttr:
    case kSecModDateItemAttr:
      return std::nullopt;
    default:
      break;
  }
  std::string name = "kelto:";
  // The tag's four characters, high byte first: 0x69636D74 is 'icmt' and gives "kelto:icmt".
  for (int shift : {24, 16, 8, 0}) name.push_back(static_cast<char>((tag >> shift) & 0xFF));
  return name;
}

bool isOwnAttribute(std::string_view name) {
  if (name == "service" || name == "username" || name == kIdAttribute || name == kCreatedAttribute ||
      name == kModifiedAttribute || name == kModifiedBaseAttribute || name == kSharesPairAttribute ||
      name.starts_with(kNamedPrefix))
    return true;
  if (name.size() != 10 || !name.starts_with("kelto:")) return false;
  for (auto tag : kGenericPasswordSchema)
    if (auto own = attributeNameOf(tag); own && *own == name) return true;
  return false;
}

std::string attributeNameOfNamed(std::string_view named) {
  if (named.starts_with(kClientPrefix)) {
    const std::string_view client = named.substr(kClientPrefix.size());
    if (client.starts_with("kelto:") && !isOwnAttribute(client)) return std::string(client);
  }
  if (named == "service" || named == "username" || named.starts_with("kelto:"))
    return std::string(kNamedPrefix) + std::string(named);
  return std::string(named);
}

std::optional<std::string> namedNameOfAttribute(std::string_view attribute, std::string_view value) {
  if (attribute.starts_with(kNamedPrefix)) return std::string(attribute.substr(kNamedPrefix.size()));
  if (isOwnAttribute(attribute)) return std::nullopt;
  if (attribute == "xdg:schema" && value == kGenericSchema) return std::nullopt;
  if (attribute.starts_with("kelto:")) return std::string(kClientPrefix) + std::string(attribute);
  return std::string(attribute);
}

namespace {
bool withinLimits(std::string_view name, std::size_t valueSize) {
  return !name.empty() && name.size() <= kMaxNamedAttributeName && valueSize <= kMaxNamedAttributeValue;
}
}  // namespace

NamedAttributes namedAttributesOf(const std::map<std::string, std::string>& attributes) {
  NamedAttributes named;
  for (const auto& [attribute, stored] : attributes) {
    auto name = namedNameOfAttribute(attribute, stored);
    if (!name) continue;
    Bytes value = decodeValue(stored);
    if (withinLimits(*name, value.size())) named.emplace(std::move(*name), std::move(value));
  }
  return named;
}

void replaceNamedAttributes(const NamedAttributes& named, std::map<std::string, std::string>* attributes) {
  const bool hadSchema = attributes->count("xdg:schema") != 0;
  std::erase_if(*attributes, [](const auto& entry) {
    auto name = namedNameOfAttribute(entry.first, entry.second);
    return name && withinLimits(*name, decodeValue(entry.second).size());
  });
  // GNOME Keyring keeps an item's schema when new attributes leave it out:
  // the generic one, which reads as none, takes its place.
  if (hadSchema && named.count("xdg:schema") == 0) attributes->emplace("xdg:schema", kGenericSchema);
  for (const auto& [name, value] : named) (*attributes)[attributeNameOfNamed(name)] = encodeValue(value);
}

Bytes dateText(std::uint64_t seconds) {
  if (seconds == 0) return {};
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  if (gmtime_r(&t, &utc) == nullptr) return {};
  char text[32];
  // 86400 gives "19700102000000Z".
  std::size_t n = std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
  return Bytes(text, text + n);
}

// The whole string must be one positive decimal number; "12x" and an empty string give nullopt.
std::optional<ItemId> parseId(std::string_view stored) {
  ItemId id = 0;
  auto [end, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), id);
  if (ec != std::errc() || end != stored.data() + stored.size() || id <= 0 || isDerivedId(id)) return std::nullopt;
  return id;
}

std::string idText(ItemId id) { return std::to_string(id); }

ItemId makeId(std::uint64_t micros, std::uint8_t processTag) {
  // The remainder maps a tag of 255 to 0, keeping 255 for derived ids. With micros 1000 and tag 7
  // the id is 1000 * 256 + 7 = 256007.
  return static_cast<ItemId>((micros << 8) | (processTag % 255));
}

std::uint64_t microsOfId(ItemId id) { return static_cast<std::uint64_t>(id) >> 8; }

bool isDerivedId(ItemId id) { return (id & 0xFF) == 0xFF; }

ItemId derivedId(std::uint64_t createdSeconds, std::string_view objectPath) {
  // FNV-1a of the path picks the microsecond within the creation second, so
  // items made in the same second by other clients still get distinct ids.
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : objectPath) hash = (hash ^ c) * 1099511628211ULL;
  // Times past the year 3000 (a damaged item) are clamped so the id stays positive.
  createdSeconds = std::min<std::uint64_t>(createdSeconds, 32503680000ULL);
  // At the clamp this is about 3.25e16, and shifted left by 8 about 8.3e18, still below 2^63. The
  // hash adds less than one second, so ids keep the order of their creation seconds.
  const std::uint64_t micros = createdSeconds * 1000000ULL + hash % 1000000ULL;
  return static_cast<ItemId>((micros << 8) | 0xFF);
}

}  // namespace kelto::platform::secret_service
