#include "agents-plugin/engine_link/keeper/local_start.hpp"

#include <thread>

#include "agents-plugin/base/applog/applog.hpp"
#include <unistd.h>

#include "agents-plugin/engine_link/corrald_client/link/listener_owner.hpp"
#include "agents-plugin/engine_link/corrald_client/link/probes.hpp"
#include "agents-plugin/engine_link/corrald_client/state/engine_routines.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/engine_install/engines_dir.hpp"
#include "agents-plugin/engine_link/engine_install/install.hpp"
#include "agents-plugin/engine_link/engine_install/ports.hpp"
#include "agents-plugin/engine_link/engine_install/token.hpp"
#include "agents-plugin/engine_link/keeper/tmux_keeper.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/login_path.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace corrald_client {
namespace {

using keeper::KeeperMode;
using keeper::launchd::BusyState;
using keeper::launchd::LaunchdOutcome;

bool is_slot_port(std::uint16_t port) { return port == kSlotPorts[0] || port == kSlotPorts[1]; }

std::string knobs_text(const Knobs& knobs) {
  if (knobs.empty()) return "-";
  std::string out;
  for (const auto& [name, value] : knobs) {
    if (!out.empty()) out += ",";
    out += name + "=" + value;
  }
  return out;
}

std::string knob_names(const Knobs& knobs) {
  std::string names;
  for (const auto& knob : knobs) names += (names.empty() ? "" : ",") + knob.first;
  return names.empty() ? std::string("-") : names;
}

LocalStartFailure failure(std::string reason, std::string error) {
  return LocalStartFailure{std::move(reason), std::move(error)};
}

keeper::launchd::LaunchdContext launchd_context(const LocalStartOptions& options) {
  auto ctx = keeper::launchd::context(options.launchctl);
  if (options.agents_dir) ctx.agents_dir = *options.agents_dir;
  if (options.guard != nullptr) ctx.guard = options.guard;
  return ctx;
}

std::optional<std::filesystem::path> pick_binary(const kit::AppHandle& app,
                                                 const std::optional<std::filesystem::path>& binary) {
  if (binary && engine::install::regular_file_at(*binary)) return binary;
  return bundle_engine_binary(app);
}

// Why no engine file was found, naming where it was looked for: the given
// file, then beside this program (where the build puts `vantory-engine`).
std::string no_binary_text(const std::optional<std::filesystem::path>& binary) {
  const auto exe = current_executable();
  std::string where = exe ? "beside " + kit::lossy_path(exe->parent_path()) : std::string("beside this program (path unknown)");
  if (binary) where = "at " + kit::lossy_path(*binary) + " nor " + where;
  return "vantory-engine binary not found " + where +
         " (build it with `make build`: the build places it beside vantory)";
}

// The number of non-empty entries of a PATH value.
std::size_t start_path_entries(std::string_view path) {
  std::size_t n = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) ++n;
    start = end + 1;
  }
  return n;
}

std::string path_diff(const std::optional<std::string>& old_path, const std::optional<std::string>& new_path) {
  if (!old_path) return "-";
  const auto split = [](std::string_view p) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= p.size()) {
      std::size_t end = p.find(':', start);
      if (end == std::string_view::npos) end = p.size();
      if (end > start) out.emplace_back(p.substr(start, end - start));
      start = end + 1;
    }
    return out;
  };
  const auto a = split(*old_path);
  const auto b = split(new_path.value_or(""));
  std::size_t diff = 0;
  for (const auto& e : a) diff += std::find(b.begin(), b.end(), e) == b.end() ? 1 : 0;
  for (const auto& e : b) diff += std::find(a.begin(), a.end(), e) == a.end() ? 1 : 0;
  return std::to_string(diff);
}

// Repairs the launchd job of a slot whose engine answers but whose program
// file is gone. Never fails the start.
void repair_slot_job(const kit::AppHandle& app, std::uint16_t port, const std::optional<std::filesystem::path>& binary,
                     const LocalStartOptions& options) {
  const auto ctx = launchd_context(options);
  const bool slot_b = port == kSlotPorts[1];
  const auto job = keeper::launchd::slot_job(ctx, slot_b);
  if (!job || !job->program || engine::install::regular_file_at(*job->program)) return;
  const auto bin = pick_binary(app, binary);
  auto private_dir = kit::app_private_dir(app, "agents");
  const auto dir = engine_dir(app);
  if (!bin || !private_dir || !dir) return;
  const auto busy_agents = probe_ready(port);
  const BusyState busy = !busy_agents ? BusyState::unknown : *busy_agents > 0 ? BusyState::busy : BusyState::idle;
  const auto launch = launch_plan_for(KeeperMode::launchd, ctx.agents_dir, port, *bin, *private_dir / kTokenFileName,
                                    options.launcher, *dir, engine_env(), engine_cache_dir(app));
  const std::string label = keeper::own_labels(ctx.dev, ctx.port_base)[slot_b ? 1 : 0];
  const std::string slot = slot_b ? "b" : "a";
  auto outcome = keeper::launchd::ensure(ctx, launch, busy);
  if (!outcome) {
    applog::warn("engine.keeper", "kind=launchd outcome=failed label=" + label + " slot=" + slot +
                                      " reason=programGone err=" + outcome.error().printed());
    return;
  }
  const std::string reason = outcome->kind == LaunchdOutcome::Kind::deferred ? outcome->reason : "programGone";
  applog::info("engine.keeper", "kind=launchd outcome=" + std::string(outcome->word()) + " label=" + label +
                                    " slot=" + slot + " reason=" + reason);
}

}  // namespace

void keeper_log(std::string_view level, std::string_view line, std::optional<std::string>& fallback_reason) {
  if (line.find("outcome=fallback") != std::string_view::npos) {
    std::size_t start = 0;
    while (start < line.size()) {
      std::size_t end = line.find(' ', start);
      if (end == std::string_view::npos) end = line.size();
      const std::string_view word = line.substr(start, end - start);
      if (word.starts_with("reason=")) {
        const std::string_view value = word.substr(7);
        if (!value.empty() && value != "-") fallback_reason = std::string(value);
        break;
      }
      start = end + 1;
    }
  }
  enginelog::write_line("[vantory] " + std::string(level) + " " + std::string(line));
}

PortProbe probe_port(std::uint16_t port) {
  auto fetched = fetch_health(port);
  PortProbe probe;
  probe.health = std::move(fetched.health);
  probe.ready = std::move(fetched.ready);
  if (probe.health) probe.listener_ours = port_listener_ours(port);
  return probe;
}

std::vector<std::string> running_build_ids() {
  std::vector<std::string> out;
  for (const std::uint16_t port : known_engine_ports()) {
    if (auto id = health_build_id(port, kProbeTimeout)) out.push_back(std::move(*id));
  }
  return out;
}

LocalStartResult start_local_engine(const kit::AppHandle& app, std::uint16_t port,
                                    const std::optional<std::filesystem::path>& binary) {
  return start_local_engine(app, port, binary, LocalStartOptions{});
}

LocalStartResult start_local_engine(const kit::AppHandle& app, std::uint16_t port,
                                    const std::optional<std::filesystem::path>& binary,
                                    const LocalStartOptions& options) {
  if (options.resolve_probes) {
    options.resolve_probes();
  } else {
    path_env::ensure_probe_resolvable();
  }
  const KeeperMode mode = options.mode.value_or(keeper::keeper_mode_from_env());

  const FamilyVerdict verdict = probe_family(port);
  if (verdict.kind == FamilyVerdict::Kind::foreign) {
    enginelog::emit("[vantory] " + enginelog::timestamp() + " WARN corrald.foreign_daemon port=" + std::to_string(port) +
                    " owner=" + enginelog::value(verdict.flavour) +
                    " self=stable — adopting it anyway; this app's chat agents will stop if that install quits. Since "
                    "the offset became per-flavor this should not be reachable from a slot-aligned $" +
                    "VANTORY_PORT_BASE, so suspect a hand-set one.");
    return LocalStartOk{true};
  }
  if (verdict.kind == FamilyVerdict::Kind::ours) {
    if (!is_slot_port(port)) return LocalStartOk{};
    (options.guard != nullptr ? *options.guard : keeper::crash_loop_guard()).reset();
    if (mode != KeeperMode::launchd) return LocalStartOk{};
    repair_slot_job(app, port, binary, options);
    return LocalStartOk{};
  }

  // Nobody answers: start an engine.
  const auto bin = pick_binary(app, binary);
  if (!bin) {
    return std::unexpected(failure("noBinary", no_binary_text(binary)));
  }
  auto private_dir = kit::app_private_dir(app, "agents");
  if (!private_dir) return std::unexpected(failure("noToken", "create app private dir"));
  const std::filesystem::path token_file = *private_dir / kTokenFileName;
  if (auto readable = read_token_file(token_file); !readable) {
    return std::unexpected(failure("noToken", "corrald token file unreadable: " + readable.error().describe()));
  }
  const std::optional<std::filesystem::path> launcher = options.launcher ? options.launcher : current_executable();
  const Knobs knobs = engine_env();
  const auto dir = engine_dir(app);
  const auto cache = engine_cache_dir(app);

  std::string session;
  std::string keeper_word = "tmux";
  std::optional<bool> slot_b;
  if (!dir || !is_slot_port(port)) {
    session = plain_session_name(port);
    std::optional<std::filesystem::path> log_file;
    if (auto logs = kit::log_dir(app); logs && kit::valid_utf8(logs->native())) log_file = *logs / "vantory.log";
    CommandLineArgs args;
    args.binary = *bin;
    args.port = port;
    args.token_file = token_file;
    args.log_file = log_file;
    args.launcher = launcher;
    args.engine_dir = dir;
    args.flavour = is_slot_port(port) ? std::string(keeper::family_word()) : std::string("stable");
    args.knobs = knobs;
    args.cache_dir = cache;
    const auto box = transport::Transport::local();
    if (auto found = tmux::has_session(box, session); found && *found) (void)tmux::kill_session(box, session);
    auto conf = engine_tmux_conf(app);
    if (!conf) return std::unexpected(failure("launchFailed", conf.error()));
    if (auto started = keeper::tmux::new_engine_session(*conf, session, engine_command_line(args)); !started) {
      return std::unexpected(failure("launchFailed", started.error().text));
    }
  } else {
    slot_b = port == kSlotPorts[1];
    const std::string slot = *slot_b ? "b" : "a";
    const auto ctx = launchd_context(options);
    const LaunchPlan launch = launch_plan_for(mode, ctx.agents_dir, port, *bin, token_file, launcher, *dir, knobs, cache);
    std::optional<std::string> fallback;
    bool via_tmux = mode == KeeperMode::tmux;
    if (mode == KeeperMode::launchd) {
      const std::string label = keeper::own_labels(ctx.dev, ctx.port_base)[*slot_b ? 1 : 0];
      std::optional<std::string> old_path;
      if (auto text = kit::read_regular_file(keeper::plist_path(ctx.agents_dir, label))) {
        old_path = keeper::plist_path_value(*text);
      }
      applog::info("engine.keeper_env", "path_entries=" +
                                            std::to_string(launch.path ? start_path_entries(*launch.path) : 0) +
                                            " knobs=" + knob_names(knobs) +
                                            " path_diff=" + path_diff(old_path, launch.path));
      auto outcome = keeper::launchd::ensure(ctx, launch, BusyState::not_probed);
      if (!outcome && outcome.error().kind == keeper::KeeperError::Kind::CrashLoop) {
        return std::unexpected(failure("engineCrashLoop", "the engine on " + label +
                                                              " keeps exiting; not bootstrapping it again until the "
                                                              "app restarts"));
      }
      if (!outcome || outcome->kind == LaunchdOutcome::Kind::refused) {
        const std::string reason = outcome ? outcome->reason : std::string("launchdRefused");
        const std::string err = outcome ? outcome->detail : outcome.error().printed();
        keeper_log("WARN", "engine.keeper kind=tmux outcome=fallback reason=" + reason + " err=" + err, fallback);
        via_tmux = true;
      } else {
        const std::string reason = outcome->kind == LaunchdOutcome::Kind::deferred ? outcome->reason : "-";
        keeper_log("INFO", "engine.keeper kind=launchd outcome=" + std::string(outcome->word()) + " label=" + label +
                               " slot=" + slot + " reason=" + reason,
                   fallback);
        if (options.note_start) options.note_start("launchd", std::nullopt);
        session = label;
        keeper_word = "launchd";
      }
    }
    if (via_tmux) {
      auto conf = engine_tmux_conf(app);
      if (!conf) return std::unexpected(failure("launchFailed", conf.error()));
      keeper::tmux::TmuxKeeper tmux_keeper(*conf);
      if (auto started = tmux_keeper.start(launch); !started) {
        return std::unexpected(failure("launchFailed", started.error().printed()));
      }
      session = keeper::slot_session_name(port);
      keeper_log("INFO", "engine.keeper kind=tmux outcome=bootstrapped label=" + session + " slot=" + slot + " reason=-",
                 fallback);
      if (options.note_start) options.note_start("tmux", mode == KeeperMode::launchd ? fallback : std::nullopt);
    }
  }

  enginelog::info("launched", "session=" + session + " keeper=" + keeper_word + " port=" + std::to_string(port) +
                                  " token=present binary=" + enginelog::value(kit::lossy_path(*bin)) + " launcher=" +
                                  (launcher ? enginelog::value(kit::lossy_path(*launcher)) : std::string("-")) +
                                  " knobs=" + enginelog::value(knobs_text(knobs)));

  const auto deadline = std::chrono::steady_clock::now() + options.answer_wait;
  const auto ctx = launchd_context(options);
  for (;;) {
    if (probe_family(port).kind == FamilyVerdict::Kind::ours) {
      keeper::launchd::note_keeper_result(ctx, keeper_word, slot_b, true);
      return LocalStartOk{};
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(options.answer_poll);
  }
  keeper::launchd::note_keeper_result(ctx, keeper_word, slot_b, false);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.answer_wait).count();
  return std::unexpected(failure("notAnswering", "vantory-engine did not answer /health within " +
                                                     std::to_string(secs) + "s"));
}

}  // namespace corrald_client
