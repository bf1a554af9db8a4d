#pragma once
// What spares the sorted suffixes most of their searches: bits set by hashes of every window
// of the indexed bytes. A window whose bits are not all set occurs nowhere in them, so a
// search for a match at least as long as the window starting there can be skipped.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "deltaforge/delta.hpp"
#include "hashing.hpp"
#include "parallel.hpp"

namespace deltaforge::detail {

// Windows are of 16 bytes where no match shorter is sought, else of 8. An 8-byte window sets
// one bit; a 16-byte window sets that of its first 8 bytes and one of all 16, in the same
// word. Text has far more distinct windows of 16 bytes than of 8, so the table fills faster,
// but a search whose first 8 bytes occur and whose 16 do not now mostly fails here, not
// after a binary search among the suffixes (half as many searches on a translated text,
// and on a large archive).
class SuffixSearchFilter {
 public:
  static constexpr std::size_t short_window = 8;
  static constexpr std::size_t long_window = 16;

  SuffixSearchFilter(ByteView data, std::size_t shortest, unsigned threads)
      : window_(shortest >= long_window ? long_window : short_window) {
    if (data.size() < window_) return;
    unsigned bits = 16;
    while (bits < 36 && (std::uint64_t{1} << bits) < data.size() * 4) ++bits;
    table_ = BitFilter(bits);
    const std::size_t windows = data.size() - window_ + 1;
    const std::size_t chunk = std::size_t{1} << 22;
    const std::size_t chunks = (windows + chunk - 1) / chunk;
    // One thread sets its bits plainly; several share the table, word by word.
    const bool shared = std::min<std::size_t>(threads, chunks) > 1;
    parallel_for(chunks, threads, [&](std::size_t c) {
      const std::size_t end = std::min(windows, (c + 1) * chunk);
      for (std::size_t i = c * chunk; i < end; ++i) {
        // The table is larger than the caches: each window's word is fetched ahead.
        if (i + fetch_ahead < end) table_.fetch_for_writing(head_mark(data.data() + i + fetch_ahead));
        const BitFilter::Mark mark = mark_of(data.data() + i);
        if (shared) {
          table_.add_shared(mark);
        } else {
          table_.add(mark);
        }
      }
    });
  }

  // Starts fetching the word that may_match(window) reads, for a search a little later.
  void fetch(const std::uint8_t* window) const {
    if (!table_.empty()) table_.fetch(head_mark(window));
  }

  bool may_match(const std::uint8_t* window) const { return !table_.empty() && table_.may_hold(mark_of(window)); }

 private:
  // A window's bits lie in the word its first 8 bytes choose: the many 16-byte windows that
  // share those in repetitive data then touch one cache line, not one each.
  static std::uint64_t head_of(const std::uint8_t* window) {
    std::uint64_t head = 0;
    std::memcpy(&head, window, short_window);
    return head;
  }
  BitFilter::Mark head_mark(const std::uint8_t* window) const { return table_.mark(mix(head_of(window))); }

  BitFilter::Mark mark_of(const std::uint8_t* window) const {
    const std::uint64_t head = head_of(window);
    if (window_ == short_window) return table_.mark(mix(head));
    std::uint64_t tail = 0;
    std::memcpy(&tail, window + short_window, short_window);
    return table_.mark(mix(head), mix(head, tail) >> 58);
  }

  static constexpr std::size_t fetch_ahead = 16;

  std::size_t window_;
  BitFilter table_;
};

}  // namespace deltaforge::detail
