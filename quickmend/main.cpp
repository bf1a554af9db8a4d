// quickmend: puts the patched application archive in place, keeping the original as a backup.

#include <exception>
#include <string>

#include "console_frame.hpp"
#include "messages.hpp"
#include "workflow.hpp"

namespace {

// The last resort: whatever the workflow did not handle becomes a message and the usual
// prompt, never an abrupt close of the console window.
[[noreturn]] void report_unexpected(std::string_view description) {
  quickmend::say("");
  quickmend::say(quickmend::text::UNEXPECTED_FAILURE);
  quickmend::say(description);
  quickmend::pause_and_exit(1);
}

}  // namespace

int main() {
  int exit_code = 1;
  try {
    exit_code = quickmend::main();
  } catch (...) {
    report_unexpected(quickmend::description_of(std::current_exception()));
  }
  quickmend::pause_and_exit(exit_code);
}
