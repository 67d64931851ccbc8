/*
 * Turns version text into comparable numbers and back. version_from_output cuts a program's output
 * into lines and pieces and offers the pieces to CliVersion::parse, which splits off the suffix
 * and passes the three number fields to number(). Parsing works on views of the caller's text; the
 * suffix is copied, so a parsed version outlives that text.
 */
#include "agents-plugin/providers/claude/claude_cli/version.hpp"

#include <charconv>
#include <limits>

namespace claude_cli {

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

// A value over 32 bits is an error to from_chars, so "4294967296" gives none instead of wrapping.
// Leading zeros are accepted: "01" reads as 1, and text() then writes "1".
std::optional<std::uint32_t> number(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  for (char c : piece) {
    if (!ascii_digit(c)) return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<CliVersion> CliVersion::parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  CliVersion out;
  std::string_view numbers = text;
  // The first dash ends the numbers wherever it stands: "1.-2.3" becomes the numbers "1." and the
  // suffix "2.3", and fails below for want of a second dot. A second dash is refused as a suffix
  // character.
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    const std::string_view suffix = text.substr(dash + 1);
    if (suffix.empty()) return std::nullopt;
    for (char c : suffix) {
      if (!ascii_alnum(c) && c != '.') return std::nullopt;
    }
    out.pre = std::string(suffix);
    numbers = text.substr(0, dash);
  }
  std::uint32_t* fields[] = {&out.major, &out.minor, &out.patch};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = numbers.find('.', start);
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    const auto value = number(numbers.substr(start, i < 2 ? dot - start : std::string_view::npos));
    if (!value) return std::nullopt;
    *fields[i] = *value;
    start = dot + 1;
  }
  return out;
}

std::string CliVersion::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (pre) out += "-" + *pre;
  return out;
}

std::strong_ordering operator<=>(const CliVersion& a, const CliVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (!a.pre && !b.pre) return std::strong_ordering::equal;
  if (!a.pre) return std::strong_ordering::greater;
  if (!b.pre) return std::strong_ordering::less;
  // Bytes, not numbers, decide here, so "rc10" sorts below "rc2".
  const int c = a.pre->compare(*b.pre);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::optional<CliVersion> version_from_output(std::string_view output) {
  std::size_t start = 0;
  while (start <= output.size()) {
    // Clamping to the size lets a last line without a newline be read like the others.
    const std::size_t end = std::min(output.find('\n', start), output.size());
    const std::string_view line = output.substr(start, end - start);
    bool has_text = false;
    for (char c : line) has_text = has_text || !blank(c);
    if (has_text) {
      std::size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && blank(line[i])) ++i;
        std::size_t j = i;
        while (j < line.size() && !blank(line[j])) ++j;
        if (j > i) {
          if (auto v = CliVersion::parse(line.substr(i, j - i))) return v;
        }
        i = j;
      }
      return std::nullopt;
    }
    if (end == output.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace claude_cli
