/*
 * Repairs the PATH of the process when the programs in kProbes cannot be found on it, by running
 * the user's login shell and adopting the PATH it prints between two markers. A run may be started
 * ahead on its own thread; from_login_shell then waits for that result, or runs the shell itself,
 * and starts a background retry if nothing was adopted. Later calls to ensure_probe_resolvable
 * retry at a throttled rate. Setup and retries take turns under the reconcile lock in State, which
 * threads share by reference count. The environment has a separate lock, held only for short reads
 * and writes.
 */
#include "kit/login_path.hpp"

#include <pthread.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

extern char** environ;

namespace path_env {

namespace {

constexpr std::string_view kLoginPathDefaultShell = "/bin/zsh";

// A process variable read as raw bytes under the environment lock.
std::optional<std::string> login_path_getenv(const char* name) {
  std::lock_guard lock(vantory_names::env::environment_lock());
  const char* v = ::getenv(name);
  if (v == nullptr) return std::nullopt;
  // The copy is made while the lock is held, because a later setenv may invalidate the pointer
  // from getenv.
  return std::string(v);
}

// A SHELL that is unset or not valid UTF-8 gives the default shell.
std::string login_path_shell() {
  auto shell = login_path_getenv("SHELL");
  if (shell && kit::valid_utf8(*shell)) return *shell;
  return std::string(kLoginPathDefaultShell);
}

// 16 lowercase hexadecimal digits of a random 64-bit number.
std::string login_path_token() {
  std::uint64_t n = 0;
  // A failed or short read falls back to random_device, whose 32-bit results are joined into one
  // 64-bit number.
  if (::getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
    std::random_device device;
    n = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }
  // 16 digits and the closing NUL; the zero padding keeps the length fixed, so 255 becomes
  // "00000000000000ff".
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(n));
  return text;
}

std::int64_t login_path_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The PATH between the markers, or the reason there is none (already logged).
std::optional<std::string> login_path_between(const std::string& output, const std::string& begin,
                                              const std::string& end) {
  const std::size_t b = output.find(begin);
  // The end marker is searched for only behind the begin marker. If the begin marker is missing, e
  // becomes npos too, so the one check below covers both cases.
  const std::size_t e = b == std::string::npos ? b : output.find(end, b + begin.size());
  if (e == std::string::npos) {
    spawn_gate::log_line("[vantory] WARN PATH reconcile: login shell output carried no complete PATH markers");
    return std::nullopt;
  }
  // With "hi" and a newline printed first, b is 3; the begin marker has 39 characters, so a PATH
  // of 8 characters puts e at 50, and 50 - 39 - 3 = 8.
  std::string path = output.substr(b + begin.size(), e - b - begin.size());
  if (path.empty()) {
    spawn_gate::log_line("[vantory] WARN PATH reconcile: login shell returned empty PATH");
    return std::nullopt;
  }
  // The environment holds C strings: a NUL would cut the PATH short of what was printed.
  if (path.find('\0') != std::string::npos) {
    spawn_gate::log_line("[vantory] WARN PATH reconcile: login shell returned a PATH holding a NUL byte");
    return std::nullopt;
  }
  return path;
}

}  // namespace

// Tries the entries in order, like a shell's lookup. An empty entry, as in "/usr/bin::/bin",
// leaves the bare program name, which stat resolves against the current directory. Symbolic links
// are followed, and the target must be a regular file with at least one execute bit set.
bool resolves_in(std::string_view path_list, std::string_view program) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = path_list.find(':', from);
    const std::string_view entry =
        path_list.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
    const std::filesystem::path candidate = std::filesystem::path(std::string(entry)) / std::string(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return true;
    if (colon == std::string_view::npos) return false;
    from = colon + 1;
  }
}

bool resolves_on_path(std::string_view program) {
  auto path = login_path_getenv("PATH");
  return path && resolves_in(*path, program);
}

// Gives PATH only when each probe resolves on it; one missing probe, or a PATH that is unset or
// not UTF-8, gives nothing.
std::optional<std::string> resolvable_path() {
  auto path = login_path_getenv("PATH");
  if (!path || !kit::valid_utf8(*path)) return std::nullopt;
  for (std::string_view probe : kProbes) {
    if (!resolves_in(*path, probe)) return std::nullopt;
  }
  return path;
}

// The first probe that does not resolve, in the order of kProbes; with PATH unset that is the
// first of them. An empty result means that no repair is needed, which is how the methods below
// use it.
std::optional<std::string_view> missing_probe() {
  auto path = login_path_getenv("PATH");
  if (!path) return kProbes[0];
  for (std::string_view probe : kProbes) {
    if (!resolves_in(*path, probe)) return probe;
  }
  return std::nullopt;
}

// Counts non-empty entries only: "/usr/bin::/bin" has lengths 8, 0 and 4 and counts as 2.
std::size_t path_entries(std::string_view path_list) {
  std::size_t count = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = path_list.find(':', from);
    const std::size_t len = (colon == std::string_view::npos ? path_list.size() : colon) - from;
    if (len > 0) ++count;
    if (colon == std::string_view::npos) return count;
    from = colon + 1;
  }
}

namespace {

// One run of the login shell as it ended, before anything of it is logged or
// adopted: a run made ahead of the setup's step is logged there, as if made
// then.
struct ShellRun {
  // Taken before the shell starts; the logged reconcile_ms counts from here, so for an early run
  // it includes the time until its result is adopted.
  std::chrono::steady_clock::time_point start;
  std::string shell;
  std::string begin;  // the markers around the printed PATH
  std::string end;
  std::expected<subprocess::Captured, subprocess::CaptureError> run;
};

// Runs the login shell; `env` (every entry of the environment, read by the
// caller) when the run must not read the process environment itself.
ShellRun login_path_run(std::string shell, std::chrono::milliseconds timeout, std::chrono::milliseconds grace,
                        const std::vector<std::pair<std::string, std::string>>* env) {
  const auto start = std::chrono::steady_clock::now();
  // New for each run, so that text printed by the shell's startup files is not mistaken for a
  // marker.
  const std::string token = login_path_token();
  std::string begin = "__VANTORY_PATH_BEGIN_" + token + "__";
  std::string end = "__VANTORY_PATH_END_" + token + "__";
  // The shell expands "$PATH" itself, after its startup files have run. The markers consist of
  // letters, digits and underscores, so single quotes hold them unchanged.
  const std::string script = "printf '%s%s%s' '" + begin + "' \"$PATH\" '" + end + "'";

  spawn_gate::Command command = spawn_gate::command(shell);
  // Interactive and login together, because users set PATH in the startup files of either mode.
  command.arg("-ilc").arg(script);
  if (env) {
    command.env_clear();
    for (const auto& [key, value] : *env) command.env(key, value);
  }
  subprocess::CaptureBudget budget;
  budget.timeout = timeout;
  budget.grace = grace;
  budget.stdout_cap = 65536;
  budget.stderr_cap = 65536;
  budget.keep_stderr_tail = false;
  budget.end_on_stdout_overflow = false;
  auto run = subprocess::capture_until(command, std::nullopt, budget, nullptr);
  return ShellRun{start, std::move(shell), std::move(begin), std::move(end), std::move(run)};
}

}  // namespace

// Held by shared_ptr and copied into the threads, so a detached thread can finish after the
// Reconciler is gone.
struct Reconciler::State {
  explicit State(Options o) : options(std::move(o)) {}
  const Options options;
  std::mutex lock;  // the reconcile lock: serialises attempts; guards last_attempt and ahead
  // The start of the attempt that the throttle counts from; empty means that the next retry may
  // run at once.
  std::optional<Clock::time_point> last_attempt;
  // Counts finished startup retry threads, including those that found nothing to do or were
  // throttled.
  std::atomic<std::size_t> retries_finished{0};

  // The setup's run, started ahead of its step.
  struct Ahead {
    std::mutex mutex;  // guards run; taken after the reconcile lock
    std::condition_variable done;
    std::optional<ShellRun> run;
  };
  // Null when no early run was started or when from_login_shell has already claimed it.
  std::shared_ptr<Ahead> ahead;

  bool attempt(std::chrono::milliseconds timeout) {
    return adopt(login_path_run(login_path_shell(), timeout, options.grace, nullptr));
  }
  bool adopt(const ShellRun& shell_run);
};

// Judges a finished run, logs it and, if it yielded a usable PATH, sets that PATH for the process.
// The result tells whether a PATH was adopted, not whether the probes now resolve: that goes into
// the log line as "missing:<probe>" or "resolvable".
bool Reconciler::State::adopt(const ShellRun& shell_run) {
  std::string inherited = login_path_getenv("PATH").value_or("");
  if (!kit::valid_utf8(inherited)) inherited.clear();
  const auto missing = missing_probe();
  spawn_gate::log_line("[vantory] DEBUG PATH deficient (" + std::string(missing.value_or("-")) +
                       " missing); inherited PATH=" + inherited);

  const std::string& shell = shell_run.shell;
  const auto& run = shell_run.run;
  std::optional<std::string> adopted;
  bool timed_out = false;
  if (!run) {
    switch (run.error().kind) {
      case subprocess::CaptureError::Kind::Spawn:
        spawn_gate::log_line("[vantory] WARN PATH reconcile: cannot run " + shell + ": " + run.error().describe());
        break;
      case subprocess::CaptureError::Kind::TimedOut:
        // No line of its own: the summary below reports it as outcome=timeout.
        timed_out = true;
        break;
      case subprocess::CaptureError::Kind::Io:
        spawn_gate::log_line("[vantory] WARN PATH reconcile: cannot wait on " + shell + ": " + run.error().describe());
        break;
    }
  } else if (run->stdout_truncated) {
    spawn_gate::log_line("[vantory] WARN PATH reconcile: login shell output exceeded the PATH cap");
  } else if (!run->status.success()) {
    spawn_gate::log_line("[vantory] WARN PATH reconcile: " + shell + " exited " + run->status.describe());
  } else {
    adopted = login_path_between(kit::lossy_utf8(run->stdout_bytes), shell_run.begin, shell_run.end);
  }

  const std::string elapsed = std::to_string(login_path_ms_since(shell_run.start));
  if (!adopted) {
    spawn_gate::log_line("[vantory] WARN path_env.reconcile_ms=" + elapsed +
                         (timed_out ? " outcome=timeout" : " outcome=unusable"));
    return false;
  }
  {
    // The block ends before missing_probe is called, since that takes the environment lock again.
    std::lock_guard env_lock(vantory_names::env::environment_lock());
    ::setenv("PATH", adopted->c_str(), 1);
  }
  const auto still_missing = missing_probe();
  const std::string probe = still_missing ? "missing:" + std::string(*still_missing) : std::string("resolvable");
  spawn_gate::log_line("[vantory] INFO path_env.reconcile_ms=" + elapsed +
                       " outcome=adopted entries=" + std::to_string(path_entries(*adopted)) + " probe=" + probe);
  return true;
}

Reconciler::Reconciler() : Reconciler(Options{}) {}

Reconciler::Reconciler(Options options) : state_(std::make_shared<State>(std::move(options))) {}

Reconciler& Reconciler::process() {
  // Never destroyed: engine supervisor threads may still ask for PATH while the
  // program's statics are torn down at exit.
  static Reconciler* const instance = new Reconciler;
  return *instance;
}

bool Reconciler::attempt(std::chrono::milliseconds timeout) { return state_->attempt(timeout); }

void Reconciler::run_ahead() {
  if (!missing_probe()) return;
  // the environment is read here: the run's thread reads none of it, while
  // the caller goes on and may change it
  std::vector<std::pair<std::string, std::string>> env;
  {
    std::lock_guard env_lock(vantory_names::env::environment_lock());
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      // Split at the first "=", so "A=b=c" becomes "A" and "b=c". Entries without a name or
      // without "=" are left out.
      const std::size_t eq = entry.find('=');
      if (eq != std::string_view::npos && eq > 0) env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  auto ahead = std::make_shared<State::Ahead>();
  std::lock_guard lock(state_->lock);
  try {
    // The captures are filled in on the calling thread, which is why login_path_shell may read
    // SHELL here. It takes the environment lock, so the block above has to release it first.
    std::thread([state = state_, ahead, env = std::move(env), shell = login_path_shell()]() mutable {
      ::pthread_setname_np(::pthread_self(), "path-env-ahead");
      ShellRun run = login_path_run(std::move(shell), state->options.setup_timeout, state->options.grace, &env);
      {
        // The result is stored under the mutex that the waiter's predicate is checked under, so
        // the wakeup cannot be missed.
        std::lock_guard held(ahead->mutex);
        ahead->run = std::move(run);
      }
      ahead->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return;  // the setup's step runs the shell itself
  }
  // Published only once the thread has started; otherwise from_login_shell would wait for a result
  // that nobody delivers.
  state_->ahead = std::move(ahead);
}

void Reconciler::from_login_shell() {
  std::shared_ptr<State::Ahead> ahead;
  {
    std::lock_guard lock(state_->lock);
    // Claims the early run before the probe check, so it is used at most once and is dropped when
    // PATH has been fixed in the meantime.
    ahead = std::exchange(state_->ahead, nullptr);
  }
  if (!missing_probe()) return;
  bool adopted = false;
  {
    // Held through the wait and the shell run, so retries from other threads queue here and then
    // look at PATH again.
    std::lock_guard lock(state_->lock);
    // Noted before the waiting starts, so the throttle counts from the start of this step, not
    // from its end.
    const Clock::time_point noted = state_->options.now();
    std::optional<ShellRun> early;
    if (ahead) {
      // the run ends itself within the setup timeout and its grace, counted from its start
      std::unique_lock held(ahead->mutex);
      // With a timeout of 5 s and a grace of 500 ms this waits at most 5 + 2 + 1 = 8 s. A run that
      // has already finished satisfies the predicate at once.
      ahead->done.wait_for(held, state_->options.setup_timeout + 4 * state_->options.grace + std::chrono::seconds(1),
                           [&] { return ahead->run.has_value(); });
      early = std::move(ahead->run);
    }
    // No early result, whether none was started or the wait ran out, means running the shell now.
    adopted = early ? state_->adopt(*early) : state_->attempt(state_->options.setup_timeout);
    if (adopted) {
      state_->last_attempt = noted;
    } else {
      state_->last_attempt.reset();  // so that the retry below is not held back
    }
  }
  if (adopted) return;

  // The thread owns its reference to the state: it may outlive this object.
  auto* job = new std::shared_ptr<State>(state_);
  auto body = [](void* arg) -> void* {
    // Takes over the heap-allocated reference, which is released when the thread's function
    // returns.
    std::unique_ptr<std::shared_ptr<State>> own(static_cast<std::shared_ptr<State>*>(arg));
    ::pthread_setname_np(::pthread_self(), "path-env-retry");
    retry(*own, true);
    (*own)->retries_finished.fetch_add(1, std::memory_order_release);
    return nullptr;
  };
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // pthread_create returns its error number instead of setting errno, hence from_errno(rc) below
  // and not last_error.
  const int rc = ::pthread_create(&thread, &attr, body, job);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took the reference over, so it is freed here.
    delete job;
    spawn_gate::log_line("[vantory] WARN path_env.retry outcome=notStarted err=" + kit::describe(kit::from_errno(rc)));
  }
}

// The first check takes no reconcile lock, so calls are cheap while PATH is fine. Otherwise the
// caller blocks until a running attempt, and possibly its own, has ended.
void Reconciler::ensure_probe_resolvable() {
  if (!missing_probe()) return;
  const std::shared_ptr<State> state = state_;
  retry(state, false);
}

void Reconciler::retry(const std::shared_ptr<State>& state, bool startup) {
  std::lock_guard lock(state->lock);
  const auto missing = missing_probe();
  if (!missing) return;  // another attempt fixed PATH meanwhile
  const Clock::time_point now = state->options.now();
  // The cast drops fractions: with a throttle of 60 s, 59.9 s counts as 59 and is held back, while
  // 60.0 s passes.
  if (state->last_attempt &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *state->last_attempt) < state->options.throttle) {
    return;
  }
  // Set before the attempt and kept if it fails, so a shell that keeps failing is not run again on
  // each call.
  state->last_attempt = now;
  spawn_gate::log_line("[vantory] INFO path_env.retry reason=" + std::string(*missing) + "Unresolvable" +
                       (startup ? " trigger=startup" : ""));
  state->attempt(state->options.retry_timeout);
}

// Pairs with the release increment in the retry thread: a caller that sees the new count also sees
// what that retry did.
std::size_t Reconciler::retries_finished() const { return state_->retries_finished.load(std::memory_order_acquire); }

bool reconcile_attempt(std::chrono::seconds timeout) { return Reconciler::process().attempt(timeout); }

void reconcile_ahead() { Reconciler::process().run_ahead(); }

void reconcile_from_login_shell() { Reconciler::process().from_login_shell(); }

void ensure_probe_resolvable() { Reconciler::process().ensure_probe_resolvable(); }

}  // namespace path_env
