/*
 * Takes one block through sort, symbols, table choice and bits, each stage fed by what those
 * before it returned.
 */
#include "block_encoder.hpp"

#include <stdexcept>

#include "block_sort.hpp"
#include "block_symbols.hpp"
#include "block_writer.hpp"
#include "table_choice.hpp"

namespace bzip2::detail {

void encode_block(ByteView runs, std::uint32_t crc, BitWriter& out) {
  SortScratch scratch;
  encode_block(runs, crc, out, scratch);
}

void encode_block(ByteView runs, std::uint32_t crc, BitWriter& out, SortScratch& scratch) {
  if (runs.empty() || runs.size() > format::max_block_runs) throw std::length_error("bzip2 block size out of range");
  Transformed transformed = sort_block(runs, scratch);
  const Symbols symbols = to_symbols(transformed.last);
  // The symbols stand for the column from here on; the swap frees its memory before the last two
  // stages, where clear() could keep it.
  Bytes().swap(transformed.last);
  write_block(symbols, choose_coding(symbols.values, symbols.alphabet), transformed.origin, crc, out);
}

}  // namespace bzip2::detail
