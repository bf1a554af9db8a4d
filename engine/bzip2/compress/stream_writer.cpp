// Writing a stream: its bytes cut into pieces that each fill one block, the blocks coded on
// several threads, then joined bit by bit behind one header. Several streams may share the
// threads.

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bzip2/compress.hpp"
#include "common/bit_io.hpp"
#include "common/crc.hpp"
#include "common/format.hpp"
#include "compress/block_encoder.hpp"

namespace bzip2 {
namespace {

namespace format = detail::format;
using detail::BitWriter;
using detail::SortScratch;
using format::max_run;
using format::run_threshold;

// A piece fills at most one level-9 block: what bzip2's first run-length step makes of it
// (runs of 4 to 255 equal bytes become 5 bytes) stays within what the block holds.
constexpr std::size_t block_capacity = format::max_block_runs;
// The stream is produced this many bytes at a time: enough to make the calls cheap, small
// beside what the pieces hold.
constexpr std::size_t fill_step = std::size_t{64} << 10;

// How many of the first `limit` bytes at `from` equal `value`: eight at a time, as long runs
// (the zeros of a diff stream) are most of what a stream holds.
std::size_t count_same(const std::uint8_t* from, std::uint8_t value, std::size_t limit) {
  const std::uint64_t repeated = std::uint64_t{value} * 0x0101010101010101ULL;
  std::size_t same = 0;
  for (; same + 8 <= limit; same += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, from + same, sizeof word);
    if (const std::uint64_t differ = word ^ repeated; differ != 0) {
      if constexpr (std::endian::native == std::endian::little) return same + static_cast<std::size_t>(std::countr_zero(differ) / 8);
      break;
    }
  }
  while (same < limit && from[same] == value) ++same;
  return same;
}

// The first place in the `count` bytes at `from` where four equal bytes in a row start, or
// `count` if none does: eight places at a time, as text has few.
std::size_t four_alike(const std::uint8_t* from, std::size_t count) {
  std::size_t at = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    for (; at + 11 <= count; at += 8) {
      std::array<std::uint64_t, 4> words{};
      for (std::size_t k = 0; k < words.size(); ++k) std::memcpy(&words[k], from + at + k, sizeof(std::uint64_t));
      // Byte k is 0 where the four bytes from at + k are equal; the lowest set bit of `zero`
      // marks the first such byte, as a borrow only sets bits above the byte it starts in.
      const std::uint64_t differ = (words[0] ^ words[1]) | (words[1] ^ words[2]) | (words[2] ^ words[3]);
      const std::uint64_t zero = (differ - ones) & ~differ & highs;
      if (zero != 0) return at + static_cast<std::size_t>(std::countr_zero(zero) / 8);
    }
  }
  for (; at + 3 < count; ++at) {
    if (from[at] == from[at + 1] && from[at] == from[at + 2] && from[at] == from[at + 3]) return at;
  }
  return count;
}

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
      if (run_length_ == 0) {
        at += copy_short_runs(input.subspan(at));
        if (at == input.size()) break;
      }
      const std::uint8_t value = input[at];
      if (run_length_ > 0 && value != run_byte_) {
        close_run();
        continue;
      }
      // Extend the run (or open one) as far as it goes, up to max_run and the piece's limit.
      const std::uint64_t room_in_piece = max_piece_ - (piece_->size + run_length_);
      const std::size_t limit =
          static_cast<std::size_t>(std::min<std::uint64_t>({max_run - run_length_, room_in_piece, input.size() - at}));
      const std::size_t same = count_same(input.data() + at, value, limit);
      run_byte_ = value;
      run_length_ += same;
      at += same;
      if (run_length_ == max_run) close_run();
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

  // Goes on from where a builder given the same bytes stood after a piece of its own: with
  // the run that piece left open, and whether the limit had ended a piece.
  void resume(const BlockOrigin& after) {
    run_byte_ = after.run_byte;
    run_length_ = static_cast<std::size_t>(after.run_left);
    cut_at_max_piece_ = after.cut_at_max_piece;
  }

  bool full() const { return full_; }
  bool holds_run() const { return run_length_ > 0; }
  std::uint8_t run_byte() const { return run_byte_; }
  std::size_t run_length() const { return run_length_; }
  // Whether some piece ended at `max_piece` rather than at a full block or the stream's end.
  bool cut_at_max_piece() const { return cut_at_max_piece_; }

 private:
  // With no run open: the bytes at the front of `input` up to the last run before four equal
  // bytes in a row, as far as the block and the piece have room, go in as they are, as
  // counting them run by run would put them (each run is shorter than a coded run, and fits).
  // The last run is left to be counted, as it may go on. Returns how many went in.
  std::size_t copy_short_runs(ByteView input) {
    const auto room = static_cast<std::size_t>(
        std::min<std::uint64_t>({input.size(), block_capacity - coded_, max_piece_ - piece_->size}));
    const std::size_t stop = four_alike(input.data(), room);
    if (stop == 0) return 0;
    std::size_t end = stop - 1;
    while (end > 0 && input[end - 1] == input[stop - 1]) --end;
    piece_->runs.insert(piece_->runs.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(end));
    coded_ += end;
    piece_->size += end;
    return end;
  }

  void close_run() {
    const std::size_t cost = run_length_ < run_threshold ? run_length_ : run_threshold + 1;
    if (coded_ + cost > block_capacity) {
      full_ = true;  // the run opens the next piece
      return;
    }
    coded_ += cost;
    piece_->size += run_length_;
    piece_->runs.insert(piece_->runs.end(), std::min<std::size_t>(run_length_, run_threshold), run_byte_);
    if (run_length_ >= run_threshold) piece_->runs.push_back(static_cast<std::uint8_t>(run_length_ - run_threshold));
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

struct Block {
  Bytes bits;  // from the block marker to the last symbol, padded to whole bytes
  std::uint64_t bit_count = 0;
  BlockOrigin origin;  // its end_bit set once it joins the stream
};

Block compress_piece(const Piece& piece, const BlockOrigin& origin, SortScratch& scratch) {
  Block block;
  block.origin = origin;
  std::uint64_t size = 0;
  block.origin.crc = detail::runs_crc(piece.runs, size);
  BitWriter out;
  detail::encode_block(piece.runs, block.origin.crc, out, scratch);
  block.bit_count = out.bit_count();
  block.bits = out.finish();
  return block;
}

// One stream's cutting and joining. Pieces are cut in order, by one worker at a time, any;
// the block the stream needs next is joined by whichever worker coded it, with any coded
// after it that wait.
class StreamJob {
 public:
  explicit StreamJob(StreamRequest request)
      : produce_(std::move(request.produce)),
        builder_(request.max_piece),
        chunk_(fill_step),
        max_piece_(request.max_piece),
        same_bytes_(request.same_bytes) {
    // No block of a stream that begins with fewer bytes alike could be taken: a piece ends
    // at the limit, at the stream's end, or with the block full, each of its coded bytes
    // standing for four fifths of a byte at the least (a run of four, coded in five).
    const std::uint64_t fewest_in_a_piece = std::min<std::uint64_t>(max_piece_, (block_capacity - run_threshold) * 4 / 5);
    if (same_bytes_ > fewest_in_a_piece) after = request.after;
  }

  // For the workers to choose a stream by, under their lock: whether a worker is cutting a
  // piece, whether there are none left, whether the stream is written and whether it is
  // wanted; the stream it waits for.
  bool being_cut = false;
  bool all_cut = false;
  bool written = false;
  bool dropped = false;
  bool begun = false;
  std::optional<std::size_t> after;

  // Before the first cut: takes the blocks of `earlier` (a stream written before, or none)
  // that its first bytes make, or writes the header.
  void begin(const WrittenStream* earlier) {
    std::size_t taken = 0;
    if (earlier != nullptr && earlier->max_piece == max_piece_) {
      while (taken < earlier->blocks.size() &&
             earlier->blocks[taken].bytes_cut + earlier->blocks[taken].run_left < same_bytes_) {
        ++taken;
      }
    }
    if (taken == 0) {
      format::write_header(out_);
      return;
    }
    // The header and the blocks taken, as they are; the builder goes on after their bytes.
    const BlockOrigin& last = earlier->blocks[taken - 1];
    out_.copy(earlier->bytes, 0, last.end_bit);
    blocks_.assign(earlier->blocks.begin(), earlier->blocks.begin() + static_cast<std::ptrdiff_t>(taken));
    for (const BlockOrigin& block : blocks_) combined_crc_ = detail::combine_crc(combined_crc_, block.crc);
    bytes_cut_ = last.bytes_cut;
    to_skip_ = last.bytes_cut + last.run_left;
    builder_.resume(last);
    pieces_cut_ = taken;
  }

  // Cuts the next piece into `piece` and tells where it came from and its place in the
  // stream; false once there is none.
  bool cut(Piece& piece, BlockOrigin& origin, std::size_t& index) {
    if (finished_ && input_.empty() && !builder_.holds_run()) return false;
    builder_.start(piece);
    while (!builder_.full()) {
      if (input_.empty() && !finished_) {
        input_ = ByteView(chunk_.data(), produce_(chunk_.data(), chunk_.size()));
        finished_ = input_.empty();
        // Bytes that blocks taken from an earlier stream hold are passed over.
        const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(to_skip_, input_.size()));
        input_ = input_.subspan(skipped);
        to_skip_ -= skipped;
        continue;
      }
      if (input_.empty()) {
        builder_.finish();
        break;
      }
      builder_.add(input_);
    }
    if (piece.size == 0) return false;  // bzip2 gives an empty stream no block at all
    bytes_cut_ += piece.size;
    origin = {bytes_cut_, builder_.run_length(), builder_.run_byte(), builder_.cut_at_max_piece()};
    index = pieces_cut_++;
    return true;
  }

  void join(std::size_t index, Block block) {
    const std::lock_guard lock(joining_);
    waiting_.emplace_back(index, std::move(block));
    const auto next_in_line = [&] {
      return std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& coded) { return coded.first == blocks_.size(); });
    };
    for (auto next = next_in_line(); next != waiting_.end(); next = next_in_line()) {
      Block& coded = next->second;
      out_.copy(coded.bits, 0, coded.bit_count);
      coded.origin.end_bit = out_.bit_count();
      combined_crc_ = detail::combine_crc(combined_crc_, coded.origin.crc);
      blocks_.push_back(coded.origin);
      waiting_.erase(next);
    }
  }

  // Ends the stream once all its pieces are cut and joined; tells whether it did so now.
  // Under the workers' lock.
  bool end_if_done() {
    if (!all_cut || written || dropped) return false;
    {
      const std::lock_guard lock(joining_);
      if (blocks_.size() != pieces_cut_) return false;
    }
    format::write_end(out_, combined_crc_);
    result_ = {out_.finish(), std::move(blocks_), max_piece_, builder_.cut_at_max_piece()};
    written = true;
    return true;
  }

  WrittenStream& result() { return result_; }

 private:
  StreamProducer produce_;
  PieceBuilder builder_;
  Bytes chunk_;
  ByteView input_;  // produced bytes not yet in a piece
  bool finished_ = false;
  std::uint64_t to_skip_ = 0;
  std::uint64_t bytes_cut_ = 0;
  std::size_t pieces_cut_ = 0;
  std::size_t max_piece_;
  std::uint64_t same_bytes_;

  std::mutex joining_;  // the stream written so far and the blocks waiting to join it
  BitWriter out_;
  std::uint32_t combined_crc_ = 0;
  std::vector<BlockOrigin> blocks_;  // those joined
  std::vector<std::pair<std::size_t, Block>> waiting_;
  WrittenStream result_;
};

}  // namespace

// Each worker cuts the next piece of the first stream it may cut (not being cut, and not
// waiting for another), waiting for one when there is none, then codes it while the others
// cut and code theirs. So no worker waits for a whole round of pieces to end, nor while any
// stream has a piece to cut.
struct StreamWriters::Shared {
  std::mutex choosing;  // which stream each worker cuts; all that follows
  std::condition_variable changed;  // a stream given, cut, written or dropped, or the writers stopped
  std::vector<std::unique_ptr<StreamJob>> jobs;
  bool stopped = false;  // the writers go
  std::exception_ptr failure;
  Piece callers_piece;  // the calling thread's, while it waits for a stream
  SortScratch callers_scratch;

  // The first stream a worker may cut now, of those numbered up to `last`, or none. Under
  // `choosing`.
  StreamJob* free_stream(std::size_t last) {
    for (std::size_t number = 0; number < jobs.size() && number <= last; ++number) {
      const auto& job = jobs[number];
      if (job->all_cut || job->being_cut) continue;
      if (job->after && !jobs[*job->after]->written && !jobs[*job->after]->dropped) continue;
      return job.get();
    }
    return nullptr;
  }

  // Cuts and codes pieces of the streams numbered up to `last` until `done()` holds, the
  // writers stop or a worker fails. `lock` holds `choosing` on the way in and out.
  template <typename Done>
  void work(std::unique_lock<std::mutex>& lock, Piece& piece, SortScratch& scratch, std::size_t last, Done done) {
    while (!stopped && !failure && !done()) {
      StreamJob* job = free_stream(last);
      if (job == nullptr) {
        changed.wait(lock);
        continue;
      }
      job->being_cut = true;
      const WrittenStream* earlier = nullptr;
      const bool beginning = !job->begun;
      if (beginning && job->after && jobs[*job->after]->written) earlier = &jobs[*job->after]->result();
      job->begun = true;
      lock.unlock();
      try {
        if (beginning) job->begin(earlier);
        BlockOrigin origin;
        std::size_t index = 0;
        const bool cut = job->cut(piece, origin, index);
        lock.lock();
        job->being_cut = false;
        if (!cut) job->all_cut = true;
        // Another may cut the stream now, or one waits for it written.
        if (cut || job->end_if_done()) changed.notify_all();
        if (!cut) continue;
        lock.unlock();
        job->join(index, compress_piece(piece, origin, scratch));
        lock.lock();
        if (job->end_if_done()) changed.notify_all();
      } catch (...) {
        if (!lock.owns_lock()) lock.lock();
        if (!failure) failure = std::current_exception();
        changed.notify_all();
      }
    }
  }
};

StreamWriters::StreamWriters(unsigned threads) : shared_(std::make_unique<Shared>()), threads_(threads) {}

StreamWriters::~StreamWriters() {
  {
    const std::lock_guard lock(shared_->choosing);
    shared_->stopped = true;
  }
  shared_->changed.notify_all();
}

std::size_t StreamWriters::add(StreamRequest request) {
  std::size_t number = 0;
  {
    const std::lock_guard lock(shared_->choosing);
    number = shared_->jobs.size();
    shared_->jobs.push_back(std::make_unique<StreamJob>(std::move(request)));
  }
  shared_->changed.notify_all();
  // The threads start with the first stream; the calling thread works with them while it
  // waits for one.
  if (!started_) {
    started_ = true;
    try {
      for (unsigned t = 1; t < threads_; ++t) {
        workers_.emplace_back([shared = shared_.get()] {
          Piece piece;
          SortScratch scratch;
          std::unique_lock lock(shared->choosing);
          shared->work(lock, piece, scratch, std::numeric_limits<std::size_t>::max(), [] { return false; });
        });
      }
    } catch (const std::system_error&) {
      // No more threads to be had: those started and the caller share the pieces.
    }
  }
  return number;
}

const WrittenStream& StreamWriters::written(std::size_t stream) {
  std::unique_lock lock(shared_->choosing);
  StreamJob& job = *shared_->jobs.at(stream);
  if (job.dropped) throw std::logic_error("a dropped stream is not written");
  // The caller works only on the streams given up to this one, so as to be back once it is
  // written, not held up by a block of a stream given later.
  shared_->work(lock, shared_->callers_piece, shared_->callers_scratch, stream, [&] { return job.written; });
  if (shared_->failure) std::rethrow_exception(shared_->failure);
  return job.result();
}

WrittenStream StreamWriters::take(std::size_t stream) {
  written(stream);
  const std::lock_guard lock(shared_->choosing);
  for (const auto& job : shared_->jobs) {
    if (job->after == stream && !job->begun && !job->dropped) throw std::logic_error("a stream waits for one taken");
  }
  return std::move(shared_->jobs[stream]->result());
}

void StreamWriters::drop(std::size_t stream) {
  {
    const std::lock_guard lock(shared_->choosing);
    StreamJob& job = *shared_->jobs.at(stream);
    job.dropped = true;
    job.all_cut = true;
    // Its memory goes once written, unless a stream is still to take its blocks.
    const bool awaited = std::any_of(shared_->jobs.begin(), shared_->jobs.end(), [&](const auto& other) {
      return other->after == stream && !other->begun && !other->dropped;
    });
    if (job.written && !awaited) job.result() = WrittenStream{};
  }
  shared_->changed.notify_all();
}

std::vector<WrittenStream> StreamWriters::finish() {
  std::vector<WrittenStream> streams;
  const std::size_t count = [&] {
    const std::lock_guard lock(shared_->choosing);
    return shared_->jobs.size();
  }();
  // All written before any is handed over: a stream may take blocks from one before it.
  for (std::size_t i = 0; i < count; ++i) {
    if (!shared_->jobs[i]->dropped) written(i);
  }
  for (std::size_t i = 0; i < count; ++i) {
    streams.push_back(shared_->jobs[i]->dropped ? WrittenStream{} : std::move(shared_->jobs[i]->result()));
  }
  return streams;
}

std::vector<WrittenStream> compress_together(std::vector<StreamRequest> requests, unsigned threads) {
  StreamWriters writers(threads);
  for (StreamRequest& request : requests) writers.add(std::move(request));
  return writers.finish();
}

Bytes compress_parallel(const StreamProducer& produce, unsigned threads, std::size_t max_piece,
                              bool* cut_at_max_piece) {
  WrittenStream stream = std::move(compress_together({{produce, max_piece}}, threads).front());
  if (cut_at_max_piece != nullptr) *cut_at_max_piece = stream.cut_at_max_piece;
  return std::move(stream.bytes);
}

StreamProducer producer_of(ByteView data) {
  return [data](std::uint8_t* out, std::size_t capacity) mutable {
    const std::size_t count = std::min(capacity, data.size());
    std::copy_n(data.begin(), count, out);
    data = data.subspan(count);
    return count;
  };
}

Bytes compress_parallel(ByteView data, unsigned threads, std::size_t max_piece, bool* cut_at_max_piece) {
  return compress_parallel(producer_of(data), threads, max_piece, cut_at_max_piece);
}

}  // namespace bzip2
