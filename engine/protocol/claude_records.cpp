#include "engine/protocol/claude_records.hpp"

#include <type_traits>

#include "json/writer.hpp"
#include "json/members.hpp"

namespace protocol {
namespace {

using json::is_true;
using json::member;
using json::string_member;

// The origin (scheme "://" host[:port]) of a url, without credentials, path,
// query or fragment.
std::optional<std::string> origin_of(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, sep);
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (scheme.empty() || host.empty()) return std::nullopt;
  std::string out(scheme);
  out += "://";
  out += host;
  return out;
}

json::Value server_summary(const json::Value& entry) {
  json::Object out;
  if (!entry.is_object()) return out;
  for (std::string_view key : {"name", "status", "scope", "error"}) {
    if (auto s = string_member(entry, key)) out[key] = *s;
  }
  if (const json::Value* config = member(entry, "config"); config != nullptr && config->is_object()) {
    if (auto t = string_member(*config, "type")) out["transport"] = *t;
    if (auto url = string_member(*config, "url")) {
      if (auto host = origin_of(*url)) out["host"] = *host;
    }
  }
  if (const json::Value* tools = member(entry, "tools"); tools != nullptr && tools->is_array()) {
    out["toolCount"] = static_cast<std::uint64_t>(tools->get_array().size());
  }
  return out;
}

}  // namespace

bool is_system_record(const json::Value& record, std::string_view subtype) {
  return string_member(record, "type") == "system" && string_member(record, "subtype") == subtype;
}

std::optional<std::string_view> task_notification_id(const json::Value& record) {
  if (!is_system_record(record, "task_notification")) return std::nullopt;
  if (member(record, "task_id") != nullptr) return string_member(record, "task_id");
  return string_member(record, "tool_use_id");
}

std::optional<std::string_view> workflow_task_started_id(const json::Value& record) {
  if (!is_system_record(record, "task_started") || string_member(record, "task_type") != "local_workflow") {
    return std::nullopt;
  }
  return string_member(record, "task_id");
}

std::optional<std::string_view> workflow_progress_id(const json::Value& record) {
  if (!is_system_record(record, "task_progress")) return std::nullopt;
  const json::Value* progress = member(record, "workflow_progress");
  if (progress == nullptr || !progress->is_array() || progress->get_array().empty()) return std::nullopt;
  return string_member(record, "task_id");
}

std::vector<std::string_view> listed_task_ids(const json::Array& tasks) {
  std::vector<std::string_view> ids;
  for (const json::Value& task : tasks) {
    if (!task.is_object() || is_true(task, "ambient") || is_true(task, "skip_transcript")) continue;
    if (auto id = string_member(task, "task_id")) ids.push_back(*id);
  }
  return ids;
}

std::optional<std::vector<std::string_view>> background_tasks(const json::Value& record) {
  if (!is_system_record(record, "background_tasks_changed")) return std::nullopt;
  const json::Value* tasks = member(record, "tasks");
  if (tasks == nullptr || !tasks->is_array()) return std::nullopt;
  return listed_task_ids(tasks->get_array());
}

std::string mcp_control_request(std::string_view request_id, const McpOp& op) {
  const std::string_view subtype = std::visit(
      [](const auto& o) -> std::string_view {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, mcp::Status>) return "mcp_status";
        if constexpr (std::is_same_v<T, mcp::Authenticate>) return "mcp_authenticate";
        if constexpr (std::is_same_v<T, mcp::SubmitCallback>) return "mcp_oauth_callback_url";
        if constexpr (std::is_same_v<T, mcp::Reconnect>) return "mcp_reconnect";
        if constexpr (std::is_same_v<T, mcp::Toggle>) return "mcp_toggle";
        if constexpr (std::is_same_v<T, mcp::ClearAuth>) return "mcp_clear_auth";
      },
      op);
  return control_request_line(request_id, subtype, [&op](json::Writer<json::StringSink>& w) {
    std::visit(
        [&w](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (!std::is_same_v<T, mcp::Status>) {
            w.key("serverName");
            w.string(o.server_name);
          }
          if constexpr (std::is_same_v<T, mcp::SubmitCallback>) {
            w.key("callbackUrl");
            w.string(o.callback_url);
          }
          if constexpr (std::is_same_v<T, mcp::Toggle>) {
            w.key("enabled");
            w.boolean(o.enabled);
          }
        },
        op);
  });
}

json::Value mcp_status_record(const json::Value& record) {
  const json::Value* r = member(record, "response");
  json::Object inner;
  const json::Value* subtype = r == nullptr ? nullptr : member(*r, "subtype");
  const json::Value* request_id = r == nullptr ? nullptr : member(*r, "request_id");
  inner["subtype"] = subtype != nullptr ? *subtype : json::Value(nullptr);
  inner["request_id"] = request_id != nullptr ? *request_id : json::Value(nullptr);
  if (auto error = r == nullptr ? std::nullopt : string_member(*r, "error")) {
    inner["error"] = *error;
  } else {
    json::Array servers;
    const json::Value* resp = r == nullptr ? nullptr : member(*r, "response");
    const json::Value* list = resp == nullptr ? nullptr : member(*resp, "mcpServers");
    if (list != nullptr && list->is_array()) {
      for (const json::Value& entry : list->get_array()) servers.push_back(server_summary(entry));
    }
    json::Object response;
    response["mcpServers"] = std::move(servers);
    inner["response"] = std::move(response);
  }
  json::Object out;
  out["type"] = "control_response";
  out["response"] = std::move(inner);
  return json::Value(std::move(out));
}

}  // namespace protocol
