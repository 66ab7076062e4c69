// The parallel helpers: every item once, results taken in order within the
// window, and the first failure rethrown.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/base/parallel.h"

using namespace tessaloom::core;

namespace {

// The state type is a template argument of the helpers. Each worker gets its own instance, so the
// tests can change it without locking.
struct Counter {
  int items = 0;  // items this thread's state saw
};

}  // namespace

TEST(Parallel, EveryItemOnceWithAStatePerThread) {
  // Sizes from zero up to 1000 cover an empty run, a single item, fewer items than threads, and
  // many items per thread.
  for (std::size_t count : {0u, 1u, 7u, 1000u}) {
    // The counters are atomic because workers update them concurrently. Each index must be seen
    // exactly once.
    std::vector<std::atomic<int>> seen(count);
    std::atomic<int> total{0};
    parallel_for<Counter>(count, [&](std::size_t i, Counter& state) {
      ++seen[i];
      ++state.items;
      ++total;
    });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i], 1) << count << ": " << i;
    EXPECT_EQ(total, static_cast<int>(count));
  }
}

// After item 3 throws, no further items may be handed out, so fewer than all 10000 are ever
// started, and the caller receives the same runtime_error.
TEST(Parallel, TheFirstFailureEndsTheHandingOutAndIsRethrown) {
  std::atomic<int> started{0};
  EXPECT_THROW(parallel_for<Counter>(10000,
                                     [&](std::size_t i, Counter&) {
                                       ++started;
                                       if (i == 3) throw std::runtime_error("item 3");
                                     }),
               std::runtime_error);
  EXPECT_LT(started, 10000);
}

// The producer runs on several threads, while the consumer must be called with indices strictly in
// order 0, 1, 2 and so on. most_open records the largest gap between results made and results
// taken; it must never exceed the window of 4, so producers wait for the consumer.
TEST(Parallel, ResultsAreTakenInOrderWithinTheWindow) {
  const std::size_t count = 500, window = 4;
  std::mutex mutex;
  std::size_t made = 0, taken = 0, most_open = 0;
  std::vector<std::size_t> order;
  parallel_in_order<Counter, std::size_t>(
      count, window,
      [&](std::size_t i, Counter&) {
        std::lock_guard lock(mutex);
        ++made;
        most_open = std::max(most_open, made - taken);
        return i * 2;
      },
      [&](std::size_t i, std::size_t result) {
        EXPECT_EQ(result, i * 2);
        std::lock_guard lock(mutex);
        order.push_back(i);
        ++taken;
      });
  ASSERT_EQ(order.size(), count);
  for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(order[i], i);
  EXPECT_LE(most_open, window);
}

// A window of 0 is accepted. When the consumer throws at item 5, items 0 to 4 have been taken, no
// later item is handed to it, and the exception reaches the caller.
TEST(Parallel, AFailureWhileTakingStopsTheRest) {
  std::vector<std::size_t> taken;
  EXPECT_THROW((parallel_in_order<Counter, int>(
                   1000, 0, [](std::size_t, Counter&) { return 1; },
                   [&](std::size_t i, int) {
                     if (i == 5) throw std::runtime_error("disk full");
                     taken.push_back(i);
                   })),
               std::runtime_error);
  EXPECT_EQ(taken, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

// worker_threads gives at least one thread even for zero items, one thread for one item, and never
// more than the cap given as its second argument.
TEST(Parallel, ThreadsFollowTheItemsAndTheCap) {
  EXPECT_EQ(worker_threads(0), 1u);
  EXPECT_EQ(worker_threads(1), 1u);
  EXPECT_LE(worker_threads(1000, 3), 3u);
  EXPECT_GE(worker_threads(1000, 3), 1u);
}
