// A glob pattern ("*" any run, "?" any one character, "[...]" a class)
// compiled once and matched against a whole text, case-sensitively.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

class Glob {
 public:
  // Fails with the reason when the pattern does not compile (an unclosed
  // class).
  static std::expected<Glob, std::string> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
  std::vector<std::string> tokens_;  // compiled form; the implementation's own encoding
};

}  // namespace app_context
