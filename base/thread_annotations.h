// Clang thread-safety annotations (checked with -Wthread-safety); empty
// elsewhere. std::mutex carries no capability attribute in libstdc++, so
// lock-holding code uses kelto::base::Mutex / MutexLock below.
#pragma once

#include <mutex>

#if defined(__clang__)
// Each macro below expands through this one, so outside clang the annotations leave no trace in
// the code.
#define KELTO_TSA(x) __attribute__((x))
#else
#define KELTO_TSA(x)
#endif

#define CAPABILITY(x) KELTO_TSA(capability(x))
#define SCOPED_CAPABILITY KELTO_TSA(scoped_lockable)
#define GUARDED_BY(x) KELTO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) KELTO_TSA(pt_guarded_by(x))
#define REQUIRES(...) KELTO_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KELTO_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KELTO_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) KELTO_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KELTO_TSA(no_thread_safety_analysis)

namespace kelto::base {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  // This accessor carries no annotation, so locking through the returned std::mutex goes unseen by
  // the analysis.
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds the mutex from construction to the end of the scope, on early returns and exceptions too;
// a copy would unlock it twice, hence the deleted copies.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  // A reference only: the Mutex must outlive the lock.
  Mutex& m_;
};

}  // namespace kelto::base
