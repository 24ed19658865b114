// Helpers shared by the item tests: real items in a memory keychain, a view on
// the item's class field, and a witness that every keychain call of an item
// runs inside a task of the item's queue.
#pragma once

#include "tests/support/fake_keychain_services.h"

#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>
#include <KeltoUtilities/KeychainServices.h>
#include <KeltoUtilities/SerialQueue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A tag buffer: the tag's four bytes in host byte order.
inline Bytes tagBytes(SecKeychainAttrType tag) {
  Bytes buffer(4);
  std::memcpy(buffer.data(), &tag, 4);
  return buffer;
}

// An item that lets a test read the class field the keychain writes into.
class ProbeItem : public KeltoUtilitiesKeychainItem {
 public:
  using KeltoUtilitiesKeychainItem::KeltoUtilitiesKeychainItem;
  SecItemClass itemClass() const { return itemClass_; }
  SecKeychainItemRef itemRef() const { return itemRef_.load(); }
};

// Adds a generic password straight through keychain services; the caller owns
// the returned reference.
inline SecKeychainItemRef addRawItem(SecKeychainRef keychain, std::string_view service, std::string_view account,
                                     const Bytes& secret) {
  SecKeychainItemRef ref = nullptr;
  const OSStatus status = SecKeychainAddGenericPassword(
      keychain, static_cast<UInt32>(service.size()), service.data(), static_cast<UInt32>(account.size()),
      account.data(), static_cast<UInt32>(secret.size()), secret.data(), &ref);
  EXPECT_EQ(status, errSecSuccess);
  return ref;
}

// A new item object for a new keychain item, holding the only reference.
template <class Item = ProbeItem>
std::shared_ptr<Item> makeItem(SecKeychainRef keychain, std::string_view service, std::string_view account,
                               const Bytes& secret, std::shared_ptr<SerialQueue> queue = nullptr,
                               SecItemClass itemClass = kSecGenericPasswordItemClass) {
  SecKeychainItemRef ref = addRawItem(keychain, service, account, secret);
  auto item = std::make_shared<Item>(ref, itemClass, std::move(queue));
  CFRelease(ref);
  return item;
}

// A second item object for the keychain item of (service, account), found
// anew; null when there is none.
inline std::shared_ptr<ProbeItem> findItem(SecKeychainRef keychain, std::string_view service,
                                           std::string_view account) {
  SecKeychainItemRef ref = nullptr;
  if (SecKeychainFindGenericPassword(keychain, static_cast<UInt32>(service.size()), service.data(),
                                     static_cast<UInt32>(account.size()), account.data(), nullptr, nullptr,
                                     &ref) != errSecSuccess)
    return nullptr;
  auto item = std::make_shared<ProbeItem>(ref, kSecGenericPasswordItemClass, nullptr);
  CFRelease(ref);
  return item;
}

// Installed over the fake: passes every call on and counts the item calls
// (attribute reads and writes, content, frees, deletion) that arrive while the
// watched queue is not running a task on the calling thread.
class QueueWitness final : public platform::KeychainServicesWrapper {
 public:
  explicit QueueWitness(std::shared_ptr<SerialQueue> queue)
      : KeychainServicesWrapper(&platform::installedKeychainServices()), queue_(std::move(queue)) {
    platform::installKeychainServices(this);
  }
  ~QueueWitness() override { platform::installKeychainServices(target()); }
  QueueWitness(const QueueWitness&) = delete;
  QueueWitness& operator=(const QueueWitness&) = delete;

  int offQueue() const { return offQueue_.load(); }
  // Called with the secret's length after each content read that gave one,
  // before the item copies it (set it before the calls under test start).
  std::function<void(UInt32 length)> afterSecretRead;

  OSStatus itemCopyAttributesAndData(SecKeychainItemRef item, SecKeychainAttributeInfo* info, SecItemClass* c,
                                     SecKeychainAttributeList** l, UInt32* len, void** d) override {
    note();
    return target()->itemCopyAttributesAndData(item, info, c, l, len, d);
  }
  OSStatus itemFreeAttributesAndData(SecKeychainAttributeList* l, void* d) override {
    note();
    return target()->itemFreeAttributesAndData(l, d);
  }
  OSStatus itemModifyAttributesAndData(SecKeychainItemRef item, const SecKeychainAttributeList* l, UInt32 len,
                                       const void* d) override {
    note();
    return target()->itemModifyAttributesAndData(item, l, len, d);
  }
  OSStatus itemCopyContent(SecKeychainItemRef item, SecItemClass* c, SecKeychainAttributeList* l, UInt32* len,
                           void** d) override {
    note();
    const OSStatus status = target()->itemCopyContent(item, c, l, len, d);
    if (status == errSecSuccess && len != nullptr && d != nullptr && *d != nullptr && afterSecretRead)
      afterSecretRead(*len);
    return status;
  }
  OSStatus itemFreeContent(SecKeychainAttributeList* l, void* d) override {
    note();
    return target()->itemFreeContent(l, d);
  }
  OSStatus itemModifyContent(SecKeychainItemRef item, const SecKeychainAttributeList* l, UInt32 len,
                             const void* d) override {
    note();
    return target()->itemModifyContent(item, l, len, d);
  }
  OSStatus itemDelete(SecKeychainItemRef item) override {
    note();
    return target()->itemDelete(item);
  }

 private:
  void note() {
    if (!queue_->isCurrent()) ++offQueue_;
  }

  std::shared_ptr<SerialQueue> queue_;
  std::atomic<int> offQueue_{0};
};

}  // namespace kelto::testing
