// Picking the most recently modified (or added) item of a search. Composed of
// public operations only: one search, then timestamp reads through the items.
#include <KeltoUtilities/KeltoUtilitiesKeychain.h>

using namespace kelto;

namespace {
using Item = KeltoUtilitiesKeychainItem;
using Timestamp = std::optional<std::chrono::sys_seconds>;

// A missing timestamp is earlier than every present one and never later than
// anything.
bool later(const Timestamp& candidate, const Timestamp& pick) {
  if (!candidate) return false;
  if (!pick) return true;
  return *candidate > *pick;
}

std::shared_ptr<Item> mostRecent(const std::optional<KeltoUtilitiesKeychain::ItemList>& items,
                                 Timestamp (Item::*timestamp)()) {
  std::shared_ptr<Item> pick;
  if (!items) return pick;
  for (const auto& item : *items) {
    if (!pick) {
      pick = item;
      continue;
    }
    Timestamp pickTime = ((*pick).*timestamp)();
    Timestamp itemTime = ((*item).*timestamp)();
    if (later(itemTime, pickTime)) pick = item;
  }
  return pick;
}
}  // namespace

std::shared_ptr<Item> KeltoUtilitiesKeychain::findMostRecentlyModifiedGenericPasswordForService(
    std::string_view service) {
  return mostRecent(findGenericPasswordsForService(service), &Item::modificationDate);
}

std::shared_ptr<Item> KeltoUtilitiesKeychain::findMostRecentlyAddedGenericPasswordForService(
    std::string_view service) {
  return mostRecent(findGenericPasswordsForService(service), &Item::creationDate);
}

std::shared_ptr<Item> KeltoUtilitiesKeychain::findMostRecentlyModifiedGenericPasswordMatchingAttributes(
    const SecKeychainAttribute* attributes, UInt32 count) {
  return mostRecent(findGenericPasswordsMatchingAttributes(attributes, count), &Item::modificationDate);
}

std::shared_ptr<Item> KeltoUtilitiesKeychain::findMostRecentlyModifiedGenericPasswordMatchingAttribute(
    SecKeychainAttribute attribute) {
  SecKeychainAttribute copy = attribute;
  return findMostRecentlyModifiedGenericPasswordMatchingAttributes(&copy, 1);
}
