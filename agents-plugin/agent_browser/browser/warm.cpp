// Warm views: parked pages kept for quick reuse, at most one beyond the
// lease holder's, evicted when a pane goes inactive, on other unloads and
// under memory pressure; and the move of a view into the background slot.
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "engine/fleet/fleet.hpp"

namespace browser {

namespace {

void close_taken(Browser& browser, std::vector<ViewRecord>& taken, std::string_view reason) {
  for (const auto& r : taken) {
    applog::info("browser.warm_evicted", fmt::format("agent={} tab={} reason={}", r.agent_id, r.tab_id, reason));
    release_view_hold(browser, r);
    close_view(browser, r.agent_id, r.tab_id);
  }
}

}  // namespace

std::optional<int> pressure_from_meminfo(std::string_view meminfo) {
  const auto pct = fleet::mem_free_pct_from(meminfo);
  if (!pct) return std::nullopt;
  if (*pct >= 20) return 1;
  if (*pct >= 10) return 2;
  return 4;
}

std::optional<int> system_pressure() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return pressure_from_meminfo(text.str());
}

bool under_pressure(Browser& browser) {
  const auto level = browser.services.pressure ? browser.services.pressure() : system_pressure();
  return !level || (*level != 1 && *level != 2);
}

void enforce_warm_capacity(Browser& browser) {
  BrowserState& s = browser.state;
  std::vector<ViewRecord> taken;
  {
    std::lock_guard lock(s.parked_mutex);
    const auto n = std::count_if(s.parked.begin(), s.parked.end(), [](const ParkedView& p) { return p.warm; });
    if (n < 2) return;
    const auto limit = static_cast<std::size_t>(n - 1);
    for (auto it = s.parked.begin(); it != s.parked.end() && taken.size() < limit;) {
      if (it->warm && !is_current_agent(s, it->record.agent_id)) {
        taken.push_back(std::move(it->record));
        it = s.parked.erase(it);
      } else {
        ++it;
      }
    }
  }
  close_taken(browser, taken, "capacity");
}

void evict_warm(Browser& browser, std::string_view reason, std::optional<std::string_view> agent_filter) {
  BrowserState& s = browser.state;
  std::vector<ViewRecord> taken;
  {
    std::lock_guard lock(s.parked_mutex);
    for (auto it = s.parked.begin(); it != s.parked.end();) {
      const bool match = it->warm && (!agent_filter || it->record.agent_id == *agent_filter) &&
                         !is_current_agent(s, it->record.agent_id);
      if (match) {
        taken.push_back(std::move(it->record));
        it = s.parked.erase(it);
      } else {
        ++it;
      }
    }
  }
  close_taken(browser, taken, reason);
}

void set_background_view(Browser& browser, ViewRecord record) {
  BrowserState& s = browser.state;
  const std::string label = view_label(record.agent_id, record.tab_id);
  std::optional<ViewRecord> previous;
  {
    std::lock_guard lock(s.background_mutex);
    previous.swap(s.background);
    s.background = std::move(record);
  }
  if (previous) retire_view(browser, std::move(*previous), false, true);
  enforce_warm_capacity(browser);
  WebviewHost& host = *browser.services.host;
  if (host.exists(label)) {
    apply_view_bounds(host, label, kBackgroundBounds);
    host.hide(label);
  }
}

void end_of_call_eviction(Browser& browser, std::string_view agent_id) {
  BrowserState& s = browser.state;
  {
    std::lock_guard lock(s.lease_mutex);
    s.lease_holder.reset();
    ++s.now_serving;
  }
  s.lease_cv.notify_all();
  std::lock_guard ops(s.view_ops);
  if (under_pressure(browser)) evict_warm(browser, "memoryPressure", agent_id);
  enforce_warm_capacity(browser);
}

}  // namespace browser
