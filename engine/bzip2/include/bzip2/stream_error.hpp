#pragma once
// The one failure of reading a bzip2 stream that its bytes are to blame for. The reader
// knows nothing of what the stream is part of: its caller names it.

#include <stdexcept>

namespace bzip2 {

class StreamError : public std::runtime_error {
 public:
  enum class Kind {
    ends_early,  // fewer bytes than were asked for
    corrupt,     // no valid bzip2, or a failed CRC
    cut_off,     // the compressed bytes stop before the end marker
  };

  explicit StreamError(Kind kind) : std::runtime_error(description(kind)), kind_(kind) {}

  Kind kind() const noexcept { return kind_; }

 private:
  static const char* description(Kind kind) {
    switch (kind) {
      case Kind::ends_early: return "bzip2 stream ends early";
      case Kind::corrupt: return "bzip2 stream is corrupt";
      case Kind::cut_off: return "bzip2 stream is cut off";
    }
    return "bzip2 stream unreadable";
  }

  Kind kind_;
};

}  // namespace bzip2
