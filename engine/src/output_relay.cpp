#include "output_relay.hpp"

#include <system_error>
#include <utility>

namespace deltaforge::detail {
OutputRelay::OutputRelay(std::function<void(ByteView)> write_out)
    : write_out_(std::move(write_out)) {
  try {
    worker_ = std::jthread([this] { work(); });
  } catch (const std::system_error&) {
    // No thread to be had: each full piece is handed over on the filling thread.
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

std::span<std::uint8_t> OutputRelay::room() {
  if (current_filled_ == 0 && worker_.joinable()) {
    // The piece about to be filled is free once fewer than all of them are with the relay:
    // they are the ones sent last, and this one was sent before them.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failure_ || waiting_.size() + (busy_ ? 1 : 0) < piece_count; });
    throw_if_failed();
  }
  if (!ring_) ring_ = std::make_unique_for_overwrite<std::uint8_t[]>(piece_count * piece_size);
  return {ring_.get() + current_ * piece_size + current_filled_, piece_size - current_filled_};
}

void OutputRelay::filled(std::size_t count) {
  current_filled_ += count;
  if (current_filled_ < piece_size) return;
  send({current_, current_filled_});
  current_ = (current_ + 1) % piece_count;
  current_filled_ = 0;
}

void OutputRelay::finish() {
  if (current_filled_ > 0) {
    send({current_, current_filled_});
    current_filled_ = 0;
  }
  if (!worker_.joinable()) return;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return failure_ || (waiting_.empty() && !busy_); });
  throw_if_failed();
}

ByteView OutputRelay::bytes_of(Piece piece) const { return {ring_.get() + piece.index * piece_size, piece.size}; }

void OutputRelay::send(Piece piece) {
  if (!worker_.joinable()) {
    try {
      write_out_(bytes_of(piece));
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

void OutputRelay::throw_if_failed() {
  if (failure_) throw CallerFailure{failure_};
}

void OutputRelay::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    const Piece piece = waiting_.front();
    waiting_.pop_front();
    busy_ = true;
    lock.unlock();
    std::exception_ptr failure;
    try {
      write_out_(bytes_of(piece));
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
