#pragma once
// A plan laid out as the patch's control triples, and the bytes of its streams handed out
// triple by triple: what the choice among plans measures and the pipeline compresses.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "deltaforge/delta.hpp"
#include "segment.hpp"

namespace deltaforge::detail {

// PlacedTriple: a control triple with where its bytes come from: diff_length bytes of new
// at new_start coded against old at old_start, then extra_length literal bytes.
struct PlacedTriple {
  std::int64_t new_start;
  std::int64_t old_start;
  std::int64_t diff_length;
  std::int64_t extra_length;
  std::int64_t seek;

  bool operator==(const PlacedTriple&) const = default;
};

// The triples that rebuild a new file of `new_size` bytes by `segments`.
std::vector<PlacedTriple> triples_for(const std::vector<Segment>& segments, std::int64_t new_size);

// The triples, encoded, then the record of the files.
Bytes control_bytes(const std::vector<PlacedTriple>& triples, ByteView record);

// PlanStream: the plan's diff or extra stream, handed out triple by triple without being built
// in memory: the compressor pulls its bytes through operator(), which returns 0 once the
// stream is done. (Not the control stream, which is the triples themselves: control_bytes.)
class PlanStream {
 public:
  enum class Kind { diff, extra };

  PlanStream(const std::vector<PlacedTriple>& triples, ByteView old_data, ByteView new_data, Kind kind)
      : triples_(triples), old_(old_data), new_(new_data), kind_(kind) {}

  std::size_t operator()(std::uint8_t* out, std::size_t capacity);

 private:
  const std::vector<PlacedTriple>& triples_;
  ByteView old_;
  ByteView new_;
  Kind kind_;
  std::size_t triple_ = 0;  // the triple being handed out; triples_.size() once all are
  std::int64_t done_ = 0;   // how many of its bytes of this stream are handed out
};

}  // namespace deltaforge::detail
