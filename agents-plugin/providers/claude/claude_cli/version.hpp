// A provider program's version as its `--version` prints it: three numbers
// and an optional pre-release suffix, ordered as releases are.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace claude_cli {

struct CliVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::optional<std::string> pre;  // the suffix after the first "-"; none for a release

  // "1.2.3" or "1.2.3-beta.2", 1 to 64 bytes; anything else is none (no "v",
  // no sign, no fourth number, a suffix of ASCII letters, digits and ".").
  static std::optional<CliVersion> parse(std::string_view text);

  // "{major}.{minor}.{patch}", then "-{pre}" when there is a suffix.
  std::string text() const;

  // By the numbers; of equal numbers a release is above any pre-release and
  // two suffixes compare as bytes.
  friend std::strong_ordering operator<=>(const CliVersion& a, const CliVersion& b);
  friend bool operator==(const CliVersion& a, const CliVersion& b) = default;
};

// The version in a program's `--version` output: the first piece that
// parses on the first line that is not blank; later lines are never looked at.
std::optional<CliVersion> version_from_output(std::string_view output);

}  // namespace claude_cli
