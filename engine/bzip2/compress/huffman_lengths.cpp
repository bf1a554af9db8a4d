#include "huffman_lengths.hpp"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <vector>

namespace bzip2::detail {

void fit_lengths(const Counts& counts, unsigned alphabet, CodeLengths& lengths) {
  // A tree over the alphabet (at least three symbols) has alphabet - 1 joined nodes.
  const std::size_t nodes = std::size_t{alphabet} + (alphabet - 1U);
  std::vector<std::uint64_t> weight(nodes);
  std::vector<std::uint32_t> parent(nodes);
  std::vector<std::uint8_t> depth(nodes);
  std::vector<std::uint32_t> leaves(alphabet);
  for (unsigned s = 0; s < alphabet; ++s) weight[s] = std::max<std::uint64_t>(counts[s], 1);
  for (;;) {
    std::iota(leaves.begin(), leaves.end(), 0U);
    std::stable_sort(leaves.begin(), leaves.end(), [&](std::uint32_t a, std::uint32_t b) { return weight[a] < weight[b]; });
    // Two queues: leaves by weight, and joined nodes, which come out in order of weight.
    std::size_t next_leaf = 0;
    std::size_t next_joined = alphabet;
    const auto lightest = [&](std::size_t made) -> std::uint32_t {
      if (next_leaf < alphabet && (next_joined == made || weight[leaves[next_leaf]] <= weight[next_joined])) {
        return leaves[next_leaf++];
      }
      return static_cast<std::uint32_t>(next_joined++);
    };
    for (std::size_t made = alphabet; made < nodes; ++made) {
      const std::uint32_t a = lightest(made);
      const std::uint32_t b = lightest(made);
      weight[made] = weight[a] + weight[b];
      parent[a] = static_cast<std::uint32_t>(made);
      parent[b] = static_cast<std::uint32_t>(made);
    }
    // A node's parent is made after it: walking down from the root settles parents first.
    depth[nodes - 1] = 0;
    unsigned deepest = 0;
    for (std::size_t node = nodes - 1; node-- > 0;) {
      depth[node] = static_cast<std::uint8_t>(std::min(depth[parent[node]] + 1, 255));
      if (node < alphabet) deepest = std::max<unsigned>(deepest, depth[node]);
    }
    if (deepest <= longest_code) break;
    for (unsigned s = 0; s < alphabet; ++s) weight[s] = weight[s] / 2 + 1;
  }
  for (unsigned s = 0; s < alphabet; ++s) lengths[s] = depth[s];
}

void smooth_lengths(const Counts& counts, unsigned alphabet, CodeLengths& lengths) {
  constexpr std::uint32_t whole = 1U << longest_code;
  std::uint32_t space = 0;
  for (unsigned s = 0; s < alphabet; ++s) space += whole >> lengths[s];
  // The table bits of the steps into and out of `s`, were its length `length`. The first
  // length is sent as it is, with no step into it.
  const auto step_bits = [&](unsigned s, int length) {
    int bits = s == 0 ? 0 : 2 * std::abs(length - lengths[s - 1]);
    if (s + 1 < alphabet) bits += 2 * std::abs(lengths[s + 1] - length);
    return static_cast<std::int64_t>(bits);
  };
  constexpr unsigned max_passes = 8;
  bool moved = true;
  for (unsigned pass = 0; pass < max_passes && moved; ++pass) {
    moved = false;
    for (unsigned s = 0; s < alphabet; ++s) {
      for (const int step : {1, -1}) {
        const int length = lengths[s];
        const int next = length + step;
        if (next < 1 || next > static_cast<int>(longest_code)) continue;
        const std::uint32_t next_space = space - (whole >> length) + (whole >> next);
        if (next_space > whole) continue;
        const std::int64_t gain = static_cast<std::int64_t>(counts[s]) * (length - next) + step_bits(s, length) -
                                  step_bits(s, next);
        if (gain <= 0) continue;
        lengths[s] = static_cast<std::uint8_t>(next);
        space = next_space;
        moved = true;
      }
    }
  }
}

}  // namespace bzip2::detail
