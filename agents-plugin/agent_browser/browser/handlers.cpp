#include "agents-plugin/agent_browser/browser/handlers.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/downloads.hpp"
#include "agents-plugin/agent_browser/browser/messages.hpp"
#include "agents-plugin/agent_browser/browser/url.hpp"
#include "agents-plugin/agent_browser/browser/view_updates.hpp"
#include "agents-plugin/agent_browser/popups/popups.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "kit/window_mode.hpp"

namespace browser {

namespace {

// Runs `change` on the record of `label` in the place that holds it (each
// place under its own lock, one at a time); the snapshot it leaves, if any
// (with `only_new`, only the live view's, and only when it differs from the
// last one emitted).
template <class F>
std::optional<ViewSnapshot> with_record(BrowserState& s, std::string_view label, F change, bool only_new = false) {
  auto run = [&](std::optional<ViewRecord>& slot, std::mutex& m,
                 bool is_live) -> std::optional<std::optional<ViewSnapshot>> {
    std::lock_guard lock(m);
    if (!slot || view_label(slot->agent_id, slot->tab_id) != label) return std::nullopt;
    if (!change(*slot)) return std::optional<ViewSnapshot>{};
    ViewSnapshot snap = view_snapshot(*slot);
    if (only_new && (!is_live || slot->last_state == snap)) return std::optional<ViewSnapshot>{};
    slot->last_state = snap;
    return std::optional<ViewSnapshot>{snap};
  };
  if (auto done = run(s.live, s.live_mutex, true)) return *done;
  if (auto done = run(s.background, s.background_mutex, false)) return *done;
  std::lock_guard lock(s.parked_mutex);
  for (auto& p : s.parked) {
    if (view_label(p.record.agent_id, p.record.tab_id) != label) continue;
    if (!change(p.record)) return std::nullopt;
    ViewSnapshot snap = view_snapshot(p.record);
    if (only_new) return std::nullopt;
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

bool is_app_origin(const std::optional<std::string>& app_url, std::string_view url) {
  if (!app_url) return false;
  const auto app = parse_url(*app_url);
  const auto other = parse_url(url);
  if (!app || !other) return false;
  const auto port = [](const Url& u) { return u.port ? u.port : default_port(u.scheme); };
  return app->scheme == other->scheme && app->host == other->host && port(*app) == port(*other);
}

std::string cut_title(std::string_view title) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < title.size(); ++i) {
    // a lead byte starts the next character
    if ((static_cast<unsigned char>(title[i]) & 0xC0) != 0x80 && chars++ == kMaxTitle) return std::string(title.substr(0, i));
  }
  return std::string(title);
}

namespace {

// The host of a URL for log lines, "unknown" when it has none.
std::string host_of(const std::optional<Url>& url) {
  return url && !url->host.empty() ? url->host : std::string("unknown");
}

bool is_web(const std::optional<Url>& url) { return url && (url->scheme == "http" || url->scheme == "https"); }

// The navigation policy; `logged` writes a line for each refusal.
bool allow_navigation(Browser& b, const std::string& label, const std::string& url, bool logged) {
  const auto parsed = parse_url(url);
  if (!is_loadable_url(url)) {
    if (logged) {
      applog::info("browser.nav_denied",
                   fmt::format("host={} scheme={}", host_of(parsed), parsed ? parsed->scheme : std::string("unknown")));
    }
    return false;
  }
  if (is_app_origin(b.services.app_url, url)) {
    if (logged) applog::info("browser.nav_denied", fmt::format("host={} reason=ownOrigin", host_of(parsed)));
    return false;
  }
  // a change of fragment alone loads nothing: the record follows it here
  std::optional<std::string> current;
  auto snap = with_record(b.state, label, [&](ViewRecord& r) { return update_view_url(url, current, r); }, true);
  browser_view_set(b.state, label, current.value_or(std::string()));
  if (snap) emit_state(b, *snap);
  return true;
}

void on_page_load(Browser& b, const std::string& label, bool finished, const std::string& url) {
  std::optional<std::string> current;
  auto snap = with_record(b.state, label, [&](ViewRecord& r) { return note_view_navigation(finished, url, current, r); });
  browser_view_set(b.state, label, current.value_or(url));
  if (snap) emit_state(b, *snap);
}

void on_title_changed(Browser& b, const std::string& label, const std::string& raw) {
  const std::string title = cut_title(raw);
  if (auto url = browser_view_lookup(b.state, label)) browser_view_update(b.state, label, *url, title);
  std::optional<std::string> current;
  auto snap = with_record(b.state, label, [&](ViewRecord& r) { return update_view_title(title, current, r); });
  if (current) browser_view_set(b.state, label, *current);
  if (snap) emit_state(b, *snap);
}

std::expected<void, std::string> emit_popup(Browser& b, std::string_view agent_id, std::string_view url) {
  if (!b.services.emit) return {};
  boost::json::object o;
  o["agentId"] = agent_id;
  o["url"] = url;
  return b.services.emit("browser:popup", boost::json::serialize(o));
}

std::atomic<std::uint64_t> popup_counter{0};

// What the agent's action opens becomes a tab of its browser made from the
// request's own page, so the page that called window.open keeps its handle
// to it and the page its window.opener: a tab like any other, in the
// opener's profile, parked until the pane or the agent's tools show it, and
// the agent's active tab. Its page runs the opener's page script (WebKit
// shares it with a related view), so the tab's record has the opener's
// codes. The person's own input in it counts as theirs, as in the first tab
// (a window of its own). False when the host has no such page to give (a link's target) or
// the profile is going: the interface is asked for the tab instead.
// `logged`: a line says the outcome.
bool open_related_tab(Browser& b, const std::string& agent, const std::string& opener, const std::string& url,
                      bool logged) {
  std::optional<std::string> profile;
  ViewTokens tokens;
  (void)with_record(b.state, opener, [&](ViewRecord& r) {
    profile = r.profile_id;
    tokens = ViewTokens{r.page_nonce, r.fullscreen_token, r.page_agent_nonce};
    return false;
  });
  if (!profile || !b.services.host || profile_blocked(b.state, *profile)) return false;
  const std::string tab = new_tab_id();
  const ViewSetup setup =
      tab_view_setup(b, agent, tab, *profile, url, tokens,
                     b.services.handlers ? b.services.handlers() : view_handlers(b, agent, *profile), Rect{});
  if (auto made = b.services.host->related_view(setup); !made) {
    applog::debug("browser.popup", fmt::format("agent={} outcome=relatedFailed err={}", agent, debug_text(made.error())));
    return false;
  }
  (void)mark_opened(b.state, agent, tab);
  ViewRecord record = new_tab_record(agent, tab, *profile, url, std::move(tokens));
  const ViewSnapshot snapshot = view_snapshot(record);
  park_view(b, std::move(record), "openedByPage");
  note_active_tab(b, agent, tab, url);
  // the interface adopts the tab it does not know
  emit_state(b, snapshot);
  if (logged) {
    applog::info("browser.popup", fmt::format("agent={} host={} outcome=tab reason=agentGesture tab={} opener=kept",
                                              agent, host_of(parse_url(url)), tab));
  }
  return true;
}

Clock::time_point hd_now(Browser& b) { return b.services.now ? b.services.now() : Clock::now(); }

// What the view's last gesture gives a page's new window. A gesture opens
// one window at most; a desktop window of its own only when it was the
// person's input in the view (the page script's marker), never an action of
// the agent's (browser_click, type, press, fill, scroll, a navigation): those
// open a tab of the agent's browser, wherever the person is.
enum class WindowGesture { none, agent, person };

WindowGesture gesture_of(const ViewRecord& r, Clock::time_point now) {
  // a gesture time later than now counts as just now
  if (!r.gesture_at || (*r.gesture_at < now && now - *r.gesture_at > kGestureWindow)) return WindowGesture::none;
  if (r.window_gesture_spent && *r.window_gesture_spent >= *r.gesture_at) return WindowGesture::none;
  return r.person_gesture_at == r.gesture_at ? WindowGesture::person : WindowGesture::agent;
}

// The view's gesture for a new window, taken when `opens(gesture)` says the
// request opens something with it: the same gesture opens nothing more.
template <class F>
WindowGesture take_window_gesture(Browser& b, const std::string& label, F opens) {
  const auto now = hd_now(b);
  WindowGesture g = WindowGesture::none;
  (void)with_record(b.state, label, [&](ViewRecord& r) {
    g = gesture_of(r, now);
    if (g != WindowGesture::none && opens(g)) r.window_gesture_spent = r.gesture_at;
    return false;
  });
  return g;
}

// A page's request for a new window (not a page message), before anything
// is made for it. One without a gesture is refused here and spends nothing
// of the view's budget (a page that asks on load leaves the person's click
// its window); the rest have kPopupBudget answers per window, so a page
// calling window.open in a loop neither floods the log nor the main thread.
// The refusals have a budget of log lines of their own; what is past either
// budget is counted and told in one line with the window's first request
// after it. `quiet`: refusals are not logged.
bool admit_window_request(Browser& b, const std::string& agent, const std::string& label, const std::string& url,
                          bool quiet) {
  const auto now = hd_now(b);
  bool gesture = false;
  bool within = true;
  std::uint64_t passed_over = 0;
  (void)with_record(b.state, label, [&](ViewRecord& r) {
    if (!r.popup_window_at || now < *r.popup_window_at || now - *r.popup_window_at >= kPopupBudgetWindow) {
      passed_over = std::exchange(r.popups_over_budget, 0);
      r.popup_window_at = now;
      r.popup_requests = 0;
      r.popup_refusals = 0;
    }
    gesture = gesture_of(r, now) != WindowGesture::none;
    std::uint32_t& count = gesture ? r.popup_requests : r.popup_refusals;
    within = count < kPopupBudget;
    if (within) ++count;
    else ++r.popups_over_budget;
    return false;
  });
  if (passed_over > 0) {
    applog::info("browser.popup",
                 fmt::format("agent={} outcome=throttled count={} window_s={}", agent, passed_over,
                             std::chrono::duration_cast<std::chrono::seconds>(kPopupBudgetWindow).count()));
  }
  if (!gesture && within && !quiet) {
    applog::info("browser.popup", fmt::format("agent={} host={} outcome=refused reason=noGesture", agent,
                                              host_of(parse_url(url))));
  }
  return gesture && within;
}

// A user view's page asked for a window.
void on_new_window_user_view(Browser& b, const std::string& agent, const std::string& profile,
                             const std::string& label_of_view, const std::string& url,
                             const WindowFeatures& features) {
  const auto parsed = parse_url(url);
  const std::string host = host_of(parsed);
  const bool web = is_web(parsed);
  if (!(web || (features.size && url == "about:blank"))) {
    applog::info("browser.popup", fmt::format("agent={} host={} outcome=refused", agent, host));
    return;
  }
  // a tab and a window alike only just after the person (or the agent) acted
  // in the page, one for each time: a page opened in the background puts
  // nothing on the desktop, nor does a click that asks for more than one
  // (what the agent's action opens is a tab, which only a web page can be)
  auto opens = [&](WindowGesture g) { return web || (features.size && g == WindowGesture::person); };
  const WindowGesture gesture = take_window_gesture(b, label_of_view, opens);
  if (gesture == WindowGesture::none) {
    applog::info("browser.popup", fmt::format("agent={} host={} outcome=refused reason=noGesture", agent, host));
    return;
  }
  if (!features.size || gesture == WindowGesture::agent) {
    // a link or window.open without a size, or any the agent's action
    // opened: a tab of the agent's browser
    if (!web) {
      applog::info("browser.popup", fmt::format("agent={} host={} outcome=refused reason=agentGesture", agent, host));
      return;
    }
    if (gesture == WindowGesture::agent && open_related_tab(b, agent, label_of_view, url, true)) return;
    if (auto sent = emit_popup(b, agent, url); !sent)
      applog::warn("browser.emit_failed", fmt::format("agent={} err={}", agent, debug_text(sent.error())));
    applog::info("browser.popup", fmt::format("agent={} host={} outcome=tab{}", agent, host,
                                              features.size ? " reason=agentGesture" : ""));
    return;
  }
  // no window too small to be seen for what it is
  WindowFeatures sized = features;
  sized.size = std::pair<std::int64_t, std::int64_t>{std::max(features.size->first, kPopupMinWidth),
                                                     std::max(features.size->second, kPopupMinHeight)};
  const std::string label = fmt::format("popup-{}", popup_counter.fetch_add(1));
  const std::string profile_id = profile.empty() ? std::string("default") : profile;
  bool deleting = false;
  {
    std::lock_guard lock(b.state.profiles_mutex);
    deleting = b.state.deleting_profiles.contains(profile_id);
  }
  if (deleting) {
    applog::info("browser.popup", fmt::format("agent={} host={} outcome=refused reason=profileDeleting", agent, host));
    return;
  }
  remember_popup(label, profile_id);
  const auto made = b.services.host ? b.services.host->popup(label, profile_store(profile_id), url, sized)
                                    : HostResult<>(std::unexpected(std::string("no webview host")));
  if (!made) {
    forget_popup_label(label);
    applog::warn("browser.popup", fmt::format("agent={} host={} outcome=window_failed err={}", agent, host,
                                              debug_text(made.error())));
    return;
  }
  applog::info("browser.popup", fmt::format("agent={} host={} outcome=window label={} window_mode={}", agent, host,
                                            label, window_mode::name(window_mode::effective())));
}

}  // namespace

ViewHandlers view_handlers(Browser& browser, std::string agent_id, std::string profile_id) {
  ViewHandlers h;
  Browser* b = &browser;
  h.navigation = [b](const std::string& label, const std::string& url) { return allow_navigation(*b, label, url, true); };
  h.load = [b](const std::string& label, bool finished, const std::string& url) { on_page_load(*b, label, finished, url); };
  h.title = [b](const std::string& label, const std::string& title) { on_title_changed(*b, label, title); };
  h.admit_window = [b, agent = agent_id](const std::string& label, const std::string& url) {
    return admit_window_request(*b, agent, label, url, false);
  };
  h.new_window = [b, agent = std::move(agent_id), profile = std::move(profile_id)](
                     const std::string& label, const std::string& url, const WindowFeatures& features) {
    if (route_page_request(*b, label, url)) return;
    on_new_window_user_view(*b, agent, profile, label, url, features);
  };
  return h;
}

ViewHandlers tool_view_handlers(Browser& browser, std::string agent_id) {
  ViewHandlers h;
  Browser* b = &browser;
  h.navigation = [b](const std::string& label, const std::string& url) { return allow_navigation(*b, label, url, false); };
  h.load = [b](const std::string& label, bool finished, const std::string& url) { on_page_load(*b, label, finished, url); };
  h.title = [b](const std::string& label, const std::string& title) { on_title_changed(*b, label, title); };
  h.admit_window = [b, agent = agent_id](const std::string& label, const std::string& url) {
    return admit_window_request(*b, agent, label, url, true);
  };
  h.new_window = [b, agent = std::move(agent_id)](const std::string& label, const std::string& url, const WindowFeatures&) {
    if (route_page_request(*b, label, url)) return;
    // a web page's new window opens as a tab of the agent's browser, once
    // per gesture (the agent's click is one)
    if (!is_web(parse_url(url))) return;
    const WindowGesture gesture = take_window_gesture(*b, label, [](WindowGesture) { return true; });
    if (gesture == WindowGesture::none) return;
    if (gesture == WindowGesture::agent && open_related_tab(*b, agent, label, url, false)) return;
    (void)emit_popup(*b, agent, url);
  };
  return h;
}

}  // namespace browser
