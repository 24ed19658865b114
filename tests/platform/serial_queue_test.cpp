// The serial queue: one task at a time, in arrival order, on the caller's
// thread; a sync from inside its own task is caught.
#include <KeltoUtilities/SerialQueue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using kelto::SerialQueue;

TEST(SerialQueue, TasksNeverOverlapAndRunOnTheCaller) {
  auto queue = SerialQueue::create("q");
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // A plain int on purpose: if two tasks overlapped, increments could be lost and the total would
  // miss 8 * 500 = 4000.
  int counter = 0;  // guarded by the queue alone
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        queue->sync([&] {
          // fetch_add returns the count before the increment, so anything but 0 means another task
          // was still inside.
          if (inside.fetch_add(1) != 0) overlapped = true;
          EXPECT_TRUE(queue->isCurrent());
          ++counter;
          inside.fetch_sub(1);
        });
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, 8 * 500);
  // This thread has run no task, so the queue must not count as current here, even though it did
  // inside each task.
  EXPECT_FALSE(queue->isCurrent());
}

TEST(SerialQueue, TasksStartInArrivalOrder) {
  auto queue = SerialQueue::create("fifo");
  std::mutex orderMutex;
  std::vector<int> order;
  std::atomic<bool> release{false};
  std::atomic<int> waiting{0};
  std::thread blocker([&] {
    queue->sync([&] {
      while (!release) std::this_thread::yield();
    });
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    // Each thread arrives after the previous one has queued: give it time.
    threads.emplace_back([&, i] {
      // Counted just before the sync, so the loop below knows only that the thread is about to
      // queue. The pause after it covers the remaining gap; without it the next thread could
      // arrive first.
      ++waiting;
      queue->sync([&, i] {
        std::lock_guard lock(orderMutex);
        order.push_back(i);
      });
    });
    while (waiting != i + 1) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Let go only after all five threads have had time to queue, so that the order of their tasks is
  // the queue's choice.
  release = true;
  blocker.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(SerialQueue, ExceptionInATaskHandsTheQueueOn) {
  auto queue = SerialQueue::create("throws");
  EXPECT_THROW(queue->sync([] { throw std::runtime_error("x"); }), std::runtime_error);
  bool ran = false;
  // Runs only if the throwing task gave the queue up on its way out.
  queue->sync([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(SerialQueue, OtherQueuesMayBeEnteredFromATask) {
  auto outer = SerialQueue::create("outer");
  auto inner = SerialQueue::create("inner");
  bool ran = false;
  // Both checks are made in the innermost task, so outer must still count as current while inner's
  // task runs on the same thread.
  outer->sync([&] { inner->sync([&] { ran = outer->isCurrent() && inner->isCurrent(); }); });
  EXPECT_TRUE(ran);
}

TEST(SerialQueueDeathTest, SyncFromItsOwnTaskAbortsWithTheQueueName) {
  auto queue = SerialQueue::create("KeltoUtilitiesKeychain");
  // EXPECT_DEATH runs the statement in a child process and matches the pattern against its error
  // output, so the abort message must give the queue's name before "wait forever".
  EXPECT_DEATH(queue->sync([&] { queue->sync([] {}); }), "KeltoUtilitiesKeychain.*wait forever");
}
