// plan_trials OLD NEW [ALTERNATIVE...]: makes the patch with the named alternative plans
// switched off and prints its size, the segments the matcher found, and the plan that made
// it; plan_trials --list names the alternatives. bench/plans runs it once per alternative on
// each pair.

#include <algorithm>
#include <iostream>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "deltaforge/delta.hpp"
#include "plan/plan_choice.hpp"
#include "plan/plan_trial.hpp"

namespace {

bool read_whole(const char* path, deltaforge::Bytes& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> known(deltaforge::detail::pipeline_alternatives.begin(),
                                      deltaforge::detail::pipeline_alternatives.end());
  for (const std::string_view name : deltaforge::detail::plan_alternatives()) known.push_back(name);
  if (argc == 2 && std::string_view(argv[1]) == "--list") {
    for (const std::string_view name : known) std::cout << name << '\n';
    return 0;
  }
  if (argc < 3) {
    std::cerr << "usage: plan_trials OLD NEW [ALTERNATIVE...] | plan_trials --list\n";
    return 2;
  }
  deltaforge::detail::PlanTrial trial;
  for (int i = 3; i < argc; ++i) {
    if (std::find(known.begin(), known.end(), std::string_view(argv[i])) == known.end()) {
      std::cerr << "plan_trials: no alternative named " << argv[i] << '\n';
      return 2;
    }
    trial.off.emplace_back(argv[i]);
  }
  deltaforge::Bytes old_data;
  deltaforge::Bytes new_data;
  if (!read_whole(argv[1], old_data) || !read_whole(argv[2], new_data)) {
    std::cerr << "plan_trials: cannot read the files\n";
    return 1;
  }
  deltaforge::detail::PlanReport report;
  trial.report = [&report](const deltaforge::detail::PlanReport& made) { report = made; };
  const deltaforge::Bytes patch = deltaforge::detail::make_delta_trying(old_data, new_data, {}, trial);
  std::string taken;
  for (const std::string& name : report.taken) taken += (taken.empty() ? "" : "+") + name;
  std::cout << "bytes=" << patch.size() << " segments=" << report.segments << " refined=" << (report.refined ? 1 : 0)
            << " taken=" << (taken.empty() ? "-" : taken) << '\n';
  return 0;
}
