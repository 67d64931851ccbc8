// The browser tools' calls: the body of the MCP method "tools/call" for the
// fifteen browser tools. `call_tool` reads and checks a tool's arguments,
// takes the agent's call lock and the browser lease, chooses the tab,
// refuses a tab the user took over, activates and holds it, runs the tool
// through `BrowserOps`, frames the text the agent gets and logs one
// "browser.mcp.tool" line per call.
//
// `call_tool` is written against `BrowserOps` alone: the application's
// operations are `browser_mcp::ops::AppOps` (ops.hpp), tests give a
// recording one. It never fails: every refusal is a result with the error
// flag set and one text item.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace browser_mcp::tools {

// One row of the `tabs` operation.
struct TabInfo {
  std::string id;
  std::string host;
  std::string title;
  bool active = false;  // the tab the user has in front in the web interface
  bool held = false;    // the agent holds the tab
  friend bool operator==(const TabInfo&, const TabInfo&) = default;
};

// What wait_loaded saw.
enum class LoadWait : std::uint8_t { Loaded = 0, NotLoaded = 1, StillLoading = 2 };

// The browser lease of one call: releasing it (destruction or release())
// lets the next waiting call in. Move-only.
class LeaseGuard {
 public:
  LeaseGuard() = default;
  explicit LeaseGuard(std::function<void()> on_release) : on_release_(std::move(on_release)) {}
  LeaseGuard(const LeaseGuard&) = delete;
  LeaseGuard& operator=(const LeaseGuard&) = delete;
  LeaseGuard(LeaseGuard&& other) noexcept : on_release_(std::exchange(other.on_release_, nullptr)) {}
  LeaseGuard& operator=(LeaseGuard&& other) noexcept {
    if (this != &other) {
      release();
      on_release_ = std::exchange(other.on_release_, nullptr);
    }
    return *this;
  }
  ~LeaseGuard() { release(); }
  void release() {
    if (auto f = std::exchange(on_release_, nullptr)) f();
  }

 private:
  std::function<void()> on_release_;
};

// An evaluation's value as text, and whether it was cut.
struct Evaluated {
  std::string text;
  bool truncated = false;
  friend bool operator==(const Evaluated&, const Evaluated&) = default;
};

// A capture: the PNG as standard Base64, and its pixel size.
struct Screenshot {
  std::string png_base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Screenshot&, const Screenshot&) = default;
};

// The tab release_tab resolved, and whether a hold was released.
struct Released {
  std::string tab_id;
  bool released = false;
  friend bool operator==(const Released&, const Released&) = default;
};

template <class T = void>
using OpResult = std::expected<T, std::string>;  // the error text the agent gets

// The browser operations the tools run on. Agent and tab are ids. All
// operations are synchronous and may block (locks, the main thread, timers).
class BrowserOps {
 public:
  virtual ~BrowserOps() = default;

  // Waits until the lease is this agent's (first come, first served).
  virtual std::optional<LeaseGuard> lease(std::string_view agent) = 0;
  // Ok(true) when a view had to be built for the tab; "Unknown tab" when it
  // has none and none can be rebuilt.
  virtual OpResult<bool> ensure_view(std::string_view agent, std::string_view tab) = 0;
  // The agent's synced tabs in list order; empty when it has none.
  virtual std::vector<TabInfo> tabs(std::string_view agent) = 0;
  // The tab the page now lives in.
  virtual OpResult<std::string> open_or_navigate(std::string_view agent, std::optional<std::string_view> tab,
                                                 std::string_view url, bool new_tab) = 0;
  virtual LoadWait wait_loaded(std::string_view agent, std::string_view tab, std::uint64_t timeout_ms) = 0;
  // Empty when unknown.
  virtual std::string title(std::string_view agent, std::string_view tab) = 0;
  // "-" when the tab is not synced.
  virtual std::string host(std::string_view agent, std::string_view tab) = 0;
  // "Tab taken over by the user" when the user took it over.
  virtual OpResult<> hold(std::string_view agent, std::string_view tab) = 0;
  // None when no tab could be resolved.
  virtual std::optional<Released> release_tab(std::string_view agent, std::optional<std::string> tab,
                                              std::optional<std::string> message) = 0;
  virtual bool taken_over(std::string_view agent, std::string_view tab) = 0;
  // One page-agent call: its answer object.
  virtual OpResult<json::Object> page_call(std::string_view agent, std::string_view tab, std::string_view operation,
                                           json::Object args) = 0;
  // False on any failure.
  virtual bool text_present(std::string_view agent, std::string_view tab, std::string_view text) = 0;
  virtual bool selector_present(std::string_view agent, std::string_view tab, std::string_view selector) = 0;
  virtual OpResult<Evaluated> evaluate(std::string_view agent, std::string_view tab, std::string_view expression) = 0;
  // At `width` points (1 to 1600).
  virtual OpResult<Screenshot> screenshot(std::string_view agent, std::string_view tab, std::uint32_t width) = 0;
  virtual OpResult<std::string> console(std::string_view agent, std::string_view tab,
                                        std::optional<std::string> level, std::optional<std::string> pattern,
                                        bool since_last_call) = 0;
  virtual OpResult<std::string> network(std::string_view agent, std::string_view tab,
                                        std::optional<std::string> status, std::optional<std::string> host_pattern,
                                        bool since_last_call) = 0;
};

// One tool call as the JSON-RPC handler hands it over.
struct ToolCall {
  BrowserOps* ops = nullptr;  // never null
  std::string agent_id;
  std::string name;       // one of the fifteen tool names
  json::Object arguments; // empty when the request had none
  json::Value id;         // the request's id; only logged
};

struct TextContent {
  std::string text;
  friend bool operator==(const TextContent&, const TextContent&) = default;
};
struct ImageContent {
  std::string data;                     // Base64 PNG
  std::string mime_type = "image/png";
  friend bool operator==(const ImageContent&, const ImageContent&) = default;
};
using ToolContent = std::variant<TextContent, ImageContent>;

struct ToolResult {
  std::vector<ToolContent> content;  // one item; the screenshot's two: image, then text
  bool is_error = false;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// The agent's call lock (shared by all its calls and its turn transitions),
// created on first use: the application's is BrowserBook::transition_lock.
using CallLocks = std::function<std::shared_ptr<std::mutex>(std::string_view agent)>;

// Runs one tool call to its end on this thread, holding the agent's call
// lock for the whole call.
ToolResult call_tool(const CallLocks& locks, const ToolCall& call);

}  // namespace browser_mcp::tools
