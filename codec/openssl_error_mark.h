// OpenSslErrorMark: keeps OpenSSL's per-thread error queue as the caller left
// it. The codec never reports OpenSSL's errors, and an application that reads
// the queue after one of its own OpenSSL calls must not find ours there.
//
// Ownership: a scope guard; marks the queue when made, drops every error
// pushed after the mark when it ends (earlier entries stay).
// Threads: the error queue is per thread; make and end the guard on one thread.
#pragma once

namespace kelto::codec {

class OpenSslErrorMark {
 public:
  OpenSslErrorMark() noexcept;
  ~OpenSslErrorMark();
  OpenSslErrorMark(const OpenSslErrorMark&) = delete;
  OpenSslErrorMark& operator=(const OpenSslErrorMark&) = delete;
};

}  // namespace kelto::codec
