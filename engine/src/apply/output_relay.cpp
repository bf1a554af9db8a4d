#include "output_relay.hpp"

#include <system_error>
#include <utility>

namespace deltaforge::detail {

OutputRelay::OutputRelay(Finish finish, std::function<void(ByteView)> write_out)
    : finish_(std::move(finish)), write_out_(std::move(write_out)) {
  try {
    for (std::size_t stage = 0; stage < workers_.size(); ++stage) {
      workers_[stage] = std::jthread([this, stage] { work(stage); });
    }
  } catch (const std::system_error&) {
    // Not both threads to be had: each full piece goes through both calls on the filling
    // thread. A thread already started finds nothing to do.
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
  }
}

OutputRelay::~OutputRelay() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

std::size_t OutputRelay::with_relay() const {
  std::size_t count = 0;
  for (const Stage& stage : stages_) count += stage.waiting.size() + (stage.busy ? 1 : 0);
  return count;
}

std::span<std::uint8_t> OutputRelay::room() {
  if (current_filled_ == 0 && workers_[0].joinable()) {
    // The piece about to be filled is free once fewer than all of them are with the relay:
    // they are the ones sent last, and this one was sent before them.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failure_ || with_relay() < piece_count; });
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
    current_ = (current_ + 1) % piece_count;
    current_filled_ = 0;
  }
  if (!workers_[0].joinable()) return;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return failure_ || with_relay() == 0; });
  throw_if_failed();
}

std::span<std::uint8_t> OutputRelay::bytes_of(Piece piece) const {
  return {ring_.get() + piece.index * piece_size, piece.size};
}

void OutputRelay::run_stage(std::size_t stage, Piece piece) {
  if (stage == 0) {
    finish_(piece.index, bytes_of(piece));
  } else {
    write_out_(bytes_of(piece));
  }
}

void OutputRelay::send(Piece piece) {
  if (!workers_[0].joinable()) {
    try {
      run_stage(0, piece);
      run_stage(1, piece);
    } catch (const CallerFailure&) {
      throw;
    } catch (...) {
      throw CallerFailure{std::current_exception()};
    }
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    throw_if_failed();
    stages_[0].waiting.push_back(piece);
  }
  changed_.notify_all();
}

void OutputRelay::throw_if_failed() {
  if (failure_) throw CallerFailure{failure_};
}

void OutputRelay::work(std::size_t stage) {
  Stage& mine = stages_[stage];
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || failure_ || !mine.waiting.empty(); });
    if (stopping_ || failure_) return;
    const Piece piece = mine.waiting.front();
    mine.waiting.pop_front();
    mine.busy = true;
    lock.unlock();
    std::exception_ptr failure;
    try {
      run_stage(stage, piece);
    } catch (const CallerFailure& caller) {
      failure = caller.failure;  // a read of the caller's source, already carried
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    mine.busy = false;
    if (failure && !failure_) failure_ = failure;
    // A piece finished goes on to be written; nothing more goes anywhere after a failure.
    if (!failure_ && stage + 1 < stages_.size()) stages_[stage + 1].waiting.push_back(piece);
    changed_.notify_all();
  }
}

}  // namespace deltaforge::detail
