/*
 * Carries theme changes and pane widths to the dedicated tmux server by running tmux commands,
 * locally or through the transport's host. A theme change sets the global variables first, then
 * those of each listed session, and last sends keys to idle local shells. The width functions turn
 * a ratio into a percentage for the resize and read it back from the pane listing. Many failures
 * are logged and passed over, so a success result does not prove that tmux took the change.
 */
#include "agents-plugin/hosts_and_terminals/tmux/theme.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/agent_state.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/listings.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/pane_processes.hpp"
#include "kit/capture.hpp"
#include "kit/decimal.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace tmux {

namespace {

// The socket option has to stand before the tmux command, since tmux reads its global options only
// there. Arguments are copied into owned strings.
std::vector<std::string> th_server(std::initializer_list<std::string_view> args) {
  std::vector<std::string> out{"-L", std::string(kSocketName)};
  for (const std::string_view a : args) out.emplace_back(a);
  return out;
}

// Callers test two things: that the run gave a result, and that the status in it is a success. The
// deadline is given to each call anew, so a function making several calls can take longer than one
// deadline in total.
std::expected<subprocess::Output, std::string> th_plain(const transport::Transport& box,
                                                        const std::vector<std::string>& args,
                                                        std::chrono::milliseconds deadline) {
  auto command = box.tmux_command(args);
  Blocking blocking(deadline);
  return blocking.output(command);
}

constexpr std::string_view kBlanks = " \t\r\n\v\f";

// Splits at runs of blanks and gives no empty words: " 12  7\n" becomes "12" and "7". The words
// are views into the line, so its text must outlive them.
std::vector<std::string_view> th_words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && kBlanks.find(line[at]) != std::string_view::npos) ++at;
    // Without a further blank the search returns npos, which min turns into the end of the line.
    const std::size_t end = std::min(line.find_first_of(kBlanks, at), line.size());
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// An unset variable, or another value such as "no", leaves the nudge on.
bool th_nudge_off() {
  const auto knob = vantory_names::env::var("THEME_NUDGE");
  if (!knob) return false;
  std::string lower = *knob;
  // The unsigned char parameter matters: std::tolower is undefined for negative char values other
  // than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "0" || lower == "false";
}

// Idle shells with the prompt hook, in this computer's server, sent the
// sequence their prompt hook redraws on.
void th_nudge(const transport::Transport& box, std::chrono::milliseconds deadline) {
  if (th_nudge_off()) return;
  if (!box.is_local()) {
    applog::debug("theme_nudge", "skipped for remote transport");
    return;
  }
  // The process table lists parent ids, so a pid found among them has at least one child. The set
  // is used below to tell a shell that is running something from an idle one.
  auto table = local_ps("ppid=", deadline);
  if (!table || !table->status.success()) {
    applog::debug("theme_nudge", "skipped \u2014 could not read process table");
    return;
  }
  std::set<std::string> parents;
  const std::string ppids = kit::lossy_utf8(table->stdout_bytes);
  for (const std::string_view word : th_words(ppids)) {
    const std::string_view w = word;
    if (!std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // Pids are compared as text, so leading zeros go: "007" is stored as "7", and a word of zeros
    // alone is dropped.
    const std::size_t nz = w.find_first_not_of('0');
    if (nz == std::string_view::npos) continue;
    parents.emplace(w.substr(nz));
  }
  auto listed = th_plain(box, th_server({"list-panes", "-a", "-F", kThemeNudgeFormat}), deadline);
  if (!listed) {
    applog::debug("list-panes", "for theme nudge failed: " + listed.error());
    return;
  }
  if (!listed->status.success()) return;
  std::vector<std::string> panes;
  // The walk is finished before any key is sent, so the logged count covers the whole batch,
  // whether or not each send then succeeds.
  for (auto walk = theme_nudge_pane(listed->stdout_bytes, parents); auto pane = walk.next();) panes.push_back(*pane);
  if (panes.empty()) return;
  applog::info("theme_nudge", fmt::format("panes={}", panes.size()));
  for (const std::string& pane : panes) {
    // With -H tmux takes each argument as a hexadecimal character code, not as a key name. A
    // failure for one pane is logged and the others still get their keys.
    auto sent = box.run_tmux_control(
        th_server({"send-keys", "-t", pane, "-H", "1b", "5b", "39", "39", "3b", "39", "39", "7e"}));
    if (!sent)
      applog::debug("theme", fmt::format("nudge send-keys {} failed: {}", pane, sent.error()));
    else if (!sent->status.success())
      applog::debug("theme", fmt::format("nudge send-keys {} returned non-zero", pane));
  }
}

}  // namespace

std::expected<void, std::string> set_pane_border_theme(const transport::Transport& box, bool dark) {
  const std::string_view style = dark ? "fg=#252525" : "fg=#e5e5e5";
  for (const std::string_view option : {"pane-border-style", "pane-active-border-style"}) {
    auto run = box.run_tmux_control(th_server({"set-option", "-g", option, style}));
    // A tmux that cannot be run ends the loop, leaving the second option untried. A non-zero exit
    // does not, so without a server both options are tried and logged.
    if (!run) return std::unexpected(fmt::format("invoke tmux set-option -g {}: {}", option, run.error()));
    if (!run->status.success())
      applog::debug("set-option",
                    fmt::format("-g {}: returned non-zero \u2014 tmux server likely not running yet", option));
  }
  return {};
}

// The views refer to string literals, so callers may keep them after the array is gone.
std::array<std::pair<std::string_view, std::string_view>, 2> theme_env_pairs(bool dark) {
  return {{{"VANTORY_THEME", dark ? "dark" : "light"}, {"COLORFGBG", dark ? "15;0" : "0;15"}}};
}

std::expected<void, std::string> set_theme_environment(const transport::Transport& box, bool dark,
                                                       std::chrono::milliseconds deadline) {
  const auto pairs = theme_env_pairs(dark);
  for (const auto& [name, value] : pairs) {
    auto run = box.run_tmux_control(th_server({"set-environment", "-g", name, value}));
    if (!run) return std::unexpected(fmt::format("invoke tmux set-environment -g {}: {}", name, run.error()));
    if (!run->status.success()) {
      applog::debug("set-environment",
                    fmt::format("-g {}: returned non-zero \u2014 tmux server likely not running yet", name));
      // The first refusal ends the whole call as a success: with no server there are no sessions
      // to update and no shells to nudge, and one log line is enough.
      return {};
    }
  }
  // A failed listing costs only the per-session variables; the nudge below still runs.
  auto sessions = list_sessions_with_state(box, deadline);
  if (!sessions) {
    applog::debug("list", "sessions for theme env failed: " + sessions.error());
  } else {
    std::set<std::string> done;
    for (const SessionState& s : *sessions) {
      if (!done.insert(s.name).second) continue;
      // A variable set in a session overrides the global one for new panes there, so a stale
      // session value would hide the global change.
      for (const auto& [name, value] : pairs) {
        auto run =
            box.run_tmux_control(th_server({"set-environment", "-t", exact_session(s.name), name, value}));
        if (!run)
          applog::debug("set-environment", fmt::format("-t {} {} failed: {}", s.name, name, run.error()));
        else if (!run->status.success())
          applog::debug("set-environment", fmt::format("-t {} {} returned non-zero", s.name, name));
      }
    }
  }
  th_nudge(box, deadline);
  return {};
}

std::expected<std::optional<float>, std::string> read_left_ratio(std::string_view name,
                                                                  std::chrono::milliseconds deadline) {
  if (!name.starts_with("vantory-"))
    return std::unexpected(fmt::format("refusing to read split ratio on non-vantory session {:?}", name));
  auto run = th_plain(transport::Transport::local(),
                      th_server({"list-panes", "-t", exact_window(name), "-F",
                                 "#{pane_id} #{pane_left} #{pane_top} #{pane_width} #{window_width}"}),
                      deadline);
  if (!run) return std::unexpected("invoke tmux list-panes: " + run.error());
  if (!run->status.success()) return std::nullopt;
  std::vector<PaneGeometry> panes;
  const std::string text = kit::lossy_utf8(run->stdout_bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string_view line = take_line(rest);
    const auto words = th_words(line);
    // A line with fewer than five words is skipped and does not fail the read.
    if (words.size() < 5) continue;
    std::array<std::uint16_t, 4> v{};
    bool ok = true;
    // Word 0 is the pane id, so the four numbers start at word 1. One that does not parse or
    // exceeds 65535 drops the whole pane.
    for (std::size_t i = 0; i < 4 && ok; ++i) {
      const auto n = kit::parse_unsigned(words[i + 1], 65535);
      ok = n.has_value();
      if (ok) v[i] = static_cast<std::uint16_t>(*n);
    }
    if (ok) panes.push_back({std::string(words[0]), v[0], v[1], v[2], v[3]});
  }
  if (panes.size() < 2) return std::nullopt;
  // The left pane is found by position, not by id or listing order. A zero window width is ruled
  // out before the division; a width of 129 in a window of 200 gives 0.645.
  const auto top_left = std::find_if(panes.begin(), panes.end(), [](auto& p) { return p.left == 0 && p.top == 0; });
  if (top_left == panes.end() || top_left->window_width == 0) return std::nullopt;
  return static_cast<float>(top_left->width) / static_cast<float>(top_left->window_width);
}

// Asks at least once, even with a zero limit, because the time is checked after the answer. The
// last query can therefore run past the limit.
bool await_window_width(std::string_view name, std::uint16_t cols, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto run = th_plain(transport::Transport::local(),
                        th_server({"display-message", "-p", "-t", exact_window(name), "#{window_width}"}),
                        kTmuxRunDeadline);
    if (!run || !run->status.success()) return false;
    const std::string text = kit::lossy_utf8(run->stdout_bytes);
    std::string_view rest = text;
    // An unreadable width parses to no value, which equals no column count, so the loop asks
    // again.
    if (kit::parse_unsigned(take_line(rest), 65535) == cols) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Halves round away from zero: 0.125 gives 12.5, then 13, while 0.05 gives 5 and is raised to 10.
// NaN is replaced first, since clamp would pass it through and converting it to unsigned is
// undefined.
unsigned left_ratio_percent(float ratio) {
  const double rounded = std::round(static_cast<double>(ratio) * 100.0);
  return static_cast<unsigned>(std::clamp(std::isnan(rounded) ? 10.0 : rounded, 10.0, 90.0));
}

// For "vantory-a" the target is "=vantory-a:^.{top-left}": the exact session, its lowest-numbered
// window, and the pane in that window's corner.
std::vector<std::string> resize_left_args(std::string_view name, unsigned percent) {
  return {"resize-pane", "-t", exact_window(name) + "^.{top-left}", "-x", fmt::format("{}%", percent)};
}

std::expected<void, std::string> apply_left_ratio(const transport::Transport& box, std::string_view name,
                                                  float ratio) {
  if (!name.starts_with("vantory-"))
    return std::unexpected(fmt::format("refusing to apply split ratio on non-vantory session {:?}", name));
  std::vector<std::string> argv{"-L", std::string(kSocketName)};
  for (std::string& a : resize_left_args(name, left_ratio_percent(ratio))) argv.push_back(std::move(a));
  if (auto run = run_labeled(box, argv, "resize-pane apply left ratio"); !run)
    applog::warn(fmt::format("apply_left_ratio({})", name), "failed: " + run.error());
  return {};
}

void reassert_ratio_and_refresh(const transport::Transport& box, std::string_view name, std::optional<float> ratio,
                                const std::optional<std::string>& client, std::chrono::milliseconds deadline) {
  if (box.is_local()) {
    // The result can be dropped: a failed resize is logged inside, and a refused name just means
    // no resize.
    if (ratio) (void)apply_left_ratio(box, name, *ratio);
    if (client) (void)th_plain(box, th_server({"refresh-client", "-t", *client}), deadline);
    return;
  }
  // This branch does not use `client`; it refreshes whatever clients the host lists. The lone ";"
  // argument separates tmux commands, so the listing and the resize share one run.
  auto chain = th_server({"list-clients", "-t", exact_session(name), "-F", "#{client_tty}"});
  if (ratio && name.starts_with("vantory-")) {
    chain.emplace_back(";");
    for (std::string& a : resize_left_args(name, left_ratio_percent(*ratio))) chain.push_back(std::move(a));
  }
  auto listed = th_plain(box, chain, deadline);
  if (!listed) {
    applog::warn("reassert_ratio_and_refresh", fmt::format("list-clients failed session={}: {}", name, listed.error()));
    return;
  }
  // No return here: list-clients comes first in the chain, so its output can be good even when the
  // resize failed, and those clients still get refreshed.
  if (!listed->status.success()) {
    const auto code = listed->status.code();
    applog::warn("reassert_ratio_and_refresh",
                 fmt::format("chain exited non-zero session={} rc={} \u2014 ratio re-assert may have failed", name,
                             code ? std::to_string(*code) : std::string("signal")));
  }
  const auto clients = non_empty_lines(kit::lossy_utf8(listed->stdout_bytes));
  // With nobody attached the second run is saved.
  if (clients.empty()) return;
  std::vector<std::string> refresh{"-L", std::string(kSocketName)};
  // Two clients A and B become refresh-client -t A ; refresh-client -t B in a single run.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i > 0) refresh.emplace_back(";");
    refresh.insert(refresh.end(), {"refresh-client", "-t", clients[i]});
  }
  (void)th_plain(box, refresh, deadline);
}

}  // namespace tmux
