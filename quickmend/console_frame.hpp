#pragma once
// The installer's console frame: banners, lines of text, and the one way the program ends
// (a prompt, a wait for Enter, then the exit status).

#include <cstddef>
#include <string_view>

namespace quickmend {

// Writes `text` and a line break to standard output.
void say(std::string_view text);

// Characters (code points) in UTF-8 text; banners centre by this count, not by bytes.
std::size_t code_point_count(std::string_view utf8);

// A banner of 60 equals signs above and below "== {title centred in 54} ==", then an empty line.
void print_header(std::string_view title);

// Prompts for Enter, waits for it, and ends the process with `exit_code`. When standard
// input is already at its end (a closed console, a pipe) there is nothing to wait for and
// the process ends at once.
[[noreturn]] void pause_and_exit(int exit_code = 0);

}  // namespace quickmend
