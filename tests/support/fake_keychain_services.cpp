/*
 * Stands between the code under test and the real keychain functions. Each recorded function
 * copies its arguments into a CallRecord, wraps the real call in a lambda and passes both to
 * intercept, which applies a waiting injection, counts a reference handed out and stores the
 * record. One mutex guards injections, records and counts; it is held only for the bookkeeping and
 * not while a real call runs, so calls from several threads can overlap. Doubles may nest if they
 * are destroyed in reverse order, since each puts back what it found.
 */
#include "tests/support/fake_keychain_services.h"

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <stdexcept>

namespace kelto::testing {

// The list macro expands to one case per call, so Call::Delete gives "Delete" and a new line in
// the list needs no change here.
const char* callName(Call call) {
  switch (call) {
#define KELTO_FAKE_CALL_NAME(name) \
  case Call::name:                 \
    return #name;
    KELTO_FAKE_CALLS(KELTO_FAKE_CALL_NAME)
#undef KELTO_FAKE_CALL_NAME
  }
  return "?";
}

namespace {
// Copies exactly n bytes, zero bytes included. A null pointer gives an empty string whatever n is,
// which is why the records keep separate null flags.
std::string bytes(const void* p, UInt32 n) {
  return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n);
}

// Keeps tags and values in step: entry i of both comes from attribute i. The count is taken as
// passed, so a list with count 2 and a null attr records 2 with no tags.
void recordList(CallRecord& r, const SecKeychainAttributeList* list) {
  r.listNull = list == nullptr;
  if (list == nullptr) return;
  r.count = list->count;
  for (UInt32 i = 0; list->attr != nullptr && i < list->count; ++i) {
    r.tags.push_back(list->attr[i].tag);
    r.values.push_back(bytes(list->attr[i].data, list->attr[i].length));
  }
}
}  // namespace

FakeKeychainServices::FakeKeychainServices() : KeychainServicesWrapper(&platform::platformServices()) {
  previous_ = platform::installKeychainServices(this);
}

FakeKeychainServices::~FakeKeychainServices() {
  // If the services found at construction were the real ones, null is installed instead of their
  // address.
  platform::installKeychainServices(previous_ == target() ? nullptr : previous_);
}

// Stores how many calls to let pass: nth 1 becomes 0 and nth 3 becomes 2, counted from now. nth
// must be at least 1. Several injections for one call can wait together.
void FakeKeychainServices::failNext(Call call, OSStatus status, Answer answer, int nth) {
  std::lock_guard lock(mutex_);
  injections_[call].push_back({nth - 1, status, answer});
}

// Uses up at most one injection per call and counts the others down. With nth 1 and nth 2 queued,
// the counters are 0 and 1: the first call takes the first and lowers the second to 0, ready for
// the next call.
std::optional<FakeKeychainServices::Injection> FakeKeychainServices::take(Call call) {
  std::lock_guard lock(mutex_);
  auto it = injections_.find(call);
  if (it == injections_.end()) return std::nullopt;
  std::optional<Injection> hit;
  for (auto i = it->second.begin(); i != it->second.end();) {
    if (i->remaining == 0 && !hit) {
      hit = *i;
      i = it->second.erase(i);
    } else {
      // A second injection that is also due stays at 0 and answers the next call; below 0 it would
      // never match.
      if (i->remaining > 0) --i->remaining;
      ++i;
    }
  }
  return hit;
}

// intercept records after the real call, so with several threads the order is that of completion.
void FakeKeychainServices::record(CallRecord r) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(r));
}

// Null is skipped, so a call that gave no reference adds nothing to the counts.
void FakeKeychainServices::handedOut(CFTypeRef ref) {
  if (ref == nullptr) return;
  std::lock_guard lock(mutex_);
  ++outstanding_[ref];
}

// Returns a copy, which the caller can walk while other threads go on recording.
std::vector<CallRecord> FakeKeychainServices::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<CallRecord> FakeKeychainServices::calls(Call call) const {
  std::lock_guard lock(mutex_);
  std::vector<CallRecord> out;
  for (const auto& r : calls_)
    if (r.call == call) out.push_back(r);
  return out;
}

// Takes no lock itself: calls(call) does, and the mutex is not recursive.
int FakeKeychainServices::count(Call call) const { return static_cast<int>(calls(call).size()); }

// Forgets the records only; waiting injections and reference counts stay.
void FakeKeychainServices::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

long FakeKeychainServices::retains() const {
  std::lock_guard lock(mutex_);
  return retains_;
}

long FakeKeychainServices::releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

// A plain sum, so one reference at +1 and another at -1 give 0; the overload for a single
// reference tells them apart.
long FakeKeychainServices::outstanding() const {
  std::lock_guard lock(mutex_);
  long total = 0;
  for (const auto& [ref, n] : outstanding_) total += n;
  return total;
}

// Gives 0 both for a reference never seen and for one whose count is balanced. Looking it up with
// find adds no entry.
long FakeKeychainServices::outstanding(CFTypeRef ref) const {
  std::lock_guard lock(mutex_);
  auto it = outstanding_.find(ref);
  return it == outstanding_.end() ? 0 : it->second;
}

// Calls real at most once and returns the status it records. For example, RunThenRefuse on a
// search create runs it, counts the new search, then replaces the status, so the caller holds a
// reference along with a refusal.
template <class Real, class Out>
OSStatus FakeKeychainServices::intercept(CallRecord r, Runs runs, Real real, Out* output) {
  // Only items and searches are given back with release. Attribute lists and data buffers have
  // their own free calls, so they are not counted.
  constexpr bool kHandsOutReference =
      std::is_same_v<Out, SecKeychainItemRef> || std::is_same_v<Out, SecKeychainSearchRef>;
  std::optional<Injection> injected;
  // Taken before the call because it decides whether real runs at all; for Runs::Always it only
  // changes the answer and is taken afterwards.
  if (runs == Runs::UnlessRefused) injected = take(r.call);
  if (runs == Runs::UnlessRefused && injected && injected->answer != Answer::RunThenRefuse) {
    // Calls without an output leave Out at its default and skip this. Only this one output is
    // nulled; lengths and other outputs keep what the caller had in them.
    if constexpr (!std::is_same_v<Out, std::nullptr_t>)
      if (output != nullptr) *output = nullptr;
  } else {
    r.status = real();
    if constexpr (kHandsOutReference)
      if (output != nullptr) handedOut(*output);
  }
  if (runs == Runs::Always) injected = take(r.call);
  if (injected) r.status = injected->status;
  record(r);
  return r.status;
}

CFTypeRef FakeKeychainServices::retain(CFTypeRef ref) {
  if (ref != nullptr) {
    std::lock_guard lock(mutex_);
    ++retains_;
    ++outstanding_[ref];
  }
  return target()->retain(ref);
}

// Counts while the reference still exists: once the real release returns, its address may already
// belong to another object, and the counts are kept by address.
void FakeKeychainServices::release(CFTypeRef ref) {
  if (ref != nullptr) {
    std::lock_guard lock(mutex_);
    ++releases_;
    --outstanding_[ref];
  }
  target()->release(ref);
}

// Records whether the length and data outputs were passed, not what came back in them. A refusal
// nulls the item only.
OSStatus FakeKeychainServices::findGenericPassword(CFTypeRef keychainOrArray, UInt32 serviceNameLength,
                                                   const char* serviceName, UInt32 accountNameLength,
                                                   const char* accountName, UInt32* passwordLength,
                                                   void** passwordData, SecKeychainItemRef* itemRef) {
  CallRecord r{Call::FindGenericPassword};
  r.keychain = keychainOrArray;
  r.serviceNull = serviceName == nullptr;
  r.service = bytes(serviceName, serviceNameLength);
  r.accountNull = accountName == nullptr;
  r.account = bytes(accountName, accountNameLength);
  r.lengthOutGiven = passwordLength != nullptr;
  r.dataOutGiven = passwordData != nullptr;
  // Captures by reference, which holds because intercept runs it before this function returns.
  auto real = [&] {
    return target()->findGenericPassword(keychainOrArray, serviceNameLength, serviceName, accountNameLength,
                                         accountName, passwordLength, passwordData, itemRef);
  };
  return intercept(std::move(r), Runs::UnlessRefused, real, itemRef);
}

OSStatus FakeKeychainServices::addGenericPassword(SecKeychainRef keychain, UInt32 serviceNameLength,
                                                  const char* serviceName, UInt32 accountNameLength,
                                                  const char* accountName, UInt32 passwordLength,
                                                  const void* passwordData, SecKeychainItemRef* itemRef) {
  CallRecord r{Call::AddGenericPassword};
  r.keychain = keychain;
  r.serviceNull = serviceName == nullptr;
  r.service = bytes(serviceName, serviceNameLength);
  r.accountNull = accountName == nullptr;
  r.account = bytes(accountName, accountNameLength);
  r.dataNull = passwordData == nullptr;
  r.data = bytes(passwordData, passwordLength);
  // The secret's length as passed, not an attribute count. A null secret with length 5 records
  // dataNull, empty data and count 5.
  r.count = passwordLength;
  auto real = [&] {
    return target()->addGenericPassword(keychain, serviceNameLength, serviceName, accountNameLength, accountName,
                                        passwordLength, passwordData, itemRef);
  };
  return intercept(std::move(r), Runs::UnlessRefused, real, itemRef);
}

OSStatus FakeKeychainServices::searchCreateFromAttributes(CFTypeRef keychainOrArray, SecItemClass itemClass,
                                                          const SecKeychainAttributeList* attrList,
                                                          SecKeychainSearchRef* searchRef) {
  CallRecord r{Call::SearchCreate};
  r.keychain = keychainOrArray;
  r.itemClass = itemClass;
  recordList(r, attrList);
  auto real = [&] { return target()->searchCreateFromAttributes(keychainOrArray, itemClass, attrList, searchRef); };
  return intercept(std::move(r), Runs::UnlessRefused, real, searchRef);
}

// The call that reports the end is recorded too: a listing of two items run to its end leaves
// three records, two of which handed out an item.
OSStatus FakeKeychainServices::searchCopyNext(SecKeychainSearchRef searchRef, SecKeychainItemRef* itemRef) {
  CallRecord r{Call::SearchCopyNext};
  r.ref = searchRef;
  auto real = [&] { return target()->searchCopyNext(searchRef, itemRef); };
  return intercept(std::move(r), Runs::UnlessRefused, real, itemRef);
}

// The info names only the tags wanted, so tags are recorded without values. A refusal nulls the
// attribute list.
OSStatus FakeKeychainServices::itemCopyAttributesAndData(SecKeychainItemRef itemRef, SecKeychainAttributeInfo* info,
                                                         SecItemClass* itemClass,
                                                         SecKeychainAttributeList** attrList, UInt32* length,
                                                         void** outData) {
  CallRecord r{Call::CopyAttributesAndData};
  r.ref = itemRef;
  r.listNull = info == nullptr;
  if (info != nullptr) {
    r.count = info->count;
    for (UInt32 i = 0; info->tag != nullptr && i < info->count; ++i) r.tags.push_back(info->tag[i]);
  }
  r.itemClassOutGiven = itemClass != nullptr;
  r.lengthOutGiven = length != nullptr;
  r.dataOutGiven = outData != nullptr;
  auto real = [&] { return target()->itemCopyAttributesAndData(itemRef, info, itemClass, attrList, length, outData); };
  return intercept(std::move(r), Runs::UnlessRefused, real, attrList);
}

// Passes no output, as there is nothing to null or count. An injected status reaches the caller
// after the memory has been freed.
OSStatus FakeKeychainServices::itemFreeAttributesAndData(SecKeychainAttributeList* attrList, void* data) {
  CallRecord r{Call::FreeAttributesAndData};
  r.listNull = attrList == nullptr;
  r.dataNull = data == nullptr;
  auto real = [&] { return target()->itemFreeAttributesAndData(attrList, data); };
  return intercept(std::move(r), Runs::Always, real);
}

OSStatus FakeKeychainServices::itemModifyAttributesAndData(SecKeychainItemRef itemRef,
                                                           const SecKeychainAttributeList* attrList, UInt32 length,
                                                           const void* data) {
  CallRecord r{Call::ModifyAttributesAndData};
  r.ref = itemRef;
  recordList(r, attrList);
  r.dataNull = data == nullptr;
  r.data = bytes(data, length);
  auto real = [&] { return target()->itemModifyAttributesAndData(itemRef, attrList, length, data); };
  return intercept(std::move(r), Runs::UnlessRefused, real);
}

// The list belongs to the caller and is recorded before the real call fills it, so the tags show
// what was asked for. A refusal nulls the data pointer.
OSStatus FakeKeychainServices::itemCopyContent(SecKeychainItemRef itemRef, SecItemClass* itemClass,
                                               SecKeychainAttributeList* attrList, UInt32* length, void** outData) {
  CallRecord r{Call::CopyContent};
  r.ref = itemRef;
  recordList(r, attrList);
  r.itemClassOutGiven = itemClass != nullptr;
  r.lengthOutGiven = length != nullptr;
  r.dataOutGiven = outData != nullptr;
  auto real = [&] { return target()->itemCopyContent(itemRef, itemClass, attrList, length, outData); };
  return intercept(std::move(r), Runs::UnlessRefused, real, outData);
}

OSStatus FakeKeychainServices::itemFreeContent(SecKeychainAttributeList* attrList, void* data) {
  CallRecord r{Call::FreeContent};
  r.listNull = attrList == nullptr;
  r.dataNull = data == nullptr;
  auto real = [&] { return target()->itemFreeContent(attrList, data); };
  return intercept(std::move(r), Runs::Always, real);
}

OSStatus FakeKeychainServices::itemModifyContent(SecKeychainItemRef itemRef, const SecKeychainAttributeList* attrList,
                                                 UInt32 length, const void* data) {
  CallRecord r{Call::ModifyContent};
  r.ref = itemRef;
  recordList(r, attrList);
  r.dataNull = data == nullptr;
  r.data = bytes(data, length);
  // Replaces the attribute count recordList has set with the secret's length; the number of
  // attributes can still be read from tags.
  r.count = length;
  auto real = [&] { return target()->itemModifyContent(itemRef, attrList, length, data); };
  return intercept(std::move(r), Runs::UnlessRefused, real);
}

// Leaves the reference counts alone: deleting an item does not release the caller's reference to
// it.
OSStatus FakeKeychainServices::itemDelete(SecKeychainItemRef itemRef) {
  CallRecord r{Call::Delete};
  r.ref = itemRef;
  auto real = [&] { return target()->itemDelete(itemRef); };
  return intercept(std::move(r), Runs::UnlessRefused, real);
}

// Unlike addGenericPassword, count is the number of attributes here, and stays 0 for a null list.
OSStatus FakeKeychainServices::setGenericPassword(SecKeychainRef keychain, UInt32 serviceNameLength,
                                                  const char* serviceName, UInt32 accountNameLength,
                                                  const char* accountName, UInt32 passwordLength,
                                                  const void* passwordData, const SecKeychainAttributeList* attrList,
                                                  SecKeychainItemRef* itemRef) {
  CallRecord r{Call::SetGenericPassword};
  r.keychain = keychain;
  r.serviceNull = serviceName == nullptr;
  r.service = bytes(serviceName, serviceNameLength);
  r.accountNull = accountName == nullptr;
  r.account = bytes(accountName, accountNameLength);
  recordList(r, attrList);
  r.dataNull = passwordData == nullptr;
  r.data = bytes(passwordData, passwordLength);
  auto real = [&] {
    return target()->setGenericPassword(keychain, serviceNameLength, serviceName, accountNameLength, accountName,
                                        passwordLength, passwordData, attrList, itemRef);
  };
  return intercept(std::move(r), Runs::UnlessRefused, real, itemRef);
}

// Has no entry in Call, so it is neither recorded nor open to injection. The keychain is counted
// all the same, so that its later release balances.
OSStatus FakeKeychainServices::itemCopyKeychain(SecKeychainItemRef itemRef, SecKeychainRef* keychainRef) {
  OSStatus status = target()->itemCopyKeychain(itemRef, keychainRef);
  if (keychainRef) handedOut(*keychainRef);
  return status;
}

// ---- MemoryKeychain ----

MemoryKeychain::MemoryKeychain(const std::string& password) {
  // The process id keeps parallel test processes apart and the atomic counter keeps keychains
  // within one process apart: process 4321 makes "memory:test-4321-0", then "memory:test-4321-1".
  static std::atomic<int> counter{0};
  location_ = "memory:test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // A failure throws from the constructor, so the destructor does not run and no keychain is
  // deleted.
  if (SecKeychainCreate(location_.c_str(), static_cast<UInt32>(password.size()), password.data(), false, nullptr,
                        &ref_) != errSecSuccess)
    throw std::runtime_error("cannot create " + location_);
}

// Deletes first, since that needs the reference. The release goes straight to the platform's
// services, past any installed double, and so does not show in its counts.
MemoryKeychain::~MemoryKeychain() {
  SecKeychainDelete(ref_);
  platform::platformServices().release(ref_);
}

}  // namespace kelto::testing
