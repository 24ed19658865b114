// SerialQueue: runs tasks one at a time, in the order they arrive.
//
// A keychain handle owns one queue and shares it with every item it makes, so
// all keychain work of a handle and its items is serialized, from any number of
// threads. sync() runs the task on the calling thread and returns when it has
// run; tasks of one queue never overlap and start in arrival order (FIFO).
//
// Ownership: shared through std::shared_ptr; the queue lives while anyone holds
// it. It has no pending work when it ends, because every sync() waits for its
// own task, and a caller holds the queue while it waits.
//
// A sync() from inside a task of the same queue would wait forever; it is a
// programming error, reported at once: the process aborts with a message naming
// the queue.
//
// Threads: any thread may call sync() at any time.
#pragma once

#include <KeltoUtilities/Export.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelto {

class KELTO_EXPORT SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Runs the task on this thread once every task that arrived before it has
  // run. Exceptions from the task propagate to the caller after the queue has
  // been handed on.
  void sync(const std::function<void()>& task);

  // Whether the calling thread is inside a task of this queue.
  bool isCurrent() const;

  const std::string& label() const { return label_; }

  // Makes a new queue (the counterpart of creating a serial dispatch queue).
  static std::shared_ptr<SerialQueue> create(std::string label) {
    return std::make_shared<SerialQueue>(std::move(label));
  }

 private:
  struct State;
  std::string label_;
  std::unique_ptr<State> state_;
};

}  // namespace kelto
