// Reading a stream: its blocks found by their markers and decoded ahead on other threads,
// handed out in order; libbz2 from the start wherever a block will not decode alone.

#include <algorithm>
#include <array>
#include <bitset>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "bzip2/decompress.hpp"
#include "common/bit_io.hpp"
#include "common/crc.hpp"
#include "common/format.hpp"
#include "decompress/block_decoder.hpp"
#include "decompress/decoder_shelf.hpp"
#include "decompress/run_expander.hpp"
#include "decompress/libbz2_reader.hpp"

namespace bzip2 {
namespace detail {
namespace {

using format::block_magic;
using format::end_magic;
using format::header_bits;

// Where a stream's blocks lie: block i spans bits [starts[i], starts[i + 1]), the last one
// ending where the end marker begins.
struct BlockMap {
  std::vector<std::uint64_t> starts;
  std::uint64_t end_bit = 0;
};

// The two bytes before the last of a marker-sized pattern lie wholly inside it, whatever its
// shift. This says which two-byte values they take in a block or end marker at any shift,
// so that every other byte is passed over at one lookup.
const std::bitset<65536>& marker_neighbours() {
  static const std::bitset<65536> neighbours = [] {
    std::bitset<65536> values;
    for (const std::uint64_t magic : {block_magic, end_magic}) {
      for (unsigned shift = 0; shift < 8; ++shift) values.set(static_cast<std::size_t>((magic >> (8 - shift)) & 0xFFFF));
    }
    return values;
  }();
  return neighbours;
}

// A stream of more blocks than this is read by one thread: its map and slots would grow
// with the stream, and no patch of a real file comes near it (65 536 blocks hold 59 GB).
constexpr std::size_t max_mapped_blocks = std::size_t{1} << 16;

// The stream is scanned for markers a window at a time.
constexpr std::size_t scan_window = std::size_t{1} << 20;

// The block size the stream's header declares, or 0 when it opens with no bzip2 header.
std::size_t declared_block_size(const CompressedStream& stream) {
  std::array<std::uint8_t, header_bits / 8> header{};
  if (stream.length < header.size()) return 0;
  stream.read(0, header);
  return format::declared_block_size(header);
}

// `count` bits of the stream from bit `position` on, as read_bits reads them in memory.
std::uint32_t read_bits_at(const CompressedStream& stream, std::uint64_t position, unsigned count) {
  std::array<std::uint8_t, 5> bytes{};
  stream.read(position >> 3, bytes);
  return read_bits(bytes, position & 7, count);
}

// Finds every block marker before the first end marker. Returns an empty map when the
// stream does not look like an ordinary multi-block stream, or has too many blocks.
BlockMap find_blocks(const CompressedStream& stream) {
  BlockMap map;
  if (declared_block_size(stream) == 0) return map;
  constexpr std::uint64_t mask = (std::uint64_t{1} << format::marker_bits) - 1;
  const std::bitset<65536>& neighbours = marker_neighbours();
  std::uint64_t window = 0;
  Bytes chunk(static_cast<std::size_t>(std::min<std::uint64_t>(stream.length, scan_window)));
  for (std::uint64_t chunk_start = 0; chunk_start < stream.length; chunk_start += chunk.size()) {
    const auto chunk_size = static_cast<std::size_t>(std::min<std::uint64_t>(stream.length - chunk_start, chunk.size()));
    stream.read(chunk_start, std::span(chunk).first(chunk_size));
    for (std::size_t at = 0; at < chunk_size; ++at) {
      const std::uint64_t byte = chunk_start + at;
      window = (window << 8) | chunk[at];
      if (byte < 6 || !neighbours[static_cast<std::size_t>((window >> 8) & 0xFFFF)]) continue;
      // The marker-sized patterns that end in this byte, earliest first.
      for (unsigned shift = 8; shift-- > 0;) {
        const std::uint64_t bits = (window >> shift) & mask;
        const std::uint64_t start = (byte + 1) * 8 - shift - format::marker_bits;
        if (start < header_bits) continue;
        if (bits == block_magic) {
          if (map.starts.size() == max_mapped_blocks) return {};
          map.starts.push_back(start);
        } else if (bits == end_magic) {
          map.end_bit = start;
          if (map.starts.empty() || map.starts.front() != header_bits) map.starts.clear();
          return map;
        }
      }
    }
  }
  map.starts.clear();
  return map;
}

// Hands out a multi-block stream's bytes in order while worker threads decode the blocks
// ahead. Invariants: workers take blocks in order (next_), never more than window_ past the
// block being read (current_), so at most that many decoded blocks wait in memory; the
// calling thread alone reads slots from current_ on, of which taken_ bytes are handed out.
// Once fallback_ is set the workers have stopped and every read goes to it.
class ParallelBzip2Reader final : public StreamReader {
 public:
  ParallelBzip2Reader(const CompressedStream& compressed, BlockMap map, unsigned workers,
                      std::shared_ptr<DecoderShelf> shelf)
      : compressed_(compressed), map_(std::move(map)), slots_(map_.starts.size()), shelf_(std::move(shelf)) {
    // A block decoded ahead waits in its run-length form, at most one block size. Fewer than
    // this many ahead left the decoders of a stream of uneven blocks idle at times.
    window_ = 2 * std::size_t{workers} + 2;
    max_block_ = declared_block_size(compressed);
    shelf_->announce(slots_.size());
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
    if (read_up_to(out, count) < count) throw StreamError(StreamError::Kind::ends_early);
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
        if (current_ == slots_.size() && combined_crc_ != read_bits_at(compressed_, map_.end_bit + format::marker_bits, 32)) {
          throw StreamError(StreamError::Kind::corrupt);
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
        DecoderShelf::Lease lease = shelf_->take();
        ok = decode_alone(from, to, lease.scratch(), block);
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

  // Decodes the block at bits [from, to) from its own bytes, read into the scratch. A span
  // longer than any block of the declared size can take is no block to decode alone.
  bool decode_alone(std::uint64_t from, std::uint64_t to, BlockScratch& scratch, DecodedBlock& block) {
    const std::uint64_t first_byte = from / 8;
    const std::uint64_t end_byte = (to + 7) / 8;
    if (to < from || end_byte - first_byte > max_compressed_block(max_block_)) return false;
    scratch.compressed.resize(static_cast<std::size_t>(end_byte - first_byte));
    compressed_.read(first_byte, scratch.compressed);
    return decode_block(scratch.compressed, from - first_byte * 8, to - first_byte * 8, max_block_, scratch, block);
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
    // The blocks no worker took will not be decoded now.
    shelf_->forgo(slots_.size() - next_);
    next_ = slots_.size();
  }

  // Reads the stream from its start on this thread instead, past what was handed out.
  void fall_back() {
    stop();
    fallback_ = std::make_unique<Bzip2Reader>(compressed_);
    Bytes skip(std::min<std::uint64_t>(consumed_, std::uint64_t{1} << 20));
    for (std::uint64_t left = consumed_; left > 0;) {
      const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(left, skip.size()));
      fallback_->read_exact(skip.data(), step);
      left -= step;
    }
  }

  CompressedStream compressed_;
  BlockMap map_;
  std::vector<Slot> slots_;
  std::shared_ptr<DecoderShelf> shelf_;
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
}  // namespace detail

void CompressedStream::read(std::uint64_t at, std::span<std::uint8_t> out) const {
  const std::uint64_t inside = at < length ? std::min<std::uint64_t>(length - at, out.size()) : 0;
  if (inside > 0) source->read_at(offset + at, out.first(static_cast<std::size_t>(inside)));
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(inside), out.end(), std::uint8_t{0});
}

std::shared_ptr<DecoderShelf> make_decoder_shelf(unsigned at_once) { return std::make_shared<DecoderShelf>(at_once); }

void all_readers_open(DecoderShelf& shelf) { shelf.close_announcements(); }

std::unique_ptr<StreamReader> open_stream(const CompressedStream& compressed, unsigned threads,
                                          std::shared_ptr<DecoderShelf> shelf) {
  // Each decoding thread holds a few MB, and so does each block decoded ahead. A patch is
  // read as three streams at once: with a decoder per core for each, a machine with many
  // cores would hold a hundred MB and more beside the files. Three per stream bound that,
  // whatever the machine, and a stream of fewer blocks gets as many as it has: each thread
  // reserves its stack and its allocator's arena, and a stream of many literal bytes (a
  // translation's) was decoded more slowly than it was read with two.
  constexpr std::size_t max_decoders = 3;
  if (threads > 1) {
    detail::BlockMap map = detail::find_blocks(compressed);
    if (!map.starts.empty()) {
      try {
        const auto workers = static_cast<unsigned>(std::min({std::size_t{threads}, max_decoders, map.starts.size()}));
        if (!shelf) shelf = make_decoder_shelf(workers);
        return std::make_unique<detail::ParallelBzip2Reader>(compressed, std::move(map), workers, std::move(shelf));
      } catch (const std::system_error&) {
        // No threads to be had: the stream is read on this thread.
      }
    }
  }
  return std::make_unique<detail::Bzip2Reader>(compressed);
}

namespace {

// Bytes in memory, which must outlive the source.
class MemorySource final : public Source {
 public:
  explicit MemorySource(ByteView bytes) : bytes_(bytes) {}
  void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
  }

 private:
  ByteView bytes_;
};

// A reader of a stream in memory, with the source it reads through.
class InMemoryStream final : public StreamReader {
 public:
  InMemoryStream(ByteView compressed, unsigned threads, std::shared_ptr<DecoderShelf> shelf)
      : source_(compressed), reader_(open_stream(CompressedStream{&source_, 0, compressed.size()}, threads, std::move(shelf))) {}

  void read_exact(std::uint8_t* out, std::size_t count) override { reader_->read_exact(out, count); }
  std::size_t read_up_to(std::uint8_t* out, std::size_t count) override { return reader_->read_up_to(out, count); }
  void finish() override { reader_->finish(); }

 private:
  MemorySource source_;
  std::unique_ptr<StreamReader> reader_;  // after source_, which it reads
};

}  // namespace

std::unique_ptr<StreamReader> open_stream(ByteView compressed, unsigned threads,
                                          std::shared_ptr<DecoderShelf> shelf) {
  return std::make_unique<InMemoryStream>(compressed, threads, std::move(shelf));
}

}  // namespace bzip2
