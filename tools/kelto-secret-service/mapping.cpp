// The mapping between Secret Service items and keychain items (mapping.h),
// on the library's public calls.
#include "tools/kelto-secret-service/mapping.h"

#include <ctime>

namespace kelto::provider {

namespace {

constexpr std::string_view kOwnPrefix = "kelto:";
constexpr std::string_view kClientPrefix = "kelto:attr:";
constexpr const char* kContentTypeName = "kelto:content-type";
constexpr const char* kDefaultContentType = "text/plain";

std::string storedName(const std::string& clientName) {
  if (clientName.starts_with(kOwnPrefix)) return std::string(kClientPrefix) + clientName;
  return clientName;
}

// The name a client sees for a stored one, or false for the library's own.
bool clientNameOf(std::string_view stored, std::string* out) {
  if (stored.starts_with(kClientPrefix)) {
    *out = stored.substr(kClientPrefix.size());
    return true;
  }
  if (stored.starts_with(kOwnPrefix)) return false;
  *out = stored;
  return true;
}

// Owns the texts behind a KeltoNamedAttributeList.
struct NamedList {
  std::vector<std::string> names;
  std::vector<std::string> values;
  std::vector<KeltoNamedAttribute> records;
  KeltoNamedAttributeList list{};

  void add(std::string name, std::string value) {
    names.push_back(std::move(name));
    values.push_back(std::move(value));
  }
  const KeltoNamedAttributeList* view() {
    records.clear();
    for (std::size_t i = 0; i < names.size(); ++i)
      records.push_back({names[i].c_str(), static_cast<UInt32>(values[i].size()), values[i].data()});
    list.count = static_cast<UInt32>(records.size());
    list.attributes = records.empty() ? nullptr : records.data();
    return &list;
  }
};

struct NamedListOwner {
  KeltoNamedAttributeList* list = nullptr;
  ~NamedListOwner() {
    if (list != nullptr) KeltoNamedAttributeListFree(list);
  }
};

std::uint64_t secondsOfDate(std::string_view text) {
  // YYYYMMDDhhmmssZ
  if (text.size() < 14) return 0;
  std::tm t{};
  auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const int year = number(0, 4), month = number(4, 2), day = number(6, 2);
  const int hour = number(8, 2), minute = number(10, 2), second = number(12, 2);
  if (year < 1970 || month < 1 || day < 1 || hour < 0 || minute < 0 || second < 0) return 0;
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  const time_t seconds = timegm(&t);
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string textOf(const SecKeychainAttribute& record) {
  if (record.data == nullptr || record.length == 0) return {};
  std::string text(static_cast<const char*>(record.data), record.length);
  // Date texts may carry their terminating zero.
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// The stored named attributes for a client's map and content type.
void namedFor(const Attributes& attributes, const std::string& contentType, NamedList* out) {
  for (const auto& [name, value] : attributes) out->add(storedName(name), value);
  out->add(kContentTypeName, contentType.empty() ? kDefaultContentType : contentType);
}

// The tag records for "service" and "username" of a client's map (an empty
// value for one it does not have).
std::vector<SecKeychainAttribute> tagsFor(const Attributes& attributes) {
  // The records point into `attributes` (or at a static empty text), never
  // at a temporary.
  std::vector<SecKeychainAttribute> tags;
  for (const std::string_view name : {kServiceAttributeName, kAccountAttributeName}) {
    auto found = attributes.find(std::string(name));
    tags.push_back(attributeFromText(tagOfNamedAttribute(name),
                                     found == attributes.end() ? std::string_view() : std::string_view(found->second)));
  }
  return tags;
}

// Writes the tag records `tags` and, when `secret` is given, the secret in
// one change, after the named attributes `named` when they are given. No
// call changes the named attributes and the secret or the pair together, so
// the named attributes go first and are put back when the second change
// fails: a write that fails leaves the item as it was.
OSStatus writeItem(SecKeychainItemRef item, NamedList* named, const std::vector<SecKeychainAttribute>& tags,
                   const std::span<const std::uint8_t>* secret) {
  NamedListOwner before;
  if (named != nullptr) {
    if (OSStatus status = KeltoKeychainItemCopyNamedAttributes(item, &before.list); status != errSecSuccess)
      return status;
    if (OSStatus status = KeltoKeychainItemSetNamedAttributes(item, named->view()); status != errSecSuccess)
      return status;
  }
  const SecKeychainAttributeList tagList = attributeListOf(tags);
  const OSStatus status = SecKeychainItemModifyAttributesAndData(
      item, tags.empty() ? nullptr : &tagList, secret == nullptr ? 0 : static_cast<UInt32>(secret->size()),
      secret == nullptr ? nullptr : secret->empty() ? "" : static_cast<const void*>(secret->data()));
  if (status != errSecSuccess && named != nullptr) KeltoKeychainItemSetNamedAttributes(item, before.list);
  return status;
}

}  // namespace

bool checkAttributes(const Attributes& attributes, std::string* why) {
  if (attributes.size() > kMaxAttributes) {
    *why = "more than " + std::to_string(kMaxAttributes) + " attributes";
    return false;
  }
  for (const auto& [name, value] : attributes) {
    // A client's "kelto:" name is kept under a longer one (storedName).
    if (name.empty() || storedName(name).size() > kMaxAttributeNameBytes) {
      *why = "an attribute name is empty or longer than " + std::to_string(kMaxAttributeNameBytes) +
             " bytes (" + std::to_string(kMaxAttributeNameBytes - kClientPrefix.size()) + " for names kelto:...)";
      return false;
    }
    if (value.size() > kMaxAttributeValueBytes) {
      *why = "the value of attribute " + name.substr(0, 64) + " is longer than 64 KiB";
      return false;
    }
  }
  return true;
}

bool attributesFromVariant(GVariant* dict, Attributes* out, std::string* why) {
  out->clear();
  if (!g_variant_is_of_type(dict, G_VARIANT_TYPE("a{ss}"))) {
    *why = "attributes are a{ss}";
    return false;
  }
  const gsize n = g_variant_n_children(dict);
  if (n > kMaxAttributes) {
    *why = "more than " + std::to_string(kMaxAttributes) + " attributes";
    return false;
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, dict);
  const gchar* name = nullptr;
  const gchar* value = nullptr;
  while (g_variant_iter_next(&iter, "{&s&s}", &name, &value)) (*out)[name] = value;
  return checkAttributes(*out, why);
}

GVariant* attributesToVariant(const Attributes& attributes) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [name, value] : attributes) {
    // A value a program of the library stored may be any bytes: D-Bus
    // strings are UTF-8, so such a value is left out rather than sent broken.
    if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr) ||
        !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) ||
        value.find('\0') != std::string::npos)
      continue;
    g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
  }
  return g_variant_builder_end(&builder);
}

OSStatus readItem(SecKeychainItemRef item, ItemView* out) {
  *out = ItemView{};
  OSStatus status = KeltoKeychainItemGetId(item, &out->id);
  if (status != errSecSuccess) return status;
  UInt32 tags[] = {kSecLabelItemAttr, kSecServiceItemAttr, kSecAccountItemAttr, kSecCreationDateItemAttr,
                   kSecModDateItemAttr};
  UInt32 formats[] = {0, 0, 0, 0, 0};
  SecKeychainAttributeInfo info{5, tags, formats};
  // Tags and named attributes in one read: the label of one change never
  // comes with the attributes of another. A store that keeps no named
  // attributes hands out none: its items are of tags only.
  SecKeychainAttributeList* records = nullptr;
  NamedListOwner named;
  status = KeltoKeychainItemCopyAttributesNamedAndData(item, &info, &records, &named.list, nullptr, nullptr);
  if (status != errSecSuccess) return status;
  const std::string service = textOf(records->attr[1]);
  const std::string account = textOf(records->attr[2]);
  out->label = textOf(records->attr[0]);
  out->created = secondsOfDate(textOf(records->attr[3]));
  out->modified = secondsOfDate(textOf(records->attr[4]));
  SecKeychainItemFreeAttributesAndData(records, nullptr);
  for (UInt32 i = 0; i < named.list->count; ++i) {
    const KeltoNamedAttribute& a = named.list->attributes[i];
    std::string value(static_cast<const char*>(a.value), a.value == nullptr ? 0 : a.length);
    if (a.name == std::string_view(kContentTypeName)) {
      out->contentType = std::move(value);
      continue;
    }
    std::string name;
    if (clientNameOf(a.name, &name)) out->attributes[name] = std::move(value);
  }
  // An item a program of the library made: its tags stand for the attributes.
  if (!service.empty()) out->attributes.emplace(kServiceAttributeName, service);
  if (!account.empty()) out->attributes.emplace(kAccountAttributeName, account);
  if (out->contentType.empty()) out->contentType = kDefaultContentType;
  return errSecSuccess;
}

OSStatus readModified(SecKeychainItemRef item, std::uint64_t* modified) {
  UInt32 tags[] = {kSecModDateItemAttr};
  UInt32 formats[] = {0};
  SecKeychainAttributeInfo info{1, tags, formats};
  SecKeychainAttributeList* records = nullptr;
  OSStatus status = SecKeychainItemCopyAttributesAndData(item, &info, nullptr, &records, nullptr, nullptr);
  if (status != errSecSuccess) return status;
  *modified = secondsOfDate(textOf(records->attr[0]));
  SecKeychainItemFreeAttributesAndData(records, nullptr);
  return errSecSuccess;
}

OSStatus readSecret(SecKeychainItemRef item, SecureBytes* secret, std::string* contentType) {
  // The secret and its content type in one read: never the secret of one
  // change with the content type of another.
  NamedListOwner named;
  UInt32 length = 0;
  void* data = nullptr;
  OSStatus status = KeltoKeychainItemCopyAttributesNamedAndData(item, nullptr, nullptr, &named.list, &length, &data);
  if (status != errSecSuccess) return status;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  secret->assign(bytes, bytes + length);
  SecKeychainItemFreeAttributesAndData(nullptr, data);
  contentType->clear();
  for (UInt32 i = 0; i < named.list->count; ++i) {
    const KeltoNamedAttribute& a = named.list->attributes[i];
    if (a.name == std::string_view(kContentTypeName) && a.value != nullptr)
      contentType->assign(static_cast<const char*>(a.value), a.length);
  }
  // A D-Bus string is UTF-8 without a zero byte; another program of the
  // library may have stored any bytes there.
  if (contentType->empty() || contentType->size() > 255 ||
      !g_utf8_validate(contentType->data(), static_cast<gssize>(contentType->size()), nullptr))
    *contentType = kDefaultContentType;
  return errSecSuccess;
}

OSStatus createItem(SecKeychainRef keychain, const Attributes& attributes, const std::string& label,
                    std::span<const std::uint8_t> secret, const std::string& contentType, ItemRef* out) {
  std::vector<SecKeychainAttribute> tags = tagsFor(attributes);
  tags.push_back(attributeFromText(kSecLabelItemAttr, label));
  const SecKeychainAttributeList tagList = attributeListOf(tags);
  NamedList named;
  namedFor(attributes, contentType, &named);
  return KeltoKeychainItemCreateWithNamedAttributes(keychain, &tagList, named.view(),
                                                    static_cast<UInt32>(secret.size()), secret.data(), true,
                                                    out->out());
}

OSStatus writeSecret(SecKeychainItemRef item, std::span<const std::uint8_t> secret, const std::string& contentType) {
  return replaceItem(item, nullptr, secret, contentType);
}

OSStatus replaceItem(SecKeychainItemRef item, const std::string* label, std::span<const std::uint8_t> secret,
                     const std::string& contentType) {
  ItemView view;
  OSStatus status = readItem(item, &view);
  if (status != errSecSuccess) return status;
  std::vector<SecKeychainAttribute> tags;
  if (label != nullptr) tags.push_back(attributeFromText(kSecLabelItemAttr, *label));
  // The content type is a named attribute: written only when it changes.
  const std::string wanted = contentType.empty() ? kDefaultContentType : contentType;
  NamedList named;
  if (view.contentType != wanted) namedFor(view.attributes, wanted, &named);
  return writeItem(item, view.contentType != wanted ? &named : nullptr, tags, &secret);
}

OSStatus writeLabel(SecKeychainItemRef item, const std::string& label) {
  SecKeychainAttribute record = attributeFromText(kSecLabelItemAttr, label);
  const SecKeychainAttributeList list = attributeListOf(std::span(&record, 1));
  return SecKeychainItemModifyAttributesAndData(item, &list, 0, nullptr);
}

OSStatus writeAttributes(SecKeychainItemRef item, const Attributes& attributes) {
  ItemView view;
  OSStatus status = readItem(item, &view);
  if (status != errSecSuccess) return status;
  NamedList named;
  namedFor(attributes, view.contentType, &named);
  return writeItem(item, &named, tagsFor(attributes), nullptr);
}

OSStatus searchItems(SecKeychainRef keychain, const Attributes& match, std::vector<ItemRef>* out) {
  out->clear();
  // "service" and "username" are searched by their tags, which items of
  // every origin have; the rest by named attributes.
  std::vector<SecKeychainAttribute> tags;
  NamedList named;
  bool emptyTagAsked = false;
  for (const auto& [name, value] : match) {
    if (const SecKeychainAttrType tag = tagOfNamedAttribute(name); tag != 0) {
      tags.push_back(attributeFromText(tag, value));
      emptyTagAsked = emptyTagAsked || value.empty();
    } else {
      named.add(storedName(name), value);
    }
  }
  const SecKeychainAttributeList tagList = attributeListOf(tags);
  SecKeychainItemRef* items = nullptr;
  UInt32 count = 0;
  OSStatus status = KeltoKeychainSearchNamedAttributes(keychain, tags.empty() ? nullptr : &tagList,
                                                       named.names.empty() ? nullptr : named.view(), &items, &count);
  if (status != errSecSuccess) return status;
  out->reserve(count);
  for (UInt32 i = 0; i < count; ++i) out->emplace_back(static_cast<SecKeychainItemRef>(const_cast<void*>(CFRetain(items[i]))));
  KeltoKeychainItemFreeList(items, count);
  // An empty tag also stands for an attribute the item does not have: only
  // items that do have it, empty, match.
  if (emptyTagAsked) {
    std::vector<ItemRef> kept;
    for (auto& item : *out) {
      ItemView view;
      if (readItem(item.get(), &view) != errSecSuccess) continue;
      bool all = true;
      for (const auto& [name, value] : match) {
        auto found = view.attributes.find(name);
        all = all && found != view.attributes.end() && found->second == value;
      }
      if (all) kept.push_back(std::move(item));
    }
    *out = std::move(kept);
  }
  return errSecSuccess;
}

}  // namespace kelto::provider
