/*
 * Collects a whole walk into a vector and compares it with the expected lines, for two-byte and
 * plain input.
 */
#include "agents-plugin/hosts_and_terminals/distro/output_lines.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace distro {
namespace {

std::vector<std::string> lines_of(std::string_view output) {
  std::vector<std::string> out;
  auto walk = wsl_output_lines(output);
  while (auto line = walk.next()) out.push_back(*line);
  return out;
}

// What `wsl.exe -l -q` prints: UTF-16LE, CR LF line ends.
std::string utf16(std::string_view ascii) {
  std::string out;
  // Each ASCII character becomes its own byte and then a zero byte, low byte first.
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Covers an empty line, a line of one space, empty output and a last line without a line feed.
TEST(WslOutputLines, DropsNulsBlanksAndTrims) {
  EXPECT_EQ(lines_of(utf16("Debian\r\n\r\n  Ubuntu-22.04 \r\n \r\n")),
            (std::vector<std::string>{"Debian", "Ubuntu-22.04"}));
  EXPECT_EQ(lines_of(""), std::vector<std::string>{});
  EXPECT_EQ(lines_of("last without end"), (std::vector<std::string>{"last without end"}));
}

}  // namespace
}  // namespace distro
