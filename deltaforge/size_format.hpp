#pragma once
// Sizes as the summaries show them: kilobytes (1 KB = 1024 bytes) with two decimals.

#include <cstdint>
#include <string>

namespace deltaforge {

// The byte count in KB, rounded to two decimals with an exact tie going to the even digit:
// 0 -> "0.00", 128 -> "0.12", 384 -> "0.38", 1536 -> "1.50". Integer arithmetic throughout,
// so every platform's C library prints the same digits.
std::string format_kilobytes(std::uint64_t byte_count);

}  // namespace deltaforge
