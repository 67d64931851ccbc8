/*
 * Checks event names and writes the JSON objects that events carry. A typed payload passes from
 * emit_payload to emit_written, which lets the matching write_payload overload fill a buffer and
 * then hands the text to emit_event. The write_payload overloads return nothing, so a writer
 * failure shows only in the status that emit_written reads afterwards.
 */
#include "agents-plugin/page_commands/frame/gui_frame/events.hpp"

#include "app/api/event_name.hpp"

namespace gui {

bool event_name_allowed(std::string_view name) { return api::valid_event_name(name); }

std::string event_name_refusal(std::string_view name) {
  return fmt::format("only alphanumeric, '-', '/', ':', '_' permitted for event names: {}", name);
}

Emitted emit_event(api::App& app, std::string_view name, std::string_view payload_json) {
  // emit_written has already applied this rule, but callers with ready JSON come here directly.
  if (!event_name_allowed(name)) return std::unexpected(event_name_refusal(name));
  return app.emit(name, payload_json);
}

Emitted emit_event_null(api::App& app, std::string_view name) {
  if (!event_name_allowed(name)) return std::unexpected(event_name_refusal(name));
  return app.emit(name, std::nullopt);
}

namespace {

void optional_member(PayloadWriter& w, std::string_view key, const std::optional<std::string>& value) {
  // Leaves before the key is written, since a key without a value would break the object.
  if (!value) return;
  w.key(key);
  w.string(*value);
}

}  // namespace

void write_payload(PayloadWriter& w, const ProviderSetup& p) {
  w.begin_object();
  w.key("provider");
  w.string(p.provider);
  w.key("step");
  w.string("install");
  w.key("state");
  w.string(p.state);
  optional_member(w, "error", p.error);
  w.end_object();
}

void write_payload(PayloadWriter& w, const DistroProgress& p) {
  w.begin_object();
  w.key("step");
  w.string(p.step);
  // Tests for presence, not for a non-zero number, so 0 is still written as "pct":0.
  if (p.pct) {
    w.key("pct");
    w.u64(*p.pct);
  }
  w.end_object();
}

void write_payload(PayloadWriter& w, const BrowserDownload& p) {
  w.begin_object();
  w.key("agentId");
  w.string(p.agent_id);
  w.key("fileName");
  w.string(p.file_name);
  w.key("outcome");
  w.string(p.outcome);
  optional_member(w, "path", p.path);
  w.key("host");
  w.string(p.host);
  optional_member(w, "blockId", p.block_id);
  w.end_object();
}

void write_payload(PayloadWriter& w, const CodexLoginPrompt& p) {
  w.begin_object();
  w.key("agentId");
  w.string(p.agent_id);
  w.key("url");
  w.string(p.url);
  w.key("code");
  w.string(p.code);
  w.key("needsCode");
  w.boolean(false);
  w.key("confirmCode");
  w.string(p.code);
  w.end_object();
}

void write_payload(PayloadWriter& w, const MuseLoginPrompt& p) {
  w.begin_object();
  w.key("agentId");
  w.string(p.agent_id);
  w.key("needsCode");
  w.boolean(!p.confirm_code);
  w.key("confirmCode");
  // The key is already out, so both branches must supply a value.
  if (p.confirm_code) {
    w.string(*p.confirm_code);
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace gui
