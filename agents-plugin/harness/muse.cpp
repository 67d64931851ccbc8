/*
 * Supplies Muse's answers to the harness interface from constant tables of models, efforts and
 * permission modes, with short rules that refer to their rows by id. The tables have static
 * storage, so the spans handed out stay valid after the call. Callers reach all of this through
 * instance(), which returns one shared constant object.
 */
#include "agents-plugin/harness/muse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "agents-plugin/harness/browser_mcp.hpp"

namespace harness::muse {

namespace {

constexpr std::string_view kNotice = "Your content may be used for product improvement";

// The last two rows share a display name, so the extra "Full" is what tells them apart; the first
// two rows leave that member at its default.
constexpr std::array<ModelRow, 3> kModels{{
    {"muse-spark-1.3", "Muse Spark 1.3", kNotice},
    {"muse-wonder-1.0", "Muse Wonder 1.0", kNotice},
    {"muse-wonder-full-1.0", "Muse Wonder 1.0", kNotice, "Full"},
}};

// default_effort_for names "high" and "max" as plain text, so renaming either id here needs the
// same change there.
constexpr std::array<EffortRow, 6> kEfforts{{
    {"minimal", "Minimal", "Fastest, least thorough"},
    {"low", "Low", "Fast"},
    {"medium", "Medium", "Balanced"},
    {"high", "High", "More thorough"},
    {"xhigh", "Extra high", "Slower, very thorough"},
    {"max", "Max", "Slowest, most thorough"},
}};

// The ids "unrestricted" and "askMe" are repeated as text in the default, fallback and restart
// methods below, and nothing ties them to these rows at compile time.
constexpr std::array<ModeRow, 4> kModes{{
    {"1", std::nullopt, "readOnly", "Read only", "Reads files only", true, false, false},
    {"2", std::nullopt, "askMe", "Ask me",
     "Edits workspace files; asks before protected writes, new network targets and other restricted actions", false,
     false, false},
    {"3", std::nullopt, "auto", "Auto", "Same access as Ask me; an AI reviewer decides eligible requests", false,
     false, false},
    {"4", std::nullopt, "unrestricted", "Unrestricted", "No sandbox and no approval prompts", true, true, false},
}};

}  // namespace

workspace::AgentKind MuseHarness::kind() const { return workspace::AgentKind::muse; }
std::string_view MuseHarness::name() const { return "muse"; }
std::string_view MuseHarness::display_name() const { return "Muse"; }
std::string_view MuseHarness::binary() const { return "muse"; }
std::span<const ModelRow> MuseHarness::models() const { return kModels; }
// Has to match the id of a row in kModels; it is the first one.
std::string_view MuseHarness::default_model() const { return "muse-spark-1.3"; }
std::span<const EffortRow> MuseHarness::efforts() const { return kEfforts; }
std::string_view MuseHarness::default_effort_for(std::string_view model) const {
  // The prefix ends in a hyphen and covers both Wonder rows: "muse-wonder-1.0" and
  // "muse-wonder-full-1.0" give "high". Everything else gives "max", which includes
  // "muse-spark-1.3", an empty text and an id without a row.
  return model.starts_with("muse-wonder-") ? "high" : "max";
}

// Placeholder rule bodies: the mode mapping lands with the Muse launch.
EffortApply MuseHarness::effort_apply(std::pair<std::string_view, std::string_view> from,
                                      std::pair<std::string_view, std::string_view> to) const {
  return from == to ? EffortApply::Unchanged : EffortApply::Live;
}
bool MuseHarness::permission_relaunch_needed(std::string_view, std::string_view) const { return false; }
std::string MuseHarness::permission_wire_mode(std::string_view mode) const { return std::string(mode); }
std::string MuseHarness::permission_live_payload(std::string_view mode, std::span<const std::string>) const {
  return std::string(mode);
}
LaunchCommand MuseHarness::launch(const LaunchInput&) const {
  return {.argv = {"muse", "serve", "--trust-workspace"}, .env = {}, .wire = protocol::MuseMsp{}};
}
bool MuseHarness::credential_present() const { return false; }

bool MuseHarness::direct_model_switch() const { return false; }
std::span<const ModeRow> MuseHarness::permission_modes() const { return kModes; }
std::string_view MuseHarness::default_permission_mode() const { return "unrestricted"; }
std::string_view MuseHarness::fallback_permission_mode() const { return "askMe"; }
bool MuseHarness::posture_change_waits_for_turn(std::string_view, std::string_view) const { return true; }
std::string MuseHarness::permission_surviving_restart(std::string_view mode) const {
  // Compares with row ids, not labels: "auto" is kept, while the label "Auto", an id from another
  // harness such as "plan", and an empty text become "askMe". "unrestricted" is a row, so it also
  // survives a restart.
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
std::string_view MuseHarness::switch_effort() const { return "default"; }
std::string_view MuseHarness::daemon_too_old_code() const { return "museDaemonTooOld"; }
std::string MuseHarness::daemon_too_old_log(std::string_view agent, std::string_view host) const {
  return fmt::format("[vantory] WARN gui.muse_daemon_too_old agent={} host={}", agent, host);
}
bool MuseHarness::reasserts_model() const { return true; }

// Designated initializers must follow the order in which InstallFacts declares its members, so a
// new entry goes in at its declared place. The two nullopt entries state that Muse has no update
// command and no autoupdate switch to offer.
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

// The object is built on the first call, and the language makes that first call safe from several
// threads at once. It is shared and const, so callers keep the reference and never delete it.
const Harness& instance() {
  static const MuseHarness harness;
  return harness;
}

}  // namespace harness::muse
