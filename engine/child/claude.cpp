/*
 * Builds the JSON lines the engine writes to a claude child's stdin, and completes the child's
 * command line so that it echoes user lines. The user line is assembled here, while each control
 * request hands its subtype and a callback for its extra fields to protocol::control_request_line.
 * Nothing is kept between calls: the caller supplies the uuid or request id that the child's echo
 * or answer repeats.
 */
#include "engine/child/claude.hpp"

#include <algorithm>

#include "engine/protocol/claude_records.hpp"
#include "json/writer.hpp"

namespace wire::claude {
namespace {

using Writer = json::Writer<json::StringSink>;

}  // namespace

std::string user_line(const json::Value& content, std::string_view uuid) {
  std::string out;
  json::StringSink sink(out);
  Writer w(sink);
  w.begin_object();
  w.key("type");
  w.string("user");
  w.key("uuid");
  w.string(uuid);
  w.key("message");
  w.begin_object();
  w.key("role");
  w.string("user");
  w.key("content");
  w.value(content);
  w.end_object();
  w.end_object();
  return out;
}

std::string initialize_request(const std::string& request_id) {
  return protocol::control_request_line(request_id, "initialize", [](Writer&) {});
}

// The key is left out when false, so a plain interrupt is {"subtype":"interrupt"}, without
// "cancel_queued":false.
std::string interrupt_request(std::string_view request_id, bool cancel_queued) {
  return protocol::control_request_line(request_id, "interrupt", [cancel_queued](Writer& w) {
    if (cancel_queued) {
      w.key("cancel_queued");
      w.boolean(true);
    }
  });
}

std::string set_model_request(std::string_view request_id, std::string_view model) {
  return protocol::control_request_line(request_id, "set_model", [model](Writer& w) {
    w.key("model");
    w.string(model);
  });
}

// The callback closes only the "settings" object it opened; the enclosing request object is closed
// by the helper.
std::string apply_flag_settings_request(std::string_view request_id, std::string_view level) {
  return protocol::control_request_line(request_id, "apply_flag_settings", [level](Writer& w) {
    w.key("settings");
    w.begin_object();
    w.key("effortLevel");
    w.string(level);
    w.end_object();
  });
}

std::string set_permission_mode_request(std::string_view request_id, std::string_view mode) {
  return protocol::control_request_line(request_id, "set_permission_mode", [mode](Writer& w) {
    w.key("mode");
    w.string(mode);
  });
}

std::string remote_control_request(std::string_view request_id, bool enabled) {
  return protocol::control_request_line(request_id, "remote_control", [enabled](Writer& w) {
    w.key("enabled");
    w.boolean(enabled);
  });
}

std::string rename_session_request(std::string_view request_id, std::string_view title) {
  return protocol::control_request_line(request_id, "rename_session", [title](Writer& w) {
    w.key("title");
    w.string(title);
  });
}

}  // namespace wire::claude

namespace child {

// Matches only the two-argument form; "--input-format=stream-json" as one argument leaves argv
// unchanged.
std::vector<std::string> with_replay_user_messages(const std::vector<std::string>& argv) {
  std::vector<std::string> out = argv;
  constexpr std::string_view kReplay = "--replay-user-messages";
  bool stream_json_input = false;
  // Writing i + 1 < size() keeps argv[i + 1] in range and skips an empty argv, where size() - 1
  // would wrap.
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--input-format" && argv[i + 1] == "stream-json") stream_json_input = true;
  }
  // A flag the caller already passed is not added twice.
  if (stream_json_input && std::find(argv.begin(), argv.end(), kReplay) == argv.end()) out.emplace_back(kReplay);
  return out;
}

}  // namespace child
