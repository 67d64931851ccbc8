// The login shell's PATH for the whole process. An application started from
// the desktop inherits a short PATH that lacks the user's tool folders, so
// tmux and claude would not be found: when a probe program does not resolve,
// the user's login shell ($SHELL, else /bin/zsh, run as `-ilc`) prints its
// PATH between two random markers and that text replaces the process PATH.
// Every child started afterwards inherits it.
//
// The PATH write and every read of it go through the process environment's
// lock (vantory_names::env::environment_lock), which every child start shares.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace path_env {

// The probe programs, looked up in this order.
inline constexpr std::array<std::string_view, 2> kProbes = {"tmux", "claude"};

// True when `program` joined with one of the ":"-separated folders of
// `path_list` is a regular file (links followed) with an execute bit set. An
// empty folder is the bare name, resolved against the current folder.
bool resolves_in(std::string_view path_list, std::string_view program);

// resolves_in over the process PATH; false when PATH is unset.
bool resolves_on_path(std::string_view program);

// The process PATH when it is set, valid UTF-8 and both probes resolve on it.
std::optional<std::string> resolvable_path();

// The first probe that does not resolve on the process PATH ("tmux" when PATH
// is unset), or none.
std::optional<std::string_view> missing_probe();

// The number of non-empty entries of a PATH-style list.
std::size_t path_entries(std::string_view path_list);

// Serialises the attempts and remembers when the last one was made. One
// process-wide instance serves the application (process()); tests make their
// own with shorter timeouts and a clock they move themselves.
class Reconciler {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::chrono::milliseconds setup_timeout{std::chrono::seconds(4)};   // setup's one short attempt
    std::chrono::milliseconds retry_timeout{std::chrono::seconds(20)};  // every retry
    std::chrono::milliseconds grace{250};                               // after TERM, and after the shell's exit
    std::chrono::seconds throttle{60};                                  // retries closer together than this run nothing
    std::function<Clock::time_point()> now = [] { return Clock::now(); };  // the monotonic clock
  };

  Reconciler();
  explicit Reconciler(Options options);
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // The application's instance, with the default options.
  static Reconciler& process();

  // One attempt: runs the login shell with `timeout` and adopts the PATH it
  // prints; true when a PATH was adopted (even if a probe is still missing).
  // Every failure is logged and leaves PATH as it was.
  bool attempt(std::chrono::milliseconds timeout);

  // Starts the setup's attempt now, when a probe is missing, on a thread of
  // its own ("path-env-ahead") with the environment as it is now; the thread
  // logs and changes nothing. from_login_shell() then waits for that run
  // instead of starting one, and logs and adopts it as its own attempt. So
  // the login shell runs while the application starts, not in its setup.
  void run_ahead();

  // Setup's step: nothing when both probes resolve; else one attempt with
  // the setup timeout (the one run_ahead started, if any) and, when it
  // adopts nothing, one retry on a detached thread "path-env-retry". Blocks
  // for at most that one attempt.
  void from_login_shell();

  // Before work that needs the probe programs: when one is missing, one
  // attempt with the retry timeout, unless the last attempt was less than
  // the throttle ago.
  void ensure_probe_resolvable();

  // How many "path-env-retry" threads have finished their retry.
  std::size_t retries_finished() const;

 private:
  struct State;
  // The retry's body; `startup` marks the thread's retry in its log line.
  static void retry(const std::shared_ptr<State>& state, bool startup);

  std::shared_ptr<State> state_;  // shared with a retry thread that may outlive a caller's wait
};

// The application's operations, on Reconciler::process().
bool reconcile_attempt(std::chrono::seconds timeout);
void reconcile_ahead();
void reconcile_from_login_shell();
void ensure_probe_resolvable();

}  // namespace path_env
