#include "agents-plugin/engine_link/keeper/launchd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agents-plugin/engine_link/engine_install/engines_dir.hpp"
#include "agents-plugin/engine_link/engine_install/ports.hpp"
#include "agents-plugin/engine_link/engine_install/text.hpp"
#include "json/record.hpp"
#include "names/identity.hpp"
#include "kit/capture.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace keeper {

void CrashLoopGuard::reset() {
  std::lock_guard lock(mutex);
  count = 0;
}

bool CrashLoopGuard::is_tripped() {
  std::lock_guard lock(mutex);
  return tripped;
}

CrashLoopGuard& crash_loop_guard() {
  static CrashLoopGuard guard;
  return guard;
}

std::vector<std::string> bundle_identifiers() {
  return {std::string(vantory_names::kStableIdentifier), std::string(vantory_names::kNightlyIdentifier)};
}

std::string KeeperError::printed() const {
  switch (kind) {
    case Kind::CrashLoop:
      return "CrashLoop";
    case Kind::ForeignLabel:
      return "ForeignLabel(" + json::quoted(text) + ")";
    case Kind::Unsupported:
      return "Unsupported(" + json::quoted(text) + ")";
    case Kind::Failed:
      break;
  }
  return "Failed(" + json::quoted(text) + ")";
}

}  // namespace keeper

namespace keeper::launchd {
namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The first non-blank line of standard error, else of standard output; "-".
std::string first_line_detail(const LaunchctlOutput& out) {
  const std::string& text = engine::install::trim_unicode(out.err).empty() ? out.out : out.err;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = engine::install::trim_unicode(std::string_view(text).substr(start, end - start));
    if (!line.empty()) return std::string(line);
    start = end + 1;
  }
  return "-";
}

LaunchctlOutput launchctl_run(const LaunchdContext& ctx, const std::vector<std::string>& args) {
  if (ctx.launchctl != nullptr) return ctx.launchctl->run(args);
  SystemLaunchctl system;
  return system.run(args);
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = engine::install::parse_unsigned(text, negative ? 2147483648ULL : 2147483647ULL);
  if (!magnitude || text.starts_with('+')) return std::nullopt;
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude))
                  : static_cast<std::int32_t>(*magnitude);
}

LaunchdOutcome refused(std::string reason, std::string detail) {
  return LaunchdOutcome{LaunchdOutcome::Kind::refused, std::move(reason), std::move(detail)};
}

}  // namespace

SystemLaunchctl::SystemLaunchctl(std::filesystem::path program, std::chrono::milliseconds deadline)
    : program_(std::move(program)), deadline_(deadline) {}

LaunchctlOutput SystemLaunchctl::run(const std::vector<std::string>& args) {
  auto command = spawn_gate::command(program_.string());
  command.args(args).env("LC_ALL", "C");
  subprocess::CaptureBudget budget;
  budget.timeout = deadline_;
  budget.stdout_cap = 8 << 20;
  budget.stderr_cap = 1 << 20;
  auto run = subprocess::capture_until(command, std::nullopt, budget);
  if (!run) {
    return LaunchctlOutput{"", "launchctl did not run: " + std::string(kit::kind_description(run.error().error.kind)),
                           std::nullopt};
  }
  return LaunchctlOutput{kit::lossy_utf8(run->stdout_bytes), kit::lossy_utf8(run->stderr_bytes), run->status.code()};
}

LaunchctlOutput ScriptedLaunchctl::run(const std::vector<std::string>& args) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(args);
  }
  if (!script_) return LaunchctlOutput{"", "", 1};
  return script_(args);
}

std::vector<std::vector<std::string>> ScriptedLaunchctl::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool BootoutThrough::bootout(std::string_view target) {
  const auto out = launchctl_.run({"bootout", std::string(target)});
  return out.code == 0;
}

LaunchdContext context(Launchctl* launchctl) {
  LaunchdContext ctx;
  ctx.domain = "gui/" + std::to_string(::getuid());
  ctx.agents_dir = launch_agents_dir().value_or(std::filesystem::path("/var/empty/Library/LaunchAgents"));
  ctx.bundle_ids = bundle_identifiers();
  ctx.port_base = corrald_client::engine_port_base();
  ctx.dev = build_is_dev();
  ctx.guard = &crash_loop_guard();
  ctx.launchctl = launchctl;
  return ctx;
}

PlistFields plist_fields(const corrald_client::LaunchPlan& launch, std::string_view label,
                     const std::filesystem::path& plist, const std::vector<std::string>& bundle_ids) {
  PlistFields out;
  out.label = std::string(label);
  out.arguments = {kit::lossy_path(launch.binary), "--port", std::to_string(launch.port)};
  if (launch.launcher) {
    out.arguments.push_back("--launcher");
    out.arguments.push_back(kit::lossy_path(*launch.launcher));
  }
  for (std::string arg : {std::string("--engine-dir"), kit::lossy_path(launch.engine_dir), std::string("--owner-claims"),
                          std::string("--keeper-label"), std::string(label), std::string("--keeper-plist"), kit::lossy_path(plist)}) {
    out.arguments.push_back(std::move(arg));
  }
  if (launch.path) out.environment.emplace_back("PATH", *launch.path);
  out.environment.emplace_back("VANTORY_CORRALD_TOKEN_FILE", kit::lossy_path(launch.token_file));
  out.environment.emplace_back("VANTORY_CORRALD_FLAVOR", std::string(family_word()));
  if (launch.cache_dir) out.environment.emplace_back("VANTORY_CORRALD_CACHE_DIR", kit::lossy_path(*launch.cache_dir));
  for (const auto& knob : launch.knobs) out.environment.push_back(knob);
  out.log_path = kit::lossy_path(launch.log_file);
  out.bundle_ids = bundle_ids;
  return out;
}

std::string render_plist(const PlistFields& plist) {
  std::string t;
  const auto line = [&](std::string_view text) {
    t += text;
    t += '\n';
  };
  const auto value = [&](std::string_view indent, std::string_view tag, std::string_view text) {
    t += indent;
    t += "<" + std::string(tag) + ">" + xml_escape(text) + "</" + std::string(tag) + ">\n";
  };
  line(R"(<?xml version="1.0" encoding="UTF-8"?>)");
  line(R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
  line(R"(<plist version="1.0">)");
  line("<dict>");
  line("\t<key>Label</key>");
  value("\t", "string", plist.label);
  line("\t<key>ProgramArguments</key>");
  line("\t<array>");
  for (const auto& arg : plist.arguments) value("\t\t", "string", arg);
  line("\t</array>");
  if (!plist.environment.empty()) {
    line("\t<key>EnvironmentVariables</key>");
    line("\t<dict>");
    for (const auto& [name, val] : plist.environment) {
      value("\t\t", "key", name);
      value("\t\t", "string", val);
    }
    line("\t</dict>");
  }
  line("\t<key>RunAtLoad</key>");
  line("\t<true/>");
  line("\t<key>KeepAlive</key>");
  line("\t<dict>");
  line("\t\t<key>SuccessfulExit</key>");
  line("\t\t<false/>");
  line("\t</dict>");
  line("\t<key>AbandonProcessGroup</key>");
  line("\t<false/>");
  line("\t<key>StandardOutPath</key>");
  value("\t", "string", plist.log_path);
  line("\t<key>StandardErrorPath</key>");
  value("\t", "string", plist.log_path);
  if (!plist.bundle_ids.empty()) {
    line("\t<key>AssociatedBundleIdentifiers</key>");
    line("\t<array>");
    for (const auto& id : plist.bundle_ids) value("\t\t", "string", id);
    line("\t</array>");
  }
  line("</dict>");
  line("</plist>");
  return t;
}

JobInfo parse_print(std::string_view text) {
  JobInfo info;
  bool signalled = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    start = end + 1;
    const std::string_view line = trim_ascii(raw);
    const std::size_t eq = line.find(" = ");
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = trim_ascii(line.substr(eq + 3));
    if (key == "program") {
      if (!info.program) info.program = std::string(value);
    } else if (key == "pid") {
      if (!info.pid) {
        if (auto pid = engine::install::parse_unsigned(value, UINT32_MAX)) info.pid = static_cast<std::uint32_t>(*pid);
      }
    } else if (key == "state") {
      info.running = value == "running";
    } else if (key == "last exit code") {
      if (!info.last_exit_code) info.last_exit_code = parse_i32(value);
    } else if (key == "last terminating signal") {
      signalled = true;
    }
  }
  if (signalled && (!info.last_exit_code || *info.last_exit_code == 0)) info.last_exit_code = -1;
  return info;
}

std::optional<JobInfo> print_job(const LaunchdContext& ctx, std::string_view label) {
  const auto out = launchctl_run(ctx, {"print", ctx.domain + "/" + std::string(label)});
  if (out.code != 0) return std::nullopt;
  return parse_print(out.out);
}

std::optional<JobInfo> slot_job(const LaunchdContext& ctx, bool slot_b) {
  return print_job(ctx, own_labels(ctx.dev, ctx.port_base)[slot_b ? 1 : 0]);
}

std::expected<std::filesystem::path, std::string> write_plist(const LaunchdContext& ctx,
                                                              const corrald_client::LaunchPlan& launch,
                                                              std::string_view label) {
  const std::filesystem::path target = plist_path(ctx.agents_dir, label);
  const std::string text = render_plist(plist_fields(launch, label, target, ctx.bundle_ids));
  if (auto made = kit::make_dirs(ctx.agents_dir, kit::kNewDirMode); !made)
    return std::unexpected("create LaunchAgents: " + std::string(kit::kind_description(made.error().kind)));
  const std::filesystem::path temp = ctx.agents_dir / ("." + std::string(label) + ".plist.tmp-" + std::to_string(::getpid()));
  ::unlink(temp.c_str());  // a stale one of an earlier run of this pid
  kit::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected("write plist: " + std::string(kit::kind_description(kit::kind_of_errno(errno))));
  auto written = kit::write_all(fd.get(), text, temp);
  if (written) written = kit::sync_fd(fd.get(), temp);
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected("write plist: " + std::string(kit::kind_description(written.error().kind)));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected("install plist: " + std::string(kit::kind_description(kit::kind_of_errno(err))));
  }
  kit::sync_dir(ctx.agents_dir);
  return target;
}

std::string_view LaunchdOutcome::word() const {
  switch (kind) {
    case Kind::bootstrapped:
      return "bootstrapped";
    case Kind::running:
      return "running";
    case Kind::deferred:
      return "deferred";
    case Kind::refused:
      break;
  }
  return "fallback";
}

bool runs_family_engine(const std::optional<std::string>& program, const corrald_client::LaunchPlan& launch) {
  if (!program) return true;
  const std::filesystem::path path(*program);
  if (kit::same_path(path, launch.binary)) return true;
  return kit::same_path(path.parent_path(), launch.engine_dir / "bin");
}

LaunchdOutcome bootstrap(const LaunchdContext& ctx, std::string_view label, const std::filesystem::path& plist,
                         const corrald_client::LaunchPlan& launch) {
  const auto out = launchctl_run(ctx, {"bootstrap", ctx.domain, plist.string()});
  if (out.code == 0) return LaunchdOutcome{LaunchdOutcome::Kind::bootstrapped, "", ""};
  if (const auto job = print_job(ctx, label); job && runs_family_engine(job->program, launch)) {
    return LaunchdOutcome{LaunchdOutcome::Kind::running, "", ""};
  }
  std::error_code ec;
  std::filesystem::remove(plist, ec);
  return refused("launchdRefused", first_line_detail(out));
}

std::expected<LaunchdOutcome, KeeperError> ensure(const LaunchdContext& ctx, const corrald_client::LaunchPlan& launch,
                                                  BusyState busy) {
  CrashLoopGuard& guard = ctx.guard != nullptr ? *ctx.guard : crash_loop_guard();
  if (guard.is_tripped()) return std::unexpected(KeeperError{KeeperError::Kind::CrashLoop, ""});
  const std::string label = own_labels(ctx.dev, ctx.port_base)[launch.slot_b ? 1 : 0];
  const auto job = print_job(ctx, label);

  const auto write_and_bootstrap = [&]() -> LaunchdOutcome {
    auto plist = write_plist(ctx, launch, label);
    if (!plist) return refused("plistUnwritable", plist.error());
    return bootstrap(ctx, label, *plist, launch);
  };
  const auto kickstart = [&]() -> LaunchdOutcome {
    const auto out = launchctl_run(ctx, {"kickstart", ctx.domain + "/" + label});
    if (out.code == 0) return LaunchdOutcome{LaunchdOutcome::Kind::bootstrapped, "", ""};
    return refused("launchdRefused", first_line_detail(out));
  };
  const auto replace = [&]() -> LaunchdOutcome {
    if (busy == BusyState::busy || busy == BusyState::unknown) {
      (void)write_plist(ctx, launch, label);
      return LaunchdOutcome{LaunchdOutcome::Kind::deferred, "busy", ""};
    }
    auto plist = write_plist(ctx, launch, label);
    if (!plist) return refused("plistUnwritable", plist.error());
    (void)launchctl_run(ctx, {"bootout", ctx.domain + "/" + label});
    return bootstrap(ctx, label, *plist, launch);
  };

  if (!job) return write_and_bootstrap();
  if (!job->program) {
    if (job->running) return LaunchdOutcome{LaunchdOutcome::Kind::running, "", ""};
    return kickstart();
  }
  if (!runs_family_engine(job->program, launch)) {
    return refused("launchdRefused", label + " is loaded with a program outside the engine dir");
  }
  if (engine::install::regular_file_at(*job->program)) {
    if (job->running) return LaunchdOutcome{LaunchdOutcome::Kind::running, "", ""};
    if (kit::same_path(*job->program, launch.binary)) return kickstart();
    return replace();
  }
  return replace();
}

void note_keeper_result(const LaunchdContext& ctx, std::string_view keeper_kind, std::optional<bool> slot_b,
                        bool success) {
  if (keeper_kind != "launchd" || !slot_b) return;
  CrashLoopGuard& guard = ctx.guard != nullptr ? *ctx.guard : crash_loop_guard();
  if (success) {
    guard.reset();
    return;
  }
  const auto job = slot_job(ctx, *slot_b);
  if (!job || job->running || !job->last_exit_code || *job->last_exit_code == 0) return;
  std::lock_guard lock(guard.mutex);
  if (++guard.count >= kCrashLoopLimit) guard.tripped = true;
}

}  // namespace keeper::launchd
