// The kelto_Password calls of <KeltoUtilities/keltoutilities.h>: a password
// stored under a set of attributes, looked up, cleared and searched by them.
// They are made of the named-attribute extensions and the item calls; no store
// sees them. "service" and "username" are also the tags svce and acct, the
// same mapping kelto-secret-service gives a Secret Service client
// (docs/secret-service-provider.md), so the items are the same to both.
#include "base/utf8.h"
#include "platform/handed_out_memory.h"
#include "platform/item_attributes.h"
#include "platform/last_status.h"

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>
#include <KeltoUtilities/keltoutilities.h>

#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::platform {
namespace {

using NamedView = NamedAttributes;

// These two names get special treatment throughout: readGiven turns them into tag records, queryOf
// keeps them out of the search by name, and viewOf restores them from an item's tags.
constexpr std::string_view kServiceName = "service";
constexpr std::string_view kAccountName = "username";
// An item may carry attributes with this prefix that the caller never gave; sameAttributes does
// not count them as a difference.
constexpr std::string_view kOwnPrefix = "kelto:";

// The cast relies on the layout assertions for named attributes in platform/c_api.cpp.
const KeltoNamedAttributeList* cxx(const kelto_NamedAttributeList* list) {
  return reinterpret_cast<const KeltoNamedAttributeList*>(list);
}

// Null gives empty bytes whatever the length says, so a null value and a value of length zero
// compare as equal later.
Bytes bytesOf(const void* data, UInt32 length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  return data == nullptr ? Bytes() : Bytes(bytes, bytes + length);
}
std::string textOf(const void* data, UInt32 length) {
  return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), length);
}

// References and handed-out blocks given back on every path.
struct ItemOwner {
  // Setting ref to null passes the reference on, since the destructor then releases nothing. list
  // does this once an item belongs to the listing.
  SecKeychainItemRef ref = nullptr;
  ~ItemOwner() {
    if (ref != nullptr) CFRelease(ref);
  }
};
struct SearchOwner {
  SecKeychainSearchRef ref = nullptr;
  ~SearchOwner() {
    if (ref != nullptr) CFRelease(ref);
  }
};
struct NamedOwner {
  KeltoNamedAttributeList* list = nullptr;
  ~NamedOwner() { KeltoNamedAttributeListFree(list); }
};
struct RecordsOwner {
  // Only the attribute list is freed, hence the null second argument: the search that fills it
  // delivers no password data.
  SecKeychainAttributeList* list = nullptr;
  ~RecordsOwner() {
    if (list != nullptr) SecKeychainItemFreeAttributesAndData(list, nullptr);
  }
};

// The attributes a caller gave, checked the way the stores check them (the
// extension calls check them again), with "service" and "username" as tag
// records for a search or an add. The records point into `attributes`.
struct Given {
  NamedView view;
  // The data pointers lead to the caller's values, not to the copies in view, so the caller's list
  // has to stay alive while these are used.
  std::vector<SecKeychainAttribute> tags;
};
// needOne guards the calls for which an empty set would be too broad: with no attributes, clear
// would have no condition to limit what it deletes. search passes false, so that an empty set
// lists everything. On failure out may be partly filled and must not be used.
OSStatus readGiven(const kelto_NamedAttributeList* attributes, bool needOne, Given* out) {
  if (attributes == nullptr || attributes->count == 0) return needOne ? errSecParam : errSecSuccess;
  if (attributes->attributes == nullptr) return errSecParam;
  for (UInt32 i = 0; i < attributes->count; ++i) {
    const kelto_NamedAttribute& a = attributes->attributes[i];
    if (a.name == nullptr || (a.value == nullptr && a.length != 0)) return errSecParam;
    // Measuring one byte past the limit tells a name of just the allowed length from a longer one
    // without reading on through an endless text. With a limit of 4, "abcd" gives 4 and passes,
    // while "abcdef" gives 5 and is refused.
    const std::size_t nameLength = ::strnlen(a.name, kMaxNamedAttributeName + 1);
    if (nameLength == 0 || nameLength > kMaxNamedAttributeName) return errSecParam;
    std::string name(a.name, nameLength);
    // A name given twice is refused, because emplace reports that the key is already there.
    if (!out->view.emplace(name, bytesOf(a.value, a.length)).second) return errSecParam;
    // The name stays in view as well as becoming a tag, since sameAttributes needs the full set.
    if (name == kServiceName || name == kAccountName)
      out->tags.push_back(SecKeychainAttribute{name == kServiceName ? kSecServiceItemAttr : kSecAccountItemAttr,
                                               a.length, const_cast<void*>(a.value)});
  }
  return errSecSuccess;
}

// A search of generic passwords by given attributes: "service" and "username"
// by their tags (which items of every origin have), the rest by name.
struct Query {
  // tags and match point into the Given, into named and into the caller's list. All of them must
  // outlive the search call and stay unchanged until then.
  SecKeychainAttributeList tags{};
  std::vector<KeltoNamedAttribute> named;
  KeltoNamedAttributeList match{};
};
// Call this only after readGiven succeeded, as names are read here without checks. Given service,
// username and url, the query has two tags and one named attribute, url.
void queryOf(const kelto_NamedAttributeList* attributes, Given* given, Query* out) {
  out->tags = SecKeychainAttributeList{static_cast<UInt32>(given->tags.size()),
                                       given->tags.empty() ? nullptr : given->tags.data()};
  for (UInt32 i = 0; attributes != nullptr && i < attributes->count; ++i) {
    const kelto_NamedAttribute& a = attributes->attributes[i];
    if (std::string_view(a.name) == kServiceName || std::string_view(a.name) == kAccountName) continue;
    out->named.push_back(KeltoNamedAttribute{a.name, a.length, a.value});
  }
  // match is set after the loop, since adding to the vector can move its storage and leave an
  // earlier pointer stale.
  out->match = KeltoNamedAttributeList{static_cast<UInt32>(out->named.size()),
                                       out->named.empty() ? nullptr : out->named.data()};
}

// What an item found shows a caller: its label and attributes.
constexpr UInt32 kReadTags[] = {kSecLabelItemAttr, kSecServiceItemAttr, kSecAccountItemAttr};
// One format for each tag in kReadTags; list passes the count 3 for both arrays, so the three
// places change together.
constexpr UInt32 kReadFormats[] = {0, 0, 0};

// Records are taken by position, so 1 and 2 must remain service and account in kReadTags, and the
// caller has to make sure there are three. Named attributes go in first and emplace does not
// overwrite, so a named "service" wins over the tag.
NamedView viewOf(const SecKeychainAttributeList& records, const KeltoNamedAttributeList* named) {
  NamedView view;
  for (UInt32 i = 0; named != nullptr && i < named->count; ++i)
    view.emplace(named->attributes[i].name, bytesOf(named->attributes[i].value, named->attributes[i].length));
  // An item a keychain program made: its tags stand for the attributes.
  Bytes service = bytesOf(records.attr[1].data, records.attr[1].length);
  Bytes account = bytesOf(records.attr[2].data, records.attr[2].length);
  // An empty tag is treated as absent and adds no attribute.
  if (!service.empty()) view.emplace(kServiceName, std::move(service));
  if (!account.empty()) view.emplace(kAccountName, std::move(account));
  return view;
}

// Whether the item's attributes are exactly the given ones, besides the
// library's own that the caller did not give.
bool sameAttributes(const NamedView& item, const NamedView& given) {
  // Finding an item is not enough to replace it, as it may have attributes beyond those asked for.
  // Given service=a, an item with service=a and kelto:x is the same, but one with service=a and
  // url=b is not.
  for (const auto& [name, value] : item) {
    auto it = given.find(name);
    if (it == given.end()) {
      if (!std::string_view(name).starts_with(kOwnPrefix)) return false;
    } else if (it->second != value) {
      return false;
    }
  }
  // The first loop sees only names the item has; this one catches a given name that the item
  // lacks.
  for (const auto& [name, value] : given)
    if (item.find(name) == item.end()) return false;
  return true;
}

// One item of a listing: the reference, the read status, the label and the
// attributes as the caller sees them.
struct Found {
  SecKeychainItemRef item = nullptr;  // owned by the listing
  OSStatus status = errSecSuccess;
  std::string label;
  NamedView view;
};
struct Listing {
  std::vector<Found> items;
  // Releases only what is still owned here: search sets item to null for the references it hands
  // out.
  ~Listing() {
    for (Found& f : items)
      if (f.item != nullptr) CFRelease(f.item);
  }
};

OSStatus list(CFTypeRef keychainOrArray, const kelto_NamedAttributeList* attributes, Given* given, Listing* out) {
  Query query;
  queryOf(attributes, given, &query);
  const SecKeychainAttributeInfo read{3, const_cast<UInt32*>(kReadTags), const_cast<UInt32*>(kReadFormats)};
  SearchOwner search;
  OSStatus status = KeltoKeychainSearchCreateWithAttributes(keychainOrArray, &query.tags, &query.match, &read,
                                                            &search.ref);
  if (status != errSecSuccess) return status;
  for (;;) {
    // The owners are made anew each round, so what one item brought is freed before the next is
    // read, and also on an early return.
    ItemOwner item;
    OSStatus itemStatus = errSecSuccess;
    RecordsOwner records;
    NamedOwner named;
    status = KeltoKeychainSearchCopyNextWithAttributes(search.ref, &item.ref, &itemStatus, &records.list, &named.list);
    // Running out of items is the normal end, and an empty listing is a success too.
    if (status == errSecItemNotFound) return errSecSuccess;
    if (status != errSecSuccess) return status;
    Found found;
    found.status = itemStatus;
    // The count is checked before the records are used by position, here and in viewOf.
    if (itemStatus == errSecSuccess && records.list != nullptr && records.list->count == 3) {
      found.label = textOf(records.list->attr[0].data, records.list->attr[0].length);
      found.view = viewOf(*records.list, named.list);
    } else if (itemStatus == errSecSuccess) {
      // An item that reads well but lacks the expected records stays in the listing with an error
      // status, so it is reported and not dropped.
      found.status = errSecDecode;
    }
    found.item = item.ref;
    // The listing now owns the reference; without this line the item would be released twice.
    item.ref = nullptr;
    out->items.push_back(std::move(found));
  }
}

OSStatus checkLabel(const char* label) {
  if (label != nullptr && !base::isValidUtf8(std::string_view(label))) return errSecParam;
  return errSecSuccess;
}

// With replace set, an item with the same attributes is changed in place. If there is none, or
// replace is not set, control falls through to creating a new one.
OSStatus store(SecKeychainRef keychain, const char* label, const kelto_NamedAttributeList* attributes,
               UInt32 passwordLength, const void* passwordData, bool replace, SecKeychainItemRef* itemRef) {
  if (itemRef != nullptr) *itemRef = nullptr;
  Given given;
  if (OSStatus status = readGiven(attributes, true, &given); status != errSecSuccess) return status;
  if (OSStatus status = checkLabel(label); status != errSecSuccess) return status;
  if (passwordData == nullptr && passwordLength != 0) return errSecParam;
  // This is a copy, so the label added below is stored with the item but does not become a
  // condition of the search in list.
  std::vector<SecKeychainAttribute> records = given.tags;
  if (label != nullptr)
    records.push_back(SecKeychainAttribute{kSecLabelItemAttr, static_cast<UInt32>(std::strlen(label)),
                                           const_cast<char*>(label)});
  const SecKeychainAttributeList tagList{static_cast<UInt32>(records.size()),
                                         records.empty() ? nullptr : records.data()};

  if (replace) {
    // Only this keychain's items are candidates: the default one when none is given.
    SecKeychainRef own = keychain;
    if (own == nullptr) {
      if (OSStatus status = SecKeychainCopyDefault(&own); status != errSecSuccess) return status;
    } else {
      // A given keychain is retained so that both branches end with one reference to release,
      // which KeychainOwner then does on every return.
      CFRetain(own);
    }
    struct KeychainOwner {
      SecKeychainRef ref;
      ~KeychainOwner() { CFRelease(ref); }
    } ownKeychain{own};
    Listing same;
    if (OSStatus status = list(own, attributes, &given, &same); status != errSecSuccess) return status;
    // Of several with these attributes the latest added is replaced, as
    // kelto-secret-service does for a client's CreateItem with replace.
    for (auto it = same.items.rbegin(); it != same.items.rend(); ++it) {
      // Items that could not be read are passed over, as their attributes are unknown.
      if (it->status != errSecSuccess || !sameAttributes(it->view, given.view)) continue;
      SecKeychainAttribute labelRecord{kSecLabelItemAttr, label == nullptr ? 0 : static_cast<UInt32>(std::strlen(label)),
                                       const_cast<char*>(label)};
      const SecKeychainAttributeList labelList{1, &labelRecord};
      // Without a label the list is null, so the item's present label is not part of the change.
      OSStatus status = SecKeychainItemModifyAttributesAndData(it->item, label == nullptr ? nullptr : &labelList,
                                                               passwordLength,
                                                               passwordLength == 0 ? "" : passwordData);
      if (status == errSecSuccess && itemRef != nullptr) {
        // The listing releases its reference on return, so the caller needs one of its own.
        CFRetain(it->item);
        *itemRef = it->item;
      }
      return status;
    }
  }
  return KeltoKeychainItemCreateWithNamedAttributes(keychain, &tagList, cxx(attributes), passwordLength,
                                                    passwordLength == 0 ? "" : passwordData, true, itemRef);
}

OSStatus lookup(CFTypeRef keychainOrArray, const kelto_NamedAttributeList* attributes, UInt32* passwordLength,
                void** passwordData, SecKeychainItemRef* itemRef) {
  if (passwordLength != nullptr) *passwordLength = 0;
  if (passwordData != nullptr) *passwordData = nullptr;
  if (itemRef != nullptr) *itemRef = nullptr;
  Given given;
  if (OSStatus status = readGiven(attributes, true, &given); status != errSecSuccess) return status;
  Query query;
  // The first item the search returns is the answer; others that match are ignored.
  queryOf(attributes, &given, &query);
  SecKeychainItemRef* items = nullptr;
  UInt32 count = 0;
  OSStatus status = KeltoKeychainSearchNamedAttributes(keychainOrArray, &query.tags, &query.match, &items, &count);
  if (status != errSecSuccess) return status;
  if (count == 0) return errSecItemNotFound;
  UInt32 length = 0;
  void* data = nullptr;
  // When neither password nor length is wanted the content is not read at all, so asking for the
  // reference alone needs no access to the secret.
  status = passwordData == nullptr && passwordLength == nullptr
               ? errSecSuccess
               : SecKeychainItemCopyContent(items[0], nullptr, nullptr, &length, &data);
  if (status == errSecSuccess) {
    if (passwordLength != nullptr) *passwordLength = length;
    if (passwordData != nullptr) {
      *passwordData = data;
    } else if (data != nullptr) {
      // Only the length was asked for, so the data has no owner and is freed here.
      SecKeychainItemFreeContent(nullptr, data);
    }
    if (itemRef != nullptr) {
      // Retained before the list of items is freed below, which would otherwise take the last
      // reference along.
      CFRetain(items[0]);
      *itemRef = items[0];
    }
  }
  KeltoKeychainItemFreeList(items, count);
  return status;
}

OSStatus clear(CFTypeRef keychainOrArray, const kelto_NamedAttributeList* attributes, UInt32* deletedCount) {
  if (deletedCount != nullptr) *deletedCount = 0;
  Given given;
  if (OSStatus status = readGiven(attributes, true, &given); status != errSecSuccess) return status;
  Query query;
  queryOf(attributes, &given, &query);
  SecKeychainItemRef* items = nullptr;
  UInt32 count = 0;
  OSStatus status = KeltoKeychainSearchNamedAttributes(keychainOrArray, &query.tags, &query.match, &items, &count);
  if (status != errSecSuccess) return status;
  if (count == 0) return errSecItemNotFound;
  UInt32 deleted = 0;
  // The first real failure ends the loop. If the second of three deletions fails, deletedCount is
  // 1 and that error is returned.
  for (UInt32 i = 0; i < count && status == errSecSuccess; ++i) {
    status = SecKeychainItemDelete(items[i]);
    // One deleted meanwhile by another program is as good as deleted here.
    if (status == errSecInvalidItemRef || status == errSecItemNotFound) {
      status = errSecSuccess;
    } else if (status == errSecSuccess) {
      ++deleted;
    }
  }
  KeltoKeychainItemFreeList(items, count);
  if (deletedCount != nullptr) *deletedCount = deleted;
  // Items were found but others deleted them all first, so the result is the same as finding none.
  if (status == errSecSuccess && deleted == 0) return errSecItemNotFound;
  return status;
}

// Also cleans up a half-built array in search, so fields not yet filled must be null.
void freeItems(kelto_PasswordItem* items, UInt32 count) {
  if (items == nullptr) return;
  for (UInt32 i = 0; i < count; ++i) {
    kelto_PasswordItem& p = items[i];
    if (p.item != nullptr) CFRelease(p.item);
    if (p.label != nullptr) freeBlock(p.label);
    KeltoNamedAttributeListFree(reinterpret_cast<KeltoNamedAttributeList*>(p.attributes));
    if (p.passwordData != nullptr) SecKeychainItemFreeContent(nullptr, p.passwordData);
  }
  freeBlock(items);
}

OSStatus search(CFTypeRef keychainOrArray, const kelto_NamedAttributeList* attributes, bool loadSecrets,
                kelto_PasswordItem** items, UInt32* count) {
  if (items == nullptr || count == nullptr) return errSecParam;
  *items = nullptr;
  *count = 0;
  Given given;
  if (OSStatus status = readGiven(attributes, false, &given); status != errSecSuccess) return status;
  Listing found;
  if (OSStatus status = list(keychainOrArray, attributes, &given, &found); status != errSecSuccess) return status;
  if (found.items.empty()) return errSecSuccess;
  auto* out = static_cast<kelto_PasswordItem*>(allocateBlock(found.items.size() * sizeof(kelto_PasswordItem)));
  if (out == nullptr) return errSecAllocate;
  // Zeroed at once so that freeItems can tell filled fields from empty ones at any point.
  std::memset(out, 0, found.items.size() * sizeof(kelto_PasswordItem));
  UInt32 made = 0;
  for (Found& f : found.items) {
    // made is raised before the entry is filled, so that a failure below also frees this entry.
    // The reference moves from the listing to the entry, and the listing still releases those not
    // reached.
    kelto_PasswordItem& p = out[made++];
    p.item = reinterpret_cast<kelto_SecKeychainItemRef>(f.item);
    f.item = nullptr;
    p.status = f.status;
    // An item that could not be read keeps its reference and status, with no label, attributes or
    // password.
    if (f.status != errSecSuccess) continue;
    OSStatus status = errSecSuccess;
    p.label = static_cast<char*>(
        copyToBlock(reinterpret_cast<const std::uint8_t*>(f.label.c_str()), f.label.size() + 1));
    if (p.label == nullptr) status = errSecAllocate;
    if (status == errSecSuccess)
      status = handOutNamed(f.view, reinterpret_cast<KeltoNamedAttributeList**>(&p.attributes));
    if (status == errSecAllocate) {
      freeItems(out, made);
      return errSecAllocate;
    }
    if (loadSecrets) {
      status = SecKeychainItemCopyContent(reinterpret_cast<SecKeychainItemRef>(p.item), nullptr, nullptr,
                                          &p.passwordLength, &p.passwordData);
      // A secret that cannot be read spoils its own entry only: the entry keeps its reference and
      // the error, and the search as a whole still succeeds.
      if (status != errSecSuccess) {
        // What could not be read is said, not handed out in part.
        if (p.label != nullptr) freeBlock(p.label);
        KeltoNamedAttributeListFree(reinterpret_cast<KeltoNamedAttributeList*>(p.attributes));
        p.label = nullptr;
        p.attributes = nullptr;
        p.passwordData = nullptr;
        p.passwordLength = 0;
        p.status = status;
      }
    }
  }
  *items = out;
  *count = made;
  return errSecSuccess;
}

}  // namespace
}  // namespace kelto::platform

extern "C" {

kelto_OSStatus kelto_PasswordStore(kelto_SecKeychainRef keychain, const char* label,
                                   const kelto_NamedAttributeList* attributes, kelto_UInt32 passwordLength,
                                   const void* passwordData, kelto_Boolean replace, kelto_SecKeychainItemRef* itemRef) {
  return kelto::platform::decided([&] {
    return kelto::platform::store(reinterpret_cast<kelto::SecKeychainRef>(keychain), label, attributes,
                                  passwordLength, passwordData, replace != 0,
                                  reinterpret_cast<kelto::SecKeychainItemRef*>(itemRef));
  });
}

kelto_OSStatus kelto_PasswordLookup(kelto_CFTypeRef keychainOrArray, const kelto_NamedAttributeList* attributes,
                                    kelto_UInt32* passwordLength, void** passwordData,
                                    kelto_SecKeychainItemRef* itemRef) {
  return kelto::platform::decided([&] {
    return kelto::platform::lookup(keychainOrArray, attributes, passwordLength, passwordData,
                                   reinterpret_cast<kelto::SecKeychainItemRef*>(itemRef));
  });
}

// For the data kelto_PasswordLookup returned. Passwords inside search results go with
// kelto_PasswordItemsFree instead, and freeing them here as well would free them twice.
void kelto_PasswordFree(void* passwordData) {
  if (passwordData != nullptr) kelto::SecKeychainItemFreeContent(nullptr, passwordData);
}

kelto_OSStatus kelto_PasswordClear(kelto_CFTypeRef keychainOrArray, const kelto_NamedAttributeList* attributes,
                                   kelto_UInt32* deletedCount) {
  return kelto::platform::decided(
      [&] { return kelto::platform::clear(keychainOrArray, attributes, deletedCount); });
}

kelto_OSStatus kelto_PasswordSearch(kelto_CFTypeRef keychainOrArray, const kelto_NamedAttributeList* attributes,
                                    kelto_Boolean loadSecrets, kelto_PasswordItem** items, kelto_UInt32* count) {
  return kelto::platform::decided(
      [&] { return kelto::platform::search(keychainOrArray, attributes, loadSecrets != 0, items, count); });
}

void kelto_PasswordItemsFree(kelto_PasswordItem* items, kelto_UInt32 count) {
  kelto::platform::freeItems(items, count);
}

}  // extern "C"
