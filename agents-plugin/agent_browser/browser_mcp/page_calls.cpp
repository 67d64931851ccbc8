// The page calls on an agent's tab: one evaluation of the page agent's
// method in the tab's webview, waited for with a deadline.
#include "agents-plugin/agent_browser/browser_mcp/page_calls.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/state.hpp"
#include "agents-plugin/base/applog/applog.hpp"

namespace browser_mcp::ops {

namespace {

using browser::Clock;

Clock::time_point now_of(const browser::Browser& b) { return b.services.now ? b.services.now() : Clock::now(); }

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The live-view step's failure as the agent reads it.
std::expected<void, std::string> live_view_of(const PageCalls& calls, std::string_view agent, std::string_view tab) {
  if (!calls.live_view) return {};
  auto done = calls.live_view(agent, tab);
  if (done) return {};
  if (done.error() == "notLiveWebview") return fail(kUnknownTab);
  return std::unexpected(done.error());
}

// The page-agent nonce of the tab's record: live, background, then parked.
std::optional<std::string> agent_nonce(const browser::BrowserState& s, std::string_view agent, std::string_view tab) {
  auto of = [&](const browser::ViewRecord& r) -> std::optional<std::string> {
    if (r.agent_id == agent && r.tab_id == tab) return r.page_agent_nonce;
    return std::nullopt;
  };
  {
    std::lock_guard lock(s.live_mutex);
    if (s.live) {
      if (auto n = of(*s.live)) return n;
    }
  }
  {
    std::lock_guard lock(s.background_mutex);
    if (s.background) {
      if (auto n = of(*s.background)) return n;
    }
  }
  std::lock_guard lock(s.parked_mutex);
  for (const auto& p : s.parked) {
    if (auto n = of(p.record)) return n;
  }
  return std::nullopt;
}

std::optional<json::Value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  json::Value v = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

bool gesture_op(std::string_view op) {
  return op == "click" || op == "press" || op == "type" || op == "fill" || op == "scroll";
}

// The evaluation's one-shot channel: the waiting caller and the thread that
// carries the host's answer share it; whichever comes second finds the other
// gone or done.
struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<browser::HostResult<std::string>> value;
};

std::expected<std::string, std::string> log_output(std::string_view kind, std::string_view empty_text,
                                                   const PageCalls& calls, std::string_view agent,
                                                   std::string_view tab, const std::optional<std::string>& filter,
                                                   const std::optional<std::string>& pattern, bool since_last_call) {
  std::string stored_gen;
  std::uint64_t stored_seq = 0;
  if (since_last_call) {
    if (auto cursor = calls.cursors.get(agent, tab, kind)) std::tie(stored_gen, stored_seq) = *cursor;
  }
  auto ask = [&](std::uint64_t since) {
    json::Object args = kind == "console" ? console_call_args(filter, pattern, since)
                                          : network_call_args(filter, pattern, since);
    return page_call(calls, agent, tab, kind, args);
  };
  auto answer = ask(stored_seq);
  if (!answer) return std::unexpected(answer.error());
  LogAnswer got = log_answer(*answer);
  if (!got.gen.empty() && got.gen != stored_gen && stored_seq != 0) {
    // A new document: its numbers started again.
    answer = ask(0);
    if (!answer) return std::unexpected(answer.error());
    got = log_answer(*answer);
  }
  calls.cursors.put(agent, tab, kind, got.gen.empty() ? stored_gen : got.gen, got.next_seq);
  if (got.lines.empty()) return std::string(empty_text);
  std::string text;
  for (std::size_t i = 0; i < got.lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += got.lines[i];
  }
  if (got.truncated) text += "\n(truncated=true)";
  return text;
}

}  // namespace

std::expected<std::string, std::string> eval_in_view(const std::shared_ptr<browser::WebviewHost>& host,
                                                     std::string_view label, std::string_view script,
                                                     std::chrono::milliseconds deadline, bool agent_world) {
  if (!host || !host->exists(label)) return fail(kUnknownTab);
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto channel = std::make_shared<Channel>();
  try {
    std::thread([host, channel, l = std::string(label), s = std::string(script), agent_world] {
      auto value = agent_world ? host->evaluate_agent(l, s) : host->evaluate(l, s);
      std::lock_guard lock(channel->mutex);
      channel->value = std::move(value);
      channel->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    applog::warn("browser.mcp.eval_failed", fmt::format("err={}", browser::debug_text(e.what())));
    return fail(kNoAnswer);
  }
  std::unique_lock lock(channel->mutex);
  if (!channel->cv.wait_until(lock, until, [&] { return channel->value.has_value(); })) return fail(kNoAnswer);
  if (!*channel->value) {
    if (channel->value->error() != "evaluateTimeout") {
      applog::warn("browser.mcp.eval_failed", fmt::format("err={}", browser::debug_text(channel->value->error())));
    }
    return fail(kNoAnswer);
  }
  return **channel->value;
}

namespace {

// The page agent's answer to a call, its failures read.
std::expected<json::Object, std::string> page_answer(const PageCalls& calls, std::string_view agent,
                                                     std::string_view tab, const std::string& text, bool agent_world) {
  auto result =
      eval_in_view(calls.browser.services.host, browser::view_label(agent, tab), text, calls.deadline, agent_world);
  if (!result) return std::unexpected(result.error());
  auto value = parse_json(*result);
  if (!value || !value->is_object()) return fail(kNoAnswer);
  auto& answer = value->get_object();
  if (auto it = answer.find("stale"); it != answer.end() && it->value().is_bool() && it->value().get_bool()) {
    return fail(kStaleRef);
  }
  if (auto it = answer.find("error"); it != answer.end() && it->value().is_string()) {
    return std::unexpected(std::string(it->value().get_string()));
  }
  return std::move(answer);
}

}  // namespace

std::expected<json::Object, std::string> page_call(const PageCalls& calls, std::string_view agent,
                                                   std::string_view tab, std::string_view op,
                                                   const json::Object& args) {
  if (auto live = live_view_of(calls, agent, tab); !live) return std::unexpected(live.error());
  auto& state = calls.browser.state;
  const auto nonce = agent_nonce(state, agent, tab);
  if (!nonce) return fail(kUnknownTab);
  // the tools' scripts run in the page's world, the rest in the agent's own
  const bool agent_world = op != "evaluate";
  const auto text =
      call_text(fmt::format("window[\"{}{}\"]", agent_world ? "vantoryPageAgent_" : "vantoryPageEval_", *nonce), op, args);
  if (!text) return std::unexpected(fmt::format("unknown page call: {}", op));
  // The action's gesture is in place while it runs (a click's window.open
  // asks for its window before the click's answer comes back) and is taken
  // back when the action fails: a stale ref or an element that could not be
  // clicked leaves the page nothing to open a window or a download with.
  std::optional<Clock::time_point> stamp;
  std::vector<std::optional<Clock::time_point>> before;
  if (gesture_op(op)) {
    stamp = now_of(calls.browser);
    browser::for_each_view_of(state, agent, tab, [&](browser::ViewRecord& r) {
      before.push_back(r.gesture_at);
      r.gesture_at = stamp;
    });
  }
  auto answer = page_answer(calls, agent, tab, *text, agent_world);
  if (!answer && stamp) {
    std::size_t i = 0;
    browser::for_each_view_of(state, agent, tab, [&](browser::ViewRecord& r) {
      // a gesture stamped since (the person's, another action's) stays
      if (i < before.size() && r.gesture_at == stamp) r.gesture_at = before[i];
      ++i;
    });
  }
  return answer;
}

namespace {

bool present(const PageCalls& calls, std::string_view agent, std::string_view tab, std::string_view op,
             std::string_view key, std::string_view probe) {
  json::Object args;
  args[key] = json::String(probe);
  auto answer = page_call(calls, agent, tab, op, args);
  if (!answer) return false;
  auto it = answer->find("present");
  return it != answer->end() && it->value().is_bool() && it->value().get_bool();
}

}  // namespace

bool text_present(const PageCalls& calls, std::string_view agent, std::string_view tab, std::string_view text) {
  return present(calls, agent, tab, "text_present", "text", text);
}

bool selector_present(const PageCalls& calls, std::string_view agent, std::string_view tab,
                      std::string_view selector) {
  return present(calls, agent, tab, "selector_present", "selector", selector);
}

std::expected<TextPage, std::string> evaluate(const PageCalls& calls, std::string_view agent, std::string_view tab,
                                              std::string_view expression) {
  // the page agent cuts the value before it crosses to the application: a
  // page's whole outerHTML (or 300 MB of it) never passes through the main
  // thread; the exact 20,480-byte cut is then this one
  json::Object args;
  args["expression"] = json::String(expression);
  auto answer = page_call(calls, agent, tab, "evaluate", args);
  if (!answer) return std::unexpected(answer.error());
  const auto v = answer->find("value");
  if (v == answer->end() || !v->value().is_string()) return fail("evaluation failed");
  TextPage page = cut_text_page(std::string_view(v->value().get_string()), 0);
  if (auto cut = answer->find("truncated"); cut != answer->end() && cut->value().is_bool() && cut->value().get_bool()) {
    page.truncated = true;
  }
  page.next.reset();
  return page;
}

std::expected<std::string, std::string> console(const PageCalls& calls, std::string_view agent,
                                                std::string_view tab, std::optional<std::string> level,
                                                std::optional<std::string> pattern, bool since_last_call) {
  return log_output("console", "(no console entries)", calls, agent, tab, level, pattern, since_last_call);
}

std::expected<std::string, std::string> network(const PageCalls& calls, std::string_view agent,
                                                std::string_view tab, std::optional<std::string> status,
                                                std::optional<std::string> host_pattern, bool since_last_call) {
  return log_output("network", "(no network entries)", calls, agent, tab, status, host_pattern, since_last_call);
}

}  // namespace browser_mcp::ops
