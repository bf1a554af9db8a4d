/*
 * Captures what quickmend::print_header writes to standard output and compares it with a banner
 * built by hand: a rule of 60 equals signs, the framed title, the rule again and an empty line.
 */
#include "console_frame.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string header_of(std::string_view title) {
  testing::internal::CaptureStdout();
  quickmend::print_header(title);
  return testing::internal::GetCapturedStdout();
}

std::string banner(const std::string& middle) {
  const std::string rule(60, '=');
  return rule + "\n" + middle + "\n" + rule + "\n\n";
}

TEST(CodePointCount, CountsCharactersNotBytes) {
  EXPECT_EQ(quickmend::code_point_count(""), 0U);
  EXPECT_EQ(quickmend::code_point_count("abc"), 3U);
  EXPECT_EQ(quickmend::code_point_count("成功"), 2U);
  EXPECT_EQ(quickmend::code_point_count("自动补丁应用脚本"), 8U);
  EXPECT_EQ(quickmend::code_point_count("a\xF0\x9F\x98\x80z"), 3U);  // a four-byte character
}

TEST(PrintHeader, CentresByCharactersWithTheOddSpaceOnTheRight) {
  // The frame leaves 60 - 6 = 54 columns. Two characters leave 52, split 26 and 26; "abc" leaves
  // 51, so 25 go left and 26 right.
  EXPECT_EQ(header_of("成功"), banner("== " + std::string(26, ' ') + "成功" + std::string(26, ' ') + " =="));
  EXPECT_EQ(header_of("abc"), banner("== " + std::string(25, ' ') + "abc" + std::string(26, ' ') + " =="));
  EXPECT_EQ(header_of("补丁器"), banner("== " + std::string(25, ' ') + "补丁器" + std::string(26, ' ') + " =="));
}

TEST(PrintHeader, LongTitlesAreNotCutOrPadded) {
  // 54 characters fill the frame exactly; 70 give a line of 76, wider than the rules.
  const std::string exact(54, 'x');
  const std::string longer(70, 'y');
  EXPECT_EQ(header_of(exact), banner("== " + exact + " =="));
  EXPECT_EQ(header_of(longer), banner("== " + longer + " =="));
}

}  // namespace
