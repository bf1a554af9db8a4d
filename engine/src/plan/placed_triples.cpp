#include "placed_triples.hpp"

#include <algorithm>

#include "format/control_triple.hpp"

namespace deltaforge::detail {

std::vector<PlacedTriple> triples_for(const std::vector<Segment>& segments, std::int64_t new_size) {
  std::vector<PlacedTriple> triples;
  if (segments.empty()) {
    if (new_size > 0) triples.push_back({0, 0, 0, new_size, 0});
    return triples;
  }
  triples.reserve(segments.size() + 1);
  // The first triple's differences are taken from old position 0: reach the first
  // segment's alignment with a leading triple of literal bytes only.
  const Segment& first = segments.front();
  if (first.new_start > 0 || first.old_start != 0) triples.push_back({0, 0, 0, first.new_start, first.old_start});
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    const bool last = i + 1 == segments.size();
    const std::int64_t extra_end = last ? new_size : segments[i + 1].new_start;
    const std::int64_t seek = last ? 0 : segments[i + 1].old_start - (segment.old_start + segment.length);
    triples.push_back({segment.new_start, segment.old_start, segment.length, extra_end - segment.new_end(), seek});
  }
  return triples;
}

Bytes control_bytes(const std::vector<PlacedTriple>& triples, ByteView record) {
  Bytes control(triples.size() * triple_size + record.size());
  std::uint8_t* out = control.data();
  for (const PlacedTriple& triple : triples) {
    encode_triple({triple.diff_length, triple.extra_length, triple.seek}, out);
    out += triple_size;
  }
  std::copy(record.begin(), record.end(), out);
  return control;
}

std::size_t PlanStream::operator()(std::uint8_t* out, std::size_t capacity) {
  std::size_t written = 0;
  while (written < capacity && triple_ < triples_.size()) {
    const PlacedTriple& triple = triples_[triple_];
    const std::int64_t length = kind_ == Kind::diff ? triple.diff_length : triple.extra_length;
    const auto count = static_cast<std::size_t>(std::min<std::int64_t>(length - done_, static_cast<std::int64_t>(capacity - written)));
    if (kind_ == Kind::diff) {
      const std::uint8_t* from_new = new_.data() + triple.new_start + done_;
      const std::uint8_t* from_old = old_.data() + triple.old_start + done_;
      for (std::size_t i = 0; i < count; ++i) out[written + i] = static_cast<std::uint8_t>(from_new[i] - from_old[i]);
    } else {
      std::copy_n(new_.data() + triple.new_start + triple.diff_length + done_, count, out + written);
    }
    written += count;
    done_ += static_cast<std::int64_t>(count);
    if (done_ == length) {
      ++triple_;
      done_ = 0;
    }
  }
  return written;
}

}  // namespace deltaforge::detail
