/*
 * Describes Muse to the rest of the program: its models, efforts and permission modes, and the
 * command and session settings built from them. Permission questions are answered from kPostures,
 * effort questions through resolve_muse_effort, and both replace an unknown text with a fallback
 * instead of failing. launch brings the two together, putting the sandbox choice on the command
 * line and the model, effort, approval and profile into the message for the session start.
 */
#include "agents-plugin/providers/harnesses/harness/muse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "agents-plugin/providers/harnesses/harness/browser_mcp.hpp"
#include "agents-plugin/providers/muse/muse_login/credential.hpp"

namespace harness::muse {

namespace {

constexpr std::string_view kNotice = "Your content may be used for product improvement";

// The last two rows share a display name and are told apart by the fourth value, "Full", which the
// other rows leave out.
constexpr std::array<ModelRow, 3> kModels{{
    {"muse-spark-1.3", "Muse Spark 1.3", kNotice},
    {"muse-wonder-1.0", "Muse Wonder 1.0", kNotice},
    {"muse-wonder-full-1.0", "Muse Wonder 1.0", kNotice, "Full"},
}};

// The defaults named in default_effort_for, "high" and "max", must stay in this list, since
// resolve_muse_effort returns them without looking them up.
constexpr std::array<EffortRow, 6> kEfforts{{
    {"minimal", "Minimal", "Fastest, least thorough"},
    {"low", "Low", "Fast"},
    {"medium", "Medium", "Balanced"},
    {"high", "High", "More thorough"},
    {"xhigh", "Extra high", "Slower, very thorough"},
    {"max", "Max", "Slowest, most thorough"},
}};

// The mode ids have to agree with kPostures. A mode added only here would survive a restart and
// then be launched as "askMe".
constexpr std::array<ModeRow, 4> kModes{{
    {"1", std::nullopt, "readOnly", "Read only", "Reads files only", true, false, false},
    {"2", std::nullopt, "askMe", "Ask me",
     "Edits workspace files; asks before protected writes, new network targets and other restricted actions", false,
     false, false},
    {"3", std::nullopt, "auto", "Auto", "Same access as Ask me; an AI reviewer decides eligible requests", false,
     false, false},
    {"4", std::nullopt, "unrestricted", "Unrestricted", "No sandbox and no approval prompts", true, true, false},
}};

// How a mode maps onto Muse's vocabulary. A text that is no Muse mode is
// taken as "askMe" by every rule.
struct Posture {
  std::string_view mode;
  std::string_view profile;
  std::string_view launch_approval;  // approvalMode of the session start
  std::string_view live_approval;    // what a running session is switched to
  bool disable_sandbox;              // "--disable-sandbox" on the command line
  bool relaunch;                     // entering or leaving it needs a new process
};

// "askMe" must stay second, because posture falls back to index 1. "askMe" and "auto" start with
// the same approval and differ there by profile; in a running session they differ by the live
// approval.
constexpr std::array<Posture, 4> kPostures{{
    {"readOnly", ":read-only", "onRequest", "promptUnmatched", false, true},
    {"askMe", ":ask-me", "onRequest", "promptUnmatched", false, false},
    {"auto", ":auto-review", "onRequest", "onRequest", false, false},
    {"unrestricted", ":unrestricted", "allowAll", "allowAll", true, true},
}};

// Leaves the unlisted case to the caller: profile_for_mode passes it on as none, posture replaces
// it. The pointer leads into a constant table and stays valid.
const Posture* listed_posture(std::string_view mode) {
  for (const Posture& p : kPostures)
    if (p.mode == mode) return &p;
  return nullptr;
}

const Posture& posture(std::string_view mode) {
  const Posture* p = listed_posture(mode);
  return p != nullptr ? *p : kPostures[1];
}

}  // namespace

std::vector<std::string> muse_serve_base_args() { return {"muse", "serve", "--trust-workspace"}; }

std::vector<std::string> version_argv() { return {"muse", "--version"}; }
EnvPairs version_env() { return {{"MUSE_NO_AUTO_UPDATE", "1"}}; }

// Does not fall back as posture does: "plan" gives none here, while launch would send ":ask-me"
// for it.
std::optional<std::string_view> profile_for_mode(std::string_view mode) {
  const Posture* p = listed_posture(mode);
  if (p == nullptr) return std::nullopt;
  return p->profile;
}

// Any other name passes through unchecked. The result may point at the caller's own text, so it
// must not be kept longer than that; launch copies it at once.
std::string_view normalised_model(std::string_view model) {
  return model == "muse-spark-1.3-contributor" ? std::string_view("muse-spark-1.3") : model;
}

// Returns the table's id and not the argument, so the view stays valid after the caller's text is
// gone. "default" is not in the table and becomes "high" for "muse-wonder-1.0" and "max" for
// "muse-spark-1.3".
std::string_view resolve_muse_effort(std::string_view model, std::string_view effort) {
  for (const EffortRow& row : kEfforts)
    if (row.id == effort) return row.id;
  return instance().default_effort_for(model);
}

workspace::AgentKind MuseHarness::kind() const { return workspace::AgentKind::muse; }
std::string_view MuseHarness::name() const { return "muse"; }
std::string_view MuseHarness::display_name() const { return "Muse"; }
std::string_view MuseHarness::binary() const { return "muse"; }
std::span<const ModelRow> MuseHarness::models() const { return kModels; }
std::string_view MuseHarness::default_model() const { return "muse-spark-1.3"; }
std::span<const EffortRow> MuseHarness::efforts() const { return kEfforts; }
// The prefix covers both wonder models; any other name, an empty or unknown one included, gets
// "max".
std::string_view MuseHarness::default_effort_for(std::string_view model) const {
  return model.starts_with("muse-wonder-") ? "high" : "max";
}

// Each pair holds the model and then the effort. From ("muse-spark-1.3", "default") to
// ("muse-spark-1.3", "max") both sides resolve to "max", so the answer is Unchanged.
EffortApply MuseHarness::effort_apply(std::pair<std::string_view, std::string_view> from,
                                      std::pair<std::string_view, std::string_view> to) const {
  // A new model counts as a change even when the effort stays the same.
  if (from.first != to.first) return EffortApply::Live;
  // Muse switches effort in the running session; only a different resolved
  // effort is a change ("default" and the model's default are the same).
  return resolve_muse_effort(from.first, from.second) == resolve_muse_effort(to.first, to.second)
             ? EffortApply::Unchanged
             : EffortApply::Live;
}
bool MuseHarness::permission_relaunch_needed(std::string_view from, std::string_view to) const {
  const Posture& a = posture(from);
  const Posture& b = posture(to);
  // The resolved modes are compared, so an unlisted text and "askMe" count as equal. "askMe" to
  // "auto" needs no relaunch; "auto" to "unrestricted" does, and so does the way back.
  return a.mode != b.mode && (a.relaunch || b.relaunch);
}
std::string MuseHarness::permission_wire_mode(std::string_view mode) const {
  return std::string(posture(mode).live_approval);
}
std::string MuseHarness::permission_live_payload(std::string_view mode, std::span<const std::string>) const {
  return std::string(posture(mode).live_approval);
}
LaunchCommand MuseHarness::launch(const LaunchInput& input) const {
  const Posture& p = posture(input.permission_mode);
  LaunchCommand out;
  out.argv = muse_serve_base_args();
  // Only "unrestricted" sets this. A running process cannot change its command line, so that
  // posture must also keep relaunch set.
  if (p.disable_sandbox) out.argv.emplace_back("--disable-sandbox");
  out.env = {{"MUSE_EXPERIMENTAL_LOCAL_SESSION_MESSAGING", "1"}, {"MUSE_EXPERIMENTAL_EXTERNAL_AGENT_INGRESS", "on"}};
  protocol::MuseMsp wire;
  wire.model_id = std::string(normalised_model(input.model));
  // Resolved from the model name as given, which agrees with the normalised one:
  // "muse-spark-1.3-contributor" and "muse-spark-1.3" both default to "max".
  wire.reasoning_effort = std::string(resolve_muse_effort(input.model, input.effort));
  // The value for a session start, not the live one: "askMe" starts with "onRequest" but is
  // switched to with "promptUnmatched".
  wire.approval_mode = std::string(p.launch_approval);
  wire.permission_profile = std::string(p.profile);
  wire.house_rules = house_rules(input);
  out.wire = std::move(wire);
  return out;
}
bool MuseHarness::credential_present() const { return muse_login::authed_here(); }

bool MuseHarness::direct_model_switch() const { return false; }
std::span<const ModeRow> MuseHarness::permission_modes() const { return kModes; }
std::string_view MuseHarness::default_permission_mode() const { return "unrestricted"; }
// Differs from the default on purpose of the rules above: a text that is not a listed mode leads
// to "askMe", not to the wider "unrestricted".
std::string_view MuseHarness::fallback_permission_mode() const { return "askMe"; }
bool MuseHarness::posture_change_waits_for_turn(std::string_view, std::string_view) const { return true; }
// Every listed mode is kept, "unrestricted" among them; anything else, such as "bypassPermissions"
// or an empty text, becomes "askMe".
std::string MuseHarness::permission_surviving_restart(std::string_view mode) const {
  if (std::any_of(kModes.begin(), kModes.end(), [&](const ModeRow& row) { return row.id == mode; }))
    return std::string(mode);
  return "askMe";
}
bool MuseHarness::permission_checks_default() const { return false; }
McpRegistration MuseHarness::mcp_registration(const McpServer& server, std::string_view) const {
  return McpDocument{browser_mcp_document(server)};
}
std::string_view MuseHarness::bare_config_dir() const { return "bare-claude"; }
std::string_view MuseHarness::config_dir_env() const { return "CLAUDE_CONFIG_DIR"; }
bool MuseHarness::gui_only() const { return true; }
std::optional<std::string_view> MuseHarness::wire_kind() const { return "museMsp"; }
bool MuseHarness::login_gate() const { return true; }
bool MuseHarness::resume_in_argv() const { return false; }
bool MuseHarness::supports_browser_relay() const { return false; }
// Not an id in kEfforts, so resolve_muse_effort turns it into the default of whichever model is in
// use.
std::string_view MuseHarness::switch_effort() const { return "default"; }
std::string_view MuseHarness::daemon_too_old_code() const { return "museDaemonTooOld"; }
std::string MuseHarness::daemon_too_old_log(std::string_view agent, std::string_view host) const {
  return fmt::format("[vantory] WARN gui.muse_daemon_too_old agent={} host={}", agent, host);
}
bool MuseHarness::reasserts_model() const { return true; }

InstallFacts MuseHarness::install_facts() const {
  return {
      .name = "muse",
      .display_name = "Muse",
      .release_source = kMuseReleaseSource,
      .install_script_url = kMuseInstallScript,
      .install_shell = "bash",
      .update_command = std::nullopt,
      .autoupdate_switch = std::nullopt,
      .pinned_install = false,
  };
}

// Built on the first call, with concurrent callers waiting, so resolve_muse_effort can use it
// without any set-up beforehand.
const Harness& instance() {
  // never destroyed: threads the exit does not join may still ask it
  static const auto& harness = *new MuseHarness;
  return harness;
}

}  // namespace harness::muse
