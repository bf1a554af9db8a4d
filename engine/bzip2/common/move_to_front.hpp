#pragma once
// bzip2 sends each byte, and which table codes each group of symbols, as its place in a list
// that then moves it to the front: a value used again soon costs a small place.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <span>

namespace deltaforge::detail {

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

  // The place of `value`, which the list must hold; moves it to the front. The list is
  // searched and shifted in one pass: after a block sort most places are small, where
  // calls to find and then move cost more than the bytes they go over.
  std::size_t encode(std::uint8_t value) {
    std::uint8_t held = list_[0];
    list_[0] = value;
    std::size_t place = 0;
    while (held != value) {
      ++place;
      std::swap(held, list_[place]);
    }
    return place;
  }

  // The value at `place`, which must be below the list's size; moves it to the front.
  std::uint8_t decode(std::size_t place) {
    const std::uint8_t value = list_[place];
    std::memmove(list_.data() + 1, list_.data(), place);
    list_[0] = value;
    return value;
  }

 private:
  std::array<std::uint8_t, Capacity> list_{};
  std::size_t size_;
};

}  // namespace deltaforge::detail
