#pragma once
// Starting a child program and collecting what it says.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

struct ProcessOutcome {
  int exit_code = 0;
  std::string standard_output;
  std::string standard_error;
};

// The program file does not exist.
class ProgramNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The program exists but could not be started (not executable, access refused, ...).
class ProgramStartFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Starts `program` by its path (no search path is consulted) with `arguments` as its
// argument vector (arguments[0] is the name the program sees as its own). Each argument
// reaches the child as one argument; no shell is involved. Both output streams are captured
// and drained together, and the call waits, without a time limit, until the child ends.
ProcessOutcome run_process(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments);

}  // namespace platform
