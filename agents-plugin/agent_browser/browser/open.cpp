// Opening an agent's tab view: reuse the live view, adopt a parked or the
// background view of the tab, or make a new webview; then place it, emit
// its state and log one line with the outcome.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/downloads.hpp"
#include "agents-plugin/agent_browser/browser/handlers.hpp"
#include "agents-plugin/agent_browser/browser/page_script.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "kit/uuid.hpp"

namespace browser {

namespace {

// Turns an open request into a live, placed view of one agent's tab. browser_open first runs the
// checks that need no view, then passes the parsed URL, the profile id and the rounded bounds to
// browser_open_blocking. That function holds view_ops throughout and tries the live view, a parked
// view and the background view in turn before it makes a webview. A record is taken out of its
// slot before it is adopted, retired or moved, so it has one owner at a time. Failures come back
// as short codes, which are also written to the log.
constexpr std::string_view kDefault = "default";

// Halves move away from zero: 10.5 gives 11 and -10.5 gives -11. NaN and infinity become 0 first,
// since llround has no defined result for them.
std::int64_t round_half_away(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<std::int64_t>(std::llround(v));
}

// A clock that reads earlier than the start gives 0, not a negative time. Part milliseconds are
// cut off, so 1.9 ms is logged as 1.
std::int64_t took_ms(Browser& browser, Clock::time_point start) {
  const auto now = browser.services.now ? browser.services.now() : Clock::now();
  if (now < start) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

void log_refused(std::string_view agent, std::string_view tab, std::string_view host, std::string_view reason,
                 std::int64_t took) {
  applog::info("browser.open", fmt::format("agent={} tab={} host={} outcome=refused reason={} took_ms={}", agent, tab,
                                           host, reason, took));
}

std::string random_token() {
  auto t = kit::random_uuid_simple();
  if (t) return *t;
  // the kernel's random source failed: a token still has to differ per view
  static std::atomic<std::uint64_t> counter{0};
  // fetch_add returns the value before the increment, so the first fallback is 1 padded to 32 hex
  // digits, and threads calling at once get different numbers.
  return fmt::format("{:032x}", counter.fetch_add(1) + 1);
}

// The adopted record becomes live: the live view before it retires (parking
// allowed), the capacity is enforced, the view is placed and its state emitted.
void adopt(Browser& browser, ViewRecord record, Rect bounds) {
  BrowserState& s = browser.state;
  // The live slot is emptied before the adopted record is put in it. The caller has already taken
  // that record out of its own slot, so parking the old view cannot displace it.
  if (auto old = take_any(s)) {
    const std::string agent = old->agent_id;
    retire_view(browser, std::move(*old), false, true);
    applog::info("browser.unload", fmt::format("agent={} reason=replaced", agent));
  }
  // The ids and the snapshot are copied now because the record is moved into the live slot below,
  // and placing and emitting still need them.
  const std::string agent = record.agent_id;
  const std::string tab = record.tab_id;
  const ViewSnapshot snapshot = view_snapshot(record);
  put_live(s, std::move(record));
  enforce_warm_capacity(browser);
  place_live_view(browser, agent, tab, bounds, false);
  emit_state(browser, snapshot);
}

bool adoptable(const ViewRecord& r, std::string_view profile_id, bool navigate, const Url& url) {
  return r.profile_id == profile_id && (!navigate || r.held || r.history.current == url.text);
}

}  // namespace

// Each of the four numbers is rounded by itself: {10.5, -10.5, 800.4, 600.6} becomes {11, -11,
// 800, 601}.
Rect round_bounds(const RawBounds& b) {
  return Rect{round_half_away(b.x), round_half_away(b.y), round_half_away(b.width), round_half_away(b.height)};
}

std::expected<Url, std::string> validate_open_url(std::string_view text) {
  if (text == "about:blank") return Url{"about", "", std::nullopt, "about:blank"};
  auto url = parse_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::unexpected("unsafeScheme");
  return *url;
}

bool is_app_origin(const std::optional<std::string>& app_url, const Url& url) {
  if (!app_url) return false;
  auto app = parse_url(*app_url);
  if (!app) return false;
  auto port = [](const Url& u) { return u.port ? u.port : default_port(u.scheme); };
  return app->scheme == url.scheme && app->host == url.host && port(*app) == port(url);
}

// Keeps paths and queries out of the log: just the host is returned, or a fixed word where there
// is none.
std::string log_host(std::string_view url) {
  if (url == "about:blank") return "blank";
  auto parsed = parse_url(url);
  if (parsed && !parsed->host.empty()) return parsed->host;
  return "unknown";
}

// The id is computed from the profile id alone, so a profile gets the same store on every run.
// Changing the bases, the multiplier or the byte order would point each named profile at a
// different store.
std::array<std::uint8_t, 16> profile_store_id(std::string_view profile_id) {
  if (profile_id == kDefault) {
    return {0x75, 0xca, 0x71, 0x0f, 0x84, 0xd4, 0x49, 0xed, 0xb1, 0x16, 0xc9, 0xbd, 0x86, 0x7d, 0xad, 0x12};
  }
  // FNV-1a: xor the byte, then multiply, wrapping at 64 bits. Reading as unsigned char keeps bytes
  // of 0x80 and above from being sign-extended into the upper bits of the hash.
  auto fnv = [&](std::uint64_t h) {
    for (unsigned char c : profile_id) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
    return h;
  };
  const std::uint64_t a = fnv(0xcbf29ce484222325ull);
  const std::uint64_t b = fnv(0x84222325cbf29ce4ull);
  std::array<std::uint8_t, 16> out{};
  // Lowest byte first, whatever the machine's own order: out[0] is the low byte of a, out[7] its
  // top byte, and b fills 8 to 15 likewise.
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(a >> (8 * i));
    out[8 + i] = static_cast<std::uint8_t>(b >> (8 * i));
  }
  return out;
}

StoreId profile_store(std::string_view profile_id) {
  StoreId id;
  id.bytes = profile_store_id(profile_id);
  std::string hex;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping of a UUID.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex += fmt::format("{:02x}", id.bytes[i]);
  }
  id.text = std::move(hex);
  return id;
}

ViewTokens new_view_tokens() { return ViewTokens{random_token(), random_token(), random_token()}; }

std::string new_tab_id() { return random_token(); }

ViewSetup tab_view_setup(Browser& browser, std::string_view agent_id, std::string_view tab_id,
                         std::string_view profile_id, std::string_view url, const ViewTokens& tokens,
                         ViewHandlers handlers, Rect bounds) {
  // Without a theme service the view gets the light background.
  const bool dark = browser.services.theme_dark && browser.services.theme_dark();
  ViewSetup setup;
  setup.label = view_label(agent_id, tab_id);
  setup.url = std::string(url);
  setup.store = profile_store(profile_id);
  setup.user_agent = browser.services.user_agent;
  setup.background = dark ? Rgb{24, 24, 24} : Rgb{255, 255, 255};
  // Read again for every view, and the value has to be exactly "1"; anything else leaves the
  // script in.
  const char* no_init = std::getenv("VANTORY_BROWSER_NO_INIT");
  if (no_init && std::string_view(no_init) == "1") {
    applog::warn("browser.init_script_disabled", "reason=VANTORY_BROWSER_NO_INIT");
  } else {
    setup.user_scripts.push_back(page_init_script(tokens.page_nonce, tokens.fullscreen_token, tokens.page_agent_nonce));
  }
  setup.handlers = std::move(handlers);
  // Has to follow the move above: the download handlers are added to the set that the view will
  // use, and the parameter has been moved from by then.
  install_download_handlers(browser, setup.handlers, agent_id);
  // Negative sizes become 0, while x and y may stay negative.
  setup.bounds = Rect{bounds.x, bounds.y, std::max<std::int64_t>(bounds.width, 0), std::max<std::int64_t>(bounds.height, 0)};
  return setup;
}

ViewRecord new_tab_record(std::string_view agent_id, std::string_view tab_id, std::string_view profile_id,
                          std::string_view url, ViewTokens tokens) {
  ViewRecord record;
  record.agent_id = std::string(agent_id);
  record.tab_id = std::string(tab_id);
  record.profile_id = std::string(profile_id);
  record.page_nonce = std::move(tokens.page_nonce);
  record.fullscreen_token = std::move(tokens.fullscreen_token);
  record.page_agent_nonce = std::move(tokens.page_agent_nonce);
  record.history.current = std::string(url);
  record.history.replace_next = true;
  // about:blank starts as committed and not loading; any other URL starts as loading and not yet
  // committed.
  const bool blank = url == "about:blank";
  record.loading = !blank;
  record.committed = blank;
  return record;
}

// A missing lookup service, a missing project and a missing agent all give the same code.
std::expected<void, std::string> check_agent(Browser& browser, std::string_view project_id,
                                             std::string_view agent_id) {
  if (!browser.services.agent_profiles) return std::unexpected("unknownAgent");
  const AgentProfiles found = browser.services.agent_profiles(project_id, agent_id);
  if (!found.project_found || !found.agent_found) return std::unexpected("unknownAgent");
  return {};
}

// The agent's own choice is decisive even when that profile no longer exists. An agent set to
// "gone0000" in a project whose default is "prof0001" gets "default", not "prof0001".
std::string effective_profile(const AgentProfiles& found) {
  auto pick = [&](const std::string& id) {
    // "default" is accepted without being in the list of profile ids.
    if (id == kDefault) return id;
    for (const auto& p : found.profile_ids) {
      if (p == id) return id;
    }
    return std::string(kDefault);
  };
  if (found.agent_profile) return pick(*found.agent_profile);
  if (found.project_default) return pick(*found.project_default);
  return std::string(kDefault);
}

std::expected<std::string, std::string> resolve_open_profile(Browser& browser, std::string_view project_id,
                                                             std::string_view agent_id) {
  AgentProfiles found;
  // With no lookup service, found stays empty and resolves to the default profile.
  if (browser.services.agent_profiles) found = browser.services.agent_profiles(project_id, agent_id);
  std::string id = effective_profile(found);
  if (id != kDefault && !browser.services.stores_isolated) return std::unexpected("profilesUnsupported");
  return id;
}

// The first failing check decides the code, in the order URL, own origin, agent, profile. No view
// is touched here, and the time is logged as 0 because browser_open starts its clock afterwards.
std::expected<std::pair<Url, std::string>, std::string> browser_open_checks(Browser& browser,
                                                                           const OpenRequest& r) {
  auto url = validate_open_url(r.url);
  if (!url) {
    log_refused(r.agent_id, r.tab_id, "unknown", url.error(), 0);
    return std::unexpected(url.error());
  }
  const std::string host = log_host(url->text);
  if (is_app_origin(browser.services.app_url, *url)) {
    log_refused(r.agent_id, r.tab_id, host, "ownOrigin", 0);
    return std::unexpected("ownOrigin");
  }
  if (auto known = check_agent(browser, r.project_id, r.agent_id); !known) {
    log_refused(r.agent_id, r.tab_id, host, known.error(), 0);
    return std::unexpected(known.error());
  }
  auto profile = resolve_open_profile(browser, r.project_id, r.agent_id);
  if (!profile) {
    log_refused(r.agent_id, r.tab_id, host, profile.error(), 0);
    return std::unexpected(profile.error());
  }
  return std::pair{std::move(*url), std::move(*profile)};
}

// Needs a webview host in the services, as the pointer is used unchecked. A failure after the live
// slot has been cleared leaves that slot empty; the view that was there is not brought back.
std::expected<void, std::string> browser_open_blocking(Browser& browser, std::string_view agent_id,
                                                       std::string_view tab_id, const Url& url,
                                                       std::string_view profile_id, Rect bounds, bool navigate,
                                                       Clock::time_point start) {
  BrowserState& s = browser.state;
  WebviewHost& host = *browser.services.host;
  // Held to the end, so two opens cannot both find the tab without a view and make two webviews
  // with one label.
  std::lock_guard ops(s.view_ops);
  const std::string host_text = log_host(url.text);
  const std::string label = view_label(agent_id, tab_id);

  // profile gate
  if (profile_id != kDefault && !browser.services.stores_isolated) {
    log_refused(agent_id, tab_id, host_text, "profilesUnsupported", took_ms(browser, start));
    return std::unexpected("profilesUnsupported");
  }
  // Asked after the wait for view_ops, so a profile deletion that began during the wait still
  // refuses this open.
  if (profile_blocked(s, profile_id)) {
    log_refused(agent_id, tab_id, host_text, "profileUnknown", took_ms(browser, start));
    return std::unexpected("profileUnknown");
  }

  // reuse of the live view
  std::optional<ViewSnapshot> reuse;
  bool navigation = false;
  {
    std::lock_guard lock(s.live_mutex);
    if (s.live && s.live->agent_id == agent_id && s.live->tab_id == tab_id && s.live->profile_id == profile_id) {
      // The stored page is compared with the parsed URL's text. A held view keeps its page, even
      // when another one is asked for.
      navigation = navigate && !s.live->held && s.live->history.current != url.text;
      reuse = view_snapshot(*s.live);
    }
  }
  if (reuse) {
    if (navigation) {
      // The flags are cleared before the navigation starts; the other way round, the reset could
      // wipe what the new load had already set.
      reset_load_flags(s, agent_id, tab_id);
      if (host.exists(label)) {
        // A failed navigation is logged and no more: the view is still placed and the open
        // succeeds.
        if (auto went = host.navigate(label, url.text); !went) {
          applog::warn("browser.navigate_failed", fmt::format("agent={} err={}", agent_id, debug_text(went.error())));
        }
      }
      // The mutex was released for the host calls, so the slot is tested again. If it has been
      // emptied, the earlier snapshot is the one emitted.
      std::lock_guard lock(s.live_mutex);
      if (s.live) reuse = loading_snapshot(*s.live, url.text);
    }
    place_live_view(browser, agent_id, tab_id, bounds, false);
    emit_state(browser, *reuse);
    // The condition is the whole "parses or is blank" test. The log names the page the view shows,
    // which for a held view can differ from the one requested.
    const std::string shown_host = parse_url(reuse->url) || reuse->url == "about:blank" ? log_host(reuse->url) : host_text;
    applog::info("browser.open", fmt::format("agent={} tab={} host={} outcome=reopened navigated={} took_ms={}",
                                             agent_id, tab_id, shown_host, navigation, took_ms(browser, start)));
    return {};
  }

  // a parked view of the tab
  if (auto parked = take_parked(s, agent_id, tab_id)) {
    if (adoptable(*parked, profile_id, navigate, url)) {
      const bool loading = parked->loading;
      adopt(browser, std::move(*parked), bounds);
      applog::info("browser.detain_adopt", fmt::format("agent={} tab={} host={} loading={} took_ms={}", agent_id,
                                                       tab_id, host_text, loading, took_ms(browser, start)));
      return {};
    }
    // The parked view is already out of its list, so it has to be dealt with here. It is closed,
    // not parked again, because the new webview will need its label.
    retire_view(browser, std::move(*parked), true, false);
  }

  // the background view of the tab
  std::optional<ViewRecord> background;
  {
    std::lock_guard lock(s.background_mutex);
    if (s.background && s.background->agent_id == agent_id && s.background->tab_id == tab_id) {
      // Swapping with an empty optional takes the record and clears the slot in one step, under
      // the mutex; adopting or closing it happens after the lock is released.
      background.swap(s.background);
    }
  }
  if (background) {
    if (adoptable(*background, profile_id, navigate, url)) {
      adopt(browser, std::move(*background), bounds);
      applog::info("browser.open", fmt::format("agent={} tab={} host={} outcome=reopened took_ms={}", agent_id,
                                               tab_id, host_text, took_ms(browser, start)));
      return {};
    }
    retire_view(browser, std::move(*background), true, false);
  }

  // the live slot is cleared for the new view
  if (auto old = take_any(s)) {
    const std::string old_agent = old->agent_id;
    if (old->agent_id == agent_id && old->tab_id == tab_id) {
      // the tab itself in another profile: its webview has the new one's
      // label, so it is closed, not parked (a parked one would leave two
      // views of one label, and the new one could not be made)
      retire_view(browser, std::move(*old), true, false);
    } else if (old->held) {
      const std::string old_label = view_label(old->agent_id, old->tab_id);
      if (host.exists(old_label)) {
        host.set_bounds(old_label, Rect{});
        host.hide(old_label);
      }
      close_shield(browser, old->agent_id, old->tab_id);
      set_background_view(browser, std::move(*old));
    } else {
      retire_view(browser, std::move(*old), false, true);
    }
    applog::info("browser.unload", fmt::format("agent={} reason=replaced", old_agent));
  }

  // Asked this late because the reuse and adoption paths need no new webview and so return before
  // it.
  if (!host.has_main_window()) {
    applog::info("browser.open", fmt::format("agent={} tab={} host={} outcome=failed reason=noMainWindow took_ms={}",
                                             agent_id, tab_id, host_text, took_ms(browser, start)));
    return std::unexpected("noMainWindow");
  }

  // One set of tokens goes into the page script and then, by move, into the record. The two must
  // agree, so the move comes after the setup has been built.
  ViewTokens tokens = new_view_tokens();
  const ViewSetup setup = tab_view_setup(
      browser, agent_id, tab_id, profile_id, url.text, tokens,
      browser.services.handlers ? browser.services.handlers()
                                : view_handlers(browser, std::string(agent_id), std::string(profile_id)),
      bounds);
  if (auto made = host.create(setup); !made) {
    applog::info("browser.open", fmt::format("agent={} tab={} host={} outcome=failed reason=createFailed took_ms={} err={}",
                                             agent_id, tab_id, host_text, took_ms(browser, start), debug_text(made.error())));
    return std::unexpected("createFailed");
  }
  // An area with no size gets a hidden view, 0 by 600 for instance; a later placement shows it.
  if (bounds.width < 1 || bounds.height < 1) host.hide(label);

  // Marked after the webview exists, so a failed create does not count. A tab whose view was
  // closed and made again therefore logs "reopened".
  const bool opened_before = mark_opened(s, agent_id, tab_id);
  std::string title;
  {
    std::lock_guard lock(s.titles_mutex);
    // Titles are kept by view label along with the page they belong to; one remembered for another
    // URL is left out.
    if (auto it = s.remembered_titles.find(label); it != s.remembered_titles.end() && it->second.first == url.text) {
      title = it->second.second;
    }
  }
  ViewRecord record = new_tab_record(agent_id, tab_id, profile_id, url.text, std::move(tokens));
  record.placed = true;
  record.bounds = bounds;
  record.title = std::move(title);
  const ViewSnapshot snapshot = view_snapshot(record);
  // The record keeps the same snapshot that is emitted below as its last state.
  record.last_state = snapshot;
  put_live(s, std::move(record));
  enforce_warm_capacity(browser);
  emit_state(browser, snapshot);
  applog::info("browser.open", fmt::format("agent={} tab={} host={} outcome={} took_ms={}", agent_id, tab_id,
                                           host_text, opened_before ? "reopened" : "opened", took_ms(browser, start)));
  return {};
}

std::expected<void, std::string> browser_open(Browser& browser, const OpenRequest& r) {
  auto checked = browser_open_checks(browser, r);
  if (!checked) return std::unexpected(checked.error());
  // Taken before the wait for view_ops, so the logged time includes that wait but not the checks.
  const auto start = browser.services.now ? browser.services.now() : Clock::now();
  return browser_open_blocking(browser, r.agent_id, r.tab_id, checked->first, checked->second, round_bounds(r.bounds),
                               r.navigate, start);
}

}  // namespace browser
