#include "agents-plugin/agent_browser/browser/handlers.hpp"

#include <mutex>

#include "agents-plugin/agent_browser/browser/messages.hpp"
#include "agents-plugin/agent_browser/browser/url.hpp"

namespace browser {

namespace {

// Runs `change` on the record of `label` in the place that holds it (each
// place under its own lock, one at a time); the snapshot it leaves, if any.
template <class F>
std::optional<ViewSnapshot> with_record(BrowserState& s, std::string_view label, F change) {
  auto run = [&](std::optional<ViewRecord>& slot, std::mutex& m) -> std::optional<std::optional<ViewSnapshot>> {
    std::lock_guard lock(m);
    if (!slot || view_label(slot->agent_id, slot->tab_id) != label) return std::nullopt;
    if (!change(*slot)) return std::optional<ViewSnapshot>{};
    ViewSnapshot snap = view_snapshot(*slot);
    slot->last_state = snap;
    return std::optional<ViewSnapshot>{snap};
  };
  if (auto done = run(s.live, s.live_mutex)) return *done;
  if (auto done = run(s.background, s.background_mutex)) return *done;
  std::lock_guard lock(s.parked_mutex);
  for (auto& p : s.parked) {
    if (view_label(p.record.agent_id, p.record.tab_id) != label) continue;
    if (!change(p.record)) return std::nullopt;
    ViewSnapshot snap = view_snapshot(p.record);
    p.record.last_state = snap;
    return snap;
  }
  return std::nullopt;
}

}  // namespace

bool record_navigation(ViewRecord& record, bool finished, std::string_view url) {
  NavHistory& h = record.history;
  if (finished) {
    h.current = std::string(url);
    record.loading = false;
    return true;
  }
  if (h.replace_next) {
    h.replace_next = false;
    h.current = std::string(url);
  } else if (url != h.current) {
    h.back.push_back(std::move(h.current));
    h.current = std::string(url);
    h.forward.clear();
  }
  record.committed = true;
  record.loading = true;
  return true;
}

bool is_loadable_url(std::string_view url) {
  if (url == "about:blank" || url == "about:srcdoc") return true;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return scheme == "https" || scheme == "http" || scheme == "blob" || scheme == "data";
}

bool is_fragment_only_change(std::string_view a, std::string_view b) {
  if (a == b) return false;
  return a.substr(0, a.find('#')) == b.substr(0, b.find('#'));
}

ViewHandlers view_handlers(Browser& browser) {
  ViewHandlers h;
  Browser* b = &browser;
  h.navigation = [b](const std::string& label, const std::string& url) {
    if (!is_loadable_url(url)) return false;
    browser_view_set(b->state, label, url);
    return true;
  };
  h.load = [b](const std::string& label, bool finished, const std::string& url) {
    browser_view_set(b->state, label, url);
    auto snap = with_record(b->state, label, [&](ViewRecord& r) { return record_navigation(r, finished, url); });
    if (snap) emit_state(*b, *snap);
  };
  h.title = [b](const std::string& label, const std::string& title) {
    std::string url;
    auto snap = with_record(b->state, label, [&](ViewRecord& r) {
      url = r.history.current;
      if (r.title == title) return false;
      r.title = title;
      return true;
    });
    if (!url.empty()) {
      browser_view_set(b->state, label, url);
      browser_view_update(b->state, label, url, title);
    }
    if (snap) emit_state(*b, *snap);
  };
  // page messages are routed; other windows are refused
  h.new_window = [b](const std::string& label, const std::string& url) { (void)route_page_request(*b, label, url); };
  return h;
}

}  // namespace browser
