// apply_delta: the one place that reads untrusted patch bytes. Every length and cursor is
// checked here, with arithmetic that cannot overflow, before it touches a buffer; the
// record of the files that may follow the triples is checked in file_record.cpp.

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "bzip2/decompress.hpp"
#include "control_triple.hpp"
#include "engine_boundary.hpp"
#include "file_record.hpp"
#include "output_relay.hpp"
#include "parallel.hpp"
#include "patch_layout.hpp"

namespace deltaforge {
namespace {

// Output grows as stream data arrives, never ahead of it by more than one chunk, so a
// header that declares a huge file backed by no data cannot make us allocate it.
constexpr std::int64_t output_chunk = std::int64_t{1} << 20;

// The output is handed to the caller's write_out in pieces of this size, a multiple of
// any disk's block, while it is rebuilt; the last one holds the rest.
constexpr std::size_t output_piece = std::size_t{4} << 20;

using detail::Triple;

std::int64_t checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw DeltaError(DeltaErrorKind::old_position_overflow);
  return sum;
}

// Rebuilds the new file from the old one and a patch whose header has been checked, one
// triple at a time. Throughout, new_.size() == new_pos_ <= new_size_; old_pos_ may lie
// outside the old file, where old bytes count as zero.
class PatchApplier {
 public:
  PatchApplier(ByteView old_data, ByteView patch, const detail::PatchHeader& header, const detail::PatchStreams& streams,
               const ApplyOptions& options)
      : old_(old_data),
        new_size_(header.new_size),
        threads_(detail::resolve_thread_count(0)),
        decoders_(detail::make_decoder_shelf(threads_)),
        control_(detail::open_bzip2_stream(streams.control, PatchStream::control, threads_, decoders_)),
        diff_(detail::open_bzip2_stream(streams.differences, PatchStream::diff, threads_, decoders_)),
        extra_(detail::open_bzip2_stream(streams.literals, PatchStream::extra, threads_, decoders_)),
        relay_(hashing_writes(options.write_out)) {
    detail::all_readers_open(*decoders_);
    if (static_cast<std::uint64_t>(new_size_) > std::numeric_limits<std::size_t>::max())
      throw DeltaError(DeltaErrorKind::new_file_too_large);
    // A genuine patch rarely rebuilds more than this; beyond it the buffer grows with the data.
    // No fixed floor: a few header bytes alone must not buy a large buffer.
    const std::uint64_t plausible = old_.size() + 64 * patch.size();
    new_.reserve(static_cast<std::size_t>(std::min(static_cast<std::uint64_t>(new_size_), plausible)));
    // Pieces are handed over while the rebuild goes on only where the buffer holds the
    // whole new file already and so never moves; otherwise the whole file once it is rebuilt.
    hand_over_early_ = new_.capacity() >= static_cast<std::uint64_t>(new_size_);
  }

  Bytes run() {
    // The old file's hash is worked out on another thread while the streams are decoded.
    detail::WorkAside<std::uint64_t> old_hash(old_.size() >= detail::hash_worth_a_thread,
                                              [old = old_] { return detail::file_hash(old); });
    while (new_pos_ < new_size_) {
      const Triple triple = next_triple();
      add_differences(triple.diff_length);
      copy_extra(triple.extra_length);
      old_pos_ = checked_add(old_pos_, triple.seek);
    }
    hand_over(new_.size());
    // The new file is complete. What follows in the control stream is the record of the
    // files, if any; the rest of each stream is read only to check it, and the record is
    // believed only once its stream's check has passed.
    const std::optional<detail::FileRecord> record = read_record();
    for (auto* stream : {control_.get(), diff_.get(), extra_.get()}) stream->finish();
    if (record) detail::check_old_file(*record, old_hash.get());
    // Once the relay is done, every piece it handed over has been hashed too.
    relay_.finish();
    if (record) detail::check_new_file(*record, relay_.active() ? new_hasher_.hash() : detail::file_hash(new_));
    return std::move(new_);
  }

 private:
  std::optional<detail::FileRecord> read_record() {
    std::array<std::uint8_t, detail::record_size + 1> trailing{};
    const std::size_t count = control_->read_up_to(trailing.data(), trailing.size());
    return detail::decode_record(ByteView(trailing.data(), count));
  }

  Triple next_triple() {
    std::array<std::uint8_t, detail::triple_size> bytes{};
    control_->read_exact(bytes.data(), bytes.size());
    const Triple triple = detail::decode_triple(bytes.data());
    if (triple.diff_length < 0 || triple.extra_length < 0)
      throw DeltaError(DeltaErrorKind::negative_run);
    // Both lengths are non-negative, so neither comparison can overflow.
    if (triple.diff_length > new_size_ - new_pos_ ||
        triple.extra_length > new_size_ - new_pos_ - triple.diff_length)
      throw DeltaError(DeltaErrorKind::run_past_new_size);
    return triple;
  }

  // Appends `length` bytes from `reader` to the output, chunk by chunk.
  template <typename Visit>
  void append_from(detail::StreamReader& reader, std::int64_t length, Visit&& visit) {
    while (length > 0) {
      const std::int64_t chunk = std::min(length, output_chunk);
      const std::size_t at = new_.size();
      new_.resize(at + static_cast<std::size_t>(chunk));
      reader.read_exact(new_.data() + at, static_cast<std::size_t>(chunk));
      visit(at, chunk);
      length -= chunk;
      new_pos_ += chunk;
      if (hand_over_early_) hand_over(new_.size() / output_piece * output_piece);
    }
  }

  // Hands the output up to `end` to the relay, in pieces.
  void hand_over(std::size_t end) {
    if (!relay_.active()) return;
    while (handed_over_ < end) {
      const std::size_t length = std::min(end - handed_over_, output_piece);
      relay_.hand_over(ByteView(new_.data() + handed_over_, length));
      handed_over_ += length;
    }
  }

  // The caller's write_out, hashing each piece before it: where the new file is handed
  // over while it is rebuilt, it is hashed meanwhile too, on the relay's thread.
  std::function<void(ByteView)> hashing_writes(const std::function<void(ByteView)>& write_out) {
    if (!write_out) return {};
    return [this, write_out](ByteView piece) {
      new_hasher_.add(piece);
      write_out(piece);
    };
  }

  void add_differences(std::int64_t length) {
    const std::int64_t old_end = checked_add(old_pos_, length);
    std::int64_t chunk_old = old_pos_;
    append_from(*diff_, length, [&](std::size_t at, std::int64_t chunk) {
      // Old positions outside the old file add nothing.
      const std::int64_t from = std::max<std::int64_t>(chunk_old, 0);
      const std::int64_t to = std::min<std::int64_t>(chunk_old + chunk, static_cast<std::int64_t>(old_.size()));
      if (from < to) {
        std::uint8_t* out = new_.data() + at + static_cast<std::size_t>(from - chunk_old);
        const std::uint8_t* in = old_.data() + from;
        const auto count = static_cast<std::size_t>(to - from);
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(out[i] + in[i]);
      }
      chunk_old += chunk;
    });
    old_pos_ = old_end;
  }

  void copy_extra(std::int64_t length) {
    append_from(*extra_, length, [](std::size_t, std::int64_t) {});
  }

  ByteView old_;
  std::int64_t new_size_;
  unsigned threads_;
  // The three streams decode no more blocks at once than there are threads, and share
  // those decoders' working memory.
  std::shared_ptr<detail::DecoderShelf> decoders_;
  std::unique_ptr<detail::StreamReader> control_;
  std::unique_ptr<detail::StreamReader> diff_;
  std::unique_ptr<detail::StreamReader> extra_;
  Bytes new_;
  std::int64_t new_pos_ = 0;
  std::int64_t old_pos_ = 0;
  bool hand_over_early_ = false;
  std::size_t handed_over_ = 0;  // the output before this is with the relay
  detail::FileHasher new_hasher_;  // of the output handed over
  detail::OutputRelay relay_;    // after new_: stopped before the bytes it hands over go
};

}  // namespace

Bytes apply_delta(ByteView old_data, ByteView patch, const ApplyOptions& options) {
  try {
    return detail::at_engine_boundary([&] {
      const auto header = detail::decode_header(patch);
      return PatchApplier(old_data, patch, header, detail::streams_of(patch, header), options).run();
    });
  } catch (const detail::CallerFailure& caller) {
    std::rethrow_exception(caller.failure);
  }
}

}  // namespace deltaforge
