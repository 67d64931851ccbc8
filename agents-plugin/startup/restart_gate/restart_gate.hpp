// The restart gate: asked whether the application may quit, it lets every
// ordinary quit through at once; for one the system started (a logout,
// restart or shutdown, or any quit after the power-off announcement) it
// looks for agents still at work on this computer (the dedicated tmux
// server's sessions, every local engine's children) and, when it finds
// some, holds the quit, brings the main window forward and asks the page
// to confirm ("agents://restart-requested"). The page's answer ends the
// hold later (the marks below are cleared then).
//
// Threads: should_terminate runs on the main thread and blocks it while it
// assesses: the tmux listing runs there, each engine's report on a thread
// of its own ("restart-gate-ready"), all within the budget.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/effects/restart_work.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/session_state.hpp"
#include "app/api/app.hpp"

namespace restart_gate {

// The gate's answer: quit now, or later (once the user answered).
enum class TerminateReply : std::uint64_t { Now = 1, Later = 2 };

// The process-wide marks: power_off is set by the system's power-off
// announcement, pending while a deferral waits for the user's answer; the
// answer clears both.
struct Marks {
  std::atomic<bool> power_off{false};
  std::atomic<bool> pending{false};
};
Marks& marks();

// The application handle of the first installation of the hooks, for the
// gate; none before it.
bool set_app_handle(api::App& app);  // false: an earlier handle stays
api::App* app_handle();

// Four-character codes, most significant byte first ('logo' is 0x6c6f676f).
constexpr std::uint32_t four_cc(const char (&c)[5]) {
  return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
         (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}
// The code as four characters, bytes outside printable ASCII as U+FFFD.
std::string four_cc_text(std::uint32_t code);

// The quit request as the platform describes it: no event (a plain quit, a
// window closed), a quit event with or without its reason code, or another
// event.
struct NoEvent {};
struct QuitEvent {
  std::optional<std::uint32_t> reason;  // `why?`
};
struct OtherEvent {
  std::uint32_t event_class = 0;
  std::uint32_t event_id = 0;
};
using CurrentEvent = std::variant<NoEvent, QuitEvent, OtherEvent>;

// Whether the reason is a log out, restart or shutdown.
bool is_restart_class(std::uint32_t reason);
// The event's restart class, logged with its classify line.
bool classify(const CurrentEvent& event);

// The shell's quit source as the gate reads it: a logout is a quit event
// with reason 'logo', anything else a plain quit.
CurrentEvent from_source(api::QuitSource source);

// One engine to ask, with its role as notes name it ("primary", "legacy",
// "peer").
struct Engine {
  std::string role;
  corrald_client::ClientPtr client;
};

// Where the gate looks.
struct Sources {
  // This computer's dedicated tmux server.
  std::function<std::expected<std::vector<tmux::SessionState>, std::string>()> tmux;
  // The engines of the application (asked only with an application handle).
  std::function<std::vector<Engine>(api::App&)> engines;
  std::chrono::milliseconds budget{1500};
};

// The application's own: the dedicated server on this computer, and
// AppState's local engine client with its legacy and peer clients.
Sources app_sources();

// What the assessment found.
struct Assessment {
  bool busy_agent = false;
  bool background_process = false;
};

// Steps 6 to 9: counts both sources and logs the notes and totals.
Assessment assess(const Sources& sources, api::App* app);

// The gate: `app` is the application handle (none: nothing is emitted and
// the engines are not asked).
TerminateReply should_terminate(const CurrentEvent& event, const Sources& sources, api::App* app);

// Answers the shell's held quit request (`allow` true lets it go on); the
// shell does it on its main thread.
void reply_should_terminate(api::App& app, bool allow);

// The user's answer to a deferral: both marks cleared, and the held quit
// answered through the shell (`quit` true lets it go on).
void answer(api::App* app, bool quit);

}  // namespace restart_gate
