#pragma once
// Shows a plan's segments in test failures as {new_start, old_start, length}.

#include <ostream>

#include "segment.hpp"

namespace deltaforge::detail {

inline void PrintTo(const Segment& s, std::ostream* out) {
  *out << "{" << s.new_start << ", " << s.old_start << ", " << s.length << "}";
}

}  // namespace deltaforge::detail
