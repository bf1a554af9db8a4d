#pragma once
// The installation itself: check what is needed, back the archive up, let the tool rebuild
// it from the backup and the patch, and report how to undo it.

#include <exception>
#include <string>

namespace quickmend {

// Runs the four stages in the working directory. Never returns: every path ends in
// pause_and_exit, or in an exception for the guard around it.
[[noreturn]] void main();

// How the guard describes `failure`: its own text, or "unknown failure" for what carries none.
std::string description_of(const std::exception_ptr& failure);

}  // namespace quickmend
