// The provider's writes and reads of an item
// (tools/kelto-secret-service/mapping.cpp), in process on a memory keychain:
// with the keychain calls' test double, a write that fails at any of its
// changes leaves the item as it was, and one that succeeds leaves all it
// wrote; against a writer thread, every read shows one state of the item.
#include "platform/keychain_and_item_refs.h"
#include "tests/support/fake_keychain_services.h"
#include "tools/kelto-secret-service/mapping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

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

// Readers against one writer: `read` answers whether what it read is a
// state the item had (false: a torn read). Each reader reads until the
// writer has made its changes; the counts go to the test's output.
struct Race {
  int reads = 0;
  int torn = 0;
};

Race race(int changes, const std::function<void(int)>& write, const std::function<bool()>& read) {
  constexpr int kReaders = 3;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&] {
      // At least one read each, also when the writer is done first.
      do {
        if (!read()) torn.fetch_add(1);
        reads.fetch_add(1);
      } while (!done.load());
    });
  for (int n = 1; n <= changes; ++n) write(n);
  done.store(true);
  for (auto& reader : readers) reader.join();
  return {reads.load(), torn.load()};
}

int number(std::string_view text) { return std::atoi(std::string(text).c_str()); }

// Label and attributes move in one change of the item (the store's own
// write: the provider has none that changes both at once); a read of the
// item shows both of that change, never the label of one with the
// attributes of the next.
TEST(ProviderReads, AnItemIsReadAsOneState) {
  MemoryKeychain keychain;
  ItemRef item;
  ASSERT_EQ(createItem(keychain.ref(), {{"service", "example.org"}, {"generation", "0"}}, "0", bytes("s"),
                       "text/plain", &item),
            errSecSuccess);
  auto* object = platform::asItem(item.get());
  ASSERT_NE(object, nullptr);
  const auto text = [](const std::string& t) { return platform::Bytes(t.begin(), t.end()); };
  std::atomic<bool> failed{false};
  const Race seen = race(
      20000,
      [&](int n) {
        const std::string value = std::to_string(n);
        const platform::NamedAttributes named = {
            {"service", text("example.org")}, {"generation", text(value)}, {"kelto:content-type", text("text/plain")}};
        if (object->store->setNamedAttributes(object->id, named, {{kSecLabelItemAttr, text(value)}}) != errSecSuccess)
          failed.store(true);
      },
      [&] {
        ItemView view;
        if (readItem(item.get(), &view) != errSecSuccess) {
          failed.store(true);
          return true;
        }
        return view.label == view.attributes["generation"] && view.attributes["service"] == "example.org";
      });
  EXPECT_FALSE(failed.load());
  std::cout << "item reads: " << seen.reads << ", torn: " << seen.torn << '\n';
  EXPECT_GT(seen.reads, 0);
  EXPECT_EQ(seen.torn, 0) << "of " << seen.reads << " reads";
}

// The provider's SetSecret writes the content type and then the secret:
// every state the item has holds a secret of one version and the content
// type of that version or the next. A read (GetSecret, GetSecrets) shows one
// of those states, never a secret with a content type two versions apart.
TEST(ProviderReads, ASecretIsReadWithItsContentType) {
  MemoryKeychain keychain;
  ItemRef item;
  ASSERT_EQ(createItem(keychain.ref(), {{"service", "example.org"}}, "label", bytes("0"), "text/v0", &item),
            errSecSuccess);
  std::atomic<bool> failed{false};
  const Race seen = race(
      20000,
      [&](int n) {
        const std::string value = std::to_string(n);
        if (writeSecret(item.get(), bytes(value), "text/v" + value) != errSecSuccess) failed.store(true);
      },
      [&] {
        SecureBytes secret;
        std::string type;
        if (readSecret(item.get(), &secret, &type) != errSecSuccess || !type.starts_with("text/v")) {
          failed.store(true);
          return true;
        }
        const int version = number(std::string(secret.begin(), secret.end()));
        const int typeVersion = number(std::string_view(type).substr(6));
        return typeVersion == version || typeVersion == version + 1;
      });
  EXPECT_FALSE(failed.load());
  std::cout << "secret reads: " << seen.reads << ", torn: " << seen.torn << '\n';
  EXPECT_GT(seen.reads, 0);
  EXPECT_EQ(seen.torn, 0) << "of " << seen.reads << " reads";
}

}  // namespace
