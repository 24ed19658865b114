// Listing the generic passwords of a service, or of attribute records.
#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeltoUtilitiesKeychain.h>

#include <limits>

using namespace kelto;

// Lists generic passwords by walking a keychain search to its end and wrapping the references it
// yields in items. The finders build an attribute list and run searchCore inside queue_->sync, the
// single-attribute form by way of the counted one. Null means that the input was refused or the
// search could not be created, while an empty list means that the walk yielded no items.
std::optional<KeltoUtilitiesKeychain::ItemList> KeltoUtilitiesKeychain::searchCore(
    const SecKeychainAttributeList* attributes) {
  SecKeychainSearchRef search = nullptr;
  OSStatus status = SecKeychainSearchCreateFromAttributes(keychainRef_, kSecGenericPasswordItemClass, attributes, &search);
  if (status != errSecSuccess || search == nullptr) {
    if (search != nullptr) CFRelease(search);
    return std::nullopt;
  }
  ItemList items;
  for (;;) {
    SecKeychainItemRef itemRef = nullptr;
    status = SecKeychainSearchCopyNext(search, &itemRef);
    if (status == errSecSuccess && itemRef != nullptr) {
      // A reference for which makeItem returns null is left out, and the walk goes on.
      if (auto item = makeItem(itemRef)) items.push_back(std::move(item));
    } else if (itemRef != nullptr) {
      CFRelease(itemRef);
    }
    // Any status but success ends the walk, and the items gathered so far are still returned.
    if (status != errSecSuccess) break;
  }
  CFRelease(search);
  return items;
}

std::optional<KeltoUtilitiesKeychain::ItemList> KeltoUtilitiesKeychain::findGenericPasswordsForService(
    std::string_view service) {
  // An empty service is refused here, before it can become a search condition, and an oversized
  // one would not fit the record's UInt32 length.
  if (service.empty() || service.size() > std::numeric_limits<UInt32>::max()) return std::nullopt;
  std::optional<ItemList> result;
  queue_->sync([&] {
    SecKeychainAttribute record = attributeFromText(kSecServiceItemAttr, service);
    SecKeychainAttributeList list{1, &record};
    result = searchCore(&list);
  });
  return result;
}

std::optional<KeltoUtilitiesKeychain::ItemList> KeltoUtilitiesKeychain::findGenericPasswordsMatchingAttributes(
    const SecKeychainAttribute* attributes, UInt32 count) {
  std::optional<ItemList> result;
  queue_->sync([&] {
    // Null records with a count stay so: the keychain answers errSecParam.
    SecKeychainAttributeList list = attributes == nullptr ? SecKeychainAttributeList{count, nullptr}
                                                          : attributeListOf(std::span(attributes, count));
    result = searchCore(&list);
  });
  return result;
}

std::optional<KeltoUtilitiesKeychain::ItemList> KeltoUtilitiesKeychain::findGenericPasswordsMatchingAttribute(
    SecKeychainAttribute attribute) {
  SecKeychainAttribute copy = attribute;
  // A pointer to a local is enough because the search has finished when this call returns.
  return findGenericPasswordsMatchingAttributes(&copy, 1);
}

std::optional<KeltoUtilitiesKeychain::ListedItems> KeltoUtilitiesKeychain::findGenericPasswordsWithAttributes(
    std::span<const SecKeychainAttribute> attributes, std::span<const SecKeychainAttrType> tags,
    std::span<const std::pair<std::string, Item::Bytes>> match) {
  constexpr std::size_t kMax = std::numeric_limits<UInt32>::max();
  if (attributes.size() > kMax || tags.size() > kMax || match.size() > kMax) return std::nullopt;
  for (const auto& [name, value] : match)
    if (value.size() > kMax) return std::nullopt;
  std::optional<ListedItems> result;
  queue_->sync([&] {
    const SecKeychainAttributeList list = attributeListOf(attributes);
    std::vector<UInt32> tagArray(tags.begin(), tags.end()), formats(tags.size(), 0);
    SecKeychainAttributeInfo info{static_cast<UInt32>(tags.size()), tagArray.data(), formats.data()};
    std::vector<KeltoNamedAttribute> pairs;
    pairs.reserve(match.size());
    for (const auto& [name, value] : match)
      pairs.push_back({name.c_str(), static_cast<UInt32>(value.size()), value.data()});
    const KeltoNamedAttributeList named{static_cast<UInt32>(pairs.size()), pairs.empty() ? nullptr : pairs.data()};
    SecKeychainSearchRef search = nullptr;
    if (KeltoKeychainSearchCreateWithAttributes(keychainRef_, &list, &named, &info, &search) != errSecSuccess ||
        search == nullptr) {
      if (search != nullptr) CFRelease(search);
      return;
    }
    ListedItems items;
    for (;;) {
      SecKeychainItemRef itemRef = nullptr;
      OSStatus itemStatus = errSecSuccess;
      SecKeychainAttributeList* values = nullptr;
      KeltoNamedAttributeList* named = nullptr;
      const OSStatus status = KeltoKeychainSearchCopyNextWithAttributes(search, &itemRef, &itemStatus, &values, &named);
      if (status != errSecSuccess) {
        if (itemRef != nullptr) CFRelease(itemRef);
        break;
      }
      ListedItem listed;
      listed.status = itemStatus;
      if (values != nullptr) {
        listed.values.reserve(values->count);
        for (UInt32 i = 0; i < values->count; ++i) {
          const auto* bytes = static_cast<const std::uint8_t*>(values->attr[i].data);
          listed.values.emplace_back(bytes, bytes + values->attr[i].length);
        }
        SecKeychainItemFreeAttributesAndData(values, nullptr);
      }
      if (named != nullptr) {
        listed.named.reserve(named->count);
        for (UInt32 i = 0; i < named->count; ++i) {
          const auto* bytes = static_cast<const std::uint8_t*>(named->attributes[i].value);
          listed.named.emplace_back(named->attributes[i].name, Item::Bytes(bytes, bytes + named->attributes[i].length));
        }
        KeltoNamedAttributeListFree(named);
      }
      // makeItem takes the reference over (and releases it).
      listed.item = makeItem(itemRef);
      if (listed.item) items.push_back(std::move(listed));
    }
    CFRelease(search);
    result = std::move(items);
  });
  return result;
}
