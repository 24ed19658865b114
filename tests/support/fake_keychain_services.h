// A test double of the keychain-services functions.
//
// Installed for the process while it lives. By default every call goes on to
// the real implementation (over memory keychains), so tests work with real
// items; on top of that it
//  - records what each call received (tags, lengths, bytes, references),
//  - counts references: handed out, retained, released — per reference, so a
//    test can check that each is released exactly once,
//  - answers the next (or the n-th next) call of a function with a chosen status,
//    with or without first letting the real call run (a Free that frees, then
//    fails; a search create that returns a reference with a refusal), or with
//    "success but no output" (status 0 and a null item).
#pragma once

#include "platform/keychain_services_seam.h"

#include <KeltoUtilities/KeychainServices.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelto::testing {

// The calls the double records and can make answer a chosen status: one line
// a call, the source of both the enum and the names.
#define KELTO_FAKE_CALLS(X)  \
  X(FindGenericPassword)     \
  X(AddGenericPassword)      \
  X(SearchCreate)            \
  X(SearchCopyNext)          \
  X(CopyAttributesAndData)   \
  X(FreeAttributesAndData)   \
  X(ModifyAttributesAndData) \
  X(CopyContent)             \
  X(FreeContent)             \
  X(ModifyContent)           \
  X(Delete)                  \
  X(SetGenericPassword)

enum class Call {
#define KELTO_FAKE_CALL_ENUMERATOR(name) name,
  KELTO_FAKE_CALLS(KELTO_FAKE_CALL_ENUMERATOR)
#undef KELTO_FAKE_CALL_ENUMERATOR
};

const char* callName(Call call);

// What a call received, as far as tests look at it.
struct CallRecord {
  Call call;
  CFTypeRef keychain = nullptr;   // the keychain argument
  CFTypeRef ref = nullptr;        // item or search argument
  bool serviceNull = true;        // find / add
  std::string service;            // exactly `length` bytes
  bool accountNull = true;
  std::string account;
  std::string data;               // secret written (add, modify content)
  bool dataNull = true;
  UInt32 count = 0;               // attribute count (info, lists)
  bool listNull = true;           // attribute list / info argument was null
  std::vector<UInt32> tags;       // tags of info / lists
  std::vector<std::string> values;  // values of lists written or matched
  bool itemClassOutGiven = false; // copy content: an item-class output was passed
  bool lengthOutGiven = false;
  bool dataOutGiven = false;
  SecItemClass itemClass = 0;     // search create
  OSStatus status = 0;            // what the caller got
};

enum class Answer {
  Refuse,            // do not run the real call; outputs stay null
  RunThenRefuse,     // run the real call, then answer the status
  SucceedEmpty,      // do not run the real call; status 0 with null outputs
};

class FakeKeychainServices final : public platform::KeychainServicesWrapper {
 public:
  FakeKeychainServices();   // installs itself
  ~FakeKeychainServices() override;  // puts the previous services back

  // The `nth` next call (1 = the very next) of `call` answers `status`.
  void failNext(Call call, OSStatus status, Answer answer = Answer::Refuse, int nth = 1);
  void succeedEmptyNext(Call call, int nth = 1) { failNext(call, errSecSuccess, Answer::SucceedEmpty, nth); }

  std::vector<CallRecord> calls() const;
  std::vector<CallRecord> calls(Call call) const;
  int count(Call call) const;
  void clearCalls();

  long retains() const;
  long releases() const;
  // References the double saw handed out (out parameters), plus retains, minus
  // releases: what is still held somewhere.
  long outstanding() const;
  // Of one reference.
  long outstanding(CFTypeRef ref) const;

  // The calls it records or counts; every other call goes on to target(), the
  // real implementation.
  CFTypeRef retain(CFTypeRef ref) override;
  void release(CFTypeRef ref) override;
  OSStatus findGenericPassword(CFTypeRef keychainOrArray, UInt32 serviceNameLength, const char* serviceName,
                               UInt32 accountNameLength, const char* accountName, UInt32* passwordLength,
                               void** passwordData, SecKeychainItemRef* itemRef) override;
  OSStatus addGenericPassword(SecKeychainRef keychain, UInt32 serviceNameLength, const char* serviceName,
                              UInt32 accountNameLength, const char* accountName, UInt32 passwordLength,
                              const void* passwordData, SecKeychainItemRef* itemRef) override;
  OSStatus searchCreateFromAttributes(CFTypeRef keychainOrArray, SecItemClass itemClass,
                                      const SecKeychainAttributeList* attrList,
                                      SecKeychainSearchRef* searchRef) override;
  OSStatus searchCopyNext(SecKeychainSearchRef searchRef, SecKeychainItemRef* itemRef) override;
  OSStatus itemCopyAttributesAndData(SecKeychainItemRef itemRef, SecKeychainAttributeInfo* info,
                                     SecItemClass* itemClass, SecKeychainAttributeList** attrList, UInt32* length,
                                     void** outData) override;
  OSStatus itemFreeAttributesAndData(SecKeychainAttributeList* attrList, void* data) override;
  OSStatus itemModifyAttributesAndData(SecKeychainItemRef itemRef, const SecKeychainAttributeList* attrList,
                                       UInt32 length, const void* data) override;
  OSStatus itemCopyContent(SecKeychainItemRef itemRef, SecItemClass* itemClass, SecKeychainAttributeList* attrList,
                           UInt32* length, void** outData) override;
  OSStatus itemFreeContent(SecKeychainAttributeList* attrList, void* data) override;
  OSStatus itemModifyContent(SecKeychainItemRef itemRef, const SecKeychainAttributeList* attrList, UInt32 length,
                             const void* data) override;
  OSStatus itemDelete(SecKeychainItemRef itemRef) override;
  OSStatus itemCopyKeychain(SecKeychainItemRef itemRef, SecKeychainRef* keychainRef) override;
  OSStatus setGenericPassword(SecKeychainRef keychain, UInt32 serviceNameLength, const char* serviceName,
                              UInt32 accountNameLength, const char* accountName, UInt32 passwordLength,
                              const void* passwordData, const SecKeychainAttributeList* attrList,
                              SecKeychainItemRef* itemRef) override;

 private:
  struct Injection {
    int remaining;  // calls to let pass before this one answers
    OSStatus status;
    Answer answer;
  };
  // What a call does with an injection: a Free always runs (the memory is gone
  // either way) and the injection only changes its answer; any other call is
  // refused without running unless the injection says RunThenRefuse.
  enum class Runs { UnlessRefused, Always };
  // Every recorded call goes through here: takes the call's injection, answers
  // it without running `real` (and leaves `output`, the one output a refused
  // call nulls, null) or runs `real` and then answers it; counts the reference
  // `real` handed out in `output` (an item or a search); records what the
  // caller got.
  template <class Real, class Out = std::nullptr_t>
  OSStatus intercept(CallRecord record, Runs runs, Real real, Out* output = nullptr);
  // The injection that applies to this call, if any (consumes it).
  std::optional<Injection> take(Call call);
  void record(CallRecord record);
  void handedOut(CFTypeRef ref);

  platform::KeychainServices* previous_;
  mutable std::mutex mutex_;
  std::map<Call, std::deque<Injection>> injections_;
  std::vector<CallRecord> calls_;
  std::map<CFTypeRef, long> outstanding_;
  long retains_ = 0;
  long releases_ = 0;
};

// A memory keychain of its own for one test (a unique "memory:" location),
// released and deleted at the end.
class MemoryKeychain {
 public:
  explicit MemoryKeychain(const std::string& password = "");
  ~MemoryKeychain();
  MemoryKeychain(const MemoryKeychain&) = delete;
  MemoryKeychain& operator=(const MemoryKeychain&) = delete;
  SecKeychainRef ref() const { return ref_; }
  const std::string& location() const { return location_; }

 private:
  std::string location_;
  SecKeychainRef ref_ = nullptr;
};

}  // namespace kelto::testing
