#pragma once
// Console text. All text inside the programs is UTF-8; this seam is the only place that
// knows how a console wants it (a Windows console takes UTF-16 so that Chinese shows
// whatever its code page; a redirected stream gets the UTF-8 bytes unchanged).

#include <string>
#include <string_view>
#include <vector>

namespace platform {

void write_stdout(std::string_view utf8_text);
void write_stderr(std::string_view utf8_text);

// True when standard output is an interactive terminal (not a file or a pipe).
bool stdout_is_terminal();

// Reads one line from standard input. Returns false when standard input is at its end
// (closed console, empty pipe) so callers never wait on input that cannot come.
bool read_line(std::string& line);

// Drops what was typed on an interactive console before now (an Enter pressed while the
// program was busy), so that the next read_line waits for a fresh keypress. Does nothing
// when standard input is a file or a pipe.
void discard_typed_ahead();

// The program's arguments as UTF-8, argv[0] included. On Windows they are taken from the
// UTF-16 command line, so names outside the ANSI code page survive.
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace platform
