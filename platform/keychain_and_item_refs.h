// The objects behind keychain and item references.
//
// A keychain reference holds its store; an item reference holds its store and
// the item's id in it, so an item keeps its keychain's storage alive. Both are
// RefObjects (platform/refs.h): they start with a count of 1, owned by whoever
// the reference is handed to, and are deleted by the last CFRelease.
// Threads: the objects never change after they are made.
#pragma once

#include "platform/refs.h"
#include "platform/stores/keychain_store.h"

#include <memory>
#include <utility>

namespace kelto::platform {

struct KeychainObject final : RefObject {
  explicit KeychainObject(std::shared_ptr<KeychainStore> s) : RefObject(RefKind::Keychain), store(std::move(s)) {}
  std::shared_ptr<KeychainStore> store;
};

struct ItemObject final : RefObject {
  ItemObject(std::shared_ptr<KeychainStore> s, ItemId i) : RefObject(RefKind::Item), store(std::move(s)), id(i) {}
  std::shared_ptr<KeychainStore> store;
  const ItemId id;
};

inline SecKeychainRef newKeychainRef(std::shared_ptr<KeychainStore> store) {
  return reinterpret_cast<SecKeychainRef>(static_cast<RefObject*>(new KeychainObject(std::move(store))));
}
inline SecKeychainItemRef newItemRef(std::shared_ptr<KeychainStore> store, ItemId id) {
  return reinterpret_cast<SecKeychainItemRef>(static_cast<RefObject*>(new ItemObject(std::move(store), id)));
}
inline KeychainObject* asKeychain(CFTypeRef ref) { return refAs<KeychainObject>(ref, RefKind::Keychain); }
inline ItemObject* asItem(CFTypeRef ref) { return refAs<ItemObject>(ref, RefKind::Item); }

}  // namespace kelto::platform
