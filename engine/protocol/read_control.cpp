// Readers of the agent control messages and the connection's hello.
#include "engine/protocol/readers.hpp"
#include "json/record.hpp"

namespace protocol::detail {
namespace {

using json::Field;
using json::Fields;
using json::Presence;
using json::Result;

// The presence in a table and the accessor called for that index (required, optional or defaulted)
// agree in every reader below; change the two together.
constexpr auto kRequired = Presence::required;
constexpr auto kOptional = Presence::optional;
constexpr auto kDefaulted = Presence::defaulted;

// A record whose one field is a required string.
template <class T, std::string T::*Member>
Result<T> read_one_string(const json::Buffered& body, std::string_view record, const Field (&fields)[1]) {
  // Matching against the table comes before any field is read. From then on a field is addressed
  // by its position in the table, not by its key, so reordering a table means renumbering the
  // calls.
  Fields f;
  VANTORY_TRY(f, Fields::match(body, record, fields));
  T out;
  // Member is a template argument, so this one line fills mode, model, level or run_id depending
  // on the caller. The parameter type admits tables of exactly one entry, which makes 0 the only
  // index.
  VANTORY_TRY(out.*Member, f.required(0, json::to_string));
  return out;
}

}  // namespace

// Only protocolVersion has to be present; the three client fields are optional and capabilities
// has a default.
Result<Hello> read_hello(const json::Buffered& body) {
  static constexpr Field kFields[] = {{"protocolVersion", kRequired},
                                      {"clientVersion", kOptional},
                                      {"clientRunId", kOptional},
                                      {"clientLabel", kOptional},
                                      {"capabilities", kDefaulted}};
  Fields f;
  VANTORY_TRY(f, Fields::match(body, "struct variant ClientMsg::Hello", kFields));
  Hello out;
  VANTORY_TRY(out.protocol_version, f.required(0, json::to_u32));
  VANTORY_TRY(out.client_version, f.optional(1, json::to_string));
  VANTORY_TRY(out.client_run_id, f.optional(2, json::to_string));
  VANTORY_TRY(out.client_label, f.optional(3, json::to_string));
  // A hello without capabilities gets an empty list, so later code cannot tell an absent list from
  // one sent empty.
  VANTORY_TRY(out.capabilities, f.defaulted(4, json::to_string_list, std::vector<std::string>{}));
  return out;
}

// The content goes through to_value rather than to_string: it is kept as a JSON value, and its
// shape is not examined here.
Result<UserMessage> read_user_message(const json::Buffered& body) {
  static constexpr Field kFields[] = {{"content", kRequired}, {"messageId", kOptional}};
  Fields f;
  VANTORY_TRY(f, Fields::match(body, "struct variant ClientMsg::UserMessage", kFields));
  UserMessage out;
  VANTORY_TRY(out.content, f.required(0, json::to_value));
  VANTORY_TRY(out.message_id, f.optional(1, json::to_string));
  return out;
}

Result<Interrupt> read_interrupt(const json::Buffered& body) {
  static constexpr Field kFields[] = {{"cancelQueued", kDefaulted}};
  Fields f;
  VANTORY_TRY(f, Fields::match(body, "struct variant ClientMsg::Interrupt", kFields));
  Interrupt out;
  // An absent cancelQueued reads the same as an explicit false.
  VANTORY_TRY(out.cancel_queued, f.defaulted(0, json::to_bool, false));
  return out;
}

// As with a user message's content, the payload stays a JSON value, and whoever consumes it has to
// interpret it.
Result<ControlResponse> read_control_response(const json::Buffered& body) {
  static constexpr Field kFields[] = {{"payload", kRequired}};
  Fields f;
  VANTORY_TRY(f, Fields::match(body, "struct variant ClientMsg::ControlResponse", kFields));
  ControlResponse out;
  VANTORY_TRY(out.payload, f.required(0, json::to_value));
  return out;
}

// cwd is the one required field although it stands second in the table, hence index 1 below.
Result<Hydrate> read_hydrate(const json::Buffered& body) {
  static constexpr Field kFields[] = {
      {"sessionId", kOptional}, {"cwd", kRequired}, {"attributedOnly", kDefaulted}, {"beforeByte", kOptional}};
  Fields f;
  VANTORY_TRY(f, Fields::match(body, "struct variant ClientMsg::Hydrate", kFields));
  Hydrate out;
  VANTORY_TRY(out.session_id, f.optional(0, json::to_string));
  VANTORY_TRY(out.cwd, f.required(1, json::to_string));
  VANTORY_TRY(out.attributed_only, f.defaulted(2, json::to_bool, false));
  // No fallback is supplied, unlike attributedOnly: an absent beforeByte is not turned into offset
  // 0 here.
  VANTORY_TRY(out.before_byte, f.optional(3, json::to_u64));
  return out;
}

// len is converted to an unsigned 64-bit number and nothing more; no size limit is applied here,
// nor is filename inspected.
Result<UploadBegin> read_upload_begin(const json::Buffered& body) {
  static constexpr Field kFields[] = {{"filename", kRequired}, {"len", kRequired}, {"uploadId", kOptional}};
  Fields f;
  VANTORY_TRY(f, Fields::match(body, "struct variant ClientMsg::UploadBegin", kFields));
  UploadBegin out;
  VANTORY_TRY(out.filename, f.required(0, json::to_string));
  VANTORY_TRY(out.len, f.required(1, json::to_u64));
  VANTORY_TRY(out.upload_id, f.optional(2, json::to_string));
  return out;
}

// The mode is taken as any string; this reader does not compare it with a list of known modes.
Result<SetPermissionMode> read_set_permission_mode(const json::Buffered& body) {
  static constexpr Field kFields[] = {{"mode", kRequired}};
  return read_one_string<SetPermissionMode, &SetPermissionMode::mode>(body, "struct variant ClientMsg::SetPermissionMode",
                                                                      kFields);
}

Result<SetModel> read_set_model(const json::Buffered& body) {
  static constexpr Field kFields[] = {{"model", kRequired}};
  return read_one_string<SetModel, &SetModel::model>(body, "struct variant ClientMsg::SetModel", kFields);
}

// The level is text, not a number, and is likewise passed on without a check of its value.
Result<SetEffort> read_set_effort(const json::Buffered& body) {
  static constexpr Field kFields[] = {{"level", kRequired}};
  return read_one_string<SetEffort, &SetEffort::level>(body, "struct variant ClientMsg::SetEffort", kFields);
}

// enabled is optional rather than defaulted, unlike the other booleans in these readers, so no
// false is filled in when the key is absent.
Result<SetAutoResume> read_set_auto_resume(const json::Buffered& body) {
  static constexpr Field kFields[] = {{"enabled", kOptional}};
  Fields f;
  VANTORY_TRY(f, Fields::match(body, "struct variant ClientMsg::SetAutoResume", kFields));
  SetAutoResume out;
  VANTORY_TRY(out.enabled, f.optional(0, json::to_bool));
  return out;
}

Result<RenameSession> read_rename_session(const json::Buffered& body) {
  static constexpr Field kFields[] = {{"title", kRequired}, {"remint", kDefaulted}};
  Fields f;
  VANTORY_TRY(f, Fields::match(body, "struct variant ClientMsg::RenameSession", kFields));
  RenameSession out;
  VANTORY_TRY(out.title, f.required(0, json::to_string));
  // A rename that leaves out remint is read as one with remint false; the title has no such
  // fallback.
  VANTORY_TRY(out.remint, f.defaulted(1, json::to_bool, false));
  return out;
}

// The wire key runId lands in the member run_id; the table holds the wire spelling and the
// template argument the C++ one.
Result<WorkflowCancel> read_workflow_cancel(const json::Buffered& body) {
  static constexpr Field kFields[] = {{"runId", kRequired}};
  return read_one_string<WorkflowCancel, &WorkflowCancel::run_id>(body, "struct variant ClientMsg::WorkflowCancel",
                                                                  kFields);
}

}  // namespace protocol::detail
