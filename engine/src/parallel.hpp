#pragma once
// Runs independent tasks on a few threads. Results must not depend on which thread ran
// what: callers give each task its own output slot.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace deltaforge::detail {

inline unsigned resolve_thread_count(unsigned requested) {
  if (requested != 0) return requested;
  return std::max(1U, std::thread::hardware_concurrency());
}

// Calls task(i) for every i in [0, count), on up to `threads` threads. The first exception
// thrown by a task is rethrown here once all threads have stopped.
template <typename Task>
void parallel_for(std::size_t count, unsigned threads, Task&& task) {
  const auto workers = static_cast<std::size_t>(std::min<std::size_t>(threads, count));
  if (workers <= 1) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        task(i);
      } catch (...) {
        const std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        next = count;
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  try {
    for (std::size_t t = 1; t < workers; ++t) pool.emplace_back(work);
  } catch (...) {
    // No more threads to be had: those started and this one share the tasks.
  }
  work();
  for (auto& thread : pool) thread.join();
  if (failure) std::rethrow_exception(failure);
}

// Works out `work()` on a thread of its own while the caller goes on, where that is worth a
// thread's start and one can be started; otherwise on the calling thread, in get(). A
// failure on the other thread is rethrown by get(). get() once.
template <typename Result>
class WorkAside {
 public:
  WorkAside(bool worth_a_thread, std::function<Result()> work) : work_(std::move(work)) {
    if (!worth_a_thread) return;
    try {
      worker_ = std::jthread([this] {
        try {
          result_ = work_();
        } catch (...) {
          failure_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: get() does the work.
    }
  }

  WorkAside(const WorkAside&) = delete;
  WorkAside& operator=(const WorkAside&) = delete;

  Result get() {
    if (!worker_.joinable()) return work_();
    worker_.join();
    if (failure_) std::rethrow_exception(failure_);
    return std::move(result_);
  }

 private:
  std::function<Result()> work_;
  Result result_{};
  std::exception_ptr failure_;
  std::jthread worker_;  // last: joined before the members it writes go
};

}  // namespace deltaforge::detail
