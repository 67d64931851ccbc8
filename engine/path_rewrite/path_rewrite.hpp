// Path rewriting for copies of a session's files into another working
// directory: every whole-path mention of an old directory becomes the new one,
// inside JSON only in string values (never in member names or structure), and
// whatever is not understood is kept byte for byte.
//
// Nothing here fails: invalid JSON, undecodable strings, text that is not
// UTF-8 and rules that match nowhere all leave the input as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace path_rewrite {

struct Rule {
  std::string from;  // never empty, no trailing separator
  std::string to;

  bool operator==(const Rule&) const = default;
};

// An ordered list of rules, built only through push.
class Rules {
 public:
  Rules() = default;

  // The list with one more rule, `from` -> `to`, after trailing slashes and
  // backslashes are stripped from both (a text made only of them is kept as
  // it is); no rule is added when `from` is then empty or equal to `to`.
  [[nodiscard]] Rules push(std::string_view from, std::string_view to) &&;
  [[nodiscard]] Rules push(std::string_view from, std::string_view to) const&;

  const std::vector<Rule>& rules() const { return rules_; }
  bool empty() const { return rules_.empty(); }

 private:
  std::vector<Rule> rules_;  // in the order they were pushed
};

// `text` with every accepted occurrence replaced, or none when no rule
// matched anywhere. An occurrence is accepted when it neither follows nor is
// followed by a path character (letters, digits, "+-./@\_~"), a separator
// after it excepted; the earliest occurrence wins, on a tie the longer `from`,
// then the earlier rule.
std::optional<std::string> rewrite_text(const Rules& rules, std::string_view text);

// One JSON document (a trailing line feed allowed) with its string values
// rewritten and written back with minimal escaping; member names and every
// other byte unchanged. Without rules, or when `bytes` is not one valid JSON
// document, a copy of `bytes`.
std::string rewrite_json(const Rules& rules, std::string_view bytes);

// rewrite_json for each line (split after each line feed, which stays with
// its line); a line that is not JSON is copied as it is.
std::string rewrite_jsonl(const Rules& rules, std::string_view bytes);

// The content to write for a copied file: JSON lines for the extension
// "jsonl" (exactly); else rewrite_json when the whole content is JSON; else
// rewrite_text when it is UTF-8; else the content unchanged.
std::string rewrite_file(const Rules& rules, const std::filesystem::path& path, std::string content);

}  // namespace path_rewrite
