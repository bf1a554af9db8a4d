#pragma once
// A look inside the choice among plans, for the bench: each alternative plan can be switched
// off, and the plan that made the patch is reported. The programs never use it; the engine
// prints nothing either way.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "deltaforge/delta.hpp"

namespace deltaforge::detail {

enum class PlanAlternative : unsigned {
  alignment_path,  // the plan re-cut along the cheapest path through its alignments
  unrefined_too,   // for a plan of few segments, the plan before that re-cut made too
  pruning,         // short segments given back to the literal bytes
  literal_cover,   // a small update's literal bytes looked for anywhere in the old file
  plan_replay,     // repeated stretches of the new file planned alike
  seek_settling,   // seeks moved to where old copies serve alike
};

// What made the patch: the plan's segment count as matched, whether it was the re-cut one,
// and the alternatives taken, in order.
struct PlanReport {
  std::size_t segments = 0;
  bool refined = false;
  std::vector<std::string> taken;
};

struct PlanTrial {
  std::uint32_t off = 0;  // a bit per PlanAlternative switched off
  std::function<void(const PlanReport&)> report;

  bool on(PlanAlternative alternative) const { return (off >> static_cast<unsigned>(alternative) & 1U) == 0; }
};

// make_delta, with `trial`'s alternatives switched off and its report called once.
Bytes make_delta_trying(ByteView old_data, ByteView new_data, const MakeOptions& options, const PlanTrial& trial);

}  // namespace deltaforge::detail
