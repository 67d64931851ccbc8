// The page calls of the browser tools: each one JavaScript expression on the
// page agent's global in an agent's tab ("window[\"vantoryPageAgent_<nonce>\"]",
// the script of page_agent.js, installed with every view's page script),
// evaluated in the tab's webview with a deadline (10 s), its answer decoded.
// The pieces without a view are page_text.hpp's.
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

#include "agents-plugin/agent_browser/browser_mcp/page_text.hpp"
#include "json/value.hpp"

namespace browser {
struct Browser;
class WebviewHost;
}  // namespace browser

namespace browser_mcp::ops {

// How long a page call waits for the page's answer.
inline constexpr std::chrono::milliseconds kEvalDeadline{10000};

inline constexpr std::string_view kNoAnswer = "Page did not respond within 10 s";
inline constexpr std::string_view kUnknownTab = "Unknown tab";
inline constexpr std::string_view kStaleRef = "Stale ref: the page changed; call browser_read again";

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

}  // namespace browser_mcp::ops
