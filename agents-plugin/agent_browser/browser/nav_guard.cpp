/*
 * Keeps the main window on the shell's own scheme, passing stray web links to an opener, and tells
 * a live page whether fullscreen is on. The navigation handler answers true to let a load proceed
 * and false to stop it. The fullscreen path copies the view's token under the live lock, then runs
 * a script that calls the setter named by that token.
 */
#include "agents-plugin/agent_browser/browser/nav_guard.hpp"

#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/page_script.hpp"
#include "agents-plugin/agent_browser/browser/url.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "kit/spawn_gate.hpp"

namespace browser {

std::expected<void, std::string> system_open(std::string_view url) {
  auto command = spawn_gate::command("xdg-open");
  command.arg(url).stdin_to(spawn_gate::Stdio::Null).stdout_to(spawn_gate::Stdio::Null).stderr_to(spawn_gate::Stdio::Null);
  auto started = spawn_gate::start(command);
  if (!started) return std::unexpected(kit::describe(started.error()));
  const pid_t pid = started->pid;
  // Reaps the child so it does not linger as a zombie, on a detached thread so the caller need not
  // wait. Success therefore means that xdg-open started, not that it opened the URL.
  std::thread([pid] { (void)spawn_gate::reap(pid); }).detach();
  return {};
}

bool on_main_window_navigation(std::string_view label, std::string_view url, const Opener& opener) {
  if (label != "main") return true;
  auto parsed = parse_url(url);
  std::string scheme;
  if (parsed) {
    scheme = parsed->scheme;
  } else if (auto colon = url.find(':'); colon != std::string_view::npos) {
    // Covers URLs that do not parse: `HTTPS:` still compares as `https`. The cast matters because
    // `tolower` is undefined for negative values.
    for (char c : url.substr(0, colon)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // the interface and its assets are served by the shell's own scheme
  if (scheme == "vantory") return true;
  if (scheme == "http" || scheme == "https") {
    const std::string host = parsed && !parsed->host.empty() ? parsed->host : "unknown";
    applog::info("browser.stray_nav_denied", fmt::format("host={} label=main", host));
    // An empty opener counts as success, and the navigation is denied either way.
    if (auto opened = opener ? opener(url) : std::expected<void, std::string>{}; !opened) {
      applog::warn("browser.stray_nav_open_failed", fmt::format("err={}", debug_text(opened.error())));
    }
    return false;
  }
  applog::info("browser.stray_nav_denied", fmt::format("label=main scheme={}", debug_text(scheme)));
  return false;
}

std::string fullscreen_flag_script(std::string_view token, bool on) {
  // Doubled braces are literal ones to fmt. The `typeof` test makes the call a no-op where the
  // page has no such setter.
  return fmt::format("(function (f) {{ if (typeof f === \"function\") f({}); }})(window[{}]);", on ? "true" : "false",
                     debug_text(fmt::format("{}{}", kFullscreenSetter, token)));
}

void browser_fullscreen_flag(Browser& browser, std::string_view agent_id, std::string_view tab_id, bool on) {
  std::optional<std::string> token;
  {
    std::lock_guard lock(browser.state.live_mutex);
    const auto& live = browser.state.live;
    if (live && live->agent_id == agent_id && live->tab_id == tab_id) token = live->fullscreen_token;
  }
  if (!token) return;
  WebviewHost& host = *browser.services.host;
  const std::string label = view_label(agent_id, tab_id);
  if (!host.exists(label)) return;
  host.run_script(label, fullscreen_flag_script(*token, on), [agent = std::string(agent_id)](const std::string& error) {
    applog::warn("browser.fullscreen_flag_failed", fmt::format("agent={} err={}", agent, debug_text(error)));
  });
}

}  // namespace browser
