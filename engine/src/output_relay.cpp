/*
 * Passes finished pieces from the rebuilding thread to a callback through a queue guarded by one
 * mutex. hand_over appends, work takes from the front and makes the call, and finish waits for the
 * queue to drain; one condition variable wakes both sides. An exception from the callback is
 * stored and surfaces, wrapped, at the next hand_over or finish.
 */
#include "output_relay.hpp"

#include <system_error>
#include <utility>

namespace deltaforge::detail {

OutputRelay::OutputRelay(std::function<void(ByteView)> write_out) : write_out_(std::move(write_out)) {
  if (!write_out_) return;
  try {
    worker_ = std::jthread([this] { work(); });
  } catch (const std::system_error&) {
    // No thread to be had: hand_over makes the calls itself.
  }
}

OutputRelay::~OutputRelay() {
  if (!worker_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void OutputRelay::hand_over(ByteView piece) {
  if (!worker_.joinable()) {
    try {
      write_out_(piece);
    } catch (...) {
      throw CallerFailure{std::current_exception()};
    }
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    throw_if_failed();
    waiting_.push_back(piece);
  }
  changed_.notify_all();
}

void OutputRelay::finish() {
  if (!worker_.joinable()) return;
  std::unique_lock lock(mutex_);
  // An empty queue alone is not enough: work removes a piece before its call, so busy_ covers the
  // one still being written.
  changed_.wait(lock, [&] { return failure_ || (waiting_.empty() && !busy_); });
  throw_if_failed();
}

void OutputRelay::throw_if_failed() {
  if (failure_) throw CallerFailure{failure_};
}

void OutputRelay::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    const ByteView piece = waiting_.front();
    waiting_.pop_front();
    busy_ = true;
    // Released during the call so that hand_over can go on queueing while the callback is slow.
    lock.unlock();
    std::exception_ptr failure;
    try {
      write_out_(piece);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    busy_ = false;
    if (failure) {
      failure_ = failure;
      waiting_.clear();
      changed_.notify_all();
      // Nothing more is handed over; wait to be stopped.
      changed_.wait(lock, [&] { return stopping_; });
      return;
    }
    changed_.notify_all();
  }
}

}  // namespace deltaforge::detail
