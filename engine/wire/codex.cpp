/*
 * Builds the lines written to a Codex app-server and reads what matters out of the messages it
 * sends back. The request builders hand request_line an id, a method and a lambda that fills in
 * the params, so the framing is settled in one place. The readers walk a parsed message step by
 * step and give up at the first step that has another shape. server_request_key and
 * resolved_request_key derive the same key text from two different messages, which is how a
 * resolved notification finds the request it settles. No state is kept between calls.
 */
#include "engine/wire/codex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "json/members.hpp"
#include "json/writer.hpp"

namespace wire::codex {
namespace {

using Writer = json::Writer<json::StringSink>;
using json::member;
using json::object_member;
using json::string_member;

// Compared whole and case-sensitively by is_forwarded_request. The size is spelled out: a sixth
// name needs a 6 here, and removing a name without lowering the size would leave an empty entry
// that matches an empty method.
constexpr std::array<std::string_view, 5> kForwardedMethods = {
    "item/commandExecution/requestApproval", "item/fileChange/requestApproval", "item/permissions/requestApproval",
    "item/tool/requestUserInput",            "mcpServer/elicitation/request",
};

// {"id":<id>,"method":<method>,"params":{…}} with the params members written by `params`.
template <class F>
std::string request_line(std::string_view id, std::string_view method, F&& params) {
  // The writer feeds the sink and the sink fills `out`, so the text is complete only after the
  // last end_object.
  std::string out;
  json::StringSink sink(out);
  Writer w(sink);
  w.begin_object();
  w.key("id");
  w.string(id);
  w.key("method");
  w.string(method);
  w.key("params");
  // `params` runs inside this open object: it may write key and value pairs only and must close
  // whatever it opens. If it writes nothing, the line still carries "params":{}.
  w.begin_object();
  params(w);
  w.end_object();
  w.end_object();
  return out;
}

// Shared by thread_start and thread_resume, so both send the same settings in the same order. The
// first three members are written even when empty.
void thread_members(Writer& w, const ThreadSettings& s) {
  w.key("cwd");
  w.string(s.cwd);
  w.key("approvalPolicy");
  w.string(s.approval_policy);
  w.key("sandbox");
  w.string(s.sandbox);
  if (!s.developer_instructions.empty()) {
    w.key("developerInstructions");
    w.string(s.developer_instructions);
  }
  // get_object needs a value that is an object, so the null and kind tests have to come before it.
  // A null pointer, an array and {} all leave "config" out.
  if (s.config != nullptr && s.config->is_object() && !s.config->get_object().empty()) {
    w.key("config");
    w.value(*s.config);
  }
  if (s.model && !s.model->empty()) {
    w.key("model");
    w.string(*s.model);
  }
}

// Null also when "error" is there but is not an object, so {"error":"no active turn"} counts as
// having no error message.
const json::Object* error_object(const json::Value& message) { return object_member(message, "error"); }

std::optional<std::string_view> error_message(const json::Value& message) {
  const json::Object* error = error_object(message);
  return error == nullptr ? std::nullopt : string_member(*error, "message");
}

// The string member at the end of a path of objects.
std::optional<std::string_view> nested_string(const json::Value& message, std::string_view a, std::string_view b,
                                              std::string_view key) {
  // The outer value must be an object, while the inner one goes to string_member as it is,
  // whatever its kind. With "result", "thread", "id", the message
  // {"result":{"thread":{"id":"t-1"}}} gives "t-1", and a numeric id gives none.
  const json::Object* first = object_member(message, a);
  if (first == nullptr) return std::nullopt;
  const json::Value* second = first->if_contains(b);
  if (second == nullptr) return std::nullopt;
  return string_member(*second, key);
}

// An unsigned decimal: an optional "+", then one or more digits, within 64 bits.
std::optional<std::uint64_t> version_piece(std::string_view text) {
  // from_chars accepts no "+", so it is dropped first. Only one goes: "++1" leaves "+1", which the
  // digit test refuses.
  if (text.starts_with('+')) text.remove_prefix(1);
  // all_of holds for an empty range, so emptiness is asked separately. Pieces such as "0-alpha"
  // stop here instead of being read as 0.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // 18446744073709551615 still fits; one more sets `ec` and gives none rather than a wrapped
  // number.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Unlike std::isspace this does not depend on the locale and takes negative char values without a
// cast.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The order of the tests is the rule: a missing login outranks a tools error, which outranks the
// runtime state. A "disabled" server that is "notLoggedIn" is therefore "needs-auth", and a
// "ready" one with the error "spawn failed" is "failed". A runtime text not named here, the empty
// one included, ends as "connected".
std::string_view mcp_status(std::string_view runtime, std::optional<std::string_view> auth,
                            std::optional<std::string_view> tools_error) {
  // An absent `auth` compares unequal to the literal, so it needs no test of its own.
  if (auth == "notLoggedIn") return "needs-auth";
  // An empty error text does not count as a failure, and the runtime state decides instead.
  if (tools_error && !tools_error->empty()) return runtime == "authenticationRequired" ? "needs-auth" : "failed";
  if (runtime == "failed") return "failed";
  if (runtime == "starting" || runtime == "notStarted") return "pending";
  if (runtime == "disabled" || runtime == "cancelled") return "disabled";
  if (runtime == "authenticationRequired") return "needs-auth";
  return "connected";
}

}  // namespace

std::string initialize(std::string_view id, std::string_view version) {
  return request_line(id, "initialize", [version](Writer& w) {
    w.key("clientInfo");
    w.begin_object();
    w.key("name");
    w.string("vantory");
    w.key("title");
    w.string("Vantory");
    w.key("version");
    w.string(version);
    w.end_object();
  });
}

// Written by hand because request_line puts an "id" and "params" into every line, and a
// notification must have no id.
std::string initialized() { return R"({"method":"initialized"})"; }

// The result holds views and a pointer into `spawn`, which must outlive it and stay unchanged
// until the line is built. The spawn's effort is not taken over, as it is sent with a turn.
ThreadSettings thread_settings(const protocol::CodexWireSpawn& spawn) {
  ThreadSettings s;
  s.cwd = spawn.cwd;
  s.approval_policy = spawn.approval_policy;
  s.sandbox = spawn.sandbox;
  s.developer_instructions = spawn.house_rules;
  // Set whatever the config holds; thread_members decides whether it is written. The same goes for
  // an empty model below.
  s.config = &spawn.config;
  if (spawn.model) s.model = *spawn.model;
  return s;
}

std::string thread_start(std::string_view id, const ThreadSettings& settings) {
  return request_line(id, "thread/start", [&settings](Writer& w) { thread_members(w, settings); });
}

std::string thread_resume(std::string_view id, std::string_view thread_id, const ThreadSettings& settings) {
  // Capturing by reference works because request_line calls the lambda before it returns and does
  // not keep it.
  return request_line(id, "thread/resume", [&](Writer& w) {
    w.key("threadId");
    w.string(thread_id);
    thread_members(w, settings);
  });
}

std::string thread_read(std::string_view id, std::string_view thread_id) {
  return request_line(id, "thread/read", [thread_id](Writer& w) {
    w.key("threadId");
    w.string(thread_id);
    w.key("includeTurns");
    w.boolean(true);
  });
}

std::string thread_name_set(std::string_view id, std::string_view thread_id, std::string_view name) {
  return request_line(id, "thread/name/set", [thread_id, name](Writer& w) {
    w.key("threadId");
    w.string(thread_id);
    w.key("name");
    w.string(name);
  });
}

std::string turn_start(std::string_view id, std::string_view thread_id, const json::Value& input,
                       const TurnSettings& settings) {
  return request_line(id, "turn/start", [&](Writer& w) {
    w.key("threadId");
    w.string(thread_id);
    w.key("input");
    w.value(input);
    // Presence alone decides for these overrides: a set but empty string is still written. A
    // caller that wants no override must leave the member unset.
    if (settings.model) {
      w.key("model");
      w.string(*settings.model);
    }
    if (settings.effort) {
      w.key("effort");
      w.string(*settings.effort);
    }
    if (settings.approval_policy) {
      w.key("approvalPolicy");
      w.value(*settings.approval_policy);
    }
    if (settings.sandbox_policy) {
      w.key("sandboxPolicy");
      w.value(*settings.sandbox_policy);
    }
    if (settings.approvals_reviewer) {
      w.key("approvalsReviewer");
      w.value(*settings.approvals_reviewer);
    }
  });
}

std::string turn_steer(std::string_view id, std::string_view thread_id, std::string_view expected_turn_id,
                       const json::Value& input) {
  return request_line(id, "turn/steer", [&](Writer& w) {
    w.key("threadId");
    w.string(thread_id);
    w.key("expectedTurnId");
    w.string(expected_turn_id);
    w.key("input");
    w.value(input);
  });
}

std::string turn_interrupt(std::string_view id, std::string_view thread_id, std::string_view turn_id) {
  return request_line(id, "turn/interrupt", [thread_id, turn_id](Writer& w) {
    w.key("threadId");
    w.string(thread_id);
    w.key("turnId");
    w.string(turn_id);
  });
}

std::string config_value_write(std::string_view id, std::string_view key_path, bool value) {
  return request_line(id, "config/value/write", [key_path, value](Writer& w) {
    w.key("keyPath");
    w.string(key_path);
    w.key("value");
    w.boolean(value);
    w.key("mergeStrategy");
    w.string("replace");
  });
}

std::string experimental_feature_list(std::string_view id, std::optional<std::string_view> thread_id) {
  return request_line(id, "experimentalFeature/list", [thread_id](Writer& w) {
    if (thread_id && !thread_id->empty()) {
      w.key("threadId");
      w.string(*thread_id);
    }
  });
}

// Takes the id as a JSON value, since a JSON-RPC reply must repeat the id it answers in kind too:
// 5 goes back as 5 and "5" as "5".
std::string unsupported_reply(const json::Value& id) {
  std::string out;
  json::StringSink sink(out);
  Writer w(sink);
  w.begin_object();
  w.key("id");
  w.value(id);
  w.key("error");
  w.begin_object();
  w.key("code");
  // The JSON-RPC code for "method not found".
  w.i64(-32601);
  w.key("message");
  w.string("not supported by Vantory");
  w.end_object();
  w.end_object();
  return out;
}

// Both branches carry the request id, so the asker can match a failure as well as a success. On
// failure the subtype asked for is not passed on.
json::Value control_response(std::string_view request_id, std::string_view subtype,
                             const std::expected<json::Value, std::string>& outcome) {
  json::Object inner;
  // Only the expected's own state is looked at: a null value inside a success is still sent as
  // "response":null.
  if (outcome) {
    inner["subtype"] = subtype;
    inner["request_id"] = request_id;
    inner["response"] = *outcome;
  } else {
    inner["subtype"] = "error";
    inner["request_id"] = request_id;
    inner["error"] = outcome.error();
  }
  json::Object o;
  o["type"] = "control_response";
  o["response"] = std::move(inner);
  return json::Value(std::move(o));
}

std::optional<json::Value> rate_limits_notification(const json::Value& result) {
  const json::Value* limits = member(result, "rateLimits");
  if (limits == nullptr) return std::nullopt;
  json::Object params;
  // Copied without a look at its kind; the other members of `result` are dropped.
  params["rateLimits"] = *limits;
  json::Object o;
  o["method"] = "account/rateLimits/updated";
  o["params"] = std::move(params);
  return json::Value(std::move(o));
}

// The outcome has an "mcpServers" array in every case, empty when `result` or its "data" has
// another shape. Entries keep the order of the input.
json::Value mcp_status_result(const json::Value& result) {
  json::Array entries;
  const json::Value* data = member(result, "data");
  if (data != nullptr && data->is_array()) {
    for (const json::Value& server : data->get_array()) {
      const json::Object* o = server.if_object();
      if (o == nullptr) continue;
      const auto name = string_member(*o, "name");
      // A server without a usable name is dropped alone; those after it are still reported.
      if (!name || name->empty()) continue;
      // A runtimeStatus that is missing or not a string becomes "", which mcp_status takes for
      // "connected" unless the login or the error says otherwise.
      const std::string_view runtime = string_member(*o, "runtimeStatus").value_or("");
      const auto auth = string_member(*o, "authStatus");
      const auto tools_error = string_member(*o, "toolsError");
      json::Object entry;
      entry["name"] = *name;
      entry["status"] = mcp_status(runtime, auth, tools_error);
      if (const json::Value* tools = o->if_contains("tools"); tools != nullptr && tools->is_object()) {
        // {} gives a count of 0, while tools of another kind give no count, so "none" and
        // "unknown" stay apart.
        entry["toolCount"] = static_cast<std::uint64_t>(tools->get_object().size());
      }
      // Copied even when empty: a "starting" server with toolsError "" is "pending" and carries
      // "error":"".
      if (tools_error) entry["error"] = *tools_error;
      entries.push_back(json::Value(std::move(entry)));
    }
  }
  json::Object out;
  out["mcpServers"] = std::move(entries);
  return json::Value(std::move(out));
}

bool is_forwarded_request(const json::Value& message) {
  const auto method = string_member(message, "method");
  if (!method || std::find(kForwardedMethods.begin(), kForwardedMethods.end(), *method) == kForwardedMethods.end()) {
    return false;
  }
  // In JSON-RPC the id is what sets a request, which awaits an answer, apart from a notification.
  // A null id is treated like a missing one.
  const json::Value* id = member(message, "id");
  return id != nullptr && !id->is_null();
}

std::optional<std::string> server_request_key(const json::Value& message) {
  if (!is_forwarded_request(message)) return std::nullopt;
  const json::Value* id = member(message, "id");
  // The dereference relies on is_forwarded_request having found an id, so that check must stay
  // first.
  const std::optional<std::string> key = jsonrpc::id_key(*id);
  // An id such as true or [1] passes as forwarded yet gives no key, so a caller has to handle none
  // for a forwarded request too.
  if (!key) return std::nullopt;
  return "request/" + *key;
}

// Kept in step with server_request_key: the same prefix and the same id_key, which gives one text
// for 5 and "5". A request with id 5 is thus found by a notification whose requestId is "5".
// Changing one of the two functions alone would break that match.
std::optional<std::string> resolved_request_key(const json::Value& message) {
  if (string_member(message, "method") != "serverRequest/resolved") return std::nullopt;
  // With an id the message is a request and not the notification, whatever its method.
  if (const json::Value* id = member(message, "id"); id != nullptr && !id->is_null()) return std::nullopt;
  const json::Object* params = object_member(message, "params");
  if (params == nullptr) return std::nullopt;
  const json::Value* request_id = params->if_contains("requestId");
  if (request_id == nullptr) return std::nullopt;
  const std::optional<std::string> key = jsonrpc::id_key(*request_id);
  if (!key) return std::nullopt;
  return "request/" + *key;
}

// The elements are not checked: turns of [{"id":"a"},2] come back with the 2 in place, so a caller
// must test the kind of each.
json::Array thread_turns(const json::Value& message) {
  const json::Object* result = object_member(message, "result");
  if (result == nullptr) return {};
  const json::Value* thread = result->if_contains("thread");
  if (thread == nullptr) return {};
  const json::Value* turns = member(*thread, "turns");
  if (turns == nullptr || !turns->is_array()) return {};
  return turns->get_array();
}

// Both halves are needed, because -32600 is JSON-RPC's general code for an invalid request. The
// text is compared with its letter case, so "No rollout found…" does not match.
bool is_no_rollout(const json::Value& message) {
  const auto text = error_message(message);
  return jsonrpc::error_code(message) == -32600 && text && text->starts_with("no rollout found for thread id");
}

// -32601 answers any unknown method, so the text has to name the one meant.
bool is_list_turns_unsupported(const json::Value& message) {
  const auto text = error_message(message);
  return jsonrpc::error_code(message) == -32601 && text && text->find("list_turns") != std::string_view::npos;
}

bool is_no_active_turn(const json::Value& message) {
  const auto text = error_message(message);
  if (!text) return false;
  // A copy, because `text` is a view into the message and cannot be lowered in place. The cast
  // below matters: tolower is undefined for negative values, which bytes outside ASCII can be.
  std::string lower(*text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return lower.find("no active turn") != std::string::npos;
}

// The method is not checked here, so the caller picks out the "error" notifications.
std::optional<std::string_view> network_wait_words(const json::Value& notification) {
  const json::Object* params = object_member(notification, "params");
  if (params == nullptr) return std::nullopt;
  const json::Value* retry = params->if_contains("willRetry");
  // Only a real true counts. A missing flag, false or the string "true" means the error is not a
  // retry that is merely waiting.
  if (retry == nullptr || !retry->is_bool() || !retry->get_bool()) return std::nullopt;
  const auto text = nested_string(notification, "params", "error", "message");
  if (!text) return std::nullopt;
  // Serves the search alone; the words returned keep their letter case and point into the
  // notification.
  std::string lower(*text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  if (lower.find("waiting for network") == std::string::npos) return std::nullopt;
  const auto details = nested_string(notification, "params", "error", "additionalDetails");
  return details && !details->empty() ? details : text;
}

std::optional<std::string_view> refusal_message(const json::Value& message) { return error_message(message); }

std::optional<std::string_view> user_agent(const json::Value& message) {
  const json::Value* result = member(message, "result");
  return result == nullptr ? std::nullopt : string_member(*result, "userAgent");
}

std::optional<std::string_view> reply_thread_id(const json::Value& message) {
  return nested_string(message, "result", "thread", "id");
}

std::optional<std::string_view> started_turn_id(const json::Value& message) {
  return nested_string(message, "params", "turn", "id");
}

std::optional<Version> user_agent_version(std::string_view user_agent) {
  const std::size_t slash = user_agent.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view rest = user_agent.substr(slash + 1);
  // Without a second "/" find gives npos and the whole rest stays. In "codex_cli_rs//0.150.0" the
  // rest is empty, so there is no version.
  rest = rest.substr(0, rest.find('/'));
  const auto word_begin = std::find_if_not(rest.begin(), rest.end(), is_space);
  // Must come before `&*word_begin` below, which may not dereference the end.
  if (word_begin == rest.end()) return std::nullopt;
  const auto word_end = std::find_if(word_begin, rest.end(), is_space);
  std::string_view word(&*word_begin, static_cast<std::size_t>(word_end - word_begin));

  std::array<std::uint64_t, 3> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::size_t dot = word.find('.');
    // The first two pieces must be followed by a dot, so "1.2" fails at its second piece; the
    // third may end the word.
    if (dot == std::string_view::npos && i < numbers.size() - 1) return std::nullopt;
    const auto n = version_piece(word.substr(0, dot));
    if (!n) return std::nullopt;
    numbers[i] = *n;
    // "0.160." leaves an empty word for the third round, which version_piece refuses.
    word = dot == std::string_view::npos ? std::string_view{} : word.substr(dot + 1);
  }
  return Version{numbers[0], numbers[1], numbers[2]};
}

std::string version_text(const std::optional<Version>& version) {
  if (!version) return "unparsed";
  return fmt::format("{}.{}.{}", version->major, version->minor, version->patch);
}

}  // namespace wire::codex
