/*
 * Splits a byte count into whole kilobytes and rounded hundredths, then joins the two as text.
 */
#include "size_format.hpp"

namespace deltaforge {

std::string format_kilobytes(std::uint64_t byte_count) {
  constexpr std::uint64_t kilobyte = 1024;
  std::uint64_t whole = byte_count / kilobyte;
  // Hundredths from the remainder alone, so no product can overflow.
  const std::uint64_t scaled = (byte_count % kilobyte) * 100;
  std::uint64_t hundredths = scaled / kilobyte;
  const std::uint64_t left_over = scaled % kilobyte;
  const std::uint64_t half = kilobyte / 2;
  // For 384, 38400 / 1024 gives 37 with 512 left over, a tie on an odd digit, so 38.
  if (left_over > half || (left_over == half && hundredths % 2 == 1)) ++hundredths;
  // 1023 bytes round up to 100 hundredths, which must carry to give "1.00".
  if (hundredths == 100) {
    ++whole;
    hundredths = 0;
  }
  std::string text = std::to_string(whole);
  text += '.';
  text += static_cast<char>('0' + hundredths / 10);
  text += static_cast<char>('0' + hundredths % 10);
  return text;
}

}  // namespace deltaforge
