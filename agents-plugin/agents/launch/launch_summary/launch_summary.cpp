/*
 * Builds the summary of a started launch from its spawn description and writes it as JSON.
 * `launch_summary` fills the record and leaves the peer fields at their defaults, as they belong
 * to a launch that started nothing. `to_json` writes any record, however it was filled.
 */
#include "agents-plugin/agents/launch/launch_summary/launch_summary.hpp"

#include <string_view>

#include "agents-plugin/base/valid_text/valid_text.hpp"
#include "kit/utf8.hpp"

namespace gui {
namespace {

// A model without an alias still gets a word, so the key is never written with an empty value.
std::string_view ls_model_name(workspace::ClaudeModel model) {
  if (auto known = workspace::alias(model)) return *known;
  return "unknown";
}

std::string_view ls_effort_name(workspace::ClaudeEffort effort) {
  if (auto known = workspace::name(effort)) return *known;
  return "unknown";
}

}  // namespace

std::string LaunchSummary::to_json() const {
  std::string out;
  json::StringSink sink(out);
  ui_state::TextWriter w(sink);
  w.begin_object();
  w.key("cwd");
  // Free text goes through `write_text`, which replaces invalid UTF-8; the fixed model and effort
  // words need no such step.
  ui_state::write_text(w, cwd);
  w.key("resuming");
  w.boolean(resuming);
  w.key("bare");
  w.boolean(bare);
  if (bare_config_dir) {
    w.key("bareConfigDir");
    ui_state::write_text(w, *bare_config_dir);
  }
  if (model) {
    w.key("model");
    w.string(ls_model_name(*model));
  }
  if (effort) {
    w.key("effort");
    w.string(ls_effort_name(*effort));
  }
  w.key("heldByPeer");
  w.boolean(held_by_peer);
  w.key("settling");
  w.boolean(settling);
  w.key("peerTitle");
  if (peer_title) ui_state::write_text(w, *peer_title);
  else w.null();
  w.end_object();
  return out;
}

LaunchSummary launch_summary(const SpawnDescription& spawn, std::optional<workspace::ClaudeModel> model,
                             std::optional<workspace::ClaudeEffort> effort, bool settling) {
  LaunchSummary out;
  out.cwd = kit::lossy_utf8(spawn.cwd.native());
  // Being present is enough, even with an empty value: CODEX_HOME is looked up only when
  // CLAUDE_CONFIG_DIR is missing.
  if (auto it = spawn.env.find("CLAUDE_CONFIG_DIR"); it != spawn.env.end()) {
    out.bare_config_dir = it->second;
  } else if (auto codex = spawn.env.find("CODEX_HOME"); codex != spawn.env.end()) {
    out.bare_config_dir = codex->second;
  }
  out.resuming = spawn.resume_session_id.has_value();
  out.bare = spawn.bare;
  out.model = model;
  out.effort = model ? effort : std::nullopt;
  out.settling = settling;
  return out;
}

}  // namespace gui
