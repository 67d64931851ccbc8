/*
 * Writes a CliStatus as one compact JSON object. to_json and status_record each open the object,
 * hand their writer to write_members and close it, so the member order is set in one place and the
 * two texts differ only by the leading "harness". The member writers add to an object that is
 * already open and leave it open for the caller.
 */
#include "agents-plugin/providers/claude/claude_cli/status.hpp"

#include "agents-plugin/base/valid_text/valid_text.hpp"

namespace claude_cli {

std::string_view spelling(TargetSource source) {
  switch (source) {
    case TargetSource::latest:
      return "latest";
    case TargetSource::newest_device:
      return "newestDevice";
  }
  // The switch has no default, so a compiler that checks enum switches can report an enumerator
  // left out; this return only covers a value outside the list.
  return "latest";
}

std::string_view spelling(DeviceState state) {
  switch (state) {
    case DeviceState::current:
      return "current";
    case DeviceState::behind:
      return "behind";
    case DeviceState::ahead:
      return "ahead";
    case DeviceState::updating:
      return "updating";
    case DeviceState::failed:
      return "failed";
    case DeviceState::not_installed:
      return "notInstalled";
    case DeviceState::unreachable:
      return "unreachable";
  }
  return "current";
}

namespace {

// Only nullopt becomes null; an empty string that is present still goes to write_text as text.
void write_opt_text(TextWriter& w, const std::optional<std::string>& text) {
  if (text) ui_state::write_text(w, *text);
  else w.null();
}

}  // namespace

void write_target_source_member(TextWriter& w, const std::optional<TargetSource>& source) {
  w.key("targetSource");
  // The spellings are fixed ASCII words, so they skip the UTF-8 repair that ids, labels and errors
  // go through.
  if (source) w.string(spelling(*source));
  else w.null();
}

void write_devices_member(TextWriter& w, const std::vector<DeviceStatus>& devices) {
  w.key("devices");
  w.begin_array();
  for (const DeviceStatus& d : devices) {
    w.begin_object();
    w.key("id");
    ui_state::write_text(w, d.id);
    w.key("label");
    ui_state::write_text(w, d.label);
    w.key("version");
    write_opt_text(w, d.version);
    w.key("state");
    w.string(spelling(d.state));
    w.key("error");
    write_opt_text(w, d.error);
    w.end_object();
  }
  w.end_array();
}

namespace {

// Declared ahead because to_json and status_record call it before its definition further down.
void write_members(TextWriter& w, const CliStatus& status);

}  // namespace

void CliStatus::to_json(std::string& out) const {
  json::StringSink sink(out);
  TextWriter w(sink);
  w.begin_object();
  write_members(w, *this);
  w.end_object();
}

std::string status_record(std::string_view harness, const CliStatus& status) {
  std::string out;
  json::StringSink sink(out);
  TextWriter w(sink);
  w.begin_object();
  w.key("harness");
  ui_state::write_text(w, harness);
  write_members(w, status);
  w.end_object();
  return out;
}

namespace {

void write_members(TextWriter& w, const CliStatus& s) {
  // The binding must name every field of CliStatus in declaration order, so adding a field stops
  // the build here until it is named.
  const auto& [target, target_source, syncing, checked_at_ms, devices] = s;
  w.key("target");
  write_opt_text(w, target);
  write_target_source_member(w, target_source);
  w.key("syncing");
  w.boolean(syncing);
  w.key("checkedAtMs");
  // Tests for presence, not for zero: a check time of 0 is written as 0, and only an absent one as
  // null.
  if (checked_at_ms) w.u64(*checked_at_ms);
  else w.null();
  write_devices_member(w, devices);
}

}  // namespace

}  // namespace claude_cli
