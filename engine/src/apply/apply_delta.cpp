// apply_delta: the one place that reads untrusted patch bytes. Every length and cursor is
// checked here, with arithmetic that cannot overflow, before it touches a buffer; the
// record of the files that may follow the triples is checked in file_record.cpp.
//
// Nothing is held whole: the old file is read where the triples need it, a window at a
// time; the streams are decoded a few blocks ahead; the new file goes out through the
// relay's small ring of pieces.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "bzip2/decompress.hpp"
#include "format/control_triple.hpp"
#include "engine_boundary.hpp"
#include "format/file_record.hpp"
#include "output_relay.hpp"
#include "parallel.hpp"
#include "format/patch_header.hpp"

namespace deltaforge {
namespace {

using detail::Triple;

// However many cores, no more blocks than this are decoded at once across the three
// streams: each decoder holds a few MB.
constexpr unsigned max_decoders_at_once = 4;

// The old file's hash is worked out a piece of this size at a time.
constexpr std::size_t hash_read = std::size_t{256} << 10;

// The old bytes a run of differences adds are read this many at most at a time.
constexpr std::size_t old_window = std::size_t{1} << 20;

// A window of the old file read for a run of differences takes this much more than the run
// needs, so that the short runs of nearby triples find their bytes already read.
constexpr std::size_t old_read_ahead = std::size_t{4} << 10;

std::int64_t checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw DeltaError(DeltaErrorKind::old_position_overflow);
  return sum;
}

// The caller's source, its failures carried past the engine boundary as they were thrown.
class CallerSource final : public ByteSource {
 public:
  explicit CallerSource(const ByteSource& source) : source_(source), size_(source.size()) {}
  std::uint64_t size() const override { return size_; }
  void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    try {
      source_.read_at(offset, out);
    } catch (...) {
      throw detail::CallerFailure{std::current_exception()};
    }
  }

 private:
  const ByteSource& source_;
  std::uint64_t size_;
};

// The engine's bytes are the bzip2 coder's: they pass between the two as they are, uncopied.
static_assert(std::is_same_v<Bytes, bzip2::Bytes> && std::is_same_v<ByteView, bzip2::ByteView>);

// The patch as the bzip2 coder reads it, through the coder's own interface.
class CoderSource final : public bzip2::Source {
 public:
  explicit CoderSource(const ByteSource& patch) : patch_(patch) {}
  void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override { patch_.read_at(offset, out); }

 private:
  const ByteSource& patch_;
};

// One of the patch's streams: its bzip2 reader's failures become the engine's, naming the
// stream they are in.
class PatchStreamReader {
 public:
  PatchStreamReader(std::unique_ptr<bzip2::StreamReader> reader, PatchStream stream)
      : reader_(std::move(reader)), stream_(stream) {}

  void read_exact(std::uint8_t* out, std::size_t count) {
    named([&] { reader_->read_exact(out, count); });
  }
  std::size_t read_up_to(std::uint8_t* out, std::size_t count) {
    return named([&] { return reader_->read_up_to(out, count); });
  }
  void finish() {
    named([&] { reader_->finish(); });
  }

 private:
  template <typename Read>
  auto named(Read&& read) -> decltype(read()) {
    try {
      return read();
    } catch (const bzip2::StreamError& fault) {
      throw DeltaError(kind_of(fault.kind()), stream_);
    }
  }

  static DeltaErrorKind kind_of(bzip2::StreamError::Kind kind) {
    switch (kind) {
      case bzip2::StreamError::Kind::ends_early: return DeltaErrorKind::stream_ends_early;
      case bzip2::StreamError::Kind::corrupt: return DeltaErrorKind::stream_corrupt;
      case bzip2::StreamError::Kind::cut_off: return DeltaErrorKind::stream_cut_off;
    }
    return DeltaErrorKind::stream_corrupt;
  }

  std::unique_ptr<bzip2::StreamReader> reader_;
  PatchStream stream_;
};

// The old file's bytes, read a window at a time where the runs of differences need them.
class OldFileWindow {
 public:
  // The window is made whole here, so that reading into it later allocates nothing: the
  // relay's thread, which reads too, may fail only in reading.
  explicit OldFileWindow(const ByteSource& old_file)
      : old_(old_file),
        window_(static_cast<std::size_t>(std::min<std::uint64_t>(old_file.size(), old_window + old_read_ahead))) {}

  // The old bytes [from, from + count), which lie within the file; count is at most
  // old_window.
  const std::uint8_t* bytes(std::uint64_t from, std::size_t count) {
    if (from < start_ || from + count > start_ + filled_) {
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(count + old_read_ahead, old_.size() - from));
      // What the window holds from `from` on is kept, not read again.
      const std::size_t kept = from >= start_ && from < start_ + filled_ ? static_cast<std::size_t>(start_ + filled_ - from) : 0;
      if (kept > 0) std::memmove(window_.data(), window_.data() + (from - start_), kept);
      old_.read_at(from + kept, std::span(window_).subspan(kept, wanted - kept));
      start_ = from;
      filled_ = wanted;
    }
    return window_.data() + (from - start_);
  }

 private:
  const ByteSource& old_;
  Bytes window_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;  // window_'s bytes read from start_ on
};

// Adds the old bytes [from, from + count), which lie within the old file, to `out`.
void add_old_bytes(OldFileWindow& old, std::uint64_t from, std::size_t count, std::uint8_t* out) {
  while (count > 0) {
    const std::size_t step = std::min(count, old_window);
    const std::uint8_t* in = old.bytes(from, step);
    for (std::size_t i = 0; i < step; ++i) out[i] = static_cast<std::uint8_t>(out[i] + in[i]);
    out += step;
    from += step;
    count -= step;
  }
}

// Old bytes to add to a piece of the new file once it is full: the piece's bytes
// [at, at + count) get the old bytes from `from` on.
struct OldAddition {
  std::uint32_t at;
  std::uint32_t count;
  std::uint64_t from;
};

// A piece holds at most this many additions; a piece of runs so short that it would need
// more has the rest added as it is filled. 64 Ki of them take 1 MiB.
constexpr std::size_t max_additions = std::size_t{1} << 16;

// file_hash of a whole source, read in order a piece at a time. Gives up, returning 0,
// once `stop` is set: the apply has failed and no one will ask.
std::uint64_t hash_of(const ByteSource& source, const std::atomic<bool>& stop) {
  detail::FileHasher hasher;
  Bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(source.size(), hash_read)));
  for (std::uint64_t at = 0; at < source.size() && !stop; at += piece.size()) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(source.size() - at, piece.size()));
    source.read_at(at, std::span(piece).first(length));
    hasher.add(ByteView(piece).first(length));
  }
  return hasher.hash();
}

// Rebuilds the new file from the old one and a patch whose header has been checked, one
// triple at a time. Throughout, new_pos_ <= new_size_ bytes have gone to the relay; old_pos_
// may lie outside the old file, where old bytes count as zero.
class PatchApplier {
 public:
  PatchApplier(const ByteSource& old_file, const ByteSource& patch, const detail::PatchHeader& header,
               const NewFileSink& write_out)
      : old_file_(old_file),
        old_aside_(old_file),
        new_size_(header.new_size),
        threads_(detail::resolve_thread_count(0)),
        decoders_(bzip2::make_decoder_shelf(std::min(threads_, max_decoders_at_once))),
        coder_patch_(patch),
        control_(open(patch, header, PatchStream::control)),
        diff_(open(patch, header, PatchStream::diff)),
        extra_(open(patch, header, PatchStream::extra)),
        relay_([this](std::size_t index, std::span<std::uint8_t> piece) { add_old_bytes_to(index, piece); },
               [this, &write_out](ByteView piece) {
                 new_hasher_.add(piece);
                 write_out(piece);
               }) {
    bzip2::all_readers_open(*decoders_);
  }

  std::uint64_t run() {
    // The old file's hash is worked out beside the rebuild, in a pass of its own.
    std::atomic<bool> stop_hashing = false;
    detail::WorkAside<std::uint64_t> old_hash(old_file_.size() >= detail::hash_worth_a_thread,
                                              [&] { return hash_of(old_file_, stop_hashing); });
    struct StopOnLeaving {
      std::atomic<bool>& stop;
      ~StopOnLeaving() { stop = true; }
    } stop_on_leaving{stop_hashing};

    while (new_pos_ < new_size_) {
      const Triple triple = next_triple();
      add_differences(triple.diff_length);
      copy_extra(triple.extra_length);
      old_pos_ = checked_add(old_pos_, triple.seek);
    }
    // The new file is complete. What follows in the control stream is the record of the
    // files, if any; the rest of each stream is read only to check it, and the record is
    // believed only once its stream's check has passed.
    const std::optional<detail::FileRecord> record = read_record();
    for (PatchStreamReader* stream : {&control_, &diff_, &extra_}) stream->finish();
    if (record) detail::check_old_file(*record, old_hash.get());
    // Once the relay is done, every piece it handed over has been hashed too.
    relay_.finish();
    if (record) detail::check_new_file(*record, new_hasher_.hash());
    return static_cast<std::uint64_t>(new_size_);
  }

 private:
  // A reader of one of the streams, which lie one after another behind the header; the
  // header's check has made sure that both lengths it gives fit in the patch.
  PatchStreamReader open(const ByteSource& patch, const detail::PatchHeader& header, PatchStream stream) {
    const auto control = static_cast<std::uint64_t>(header.control_length);
    const auto diff = static_cast<std::uint64_t>(header.diff_length);
    bzip2::CompressedStream compressed{&coder_patch_, detail::header_size, control};
    if (stream != PatchStream::control) compressed = {&coder_patch_, detail::header_size + control, diff};
    if (stream == PatchStream::extra) compressed = {&coder_patch_, detail::header_size + control + diff, patch.size() - detail::header_size - control - diff};
    return {bzip2::open_stream(compressed, threads_, decoders_), stream};
  }

  std::optional<detail::FileRecord> read_record() {
    std::array<std::uint8_t, detail::record_size + 1> trailing{};
    const std::size_t count = control_.read_up_to(trailing.data(), trailing.size());
    return detail::decode_record(ByteView(trailing.data(), count));
  }

  Triple next_triple() {
    std::array<std::uint8_t, detail::triple_size> bytes{};
    control_.read_exact(bytes.data(), bytes.size());
    const Triple triple = detail::decode_triple(bytes.data());
    if (triple.diff_length < 0 || triple.extra_length < 0)
      throw DeltaError(DeltaErrorKind::negative_run);
    // Both lengths are non-negative, so neither comparison can overflow.
    if (triple.diff_length > new_size_ - new_pos_ ||
        triple.extra_length > new_size_ - new_pos_ - triple.diff_length)
      throw DeltaError(DeltaErrorKind::run_past_new_size);
    return triple;
  }

  // Passes `length` bytes from `reader` to the relay, as much as its piece takes at a time,
  // each part visited once it is in place.
  template <typename Visit>
  void append_from(PatchStreamReader& reader, std::int64_t length, Visit&& visit) {
    while (length > 0) {
      const std::span<std::uint8_t> room = relay_.room();
      const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(length, static_cast<std::int64_t>(room.size())));
      reader.read_exact(room.data(), chunk);
      visit(room.data(), static_cast<std::int64_t>(chunk));
      relay_.filled(chunk);
      length -= static_cast<std::int64_t>(chunk);
      new_pos_ += static_cast<std::int64_t>(chunk);
    }
  }

  // The differences go into the piece now; the old bytes are added to them on the relay's
  // first thread, once the piece is full, so that reading them does not hold up the rebuild.
  void add_differences(std::int64_t length) {
    const std::int64_t old_end = checked_add(old_pos_, length);
    std::int64_t chunk_old = old_pos_;
    append_from(diff_, length, [&](std::uint8_t* chunk_out, std::int64_t chunk) {
      // Old positions outside the old file add nothing.
      const std::int64_t from = std::max<std::int64_t>(chunk_old, 0);
      const std::int64_t to = std::min<std::int64_t>(chunk_old + chunk, static_cast<std::int64_t>(old_file_.size()));
      if (from < to) {
        std::uint8_t* out = chunk_out + (from - chunk_old);
        const auto count = static_cast<std::size_t>(to - from);
        auto& additions = additions_[relay_.current()];
        if (additions.size() < max_additions) {
          const auto at = static_cast<std::uint32_t>(relay_.current_filled() + static_cast<std::size_t>(out - chunk_out));
          additions.push_back({at, static_cast<std::uint32_t>(count), static_cast<std::uint64_t>(from)});
        } else {
          if (!old_here_) old_here_.emplace(old_file_);
          add_old_bytes(*old_here_, static_cast<std::uint64_t>(from), count, out);
        }
      }
      chunk_old += chunk;
    });
    old_pos_ = old_end;
  }

  // On the relay's first thread: the old bytes recorded for the piece in ring place `index`.
  void add_old_bytes_to(std::size_t index, std::span<std::uint8_t> piece) {
    auto& additions = additions_[index];
    for (const OldAddition& addition : additions) add_old_bytes(old_aside_, addition.from, addition.count, piece.data() + addition.at);
    additions.clear();
  }

  void copy_extra(std::int64_t length) {
    append_from(extra_, length, [](std::uint8_t*, std::int64_t) {});
  }

  const ByteSource& old_file_;
  std::optional<OldFileWindow> old_here_;  // for the additions made as a piece is filled, made if any are
  OldFileWindow old_aside_;                // for those the relay makes, on its first thread
  // The additions each piece of the ring waits for; those of the piece being filled are
  // made here, those of a full piece on the relay's first thread.
  std::array<std::vector<OldAddition>, detail::OutputRelay::piece_count> additions_;
  std::int64_t new_size_;
  unsigned threads_;
  // The three streams decode no more blocks at once than max_decoders_at_once, and share
  // those decoders' working memory.
  std::shared_ptr<bzip2::DecoderShelf> decoders_;
  CoderSource coder_patch_;  // before the readers, which read it
  PatchStreamReader control_;
  PatchStreamReader diff_;
  PatchStreamReader extra_;
  std::int64_t new_pos_ = 0;
  std::int64_t old_pos_ = 0;
  detail::FileHasher new_hasher_;  // of the pieces handed over, on the relay's thread
  detail::OutputRelay relay_;      // last: stopped before what its calls use goes
};

// Reads and checks the header from the patch's first bytes.
detail::PatchHeader header_of(const ByteSource& patch) {
  std::array<std::uint8_t, detail::header_size> bytes{};
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(patch.size(), bytes.size()));
  patch.read_at(0, std::span(bytes).first(count));
  return detail::decode_header(ByteView(bytes.data(), count), patch.size());
}

}  // namespace

std::uint64_t apply_delta(const ByteSource& old_file, const ByteSource& patch, const NewFileSink& write_out) {
  try {
    return detail::at_engine_boundary([&] {
      const CallerSource old_source(old_file);
      const CallerSource patch_source(patch);
      const auto header = header_of(patch_source);
      return PatchApplier(old_source, patch_source, header, write_out).run();
    });
  } catch (const detail::CallerFailure& caller) {
    std::rethrow_exception(caller.failure);
  }
}

Bytes apply_delta(ByteView old_data, ByteView patch) {
  Bytes new_data;
  const auto append = [&new_data](ByteView piece) { new_data.insert(new_data.end(), piece.begin(), piece.end()); };
  try {
    apply_delta(BufferSource(old_data), BufferSource(patch), append);
  } catch (const std::bad_alloc&) {
    throw DeltaError(DeltaErrorKind::out_of_memory);
  }
  return new_data;
}

}  // namespace deltaforge
