#include "gap_resolver.hpp"

#include <algorithm>

namespace deltaforge::detail {
namespace {

// Extending a stretch into a gap stops once its score falls this far below its best.
constexpr std::int64_t extension_give_up = 256;
// An excursion to another alignment of at most this many bytes, between two stretches of
// one alignment, may be folded into them (see bridge_excursions).
constexpr std::int64_t bridge_span = 256;
// An excursion through up to max_excursion_hops stretches of at most excursion_limit bytes,
// between two stretches whose alignments differ by at most near_shift (a seek that codes
// in a byte or two), is dropped (see drop_excursions).
constexpr std::int64_t excursion_limit = 64;
constexpr std::int64_t near_shift = 65536;
constexpr std::size_t max_excursion_hops = 64;

// Settles the gaps between anchors (see resolve_gaps). Each step keeps the list a plan: in
// order of new position, non-overlapping, inside the old file. Holds only the files and the
// prices, so it may resolve any number of anchor lists.
class GapResolver {
 public:
  GapResolver(const FilePair& files, const Prices& prices)
      : files_(files), prices_(prices) {}

  // Best length to extend `segment` forward, up to `limit` in new: the prefix where matching
  // bytes outnumber mismatching ones by the most.
  std::int64_t forward(const Segment& segment, std::int64_t limit) const {
    const std::int64_t start = segment.new_end();
    limit = std::min(limit, files_.old_size() - segment.offset());
    const std::int64_t weight = prices_.mismatch_weight();
    std::int64_t score = 0;
    std::int64_t best_score = 0;
    std::int64_t best = 0;
    for (std::int64_t pos = start; pos < limit; ++pos) {
      score += files_.matches(pos, segment.offset()) ? 1 : -weight;
      if (score > best_score) {
        best_score = score;
        best = pos + 1 - start;
      } else if (score < best_score - extension_give_up) {
        break;
      }
    }
    return best;
  }

  // The same, backward from the segment's start down to `limit`.
  std::int64_t backward(const Segment& segment, std::int64_t limit) const {
    const std::int64_t start = segment.new_start;
    limit = std::max(limit, -segment.offset());
    const std::int64_t weight = prices_.mismatch_weight();
    std::int64_t score = 0;
    std::int64_t best_score = 0;
    std::int64_t best = 0;
    for (std::int64_t pos = start - 1; pos >= limit; --pos) {
      score += files_.matches(pos, segment.offset()) ? 1 : -weight;
      if (score > best_score) {
        best_score = score;
        best = start - pos;
      } else if (score < best_score - extension_give_up) {
        break;
      }
    }
    return best;
  }

  // Where, in [low, high], the overlapping extensions of `left` and `right` should meet.
  std::int64_t best_split(std::int64_t low, std::int64_t high, const Segment& left, const Segment& right) const {
    // Moving the split one byte right gives that byte to `left` instead of `right`.
    std::int64_t gain = 0;
    std::int64_t best_gain = 0;
    std::int64_t best = low;
    for (std::int64_t pos = low; pos < high; ++pos) {
      gain += (files_.matches(pos, left.offset()) ? 1 : 0) - (files_.matches(pos, right.offset()) ? 1 : 0);
      if (gain > best_gain) {
        best_gain = gain;
        best = pos + 1;
      }
    }
    return best;
  }

  std::vector<Segment> resolve(const std::vector<Segment>& anchors) const {
    std::vector<Segment> segments;
    segments.reserve(anchors.size());
    for (Segment next : anchors) {
      if (segments.empty()) {
        grow_front(next, backward(next, 0));
        segments.push_back(next);
        continue;
      }
      if (!join(segments.back(), next)) segments.push_back(next);
    }
    if (!segments.empty()) segments.back().length += forward(segments.back(), files_.new_size());
    return drop_excursions(bridge_excursions(std::move(segments)));
  }

 private:
  // Settles the gap between `last` and `next`: each reaches into it as far as that pays and
  // the rest becomes literal bytes. Returns true when `next` became part of `last`.
  bool join(Segment& last, Segment& next) const {
    const std::int64_t gap_start = last.new_end();
    const std::int64_t gap_end = next.new_start;
    const std::int64_t gap = gap_end - gap_start;
    if (carries_on(files_, prices_, last, next)) {
      last.length = next.new_end() - last.new_start;
      return true;
    }
    std::int64_t ahead = forward(last, gap_end);
    std::int64_t behind = backward(next, gap_start);
    if (ahead + behind > gap) {
      const std::int64_t split = best_split(gap_end - behind, gap_start + ahead, last, next);
      ahead = split - gap_start;
      behind = gap_end - split;
    }
    last.length += ahead;
    grow_front(next, behind);
    if (next.offset() == last.offset() && next.new_start == last.new_end()) {
      last.length += next.length;
      return true;
    }
    return false;
  }

  // A short excursion far away (text that changed, pieced together from elsewhere) between
  // two stretches of nearly the same alignment costs triples with large seeks, which
  // compress poorly; without it one triple with a small seek remains, the stretches reach
  // into the gap where that pays, and the rest comes literally.
  std::vector<Segment> drop_excursions(std::vector<Segment> segments) const {
    auto close_by = [](const Segment& a, const Segment& b) {
      const std::int64_t shift = a.offset() - b.offset();
      return shift >= -near_shift && shift <= near_shift;
    };
    std::vector<Segment> out;
    out.reserve(segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const Segment& excursion = segments[i];
      if (!out.empty() && !close_by(out.back(), excursion)) {
        // The excursion may hop through a few short stretches before it comes back.
        std::size_t last = i;
        while (last + 1 < segments.size() && last - i + 1 < max_excursion_hops && segments[last].length <= excursion_limit &&
               !close_by(out.back(), segments[last + 1])) {
          ++last;
        }
        if (last + 1 < segments.size() && segments[last].length <= excursion_limit &&
            close_by(out.back(), segments[last + 1]) && !close_by(segments[last], segments[last + 1])) {
          if (join(out.back(), segments[last + 1])) ++last;
          i = last;
          continue;
        }
      }
      out.push_back(excursion);
    }
    return out;
  }

  static void grow_front(Segment& segment, std::int64_t by) {
    segment.new_start -= by;
    segment.old_start -= by;
    segment.length += by;
  }

  // A short excursion to another alignment between two stretches of one alignment costs two
  // control triples, whose seeks are close to random and compress poorly. Coding its bytes
  // as differences in the surrounding alignment is cheaper while their mismatches there cost
  // no more than those two triples.
  std::vector<Segment> bridge_excursions(std::vector<Segment> segments) const {
    std::vector<Segment> out;
    out.reserve(segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      out.push_back(segments[i]);
      while (i + 2 < segments.size()) {
        Segment& left = out.back();
        const Segment& right = segments[i + 2];
        const std::int64_t span = right.new_start - left.new_end();
        if (right.offset() != left.offset() || span > bridge_span ||
            (span - files_.count_matches(left.new_end(), right.new_start, left.offset())) * prices_.mismatch >
                2 * prices_.triple) {
          break;
        }
        left.length = right.new_end() - left.new_start;
        i += 2;
      }
    }
    return out;
  }

  const FilePair& files_;
  Prices prices_;
};

}  // namespace

bool carries_on(const FilePair& files, const Prices& prices, const Segment& last, const Segment& next) {
  if (next.offset() != last.offset()) return false;
  const std::int64_t gap = next.new_start - last.new_end();
  const std::int64_t mismatches = gap - files.count_matches(last.new_end(), next.new_start, last.offset());
  return mismatches * prices.mismatch <= gap * prices.literal + prices.triple;
}

std::vector<Segment> resolve_gaps(const FilePair& files, const Prices& prices, const std::vector<Segment>& anchors) {
  return GapResolver(files, prices).resolve(anchors);
}

}  // namespace deltaforge::detail
