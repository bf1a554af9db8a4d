#include "bzip2/compress.hpp"
#include "bzip2/decompress.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/bit_io.hpp"
#include "compress/block_encoder.hpp"
#include "decompress/block_decoder.hpp"
#include "decompress/libbz2_reader.hpp"
#include "parallel.hpp"

namespace deltaforge::detail {
namespace {

using bzip2_format::block_magic;
using bzip2_format::end_magic;
constexpr std::uint64_t header_bits = 32;  // "BZh9"

// A piece fills at most one level-9 block: what bzip2's first run-length step makes of it
// (runs of 4 to 255 equal bytes become 5 bytes) stays within what the block holds.
constexpr std::size_t block_capacity = bzip2_format::max_block_runs;
// The stream is produced this many bytes at a time: enough to make the calls cheap, small
// beside what the pieces hold.
constexpr std::size_t fill_step = std::size_t{64} << 10;

// A piece of a stream to be compressed into one block, held in bzip2's first run-length
// form (runs of 4 to 255 equal bytes become the byte 4 times and a count): at most one
// block's worth of memory, however far it expands.
struct Piece {
  Bytes runs;
  std::uint64_t size = 0;  // bytes once expanded

  void clear() {
    runs.clear();
    size = 0;
  }
};

// Fills pieces from the stream's bytes as they arrive. A run of equal bytes is counted when
// it ends; when it would not fit the block, the piece ends before it and the run opens the
// next piece. A piece also ends at `max_piece` bytes, cutting a run there if need be.
class PieceBuilder {
 public:
  explicit PieceBuilder(std::size_t max_piece) : max_piece_(max_piece) {}

  // Starts `piece`, with the run carried over from the last one if there is one.
  void start(Piece& piece) {
    piece_ = &piece;
    piece.clear();
    coded_ = 0;
    full_ = false;
  }

  // Takes bytes from the front of `input` until the piece is full.
  void add(ByteView& input) {
    std::size_t at = 0;
    while (at < input.size() && !full_) {
      const std::uint8_t value = input[at];
      if (run_length_ > 0 && value != run_byte_) {
        close_run();
        continue;
      }
      // Extend the run (or open one) as far as it goes, up to 255 and the piece's limit.
      const std::uint64_t room_in_piece = max_piece_ - (piece_->size + run_length_);
      const std::size_t limit =
          static_cast<std::size_t>(std::min<std::uint64_t>({255 - run_length_, room_in_piece, input.size() - at}));
      std::size_t same = 0;
      while (same < limit && input[at + same] == value) ++same;
      run_byte_ = value;
      run_length_ += same;
      at += same;
      if (run_length_ == 255) close_run();
      if (!full_ && piece_->size + run_length_ == max_piece_) {
        finish();
        cut_at_max_piece_ = true;
      }
    }
    input = input.subspan(at);
  }

  // The stream has ended, or the piece has reached its limit: the open run goes in if it fits.
  void finish() {
    if (run_length_ > 0) close_run();
    full_ = true;
  }

  bool full() const { return full_; }
  bool holds_run() const { return run_length_ > 0; }
  // Whether some piece ended at `max_piece` rather than at a full block or the stream's end.
  bool cut_at_max_piece() const { return cut_at_max_piece_; }

 private:
  void close_run() {
    const std::size_t cost = run_length_ < 4 ? run_length_ : 5;
    if (coded_ + cost > block_capacity) {
      full_ = true;  // the run opens the next piece
      return;
    }
    coded_ += cost;
    piece_->size += run_length_;
    piece_->runs.insert(piece_->runs.end(), std::min<std::size_t>(run_length_, 4), run_byte_);
    if (run_length_ >= 4) piece_->runs.push_back(static_cast<std::uint8_t>(run_length_ - 4));
    run_length_ = 0;
  }

  std::size_t max_piece_;
  Piece* piece_ = nullptr;
  std::size_t coded_ = 0;
  bool full_ = false;
  bool cut_at_max_piece_ = false;
  std::uint8_t run_byte_ = 0;
  std::size_t run_length_ = 0;
};

// A stream's CRC: each block's CRC folded into those before it.
std::uint32_t combine_crc(std::uint32_t combined, std::uint32_t block_crc) {
  return ((combined << 1) | (combined >> 31)) ^ block_crc;
}

struct Block {
  Bytes bits;  // from the block marker to the last symbol, padded to whole bytes
  std::uint64_t bit_count = 0;
  std::uint32_t crc = 0;
};

Block compress_piece(const Piece& piece) {
  Block block;
  std::uint64_t size = 0;
  block.crc = runs_crc(piece.runs, size);
  BitWriter out;
  encode_block(piece.runs, block.crc, out);
  block.bit_count = out.bit_count();
  block.bits = out.finish();
  return block;
}

// Where a stream's blocks lie: block i spans bits [starts[i], starts[i + 1]), the last one
// ending where the end marker begins.
struct BlockMap {
  std::vector<std::uint64_t> starts;
  std::uint64_t end_bit = 0;
};

// Finds every block marker before the first end marker. Returns an empty map when the
// stream does not look like an ordinary multi-block stream.
BlockMap find_blocks(ByteView stream) {
  BlockMap map;
  if (stream.size() < 4 || stream[0] != 'B' || stream[1] != 'Z' || stream[2] != 'h' || stream[3] < '1' || stream[3] > '9') {
    return map;
  }
  constexpr std::uint64_t mask = (std::uint64_t{1} << 48) - 1;
  std::uint64_t window = 0;
  for (std::size_t byte = 0; byte < stream.size(); ++byte) {
    window = (window << 8) | stream[byte];
    if (byte < 6) continue;
    // The 48-bit patterns that end in this byte, earliest first.
    for (unsigned shift = 8; shift-- > 0;) {
      const std::uint64_t bits = (window >> shift) & mask;
      const std::uint64_t start = (std::uint64_t{byte} + 1) * 8 - shift - 48;
      if (start < header_bits) continue;
      if (bits == block_magic) {
        map.starts.push_back(start);
      } else if (bits == end_magic) {
        map.end_bit = start;
        if (map.starts.empty() || map.starts.front() != header_bits) map.starts.clear();
        return map;
      }
    }
  }
  map.starts.clear();
  return map;
}

class ParallelBzip2Reader final : public StreamReader {
 public:
  ParallelBzip2Reader(ByteView compressed, PatchStream stream, BlockMap map, unsigned workers)
      : compressed_(compressed), stream_(stream), map_(std::move(map)), slots_(map_.starts.size()) {
    // A block decoded ahead waits in its run-length form, at most one block size.
    window_ = 2 * std::size_t{workers} + 2;
    max_block_ = std::size_t{100'000} * static_cast<std::size_t>(compressed[3] - '0');
    try {
      for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    } catch (...) {
      stop();  // the threads already started must not outlive the members they use
      throw;
    }
  }

  ParallelBzip2Reader(const ParallelBzip2Reader&) = delete;
  ParallelBzip2Reader& operator=(const ParallelBzip2Reader&) = delete;
  ~ParallelBzip2Reader() override { stop(); }

  void finish() override {
    std::array<std::uint8_t, 4096> discard{};
    while (!fallback_ && current_ < slots_.size()) {
      // Within a block, everything left of it; read_exact moves on to the next and checks
      // the stream's CRC after the last.
      const Slot& slot = wait_for(current_);
      if (slot.state == Slot::failed) {
        fall_back();
        break;
      }
      read_exact(discard.data(), static_cast<std::size_t>(std::min<std::uint64_t>(slot.block.size - taken_, discard.size())));
    }
    if (fallback_) fallback_->finish();
  }

  void read_exact(std::uint8_t* out, std::size_t count) override {
    if (read_up_to(out, count) < count) throw DeltaError(DeltaErrorKind::stream_ends_early, stream_);
  }

  std::size_t read_up_to(std::uint8_t* out, std::size_t count) override {
    std::size_t done = 0;
    while (done < count) {
      if (fallback_) return done + fallback_->read_up_to(out + done, count - done);
      if (current_ == slots_.size()) break;
      Slot& slot = wait_for(current_);
      if (slot.state == Slot::failed) {
        fall_back();
        continue;
      }
      if (taken_ == 0) expander_.reset(slot.block.runs);
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, slot.block.size - taken_));
      expander_.expand(out + done, take);
      done += take;
      taken_ += take;
      consumed_ += take;
      if (taken_ == slot.block.size) {
        combined_crc_ = combine_crc(combined_crc_, slot.block.crc);
        {
          const std::lock_guard lock(mutex_);
          Bytes().swap(slot.block.runs);
          ++current_;
          taken_ = 0;
          changed_.notify_all();
        }
        // After the last block, the stream's own CRC over all of them, as libbz2 checks it.
        if (current_ == slots_.size() && combined_crc_ != read_bits(compressed_, map_.end_bit + 48, 32)) {
          throw DeltaError(DeltaErrorKind::stream_corrupt, stream_);
        }
      }
    }
    return done;
  }

 private:
  struct Slot {
    enum State { waiting, ready, failed } state = waiting;
    DecodedBlock block;
  };

  void work() {
    BlockScratch scratch;
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || (next_ < slots_.size() && next_ < current_ + window_); });
        if (stopping_) return;
        index = next_++;
      }
      DecodedBlock block;
      const std::uint64_t from = map_.starts[index];
      const std::uint64_t to = index + 1 < map_.starts.size() ? map_.starts[index + 1] : map_.end_bit;
      bool ok = false;
      try {
        ok = decode_block(compressed_, from, to, max_block_, scratch, block);
      } catch (...) {
        // Out of memory, most likely: the calling thread reads the stream itself instead
        // and meets the failure there, where it can be reported.
      }
      const std::lock_guard lock(mutex_);
      slots_[index].block = std::move(block);
      slots_[index].state = ok ? Slot::ready : Slot::failed;
      changed_.notify_all();
    }
  }

  Slot& wait_for(std::size_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slots_[index].state != Slot::waiting; });
    return slots_[index];
  }

  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    for (auto& worker : workers_) worker.join();
    workers_.clear();
  }

  // Reads the stream from its start on this thread instead, past what was handed out.
  void fall_back() {
    stop();
    fallback_ = std::make_unique<Bzip2Reader>(compressed_, stream_);
    Bytes skip(std::min<std::uint64_t>(consumed_, std::uint64_t{1} << 20));
    for (std::uint64_t left = consumed_; left > 0;) {
      const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(left, skip.size()));
      fallback_->read_exact(skip.data(), step);
      left -= step;
    }
  }

  ByteView compressed_;
  PatchStream stream_;
  BlockMap map_;
  std::vector<Slot> slots_;
  std::size_t window_ = 1;
  std::size_t max_block_ = 0;
  std::size_t next_ = 0;     // next block a worker takes
  std::size_t current_ = 0;  // block being read
  std::size_t taken_ = 0;    // bytes of the current block already read
  std::uint64_t consumed_ = 0;
  std::uint32_t combined_crc_ = 0;
  RunExpander expander_;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> workers_;
  std::unique_ptr<Bzip2Reader> fallback_;
};

}  // namespace

std::unique_ptr<StreamReader> open_bzip2_stream(ByteView compressed, PatchStream stream, unsigned threads) {
  // Each decoding thread holds a few MB, and so does each block decoded ahead. A patch is
  // read as three streams at once: with a decoder per core for each, a machine with many
  // cores would hold a hundred MB and more beside the files. Two per stream bound that,
  // whatever the machine.
  constexpr unsigned max_decoders = 2;
  if (threads > 1) {
    BlockMap map = find_blocks(compressed);
    if (!map.starts.empty()) {
      try {
        return std::make_unique<ParallelBzip2Reader>(compressed, stream, std::move(map), std::min(threads, max_decoders));
      } catch (const std::system_error&) {
        // No threads to be had: the stream is read on this thread.
      }
    }
  }
  return std::make_unique<Bzip2Reader>(compressed, stream);
}

Bytes bzip2_compress_parallel(const StreamProducer& produce, unsigned threads, std::size_t max_piece,
                              bool* cut_at_max_piece) {
  BitWriter out;
  for (char c : {'B', 'Z', 'h', '9'}) out.put(static_cast<std::uint8_t>(c), 8);
  std::uint32_t combined_crc = 0;

  const std::size_t batch = std::max(1U, threads);
  std::vector<Piece> pieces(batch);
  PieceBuilder builder(max_piece);
  Bytes chunk(fill_step);
  ByteView input;  // produced bytes not yet in a piece
  bool finished = false;
  while (!finished || !input.empty() || builder.holds_run()) {
    std::size_t count = 0;
    for (; count < batch && (!finished || !input.empty() || builder.holds_run()); ++count) {
      Piece& piece = pieces[count];
      builder.start(piece);
      while (!builder.full()) {
        if (input.empty() && !finished) {
          input = ByteView(chunk.data(), produce(chunk.data(), chunk.size()));
          finished = input.empty();
        }
        if (input.empty()) {
          builder.finish();
          break;
        }
        builder.add(input);
      }
      if (piece.size == 0) break;  // bzip2 gives an empty stream no block at all
    }
    std::vector<Block> blocks(count);
    parallel_for(count, threads, [&](std::size_t i) { blocks[i] = compress_piece(pieces[i]); });
    for (const Block& block : blocks) {
      out.copy(block.bits, 0, block.bit_count);
      combined_crc = combine_crc(combined_crc, block.crc);
    }
    if (count == 0) break;
  }
  out.put48(end_magic);
  out.put(combined_crc, 32);
  if (cut_at_max_piece != nullptr) *cut_at_max_piece = builder.cut_at_max_piece();
  return out.finish();
}

Bytes bzip2_compress_parallel(ByteView data, unsigned threads, std::size_t max_piece, bool* cut_at_max_piece) {
  return bzip2_compress_parallel(
      [&data](std::uint8_t* out, std::size_t capacity) {
        const std::size_t count = std::min(capacity, data.size());
        std::copy_n(data.begin(), count, out);
        data = data.subspan(count);
        return count;
      },
      threads, max_piece, cut_at_max_piece);
}

}  // namespace deltaforge::detail
