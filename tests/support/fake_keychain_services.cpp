#include "tests/support/fake_keychain_services.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace kelto::testing {

const char* callName(Call call) {
  switch (call) {
    case Call::FindGenericPassword: return "FindGenericPassword";
    case Call::AddGenericPassword: return "AddGenericPassword";
    case Call::SearchCreate: return "SearchCreate";
    case Call::SearchCopyNext: return "SearchCopyNext";
    case Call::CopyAttributesAndData: return "CopyAttributesAndData";
    case Call::FreeAttributesAndData: return "FreeAttributesAndData";
    case Call::ModifyAttributesAndData: return "ModifyAttributesAndData";
    case Call::CopyContent: return "CopyContent";
    case Call::FreeContent: return "FreeContent";
    case Call::ModifyContent: return "ModifyContent";
    case Call::Delete: return "Delete";
  }
  return "?";
}

namespace {
std::string bytes(const void* p, UInt32 n) {
  return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n);
}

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

FakeKeychainServices::FakeKeychainServices() : real_(&platform::platformServices()) {
  previous_ = platform::installKeychainServices(this);
}

FakeKeychainServices::~FakeKeychainServices() {
  platform::installKeychainServices(previous_ == real_ ? nullptr : previous_);
}

void FakeKeychainServices::failNext(Call call, OSStatus status, Answer answer, int nth) {
  std::lock_guard lock(mutex_);
  injections_[call].push_back({nth - 1, status, answer});
}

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
      if (i->remaining > 0) --i->remaining;
      ++i;
    }
  }
  return hit;
}

void FakeKeychainServices::record(CallRecord r) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(r));
}

void FakeKeychainServices::handedOut(CFTypeRef ref) {
  if (ref == nullptr) return;
  std::lock_guard lock(mutex_);
  ++outstanding_[ref];
}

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

int FakeKeychainServices::count(Call call) const { return static_cast<int>(calls(call).size()); }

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

long FakeKeychainServices::outstanding() const {
  std::lock_guard lock(mutex_);
  long total = 0;
  for (const auto& [ref, n] : outstanding_) total += n;
  return total;
}

long FakeKeychainServices::outstanding(CFTypeRef ref) const {
  std::lock_guard lock(mutex_);
  auto it = outstanding_.find(ref);
  return it == outstanding_.end() ? 0 : it->second;
}

CFTypeRef FakeKeychainServices::retain(CFTypeRef ref) {
  if (ref != nullptr) {
    std::lock_guard lock(mutex_);
    ++retains_;
    ++outstanding_[ref];
  }
  return real_->retain(ref);
}

void FakeKeychainServices::release(CFTypeRef ref) {
  if (ref != nullptr) {
    std::lock_guard lock(mutex_);
    ++releases_;
    --outstanding_[ref];
  }
  real_->release(ref);
}

CFIndex FakeKeychainServices::retainCount(CFTypeRef ref) { return real_->retainCount(ref); }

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
  auto injected = take(Call::FindGenericPassword);
  if (injected && injected->answer != Answer::RunThenRefuse) {
    if (itemRef) *itemRef = nullptr;
    r.status = injected->status;
  } else {
    r.status = real_->findGenericPassword(keychainOrArray, serviceNameLength, serviceName, accountNameLength,
                                          accountName, passwordLength, passwordData, itemRef);
    if (itemRef) handedOut(*itemRef);
    if (injected) r.status = injected->status;
  }
  record(r);
  return r.status;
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
  r.count = passwordLength;
  auto injected = take(Call::AddGenericPassword);
  if (injected && injected->answer != Answer::RunThenRefuse) {
    if (itemRef) *itemRef = nullptr;
    r.status = injected->status;
  } else {
    r.status = real_->addGenericPassword(keychain, serviceNameLength, serviceName, accountNameLength, accountName,
                                         passwordLength, passwordData, itemRef);
    if (itemRef) handedOut(*itemRef);
    if (injected) r.status = injected->status;
  }
  record(r);
  return r.status;
}

OSStatus FakeKeychainServices::searchCreateFromAttributes(CFTypeRef keychainOrArray, SecItemClass itemClass,
                                                          const SecKeychainAttributeList* attrList,
                                                          SecKeychainSearchRef* searchRef) {
  CallRecord r{Call::SearchCreate};
  r.keychain = keychainOrArray;
  r.itemClass = itemClass;
  recordList(r, attrList);
  auto injected = take(Call::SearchCreate);
  if (injected && injected->answer != Answer::RunThenRefuse) {
    if (searchRef) *searchRef = nullptr;
    r.status = injected->status;
  } else {
    r.status = real_->searchCreateFromAttributes(keychainOrArray, itemClass, attrList, searchRef);
    if (searchRef) handedOut(*searchRef);
    if (injected) r.status = injected->status;
  }
  record(r);
  return r.status;
}

OSStatus FakeKeychainServices::searchCopyNext(SecKeychainSearchRef searchRef, SecKeychainItemRef* itemRef) {
  CallRecord r{Call::SearchCopyNext};
  r.ref = searchRef;
  auto injected = take(Call::SearchCopyNext);
  if (injected && injected->answer != Answer::RunThenRefuse) {
    if (itemRef) *itemRef = nullptr;
    r.status = injected->status;
  } else {
    r.status = real_->searchCopyNext(searchRef, itemRef);
    if (itemRef) handedOut(*itemRef);
    if (injected) r.status = injected->status;
  }
  record(r);
  return r.status;
}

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
  auto injected = take(Call::CopyAttributesAndData);
  if (injected && injected->answer != Answer::RunThenRefuse) {
    if (attrList) *attrList = nullptr;
    r.status = injected->status;
  } else {
    r.status = real_->itemCopyAttributesAndData(itemRef, info, itemClass, attrList, length, outData);
    if (injected) r.status = injected->status;
  }
  record(r);
  return r.status;
}

OSStatus FakeKeychainServices::itemFreeAttributesAndData(SecKeychainAttributeList* attrList, void* data) {
  CallRecord r{Call::FreeAttributesAndData};
  r.listNull = attrList == nullptr;
  r.dataNull = data == nullptr;
  // A free always frees (the memory is gone either way); an injection only
  // changes what it answers.
  r.status = real_->itemFreeAttributesAndData(attrList, data);
  if (auto injected = take(Call::FreeAttributesAndData)) r.status = injected->status;
  record(r);
  return r.status;
}

OSStatus FakeKeychainServices::itemModifyAttributesAndData(SecKeychainItemRef itemRef,
                                                           const SecKeychainAttributeList* attrList, UInt32 length,
                                                           const void* data) {
  CallRecord r{Call::ModifyAttributesAndData};
  r.ref = itemRef;
  recordList(r, attrList);
  r.dataNull = data == nullptr;
  r.data = bytes(data, length);
  auto injected = take(Call::ModifyAttributesAndData);
  if (injected && injected->answer != Answer::RunThenRefuse) {
    r.status = injected->status;
  } else {
    r.status = real_->itemModifyAttributesAndData(itemRef, attrList, length, data);
    if (injected) r.status = injected->status;
  }
  record(r);
  return r.status;
}

OSStatus FakeKeychainServices::itemCopyContent(SecKeychainItemRef itemRef, SecItemClass* itemClass,
                                               SecKeychainAttributeList* attrList, UInt32* length, void** outData) {
  CallRecord r{Call::CopyContent};
  r.ref = itemRef;
  recordList(r, attrList);
  r.itemClassOutGiven = itemClass != nullptr;
  r.lengthOutGiven = length != nullptr;
  r.dataOutGiven = outData != nullptr;
  auto injected = take(Call::CopyContent);
  if (injected && injected->answer != Answer::RunThenRefuse) {
    if (outData) *outData = nullptr;
    r.status = injected->status;
  } else {
    r.status = real_->itemCopyContent(itemRef, itemClass, attrList, length, outData);
    if (injected) r.status = injected->status;
  }
  record(r);
  return r.status;
}

OSStatus FakeKeychainServices::itemFreeContent(SecKeychainAttributeList* attrList, void* data) {
  CallRecord r{Call::FreeContent};
  r.listNull = attrList == nullptr;
  r.dataNull = data == nullptr;
  r.status = real_->itemFreeContent(attrList, data);
  if (auto injected = take(Call::FreeContent)) r.status = injected->status;
  record(r);
  return r.status;
}

OSStatus FakeKeychainServices::itemModifyContent(SecKeychainItemRef itemRef, const SecKeychainAttributeList* attrList,
                                                 UInt32 length, const void* data) {
  CallRecord r{Call::ModifyContent};
  r.ref = itemRef;
  recordList(r, attrList);
  r.dataNull = data == nullptr;
  r.data = bytes(data, length);
  r.count = length;
  auto injected = take(Call::ModifyContent);
  if (injected && injected->answer != Answer::RunThenRefuse) {
    r.status = injected->status;
  } else {
    r.status = real_->itemModifyContent(itemRef, attrList, length, data);
    if (injected) r.status = injected->status;
  }
  record(r);
  return r.status;
}

OSStatus FakeKeychainServices::itemDelete(SecKeychainItemRef itemRef) {
  CallRecord r{Call::Delete};
  r.ref = itemRef;
  auto injected = take(Call::Delete);
  if (injected && injected->answer != Answer::RunThenRefuse) {
    r.status = injected->status;
  } else {
    r.status = real_->itemDelete(itemRef);
    if (injected) r.status = injected->status;
  }
  record(r);
  return r.status;
}

OSStatus FakeKeychainServices::itemCopyKeychain(SecKeychainItemRef itemRef, SecKeychainRef* keychainRef) {
  OSStatus status = real_->itemCopyKeychain(itemRef, keychainRef);
  if (keychainRef) handedOut(*keychainRef);
  return status;
}

// ---- MemoryKeychain ----

MemoryKeychain::MemoryKeychain(const std::string& password) {
  static std::atomic<int> counter{0};
  location_ = "memory:test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  if (SecKeychainCreate(location_.c_str(), static_cast<UInt32>(password.size()), password.data(), false, nullptr,
                        &ref_) != errSecSuccess)
    throw std::runtime_error("cannot create " + location_);
}

MemoryKeychain::~MemoryKeychain() {
  SecKeychainDelete(ref_);
  platform::platformServices().release(ref_);
}

}  // namespace kelto::testing
