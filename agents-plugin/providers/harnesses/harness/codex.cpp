/*
 * Turns a permission mode, model and effort into what Codex is told, and answers the questions
 * callers ask of a harness. The posture table is the shared source: launch, the live payload, the
 * relaunch test, the MCP arguments and the sandbox probe look a mode up through posture_of, so a
 * session started in a mode and one switched to it get their settings from one row. The probe asks
 * a host for its Codex version first, since that text is half of the cache key, and runs the
 * sandbox only when no verdict is kept. Credential checks come down to one test for auth.json.
 */
#include "agents-plugin/providers/harnesses/harness/codex.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/providers/shared/provider_env/env_lookup.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace harness::codex {

namespace {

// The ids are matched as plain text elsewhere: default_model returns "sol" and default_effort_for
// singles out "luna", so a renamed row needs those two changed with it.
constexpr std::array<ModelRow, 4> kModels{{
    {"sol", "Sol", "Latest workhorse for coding and everyday work"},
    {"luna", "Luna", "Fast and affordable for easier tasks"},
    {"astra", "Astra", "Frontier intelligence for the most demanding work"},
    {"terra", "Terra", "Balanced model for straightforward work"},
}};

// These ids are also the list of efforts that launch accepts; an effort missing here is replaced
// by the model's default.
constexpr std::array<EffortRow, 6> kEfforts{{
    {"low", "Low", "Fast"},
    {"medium", "Medium", "Balanced"},
    {"high", "High", "More thorough"},
    {"xhigh", "Extra high", "Slower, very thorough"},
    {"max", "Max", "Slower, exhaustive"},
    {"ultra", "Ultra", "Slowest, exhaustive"},
}};

// The first row must stay "ask", since posture_of falls back to it by position. "autonomous" has
// the same sandbox as "ask" but does not ask, has network access and takes the extra writable
// roots.
constexpr std::array<CodexPosture, 4> kPostures{{
    {std::nullopt, "ask", "on-request", "workspace-write", "workspaceWrite", false, false},
    {"auto_review", "autoReview", "on-request", "workspace-write", "workspaceWrite", false, false},
    {std::nullopt, "fullAccess", "never", "danger-full-access", "dangerFullAccess", true, false},
    {std::nullopt, "autonomous", "never", "workspace-write", "workspaceWrite", true, true},
}};

// The match is exact and case-sensitive, so "" and "High" both count as no choice.
bool explicit_effort(std::string_view effort) {
  for (const EffortRow& row : kEfforts) {
    if (row.id == effort) return true;
  }
  return false;
}

// <home>/auth.json exists and is a regular file (links followed).
bool auth_file_in(const std::filesystem::path& home) {
  // With an error code the check does not throw: a missing file or a folder that cannot be read
  // comes out as false.
  std::error_code ec;
  return std::filesystem::is_regular_file(home / "auth.json", ec);
}

// Bounded, since a wedged git must not hold a permission change.
constexpr std::chrono::seconds kGitDeadline{10};

// In a linked worktree the common directory lies outside the clone, so a sandbox limited to the
// clone could not write commits there. Any failure gives none, and the caller then goes on without
// this root.
std::optional<std::string> local_git_common_dir(const std::filesystem::path& clone) {
  spawn_gate::Command git = spawn_gate::command("git");
  // Without the absolute format git may answer with a relative path such as ".git", which means
  // nothing once it is taken out of this folder.
  git.args({"-C", clone.string(), "rev-parse", "--path-format=absolute", "--git-common-dir"});
  subprocess::CaptureBudget budget;
  budget.timeout = kGitDeadline;
  auto ran = subprocess::capture_until(git, std::nullopt, budget);
  // A cut-off path would name some other directory, and the path ends up in JSON text, which has
  // to be UTF-8.
  if (!ran || !ran->status.success() || ran->stdout_truncated || !kit::valid_utf8(ran->stdout_bytes)) {
    return std::nullopt;
  }
  const std::string_view dir = kit::trim_white_space(ran->stdout_bytes);
  if (dir.empty()) return std::nullopt;
  return std::string(dir);
}

// The ids in the third column must match those of kPostures. A mode listed here with no row there
// would be shown under its own label but run with the posture of "ask".
constexpr std::array<ModeRow, 4> kModes{{
    {"1", std::nullopt, "ask", "Ask for approval",
     "Read and edit workspace files and run commands, with approval required for internet access or edits "
     "outside the workspace",
     false, false, false},
    {"2", std::nullopt, "autoReview", "Approve for me", "Only ask for actions detected as potentially unsafe", false,
     false, false},
    {"3", std::nullopt, "fullAccess", "Full Access",
     "Use with caution: Codex can edit files outside this workspace and access the internet without approval", false,
     true, false},
    {"4", std::nullopt, "autonomous", "Autonomous", "Edits this clone and uses the network without asking. Sandboxed.",
     false, false, false},
}};

}  // namespace

// The row lives in a constant table, so the reference stays valid for the whole run and callers
// may keep it.
const CodexPosture& posture_of(std::string_view mode) {
  for (const CodexPosture& row : kPostures) {
    if (row.id == mode) return row;
  }
  return kPostures[0];
}

std::span<const CodexPosture> postures() { return kPostures; }

CredentialEnv credential_env() {
  CredentialEnv env;
  // Whatever is not HOME goes to codex_home, so this holds only while the list has these two
  // names.
  for (provider_env::EnvHit& hit : provider_env::set_env_vars({"CODEX_HOME", "HOME"}))
    (hit.name == "HOME" ? env.home : env.codex_home) = std::move(hit.value);
  return env;
}

std::optional<std::filesystem::path> codex_home(const CredentialEnv& env) {
  // An empty CODEX_HOME counts as unset: with CODEX_HOME="" and HOME="/home/u" the answer is
  // /home/u/.codex.
  if (env.codex_home && !env.codex_home->empty()) return std::filesystem::path(*env.codex_home);
  if (env.home) return std::filesystem::path(*env.home) / ".codex";
  return std::nullopt;
}

// Asks the same question as local_git_common_dir. The clone path is quoted because a shell reads
// this line, while the local run passes its arguments directly.
std::string git_common_dir_command(std::string_view clone) {
  return fmt::format("git -C {} rev-parse --path-format=absolute --git-common-dir", transport::shell_quote(clone));
}

// Lines before the marker, such as a login banner, are passed over, and the first marker line
// decides. "hello\nVANTORY_CODEX_SANDBOX_EXIT=0\n" gives Ok, and the same with 127 gives
// Unavailable.
SandboxVerdict sandbox_verdict(std::string_view output) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t nl = output.find('\n', start);
    // A last line with no newline still counts; start then moves past the end and the loop stops.
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = output.substr(start, nl - start);
    start = nl + 1;
    // The one-character substr is empty when the line is the bare marker, so that line is skipped
    // and the substr below stays in range.
    if (!line.starts_with(kSandboxMarker) || line.substr(kSandboxMarker.size()).substr(0, 1) != "=") continue;
    return kit::trim_white_space(line.substr(kSandboxMarker.size() + 1)) == "0" ? SandboxVerdict::Ok
                                                                                : SandboxVerdict::Unavailable;
  }
  return SandboxVerdict::Unknown;
}

namespace {

std::string_view verdict_word(SandboxVerdict v) {
  switch (v) {
    case SandboxVerdict::Ok:
      return "ok";
    case SandboxVerdict::Unavailable:
      return "unavailable";
    case SandboxVerdict::Unknown:
      return "unknown";
  }
  return "unknown";
}

// Kept and fresh verdicts both pass through here, so the log line does not tell whether the
// sandbox was run this time.
void log_probe(std::string_view host_id, std::string_view version, SandboxVerdict verdict) {
  applog::info("codex.sandbox_probe",
               fmt::format("host_id={} version={} verdict={}", host_id, version, verdict_word(verdict)));
}

// The first line of `{path} --version` there, trimmed; "unknown" when the run
// fails or prints nothing.
std::string host_codex_version(const transport::Transport& host, std::string_view quoted_path) {
  auto out = host::run_remote_shell_within(host, fmt::format("{} --version", quoted_path), kSandboxProbeDeadline);
  if (!out) return "unknown";
  std::string_view first = *out;
  // With no newline, find gives npos and the whole text is kept.
  first = first.substr(0, first.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  first = kit::trim_white_space(first);
  return first.empty() ? std::string("unknown") : std::string(first);
}

}  // namespace

// The version is read on every call that needs a sandbox, even when a verdict is kept, so an
// updated Codex is probed anew. The mode is not part of the key: a verdict found for "autonomous"
// also answers "ask".
std::optional<std::string> sandbox_probe(const transport::Transport& host, std::string_view host_id,
                                         std::string_view codex_path, std::string_view mode, SandboxCache& cache) {
  if (posture_of(mode).id == "fullAccess") return std::nullopt;  // no sandbox to prove
  const std::string quoted = transport::shell_quote(codex_path);
  const std::string version = host_codex_version(host, quoted);
  // Two questions in one value: an empty optional means never proven, while a held false is a
  // proven failure and must still be reported.
  if (const std::optional<bool> known = cache.find(host_id, version)) {
    log_probe(host_id, version, *known ? SandboxVerdict::Ok : SandboxVerdict::Unavailable);
    if (*known) return std::nullopt;
    return std::string(kSandboxUnavailable);
  }
  // The semicolon matters: with && a failing sandbox would print no marker and read as Unknown. As
  // written, a missing program prints the marker with 127, which is a proven failure.
  auto out = host::run_remote_shell_within(host, fmt::format("{} sandbox -- true; echo \"{}=$?\"", quoted, kSandboxMarker),
                                           kSandboxProbeDeadline);
  const SandboxVerdict verdict = out ? sandbox_verdict(*out) : SandboxVerdict::Unknown;
  log_probe(host_id, version, verdict);
  switch (verdict) {
    case SandboxVerdict::Ok:
      cache.store(host_id, version, true);
      return std::nullopt;
    case SandboxVerdict::Unavailable:
      cache.store(host_id, version, false);
      return std::string(kSandboxUnavailable);
    case SandboxVerdict::Unknown:
      return std::nullopt;
  }
  return std::nullopt;
}

workspace::AgentKind CodexHarness::kind() const { return workspace::AgentKind::codex; }
std::string_view CodexHarness::name() const { return "codex"; }
std::string_view CodexHarness::display_name() const { return "Codex"; }
std::string_view CodexHarness::binary() const { return "codex"; }
std::span<const ModelRow> CodexHarness::models() const { return kModels; }
std::string_view CodexHarness::default_model() const { return "sol"; }
std::span<const EffortRow> CodexHarness::efforts() const { return kEfforts; }
// Both answers must be ids in kEfforts; a model not known here gets "high".
std::string_view CodexHarness::default_effort_for(std::string_view model) const {
  return model == "luna" ? "max" : "high";
}
// A difference in either half of the pair is enough for Live.
EffortApply CodexHarness::effort_apply(std::pair<std::string_view, std::string_view> from,
                                       std::pair<std::string_view, std::string_view> to) const {
  return from == to ? EffortApply::Unchanged : EffortApply::Live;
}
bool CodexHarness::direct_model_switch() const { return false; }
std::span<const ModeRow> CodexHarness::permission_modes() const { return kModes; }
std::string_view CodexHarness::default_permission_mode() const { return "autonomous"; }
std::string_view CodexHarness::fallback_permission_mode() const { return "ask"; }

// Only crossing the line between asking and never asking needs a relaunch. "ask" to "autoReview"
// does not, nor does "fullAccess" to "autonomous", though their sandboxes differ; "ask" to
// "autonomous" does. mcp_registration makes the same split when it builds process arguments, which
// a running process cannot take again, so the two tests must change together.
bool CodexHarness::permission_relaunch_needed(std::string_view from, std::string_view to) const {
  return (posture_of(from).approval_policy == "never") != (posture_of(to).approval_policy == "never");
}
bool CodexHarness::posture_change_waits_for_turn(std::string_view from, std::string_view to) const {
  return permission_relaunch_needed(from, to);
}
// The ids are listed by hand, so a new mode falls back to "ask" after a restart until it is added
// here.
std::string CodexHarness::permission_surviving_restart(std::string_view mode) const {
  if (mode == "autoReview" || mode == "fullAccess" || mode == "autonomous") return std::string(mode);
  return "ask";
}

// For "ask" this gives
// {"approvalPolicy":"on-request","sandboxPolicy":{"type":"workspaceWrite","networkAccess":false}}.
// The roots are ignored unless the posture takes them, so a caller may pass the result of
// permission_live_roots for any mode.
std::string CodexHarness::permission_live_payload(std::string_view mode, std::span<const std::string> roots) const {
  const CodexPosture& row = posture_of(mode);
  boost::json::object sandbox;
  sandbox["type"] = row.sandbox_type;
  if (row.clone_roots) {
    boost::json::array list;
    for (const std::string& root : roots) list.emplace_back(root);
    sandbox["writableRoots"] = std::move(list);
  }
  // Full access has no network field to set: its sandbox object is just
  // {"type":"dangerFullAccess"}, even though its row says true.
  if (row.sandbox_type == "workspaceWrite") sandbox["networkAccess"] = row.network_access;
  boost::json::object payload;
  payload["approvalPolicy"] = row.approval_policy;
  payload["sandboxPolicy"] = std::move(sandbox);
  if (row.reviewer) payload["approvalsReviewer"] = *row.reviewer;
  return boost::json::serialize(payload);
}

// The local case starts git and can block until kGitDeadline, but only for a posture with clone
// roots.
std::vector<std::string> CodexHarness::permission_live_roots(std::string_view mode, const std::filesystem::path& clone,
                                                             std::optional<transport::PathStyle> host) const {
  if (!posture_of(mode).clone_roots) return {};
  const std::string base = clone.string();
  // Nothing is run for a remote clone, so its git directory is not in this list;
  // git_common_dir_command is the line that asks the host for it. The paths are joined in the
  // host's style, which may differ from this machine's.
  if (host) {
    return {transport::remote_path_join(*host, base, {".agents"}), transport::remote_path_join(*host, base, {".codex"})};
  }
  std::vector<std::string> roots;
  if (std::optional<std::string> git_dir = local_git_common_dir(clone)) roots.push_back(std::move(*git_dir));
  roots.push_back((clone / ".agents").string());
  roots.push_back((clone / ".codex").string());
  return roots;
}

bool CodexHarness::permission_checks_default() const { return false; }

// The arguments are the same for every mode; the posture travels in the wire fields instead. The
// sandbox takes the command-line spelling here, while the live payload takes the JSON one.
LaunchCommand CodexHarness::launch(const LaunchInput& input) const {
  const CodexPosture& row = posture_of(input.permission_mode);
  protocol::CodexWireSpawn wire;
  wire.approval_policy = std::string(row.approval_policy);
  wire.sandbox = std::string(row.sandbox_mode);
  wire.network_access = row.network_access;
  if (row.reviewer) wire.approvals_reviewer = std::string(*row.reviewer);
  wire.house_rules = house_rules(input);
  // An unknown or empty effort is replaced rather than passed on: model "luna" with "" starts at
  // "max", and "sol" with "turbo" at "high".
  wire.effort = std::string(explicit_effort(input.effort) ? std::string_view(input.effort)
                                                          : default_effort_for(input.model));
  return {.argv = {"codex", "app-server"}, .env = {}, .wire = std::move(wire)};
}

// Each "-c" is followed by one key=value override, and the inner quotes make the value a TOML
// string. The token itself stays out of the arguments, which other processes may list; only the
// name of its environment variable is given.
McpRegistration CodexHarness::mcp_registration(const McpServer& server, std::string_view mode) const {
  McpOverrides out;
  out.args = {"-c", fmt::format("mcp_servers.{}.url=\"{}\"", server.name, server.url), "-c",
              fmt::format("mcp_servers.{}.bearer_token_env_var=\"{}\"", server.name, server.token_env)};
  // Under "never" no approval prompt is raised that the user could answer, so the server's tools
  // are approved up front.
  if (posture_of(mode).approval_policy == "never") {
    out.args.push_back("-c");
    out.args.push_back(fmt::format("mcp_servers.{}.default_tools_approval_mode=\"approve\"", server.name));
  }
  return out;
}

// Looks only in the folder it is given and ignores the environment, unlike credential_present.
Credential CodexHarness::credential_in_home(const std::filesystem::path& home) const {
  return auth_file_in(home) ? Credential::yes : Credential::no;
}

// The environment and the disk are read on each call, so a login or logout shows at the next one.
// With no home to look in, the answer is false.
bool CodexHarness::credential_present() const {
  const std::optional<std::filesystem::path> home = codex_home(credential_env());
  return home && auth_file_in(*home);
}

std::string_view CodexHarness::bare_config_dir() const { return "bare-codex"; }
std::string_view CodexHarness::config_dir_env() const { return "CODEX_HOME"; }
bool CodexHarness::gui_only() const { return true; }
std::optional<std::string_view> CodexHarness::wire_kind() const { return "codexAppServer"; }
bool CodexHarness::login_gate() const { return true; }
bool CodexHarness::resume_in_argv() const { return false; }
bool CodexHarness::supports_browser_relay() const { return false; }
std::string_view CodexHarness::switch_effort() const { return "high"; }
std::string_view CodexHarness::daemon_too_old_code() const { return "harnessDaemonTooOld"; }
bool CodexHarness::reasserts_model() const { return false; }

InstallFacts CodexHarness::install_facts() const {
  return {
      .name = "codex",
      .display_name = "Codex",
      .release_source = kCodexReleaseSource,
      .install_script_url = kCodexInstallScript,
      .install_shell = "sh",
      .update_command = "codex update",
      .autoupdate_switch = std::nullopt,
      .pinned_install = false,
  };
}

// The first call builds the object, and C++ makes that safe when several threads arrive together.
// CodexHarness adds no fields of its own, so sharing one instance shares no state of this class.
const Harness& instance() {
  // never destroyed: threads the exit does not join may still ask it
  static const auto& harness = *new CodexHarness;
  return harness;
}

}  // namespace harness::codex
