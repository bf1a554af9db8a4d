#pragma once
// A look inside the choice among plans, for the bench: each alternative plan can be switched
// off by name, and the plan that made the patch is reported. The programs never use it; the
// engine prints nothing either way.

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "deltaforge/delta.hpp"

namespace deltaforge::detail {

// The alternatives make_delta's pipeline tries itself, beside those of the choice among
// plans (plan_alternatives()): the plan re-cut along the cheapest path through its
// alignments, and for a plan of few segments the one before that re-cut, made too.
inline constexpr std::array<std::string_view, 2> pipeline_alternatives{"alignment_path", "unrefined_too"};

// What made the patch: the plan's segment count as matched, whether it was the re-cut one,
// and the alternatives taken, in order.
struct PlanReport {
  std::size_t segments = 0;
  bool refined = false;
  std::vector<std::string> taken;
};

struct PlanTrial {
  std::vector<std::string> off;  // the alternatives switched off
  std::function<void(const PlanReport&)> report;

  bool on(std::string_view alternative) const { return std::find(off.begin(), off.end(), alternative) == off.end(); }
};

// make_delta, with `trial`'s alternatives switched off and its report called once.
Bytes make_delta_trying(ByteView old_data, ByteView new_data, const MakeOptions& options, const PlanTrial& trial);

}  // namespace deltaforge::detail
