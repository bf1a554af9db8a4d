#pragma once
// bzip2 sends each byte, and which table codes each group of symbols, as its place in a list
// that then moves it to the front: a value used again soon costs a small place.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <span>

namespace bzip2::detail {

// Invariant: the list holds each of its values once.
template <std::size_t Capacity>
class MoveToFront {
 public:
  // The list 0, 1, ... size - 1.
  explicit MoveToFront(std::size_t size) : size_(size) {
    std::iota(list_.begin(), list_.begin() + static_cast<std::ptrdiff_t>(size), std::uint8_t{0});
  }
  // The list `values`, in that order.
  explicit MoveToFront(std::span<const std::uint8_t> values) : size_(values.size()) {
    std::copy(values.begin(), values.end(), list_.begin());
  }

  std::uint8_t front() const { return list_[0]; }
  // The value at `place`, left where it is.
  std::uint8_t at(std::size_t place) const { return list_[place]; }

  // The place of `value`, which the list must hold; moves it to the front. After a block
  // sort most places are small: the first few are searched and shifted in one pass, where
  // calls to find and then move cost more than the bytes they go over. Further on (a block
  // of text in many byte values, such as Chinese in UTF-8, has places in the tens), the list
  // is searched eight places at a time, then shifted in one move.
  std::size_t encode(std::uint8_t value) {
    if constexpr (Capacity >= 64 && Capacity % 8 == 0 && std::endian::native == std::endian::little) {
      constexpr std::size_t one_by_one = 8;  // and words from there on, which end at Capacity
      for (std::size_t place = 0; place < one_by_one; ++place) {
        if (list_[place] == value) return move_to_front(place);
      }
      const std::uint64_t sought = 0x0101010101010101ULL * value;
      for (std::size_t at = one_by_one;; at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, list_.data() + at, sizeof word);
        const std::uint64_t differences = word ^ sought;
        // A byte of 0 sets its top bit here; a borrow can set it in higher bytes too, never
        // in lower ones, so the lowest bit set marks the first place that holds `value`.
        const std::uint64_t zero_bytes = (differences - 0x0101010101010101ULL) & ~differences & 0x8080808080808080ULL;
        if (zero_bytes != 0) return move_to_front(at + static_cast<std::size_t>(std::countr_zero(zero_bytes)) / 8);
      }
    } else {
      std::uint8_t held = list_[0];
      list_[0] = value;
      std::size_t place = 0;
      while (held != value) {
        ++place;
        std::swap(held, list_[place]);
      }
      return place;
    }
  }

  // The value at `place`, which must be below the list's size; moves it to the front.
  std::uint8_t decode(std::size_t place) {
    const std::uint8_t value = list_[place];
    move_to_front(place);
    return value;
  }

 private:
  // Moves the value at `place` to the front; returns `place`.
  std::size_t move_to_front(std::size_t place) {
    const std::uint8_t value = list_[place];
    std::memmove(list_.data() + 1, list_.data(), place);
    list_[0] = value;
    return place;
  }

  std::array<std::uint8_t, Capacity> list_{};
  std::size_t size_;
};

}  // namespace bzip2::detail
