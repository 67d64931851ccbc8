/*
 * Turns a provider name into a process-wide installer record, and a record into three prepared
 * commands: curl fetches the script, a shell reads it on standard input, and the program under the
 * home's .local/bin prints its version. The commands run strictly in that order, and the first
 * failure ends the run with a short code and its stage. The guarded path adds the record's lock, a
 * presence check and paired log lines around such a run; the provider commands and the Muse
 * start-up install share it. The Claude start-up install runs its plan directly and reports
 * through applog.
 */
#include "agents-plugin/providers/harnesses/local_claude/installers.hpp"

#include <fmt/format.h>

#include <memory>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/providers/shared/provider_cli/presence.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "names/names.hpp"

namespace local_claude {

namespace {

// The record holds a mutex, so it can be neither copied nor moved; it is built in place on the
// heap and handed on by pointer. The script address is read from the environment here, once per
// record.
std::unique_ptr<Installer> make_installer(std::string_view provider, std::string_view shell) {
  auto out = std::make_unique<Installer>();
  out->provider = std::string(provider);
  out->binary = std::string(provider);
  out->script_url = installer_address(provider);
  out->shell = std::string(shell);
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Empty text counts as blank, because the loop then finds nothing to reject. run_install_plan
// relies on this to catch a zero-byte script and a program that prints nothing.
bool only_blank(std::string_view text) {
  for (char c : text) {
    if (!blank(c)) return false;
  }
  return true;
}

// Covers only runs that yielded no exit status at all; a run that ended by itself is described by
// exit_code_text. Io, and a value outside the enum, share the last return.
std::string reason_of(const subprocess::CaptureError& error) {
  switch (error.kind) {
    case subprocess::CaptureError::Kind::Spawn:
      return "reason=not-started";
    case subprocess::CaptureError::Kind::TimedOut:
      return "reason=timed-out";
    case subprocess::CaptureError::Kind::Io:
      break;
  }
  return "reason=wait-failed";
}

// The cap applies to each stream separately, so one run may keep up to twice `cap` bytes.
subprocess::CaptureBudget budget(std::chrono::seconds deadline, std::size_t cap) {
  subprocess::CaptureBudget out;
  out.timeout = deadline;
  out.stdout_cap = cap;
  out.stderr_cap = cap;
  return out;
}

// The code field of a log line: the code text without "code=" or "reason=".
std::string_view bare(std::string_view code) {
  // Callers write their own "code=" in front: "code=22" becomes "22" and "reason=timed-out"
  // becomes "timed-out", where the line would otherwise read "code=code=22". The result is a view
  // into the argument, which must outlive it.
  for (std::string_view prefix : {std::string_view("code="), std::string_view("reason=")}) {
    if (code.starts_with(prefix)) return code.substr(prefix.size());
  }
  return code;
}

long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string installer_address(std::string_view provider) {
  // The fallback is used only when the lookup gives no value at all.
  const auto address = [](std::string_view env_name, std::string_view fallback) {
    return vantory_names::env::var(env_name).value_or(std::string(fallback));
  };
  if (provider == "claude") return address("CLAUDE_INSTALLER_URL", harness::kClaudeInstallScript);
  if (provider == "codex") return address("CODEX_INSTALLER_URL", harness::kCodexInstallScript);
  if (provider == "muse") return address("MUSE_INSTALLER_URL", harness::kMuseInstallScript);
  return {};
}

Installer* installer_for(std::string_view provider) {
  // The first call, for whatever name, builds all three records, and C++ makes that initialisation
  // safe against concurrent first calls. Later changes to the address variables do not reach them.
  // Since each program has one record per process, its install_lock is shared by everyone who asks
  // here, which is what makes installs take turns.
  static const std::unique_ptr<Installer> claude = make_installer("claude", "bash");
  static const std::unique_ptr<Installer> codex = make_installer("codex", "sh");
  static const std::unique_ptr<Installer> muse = make_installer("muse", "bash");
  if (provider == "claude") return claude.get();
  if (provider == "codex") return codex.get();
  if (provider == "muse") return muse.get();
  return nullptr;
}

std::string_view spelling(Stage stage) {
  switch (stage) {
    case Stage::download:
      return "download";
    case Stage::install:
      return "install";
    case Stage::verify:
      break;
  }
  return "verify";
}

// An exit status exists only for a normal end: a script that runs "exit 137" gives "code=137",
// while a shell killed by signal 9 gives "code=signal".
std::string exit_code_text(const subprocess::ExitStatus& status) {
  if (const auto code = status.code()) return fmt::format("code={}", *code);
  return "code=signal";
}

InstallPlan run_install_script(const Installer& installer, const std::filesystem::path& home, PlanLimits limits) {
  spawn_gate::Command download = spawn_gate::command("curl");
  // With -f an HTTP error makes curl exit with 22 instead of printing the error page, which would
  // otherwise reach the shell as a script. The "=https" form permits that protocol alone, and
  // --proto-redir applies the same limit to the redirects that -L follows.
  download.args({"-fsSL", "--proto", "=https", "--proto-redir", "=https"}).arg(installer.script_url);
  spawn_gate::Command install = spawn_gate::command(installer.shell);
  // The full path matters: a program of the same name elsewhere on PATH cannot satisfy the check.
  spawn_gate::Command verify = spawn_gate::command((home / ".local/bin" / installer.binary).string());
  verify.arg("--version");
  return InstallPlan{std::move(download), std::move(install), std::move(verify), limits};
}

std::expected<void, InstallFailure> run_install_plan(InstallPlan& plan) {
  const PlanLimits& limits = plan.limits;
  // The whole script is collected in memory before any shell starts, so a transfer that breaks off
  // never runs as half a script.
  auto fetched = subprocess::capture_until(plan.download, std::nullopt, budget(limits.download, limits.download_cap));
  if (!fetched) return std::unexpected(InstallFailure{reason_of(fetched.error()), Stage::download});
  if (!fetched->status.success()) return std::unexpected(InstallFailure{exit_code_text(fetched->status), Stage::download});
  // Truncated output holds only the beginning of the script and could end in the middle of a
  // command, so it must not go on to the shell even though curl succeeded.
  if (fetched->stdout_truncated) return std::unexpected(InstallFailure{"reason=oversize", Stage::download});
  if (only_blank(fetched->stdout_bytes)) return std::unexpected(InstallFailure{"reason=empty", Stage::download});

  auto installed =
      subprocess::capture_until(plan.install, fetched->stdout_bytes, budget(limits.install, limits.output_cap));
  if (!installed) return std::unexpected(InstallFailure{reason_of(installed.error()), Stage::install});
  if (!installed->status.success()) {
    return std::unexpected(InstallFailure{exit_code_text(installed->status), Stage::install});
  }

  // A script can exit 0 without leaving a working program. Running the program shows it: a missing
  // file ends as "reason=not-started" in the verify stage.
  auto verified = subprocess::capture_until(plan.verify, std::nullopt, budget(limits.verify, limits.output_cap));
  if (!verified) return std::unexpected(InstallFailure{reason_of(verified.error()), Stage::verify});
  if (!verified->status.success()) return std::unexpected(InstallFailure{exit_code_text(verified->status), Stage::verify});
  if (only_blank(verified->stdout_bytes)) return std::unexpected(InstallFailure{"reason=no-version", Stage::verify});
  return {};
}

GuardedOutcome install_guarded(Installer& installer, InstallPlan plan, const PreCheck& present, const LogSink& sink) {
  // The lock must come before the presence check. Checked the other way round, two callers could
  // both see the program missing and install it one after the other.
  std::lock_guard lock(installer.install_lock);
  if (present()) return AlreadyPresent{};
  sink(fmt::format("[vantory] INFO provider.install_start provider={}", installer.provider));
  const auto started = std::chrono::steady_clock::now();
  auto done = run_install_plan(plan);
  if (done) {
    sink(fmt::format("[vantory] INFO provider.install_done provider={} dur_ms={}", installer.provider,
                     ms_since(started)));
    return Installed{};
  }
  // `bare` returns a view into the failure's code, so this line has to be formatted before the
  // failure is moved out below.
  sink(fmt::format("[vantory] WARN provider.install_failed provider={} code={} stage={} dur_ms={}",
                   installer.provider, bare(done.error().code), spelling(done.error().stage), ms_since(started)));
  return std::move(done.error());
}

// The plan is prepared before the lock is taken, which costs little as nothing starts yet. The
// check captures by reference; that holds because install_guarded calls it before returning.
GuardedOutcome install_if_missing(Installer& installer, const std::filesystem::path& home,
                                  std::optional<std::string_view> path_env, const LogSink& sink) {
  return install_guarded(
      installer, run_install_script(installer, home),
      [&] { return provider_cli::binary_present(installer.binary, path_env, home); }, sink);
}

void spawn_local_claude_install(const std::filesystem::path& home) {
  InstallPlan plan = run_install_script(*installer_for("claude"), home);
  const auto started = std::chrono::steady_clock::now();
  auto done = run_install_plan(plan);
  if (done) {
    applog::info("local claude install finished", fmt::format("dur_ms={}", ms_since(started)));
    return;
  }
  // The code keeps its prefix here, giving for example "stage=download code=22", so `bare` is not
  // applied.
  applog::warn("local_claude.install_failed", fmt::format("stage={} {} dur_ms={}", spelling(done.error().stage),
                                                          done.error().code, ms_since(started)));
}

// The plan is the caller's, but the lock is that of the shared "muse" record, so this run and a
// provider command for Muse exclude each other.
void start_muse_install_if_used(InstallPlan plan, const LogSink& sink) {
  (void)install_guarded(*installer_for("muse"), std::move(plan), [] { return false; }, sink);
}

}  // namespace local_claude
