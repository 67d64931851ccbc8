// The pieces of a probe line's option list: split at a separator, each piece
// trimmed of white space, empty pieces dropped, pulled one at a time.
#pragma once

#include <optional>
#include <string_view>

namespace claude_config_schema {

// The walk keeps only its place in `text`, which must outlive it.
class SplitTrimmed {
 public:
  SplitTrimmed(std::string_view text, char separator) : rest_(text), separator_(separator) {}
  // The next non-empty trimmed piece, or none at the end.
  std::optional<std::string_view> next();

 private:
  std::optional<std::string_view> rest_;  // the text not yet read; none past the last piece
  char separator_;
};

inline SplitTrimmed split_trimmed(std::string_view text, char separator) { return SplitTrimmed(text, separator); }

}  // namespace claude_config_schema
