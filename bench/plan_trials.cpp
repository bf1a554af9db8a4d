// plan_trials OLD NEW [ALTERNATIVE...]: makes the patch with the named alternative plans
// switched off and prints its size, the segments the matcher found, and the plan that made
// it. bench/plans runs it once per alternative on each pair.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "deltaforge/delta.hpp"
#include "plan/plan_trial.hpp"

namespace {

using deltaforge::detail::PlanAlternative;

const std::map<std::string_view, PlanAlternative> alternatives = {
    {"alignment_path", PlanAlternative::alignment_path}, {"unrefined_too", PlanAlternative::unrefined_too},
    {"pruning", PlanAlternative::pruning},               {"literal_cover", PlanAlternative::literal_cover},
    {"plan_replay", PlanAlternative::plan_replay},       {"seek_settling", PlanAlternative::seek_settling},
};

bool read_whole(const char* path, deltaforge::Bytes& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: plan_trials OLD NEW [ALTERNATIVE...]\n");
    return 2;
  }
  deltaforge::detail::PlanTrial trial;
  for (int i = 3; i < argc; ++i) {
    const auto found = alternatives.find(argv[i]);
    if (found == alternatives.end()) {
      std::fprintf(stderr, "plan_trials: no alternative named %s\n", argv[i]);
      return 2;
    }
    trial.off |= 1U << static_cast<unsigned>(found->second);
  }
  deltaforge::Bytes old_data;
  deltaforge::Bytes new_data;
  if (!read_whole(argv[1], old_data) || !read_whole(argv[2], new_data)) {
    std::fprintf(stderr, "plan_trials: cannot read the files\n");
    return 1;
  }
  deltaforge::detail::PlanReport report;
  trial.report = [&report](const deltaforge::detail::PlanReport& made) { report = made; };
  const deltaforge::Bytes patch = deltaforge::detail::make_delta_trying(old_data, new_data, {}, trial);
  std::string taken;
  for (const std::string& name : report.taken) taken += (taken.empty() ? "" : "+") + name;
  std::printf("bytes=%zu segments=%zu refined=%d taken=%s\n", patch.size(), report.segments, report.refined ? 1 : 0,
              taken.empty() ? "-" : taken.c_str());
  return 0;
}
