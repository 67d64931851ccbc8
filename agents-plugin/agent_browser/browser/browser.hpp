// The agent browser's operations: opening a tab's view, the view commands,
// the tab commands, unloading and retiring views, the idle sweeper and the
// warm views. Each takes the run's Browser (state.hpp). Failures are the
// short codes the web interface gets as a command's error text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agent_browser/browser/state.hpp"
#include "agents-plugin/agent_browser/browser/url.hpp"

namespace browser {

// ---- opening (open.cpp) -----------------------------------------------------------

// Bounds as the page sends them, before rounding.
struct RawBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Rounded to whole pixels, halves away from zero.
Rect round_bounds(const RawBounds& bounds);

// "about:blank", or an absolute http or https URL; else "unsafeScheme".
std::expected<Url, std::string> validate_open_url(std::string_view text);
// Same scheme, host and port (an absent port is the scheme's default).
bool is_app_origin(const std::optional<std::string>& app_url, const Url& url);
// "blank" for about:blank, the host, else "unknown".
std::string log_host(std::string_view url);
// The 16-byte website data store identifier of a profile, and its text.
std::array<std::uint8_t, 16> profile_store_id(std::string_view profile_id);
StoreId profile_store(std::string_view profile_id);
// Page nonce, fullscreen token, page-agent nonce.
struct ViewTokens {
  std::string page_nonce;
  std::string fullscreen_token;
  std::string page_agent_nonce;
};
ViewTokens new_view_tokens();
// A new tab's id: 32 hexadecimal digits, never one given before.
std::string new_tab_id();
// The webview setup of an agent's tab view: the page script with `tokens`
// (none with VANTORY_BROWSER_NO_INIT=1, said in a warning), the theme's
// background, the run's user agent, the profile's store, and `handlers`
// with the download handlers; sizes below 0 as 0.
ViewSetup tab_view_setup(Browser& browser, std::string_view agent_id, std::string_view tab_id,
                         std::string_view profile_id, std::string_view url, const ViewTokens& tokens,
                         ViewHandlers handlers, Rect bounds);
// The record of a tab view just made at `url` with `tokens`: loading unless blank.
ViewRecord new_tab_record(std::string_view agent_id, std::string_view tab_id, std::string_view profile_id,
                          std::string_view url, ViewTokens tokens);

std::expected<void, std::string> check_agent(Browser& browser, std::string_view project_id,
                                             std::string_view agent_id);
// The agent's profile, else the project's default, each only when "default"
// or a profile of the list.
std::string effective_profile(const AgentProfiles& found);
std::expected<std::string, std::string> resolve_open_profile(Browser& browser, std::string_view project_id,
                                                             std::string_view agent_id);

struct OpenRequest {
  std::string project_id;
  std::string agent_id;
  std::string tab_id;
  std::string url;
  RawBounds bounds;
  bool navigate = false;
};

// The command's checks before any view is touched: url, own origin, agent,
// profile. Answers the parsed URL and the profile id.
std::expected<std::pair<Url, std::string>, std::string> browser_open_checks(Browser& browser,
                                                                           const OpenRequest& request);
// The view work, under the view-operations lock.
std::expected<void, std::string> browser_open_blocking(Browser& browser, std::string_view agent_id,
                                                       std::string_view tab_id, const Url& url,
                                                       std::string_view profile_id, Rect bounds, bool navigate,
                                                       Clock::time_point start);
// Both halves.
std::expected<void, std::string> browser_open(Browser& browser, const OpenRequest& request);

// ---- view commands (view_commands.cpp) ---------------------------------------------

// Sets the view's position and size (sizes below 0 as 0).
void apply_view_bounds(WebviewHost& host, std::string_view label, Rect bounds);
void place_live_view(Browser& browser, std::string_view agent_id, std::string_view tab_id, Rect bounds, bool defer);
void browser_reload(Browser& browser, std::string_view agent_id, std::string_view tab_id);
// "badDelta" for a delta other than 1 or -1.
std::expected<void, std::string> browser_history(Browser& browser, std::string_view agent_id,
                                                 std::string_view tab_id, std::int64_t delta);
void browser_set_bounds(Browser& browser, std::string_view agent_id, const RawBounds& bounds);
struct LoadState {
  bool committed = false;
  bool loading = false;
};
std::optional<LoadState> browser_load_state(Browser& browser, std::string_view agent_id, std::string_view tab_id);
void browser_stop(Browser& browser, std::string_view agent_id, std::string_view tab_id);

// The shield over a held live view; its creation and placement come with
// the hold. Closing one closes the webview "browser-shield-{agent}-{tab}".
void ensure_shield_from(Browser& browser, std::string_view agent_id, std::string_view tab_id, bool defer);
void close_shield(Browser& browser, std::string_view agent_id, std::string_view tab_id);

// ---- unload, retire, idle (unload.cpp) ---------------------------------------------

void retire_view(Browser& browser, ViewRecord record, bool close_now, bool parking_allowed);
// The view concealed and its record parked (warm unless `reason` is
// "downloadInFlight"), with a browser.detain line.
void park_view(Browser& browser, ViewRecord record, std::string_view reason);
void release_view_hold(Browser& browser, const ViewRecord& record);
void close_view(Browser& browser, std::string_view agent_id, std::string_view tab_id);
void close_webview(Browser& browser, std::string_view agent_id, std::string_view tab_id);
void unload_live(Browser& browser, std::string_view agent_id, std::string_view reason);
void unload_orphan(Browser& browser);
// One pass of the idle sweeper at `now`: unloads the background view when
// it has sat released for more than 60 s. True when it unloaded one.
bool sweep_idle_once(Browser& browser, Clock::time_point now);
// Starts the "browser-agent-idle" thread once (a pass every 30 s).
void ensure_agent_idle_sweeper(Browser& browser);
// What other subsystems' agent teardown hands the browser: the agent's MCP
// records are forgotten here.
void forget_agent_records(Browser& browser, std::string_view agent_id);

// Waits at most 2 s from the call for the reply of an unload handed to another thread.
template <class T>
std::optional<T> await_unload_reply(std::future<T>& reply) {
  if (reply.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
  return reply.get();
}

// ---- warm views (warm.cpp) ---------------------------------------------------------

inline constexpr Rect kBackgroundBounds{0, 0, 1280, 800};
// The memory-pressure level from a /proc/meminfo text: MemAvailable of
// MemTotal at least 20 %: 1, at least 10 %: 2, else 4; none when unreadable.
std::optional<int> pressure_from_meminfo(std::string_view meminfo);
// The same from /proc/meminfo.
std::optional<int> system_pressure();
bool under_pressure(Browser& browser);
void enforce_warm_capacity(Browser& browser);
void evict_warm(Browser& browser, std::string_view reason, std::optional<std::string_view> agent_filter);
void set_background_view(Browser& browser, ViewRecord record);
// The end of an agent's browser tool call: the lease goes to the next, then
// the agent's warm views go under pressure and the capacity is enforced.
void end_of_call_eviction(Browser& browser, std::string_view agent_id);

// ---- tabs (tabs.cpp) ---------------------------------------------------------------

std::string url_host(std::string_view url);
bool agent_known(Browser& browser, std::string_view agent_id);
std::vector<McpTab> agent_tabs(Browser& browser, std::string_view agent_id);
std::vector<McpTab> agent_tabs_with_titles(Browser& browser, std::string_view agent_id);
struct TabInput {
  std::string id;
  std::string url;
  std::string title;
  bool active = false;
};
std::expected<void, std::string> browser_tabs_sync(Browser& browser, std::string_view agent_id,
                                                   std::string_view project_id, const std::vector<TabInput>& tabs);
struct TabsSnapshot {
  std::vector<TabInput> tabs;
  std::vector<std::string> held;
};
std::expected<TabsSnapshot, std::string> browser_tabs_snapshot(Browser& browser, std::string_view agent_id);
std::string tabs_snapshot_json(const TabsSnapshot& snapshot);
// A tab of the agent's own making becomes its active tab in the synced list
// at `url` (added when new), its title cleared, so its tools and the
// interface's next snapshot find it.
void note_active_tab(Browser& browser, std::string_view agent_id, const std::string& tab_id, std::string_view url);

}  // namespace browser
