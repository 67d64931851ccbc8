/*
 * Answers, for the `claude` program, the questions that the Harness interface asks: which models,
 * efforts and modes to offer, how to start the child, and whether a changed setting needs a new
 * one. Most answers are constants or static tables. The verdicts first parse the texts with the
 * workspace helpers, so texts that parse alike are treated alike. launch takes the base command
 * line and environment from workspace, fills in the house rules, then appends start flags for GUI
 * sessions. The class has no fields, and callers share the one object that instance() hands out.
 */
#include "agents-plugin/providers/harnesses/harness/claude.hpp"

#include <algorithm>
#include <array>

#include "agents-plugin/providers/harnesses/harness/browser_mcp.hpp"
#include "agents-plugin/workspace_store/workspace/option_names.hpp"

namespace harness {

namespace claude {

namespace {

// The tables have static storage, so the spans that the getters return stay valid. The first
// column must keep the id "opus", which default_model returns.
constexpr std::array<ModelRow, 3> kModels{{
    {"fable", "Fable", "Most capable"},
    {"opus", "Opus", "Strong, cheaper"},
    {"sonnet", "Sonnet", "Fastest, cheapest"},
}};

// "default" is deliberately absent from the rows: switch_effort returns it, and effort_apply
// counts it as naming no level.
constexpr std::array<EffortRow, 5> kEfforts{{
    {"low", "Low", "Fastest, least thorough"},
    {"medium", "Medium", "Balanced"},
    {"high", "High", "More thorough"},
    {"xhigh", "Extra high", "Slower, very thorough"},
    {"max", "Max", "Slowest, most thorough"},
}};

// The third column is the mode text that the other methods parse. "auto" must stay among these,
// since the default and fallback getters both return it.
constexpr std::array<ModeRow, 4> kModes{{
    {"1", "Default", "auto", "Auto", "Claude handles permission decisions", false, false, false},
    {"2", std::nullopt, "default", "Manual", "Always ask before making changes", false, false, false},
    {"3", std::nullopt, "acceptEdits", "Accept edits", "Automatically accept all file edits", false, false, false},
    {std::nullopt, std::nullopt, "bypassPermissions", "Bypass permissions", "", true, true, true},
}};

// Compares the parsed mode, so a text the parser does not know, such as "Bypass", counts as not
// bypass.
bool is_bypass(std::string_view mode) {
  return workspace::permission_mode_from(mode) == workspace::PermissionMode::BypassPermissions;
}

}  // namespace

workspace::AgentKind ClaudeHarness::kind() const { return workspace::AgentKind::claude; }
std::string_view ClaudeHarness::name() const { return "claude"; }
std::string_view ClaudeHarness::display_name() const { return "Claude"; }
std::string_view ClaudeHarness::binary() const { return "claude"; }
std::span<const ModelRow> ClaudeHarness::models() const { return kModels; }
std::string_view ClaudeHarness::default_model() const { return "opus"; }
std::span<const EffortRow> ClaudeHarness::efforts() const { return kEfforts; }

std::string_view ClaudeHarness::default_effort_for(std::string_view model) const {
  // The parser wants the exact id: "Opus" and "claude-opus-4-1" are not read as Opus and so get
  // "high".
  const auto parsed = workspace::claude_model_from(model);
  return parsed == workspace::ClaudeModel::Opus || parsed == workspace::ClaudeModel::Sonnet ? "medium" : "high";
}

// Each pair is (model, effort). The model matters only when neither side names a level.
EffortApply ClaudeHarness::effort_apply(std::pair<std::string_view, std::string_view> from,
                                        std::pair<std::string_view, std::string_view> to) const {
  const auto old_effort = workspace::claude_effort_from(from.second);
  const auto new_effort = workspace::claude_effort_from(to.second);
  const bool old_named = workspace::is_explicit(old_effort);
  const bool new_named = workspace::is_explicit(new_effort);
  // With two named levels the model is ignored: opus/high to sonnet/high is Unchanged, and
  // opus/low to opus/max is Live.
  if (old_named && new_named) return old_effort == new_effort ? EffortApply::Unchanged : EffortApply::Live;
  // Going between a named level and none, as from "high" to "default" or back, takes a new child.
  if (old_named != new_named) return EffortApply::Relaunch;
  // Neither names a level: the child picked its own for the model, so only a
  // different model (as parsed: two unknown texts are the same) needs a new one.
  return workspace::claude_model_from(from.first) == workspace::claude_model_from(to.first) ? EffortApply::Unchanged
                                                                                            : EffortApply::Relaunch;
}

bool ClaudeHarness::direct_model_switch() const { return true; }
std::span<const ModeRow> ClaudeHarness::permission_modes() const { return kModes; }
std::string_view ClaudeHarness::default_permission_mode() const { return "auto"; }
std::string_view ClaudeHarness::fallback_permission_mode() const { return "auto"; }

bool ClaudeHarness::permission_relaunch_needed(std::string_view from, std::string_view to) const {
  // Bypass reaches a GUI child as a start flag, so entering or leaving it needs a new process.
  // "auto" to "plan" gives false, as does bypass to bypass.
  return is_bypass(from) != is_bypass(to);
}

bool ClaudeHarness::posture_change_waits_for_turn(std::string_view, std::string_view) const { return false; }

std::string ClaudeHarness::permission_surviving_restart(std::string_view mode) const {
  // "plan" is kept although it is not a row; the launch flag mode and
  // unknown texts come back as "auto".
  switch (workspace::permission_mode_from(mode)) {
    case workspace::PermissionMode::Auto:
    case workspace::PermissionMode::Default:
    case workspace::PermissionMode::AcceptEdits:
    case workspace::PermissionMode::Plan:
      // The kept modes come back as the caller's own text.
      return std::string(mode);
    case workspace::PermissionMode::BypassPermissions:
    case workspace::PermissionMode::Unknown:
      break;
  }
  return "auto";
}

bool ClaudeHarness::permission_checks_default() const { return true; }

LaunchCommand ClaudeHarness::launch(const LaunchInput& input) const {
  workspace::LaunchParams params{
      .model = input.model,
      .effort = input.effort,
      .permission_mode = input.permission_mode,
      .settings_file = input.settings_file,
      .resume_session_id = input.resume_session_id,
      .continue_latest = input.continue_last,
      .engine_driven = input.stream,
      .chrome = input.chrome,
  };
  LaunchCommand out{
      .argv = workspace::launch_argv(workspace::AgentKind::claude, params),
      .env = workspace::launch_env(workspace::AgentKind::claude, params),
      .wire = protocol::ClaudeStreamJson{},
  };
  // The base line holds an empty prompt after "--append-system-prompt"; the
  // house rules (a few KiB) are moved into its place rather than copied.
  constexpr std::string_view kPromptFlag = "--append-system-prompt";
  // Finds the first argument that equals the flag exactly. The search relies on the base line
  // putting the flag ahead of its empty prompt.
  const auto flag = std::find_if(out.argv.begin(), out.argv.end(),
                                 [&](const std::string& a) { return std::string_view(a) == kPromptFlag; });
  // The second test covers a flag that is the last argument, with no slot after it to fill. This
  // must run before the reserve below, which may reallocate the vector and leave `flag` dangling.
  if (flag != out.argv.end() && flag + 1 != out.argv.end()) flag[1] = house_rules(input);
  // Room for the start flags below and the caller's "--mcp-config" pair.
  out.argv.reserve(out.argv.size() + 4);
  // A terminal line gets neither flag: there the base line already names the stored mode,
  // "bypassPermissions" included, and input.chrome adds nothing here.
  if (input.stream) {
    // Bypass is the one mode given as a start flag; GUI sessions set every
    // other mode through the stream protocol.
    if (is_bypass(input.permission_mode)) out.argv.emplace_back("--dangerously-skip-permissions");
    if (input.chrome) out.argv.emplace_back("--chrome");
  }
  return out;
}

// The mode is ignored, so a mode change leaves the document the same. launch does not add
// "--mcp-config"; the caller appends that pair to the line.
McpRegistration ClaudeHarness::mcp_registration(const McpServer& server, std::string_view) const {
  return McpDocument{browser_mcp_document(server)};
}

std::string_view ClaudeHarness::bare_config_dir() const { return "bare-claude"; }
std::string_view ClaudeHarness::config_dir_env() const { return "CLAUDE_CONFIG_DIR"; }
bool ClaudeHarness::gui_only() const { return false; }
std::optional<std::string_view> ClaudeHarness::wire_kind() const { return std::nullopt; }
bool ClaudeHarness::login_gate() const { return false; }
bool ClaudeHarness::credential_present() const { return true; }
bool ClaudeHarness::resume_in_argv() const { return true; }
bool ClaudeHarness::supports_browser_relay() const { return true; }
// Moving from a named level to this value makes effort_apply answer Relaunch.
std::string_view ClaudeHarness::switch_effort() const { return "default"; }
std::string_view ClaudeHarness::daemon_too_old_code() const { return "harnessDaemonTooOld"; }
bool ClaudeHarness::reasserts_model() const { return true; }

InstallFacts ClaudeHarness::install_facts() const {
  return {
      .name = "claude",
      .display_name = "Claude",
      .release_source = kClaudeReleaseFeed,
      .install_script_url = kClaudeInstallScript,
      .install_shell = "bash",
      .update_command = std::nullopt,
      .autoupdate_switch = AutoupdateSwitch{"DISABLE_AUTOUPDATER", "1"},
      .pinned_install = true,
  };
}

const Harness& instance() {
  // never destroyed: threads the exit does not join may still ask it
  static const auto& harness = *new ClaudeHarness;
  return harness;
}

}  // namespace claude

}  // namespace harness
