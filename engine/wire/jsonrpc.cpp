/*
 * Writes request lines in two dialects through one shared writer, and sorts received values by
 * their "method" and "id". A value with a string "method" is a server request or a notification
 * depending on its id, so the three class tests never overlap, and a value with neither member
 * belongs to no class. The id takers share no state beyond the counter passed in.
 */
#include "engine/wire/jsonrpc.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"
#include "json/members.hpp"

namespace {

using json::member;

std::string write_request(bool with_version, std::string_view id, std::string_view method, const json::Value& params) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  if (with_version) {
    w.key("jsonrpc");
    w.string("2.0");
  }
  w.key("id");
  w.string(id);
  w.key("method");
  w.string(method);
  w.key("params");
  w.value(params);
  w.end_object();
  return out;
}

}  // namespace

namespace wire::jsonrpc {
namespace {

bool has_string_method(const json::Value& message) {
  const json::Value* m = member(message, "method");
  return m != nullptr && m->is_string();
}

}  // namespace

std::string request(std::string_view id, std::string_view method, const json::Value& params) {
  return write_request(true, id, method, params);
}

json::Value notification(std::string_view method, const json::Value& params) {
  json::Object o;
  o["jsonrpc"] = "2.0";
  o["method"] = method;
  o["params"] = params;
  return json::Value(std::move(o));
}

// The string "7" and the number 7 both give the key 7, so a reply is matched whichever form the id
// comes back in.
std::optional<std::string> id_key(const json::Value& id) {
  switch (id.kind()) {
    case boost::json::kind::string:
      return std::string(id.get_string());
    case boost::json::kind::int64:
      return std::to_string(id.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(id.get_uint64());
    case boost::json::kind::double_:
      return std::string(json::format_double(id.get_double()).view());
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> error_code(const json::Value& message) {
  const json::Value* error = member(message, "error");
  if (error == nullptr) return std::nullopt;
  const json::Value* code = member(*error, "code");
  if (code == nullptr) return std::nullopt;
  if (code->is_int64()) return code->get_int64();
  // Boost.JSON keeps non-negative integers above INT64_MAX as uint64.
  if (code->is_uint64() && code->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(code->get_uint64());
  }
  // Reached by 9223372036854775808, one past INT64_MAX, by 1.5, and by a code sent as a string.
  return std::nullopt;
}

bool is_server_request(const json::Value& message) {
  if (!has_string_method(message)) return false;
  const json::Value* id = member(message, "id");
  return id != nullptr && !id->is_null();
}

bool is_notification(const json::Value& message) {
  if (!has_string_method(message)) return false;
  const json::Value* id = member(message, "id");
  return id == nullptr || id->is_null();
}

// A "method" that is not a string does not stop a message from being a reply. Only the presence of
// "id" is tested, so a null id counts too.
bool is_reply(const json::Value& message) {
  return message.is_object() && !has_string_method(message) && member(message, "id") != nullptr;
}

// fetch_add returns the old value: a counter at 1 gives vantory-1 and is left at 2. Relaxed order
// is enough because only the uniqueness of the number matters; no other data is published through
// the counter.
std::string next_id(std::atomic<std::uint64_t>& seq) {
  return fmt::format("vantory-{}", seq.fetch_add(1, std::memory_order_relaxed));
}

std::string next_claude_id(std::uint32_t pid, std::atomic<std::uint64_t>& seq) {
  return fmt::format("vantory-{}-{}", pid, seq.fetch_add(1, std::memory_order_relaxed));
}

// No counter is involved, so the same pid gives the same text again.
std::string claude_init_id(std::uint32_t pid) { return fmt::format("vantory-init-{}", pid); }
std::string claude_rc_id(std::uint32_t pid) { return fmt::format("vantory-rc-{}", pid); }

}  // namespace wire::jsonrpc

namespace wire::codex {

std::string request(std::string_view id, std::string_view method, const json::Value& params) {
  return write_request(false, id, method, params);
}

}  // namespace wire::codex
