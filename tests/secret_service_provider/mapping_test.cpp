// The provider's writes of an item (tools/kelto-secret-service/mapping.cpp),
// in process on a memory keychain with the keychain calls' test double: a
// write that fails at any of its changes leaves the item as it was, and one
// that succeeds leaves all it wrote.
#include "tests/support/fake_keychain_services.h"
#include "tools/kelto-secret-service/mapping.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace kelto;
using namespace kelto::testing;
using namespace kelto::provider;

namespace {

struct Seen {
  std::string label;
  Attributes attributes;
  std::string contentType;
  std::string secret;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{label " << s.label << ", type " << s.contentType << ", secret " << s.secret << ", attributes";
  for (const auto& [name, value] : s.attributes) *os << ' ' << name << '=' << value;
  *os << '}';
}

Seen seen(SecKeychainItemRef item) {
  Seen out;
  ItemView view;
  EXPECT_EQ(readItem(item, &view), errSecSuccess);
  SecureBytes secret;
  std::string type;
  EXPECT_EQ(readSecret(item, &secret, &type), errSecSuccess);
  out.label = view.label;
  out.attributes = view.attributes;
  out.contentType = view.contentType;
  out.secret.assign(secret.begin(), secret.end());
  return out;
}

std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const std::string kNewSecret = "new secret";
const std::string kNewLabel = "new label";

struct Write {
  const char* name;
  std::function<OSStatus(SecKeychainItemRef)> write;
  Seen after;  // what the item shows when the write succeeds
};

const Attributes kOld = {{"service", "example.org"}, {"username", "alice"}, {"application", "mail"}};
const Seen kBefore = {"old label", kOld, "text/plain", "old secret"};

TEST(ProviderWrites, EachFailedChangeLeavesTheItemAsItWas) {
  const Attributes moved = {{"service", "example.net"}, {"username", "bob"}, {"application", "web"}};
  const Write writes[] = {
      {"replace with the same content type",
       [](SecKeychainItemRef item) { return replaceItem(item, &kNewLabel, bytes(kNewSecret), "text/plain"); },
       {kNewLabel, kOld, "text/plain", kNewSecret}},
      {"replace with another content type",
       [](SecKeychainItemRef item) { return replaceItem(item, &kNewLabel, bytes(kNewSecret), "application/json"); },
       {kNewLabel, kOld, "application/json", kNewSecret}},
      {"secret with another content type",
       [](SecKeychainItemRef item) { return writeSecret(item, bytes(kNewSecret), "application/json"); },
       {"old label", kOld, "application/json", kNewSecret}},
      {"attributes, service and username among them",
       [&](SecKeychainItemRef item) { return writeAttributes(item, moved); },
       {"old label", moved, "text/plain", "old secret"}},
  };
  for (const Write& w : writes) {
    // Refuse the first, second, ... change of the item's tags and secret
    // until the write makes no more of them.
    bool succeeded = false;
    for (int nth = 1; nth <= 3 && !succeeded; ++nth) {
      SCOPED_TRACE(std::string(w.name) + ", change " + std::to_string(nth) + " refused");
      MemoryKeychain keychain;
      ItemRef item;
      ASSERT_EQ(createItem(keychain.ref(), kBefore.attributes, kBefore.label, bytes(kBefore.secret),
                           kBefore.contentType, &item),
                errSecSuccess);
      ASSERT_EQ(seen(item.get()), kBefore);
      FakeKeychainServices fake;
      fake.failNext(kelto::testing::Call::ModifyAttributesAndData, errSecIO, Answer::Refuse, nth);
      const OSStatus status = w.write(item.get());
      if (status == errSecSuccess) {
        succeeded = true;
        EXPECT_EQ(seen(item.get()), w.after);
      } else {
        EXPECT_EQ(status, errSecIO);
        EXPECT_EQ(seen(item.get()), kBefore);
      }
    }
    EXPECT_TRUE(succeeded) << w.name;
  }
}

}  // namespace
