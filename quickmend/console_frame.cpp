#include "console_frame.hpp"

#include <cstdlib>
#include <string>

#include "messages.hpp"
#include "platform/console.hpp"

namespace quickmend {
namespace {

constexpr std::size_t BANNER_WIDTH = 60;
constexpr std::size_t TITLE_FIELD_WIDTH = 54;

}  // namespace

void say(std::string_view text) {
  std::string line(text);
  line += '\n';
  platform::write_stdout(line);
}

std::size_t code_point_count(std::string_view utf8) {
  std::size_t count = 0;
  for (const char byte : utf8) {
    // Continuation bytes (10xxxxxx) belong to the code point before them.
    if ((static_cast<unsigned char>(byte) & 0xC0U) != 0x80U) ++count;
  }
  return count;
}

void print_header(std::string_view title) {
  const std::string rule(BANNER_WIDTH, '=');
  const std::size_t length = code_point_count(title);
  const std::size_t padding = length < TITLE_FIELD_WIDTH ? TITLE_FIELD_WIDTH - length : 0;
  const std::size_t left = padding / 2;

  std::string centred = "== ";
  centred.append(left, ' ').append(title).append(padding - left, ' ').append(" ==");
  say(rule);
  say(centred);
  say(rule);
  say("");
}

void pause_and_exit(int exit_code) {
  // The prompt keeps the cursor on its line, where the user's Enter ends it.
  platform::write_stdout("\n" + std::string(text::PROMPT));
  // Only an Enter pressed after the prompt closes the window: one pressed while the tool
  // was working would otherwise close it before the report could be read.
  platform::discard_typed_ahead();
  std::string ignored;
  if (!platform::read_line(ignored)) {
    // No Enter will come; end the prompt's line as the keypress would have.
    platform::write_stdout("\n");
  }
  std::exit(exit_code);
}

}  // namespace quickmend
