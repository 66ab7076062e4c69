// Work that splits into independent items, spread over the cores. Each
// thread keeps a scratch State of its own (made by default construction) for
// all the items it takes, so buffers grow once per thread, not once per item.
// The first exception ends the handing out of items and is rethrown on the
// calling thread once every thread has stopped; items already taken finish.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaloom::core {

// The threads for `items` items: one a core, at most `cap`, and never more
// than there are items (at least one).
std::size_t worker_threads(std::size_t items, std::size_t cap = 8);

namespace detail {

// Runs `run` on `threads` threads, the calling one among them.
template <typename Run>
void run_on_threads(std::size_t threads, Run& run) {
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back([&run] { run(); });
  run();
  for (auto& t : pool) t.join();
}

}  // namespace detail

// work(i, state) for every i in [0, count), in no particular order.
template <typename State, typename Work>
void parallel_for(std::size_t count, Work&& work) {
  std::mutex mutex;
  std::size_t next = 0;
  std::exception_ptr failure;
  auto run = [&] {
    State state;
    for (;;) {
      std::size_t i;
      {
        std::lock_guard lock(mutex);
        if (failure || next >= count) return;
        i = next++;
      }
      try {
        work(i, state);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  detail::run_on_threads(worker_threads(count), run);
  if (failure) std::rethrow_exception(failure);
}

// make(i, state) → Result for every i in [0, count) on all cores, and
// take(i, result) for each in index order, one at a time: whichever thread
// finishes the item whose turn it is takes it and the ready ones after it.
// A thread starts an item only while fewer than `window` items are started
// and not yet taken (0: twice the threads), so memory holds that many
// results at most however many items there are.
template <typename State, typename Result, typename Make, typename Take>
void parallel_in_order(std::size_t count, std::size_t window, Make&& make, Take&& take) {
  const std::size_t threads = worker_threads(count);
  if (window == 0) window = 2 * threads;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;  // the next item to make
  std::size_t turn = 0;  // the next item to take
  bool taking = false;
  std::exception_ptr failure;
  std::map<std::size_t, Result> ready;

  // Takes the ready items from `turn` on; called and left with `lock` held.
  auto take_ready = [&](std::unique_lock<std::mutex>& lock) {
    for (auto it = ready.find(turn); !failure && it != ready.end(); it = ready.find(turn)) {
      Result mine = std::move(it->second);
      ready.erase(it);
      lock.unlock();
      std::exception_ptr error;
      try {
        take(turn, std::move(mine));
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      if (error) {
        if (!failure) failure = error;
        return;
      }
      ++turn;
      changed.notify_all();
    }
  };
  auto run = [&] {
    State state;
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return failure || next >= count || next < turn + window; });
      if (failure || next >= count) return;
      const std::size_t i = next++;
      lock.unlock();
      std::exception_ptr error;
      Result result{};
      try {
        result = make(i, state);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      if (error && !failure) failure = error;
      if (failure) {
        changed.notify_all();
        return;
      }
      ready.emplace(i, std::move(result));
      if (taking) continue;  // the taking thread picks it up in its turn
      taking = true;
      take_ready(lock);
      taking = false;
      if (failure) {
        changed.notify_all();
        return;
      }
    }
  };
  detail::run_on_threads(threads, run);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tessaloom::core
