#pragma once
// The output relay: hands the pieces of the new file that apply has finished to the
// caller's write_out, on a thread of its own and in order, while the rebuild goes on. The
// pieces must stay as they are until the relay has finished, or is gone.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "deltaforge/delta.hpp"

namespace deltaforge::detail {

// A failure of the caller's write_out, carried out of the engine as it was thrown, past the
// engine boundary, which would make a DeltaError of it.
struct CallerFailure {
  std::exception_ptr failure;
};

class OutputRelay {
 public:
  // An empty write_out makes a relay that hands over nothing.
  explicit OutputRelay(std::function<void(ByteView)> write_out);
  OutputRelay(const OutputRelay&) = delete;
  OutputRelay& operator=(const OutputRelay&) = delete;
  // Waits for a call under way; the pieces still waiting are never handed over.
  ~OutputRelay();

  bool active() const noexcept { return static_cast<bool>(write_out_); }

  // Queues the next piece. Throws CallerFailure once a call has failed.
  void hand_over(ByteView piece);
  // Returns once every queued piece has been handed over. Throws CallerFailure if a
  // call failed.
  void finish();

 private:
  void work();
  void throw_if_failed();

  std::function<void(ByteView)> write_out_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ByteView> waiting_;
  bool busy_ = false;  // a call is under way
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::jthread worker_;  // last: joined before the members it uses go
};

}  // namespace deltaforge::detail
