// Runs a fuzz target's entry function over saved inputs, as libFuzzer replays them, so that
// the normal test build re-checks every seed and every past finding without clang. A target
// signals a failure by aborting; the last "replaying" line names the input that did it.
//
// Usage: fuzz_replay_<target> FOLDER_OR_FILE...  (a folder that does not exist is skipped)

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs(int argc, char** argv) {
  std::vector<fs::path> paths;
  for (int i = 1; i < argc; ++i) {
    const fs::path place(argv[i]);
    if (fs::is_directory(place)) {
      std::vector<fs::path> found;
      for (const auto& entry : fs::directory_iterator(place))
        if (entry.is_regular_file()) found.push_back(entry.path());
      std::sort(found.begin(), found.end());
      paths.insert(paths.end(), found.begin(), found.end());
    } else if (fs::exists(place)) {
      paths.push_back(place);
    }
  }
  return paths;
}

}  // namespace

int main(int argc, char** argv) {
  const auto paths = inputs(argc, argv);
  if (paths.empty()) {
    std::cerr << "no inputs to replay\n";
    return 1;
  }
  for (const auto& path : paths) {
    std::cout << "replaying " << path.string() << std::endl;  // flushed: a crash must not hide it
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  std::cout << "replayed " << paths.size() << " inputs\n";
  return 0;
}
