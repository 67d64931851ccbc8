// The page calls of the browser tools: each one JavaScript expression on the
// page agent's global in an agent's tab ("window[\"vantoryPageAgent_<nonce>\"]",
// the script of page_agent.js, installed with every view's page script),
// evaluated in the tab's webview with a deadline (10 s), its answer decoded.
// Also the pieces the tool handler uses without a view: the 20480-byte text
// pages, the quick check of filter patterns, and the log cursors that let a
// console or network call resume where the last one ended.
//
// Threads: every call blocks its caller (a tool handler's thread, never the
// main thread) until the page answers or the deadline passes; a completion
// that comes later is dropped (the page may still have acted). The browser
// state's locks are taken one at a time and never across an evaluation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace browser {
struct Browser;
class WebviewHost;
}  // namespace browser

namespace browser_mcp::ops {

// The most bytes of one text page (evaluate, browser_read).
inline constexpr std::size_t kTextPageBytes = 20480;
// The longest filter pattern, in UTF-16 code units (the page agent's limit too).
inline constexpr std::size_t PATTERN_MAX_UNITS = 200;
// How long a page call waits for the page's answer.
inline constexpr std::chrono::milliseconds kEvalDeadline{10000};

inline constexpr std::string_view kNoAnswer = "Page did not respond within 10 s";
inline constexpr std::string_view kUnknownTab = "Unknown tab";
inline constexpr std::string_view kStaleRef = "Stale ref: the page changed; call browser_read again";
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

// The live-view step of ensure_view for (agent, tab): Ok (whether it rebuilt
// the view, not looked at here) or its failure code ("notLiveWebview" reads
// as "Unknown tab"; any other text is the answer).
using LiveViewStep = std::function<std::expected<bool, std::string>(std::string_view agent, std::string_view tab)>;

// What the page calls work on. `browser` and `cursors` must outlive every
// call; the host is `browser.services.host`.
struct PageCalls {
  browser::Browser& browser;
  LogCursors& cursors;
  LiveViewStep live_view;
  std::chrono::milliseconds deadline = kEvalDeadline;
};

// ---- calls on a tab ---------------------------------------------------------------

// One page-agent method ("read", "find", "click", "type", "press", "scroll",
// "fill", "title", "text_present", "selector_present", "console",
// "network", "evaluate") with its arguments read from `args`; Ok(the page's
// answer object, its texts cut in the page to 20,481 UTF-16 units in all,
// with "truncated": true when something was left out) or the error text: "Unknown tab", kNoAnswer, kStaleRef, the page's
// `error` string, or "unknown page call: <op>" (nothing evaluated).
// "click", "press", "type", "fill" and "scroll" stamp the view's gesture time
// first.
std::expected<json::Object, std::string> page_call(const PageCalls& calls, std::string_view agent,
                                                   std::string_view tab, std::string_view op,
                                                   const json::Object& args);

// Presence probes (polled by browser_wait_for): false on every failure.
bool text_present(const PageCalls& calls, std::string_view agent, std::string_view tab, std::string_view text);
bool selector_present(const PageCalls& calls, std::string_view agent, std::string_view tab,
                      std::string_view selector);

// Runs `expression` with the page's own eval in its global scope: a string
// value as it is, another value as its JSON text, undefined and null as the
// empty text; the first text page of that (next is not set). Errors:
// "Unknown tab", kNoAnswer, the exception's message, "evaluation failed".
std::expected<TextPage, std::string> evaluate(const PageCalls& calls, std::string_view agent, std::string_view tab,
                                              std::string_view expression);

// The tab's console lines ("(no console entries)" for none), filtered by
// level and pattern; `since_last_call` gives only what came after the last
// console call on this tab (all of a new document's). Every successful call
// moves the tab's cursor (past lines the page's limit left out too, which
// end the text with the line "(truncated=true)").
std::expected<std::string, std::string> console(const PageCalls& calls, std::string_view agent,
                                                std::string_view tab, std::optional<std::string> level,
                                                std::optional<std::string> pattern, bool since_last_call);
// The same for requests ("(no network entries)"), by status class ("2xx",
// "3xx", "4xx", "5xx", "failed") and host pattern.
std::expected<std::string, std::string> network(const PageCalls& calls, std::string_view agent,
                                                std::string_view tab, std::optional<std::string> status,
                                                std::optional<std::string> host_pattern, bool since_last_call);

// ---- pieces -----------------------------------------------------------------------

// Evaluates `script` in the webview `label` and waits until `deadline` has
// passed for its completion value as JSON text. "Unknown tab" when there is
// no such webview; kNoAnswer (and "[vantory] WARN browser.mcp.eval_failed")
// when the script cannot be run, or no answer by the deadline.
// `agent_world`: in the page agent's world rather than the page's.
std::expected<std::string, std::string> eval_in_view(const std::shared_ptr<browser::WebviewHost>& host,
                                                     std::string_view label, std::string_view script,
                                                     std::chrono::milliseconds deadline = kEvalDeadline,
                                                     bool agent_world = false);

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
