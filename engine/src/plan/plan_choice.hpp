#pragma once
// The choice among plans: other plans for the same bytes, made from the plan the matcher
// found, are measured as they compress, and each is taken where it compresses smaller.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bzip2/compress.hpp"
#include "deltaforge/delta.hpp"
#include "placed_triples.hpp"
#include "prices.hpp"
#include "plan_trial.hpp"
#include "segment.hpp"

namespace deltaforge::detail {

// A plan's control and extra streams, compressed: what the other plans for the same bytes
// trade between.
struct SideStreams {
  Bytes control;
  Bytes extra;

  std::size_t size() const { return control.size() + extra.size(); }
};

// MeasuredTriples: a plan's triples with their side streams compressed: the final patch
// needs those of the plan chosen, and choosing compares them.
struct MeasuredTriples {
  std::vector<PlacedTriple> triples;
  SideStreams side_streams;
  std::vector<std::string> taken;  // the alternatives it was made with, in order
  std::optional<bzip2::WrittenStream> diff;  // where compressed beside the choice
};

// How a plan's diff stream is to be compressed: its producer and piece limit.
using DiffRequest = std::function<bzip2::StreamRequest(const std::vector<PlacedTriple>& triples)>;

// The plan for new_data that compresses smallest among `segments` and the alternatives made
// from it (those that weigh what they change do so at `prices`), with the control stream
// ending in `record`. The choice does not depend on the number of threads. `trial` may
// switch alternatives off by name. With `diff`, the last round's alternatives, which are
// mostly taken and then final, have their diff streams compressed beside their measure; the
// plan chosen keeps its own where it has one.
MeasuredTriples choose_triples(const std::vector<Segment>& segments, ByteView old_data, ByteView new_data,
                               ByteView record, const Prices& prices, unsigned threads, const PlanTrial& trial = {},
                               const DiffRequest& diff = {});

// The names of the alternatives choose_triples tries, in the order it tries them.
std::vector<std::string_view> plan_alternatives();

}  // namespace deltaforge::detail
