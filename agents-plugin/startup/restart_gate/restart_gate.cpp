/*
 * Decides whether a quit may proceed from three things: the class of the quit event, the
 * process-wide marks, and a count of work still running on this computer. should_terminate
 * classifies first, lets an ordinary quit go, answers Later straight away while a deferral is
 * pending, and otherwise has assess read tmux and the engines. Found work sets pending and is
 * reported to the page; answer later clears both marks and passes the decision to the shell. A
 * source that cannot be read is logged and counted as idle, so a read failure alone does not hold
 * a quit.
 */
#include "agents-plugin/startup/restart_gate/restart_gate.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/agent_state.hpp"
#include "app/api/window_presence.hpp"
#include "kit/window_mode.hpp"

namespace restart_gate {

namespace {

constexpr std::uint32_t kRestartClass[] = {four_cc("logo"), four_cc("rlgo"), four_cc("rest"),
                                          four_cc("rrst"), four_cc("rsdn"), four_cc("shut")};

std::atomic<api::App*>& handle_slot() {
  static std::atomic<api::App*> slot{nullptr};
  return slot;
}

const char* yes(bool b) { return b ? "true" : "false"; }

// One engine's report: its counts or the reason it could not be read.
struct EngineCount {
  std::size_t busy = 0;
  std::size_t background = 0;
  std::optional<std::string> failure;
};

EngineCount count_report(const std::expected<std::vector<corrald_client::RestartWork>, std::string>& report) {
  if (!report) return EngineCount{0, 0, report.error()};
  EngineCount c;
  for (const corrald_client::RestartWork& w : *report) {
    // A child flagged for attention counts as busy, and one that is busy and also has work adds to
    // both totals; a child that is not alive adds to neither.
    if (w.alive && (w.busy || w.attention)) ++c.busy;
    if (w.alive && w.work) ++c.background;
  }
  return c;
}

// Every engine at once, one "restart-gate-ready" thread each, joined.
std::vector<EngineCount> ask_engines(const std::vector<Engine>& engines, std::chrono::milliseconds budget) {
  // Both vectors get their full size before a thread starts, so nothing reallocates under the
  // references and each thread writes only its own slot; the joins make the results visible
  // without a lock.
  std::vector<EngineCount> counts(engines.size());
  std::vector<std::thread> threads(engines.size());
  for (std::size_t i = 0; i < engines.size(); ++i) {
    try {
      threads[i] = std::thread([&counts, &engines, budget, i] {
        ::pthread_setname_np(::pthread_self(), "restart-gate-re");
        // An exception leaving a thread's function would end the process, so it becomes a failure
        // reason here.
        try {
          counts[i] = count_report(corrald_client::local_restart_work(engines[i].client, budget, std::nullopt));
        } catch (...) {
          counts[i] = EngineCount{0, 0, std::string("panicked")};
        }
      });
    } catch (const std::system_error&) {
      // This engine's thread object stays empty, so the join loop has to test joinable(); the
      // other engines are still asked.
      counts[i] = EngineCount{0, 0, std::string("spawnFailed")};
    }
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  return counts;
}

// Reveals the main window and asks the page to confirm.
void ask_user(api::App& app, const Assessment& found) {
  if (const auto main = app.window("main")) {
    // the activation policy is the macOS dock's; showing and focusing is all there is here
    window_presence::reveal(*main, window_mode::effective());
  }
  // Doubled braces are fmt's escape for one, and yes() yields bare JSON literals, as in
  // {"busyAgent":true,"backgroundProcess":false}.
  const std::string payload = fmt::format(R"({{"busyAgent":{},"backgroundProcess":{}}})", yes(found.busy_agent),
                                          yes(found.background_process));
  if (auto sent = app.emit("agents://restart-requested", payload); !sent) {
    applog::warn("restart gate: could not emit restart request:", sent.error());
  }
}

}  // namespace

Marks& marks() {
  static Marks& m = *new Marks;  // read by hooks that may run while statics go
  return m;
}

bool set_app_handle(api::App& app) {
  api::App* none = nullptr;
  // Stores only over null, so the first caller wins and a later one gets false; the release here
  // pairs with the acquire load in app_handle().
  return handle_slot().compare_exchange_strong(none, &app, std::memory_order_acq_rel);
}

api::App* app_handle() { return handle_slot().load(std::memory_order_acquire); }

std::string four_cc_text(std::uint32_t code) {
  std::string out;
  // Takes the bytes from the top down, with shifts 24, 16, 8 and 0: 0x6c6f676f gives l, o, g, o.
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<unsigned char>((code >> shift) & 0xffu);
    if (byte >= 0x20 && byte < 0x7f) out.push_back(static_cast<char>(byte));
    else out += "\xEF\xBF\xBD";
  }
  return out;
}

bool is_restart_class(std::uint32_t reason) {
  for (const std::uint32_t c : kRestartClass) {
    if (c == reason) return true;
  }
  return false;
}

bool classify(const CurrentEvent& event) {
  if (std::holds_alternative<NoEvent>(event)) {
    applog::info("restart gate: classify — no current Apple Event (plain quit / window close)", "");
    return false;
  }
  if (const auto* quit = std::get_if<QuitEvent>(&event)) {
    if (!quit->reason) {
      applog::info("restart gate: classify — quit event, NO reason param (Dock-menu / scripted quit)", "");
      return false;
    }
    const bool restart = is_restart_class(*quit->reason);
    applog::info("restart gate: classify —", fmt::format("quit reason='{}' (0x{:08x}) restart_class={}",
                                                         four_cc_text(*quit->reason), *quit->reason, yes(restart)));
    return restart;
  }
  const auto& other = std::get<OtherEvent>(event);
  applog::info("restart gate: classify —", fmt::format("Apple Event class='{}' id='{}' (not a quit)",
                                                       four_cc_text(other.event_class), four_cc_text(other.event_id)));
  return false;
}

CurrentEvent from_source(api::QuitSource source) {
  // 'logo' is in kRestartClass, so classify answers true for a logout and false for everything
  // else from the shell.
  if (source == api::QuitSource::Logout) return QuitEvent{four_cc("logo")};
  return NoEvent{};
}

Sources app_sources() {
  Sources s;
  s.tmux = [] { return tmux::list_sessions_with_state(transport::Transport::local()); };
  s.engines = [](api::App& app) {
    std::vector<Engine> out;
    const auto state = app.state<agents_plugin::AppState>();
    const corrald_client::ClientPtr primary = state ? state->local_client() : nullptr;
    // Without a state or a local client the list is empty, and the assessment then rests on tmux
    // alone.
    if (!primary) return out;
    out.push_back(Engine{"primary", primary});
    for (corrald_client::ClientPtr& c : primary->legacy_clients()) out.push_back(Engine{"legacy", std::move(c)});
    for (corrald_client::ClientPtr& c : primary->peer_clients()) out.push_back(Engine{"peer", std::move(c)});
    return out;
  };
  return s;
}

Assessment assess(const Sources& sources, api::App* app) {
  std::vector<std::string> notes;
  std::size_t tmux_busy = 0;
  std::size_t tmux_background = 0;
  // An unset tmux function counts as a server with no sessions, without a warning.
  auto listed = sources.tmux ? sources.tmux()
                             : std::expected<std::vector<tmux::SessionState>, std::string>(std::vector<tmux::SessionState>{});
  if (!listed) {
    notes.push_back("[vantory] WARN restart gate: local tmux state read failed, allowing terminate: " + listed.error());
  } else {
    for (const tmux::SessionState& s : *listed) {
      if (s.state == "busy") ++tmux_busy;
      if (s.bg_running) ++tmux_background;
    }
  }

  std::size_t engine_busy = 0;
  std::size_t engine_background = 0;
  if (!app) {
    notes.push_back("[vantory] WARN restart_gate.daemon_unreadable role=primary reason=noAppHandle allowing=true");
  } else {
    const std::vector<Engine> engines = sources.engines ? sources.engines(*app) : std::vector<Engine>{};
    const std::vector<EngineCount> counts = ask_engines(engines, sources.budget);
    for (std::size_t i = 0; i < engines.size(); ++i) {
      if (counts[i].failure) {
        notes.push_back(fmt::format("[vantory] WARN restart_gate.daemon_unreadable role={} reason={} allowing=true",
                                    engines[i].role, *counts[i].failure));
        continue;
      }
      engine_busy += counts[i].busy;
      engine_background += counts[i].background;
    }
  }
  // The notes already carry their prefix and level, so they go out raw; they precede the two
  // totals.
  for (const std::string& note : notes) enginelog::write_line(note);
  applog::info("restart_gate.assessed", fmt::format("busy={} background={} source=tmux", tmux_busy, tmux_background));
  applog::info("restart_gate.assessed",
               fmt::format("busy={} background={} source=daemon", engine_busy, engine_background));
  return Assessment{tmux_busy + engine_busy > 0, tmux_background + engine_background > 0};
}

TerminateReply should_terminate(const CurrentEvent& event, const Sources& sources, api::App* app) {
  Marks& m = marks();
  const bool power_off = m.power_off.load(std::memory_order_acquire);
  // Classified even when power_off already decides, so each call logs what its event was.
  const bool restart = classify(event);
  if (!power_off && !restart) {
    applog::info("restart gate: allowing terminate (not system-initiated; power_off=false reason_gate=false)", "");
    return TerminateReply::Now;
  }
  applog::info("restart gate: system-initiated terminate",
               fmt::format("(power_off={} reason_gate={})", yes(power_off), yes(restart)));
  // Comes after the ordinary-quit check, so a menu quit still passes during a hold, and before
  // assess, so a repeated system request neither blocks again nor asks the page twice.
  if (m.pending.load(std::memory_order_acquire)) return TerminateReply::Later;

  const Assessment found = assess(sources, app);
  if (!found.busy_agent && !found.background_process) {
    applog::info("restart gate: allowing terminate (system-initiated but no local blocking work)", "");
    return TerminateReply::Now;
  }
  // Set before the page is asked: were it set afterwards, a quick answer could clear the mark
  // first and this store would then leave the gate holding.
  m.pending.store(true, std::memory_order_release);
  applog::info("restart gate: deferring restart for confirmation",
               fmt::format("(busy_agent={}, background_process={})", yes(found.busy_agent),
                           yes(found.background_process)));
  if (!app) {
    applog::warn("restart gate: no app handle to emit restart request", "");
    return TerminateReply::Later;
  }
  ask_user(*app, found);
  return TerminateReply::Later;
}

void reply_should_terminate(api::App& app, bool allow) { app.answer_quit(allow); }

void answer(api::App* app, bool quit) {
  // The marks are cleared before the shell is told, so a quit that follows the reply is judged
  // afresh; a null app only resets the marks.
  marks().power_off.store(false, std::memory_order_release);
  marks().pending.store(false, std::memory_order_release);
  if (app) reply_should_terminate(*app, quit);
}

}  // namespace restart_gate
