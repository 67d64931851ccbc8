// The SSH control masters of the application's hosts: one OpenSSH
// ControlMaster a host, pre-warmed once when a remote agent is attached
// (ensure_host_master), told to exit and forgotten when the host is removed,
// its master degrades (reap_host_master) or the application quits
// (reap_all_masters); and the agent forward table, whose entries ride on a
// host's master and go with it.
//
// Every ssh call carries ControlMaster=auto, so an operation opens a master
// by itself when none runs: the pre-warm only makes the first real operation
// fast and turns an unreachable host into one early log line.
//
// Everything here blocks for its ssh runs (a check 15 s, an open 60 s, an
// exit 15 s, each with 2 s of grace): call it on a blocking worker or a
// thread of its own, never an io thread. No table lock is held while a
// process runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace transport {

// What the users of one master handle share. `prewarm` is set by the first
// pre-warm attempt and by the close (it is the handle's closing flag too):
// once set, nothing pre-warms this handle again. The mutex is held across a
// whole check-and-open and across the exit call, so a second attach waits
// for the first's pre-warm and nothing starts on a master being torn down.
struct MasterState {
  std::mutex mutex;  // a leaf lock, but held across ssh runs; guards prewarm
  bool prewarm = false;
};

// One host's master as the table keeps it.
struct MasterHandle {
  std::string alias;                    // the ssh target
  std::filesystem::path control_path;   // the ControlMaster socket
  std::shared_ptr<MasterState> state;   // never null
};

// The state poll's per-host back-off, as far as the masters touch it.
class PollBackoff {
 public:
  virtual ~PollBackoff() = default;
  // Under the back-off table's own lock: removes the host's record when its
  // failure count is zero; a record that counts failures stays.
  virtual void forget_if_clean(std::string_view host_id) = 0;
};

// The budgets of the master's ssh runs; tests run them scaled down.
struct MasterBudgets {
  std::chrono::milliseconds check{std::chrono::seconds(15)};
  std::chrono::milliseconds open{std::chrono::seconds(60)};
  std::chrono::milliseconds exit{std::chrono::seconds(15)};
};

// The masters and the agent forwards of one application run; the plug-in's
// state holds one. Lock order: none of the three mutexes is held while
// another is taken; a handle's own mutex (MasterState) is taken only after
// the table's was released.
struct HostMasters {
  std::mutex masters_mutex;  // a leaf; guards masters
  std::map<std::string, MasterHandle, std::less<>> masters;  // host id -> its master

  std::mutex forwards_mutex;  // a leaf; guards forwards
  // agent id -> the id of the host whose master forwards the agent's port block
  std::map<std::string, std::string, std::less<>> forwards;

  // The state poll's back-off; none until the state poll sets it (set before
  // the first ensure_host_master, then only read).
  std::shared_ptr<PollBackoff> backoff;
  // Run once a host's master is set up (checked or opened), off every lock
  // and on the caller's thread: it must not block. None until the plug-in's
  // setup sets it (before the first ensure_host_master, then only read).
  std::function<void(const HostConn&)> on_set_up;
  MasterBudgets budgets;
};

// Opens or confirms the host's master once per handle: `ssh -O check`, and
// when that fails `ssh -M -N -f`. Never fails to its caller: a failure is
// logged ("transport.master outcome=<class>", "ensure_host_master pre-warm
// failed ...") and the host's later operations open the master themselves.
// A failed pre-warm is not tried again until the host's master is reaped.
// A pre-warm that found or opened the master then runs `on_set_up`.
void ensure_host_master(HostMasters& masters, const HostConn& conn);

// Whether a master answers at `control_path` for `alias` (ssh -O check
// within `budget`): false for no socket, a socket no master listens on, a
// file of another kind, and a master that does not answer in time.
bool master_answers(std::string_view alias, const std::filesystem::path& control_path,
                    std::chrono::milliseconds budget);

// Forgets the host's master and the agent forwards that ride on it, then
// tells the master to exit (exit_master) and logs "host.master_reaped
// host_id=<id>"; nothing to do for a host without a handle but the forwards.
void reap_host_master(HostMasters& masters, std::string_view host_id);

// The same for a host that goes away, and then also the master at the host's
// own control path when the table holds none there: every ssh call opens one
// by itself (a probe, provisioning, a sign-in terminal), and it would hold
// its connection for ControlPersist's ten minutes. Logs "host.master_reaped
// host_id=<id>" when it told a master to exit.
void reap_host_master(HostMasters& masters, const HostConn& conn);

// Under the handle's mutex: sets the closing flag and runs `ssh -O exit`
// against the control socket within `budget`, whatever it answers (a master
// already gone makes ssh fail, which is fine).
void exit_master(const MasterHandle& handle, std::chrono::milliseconds budget = std::chrono::seconds(15));

// The application's exit: takes every handle out of the table and drops every
// forward record, then exits each master in turn, and the master at each of
// `hosts`' control paths that the table did not hold (one exit a socket);
// logs "host.masters_reaped count=<n>" when there was one. Answers how many
// masters it told to exit.
std::size_t reap_all_masters(HostMasters& masters, const std::vector<HostConn>& hosts = {});

// Removes the agent's forward record without running ssh (its master was
// lost; the next attach forwards again), logging
// "agent_port_forward_invalidated agent=<id> ..." when there was one.
void invalidate_agent_port_forward(HostMasters& masters, std::string_view agent_id);

}  // namespace transport
