/*
 * Brings the shell up on the main thread once the application exists: shell_setup runs numbered
 * steps in order, and the helpers before it handle the open-files limit, the window's monitor and
 * the delayed reveal. A step that reports failure becomes a log line and the setup still answers
 * success. The log file comes first so that later lines can reach it. The fail-safe waits on a
 * detached thread, and a shared FailSafeLife lets the ending application cancel that wait or hold
 * on until a reveal is done.
 */
#include "app/setup.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/api/startup_steps.hpp"
#include "app/api/window_presence.hpp"
#include "app/build_facts.hpp"
#include "app/commands.hpp"
#include "app/context/context.hpp"
#include "kit/dirs.hpp"
#include "kit/io_error.hpp"
#include "kit/login_path.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/window_mode.hpp"
#include "names/identity.hpp"
#include "names/names.hpp"

namespace shell {
namespace {

void log(std::string_view line) { spawn_gate::log_line(line); }

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The result is a view into the caller's text and must not outlive it; text of nothing but spaces
// gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Changes A to Z and no other byte, so UTF-8 names stay intact and the locale plays no part.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A name in double quotes, with quotes, backslashes and control characters escaped.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Plain char may be signed, and then the bytes of a UTF-8 character would be negative and pass
    // the test for control characters below.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Scales are compared as whole thousandths, 1.25 as 1250, so tiny rounding differences between two
// doubles do not count as different scales.
std::int64_t scale_key(double scale) { return std::llround(scale * 1000.0); }

ContextResult<> default_open_log() {
  auto dir = kit::log_dir(kit::AppHandle{});
  if (!dir) {
    // The directory error is reshaped into this file's error type: its message leads, and the
    // cause, when there is one, follows as text.
    ContextError error{dir.error().message, {}};
    if (dir.error().cause) error.causes.push_back(kit::describe(*dir.error().cause));
    return std::unexpected(std::move(error));
  }
  return open_log_file(*dir / "vantory.log");
}

}  // namespace

// ---- open-files limit ----------------------------------------------------------

std::optional<std::uint64_t> fd_limit_target(FdLimits current, std::int32_t per_process_max) {
  // An unlimited soft limit is a huge number here, so it also ends at this check.
  if (current.soft >= kFdLimitTarget) return std::nullopt;
  std::uint64_t target = std::min<std::uint64_t>(current.hard, kFdLimitTarget);
  // Zero or less means that the kernel's cap is unknown and is left out. With soft 1024, hard 4096
  // and a cap of 2048 the answer is 2048, provided kFdLimitTarget is no lower.
  if (per_process_max > 0) target = std::min<std::uint64_t>(target, static_cast<std::uint64_t>(per_process_max));
  // A hard limit or cap at or below the soft limit leaves nothing to gain, and the limit is never
  // lowered.
  if (target <= current.soft) return std::nullopt;
  return target;
}

std::expected<FdLimits, int> SystemFdLimits::get() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
  return FdLimits{static_cast<std::uint64_t>(limit.rlim_cur), static_cast<std::uint64_t>(limit.rlim_max)};
}

std::int32_t SystemFdLimits::per_process_max() {
  std::ifstream in("/proc/sys/fs/nr_open");
  std::string text;
  // Reading a word drops the trailing newline. A file that is missing or empty gives 0, which
  // fd_limit_target takes as no cap.
  if (!(in >> text)) return 0;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole word must be a number that fits 32 bits: "1048576" is taken, while "12x" and
  // "2147483648" give 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::expected<void, int> SystemFdLimits::set(FdLimits limits) {
  struct rlimit limit {};
  limit.rlim_cur = static_cast<rlim_t>(limits.soft);
  limit.rlim_max = static_cast<rlim_t>(limits.hard);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
  return {};
}

// Reads the limits, works out a target and sets it, logging one line whichever way it ends. A
// failure leaves the old limit in place and the start goes on.
void raise_fd_limit(FdLimitOps& ops) {
  const auto current = ops.get();
  if (!current) {
    log("[vantory] WARN fd_limit getrlimit failed: " + os_error_text(current.error()));
    return;
  }
  const auto sufficient = [&] {
    log(fmt::format("[vantory] INFO fd_limit already sufficient soft={} hard={}", current->soft, current->hard));
  };
  // Checked before the target is worked out, so a limit that is already high enough does not cost
  // a read of the kernel's cap.
  if (current->soft >= kFdLimitTarget) {
    sufficient();
    return;
  }
  const auto target = fd_limit_target(*current, ops.per_process_max());
  if (!target) {
    sufficient();
    return;
  }
  // The hard limit is passed back unchanged, since a process without privileges could not raise it
  // again once lowered.
  if (auto set = ops.set(FdLimits{*target, current->hard}); !set) {
    log(fmt::format("[vantory] WARN fd_limit setrlimit soft={} -> {} failed: {}", current->soft, *target,
                    os_error_text(set.error())));
    return;
  }
  log(fmt::format("[vantory] INFO fd_limit raised soft={} -> {} hard={}", current->soft, *target, current->hard));
}

// ---- monitor placement ---------------------------------------------------------

std::string monitor_names(const std::vector<api::Monitor>& monitors) {
  std::string out = "[";
  bool first = true;
  for (const api::Monitor& m : monitors) {
    // Monitors without a name are left out, so this list can be shorter than the sizes and scales
    // logged beside it. The separator therefore hangs on a flag, not on the index.
    if (!m.name) continue;
    if (!first) out += ", ";
    first = false;
    out += quote(*m.name);
  }
  return out + "]";
}

std::string monitor_line(std::string_view want, const std::vector<api::Monitor>& monitors) {
  std::string sizes = "[";
  std::string scales = "[";
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (i > 0) {
      sizes += ", ";
      scales += ", ";
    }
    sizes += fmt::format("{}x{}", monitors[i].size.width, monitors[i].size.height);
    scales += std::to_string(scale_key(monitors[i].scale));
  }
  sizes += ']';
  scales += ']';
  return fmt::format("[vantory] INFO window.monitor want={} available={} sizes={} scales={}", want,
                     monitor_names(monitors), sizes, scales);
}

// Tries the comma-separated pieces of `want` in turn, each as a caseless part of a monitor's name,
// so the order of the pieces outranks that of the monitors. With monitors DP-1 and HDMI-A-1,
// "hdmi, dp" picks index 1. When no piece matches, a monitor is still chosen by scale and size;
// none comes back just for an empty list.
std::optional<std::size_t> choose_monitor(std::string_view want, const std::vector<api::Monitor>& monitors) {
  std::string_view rest = want;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string piece = lower_ascii(trim(rest.substr(0, comma)));
    // An empty piece, as in "a,,b", is skipped: it would be found in any name and pick the first
    // named monitor.
    if (!piece.empty()) {
      for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (monitors[i].name && lower_ascii(*monitors[i].name).find(piece) != std::string::npos) return i;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (monitors.empty()) return std::nullopt;
  // The fallback takes the highest scale, then the smallest area, then the earliest. Of 2560x1440
  // at 1.0, 3840x2160 at 2.0 and 2880x1800 at 2.0 it picks the last.
  std::size_t best = 0;
  for (std::size_t i = 1; i < monitors.size(); ++i) {
    const std::int64_t scale = scale_key(monitors[i].scale);
    const std::int64_t best_scale = scale_key(monitors[best].scale);
    // Widened before multiplying, because the product of two 32-bit sides can overflow 32 bits.
    const std::uint64_t area = std::uint64_t{monitors[i].size.width} * monitors[i].size.height;
    const std::uint64_t best_area = std::uint64_t{monitors[best].size.width} * monitors[best].size.height;
    if (scale > best_scale || (scale == best_scale && area < best_area)) best = i;
  }
  return best;
}

api::Position centred_position(const api::Monitor& monitor, api::Size window) {
  // each axis as a signed 32-bit difference, halved toward zero, never negative
  const auto offset = [](std::uint32_t screen, std::uint32_t size) {
    // A 1280 wide window on a 1920 screen gives 640, so 320. A 2000 wide one wraps around and
    // reads back as -80, halves to -40 and ends as 0, which keeps the window's near edge on the
    // monitor.
    const auto diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(screen - size));
    return std::max<std::int32_t>(diff / 2, 0);
  };
  const auto add = [](std::int32_t a, std::int32_t b) {
    // Added in 64 bits and clamped, since overflow of a signed 32-bit sum is undefined.
    const std::int64_t sum = std::int64_t{a} + b;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, INT32_MIN, INT32_MAX));
  };
  return api::Position{add(monitor.position.x, offset(monitor.size.width, window.width)),
                       add(monitor.position.y, offset(monitor.size.height, window.height))};
}

// Moves the window to the centre of the chosen monitor and leaves its size alone. Each failed
// query or move is logged and ends the attempt, except the inner size, which has a substitute.
void place_on_monitor(api::Window& window, std::string_view want) {
  const auto monitors = window.available_monitors();
  if (!monitors) {
    log("[vantory] WARN window.monitor enumerate_failed err=" + monitors.error());
    return;
  }
  log(monitor_line(want, *monitors));
  const auto chosen = choose_monitor(want, *monitors);
  if (!chosen) {
    log(fmt::format("[vantory] WARN window.monitor no_match want={} available={}", want, monitor_names(*monitors)));
    return;
  }
  const auto outer = window.outer_size();
  if (!outer) {
    log("[vantory] WARN window.monitor outer_size_failed");
    return;
  }
  const auto inner = window.inner_size();
  // The inner size is only a stand-by for the check below, so failing to read it falls back to the
  // outer size.
  const api::Size inner_size = inner ? *inner : *outer;
  api::Size size = *outer;
  constexpr std::uint32_t kSigned = 1u << 31;
  // Sizes from 2^31 up are what a negative 32-bit number looks like as unsigned, -1 being
  // 4294967295, so the inner size is used for centring instead.
  if (outer->width >= kSigned || outer->height >= kSigned) {
    log(fmt::format("[vantory] WARN window.monitor outer_size_implausible w={} h={} using_inner w={} h={}",
                    outer->width, outer->height, inner_size.width, inner_size.height));
    size = inner_size;
  }
  const api::Position position = centred_position((*monitors)[*chosen], size);
  if (auto moved = window.set_position(position); !moved) {
    log("[vantory] WARN window.monitor set_position_failed err=" + moved.error());
    return;
  }
  log(fmt::format("[vantory] INFO window.monitor placed want={} x={} y={} w={} h={}", want, position.x, position.y,
                  size.width, size.height));
}

// ---- the fail-safe -------------------------------------------------------------

namespace {

// Whether the application a fail-safe waits on still stands; its mutex is
// held while the fail-safe reaches the application.
struct FailSafeLife {
  std::mutex mutex;  // guards gone; held across the reveal
  std::condition_variable changed;
  bool gone = false;
};

// Managed by the application: letting it go (first thing as the application
// ends) marks every fail-safe's application gone, after a reveal under way.
class FailSafeWatches {
 public:
  FailSafeWatches() = default;
  FailSafeWatches(const FailSafeWatches&) = delete;
  FailSafeWatches& operator=(const FailSafeWatches&) = delete;
  ~FailSafeWatches() {
    // Taken before each life's mutex, and held throughout so that no life can be added while the
    // list is being marked.
    std::lock_guard lock(mutex_);
    for (const auto& life : lives_) {
      {
        // Blocks while a reveal holds this mutex, so the application is not torn down under a
        // fail-safe that is using it.
        std::lock_guard held(life->mutex);
        life->gone = true;
      }
      life->changed.notify_all();
    }
  }
  std::shared_ptr<FailSafeLife> add() {
    // Shared with the waiting thread, because that thread may look at the life after this list has
    // been destroyed.
    auto life = std::make_shared<FailSafeLife>();
    std::lock_guard lock(mutex_);
    lives_.push_back(life);
    return life;
  }

 private:
  std::mutex mutex_;  // guards lives_; taken before a life's mutex
  std::vector<std::shared_ptr<FailSafeLife>> lives_;
};

void fs_reveal(api::App& app) {
  const std::shared_ptr<api::Window> main = app.window("main");
  if (!main) return;
  const auto visible = main->is_visible();
  // Leaves the window alone when it is already showing, and also when its visibility cannot be
  // read.
  if (!visible || *visible) return;
  const window_mode::Mode mode = window_mode::effective();
  const window_presence::Outcome outcome = window_presence::reveal(*main, mode);
  log(fmt::format("[vantory] WARN frontend did not reveal window in time; revealed via fail-safe mode={} outcome={}",
                  window_mode::name(mode), window_presence::name(outcome)));
}

// A life tied to the application's managed states; none when it is going.
// On a thread the application is known to outlive (its main thread).
std::shared_ptr<FailSafeLife> fs_watch(api::App& app) {
  app.manage(std::make_shared<FailSafeWatches>());
  const std::shared_ptr<FailSafeWatches> watches = app.state<FailSafeWatches>();
  return watches ? watches->add() : nullptr;
}

void fs_wait_and_reveal(api::App& app, FailSafeLife& life, std::chrono::milliseconds delay) {
  std::unique_lock lock(life.mutex);
  // The wait lets go of the mutex and takes it again before returning. True means that the
  // application went, even if that happened before the wait began, so nothing is touched. After a
  // timeout the mutex is still held during the reveal, which is what makes the destructor above
  // wait.
  if (life.changed.wait_for(lock, delay, [&] { return life.gone; })) return;
  fs_reveal(app);
}

}  // namespace

// Runs the whole wait on the calling thread, which is held up for as long as `delay` unless the
// application ends first.
void reveal_fail_safe(api::App& app, std::chrono::milliseconds delay) {
  if (const auto life = fs_watch(app)) fs_wait_and_reveal(app, *life, delay);
}

// ---- the setup -----------------------------------------------------------------

std::string main_title(const std::optional<std::string>& label) {
  // An empty label counts as none, so the title does not end in a bare dash.
  if (label && !label->empty()) return std::string(vantory_names::kProductName) + " — " + *label;
  return std::string(vantory_names::kProductName);
}

api::Result<> shell_setup(api::App& app, const SetupOptions& options) {
  const app_context::AppContext& context = app.context();
  const std::shared_ptr<api::StartupSteps> steps = app.state<api::StartupSteps>();
  const auto mark = [&](std::string_view step) {
    // Without managed start-up steps the marks do nothing and the setup runs the same.
    if (steps) steps->mark(step);
  };

  // 1. log file
  if (auto opened = options.open_log ? options.open_log() : default_open_log(); !opened) {
    log("[vantory] WARN file logging disabled: " + opened.error().render());
  }

  // 2. start line
  log(fmt::format("[vantory] INFO start flavor={} identifier={} version={} commit={} socket={} clone_dir={}",
                  vantory_names::kChannel, context.config.identifier, version_text(context.package.version),
                  kBuildCommit, vantory_names::kSocketName, vantory_names::kCloneDirName));

  // 3. open-files limit
  if (options.fd_limits) {
    raise_fd_limit(*options.fd_limits);
  } else {
    SystemFdLimits limits;
    raise_fd_limit(limits);
  }

  // 4. PATH
  if (options.reconcile_path) {
    options.reconcile_path();
  } else {
    path_env::reconcile_from_login_shell();
  }
  mark("path");

  // 5. identifier check
  if (context.config.identifier != vantory_names::kExpectedIdentifier) {
    log(fmt::format("[vantory] WARN flavor/identifier mismatch: built '{}' but config '{}'; did run-nightly forget "
                    "--features nightly?",
                    vantory_names::kExpectedIdentifier, context.config.identifier));
  }

  // 6. the agents plug-in
  if (options.agents) {
    // A plug-in that fails to register is logged, and the steps after it still run.
    if (auto registered = app.register_plugin(options.agents()); !registered) {
      log("[vantory] ERROR shell.plugin-init-failed app=agents err=" + registered.error());
    }
  }
  mark("plugin");

  // 7, 8. shell settings, self-update
  std::shared_ptr<SettingsHooks> hooks = options.settings ? options.settings : std::make_shared<SettingsHooks>();
  // The settings are loaded before the updates start, so an update hook can count on load_settings
  // having run.
  hooks->load_settings(app);
  hooks->start_updates(app);

  // 9. window "main"
  const std::shared_ptr<api::Window> main = app.window("main");
  // Without a webview window "main" the remaining steps have nothing to act on, so they are
  // skipped, the fail-safe among them, and the setup still succeeds.
  if (!main || !main->is_webview_window()) return {};

  // 10. window mode
  window_mode::effective();

  // 11. title
  (void)main->set_title(main_title(vantory_names::env::var("WINDOW_LABEL")));

  // 12. saved geometry, visibility aside
  if (auto restored = app.restore_state("main", api::kStateAll & ~api::kStateVisible); !restored) {
    log("[vantory] WARN restore_state failed: " + restored.error());
  }

  // 13. monitor placement
  if (const auto want = vantory_names::env::var("WINDOW_MONITOR")) {
    // A view into `want`, which lives until the end of this block. A value of spaces alone counts
    // as unset, and placement, coming after the restore, overrides the saved position.
    const std::string_view trimmed = trim(*want);
    if (!trimmed.empty()) place_on_monitor(*main, trimmed);
  }

  // 14. fail-safe
  try {
    // The life is made here, on the main thread: the thread may start after the application went.
    std::thread([&app, life = fs_watch(app), delay = options.fail_safe_delay, done = options.fail_safe_done] {
      // With no life the application is already going, so there is no wait, but `done` is still
      // called, as it is after a cancelled wait.
      if (life) fs_wait_and_reveal(app, *life, delay);
      if (done) done();
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws when the system cannot start one; the shell then runs on without a
    // fail-safe.
    log(std::string("[vantory] WARN fail-safe thread not started: ") + e.what());
  }

  // 15. native hooks
  if (auto handed = app.run_on_main([&app, main, install = options.install_native_hooks] {
        // The lambda owns a share of the window and its own copy of the hook, so neither depends
        // on this function's locals if it runs later. An empty hook is skipped.
        if (install) install(app, main->native_webview());
      });
      !handed) {
    log("[vantory] WARN could not install native main-thread hooks: " + handed.error());
  }

  // 16.
  return {};
}

}  // namespace shell
