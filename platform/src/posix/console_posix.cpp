/*
 * Writes console text unconverted straight to the file descriptors, past the buffers of the C++
 * streams, while lines are read through std::cin.
 */
#include "platform/console.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace platform {
namespace {

void write_all(int fd, std::string_view text) {
  // write may take only part of the text: if it takes 2 bytes of "hello", the next round sends
  // "llo".
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a console that refuses text
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void write_stdout(std::string_view utf8_text) { write_all(STDOUT_FILENO, utf8_text); }

void write_stderr(std::string_view utf8_text) { write_all(STDERR_FILENO, utf8_text); }

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool read_line(std::string& line) {
  // A last line without a newline still returns true; the call after it returns false.
  return static_cast<bool>(std::getline(std::cin, line));
}

void discard_typed_ahead() {
  if (::isatty(STDIN_FILENO) == 1) ::tcflush(STDIN_FILENO, TCIFLUSH);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace platform
