// make_delta: turns the matcher's plan into the three streams and the patch bytes.

#include <array>

#include "bzip2_codec.hpp"
#include "matcher.hpp"
#include "parallel.hpp"
#include "patch_header.hpp"
#include "sign_magnitude.hpp"

namespace deltaforge {
namespace {

using detail::Segment;

struct RawStreams {
  Bytes control;
  Bytes diff;
  Bytes extra;
};

// Walks the segments in new-file order and appends to all three streams in step, so each control
// triple accounts for exactly the diff and extra bytes added with it. Serves one build call, which
// moves the streams out.
class StreamBuilder {
 public:
  StreamBuilder(ByteView old_data, ByteView new_data) : old_(old_data), new_(new_data) {}

  RawStreams build(const std::vector<Segment>& segments) {
    std::size_t diff_bytes = 0;
    for (const auto& segment : segments) diff_bytes += static_cast<std::size_t>(segment.length);
    streams_.diff.reserve(diff_bytes);
    // Cannot wrap as long as the segments do not overlap and lie inside the new file, since every
    // new byte is then either a difference or a literal.
    streams_.extra.reserve(new_.size() - diff_bytes);
    // One triple per segment, plus one for a possible leading triple.
    streams_.control.reserve((segments.size() + 1) * 3 * detail::integer_size);

    const auto new_size = static_cast<std::int64_t>(new_.size());
    if (segments.empty()) {
      // With no segments the whole new file is one literal run; an empty new file gets no triple
      // at all.
      if (new_size > 0) emit(0, 0, 0, new_size, 0);
      return std::move(streams_);
    }
    // The first triple's differences are taken from old position 0: reach the first
    // segment's alignment with a leading triple of literal bytes only.
    const Segment& first = segments.front();
    // A first segment at new 0, old 100 gives the triple (0, 0, 100); one at new 0, old 0 needs no
    // leading triple.
    if (first.new_start > 0 || first.old_start != 0) emit(0, 0, 0, first.new_start, first.old_start);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const Segment& segment = segments[i];
      const bool last = i + 1 == segments.size();
      // Literals run up to the next segment, or to the end of the file after the last one, so no
      // new byte is left out.
      const std::int64_t extra_end = last ? new_size : segments[i + 1].new_start;
      // Measured from where the differences stop in the old file, and negative when the next
      // segment lies further back: old 100 with length 50, followed by old 120, gives 120 - 150 =
      // -30.
      const std::int64_t seek = last ? 0 : segments[i + 1].old_start - (segment.old_start + segment.length);
      emit(segment.new_start, segment.old_start, segment.length, extra_end - segment.new_end(), seek);
    }
    return std::move(streams_);
  }

 private:
  // One control triple, with its differences (new bytes at new_start against old bytes at
  // old_start) and the literal bytes that follow them in the new file.
  void emit(std::int64_t new_start, std::int64_t old_start, std::int64_t diff_length, std::int64_t extra_length,
            std::int64_t seek) {
    std::array<std::uint8_t, 3 * detail::integer_size> triple{};
    detail::encode_integer(diff_length, triple.data());
    detail::encode_integer(extra_length, triple.data() + 8);
    detail::encode_integer(seek, triple.data() + 16);
    streams_.control.insert(streams_.control.end(), triple.begin(), triple.end());

    const auto* new_bytes = new_.data() + new_start;
    const auto* old_bytes = old_.data() + old_start;
    for (std::int64_t i = 0; i < diff_length; ++i) {
      // The difference wraps modulo 256, so it always fits a byte: new 3 against old 5 stores 254,
      // and adding 5 modulo 256 gives 3 again.
      streams_.diff.push_back(static_cast<std::uint8_t>(new_bytes[i] - old_bytes[i]));
    }
    const auto* extra_bytes = new_bytes + diff_length;
    streams_.extra.insert(streams_.extra.end(), extra_bytes, extra_bytes + extra_length);
  }

  ByteView old_;
  ByteView new_;
  RawStreams streams_;
};

}  // namespace

Bytes make_delta(ByteView old_data, ByteView new_data, const MakeOptions& options) {
  const unsigned threads = detail::resolve_thread_count(options.threads);
  detail::MatchSettings settings;
  settings.threads = threads;
  settings.wide_index_threshold = options.wide_index_threshold;
  settings.progress = options.progress;
  std::vector<Segment> segments = detail::plan_segments(old_data, new_data, settings);
  RawStreams raw = StreamBuilder(old_data, new_data).build(segments);
  // Swapping with an empty vector releases the plan's memory before compression starts, which
  // clear() would not do.
  std::vector<Segment>().swap(segments);

  std::array<Bytes, 3> compressed;
  const std::array<ByteView, 3> inputs{raw.control, raw.diff, raw.extra};
  // Each task writes only its own slot, so no lock is needed. The slots keep the order control,
  // diff, extra, which the header lengths and the final concatenation both depend on.
  detail::parallel_for(3, threads, [&](std::size_t i) { compressed[i] = detail::bzip2_compress(inputs[i]); });

  detail::PatchHeader header;
  header.control_length = static_cast<std::int64_t>(compressed[0].size());
  header.diff_length = static_cast<std::int64_t>(compressed[1].size());
  header.new_size = static_cast<std::int64_t>(new_data.size());
  const auto header_bytes = detail::encode_header(header);

  Bytes patch;
  patch.reserve(header_bytes.size() + compressed[0].size() + compressed[1].size() + compressed[2].size());
  patch.insert(patch.end(), header_bytes.begin(), header_bytes.end());
  for (const auto& stream : compressed) patch.insert(patch.end(), stream.begin(), stream.end());
  return patch;
}

}  // namespace deltaforge
