// LocationRegistry: one store object per keychain location in the process,
// so every reference to the same keychain shares its lock state, its keys and
// its connection.
//
// Each store's factory keeps one registry (memory/, file/, secret_service/
// *_factory.cpp), keyed by the store's canonical form of a location. A
// registry either keeps its stores until they are forgotten (memory
// keychains, which live until deleted; Secret Service collections) or only
// while someone refers to them (file keychains: one nobody refers to is
// closed, and opening it again reads it anew).
//
// Ownership: the registry shares the stores it hands out (std::shared_ptr).
// Threads: every call may be made from any thread; `make` runs under the
// registry's lock, so two threads never make two stores for one location.
#pragma once

#include "base/thread_annotations.h"

#include <map>
#include <memory>
#include <string>

namespace kelto::platform {

template <class Store>
class LocationRegistry {
 public:
  enum class Keep { UntilForgotten, WhileReferenced };
  explicit LocationRegistry(Keep keep) : keep_(keep) {}

  // The store at `location`, made by `make()` when there is none.
  template <class Make>
  std::shared_ptr<Store> findOrMake(const std::string& location, Make make) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    std::shared_ptr<Store> store = findLocked(location);
    if (!store) {
      store = make();
      keepLocked(location, store);
    }
    forgetUnreferencedLocked();
    return store;
  }

  // A new store made by `make()`; null (and `make` not called) when one is
  // at the location already.
  template <class Make>
  std::shared_ptr<Store> addNew(const std::string& location, Make make) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    if (findLocked(location)) return nullptr;
    std::shared_ptr<Store> store = make();
    keepLocked(location, store);
    return store;
  }

  // Drops the location; false when the registry held no store there.
  bool forget(const std::string& location) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    auto it = slots_.find(location);
    if (it == slots_.end()) return false;
    const bool held = it->second.kept != nullptr || !it->second.referenced.expired();
    slots_.erase(it);
    return held;
  }

 private:
  struct Slot {
    std::shared_ptr<Store> kept;         // Keep::UntilForgotten
    std::weak_ptr<Store> referenced;     // Keep::WhileReferenced
  };

  std::shared_ptr<Store> findLocked(const std::string& location) REQUIRES(mutex_) {
    auto it = slots_.find(location);
    if (it == slots_.end()) return nullptr;
    return it->second.kept ? it->second.kept : it->second.referenced.lock();
  }
  void keepLocked(const std::string& location, const std::shared_ptr<Store>& store) REQUIRES(mutex_) {
    Slot& slot = slots_[location];
    if (keep_ == Keep::UntilForgotten)
      slot.kept = store;
    else
      slot.referenced = store;
  }
  // Forgets the locations of stores nobody refers to any more.
  void forgetUnreferencedLocked() REQUIRES(mutex_) {
    if (keep_ != Keep::WhileReferenced) return;
    for (auto it = slots_.begin(); it != slots_.end();)
      it = it->second.referenced.expired() ? slots_.erase(it) : std::next(it);
  }

  const Keep keep_;
  base::Mutex mutex_;
  std::map<std::string, Slot> slots_ GUARDED_BY(mutex_);
};

}  // namespace kelto::platform
