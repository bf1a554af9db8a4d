#pragma once
// Starting a child program and collecting what it says.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

struct ProcessOutcome {
  // The child's exit status; a child ended by a signal (POSIX) reports 128 + the signal's
  // number, so an outcome of 0 always means the child itself said it succeeded.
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

// Starts `program` by its path (no search path is consulted; a relative path is taken from
// the working directory) with `arguments` as its argument vector (arguments[0] is the name
// the program sees as its own). Each argument reaches the child as one argument; no shell is
// involved. The child's standard input is empty. Both output streams are captured and
// drained together, and the call waits, without a time limit, until the child ends.
// Descriptions in the exceptions are readable text for the user.
ProcessOutcome run_process(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments);

}  // namespace platform
