// The shield: a child webview "browser-shield-{agent}-{tab}" exactly over
// the live view while the agent holds it, with a dimming veil, the text
// "Claude is working in this tab" and a "Take over" button. It keeps the
// user's clicks and keys from the page the agent drives, passes the
// application's shortcuts on, and lets the user take the tab over.
#include <pthread.h>

#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/hold.hpp"
#include "agents-plugin/agent_browser/browser/messages.hpp"
#include "agents-plugin/agent_browser/browser/page_script.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "kit/uuid.hpp"

namespace browser {

namespace {

// The document is bare on purpose: the veil, its text and the button are added by the script from
// shield_script, which also changes the title to "vantory-shield" once they are mounted.
constexpr std::string_view kShieldDoc =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>vantory-shield-doc</title></head><body></body></html>";

// Works byte by byte: ASCII letters, digits and "-_.~" stay, and any other byte becomes "%" with
// two uppercase hex digits. "<!" becomes "%3C%21", and a two-byte UTF-8 character becomes two
// escapes.
std::string percent_encode(std::string_view s) {
  std::string out;
  for (char c : s) {
    // std::isalnum is undefined for negative values, and a plain char above 0x7F can be negative,
    // so the byte is made unsigned first.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string shield_nonce() {
  if (auto t = kit::random_uuid_simple()) return *t;
  // the kernel's random source failed: each shield still needs a nonce of its own
  static std::atomic<std::uint64_t> counter{0};
  // fetch_add answers the value before the addition, so the first fallback nonce is 31 zeros and a
  // 1. The counter is shared by the whole process, which keeps these nonces distinct from one
  // another.
  return fmt::format("{:032x}", counter.fetch_add(1) + 1);
}

// Runs inside the function that shield_script opens, so names such as NONCE_Q, MARKER and rawOpen
// must be declared before it. Neither listener can call the application directly: each opens a
// window on a marker URL, which reaches on_shield_request through the new-window handler. The key
// listener captures, cancels the matched chord and reports it; a key that matches no chord is left
// alone. mount does nothing when a veil is already there.
constexpr std::string_view kShieldBody = R"JS(
  window.addEventListener("keydown", function (e) {
    if (!e.isTrusted) return;
    var c = match(e);
    if (!c) return;
    e.preventDefault();
    e.stopPropagation();
    if (!rawOpen) return;
    try {
      rawOpen(MARKER + "?key=" + enc(c[4]) + "&code=" + enc(c[0]) + "&ctrl=" + (c[1] === "ctrl" ? "1" : "0") +
        "&meta=" + (c[1] === "cmd" ? "1" : "0") + "&shift=" + (e.shiftKey ? "1" : "0") +
        "&alt=" + (e.altKey ? "1" : "0") + "&editable=0" + NONCE_Q, "_blank");
    } catch (x) {}
  }, true);
  function mount() {
    if (document.querySelector("[data-vantory-shield]")) return;
    var veil = document.createElement("div");
    veil.setAttribute("data-vantory-shield", "1");
    veil.style.cssText = "position:fixed;inset:0;background:rgba(0,0,0,0.4);display:flex;flex-direction:column;" +
      "align-items:center;justify-content:center;gap:12px;z-index:2147483647;font:14px system-ui,sans-serif;color:#fff;";
    var text = document.createElement("div");
    text.textContent = "Claude is working in this tab";
    veil.appendChild(text);
    var button = document.createElement("button");
    button.id = "takeover";
    button.textContent = "Take over";
    button.style.cssText = "padding:6px 14px;border-radius:6px;border:1px solid #fff;background:transparent;" +
      "color:#fff;cursor:pointer;";
    button.addEventListener("click", function () {
      if (!rawOpen) return;
      try { rawOpen(TAKEOVER + "?nonce=" + enc(NONCE), "_blank"); } catch (x) {}
    });
    veil.appendChild(button);
    document.documentElement.appendChild(veil);
    document.title = "vantory-shield";
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", mount); else mount();
)JS";

// What ensure_shield_from needs of the live record, copied under live_mutex so that the calls into
// the host run without that lock. `exists` means only that a nonce is recorded; whether the
// webview is still there has to be asked of the host.
struct LiveCopy {
  bool wanted = false;
  bool exists = false;
  Rect bounds;
  std::string profile_id;
};

}  // namespace

// The result has to keep its "data:" start, since the shield's navigation handler refuses other
// URLs, and that would include the shield's own page.
std::string shield_page_url() {
  return "data:text/html;charset=utf-8," + percent_encode(kShieldDoc);
}

// Builds one self-calling function, so its variables do not become globals of the page. The nonce
// and the marker URLs go through debug_text, whose quoted JSON strings serve as JavaScript
// literals. kShieldBody comes last because it uses what the earlier parts declare.
std::string shield_script(std::string_view nonce) {
  const std::string marker_base = fmt::format("https://{}", kMarkerHost);
  std::string out = "(function () {\n";
  out += fmt::format("  var NONCE = {};\n  var enc = encodeURIComponent;\n  var NONCE_Q = \"&nonce=\" + enc(NONCE);\n",
                     debug_text(nonce));
  out += chord_matcher_script();
  out += fmt::format("  var MARKER = {};\n  var TAKEOVER = {};\n", debug_text(marker_base + "/__browser_key"),
                     debug_text(marker_base + "/__browser_takeover"));
  // window.open is bound to window because it fails when called without it. If it cannot be had,
  // rawOpen stays null and the listeners in the body send nothing.
  out += "  var rawOpen = null;\n"
         "  try { if (typeof window.open === \"function\") rawOpen = window.open.bind(window); } catch (e) {}\n"
         "  var platform = \"linux\";\n";
  out += kShieldBody;
  out += "})();\n";
  return out;
}

// Brings the shield into line with the live record: closes it when it is not wanted, moves and
// raises it when it is there, and creates it otherwise. With `defer` the creation goes to a thread
// of its own, which calls back here with `defer` false. A tab that is not live is left untouched.
void ensure_shield_from(Browser& browser, std::string_view agent_id, std::string_view tab_id, bool defer) {
  BrowserState& s = browser.state;
  WebviewHost& host = *browser.services.host;
  const std::string label = shield_label(agent_id, tab_id);
  LiveCopy live;
  {
    std::lock_guard lock(s.live_mutex);
    if (!s.live || s.live->agent_id != agent_id || s.live->tab_id != tab_id) return;
    const ViewRecord& r = *s.live;
    // An unplaced or empty view needs no cover: bounds of 0 by 600 give false even while the tab
    // is held.
    live.wanted = r.placed && r.bounds.width > 0 && r.bounds.height > 0 && r.held;
    live.exists = r.shield_nonce.has_value();
    live.bounds = r.bounds;
    live.profile_id = r.profile_id;
  }
  if (!live.wanted) return drop_shield(browser, agent_id, tab_id);
  if (live.exists) {
    if (host.exists(label)) {
      // The shield follows the view's current bounds and is raised again, so that it stays above
      // the view it covers.
      apply_view_bounds(host, label, live.bounds);
      raise_shield(browser, label);
      return;
    }
    // its webview was closed without the nonce (a view moved away from the
    // pane and back): forget the nonce and make a new shield
    std::lock_guard lock(s.live_mutex);
    // The lock was released after the copy, so the live record may belong to another tab by now;
    // the tab is checked again before its nonce is cleared.
    if (s.live && s.live->agent_id == agent_id && s.live->tab_id == tab_id) s.live->shield_nonce.reset();
  }
  if (defer) {
    auto creating = s.shields_creating;
    {
      std::lock_guard lock(creating->first);
      // The insert fails while the label is in the set, so repeated calls during one pending
      // creation start one thread. run_shield_create takes over the duty of removing the label.
      if (!creating->second.insert(label).second) return;  // a creation is pending
    }
    // The ids are copied into strings because the thread can outlive the text these views point
    // to.
    run_shield_create(browser, std::string(agent_id), std::string(tab_id), label);
    return;
  }

  const std::string nonce = shield_nonce();
  if (!host.has_main_window() || !parse_url(shield_page_url())) {
    applog::info("browser.shield", fmt::format("agent={} tab={} outcome=failed", agent_id, tab_id));
    return;
  }
  ViewSetup setup;
  setup.label = label;
  setup.url = shield_page_url();
  setup.store = profile_store(live.profile_id.empty() ? "default" : live.profile_id);
  setup.main_frame_scripts.push_back(shield_script(nonce));
  // Without transparency the page would be hidden; with it, the page shows through the veil's 40
  // percent black.
  setup.transparent = true;
  setup.bounds = live.bounds;
  // the veil stays: nothing may navigate the shield away from its page
  setup.handlers.navigation = [](const std::string&, const std::string& url) { return url.starts_with("data:"); };
  // The handlers outlive this call, so they hold copies of the ids and a pointer to the browser.
  // Browser can be neither copied nor moved, so its address stays the same for its lifetime.
  Browser* b = &browser;
  setup.handlers.new_window = [b, agent = std::string(agent_id), tab = std::string(tab_id)](const std::string& l,
                                                                                          const std::string& url,
                                                                                          const WindowFeatures&) {
    on_shield_request(*b, l, agent, tab, url);
  };
  // On failure no nonce has been recorded, so a later call finds no shield and tries again.
  if (auto made = host.create(setup); !made) {
    applog::warn("browser.shield",
                 fmt::format("agent={} tab={} outcome=create_failed err={}", agent_id, tab_id, debug_text(made.error())));
    return;
  }
  {
    std::unique_lock lock(s.live_mutex);
    // The host created the webview without live_mutex held, so the view may have been replaced or
    // its hold ended meanwhile. The new shield then belongs to no record and is closed at once,
    // after the lock is released.
    if (!s.live || s.live->agent_id != agent_id || s.live->tab_id != tab_id || !s.live->held) {
      lock.unlock();
      close_shield(browser, agent_id, tab_id);
      return;
    }
    // Recorded only after creation succeeded; from here on find_by_shield_label can match this
    // shield.
    s.live->shield_nonce = nonce;
    applog::info("browser.shield", fmt::format("agent={} tab={} outcome=shown", agent_id, tab_id));
  }
  raise_shield(browser, label);
}

// Expects the label to be in shields_creating already and removes it on both paths, after the
// attempt or when no thread could start. A label left behind would block later deferred creations
// for the tab.
void run_shield_create(Browser& browser, std::string agent_id, std::string tab_id, std::string label) {
  auto creating = browser.state.shields_creating;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Held while the list is pruned and extended. The shield threads do not take this mutex, so
  // joining them under it cannot deadlock.
  std::lock_guard threads(browser.shield_threads_mutex);
  // finished threads are joined as new ones start
  std::erase_if(browser.shield_threads, [](auto& entry) {
    // The flag is the last thing a thread sets, so the join returns almost at once; threads still
    // at work stay in the list.
    if (!entry.second->load()) return false;
    entry.first.join();
    return true;
  });
  try {
    std::thread t([&browser, agent_id, tab_id, label, creating, done] {
      // Linux allows thread names of 15 characters plus the terminator, and this one has exactly
      // 15; a longer name would be refused.
      pthread_setname_np(pthread_self(), "browser-shield-");
      {
        // The thread waits here until running view operations end. The live record is read after
        // that, so a tab that has left the live place meanwhile gets no shield.
        std::lock_guard ops(browser.state.view_ops);
        ensure_shield_from(browser, agent_id, tab_id, false);
      }
      {
        std::lock_guard lock(creating->first);
        if (auto it = creating->second.find(label); it != creating->second.end()) creating->second.erase(it);
      }
      done->store(true);
    });
    browser.shield_threads.emplace_back(std::move(t), done);
  } catch (const std::system_error&) {
    {
      // The thread never ran, so its own removal of the label will not happen.
      std::lock_guard lock(creating->first);
      if (auto it = creating->second.find(label); it != creating->second.end()) creating->second.erase(it);
    }
    applog::warn("browser.shield",
                 fmt::format("agent={} tab={} outcome=deferred_failed reason=threadSpawn", agent_id, tab_id));
  }
}

// Forgets the nonce in the live and background records before closing the webview, so
// find_by_shield_label no longer matches a shield that is on its way out. The two locks are taken
// in turn, never nested.
void drop_shield(Browser& browser, std::string_view agent_id, std::string_view tab_id) {
  BrowserState& s = browser.state;
  {
    std::lock_guard lock(s.live_mutex);
    if (s.live && s.live->agent_id == agent_id && s.live->tab_id == tab_id) s.live->shield_nonce.reset();
  }
  {
    std::lock_guard lock(s.background_mutex);
    if (s.background && s.background->agent_id == agent_id && s.background->tab_id == tab_id) {
      s.background->shield_nonce.reset();
    }
  }
  close_shield(browser, agent_id, tab_id);
}

// Closes only the webview and leaves any recorded nonce; drop_shield clears that as well. A shield
// that does not exist is no error and is not logged.
void close_shield(Browser& browser, std::string_view agent_id, std::string_view tab_id) {
  WebviewHost& host = *browser.services.host;
  const std::string label = shield_label(agent_id, tab_id);
  if (!host.exists(label)) return;
  if (auto closed = host.close(label); !closed) {
    applog::warn("browser.shield",
                 fmt::format("agent={} tab={} outcome=close_failed err={}", agent_id, tab_id, debug_text(closed.error())));
    return;
  }
  // A close can be accepted while the label still resolves, so the shield is reported as hidden
  // only once the host no longer knows it.
  if (host.exists(label)) {
    applog::warn("browser.shield",
                 fmt::format("agent={} tab={} outcome=close_pending detail=label_still_resolves", agent_id, tab_id));
  } else {
    applog::info("browser.shield", fmt::format("agent={} tab={} outcome=hidden", agent_id, tab_id));
  }
}

void raise_shield(Browser& browser, std::string_view label) { browser.services.host->raise(label); }

// Rebuilds the label from each record's ids and compares, since ids may contain hyphens and a
// label could not be split reliably. Records without a nonce do not match, and the live view is
// tried before the background one.
std::optional<std::tuple<std::string, std::string, std::string>> find_by_shield_label(const BrowserState& s,
                                                                                    std::string_view label) {
  auto match = [&](const std::optional<ViewRecord>& r) -> std::optional<std::tuple<std::string, std::string, std::string>> {
    if (!r || !r->shield_nonce || shield_label(r->agent_id, r->tab_id) != label) return std::nullopt;
    // Copies, so the answer stays valid after the caller's lock is released.
    return std::tuple{r->agent_id, r->tab_id, *r->shield_nonce};
  };
  {
    std::lock_guard lock(s.live_mutex);
    if (auto found = match(s.live)) return found;
  }
  std::lock_guard lock(s.background_mutex);
  return match(s.background);
}

// Sorts the URL that the shield's script tried to open: a key goes on to on_shield_key, a takeover
// goes to on_hold_message with the nonce from the URL. URLs that are no marker or a malformed one
// are logged and dropped; other markers are dropped silently.
void on_shield_request(Browser& browser, std::string_view label, std::string_view agent_id, std::string_view tab_id,
                       std::string_view url) {
  PageMarker m = classify_navigation(url);
  if (auto* key = std::get_if<marker::Key>(&m)) return on_shield_key(browser, label, key->key);
  if (auto* takeover = std::get_if<marker::Takeover>(&m)) return on_hold_message(browser, label, takeover->nonce);
  if (std::holds_alternative<marker::NotMarker>(m) || std::holds_alternative<marker::Malformed>(m)) {
    applog::debug("browser.key_refused", fmt::format("agent={} tab={} reason=shieldMarker", agent_id, tab_id));
  }
}

}  // namespace browser
