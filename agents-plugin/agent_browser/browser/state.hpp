// The agent browser's state for one run of the application: the records of
// agents' tab views in their three places (the live view shown in the main
// window, one background view an agent keeps working in, the parked list),
// what this run remembers of tabs, titles, profiles and downloads, the
// browser-tool lease, and the view-operations lock that serialises opening,
// adopting, retiring, unloading, holding and closing views. Nothing here is
// saved: a new run starts empty.
//
// Names of a tab: the view label "browser-{agentId}-{tabId}", and the tab
// key: the agent id, one NUL character, the tab id.
//
// Lock order: the view-operations lock first; under it the other locks one
// at a time, each held only while its field is read or changed, with one
// nesting: the lease mutex may be taken while the background view's or the
// parked list's lock is held, never the other way round. Events go out after
// the slot locks are released. std::mutex cannot be poisoned, so a thread
// that threw while holding one leaves the data as it was.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agents-plugin/agent_browser/browser/host.hpp"

namespace browser {

using Clock = std::chrono::steady_clock;

// A view's own history: back and forward lists (most recent last), the
// current URL, and whether the next load that starts replaces `current`
// without touching the lists.
struct NavHistory {
  std::vector<std::string> back;
  std::vector<std::string> forward;
  std::string current;
  bool replace_next = true;
  friend bool operator==(const NavHistory&, const NavHistory&) = default;
};

// What `browser:state` carries.
struct ViewSnapshot {
  std::string agent_id;
  std::string tab_id;
  std::string url;
  std::string title;
  std::optional<std::string> favicon;
  bool loading = false;
  bool can_go_back = false;
  bool can_go_forward = false;
  std::optional<std::string> error;
  friend bool operator==(const ViewSnapshot&, const ViewSnapshot&) = default;
};

struct ViewRecord {
  bool placed = false;
  Rect bounds;  // meaningful when placed
  std::string agent_id;
  std::string tab_id;
  std::string profile_id;
  std::string page_nonce;
  std::string fullscreen_token;
  std::string page_agent_nonce;
  NavHistory history;
  std::string title;
  std::optional<std::string> shield_nonce;
  std::optional<ViewSnapshot> last_state;
  std::optional<Clock::time_point> hold_changed_at;
  std::optional<Clock::time_point> gesture_at;
  // The last gesture that was the person's input in the page (the page
  // script's marker), and the gesture a new window or tab was opened with.
  std::optional<Clock::time_point> person_gesture_at;
  std::optional<Clock::time_point> window_gesture_spent;
  // The page's requests for new windows in the budget window that started
  // at `popup_window_at` (admitted, and refused for want of a gesture), and
  // those past the budget, counted unlogged.
  std::optional<Clock::time_point> popup_window_at;
  std::uint32_t popup_requests = 0;
  std::uint32_t popup_refusals = 0;
  std::uint64_t popups_over_budget = 0;
  bool held = false;
  bool loading = false;
  bool committed = false;
};

// A detached view: parked warm for reuse, or detained while downloads of it run.
struct ParkedView {
  ViewRecord record;
  bool warm = true;
};

// A download refused for want of a gesture, recoverable for a while.
struct BlockedDownload {
  std::string label;  // the view that started it
  std::string agent_id;
  std::string url;
  std::string file_name;
  std::string host;
  Clock::time_point at;
};

// Downloads in flight of one view and URL.
struct PendingBatch {
  std::vector<std::filesystem::path> destinations;  // started, not completed, in start order
  std::vector<bool> outcomes;  // completions not matched to one destination
};

// The browser's part of the application state.
struct BrowserState {
  mutable std::mutex view_ops;  // the view-operations lock (no data)

  mutable std::mutex live_mutex;
  std::optional<ViewRecord> live;
  mutable std::mutex background_mutex;
  std::optional<ViewRecord> background;
  mutable std::mutex parked_mutex;
  std::deque<ParkedView> parked;  // oldest first

  mutable std::mutex opened_mutex;
  std::set<std::string, std::less<>> opened_tabs;  // never emptied
  mutable std::mutex taken_over_mutex;
  std::set<std::string, std::less<>> taken_over;
  mutable std::mutex hold_notes_mutex;
  std::map<std::string, std::string, std::less<>> hold_notes;
  mutable std::mutex titles_mutex;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> remembered_titles;  // label -> (URL, title)
  mutable std::mutex urls_mutex;
  std::map<std::string, std::optional<std::string>, std::less<>> remembered_urls;

  mutable std::mutex blocked_mutex;
  std::map<std::string, BlockedDownload, std::less<>> blocked_downloads;
  mutable std::mutex batches_mutex;
  std::map<std::pair<std::string, std::string>, PendingBatch> download_batches;  // (label, URL)
  mutable std::mutex reservations_mutex;
  std::map<std::filesystem::path, std::string> download_reservations;  // destination -> label
  mutable std::mutex denied_mutex;
  std::set<std::string, std::less<>> denied_download_urls;
  mutable std::mutex interrupted_mutex;
  std::vector<std::filesystem::path> interrupted_downloads;

  // The browser-tool lease: one agent's tool call at a time, first come first served.
  mutable std::mutex lease_mutex;
  std::condition_variable lease_cv;
  std::optional<std::string> lease_holder;
  std::uint64_t next_ticket = 0;
  std::uint64_t now_serving = 0;

  mutable std::mutex profiles_mutex;
  std::set<std::string, std::less<>> deleting_profiles;
  std::set<std::string, std::less<>> removed_profiles;  // never emptied

  std::shared_ptr<std::pair<std::mutex, std::set<std::string, std::less<>>>> shields_creating =
      std::make_shared<std::pair<std::mutex, std::set<std::string, std::less<>>>>();

  // Profile marks: false when the id is being deleted already.
  bool begin_profile_delete(std::string_view profile_id);
  // Ends the deletion; `removed` also remembers the id as removed for the run.
  void end_profile_delete(std::string_view profile_id, bool removed);
};

// An agent's turn number and the turn in which it last held each tab.
struct AgentTurns {
  std::map<std::string, std::uint64_t, std::less<>> tabs;  // tab id -> turn
  std::uint64_t turn = 0;
};

// A tab an agent's web interface shows, as last synced.
struct McpTab {
  std::string id;
  std::string url;
  std::string host;
  std::string title;
  bool active = false;
  friend bool operator==(const McpTab&, const McpTab&) = default;
};

// What the browser reads of the user's workspace record for one agent.
struct AgentProfiles {
  bool project_found = false;
  bool agent_found = false;
  std::optional<std::string> agent_profile;    // the agent's browserProfileId
  std::optional<std::string> project_default;  // the project's defaultBrowserProfileId
  std::vector<std::string> profile_ids;        // the browserProfiles list's ids
};

// The application around the browser: the views' host, the web interface's
// events, the workspace record, the clock and the memory pressure. The
// defaults of make_browser serve the application; tests replace any of them.
struct Services {
  std::shared_ptr<WebviewHost> host;
  // Emits one event with its JSON payload; the error text on failure.
  std::function<std::expected<void, std::string>(std::string_view event, std::string payload)> emit;
  // The workspace record's view of (project, agent), read under its lock.
  std::function<AgentProfiles(std::string_view project_id, std::string_view agent_id)> agent_profiles;
  // Whether some project has an agent with this id.
  std::function<bool(std::string_view agent_id)> agent_known;
  // The id of the first project that has an agent with this id; none when
  // no project has it.
  std::function<std::optional<std::string>(std::string_view agent_id)> agent_project;
  // The theme flag: true for dark.
  std::function<bool()> theme_dark;
  // The memory-pressure level (1 normal, 2 warning, 4 critical); none when
  // it cannot be read.
  std::function<std::optional<int>()> pressure;
  std::function<Clock::time_point()> now;
  // The web interface's own URL; none when unknown.
  std::optional<std::string> app_url;
  // Whether named profiles get stores of their own (true on this platform).
  bool stores_isolated = true;
  // The user agent for new views; none: the webview's own.
  std::optional<std::string> user_agent;
  // The handlers each new view gets; null: view_handlers (handlers.hpp).
  std::function<ViewHandlers()> handlers;
};

// The browser of one run: its state, its services, and the synced tab lists.
struct Browser {
  explicit Browser(Services s) : services(std::move(s)) {}
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  BrowserState state;
  Services services;

  mutable std::mutex tabs_mutex;
  std::map<std::string, std::vector<McpTab>, std::less<>> synced_tabs;  // by agent id
  mutable std::mutex tab_projects_mutex;
  std::map<std::string, std::string, std::less<>> tab_projects;  // agent id -> project id
  // The hold turns per agent.
  mutable std::mutex turns_mutex;
  std::map<std::string, AgentTurns, std::less<>> turns;

  // Clears the idle sweeper's thread on destruction (tests make many browsers).
  std::mutex sweeper_mutex;
  std::condition_variable sweeper_cv;
  bool sweeper_started = false;
  bool sweeper_stop = false;
  std::thread sweeper;
  // How often the idle sweeper looks at the background view (tests run it
  // scaled down); set before the sweeper starts.
  std::chrono::milliseconds sweep_period{30'000};
  // Shield creation threads, each with its done flag; joined on destruction.
  std::mutex shield_threads_mutex;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> shield_threads;
  ~Browser();
};

// ---- names ------------------------------------------------------------------------
std::string view_label(std::string_view agent_id, std::string_view tab_id);
std::string tab_key(std::string_view agent_id, std::string_view tab_id);
std::string shield_label(std::string_view agent_id, std::string_view tab_id);

// ---- state operations -------------------------------------------------------------
bool is_live(const BrowserState& state, std::string_view agent_id, std::string_view tab_id);
// Takes the live view out; when there was one, empties denied_download_urls.
std::optional<ViewRecord> take_any(BrowserState& state);
// Puts `record` live and answers the one it replaced (which empties denied_download_urls).
std::optional<ViewRecord> put_live(BrowserState& state, ViewRecord record);
// The oldest parked entry of the tab, taken out.
std::optional<ViewRecord> take_parked(BrowserState& state, std::string_view agent_id, std::string_view tab_id);
void reset_load_flags(BrowserState& state, std::string_view agent_id, std::string_view tab_id);
// True when the tab had been opened before in this run.
bool mark_opened(BrowserState& state, std::string_view agent_id, std::string_view tab_id);
bool profile_blocked(const BrowserState& state, std::string_view profile_id);
ViewSnapshot view_snapshot(const ViewRecord& record);
ViewSnapshot loading_snapshot(ViewRecord& record, std::string_view url);
void clear_denied_urls(BrowserState& state);
bool download_in_flight(const BrowserState& state, std::string_view label);
// Runs `visit` on every record of the tab: the live view, the background
// view, then each parked one, each under its own lock.
void for_each_view_of(BrowserState& state, std::string_view agent_id, std::string_view tab_id,
                      const std::function<void(ViewRecord&)>& visit);
// The agent's tab ids whose record is held: live, background, parked.
std::vector<std::string> held_tabs_of(const BrowserState& state, std::string_view agent_id);
// Whether a browser tool call of this agent is running.
bool is_current_agent(const BrowserState& state, std::string_view agent_id);
// The URL last recorded for a label.
std::optional<std::string> browser_view_lookup(const BrowserState& state, std::string_view label);
// Records the label's URL, unless an equal one is recorded.
void browser_view_set(BrowserState& state, std::string_view label, std::string_view url);
// A non-empty title records (URL, title) for the label; an empty one forgets the label's entry.
void browser_view_update(BrowserState& state, std::string_view label, std::string_view url, std::string_view title);

// One step in the view's own history; true when it moved.
struct BrowserHistory {
  static bool step(NavHistory& history, int delta);
};
bool history_step(NavHistory& history, int delta);

// A text as a quoted, escaped JSON string, for log fields.
std::string debug_text(std::string_view text);

// ---- events -----------------------------------------------------------------------
// The compact JSON of `browser:state`.
std::string state_payload(const ViewSnapshot& snapshot);
void emit_state(Browser& browser, const ViewSnapshot& snapshot);
void emit_hold(Browser& browser, std::string_view agent_id, std::string_view tab_id, bool held,
               std::optional<std::string_view> message);
void emit_download_interrupted(Browser& browser, std::string_view agent_id, std::string_view file_name);

}  // namespace browser
