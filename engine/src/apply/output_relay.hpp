#pragma once
// The output relay: a small ring of pieces that apply fills with the new file, one after
// another, while the full ones go down a line of two threads of the relay's own: the first
// finishes a piece (apply leaves it the old bytes to add), the second hands it to the
// caller's write_out, each in order. Apply waits only when every piece is still with the
// relay, so the new file never takes more memory than the ring, whatever its size.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "deltaforge/delta.hpp"

namespace deltaforge::detail {

// A failure of the caller (a read of its source, or its write_out), carried out of the
// engine as it was thrown, past the engine boundary, which would make a DeltaError of it.
struct CallerFailure {
  std::exception_ptr failure;
};

class OutputRelay {
 public:
  // Each piece is a multiple of any disk's block. The ring is one block, which deltaforge's
  // allocator puts on huge pages, aligned: a full piece is then written past the system's
  // cache from a few large pages rather than a thousand small ones, several times faster.
  static constexpr std::size_t piece_size = std::size_t{4} << 20;
  static constexpr std::size_t piece_count = 4;

  // Finishes the piece in ring place `index`, whose bytes are `bytes`.
  using Finish = std::function<void(std::size_t index, std::span<std::uint8_t> bytes)>;

  OutputRelay(Finish finish, std::function<void(ByteView)> write_out);
  OutputRelay(const OutputRelay&) = delete;
  OutputRelay& operator=(const OutputRelay&) = delete;
  // Waits for the calls under way; the pieces still waiting are never handed over.
  ~OutputRelay();

  // The ring place of the piece being filled.
  std::size_t current() const noexcept { return current_; }
  // How much of it is filled.
  std::size_t current_filled() const noexcept { return current_filled_; }
  // The rest of the piece being filled; never empty. Waits while every other piece is
  // still with the relay. Throws CallerFailure once a call has failed.
  std::span<std::uint8_t> room();
  // The first `count` bytes of room() are filled; a piece that is full goes to the relay.
  void filled(std::size_t count);
  // Hands over the piece being filled, if anything is in it, and returns once every piece
  // has been handed over. Throws CallerFailure if a call failed.
  void finish();

 private:
  struct Piece {
    std::size_t index;
    std::size_t size;
  };
  // One thread of the line and the pieces waiting for it.
  struct Stage {
    std::deque<Piece> waiting;
    bool busy = false;  // a call is under way
  };

  void send(Piece piece);
  void work(std::size_t stage);
  void run_stage(std::size_t stage, Piece piece);
  std::size_t with_relay() const;  // with mutex_ held
  void throw_if_failed();
  std::span<std::uint8_t> bytes_of(Piece piece) const;

  Finish finish_;
  std::function<void(ByteView)> write_out_;
  std::unique_ptr<std::uint8_t[]> ring_;  // the pieces, one after another; made on first use
  std::size_t current_ = 0;               // the piece being filled
  std::size_t current_filled_ = 0;        // its bytes filled so far
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<Stage, 2> stages_;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::array<std::jthread, 2> workers_;  // last: joined before the members they use go
};

}  // namespace deltaforge::detail
