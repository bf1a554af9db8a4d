// Test-only child program: shows what reached it, so the parent can check that arguments
// survive the Windows command line and that output comes back as UTF-8 through pipes.
//   argv_echo ARG...          prints "[ARG]" per argument on standard output, exits 0
//   argv_echo --flood BYTES   writes BYTES bytes to each stream, interleaved, exits 0
//   argv_echo --exit CODE     exits with CODE, after a line on standard error
#include <string>
#include <vector>

#include "platform/console.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = platform::utf8_arguments(argc, argv);
  if (arguments.size() == 3 && arguments[1] == "--flood") {
    const std::size_t total = std::stoul(arguments[2]);
    const std::string block(4096, 'o');
    const std::string error_block(4096, 'e');
    for (std::size_t written = 0; written < total; written += block.size()) {
      platform::write_stdout(block);
      platform::write_stderr(error_block);
    }
    return 0;
  }
  if (arguments.size() == 3 && arguments[1] == "--exit") {
    platform::write_stderr("失败：按要求退出\n");
    return std::stoi(arguments[2]);
  }
  for (std::size_t i = 1; i < arguments.size(); ++i) platform::write_stdout("[" + arguments[i] + "]\n");
  return 0;
}
