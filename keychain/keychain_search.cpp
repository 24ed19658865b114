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
