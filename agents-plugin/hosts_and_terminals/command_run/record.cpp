#include "agents-plugin/hosts_and_terminals/command_run/record.hpp"

#include "agents-plugin/base/valid_text/valid_text.hpp"
#include "json/writer.hpp"

namespace command_run {

std::string_view spelling(RunState state) {
  switch (state) {
    case RunState::starting:
      return "starting";
    case RunState::running:
      return "running";
    case RunState::needs_input:
      return "needsInput";
    case RunState::finished:
      return "finished";
    case RunState::start_failed:
      return "startFailed";
  }
  return "starting";
}

void RunRecord::to_json(std::string& out) const {
  json::StringSink sink(out);
  json::Writer w(sink);
  const auto opt_text = [&w](std::string_view key, const std::optional<std::string>& text) {
    w.key(key);
    if (text) ui_state::write_text(w, *text);
    else w.null();
  };
  w.begin_object();
  w.key("runId");
  ui_state::write_text(w, run_id);
  w.key("anchor");
  ui_state::write_text(w, anchor);
  w.key("script");
  ui_state::write_text(w, script);
  w.key("state");
  w.string(spelling(state));
  w.key("exitCode");
  if (exit_code) w.i64(*exit_code);
  else w.null();
  w.key("cancelled");
  w.boolean(cancelled);
  opt_text("output", output);
  w.key("durationMs");
  if (duration_ms) w.u64(*duration_ms);
  else w.null();
  opt_text("note", note);
  w.key("truncated");
  w.boolean(truncated);
  w.key("totalBytes");
  w.u64(total_bytes);
  w.end_object();
}

}  // namespace command_run
