// The application's browser operations for the tools: `AppOps` implements
// `tools::BrowserOps` over the run's Browser (views, holds, synced tabs and
// the lease) and the run's log cursors, which it holds from construction;
// both must outlive it. The page operations are the page calls' (page_calls.hpp).
//
// The lease serialises agents' browser work across the application, first
// come first served by ticket; the lease holder is the browser's current
// agent (its views park warm, warm eviction skips them). Dropping a lease
// lets the next ticket in, then runs the warm-view upkeep.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agent_browser/browser/state.hpp"
#include "agents-plugin/agent_browser/browser_mcp/page_calls.hpp"
#include "agents-plugin/agent_browser/browser_mcp/tools.hpp"

namespace browser_mcp::ops {

// Whether the record is the tab's view: the labels are compared, never the ids alone.
bool is_tab(const browser::ViewRecord& record, std::string_view agent, std::string_view tab);
// The browser's clock (the test's when it has one).
browser::Clock::time_point browser_now(browser::Browser& browser);

// Makes sure the tab has a view, under the view-operations lock: the live or
// background view as it is (the background one back at 1280 × 800, hidden),
// a parked one made the background view, else a view rebuilt from the URL
// remembered for the tab. Ok(true) when rebuilt; the raw failure codes
// ("notLiveWebview" when there is nothing to rebuild from, else the open's).
std::expected<bool, std::string> ensure_view_core(browser::Browser& browser, std::string_view agent,
                                                  std::string_view tab);

// The load flags of the first view with the tab's label: (loading, committed).
struct LoadFlags {
  bool loading = false;
  bool committed = false;
};
std::optional<LoadFlags> load_flags(browser::Browser& browser, std::string_view agent, std::string_view tab);

class AppOps : public tools::BrowserOps {
 public:
  AppOps(browser::Browser& browser, LogCursors& cursors);

  std::optional<tools::LeaseGuard> lease(std::string_view agent) override;
  tools::OpResult<bool> ensure_view(std::string_view agent, std::string_view tab) override;
  std::vector<tools::TabInfo> tabs(std::string_view agent) override;
  tools::OpResult<std::string> open_or_navigate(std::string_view agent, std::optional<std::string_view> tab,
                                                std::string_view url, bool new_tab) override;
  tools::LoadWait wait_loaded(std::string_view agent, std::string_view tab, std::uint64_t timeout_ms) override;
  std::string title(std::string_view agent, std::string_view tab) override;
  std::string host(std::string_view agent, std::string_view tab) override;
  tools::OpResult<> hold(std::string_view agent, std::string_view tab) override;
  std::optional<tools::Released> release_tab(std::string_view agent, std::optional<std::string> tab,
                                             std::optional<std::string> message) override;
  bool taken_over(std::string_view agent, std::string_view tab) override;
  tools::OpResult<json::Object> page_call(std::string_view agent, std::string_view tab, std::string_view operation,
                                          json::Object args) override;
  bool text_present(std::string_view agent, std::string_view tab, std::string_view text) override;
  bool selector_present(std::string_view agent, std::string_view tab, std::string_view selector) override;
  tools::OpResult<tools::Evaluated> evaluate(std::string_view agent, std::string_view tab,
                                             std::string_view expression) override;
  tools::OpResult<tools::Screenshot> screenshot(std::string_view agent, std::string_view tab,
                                                std::uint32_t width) override;
  tools::OpResult<std::string> console(std::string_view agent, std::string_view tab, std::optional<std::string> level,
                                       std::optional<std::string> pattern, bool since_last_call) override;
  tools::OpResult<std::string> network(std::string_view agent, std::string_view tab,
                                       std::optional<std::string> status, std::optional<std::string> host_pattern,
                                       bool since_last_call) override;

 private:
  browser::Browser& browser_;
  PageCalls page_;
};

}  // namespace browser_mcp::ops
