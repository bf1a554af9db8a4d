#pragma once
// What engine tests need to speak of plans: segments printed as {new_start, old_start,
// length} in failures, and one check that a list of segments is a plan.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "deltaforge/delta.hpp"
#include "plan/segment.hpp"

namespace deltaforge::detail {

inline void PrintTo(const Segment& s, std::ostream* out) {
  *out << "{" << s.new_start << ", " << s.old_start << ", " << s.length << "}";
}

// Whether `segments` is a plan for these files: in increasing, non-overlapping order of new
// position, none empty, each inside both files.
inline ::testing::AssertionResult is_valid_plan(const std::vector<Segment>& segments, ByteView old_data,
                                                ByteView new_data) {
  std::int64_t cursor = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    const char* fault = nullptr;
    if (s.length <= 0) fault = "is empty";
    if (s.new_start < cursor) fault = "overlaps the one before or goes backwards";
    if (s.old_start < 0 || s.old_start + s.length > static_cast<std::int64_t>(old_data.size())) fault = "leaves the old file";
    if (s.new_end() > static_cast<std::int64_t>(new_data.size())) fault = "leaves the new file";
    if (fault != nullptr) {
      return ::testing::AssertionFailure() << "segment " << i << " {" << s.new_start << ", " << s.old_start << ", "
                                           << s.length << "} " << fault;
    }
    cursor = s.new_end();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace deltaforge::detail
