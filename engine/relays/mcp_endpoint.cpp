/*
 * Turns one parsed JSON-RPC message into a reply and reads the small text values that come with an
 * MCP request. handle_message settles notifications first, then looks at the method and builds the
 * answer through response or rpc_error. A tools/call comes back as an empty ToolCall, so the
 * caller must keep the message in order to relay it. declared_length and decode_agent_segment give
 * no value for text they cannot take in full, and the caller chooses the fallback.
 */
#include "engine/relays/mcp_endpoint.hpp"

#include <charconv>

#include "engine/relays/browser_tools.hpp"
#include "names/names.hpp"

namespace mcp_http {
namespace {

json::Object response(const json::Value& id, json::Value result) {
  json::Object out;
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

// Only an exact request for the older version is granted. Absent or non-object params, a
// non-string value or an unknown version such as "2024-11-05" all get the newest one, so this
// never fails.
std::string_view negotiated_version(const json::Value* params) {
  if (params == nullptr || !params->is_object()) return kNewestVersion;
  const json::Value* asked = params->get_object().if_contains("protocolVersion");
  if (asked != nullptr && asked->is_string() && asked->get_string() == kOlderVersion) return kOlderVersion;
  return kNewestVersion;
}

}  // namespace

json::Object rpc_error(const json::Value& id, std::int64_t code, std::string_view message) {
  json::Object error;
  error["code"] = code;
  error["message"] = message;
  json::Object out;
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = std::move(error);
  return out;
}

Reply handle_message(const json::Object& body) {
  const json::Value* id = body.if_contains("id");
  // This comes before the method check, so even a message without a method gets 202 when it has no
  // id.
  if (id == nullptr || id->is_null()) return Respond{202, std::nullopt};

  const json::Value* method_value = body.if_contains("method");
  const std::string_view method =
      method_value != nullptr && method_value->is_string() ? std::string_view(method_value->get_string()) : "";
  const json::Value* params = body.if_contains("params");

  // An absent, non-string or empty method all end here. JSON-RPC errors travel in an HTTP 200,
  // with the id copied back whatever its JSON type.
  if (method.empty()) return Respond{200, rpc_error(*id, -32600, "invalid request")};
  if (method == "initialize") {
    json::Object result;
    result["protocolVersion"] = negotiated_version(params);
    json::Object capabilities;
    capabilities["tools"] = json::Object();
    result["capabilities"] = std::move(capabilities);
    json::Object info;
    info["name"] = kServerName;
    info["version"] = kServerVersion;
    result["serverInfo"] = std::move(info);
    return Respond{200, response(*id, std::move(result))};
  }
  if (method == "ping" || method == "notifications/initialized") return Respond{200, response(*id, json::Object())};
  if (method == "tools/list") return Respond{200, response(*id, browser_tools::tools_list_json())};
  if (method == "tools/call") return ToolCall{};
  return Respond{200, rpc_error(*id, -32601, "method not found")};
}

}  // namespace mcp_http

namespace mcp_endpoint {
namespace {

std::optional<std::uint64_t> positive_knob(std::string_view name) {
  const auto text = vantory_names::env::var(name);
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be digits: "300" passes, while "15s", "+5", "0" and a number beyond 64
  // bits count as not set.
  if (ec != std::errc() || end != text->data() + text->size() || value == 0) return std::nullopt;
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::chrono::milliseconds request_deadline() {
  return std::chrono::milliseconds(positive_knob("CORRALD_MCP_REQUEST_DEADLINE_MS").value_or(15'000));
}

std::optional<std::uint64_t> declared_length(std::string_view value) {
  // from_chars takes no "+" for an unsigned number, so one is removed here: "+42" gives 42, and
  // "++1" still fails on the second sign.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

std::optional<std::string> decode_agent_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    // Both digits must lie inside the segment. For "a%2" the "%" is at 1 and 1 + 2 reaches the
    // size 3, so it is refused.
    if (i + 2 >= segment.size()) return std::nullopt;
    const int high = hex_digit(segment[i + 1]);
    const int low = hex_digit(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%C3" gives 12 * 16 + 3 = 195, stored as one raw byte. Decoded bytes are not scanned again,
    // so "%2541" ends as "%41".
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace mcp_endpoint
