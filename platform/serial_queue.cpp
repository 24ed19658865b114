// A FIFO ticket lock: each sync() draws a ticket and runs its task once the
// queue serves that ticket, so tasks never overlap and start in arrival order.
// A thread-local list of the queues whose task the thread is running catches a
// sync() onto a queue from inside its own task.
#include <KeltoUtilities/SerialQueue.h>

#include "base/thread_annotations.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kelto {

namespace {
thread_local std::vector<const SerialQueue*> runningQueues;
}

struct SerialQueue::State {
  base::Mutex mutex;
  std::condition_variable_any turn;
  std::uint64_t nextTicket GUARDED_BY(mutex) = 0;
  std::uint64_t serving GUARDED_BY(mutex) = 0;
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_unique<State>()) {}

SerialQueue::~SerialQueue() = default;

bool SerialQueue::isCurrent() const {
  return std::find(runningQueues.begin(), runningQueues.end(), this) != runningQueues.end();
}

void SerialQueue::sync(const std::function<void()>& task) {
  if (isCurrent()) {
    std::fprintf(stderr,
                 "KeltoUtilities: sync() onto serial queue \"%s\" from inside one of its own tasks would wait "
                 "forever; aborting.\n",
                 label_.c_str());
    std::abort();
  }
  State& s = *state_;
  {
    base::MutexLock lock(s.mutex);
    const std::uint64_t ticket = s.nextTicket++;
    while (s.serving != ticket) s.turn.wait(s.mutex);
  }
  struct Done {
    State& s;
    ~Done() {
      runningQueues.pop_back();
      {
        base::MutexLock lock(s.mutex);
        ++s.serving;
      }
      s.turn.notify_all();
    }
  };
  runningQueues.push_back(this);
  Done done{s};
  task();
}

}  // namespace kelto
