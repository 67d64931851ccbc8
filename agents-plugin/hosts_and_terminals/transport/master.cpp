/*
 * Drives the ssh control masters of hosts and runs tmux control calls under a time budget. An
 * attach looks up or creates the host's handle under the table lock, copies its shared state,
 * releases the lock, and then checks or opens the master under the handle's own mutex. A reap goes
 * the other way: it takes the handle out of the table first, drops the forwards that ride on it,
 * and exits the master last. A slow ssh run therefore blocks users of the same handle, not the
 * whole table.
 */
#include "agents-plugin/hosts_and_terminals/transport/master.hpp"

#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"

namespace transport {

namespace {

constexpr std::chrono::milliseconds kTmuxControlBudget{std::chrono::seconds(60)};
constexpr std::size_t kControlCap = 64 * 1024;

// Output beyond the cap does not end the run, so a chatty command still reports its exit status.
// The tail of stderr is kept because the failure class is read from that text.
subprocess::CaptureBudget mf_budget(std::chrono::milliseconds timeout) {
  subprocess::CaptureBudget b;
  b.timeout = timeout;
  b.grace = std::chrono::seconds(2);
  b.stdout_cap = kControlCap;
  b.stderr_cap = kControlCap;
  b.keep_stderr_tail = true;
  b.end_on_stdout_overflow = false;
  return b;
}

// ssh reads a destination that begins with "-" as an option, and these calls
// put it after their options: such a command is built for a program name
// that cannot be started, as Transport's own forms do.
spawn_gate::Command mf_ssh(std::string_view alias) {
  // The explicit length is what carries the name past its NUL: 3 + 1 + 19 = 23 characters. Built
  // from the bare literal, the view would stop at the NUL and name plain "ssh".
  static constexpr std::string_view kRefused{"ssh\0refused-destination", 23};
  // The empty test must come first, as front() on an empty view is undefined.
  const bool refused = alias.empty() || alias.front() == '-';
  return spawn_gate::command(refused ? kRefused : std::string_view("ssh"));
}

long long mf_ms(std::chrono::milliseconds d) { return static_cast<long long>(d.count()); }

// The first line carries the class alone; the second ties it to the host.
void mf_prewarm_failed(const HostConn& conn, SshFailure failure) {
  const std::string_view name = ssh_failure_name(failure);
  applog::warn("transport.master", fmt::format("outcome={}", name));
  applog::warn("ensure_host_master",
               fmt::format("pre-warm failed host_id={} (auto-master will form on first op): connection failed ({})",
                           enginelog::value(conn.id), name));
}

// The master's check and, when it fails, its open; the failure's class.
std::optional<SshFailure> mf_check_or_open(const HostConn& conn, const MasterBudgets& budgets) {
  // An empty result means the master is up, here and after a successful open below. A refused
  // alias such as "-x" fails this check, cannot be started for the open either, and ends as Other.
  if (master_answers(conn.alias, conn.control_path, budgets.check)) return std::nullopt;
  spawn_gate::Command open = mf_ssh(conn.alias);
  open.args(ssh_args(conn.control_path));
  // With -f ssh goes to the background once it has authenticated, so the exit status read below
  // tells whether the connection was made; -N runs no remote command.
  open.args({"-M", "-N", "-f", conn.alias});
  auto opened = subprocess::capture_until(open, std::nullopt, mf_budget(budgets.open));
  if (!opened) {
    // A run that could not be captured says nothing about the host, so only a timeout counts as
    // unreachable.
    if (opened.error().kind != subprocess::CaptureError::Kind::TimedOut) return SshFailure::Other;
    applog::warn("remote.timed_out", fmt::format("op=ssh master open budget_ms={}", mf_ms(budgets.open)));
    return SshFailure::Unreachable;
  }
  if (opened->status.success()) return std::nullopt;
  return classify_ssh_failure(kit::lossy_utf8(opened->stderr_bytes));
}

}  // namespace

bool master_answers(std::string_view alias, const std::filesystem::path& control_path,
                    std::chrono::milliseconds budget) {
  spawn_gate::Command check = mf_ssh(alias);
  check.args(ssh_args(control_path));
  check.args({"-O", "check", std::string(alias)});
  auto checked = run_with_budget(check, std::nullopt, mf_budget(budget), "ssh master check");
  // A failed start, a timeout and a nonzero exit all give false.
  return checked && checked->status.success();
}

std::expected<subprocess::Output, std::string> Transport::run_tmux_control(const std::vector<std::string>& args) const {
  return run_tmux_control(args, kTmuxControlBudget);
}

// A command that ran and exited nonzero is still a value, so callers must look at the status too.
// The error side holds timeouts and runs that could not be captured.
std::expected<subprocess::Output, std::string> Transport::run_tmux_control(const std::vector<std::string>& args,
                                                                           std::chrono::milliseconds budget) const {
  const auto start = std::chrono::steady_clock::now();
  spawn_gate::Command command = tmux_command(args);
  auto captured = subprocess::capture_until(command, std::nullopt, mf_budget(budget));
  if (!captured) {
    if (captured.error().kind == subprocess::CaptureError::Kind::TimedOut) {
      applog::warn("remote.timed_out", fmt::format("op=tmux control budget_ms={}", mf_ms(budget)));
      // The cast truncates: 60000 ms reads "60s", 500 ms reads "0s". The log line above keeps the
      // milliseconds.
      return std::unexpected(fmt::format("tmux control call timed out after {}s",
                                         std::chrono::duration_cast<std::chrono::seconds>(budget).count()));
    }
    return std::unexpected(captured.error().describe());
  }
  // WSL calls log their outcome even on success. Over ssh just 255 is logged, the code ssh uses
  // for its own errors; other codes come from the remote command.
  if (is_wsl()) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    applog::info("transport.wsl", fmt::format("op=run outcome={} dur_ms={}",
                                              wsl_outcome(captured->status, kit::lossy_utf8(captured->stderr_bytes)),
                                              mf_ms(elapsed)));
  } else if (is_ssh() && captured->status.code() == 255) {
    applog::warn("transport.master",
                 fmt::format("outcome={} op=tmux",
                             ssh_failure_name(classify_ssh_failure(kit::lossy_utf8(captured->stderr_bytes)))));
  }
  // The moves come last because the logging above still reads stderr.
  return subprocess::Output{captured->status, std::move(captured->stdout_bytes), std::move(captured->stderr_bytes)};
}

void ensure_host_master(HostMasters& masters, const HostConn& conn) {
  std::shared_ptr<MasterState> state;
  {
    std::lock_guard lock(masters.masters_mutex);
    auto [it, inserted] = masters.masters.try_emplace(conn.id);
    // try_emplace leaves a null state, filled before the lock is released so that no other thread
    // sees it. A known host keeps its stored alias and path even when conn carries others.
    if (inserted) it->second = MasterHandle{conn.alias, conn.control_path, std::make_shared<MasterState>()};
    // The copy keeps the mutex alive if a reap erases the entry meanwhile.
    state = it->second.state;
  }
  // Runs on every attach, also when the pre-warm was done long ago.
  if (masters.backoff) masters.backoff->forget_if_clean(conn.id);

  {
    // Held across the check and the open: a second attach waits here and then
    // finds the flag set.
    std::lock_guard prewarm(state->mutex);
    if (state->prewarm) return;
    // Set before the outcome is known, so a failure uses up the handle's one attempt as well.
    state->prewarm = true;
    if (const std::optional<SshFailure> failure = mf_check_or_open(conn, masters.budgets)) {
      mf_prewarm_failed(conn, *failure);
      return;
    }
    applog::warn("transport.master", "outcome=ok");
    applog::info("host.master_opened", fmt::format("host_id={}", enginelog::value(conn.id)));
  }
  // Reached only by the caller whose check or open succeeded, after the handle's mutex is
  // released.
  if (masters.on_set_up) masters.on_set_up(conn);
}

void exit_master(const MasterHandle& handle, std::chrono::milliseconds budget) {
  // Waits for a running pre-warm to end. If this call gets the mutex first, an attach that already
  // copied the state finds the flag set and opens nothing.
  std::lock_guard lock(handle.state->mutex);
  handle.state->prewarm = true;
  spawn_gate::Command command = mf_ssh(handle.alias);
  // The ControlPath option exactly as every other call of the host writes it.
  command.args({"-O", "exit", "-o", control_path_option(handle.control_path), handle.alias});
  (void)run_with_budget(command, std::nullopt, mf_budget(budget), "ssh master exit");
}

namespace {

// Whether a master may listen at the host's socket: a "%C" path names no
// file before ssh expands it, so only a plain path can be found absent.
bool mf_may_listen(const HostConn& conn) {
  if (conn.control_path.filename() == "%C") return true;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present; a missing path
  // gives false instead of throwing.
  return std::filesystem::exists(std::filesystem::symlink_status(conn.control_path, ec));
}

// The fresh state is shared with nobody, so exiting through it waits for no one and leaves the
// table alone.
MasterHandle mf_untracked(const HostConn& conn) {
  return MasterHandle{conn.alias, conn.control_path, std::make_shared<MasterState>()};
}

// Takes the two locks one after the other, never nested. The forwards go even when the host has no
// handle.
std::optional<MasterHandle> mf_take(HostMasters& masters, std::string_view host_id) {
  std::optional<MasterHandle> handle;
  {
    std::lock_guard lock(masters.masters_mutex);
    if (auto it = masters.masters.find(host_id); it != masters.masters.end()) {
      handle = std::move(it->second);
      masters.masters.erase(it);
    }
  }
  {
    std::lock_guard lock(masters.forwards_mutex);
    std::erase_if(masters.forwards, [&](const auto& entry) { return entry.second == host_id; });
  }
  return handle;
}

}  // namespace

void reap_host_master(HostMasters& masters, std::string_view host_id) {
  const std::optional<MasterHandle> handle = mf_take(masters, host_id);
  if (!handle) return;
  // The handle has already left the table, so an attach arriving now builds a new one with a clear
  // flag.
  exit_master(*handle, masters.budgets.exit);
  applog::info("host.master_reaped", fmt::format("host_id={}", enginelog::value(host_id)));
}

void reap_host_master(HostMasters& masters, const HostConn& conn) {
  const std::optional<MasterHandle> handle = mf_take(masters, conn.id);
  bool exited = false;
  if (handle) {
    exit_master(*handle, masters.budgets.exit);
    exited = true;
  }
  // When alias and path both match the handle, its exit above was enough. If the host was edited
  // from one socket path to another, both sockets get an exit, and one log line covers them.
  if ((!handle || handle->control_path != conn.control_path || handle->alias != conn.alias) && mf_may_listen(conn)) {
    exit_master(mf_untracked(conn), masters.budgets.exit);
    exited = true;
  }
  if (exited) applog::info("host.master_reaped", fmt::format("host_id={}", enginelog::value(conn.id)));
}

std::size_t reap_all_masters(HostMasters& masters, const std::vector<HostConn>& hosts) {
  std::map<std::string, MasterHandle, std::less<>> taken;
  {
    std::lock_guard lock(masters.masters_mutex);
    // Swapping empties the table in one step, so the slow exits below run without its lock.
    taken.swap(masters.masters);
  }
  {
    std::lock_guard lock(masters.forwards_mutex);
    masters.forwards.clear();
  }
  std::set<std::pair<std::string, std::filesystem::path>> done;
  std::size_t count = 0;
  const auto exit_once = [&](const MasterHandle& handle) {
    // Two host ids with the same alias and path share a socket: the second is skipped and not
    // counted.
    if (!done.emplace(handle.alias, handle.control_path).second) return;
    exit_master(handle, masters.budgets.exit);
    // Counts exits that were attempted, whatever ssh answered.
    ++count;
  };
  for (const auto& [host_id, handle] : taken) exit_once(handle);
  for (const HostConn& conn : hosts) {
    if (!done.contains({conn.alias, conn.control_path}) && mf_may_listen(conn)) exit_once(mf_untracked(conn));
  }
  if (count > 0) applog::info("host.masters_reaped", fmt::format("count={}", count));
  return count;
}

void invalidate_agent_port_forward(HostMasters& masters, std::string_view agent_id) {
  bool removed = false;
  {
    std::lock_guard lock(masters.forwards_mutex);
    if (auto it = masters.forwards.find(agent_id); it != masters.forwards.end()) {
      masters.forwards.erase(it);
      removed = true;
    }
  }
  // Logged after the lock is released, and only when a record was really there.
  if (removed) {
    applog::info("agent_port_forward_invalidated",
                 fmt::format("agent={} (master lost; re-forwards on reattach)", enginelog::value(agent_id)));
  }
}

}  // namespace transport
