/*
 * Goes over the last column twice: once to number the byte values in use, once to code places and
 * runs.
 */
#include "block_symbols.hpp"

#include "common/move_to_front.hpp"

namespace bzip2::detail {

Symbols to_symbols(const Bytes& last) {
  Symbols symbols;
  for (const std::uint8_t byte : last) symbols.in_use[byte] = true;
  std::array<std::uint8_t, 256> dense{};
  unsigned used = 0;
  for (unsigned value = 0; value < 256; ++value) {
    if (symbols.in_use[value]) dense[value] = static_cast<std::uint8_t>(used++);
  }
  symbols.alphabet = used + 2;

  MoveToFront<256> front(used);
  auto& out = symbols.values;
  out.reserve(last.size() + 1);
  std::size_t run = 0;
  const auto flush_run = [&] {
    // A run of 5 is odd, so run_a goes out and 2 is left; that is even, so run_b goes out and 0 is
    // left: 1 + 2 * 2 = 5.
    while (run > 0) {
      if ((run & 1U) != 0) {
        out.push_back(format::run_a);
        run = (run - 1) / 2;
      } else {
        out.push_back(format::run_b);
        run = (run - 2) / 2;
      }
    }
  };
  for (const std::uint8_t byte : last) {
    const std::uint8_t value = dense[byte];
    if (front.front() == value) {
      ++run;
      continue;
    }
    flush_run();
    // The front was ruled out above, so the place is at least 1 and the symbol at least 2, clear
    // of run_a and run_b.
    out.push_back(static_cast<Symbol>(front.encode(value) + 1));
  }
  flush_run();
  out.push_back(static_cast<Symbol>(used + 1));
  return symbols;
}

}  // namespace bzip2::detail
