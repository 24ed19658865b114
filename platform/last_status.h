// The status of the last keychain-services call of each thread, with its message.
//
// Every exported call that decides an outcome (everything but the reference
// counting and the calls that free handed-out memory) records its status here
// when it returns, so a caller reads the reason for a failure right after the
// call, on the same thread, without asking the keychain again. A store that
// knows more about a failure (which item is damaged, and what of it) adds a
// detail while the call runs; the detail joins the status's message.
#pragma once

#include <KeltoUtilities/KeychainServices.h>

#include <string>
#include <string_view>
#include <utility>

namespace kelto::platform {

// Whether the exported call named `call` (its name in the seam's list) records
// its status: all but the reference counting and the frees.
constexpr bool decidesOutcome(std::string_view call) {
  return call != "retain" && call != "release" && call != "retainCount" && call != "itemFreeAttributesAndData" &&
         call != "itemFreeContent";
}

// Starts a deciding call on this thread: forgets the detail of the call before.
void beginDecidingCall();
// Records `status` as the last of this thread (with the detail noted since the
// call began, for a failure) and returns it.
OSStatus recordStatus(OSStatus status);
// Adds what a store knows about the failure of the call running on this thread
// (a short phrase, without the secret: "the secret of item 7 failed to
// authenticate"). The last detail noted wins.
void noteFailureDetail(std::string detail);

// Runs a deciding call and records what it answers.
template <class Call>
OSStatus decided(Call&& call) {
  beginDecidingCall();
  return recordStatus(std::forward<Call>(call)());
}

// The entry points' form: records the status only for a deciding call.
template <bool Decides, class Call>
decltype(auto) forwardCall(Call&& call) {
  if constexpr (Decides) {
    return decided(std::forward<Call>(call));
  } else {
    return std::forward<Call>(call)();
  }
}

}  // namespace kelto::platform
