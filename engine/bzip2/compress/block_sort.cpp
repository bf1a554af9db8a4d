#include "block_sort.hpp"

#include <divsufsort.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

namespace bzip2::detail {
namespace {

// Where the smallest rotation of `text` starts: Duval's factorisation into Lyndon words,
// run over the text followed by itself.
std::size_t smallest_rotation(ByteView text) {
  const std::size_t n = text.size();
  const auto at = [&](std::size_t i) { return text[i < n ? i : i - n]; };
  std::size_t i = 0;
  std::size_t start = 0;
  while (i < n) {
    start = i;
    std::size_t j = i + 1;
    std::size_t k = i;
    while (j < 2 * n && at(k) <= at(j)) {
      k = at(k) < at(j) ? i : k + 1;
      ++j;
    }
    while (i <= k) i += j - k;
  }
  return start;
}


}  // namespace

// bzip2 sorts the block's rotations. Turned to start at its smallest rotation, the block is
// a Lyndon word or a power of one. A Lyndon word's rotations sort as its suffixes do, a
// suffix sorting before any longer one it begins, which is how a suffix sort orders them;
// and the rotations of a power are those of its root, each repeated, so the root's sorted
// suffixes give every row, each as many times as the root repeats.
Transformed sort_block(ByteView runs, SortScratch& scratch) {
  const std::size_t n = runs.size();
  const std::size_t shift = smallest_rotation(runs);
  // Written whole below before it is read.
  Bytes& word = scratch.word;
  word.resize(n);
  std::rotate_copy(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(shift), runs.end(), word.begin());

  // The root: the first factor of the word's Lyndon factorisation, which covers the word.
  std::size_t j = 1;
  std::size_t k = 0;
  while (j < n && word[k] <= word[j]) {
    k = word[k] < word[j] ? 0 : k + 1;
    ++j;
  }
  const std::size_t root = j - k;
  if (j != n || n % root != 0 || !std::equal(word.begin() + static_cast<std::ptrdiff_t>(root), word.end(), word.begin())) {
    throw std::logic_error("bzip2 block: smallest rotation is no power of a Lyndon word");
  }
  const std::size_t repeats = n / root;

  std::vector<saidx_t> order(root);
  if (divsufsort(word.data(), order.data(), static_cast<saidx_t>(root)) != 0) throw std::bad_alloc();
  // The block itself is the word's rotation by n - shift; its row is the first of its run.
  const std::size_t text_rotation = (n - shift) % n % root;
  Transformed result;
  result.last.resize(n);
  // A row's last byte is the one before its start, the root's last for the row at 0.
  const auto last_of = [&](std::size_t start) { return word[(start == 0 ? root : start) - 1]; };
  if (repeats == 1) {
    for (std::size_t row = 0; row < root; ++row) result.last[row] = last_of(static_cast<std::size_t>(order[row]));
    result.origin = static_cast<std::uint32_t>(std::find(order.begin(), order.end(), static_cast<saidx_t>(text_rotation)) - order.begin());
    return result;
  }
  auto out = result.last.begin();
  for (std::size_t row = 0; row < root; ++row) {
    const auto start = static_cast<std::size_t>(order[row]);
    if (start == text_rotation) result.origin = static_cast<std::uint32_t>(row * repeats);
    out = std::fill_n(out, repeats, last_of(start));
  }
  return result;
}

}  // namespace bzip2::detail
