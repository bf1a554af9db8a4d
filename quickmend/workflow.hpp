#pragma once
// The installation itself: check what is needed, back the archive up, let the tool rebuild
// it from the backup and the patch, and report how to undo it.

#include <exception>
#include <string>

namespace quickmend {

// Runs the four stages in the working directory and returns the exit status: 0 after the
// report, 1 after a stop the stages have explained. What they cannot handle leaves as an
// exception, for the guard around it.
int main();

// How the guard describes `failure`: its own text, or "unknown failure" for what carries none.
std::string description_of(const std::exception_ptr& failure);

}  // namespace quickmend
