// The pieces of the page calls that the tool handler uses without a view: the
// 20480-byte text pages, the quick check of filter patterns, the call texts
// and their answers, and the log cursors that let a console or network call
// resume where the last one ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace browser_mcp::ops {

// The most bytes of one text page (evaluate, browser_read).
inline constexpr std::size_t kTextPageBytes = 20480;
// The longest filter pattern, in UTF-16 code units (the page agent's limit too).
inline constexpr std::size_t PATTERN_MAX_UNITS = 200;

inline constexpr std::string_view kInvalidPattern = "Invalid pattern";

// One page of a long text. `next` (where the following page starts, a byte
// offset into the whole text) is set exactly when `truncated` is.
struct TextPage {
  std::string text;
  bool truncated = false;
  std::optional<std::size_t> next;
  friend bool operator==(const TextPage&, const TextPage&) = default;
};

// The page's answer to "console" or "network".
struct LogAnswer {
  std::vector<std::string> lines;
  std::uint64_t next_seq = 0;  // 0 when absent
  std::string gen;             // empty when absent
  bool truncated = false;      // the page left lines out (its answer's limit)
  friend bool operator==(const LogAnswer&, const LogAnswer&) = default;
};

// Where each tab's console and network logs were last read: (agent, tab,
// kind "console" or "network") -> (the page's document generation, the next
// sequence number). Entries are inserted or replaced, never removed. Its
// mutex is a leaf.
class LogCursors {
 public:
  std::optional<std::pair<std::string, std::uint64_t>> get(std::string_view agent, std::string_view tab,
                                                           std::string_view kind) const;
  void put(std::string_view agent, std::string_view tab, std::string_view kind, std::string gen,
           std::uint64_t next_seq);
  // Every cursor of the agent's tabs goes (the agent was closed).
  void forget_agent(std::string_view agent);

 private:
  mutable std::mutex mutex_;  // guards cursors_
  std::map<std::tuple<std::string, std::string, std::string>, std::pair<std::string, std::uint64_t>> cursors_;
};

// The JSON string literal of a text ("\"\"" when it cannot be encoded), and
// "null" for none.
std::string js_string(std::string_view text);
std::string js_string_or_null(const std::optional<std::string>& text);

// The page of `text` from byte `start` (moved to the next character
// boundary): at most kTextPageBytes, ending before a newline where one is in
// reach (next then skips it), else at the last character boundary.
TextPage cut_text_page(std::string_view text, std::size_t start);

// The application's quick check of a filter pattern: at most
// PATTERN_MAX_UNITS code units, groups and classes closed, no trailing
// backslash; else kInvalidPattern. The empty pattern is accepted.
std::expected<void, std::string> check_filter_pattern(std::string_view pattern);

// The arguments of the page calls "console" ({level, pattern, sinceSeq}) and
// "network" ({status, hostPattern, sinceSeq}); absent texts are JSON null.
json::Object console_call_args(const std::optional<std::string>& level, const std::optional<std::string>& pattern,
                               std::uint64_t since_seq);
json::Object network_call_args(const std::optional<std::string>& status,
                               const std::optional<std::string>& host_pattern, std::uint64_t since_seq);

// The call text of one page-agent method on `agent_expr` with `args`; none
// for an unknown op.
std::optional<std::string> call_text(std::string_view agent_expr, std::string_view op, const json::Object& args);

// The decoded answer of a console or network call.
LogAnswer log_answer(const json::Object& answer);

}  // namespace browser_mcp::ops
