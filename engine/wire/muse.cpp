/*
 * Builds the request lines for a Muse child and reads the messages that come back. Most builders
 * go through request_line, which writes the envelope and lets a callback add the params;
 * initialized and receipt have another shape and are formed on their own. The readers work on
 * parsed messages and answer missing or mistyped members with an empty result, "-" or unknown.
 * server_request_key and resolved_request_key form equal keys for the same request, so an open
 * request can be paired with the notification that ends it. No state is kept between calls.
 */
#include "engine/wire/muse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "engine/server_text/text.hpp"
#include "json/members.hpp"
#include "json/writer.hpp"

namespace wire::muse {
namespace {

using Writer = json::Writer<json::StringSink>;
using json::member;
using json::object_member;
using json::string_member;

// Matched as an exact, case-sensitive substring by clear_entry_mismatch; a change in wording makes
// that reader return none.
constexpr std::string_view kClearEntryMarker = "tool-result clear entry did not match exactly one source result:";

// {"jsonrpc":"2.0","id":<id>,"method":<method>,"params":{…}} with the params
// members written by `params`: the bytes of jsonrpc::request, without building
// a value tree first.
template <class F>
std::string request_line(std::string_view id, std::string_view method, F&& params) {
  std::string out;
  json::StringSink sink(out);
  Writer w(sink);
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  w.string(id);
  w.key("method");
  w.string(method);
  w.key("params");
  w.begin_object();
  // The callback runs here, before request_line returns, so the builders may capture their
  // arguments by reference. It must write whole key and value pairs and close whatever it opens,
  // because the params object is opened and closed around it.
  params(w);
  w.end_object();
  w.end_object();
  return out;
}

void text_member(Writer& w, std::string_view key, std::string_view value) {
  w.key(key);
  w.string(value);
}

// "sessionId" and "commandId", the first two params of every request that
// changes a session.
void session_command(Writer& w, std::string_view session_id, std::string_view command_id) {
  text_member(w, "sessionId", session_id);
  text_member(w, "commandId", command_id);
}

// Carries no commandId, unlike the requests that go through session_command.
std::string session_read(std::string_view id, std::string_view session_id, bool exclude_items) {
  return request_line(id, "session/read", [&](Writer& w) {
    text_member(w, "sessionId", session_id);
    w.key("excludeItems");
    w.boolean(exclude_items);
  });
}

// Looks at the id alone, so a reply without an id passes as well. The callers also compare the
// method before they act on the message.
bool is_notification(const json::Value& message) {
  const json::Value* id = member(message, "id");
  return id == nullptr || id->is_null();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Plain ASCII ranges, so the result does not depend on the locale. clear_entry_mismatch uses this
// to find where a call id ends.
bool is_call_id_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// result.<key> of a reply, when the result is an object.
const json::Value* result_member(const json::Value& reply, std::string_view key) {
  const json::Object* result = object_member(reply, "result");
  return result == nullptr ? nullptr : result->if_contains(key);
}

// The pointer refers into the reply and is valid only as long as the reply is alive and unchanged.
// Null stands for a missing history and for one that is not an object.
const json::Object* history_of(const json::Value& reply) {
  const json::Value* history = result_member(reply, "history");
  return history == nullptr ? nullptr : history->if_object();
}

// params.item of a notification, when it is an object.
const json::Object* notification_item(const json::Value& message) {
  const json::Object* params = object_member(message, "params");
  if (params == nullptr) return nullptr;
  const json::Value* item = params->if_contains("item");
  return item == nullptr ? nullptr : item->if_object();
}

// The key of a request or resolution: "<prefix>/<params.<id member>>".
std::optional<std::string> params_key(const json::Value& message, std::string_view prefix,
                                      std::string_view id_member) {
  // With prefix "approval" and an id of "a1" the key is approval/a1. The prefix keeps an approval
  // and a user input with equal ids apart.
  const json::Object* params = object_member(message, "params");
  if (params == nullptr) return std::nullopt;
  const auto id = string_member(*params, id_member);
  if (!id) return std::nullopt;
  return fmt::format("{}/{}", prefix, *id);
}

}  // namespace

// ---- Builders -----------------------------------------------------------------

std::string initialize(std::string_view id, std::string_view version) {
  return request_line(id, "initialize", [version](Writer& w) {
    w.key("clientInfo");
    w.begin_object();
    text_member(w, "name", "corrald");
    text_member(w, "version", version);
    text_member(w, "title", "Vantory");
    w.end_object();
    w.key("capabilities");
    w.begin_object();
    w.key("userInputDialogs");
    w.boolean(true);
    w.end_object();
  });
}

// A notification, so it has no id and no reply is to be expected. It is constant text without
// params, which request_line would always add.
std::string initialized() { return R"({"jsonrpc":"2.0","method":"initialized"})"; }

std::string model_list(std::string_view id, std::string_view session_id) {
  return request_line(id, "model/list", [session_id](Writer& w) { text_member(w, "sessionId", session_id); });
}

std::string session_start(std::string_view id, std::string_view session_id, std::string_view command_id,
                          std::string_view workspace_root, std::string_view model_id,
                          std::string_view approval_mode, std::optional<std::string_view> permission_profile) {
  return request_line(id, "session/start", [&](Writer& w) {
    session_command(w, session_id, command_id);
    text_member(w, "workspaceRoot", workspace_root);
    text_member(w, "modelId", model_id);
    text_member(w, "approvalMode", approval_mode);
    // Without a profile the member is left out rather than sent as null. An empty but present
    // profile is still written, as "".
    if (permission_profile) text_member(w, "permissionProfile", *permission_profile);
  });
}

std::string session_resume(std::string_view id, std::string_view session_id, std::string_view command_id) {
  return request_line(id, "session/resume", [&](Writer& w) {
    session_command(w, session_id, command_id);
    // The reply is asked to come without items; session_read_full is the builder that asks for
    // them.
    w.key("excludeItems");
    w.boolean(true);
  });
}

std::string session_read_full(std::string_view id, std::string_view session_id) {
  return session_read(id, session_id, false);
}

std::string session_read_brief(std::string_view id, std::string_view session_id) {
  return session_read(id, session_id, true);
}

std::string set_model(std::string_view id, std::string_view session_id, std::string_view command_id,
                      std::string_view model_id) {
  return request_line(id, "session/setModel", [&](Writer& w) {
    session_command(w, session_id, command_id);
    // The model id is nested here, as "model":{"modelId":…}, while session_start sends "modelId"
    // directly in the params.
    w.key("model");
    w.begin_object();
    text_member(w, "modelId", model_id);
    w.end_object();
  });
}

std::string set_reasoning_effort(std::string_view id, std::string_view session_id, std::string_view command_id,
                                 std::string_view effort) {
  return request_line(id, "session/setReasoningEffort", [&](Writer& w) {
    session_command(w, session_id, command_id);
    text_member(w, "reasoningEffort", effort);
  });
}

std::string set_approval_mode(std::string_view id, std::string_view session_id, std::string_view command_id,
                              std::string_view mode) {
  return request_line(id, "session/setApprovalMode", [&](Writer& w) {
    session_command(w, session_id, command_id);
    // The member is "mode" here but "approvalMode" in session_start; the two are not
    // interchangeable.
    text_member(w, "mode", mode);
  });
}

std::string rename(std::string_view id, std::string_view session_id, std::string_view command_id,
                   std::string_view name) {
  return request_line(id, "session/rename", [&](Writer& w) {
    session_command(w, session_id, command_id);
    text_member(w, "name", name);
  });
}

std::string turn_start(std::string_view id, std::string_view session_id, std::string_view command_id,
                       const json::Array& parts, std::string_view display_text, std::string_view effort) {
  return request_line(id, "turn/start", [&](Writer& w) {
    session_command(w, session_id, command_id);
    // Fixed for all turns, so a caller has no say in what is asked of a busy session.
    text_member(w, "ifBusy", "steer");
    text_member(w, "reasoningEffort", effort);
    text_member(w, "displayText", display_text);
    w.key("input");
    w.begin_array();
    // Parts are written in order and unchanged, as prepared by user_content and prepend_text. An
    // empty array gives "input":[].
    for (const json::Value& part : parts) w.value(part);
    w.end_array();
  });
}

std::string turn_interrupt(std::string_view id, std::string_view session_id, std::string_view command_id) {
  return request_line(id, "turn/interrupt", [&](Writer& w) { session_command(w, session_id, command_id); });
}

std::string workflow_cancel(std::string_view id, std::string_view session_id, std::string_view command_id,
                            std::string_view workflow_run_id) {
  return request_line(id, "workflow/cancel", [&](Writer& w) {
    session_command(w, session_id, command_id);
    text_member(w, "workflowRunId", workflow_run_id);
  });
}

std::string receipt(const json::Value& id) {
  std::string out;
  json::StringSink sink(out);
  Writer w(sink);
  w.begin_object();
  text_member(w, "jsonrpc", "2.0");
  w.key("id");
  // The id is echoed as a JSON value, not as text: 7 goes back as 7 and "7" as "7". Passing it
  // through id_key would lose that difference.
  w.value(id);
  w.key("result");
  w.begin_object();
  w.end_object();
  w.end_object();
  return out;
}

// ---- User message content -------------------------------------------------------

std::optional<std::pair<json::Array, std::string>> user_content(const json::Value& content) {
  // A plain string such as "hi" becomes one text part, and the display text is the same "hi".
  if (const json::String* s = content.if_string()) {
    json::Object part;
    part["type"] = "text";
    part["text"] = *s;
    json::Array parts;
    parts.push_back(json::Value(std::move(part)));
    return std::pair{std::move(parts), std::string(s->data(), s->size())};
  }
  if (const json::Array* a = content.if_array()) {
    // An array is kept whole, and only the display text is gathered from it. Texts "a" and "b"
    // with an image part between them give "a\nb" and three parts.
    std::string display;
    bool first = true;
    for (const json::Value& element : *a) {
      const auto text = string_member(element, "text");
      if (!text) continue;
      // A flag rather than a test for an empty display, because an empty first text still counts
      // as a line: "" and "b" give "\nb".
      if (!first) display.push_back('\n');
      display.append(*text);
      first = false;
    }
    return std::pair{*a, std::move(display)};
  }
  if (const json::Object* o = content.if_object()) {
    const json::Value* parts = o->if_contains("parts");
    // The object form must bring an array of parts; without one the whole content is refused, even
    // if "displayText" is there.
    if (parts == nullptr || !parts->is_array()) return std::nullopt;
    return std::pair{parts->get_array(), std::string(string_member(*o, "displayText").value_or(""))};
  }
  return std::nullopt;
}

// Puts text before the first text part that has a string "text", leaving that part at its index;
// later parts stay as they are. Prepending "a" to an image part followed by a text part "b" turns
// the second into "a\n\nb". The array is taken by value, so the caller's own copy is not changed.
json::Array prepend_text(json::Array parts, std::string_view text) {
  for (json::Value& part : parts) {
    json::Object* o = part.if_object();
    if (o == nullptr || string_member(*o, "type") != "text") continue;
    json::Value* old = o->if_contains("text");
    if (old == nullptr || !old->is_string()) continue;
    // This refers to the string inside *old. The new text is fully formatted before the assignment
    // replaces that string, so the two must not be split into clearing and appending.
    const json::String& before = old->get_string();
    *old = fmt::format("{}\n\n{}", text, std::string_view(before.data(), before.size()));
    return parts;
  }
  // Reached when no part could take the text, also for an empty array. The new part goes to the
  // front so that the text still comes first.
  json::Object part;
  part["type"] = "text";
  part["text"] = text;
  parts.insert(parts.begin(), json::Value(std::move(part)));
  return parts;
}

// ---- Readers ------------------------------------------------------------------------

bool is_server_request(const json::Value& message) {
  // A missing method compares unequal to both names, so it ends here as false.
  const auto method = string_member(message, "method");
  if (method != "approval/request" && method != "userInput/request") return false;
  return !is_notification(message);
}

// The key is built from the params and not from the message id, because the notification that
// later ends the request has no id to match. A request with approvalId "a1" gives approval/a1.
std::optional<std::string> server_request_key(const json::Value& message) {
  if (!is_server_request(message)) return std::nullopt;
  if (string_member(message, "method") == "approval/request") return params_key(message, "approval", "approvalId");
  return params_key(message, "userInput", "userInputId");
}

std::optional<std::string> resolved_request_key(const json::Value& message) {
  if (!is_notification(message)) return std::nullopt;
  // Approvals end with "resolved" but user inputs with "settled". The prefixes and id members must
  // stay the same as in server_request_key, or an ended request would no longer match its open
  // entry.
  const auto method = string_member(message, "method");
  if (method == "approval/resolved") return params_key(message, "approval", "approvalId");
  if (method == "userInput/settled") return params_key(message, "userInput", "userInputId");
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> model_choices(const json::Value& reply) {
  std::vector<std::pair<std::string, std::string>> out;
  const json::Value* models = result_member(reply, "models");
  if (models == nullptr || !models->is_array()) return out;
  for (const json::Value& model : models->get_array()) {
    const auto id = string_member(model, "modelId");
    // A model without an id is skipped; the others keep their order, and duplicates are kept too.
    if (!id) continue;
    const auto label = string_member(model, "displayLabel");
    // The label falls back to the id when it is missing or empty, so an empty label is not passed
    // on.
    out.emplace_back(std::string(*id), std::string(label && !label->empty() ? *label : *id));
  }
  return out;
}

// Returns a copy of the items. A missing history, missing items and an empty list all give the
// same empty array, so a caller that must tell them apart needs history_mode or view_unavailable.
json::Array history_items(const json::Value& reply) {
  const json::Object* history = history_of(reply);
  if (history == nullptr) return {};
  const json::Value* items = history->if_contains("items");
  if (items == nullptr || !items->is_array()) return {};
  return items->get_array();
}

std::pair<std::string, std::string> history_mode(const json::Value& reply) {
  const json::Object* history = history_of(reply);
  return {server::letters_or_dash(history, "mode"), server::letters_or_dash(history, "noneReason")};
}

// Either sign is enough: an empty "viewCursor", or a "noneReason" of projectionUnavailable. A
// missing cursor, or one that is not a string, proves nothing and leaves the decision to the
// history.
bool view_unavailable(const json::Value& reply) {
  const json::Value* cursor = result_member(reply, "viewCursor");
  if (cursor != nullptr && cursor->is_string() && cursor->get_string().empty()) return true;
  const json::Object* history = history_of(reply);
  return history != nullptr && string_member(*history, "noneReason") == "projectionUnavailable";
}

// Unknown is kept apart from busy: it means that the reply had no session object or no string
// status, not that a turn is running.
Idle session_idle(const json::Value& reply) {
  const json::Value* session = result_member(reply, "session");
  if (session == nullptr || !session->is_object()) return Idle::unknown;
  const auto status = string_member(*session, "status");
  if (!status) return Idle::unknown;
  const json::Value* active = member(*session, "activeTurnId");
  // Both conditions must hold. A status of "idle" with an activeTurnId of "t1" is still busy, and
  // so is a status other than "idle" without a turn.
  return *status == "idle" && (active == nullptr || active->is_null()) ? Idle::idle : Idle::busy;
}

std::string error_code(const json::Value& reply) {
  const json::Object* error = object_member(reply, "error");
  if (error == nullptr) return "-";
  // Tested before the data, so this message wins over whatever "kind" the error carries. The match
  // is case-sensitive and may be anywhere in the text.
  if (const auto message = string_member(*error, "message");
      message && message->find("UnsafeMode") != std::string_view::npos) {
    return "unsafeMode";
  }
  const json::Value* data = error->if_contains("data");
  return server::letters_or_dash(data == nullptr ? nullptr : data->if_object(), "kind");
}

// Pulls the sequence number and call id out of an error's message text. After the marker,
// "sequence=12 call_id=call_a-1, x" gives 12 and "call_a-1". Both must be found, otherwise the
// result is none.
std::optional<std::pair<std::uint64_t, std::string>> clear_entry_mismatch(const json::Value& reply) {
  const json::Object* error = object_member(reply, "error");
  if (error == nullptr) return std::nullopt;
  const auto message = string_member(*error, "message");
  if (!message) return std::nullopt;
  const std::size_t marker = message->find(kClearEntryMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  // Only the text after the marker is searched, so an earlier "sequence=" is ignored. Both fields
  // are looked up from this same point, so their order does not matter.
  const std::string_view rest = message->substr(marker + kClearEntryMarker.size());

  constexpr std::string_view kSequence = "sequence=";
  const std::size_t at_sequence = rest.find(kSequence);
  if (at_sequence == std::string_view::npos) return std::nullopt;
  const std::string_view after_sequence = rest.substr(at_sequence + kSequence.size());
  const std::size_t digits =
      static_cast<std::size_t>(std::find_if_not(after_sequence.begin(), after_sequence.end(), is_digit) -
                               after_sequence.begin());
  // "sequence=-1" ends here, since the minus sign is not a digit.
  if (digits == 0) return std::nullopt;
  std::uint64_t sequence = 0;
  const auto [end, ec] = std::from_chars(after_sequence.data(), after_sequence.data() + digits, sequence);
  // A run of digits too large for 64 bits, such as 18446744073709551616, is reported through ec
  // and gives none instead of a wrapped number.
  if (ec != std::errc{} || end != after_sequence.data() + digits) return std::nullopt;

  constexpr std::string_view kCallId = "call_id=";
  const std::size_t at_call = rest.find(kCallId);
  if (at_call == std::string_view::npos) return std::nullopt;
  const std::string_view after_call = rest.substr(at_call + kCallId.size());
  const std::size_t length = static_cast<std::size_t>(
      std::find_if_not(after_call.begin(), after_call.end(), is_call_id_char) - after_call.begin());
  // An id in quotes gives length 0, because the quote is not an id character.
  if (length == 0) return std::nullopt;
  // The id is copied, since the views point into the reply.
  return std::pair{sequence, std::string(after_call.substr(0, length))};
}

// Reads the three item notifications for items of kind "workflow". The run id is required, while a
// missing status becomes an empty string.
std::optional<WorkflowItem> workflow_item(const json::Value& message) {
  if (!is_notification(message)) return std::nullopt;
  const auto method = string_member(message, "method");
  if (method != "item/started" && method != "item/updated" && method != "item/completed") return std::nullopt;
  const json::Object* item = notification_item(message);
  if (item == nullptr || string_member(*item, "kind") != "workflow") return std::nullopt;
  const auto run_id = string_member(*item, "workflowRunId");
  if (!run_id) return std::nullopt;
  // The last field follows the method alone: an item/updated whose status reads as finished still
  // gives false.
  return WorkflowItem{std::string(*run_id), std::string(string_member(*item, "status").value_or("")),
                      method == "item/completed"};
}

bool is_compaction_item(const json::Value& message) {
  if (!is_notification(message) || string_member(message, "method") != "item/completed") return false;
  const json::Object* item = notification_item(message);
  return item != nullptr && string_member(*item, "kind") == "compaction";
}

// Builds a table keyed by child id and attempt. "children" is read from the top level of the
// value, not from its params.
muse_journal::ChildTable workflow_children(const json::Value& message) {
  muse_journal::ChildTable table;
  const json::Value* children = member(message, "children");
  if (children == nullptr || !children->is_array()) return table;
  for (const json::Value& element : children->get_array()) {
    const json::Object* o = element.if_object();
    if (o == nullptr) continue;
    const auto child_id = string_member(*o, "childId");
    if (!child_id) continue;
    // The attempt stays 1 when the member is missing, negative or not an integer.
    std::uint64_t attempt = 1;
    if (const json::Value* a = o->if_contains("attempt")) {
      // Boost.JSON parses a small number such as 2 as int64, so both integer kinds must be
      // checked.
      if (a->is_uint64()) attempt = a->get_uint64();
      else if (a->is_int64() && a->get_int64() >= 0) attempt = static_cast<std::uint64_t>(a->get_int64());
    }
    muse_journal::ChildMeta meta;
    if (const auto label = string_member(*o, "label")) meta.label = std::string(*label);
    if (const auto phase = string_member(*o, "phase")) meta.phase = std::string(*phase);
    // An entry with neither label nor phase adds nothing and is skipped, so it cannot overwrite an
    // earlier one with the same key.
    if (!meta.label && !meta.phase) continue;
    // With two usable entries for the same child and attempt, the later one replaces the earlier
    // as a whole; their labels and phases are not merged.
    table.insert_or_assign(std::pair{std::string(*child_id), attempt}, std::move(meta));
  }
  return table;
}

}  // namespace wire::muse
