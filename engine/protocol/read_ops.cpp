// Readers of the operations carried in "op" by the mcp and codexConfig
// requests. Text fields are passed on unchecked: the provider CLI decides what
// a server name or a configuration key means.
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/protocol/readers.hpp"
#include "json/record.hpp"

namespace protocol::detail {
namespace {

using json::Field;
using json::Presence;

// The order inside each table matters twice. It is the order of elements in the array form, as in
// ["toggle","s",true], and the number passed to f.required is a position in the table. Moving an
// entry means changing the reader's indexes with it.
constexpr Field kServerNameFields[] = {{"serverName", Presence::required}};
constexpr Field kSubmitCallbackFields[] = {{"serverName", Presence::required}, {"callbackUrl", Presence::required}};
constexpr Field kToggleFields[] = {{"serverName", Presence::required}, {"enabled", Presence::required}};
constexpr Field kSetFields[] = {{"key", Presence::required}, {"enabled", Presence::required}};

// Lifts the result for one operation into the result for the whole variant, passing an error on
// unchanged. Naming T through in_place_type selects the alternative by its exact type, so T must
// occur once in V.
template <class V, class T>
json::Result<V> as(json::Result<T> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return V{std::in_place_type<T>, std::move(*r)};
}

// A unit kind matched against no fields: an object's other members are
// ignored and any element after the tag in the positional form is refused.
template <class T>
json::Result<T> read_unit(const json::Buffered& body, std::string_view record) {
  VANTORY_TRY_VOID(json::Fields::match(body, record, {}));
  return T{};
}

// Authenticate, Reconnect and ClearAuth: the server name alone.
template <class T>
json::Result<T> read_server_name_only(const json::Buffered& body, std::string_view record) {
  // The record text serves the failure messages, as in "struct variant McpOp::Authenticate with 1
  // element", so each caller passes the name of its own kind.
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(body, record, kServerNameFields));
  T op;
  VANTORY_TRY(op.server_name, f.required(0, json::to_string));
  return op;
}

json::Result<mcp::SubmitCallback> read_submit_callback(const json::Buffered& body) {
  json::Fields f;
  // Both fields are required, so ["submitCallback","s"] is refused for its length instead of
  // giving an empty callback URL.
  VANTORY_TRY(f, json::Fields::match(body, "struct variant McpOp::SubmitCallback", kSubmitCallbackFields));
  mcp::SubmitCallback op;
  VANTORY_TRY(op.server_name, f.required(0, json::to_string));
  VANTORY_TRY(op.callback_url, f.required(1, json::to_string));
  return op;
}

json::Result<mcp::Toggle> read_toggle(const json::Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(body, "struct variant McpOp::Toggle", kToggleFields));
  mcp::Toggle op;
  VANTORY_TRY(op.server_name, f.required(0, json::to_string));
  VANTORY_TRY(op.enabled, f.required(1, json::to_bool));
  return op;
}

json::Result<codex_config::Set> read_set(const json::Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(body, "struct variant CodexConfigOp::Set", kSetFields));
  codex_config::Set op;
  VANTORY_TRY(op.key, f.required(0, json::to_string));
  VANTORY_TRY(op.enabled, f.required(1, json::to_bool));
  return op;
}

}  // namespace

// Splits off the kind, then hands the remaining body to that kind's reader.
// {"kind":"toggle","serverName":"s","enabled":true} gives index 4 and ends in read_toggle. A
// numeric kind of 4 takes the same path.
json::Result<McpOp> read_mcp_op(const json::Buffered& value) {
  json::Tagged t;
  VANTORY_TRY(t, json::split_tag(value, "kind", kMcpOpKinds, "internally tagged enum McpOp", true));
  // The case numbers are positions in kMcpOpKinds, so that list and this switch have to change
  // together.
  switch (t.index) {
    case 0:
      return as<McpOp>(read_unit<mcp::Status>(t.body, "unit variant McpOp::Status"));
    case 1:
      return as<McpOp>(read_server_name_only<mcp::Authenticate>(t.body, "struct variant McpOp::Authenticate"));
    case 2:
      return as<McpOp>(read_submit_callback(t.body));
    case 3:
      return as<McpOp>(read_server_name_only<mcp::Reconnect>(t.body, "struct variant McpOp::Reconnect"));
    case 4:
      return as<McpOp>(read_toggle(t.body));
    // Stands for index 5, the last kind, since split_tag refuses an index of 6 or more. A kind
    // added to the list needs its own case, or it would be read as ClearAuth.
    default:
      return as<McpOp>(read_server_name_only<mcp::ClearAuth>(t.body, "struct variant McpOp::ClearAuth"));
  }
}

json::Result<CodexConfigOp> read_codex_config_op(const json::Buffered& value) {
  json::Tagged t;
  VANTORY_TRY(t,
              json::split_tag(value, "kind", kCodexConfigOpKinds, "internally tagged enum CodexConfigOp", true));
  // With two kinds, an index other than 0 means Set. A third kind would need a further branch
  // here.
  if (t.index == 0) return as<CodexConfigOp>(read_unit<codex_config::List>(t.body, "unit variant CodexConfigOp::List"));
  return as<CodexConfigOp>(read_set(t.body));
}

}  // namespace protocol::detail
