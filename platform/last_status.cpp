// The per-thread record of the last deciding keychain-services call.
#include "platform/last_status.h"

#include <KeltoUtilities/KeltoExtensions.h>

namespace kelto::platform {

namespace {

struct LastStatus {
  OSStatus status = errSecSuccess;
  std::string detail;   // noted by a store during the current call
  std::string message;  // what KeltoLastErrorMessage hands out
  bool messageReady = false;
};

LastStatus& lastStatus() {
  thread_local LastStatus last;
  return last;
}

}  // namespace

void beginDecidingCall() { lastStatus().detail.clear(); }

OSStatus recordStatus(OSStatus status) {
  LastStatus& last = lastStatus();
  last.status = status;
  if (status == errSecSuccess) last.detail.clear();
  last.messageReady = false;
  return status;
}

void noteFailureDetail(std::string detail) { lastStatus().detail = std::move(detail); }

}  // namespace kelto::platform

namespace kelto {

OSStatus KeltoLastStatus() { return platform::lastStatus().status; }

const char* KeltoLastErrorMessage() {
  platform::LastStatus& last = platform::lastStatus();
  if (!last.messageReady) {
    try {
      last.message = SecStatusMessage(last.status);
      if (!last.detail.empty()) last.message += " (" + last.detail + ")";
    } catch (...) {
      return SecStatusMessage(last.status);
    }
    last.messageReady = true;
  }
  return last.message.c_str();
}

}  // namespace kelto
