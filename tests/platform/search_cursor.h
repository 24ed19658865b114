// The search-cursor cases, run over every store (tests/support/store_makers.h):
// which generic passwords a search matches, in which order its cursor reports
// them, and that a cursor keeps working while others add and delete items. The
// cases are in search_cursor_cases.cpp, among ${KELTO_STORE_SUITE_SOURCES};
// each store's program instantiates them with KELTO_INSTANTIATE_STORE_SUITES.
#pragma once

#include "tests/support/store_makers.h"

#include <KeltoUtilities/KeltoExtensions.h>
#include <KeltoUtilities/KeychainServices.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::testing::search_cursor {

// A keychain of the store under test, deleted at the end.
class Keychain {
 public:
  explicit Keychain(SecKeychainRef ref) : ref_(ref) {}
  ~Keychain() {
    if (ref_ == nullptr) return;
    SecKeychainDelete(ref_);
    CFRelease(ref_);
  }
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;
  SecKeychainRef ref() const { return ref_; }

 private:
  SecKeychainRef ref_;
};

inline SecKeychainAttribute record(SecKeychainAttrType tag, std::string_view value) {
  return attributeFromText(tag, value);
}

inline OSStatus add(SecKeychainRef keychain, std::string_view service, std::string_view account,
             SecKeychainItemRef* ref = nullptr) {
  return SecKeychainAddGenericPassword(keychain, static_cast<UInt32>(service.size()), service.data(),
                                       static_cast<UInt32>(account.size()), account.data(), 1, "p", ref);
}

// "service/account" of an item, or nullopt when the keychain refuses the item.
inline std::optional<std::string> nameOf(SecKeychainItemRef ref) {
  UInt32 tags[] = {kSecServiceItemAttr, kSecAccountItemAttr}, formats[] = {0, 0};
  SecKeychainAttributeInfo info{2, tags, formats};
  SecKeychainAttributeList* list = nullptr;
  if (SecKeychainItemCopyAttributesAndData(ref, &info, nullptr, &list, nullptr, nullptr) != errSecSuccess)
    return std::nullopt;
  auto text = [](const SecKeychainAttribute& a) {
    return a.data == nullptr ? std::string() : std::string(static_cast<const char*>(a.data), a.length);
  };
  std::string name = text(list->attr[0]) + "/" + text(list->attr[1]);
  SecKeychainItemFreeAttributesAndData(list, nullptr);
  return name;
}

// What a cursor reported: the names of the matches (nullopt for one the
// keychain refused by the time it was read) and how it ended.
struct Reported {
  std::vector<std::optional<std::string>> names;
  OSStatus end = errSecSuccess;
  bool nullItemWithSuccess = false;
};

// Drains a search, calling `between` with each match's name once it is read.
inline Reported drain(SecKeychainSearchRef search,
               const std::function<void(const std::optional<std::string>&)>& between = {}) {
  Reported out;
  for (;;) {
    SecKeychainItemRef ref = nullptr;
    OSStatus status = SecKeychainSearchCopyNext(search, &ref);
    if (status != errSecSuccess) {
      out.end = status;
      if (ref != nullptr) CFRelease(ref);
      return out;
    }
    if (ref == nullptr) {
      out.nullItemWithSuccess = true;
      continue;
    }
    out.names.push_back(nameOf(ref));
    CFRelease(ref);
    if (between) between(out.names.back());
  }
}

// The names of every match of a search, in the order reported.
inline std::vector<std::string> search(CFTypeRef keychain, std::vector<SecKeychainAttribute> records,
                                OSStatus* createStatus = nullptr) {
  SecKeychainAttributeList list{static_cast<UInt32>(records.size()), records.empty() ? nullptr : records.data()};
  SecKeychainSearchRef ref = nullptr;
  OSStatus status = SecKeychainSearchCreateFromAttributes(keychain, kSecGenericPasswordItemClass, &list, &ref);
  if (createStatus != nullptr) *createStatus = status;
  std::vector<std::string> names;
  if (status != errSecSuccess) {
    EXPECT_EQ(ref, nullptr);
    return names;
  }
  Reported reported = drain(ref);
  CFRelease(ref);
  EXPECT_FALSE(reported.nullItemWithSuccess);
  EXPECT_EQ(reported.end, errSecItemNotFound);
  for (const auto& n : reported.names) names.push_back(n.value_or("<refused>"));
  return names;
}

using Names = std::vector<std::string>;

}  // namespace kelto::testing::search_cursor

class SearchCursor : public ::testing::TestWithParam<kelto::testing::StoreMaker> {
 protected:
  void SetUp() override {
    if (GetParam().unavailable) {
      std::string why = GetParam().unavailable();
      if (!why.empty()) GTEST_SKIP() << GetParam().name << " store not available: " << why;
    }
    keychain_.emplace(GetParam().create(""));
    ASSERT_NE(keychain_->ref(), nullptr);
  }
  kelto::SecKeychainRef keychain() const { return keychain_->ref(); }

  std::optional<kelto::testing::search_cursor::Keychain> keychain_;
};
