// Readers of the engine messages' members and of the records nested in them.
// They check kind, range and presence only: what a version, a state text or a
// count means is judged by whoever receives the message.
#include "engine/protocol/read_server_payloads.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/monotonic_resource.hpp>

#include <fmt/format.h>

#include "json/record.hpp"

namespace protocol::detail {
namespace server_readers {
namespace {

using json::Buffered;
using json::Field;
using json::Kind;
using json::Presence;
using json::Result;

// Short names for the field tables below. A field's presence there and the accessor its reader
// calls belong together: kReq with f.required, kOpt with f.optional, kDef with f.defaulted, which
// also names the fallback. Change both when a field changes its presence.
constexpr Presence kReq = Presence::required;
constexpr Presence kOpt = Presence::optional;
constexpr Presence kDef = Presence::defaulted;

// Matches a body to its fields. The array form's length failures name the
// position of the first required field that has no element (counted from 0,
// so an optional field before it counts too), and elements past the last
// field "N elements in sequence".
Result<json::Fields> match(const Buffered& body, std::string_view record, std::span<const Field> fields) {
  // Only the array form needs these length checks, since an object names its members. They run
  // before json::Fields::match so that a wrong length gets the texts built here.
  if (body.kind() == Kind::array) {
    const std::size_t n = body.items().size();
    // Too many elements are refused, not ignored. A Session body of two elements gives "invalid
    // length 2, expected 1 element in sequence".
    if (n > fields.size())
      return json::fail(fmt::format("invalid length {}, expected {} element{} in sequence", n, fields.size(),
                                    fields.size() == 1 ? "" : "s"));
    // The search starts at the first field without an element and passes over the optional and
    // defaulted ones. A PathChild array holding just an agentId has n = 1: pid at 1 is optional,
    // state at 2 is required, so the text is "invalid length 2, expected struct PathChild with 3
    // elements". If no required field is left over, the short array goes on to the common match.
    for (std::size_t i = n; i < fields.size(); ++i) {
      if (fields[i].presence != kReq) continue;
      return json::fail(fmt::format("invalid length {}, expected {} with {} element{}", i, record, fields.size(),
                                    fields.size() == 1 ? "" : "s"));
    }
  }
  return json::Fields::match(body, record, fields);
}

// For a number of the right sort whose value does not fit. A value of another kind goes to
// json::wrong_type instead, so the two cases keep different texts.
json::Failure invalid_integer(const Buffered& v, std::string_view expected) {
  return json::Failure{fmt::format("invalid value: {}, expected {}", json::describe(v), expected), 0};
}

// Unsigned and signed numbers arrive as separate kinds, so each branch tests the one bound that
// its kind can break and then narrows.
Result<std::int32_t> to_i32(const Buffered& v) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (v.kind() == Kind::uint) {
    // The limit is widened to 64 bits instead of the value being narrowed, so 2147483648 is seen
    // as too large before the cast could change it.
    if (v.as_uint() > static_cast<std::uint64_t>(kMax)) return std::unexpected(invalid_integer(v, "i32"));
    return static_cast<std::int32_t>(v.as_uint());
  }
  if (v.kind() == Kind::sint) {
    // Only the lower bound is tested, which relies on Kind::sint holding negative numbers;
    // to_usize relies on the same when it refuses every sint. -2147483648 passes and -2147483649
    // fails.
    if (v.as_sint() < kMin) return std::unexpected(invalid_integer(v, "i32"));
    return static_cast<std::int32_t>(v.as_sint());
  }
  return std::unexpected(json::wrong_type(v, "i32"));
}

// A count held in the size type; the same range as u64.
Result<std::uint64_t> to_usize(const Buffered& v) {
  // No range test is needed for an unsigned number. A negative one is reported as an invalid value
  // and anything else as a wrong type, both naming "usize", which is how its failures differ from
  // those of a u64 field.
  if (v.kind() == Kind::uint) return v.as_uint();
  if (v.kind() == Kind::sint) return std::unexpected(invalid_integer(v, "usize"));
  return std::unexpected(json::wrong_type(v, "usize"));
}

// A generic value in storage of its own: one block per value, freed with it.
Result<json::Value> to_held_value(const Buffered& v) {
  // Null returns before the storage is made, so it costs no allocation of a resource.
  if (v.is_null()) return json::Value();  // nothing to hold
  // A monotonic resource does not give back single pieces: its memory goes all at once when the
  // last handle to it does. That suits a value which is built once and then read.
  return json::to_value_in(v, boost::json::make_shared_resource<boost::json::monotonic_resource>());
}

// Read is a template argument, not a parameter, so that a whole list reader such as
// to_list<PathChild, read_path_child> is itself a plain function of one Buffered and can be handed
// to f.required or f.defaulted. T must be default constructible.
template <class T, Result<T> (*Read)(const Buffered&)>
Result<std::vector<T>> to_list(const Buffered& v) {
  if (v.kind() != Kind::array) return std::unexpected(json::wrong_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items().size());
  for (const Buffered& item : v.items()) {
    T t;
    // The first bad item fails the whole list; no partial list is returned. Order and duplicates
    // are kept, and an empty array gives an empty vector.
    VANTORY_TRY(t, Read(item));
    out.push_back(std::move(t));
  }
  return out;
}

// The records of one hydration share one storage: one block for the window.
Result<std::vector<HydratedRecord>> to_records(const Buffered& v) {
  if (v.kind() != Kind::array) return std::unexpected(json::wrong_type(v, "a sequence"));
  // Made once, ahead of the loop, and passed for every item. Moving it inside would give each
  // record a resource of its own.
  const auto storage = boost::json::make_shared_resource<boost::json::monotonic_resource>();
  std::vector<HydratedRecord> out;
  out.reserve(v.items().size());
  for (const Buffered& item : v.items()) {
    json::Value value;
    VANTORY_TRY(value, json::to_value_in(item, storage));
    // The tag selects the json::Value alternative of HydratedRecord explicitly, so the choice does
    // not hang on conversion rules.
    out.emplace_back(std::in_place_type<json::Value>, std::move(value));
  }
  return out;
}

// ---- Nested records ---------------------------------------------------------

constexpr Field kModelChoiceFields[] = {{"family", kReq}, {"resolved", kReq}};
// The order of a table is part of the format: it gives the element positions of the array form and
// the index each reader passes to its accessors. Moving or inserting an entry therefore shifts
// both, and the indices in read_path_child must follow.
constexpr Field kPathChildFields[] = {{"agentId", kReq}, {"pid", kOpt}, {"state", kReq}};
// Required firstAt and lastAt stand behind optional fields, so an array must reach them. Three
// elements fail with "invalid length 6, expected struct HistorySession with 10 elements", seven
// fail at position 7, and eight are enough.
constexpr Field kHistorySessionFields[] = {
    {"sessionId", kReq}, {"cwd", kReq},     {"title", kOpt},   {"aiTitle", kOpt},   {"firstPrompt", kOpt},
    {"branch", kOpt},    {"firstAt", kReq}, {"lastAt", kReq},  {"snippet", kOpt},   {"matchedIn", kOpt},
};
constexpr Field kHistoryProgressFields[] = {{"indexedFiles", kReq}, {"totalFiles", kReq}, {"building", kReq}};

// The pattern of the record readers: match the body to the table first, then read the members in
// table order. The first failure ends the read, so of several bad members the earliest in the
// table is the one reported.
Result<ModelChoice> read_model_choice(const Buffered& v) {
  json::Fields f;
  VANTORY_TRY(f, match(v, "struct ModelChoice", kModelChoiceFields));
  ModelChoice c;
  VANTORY_TRY(c.family, f.required(0, json::to_string));
  VANTORY_TRY(c.resolved, f.required(1, json::to_string));
  return c;
}

Result<PathChild> read_path_child(const Buffered& v) {
  json::Fields f;
  VANTORY_TRY(f, match(v, "struct PathChild", kPathChildFields));
  PathChild c;
  VANTORY_TRY(c.agent_id, f.required(0, json::to_string));
  VANTORY_TRY(c.pid, f.optional(1, json::to_u32));
  VANTORY_TRY(c.state, f.required(2, json::to_string));
  return c;
}

Result<HistorySession> read_history_session(const Buffered& v) {
  json::Fields f;
  VANTORY_TRY(f, match(v, "struct HistorySession", kHistorySessionFields));
  HistorySession s;
  VANTORY_TRY(s.session_id, f.required(0, json::to_string));
  VANTORY_TRY(s.cwd, f.required(1, json::to_string));
  VANTORY_TRY(s.title, f.optional(2, json::to_string));
  VANTORY_TRY(s.ai_title, f.optional(3, json::to_string));
  VANTORY_TRY(s.first_prompt, f.optional(4, json::to_string));
  VANTORY_TRY(s.branch, f.optional(5, json::to_string));
  VANTORY_TRY(s.first_at, f.required(6, json::to_i64));
  VANTORY_TRY(s.last_at, f.required(7, json::to_i64));
  VANTORY_TRY(s.snippet, f.optional(8, json::to_string));
  VANTORY_TRY(s.matched_in, f.optional(9, json::to_string));
  return s;
}

// All three members are required once a progress record is given. Only a HistoryResults message
// that leaves out the whole record gets the default one.
Result<HistoryProgress> read_history_progress(const Buffered& v) {
  json::Fields f;
  VANTORY_TRY(f, match(v, "struct HistoryProgress", kHistoryProgressFields));
  HistoryProgress p;
  VANTORY_TRY(p.indexed_files, f.required(0, json::to_u32));
  VANTORY_TRY(p.total_files, f.required(1, json::to_u32));
  VANTORY_TRY(p.building, f.required(2, json::to_bool));
  return p;
}

// ---- The kinds ----------------------------------------------------------------

constexpr Field kWelcomeFields[] = {
    {"protocolVersion", kReq}, {"daemonVersion", kReq}, {"buildId", kOpt},  {"commit", kOpt},
    {"features", kDef},        {"buildNumber", kOpt},   {"engineId", kOpt}, {"generation", kOpt},
};
constexpr Field kSpawnedFields[] = {
    {"pid", kReq}, {"reused", kReq}, {"resumed", kReq}, {"env", kDef}, {"bypassLaunch", kOpt},
};
// A table of one field is what the singular "element" in the length texts is for.
constexpr Field kEventFields[] = {{"payload", kReq}};
constexpr Field kUnparsedLineFields[] = {{"len", kReq}};
constexpr Field kChildStderrFields[] = {{"text", kReq}, {"truncated", kDef}};
constexpr Field kSessionFields[] = {{"sessionId", kReq}};
// No field here is required, so an empty array passes the length check; the same holds for the
// TurnIdle and Released tables.
constexpr Field kProcExitFields[] = {{"code", kOpt}, {"signal", kOpt}, {"expected", kDef}};
constexpr Field kModelsFields[] = {{"models", kReq}};
// sessionId is optional but comes first, so the array form must still fill its place to reach
// records. An empty array fails with "invalid length 1", the position of records, and three
// elements are the fewest that pass.
constexpr Field kHydratedFields[] = {
    {"sessionId", kOpt}, {"records", kReq}, {"skipped", kReq}, {"elided", kDef}, {"windowStart", kDef}, {"corr", kOpt},
};
constexpr Field kTurnStartedFields[] = {{"atMs", kReq}};
constexpr Field kTurnIdleFields[] = {{"noChild", kDef}};
constexpr Field kUploadedFields[] = {{"path", kReq}, {"uploadId", kOpt}};
constexpr Field kReleasedFields[] = {{"hadChild", kDef}, {"pid", kOpt}};
constexpr Field kBusyFields[] = {{"reason", kReq}};
constexpr Field kChildrenInPathFields[] = {{"path", kReq}, {"children", kDef}};
constexpr Field kHistoryResultsFields[] = {
    {"requestId", kReq}, {"sessions", kDef}, {"progress", kDef}, {"error", kOpt},
};
constexpr Field kHistoryAckFields[] = {{"requestId", kReq}, {"error", kOpt}};
constexpr Field kHistoryReopenReadyFields[] = {
    {"requestId", kReq}, {"sessionId", kReq}, {"branch", kOpt}, {"error", kOpt},
};
constexpr Field kErrorFields[] = {{"code", kReq}, {"message", kReq}, {"uploadId", kOpt}, {"messageId", kOpt}};
constexpr Field kStoreStateFields[] = {{"requestId", kReq}, {"revision", kReq}, {"store", kDef}};
constexpr Field kStoreAppliedFields[] = {{"requestId", kReq}, {"revision", kReq}};
constexpr Field kStoreChangedFields[] = {{"revision", kReq}};
// read_pong uses this table for the object form alone; an array may not carry the route.
constexpr Field kPongFields[] = {{"sendRoute", kOpt}};
constexpr Field kBrowserCallFields[] = {{"callId", kReq}, {"agentId", kReq}, {"request", kReq}};
constexpr Field kBrowserDriverFields[] = {{"agentId", kReq}, {"label", kReq}};

Result<Welcome> read_welcome(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::Welcome", kWelcomeFields));
  Welcome m;
  VANTORY_TRY(m.protocol_version, f.required(0, json::to_u32));
  VANTORY_TRY(m.daemon_version, f.required(1, json::to_string));
  VANTORY_TRY(m.build_id, f.optional(2, json::to_string));
  VANTORY_TRY(m.commit, f.optional(3, json::to_string));
  // A missing list of features becomes an empty one, so a receiver need not tell "absent" from
  // "none".
  VANTORY_TRY(m.features, f.defaulted(4, json::to_string_list, std::vector<std::string>{}));
  VANTORY_TRY(m.build_number, f.optional(5, json::to_u64));
  VANTORY_TRY(m.engine_id, f.optional(6, json::to_string));
  VANTORY_TRY(m.generation, f.optional(7, json::to_string));
  return m;
}

Result<Spawned> read_spawned(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::Spawned", kSpawnedFields));
  Spawned m;
  VANTORY_TRY(m.pid, f.required(0, json::to_u32));
  VANTORY_TRY(m.reused, f.required(1, json::to_bool));
  VANTORY_TRY(m.resumed, f.required(2, json::to_bool));
  // An absent env reads as an empty map, while pid, reused and resumed have no fallback and fail
  // the message.
  VANTORY_TRY(m.env, f.defaulted(3, json::to_string_map, std::map<std::string, std::string>{}));
  VANTORY_TRY(m.bypass_launch, f.optional(4, json::to_bool));
  return m;
}

// The payload is held through a shared handle: every copy of the message
// shares the one value.
Result<Event> read_event(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::Event", kEventFields));
  json::Value payload;
  VANTORY_TRY(payload, f.required(0, to_held_value));
  // A null payload (and the stand-in of a payload read in place) shares one
  // value that is never changed, nor destroyed: a thread the exit does not
  // join may still decode a frame.
  static const auto& null_payload = *new std::shared_ptr<const json::Value>(std::make_shared<const json::Value>());
  Event m;
  // The null test comes before the move, and the value is moved only when it is not null. Either
  // way the handle points at a value: a null payload is a pointer to a JSON null, not an empty
  // pointer.
  m.payload = payload.is_null() ? null_payload : std::make_shared<const json::Value>(std::move(payload));
  return m;
}

Result<UnparsedLine> read_unparsed_line(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::UnparsedLine", kUnparsedLineFields));
  UnparsedLine m;
  // A negative length is refused as an invalid value instead of wrapping round to a huge count.
  VANTORY_TRY(m.len, f.required(0, to_usize));
  return m;
}

Result<ChildStderr> read_child_stderr(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::ChildStderr", kChildStderrFields));
  ChildStderr m;
  VANTORY_TRY(m.text, f.required(0, json::to_string));
  VANTORY_TRY(m.truncated, f.defaulted(1, json::to_bool, false));
  return m;
}

Result<Session> read_session(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::Session", kSessionFields));
  Session m;
  VANTORY_TRY(m.session_id, f.required(0, json::to_string));
  return m;
}

Result<ProcExit> read_proc_exit(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::ProcExit", kProcExitFields));
  ProcExit m;
  // Both numbers are signed, so negative codes are accepted down to the i32 minimum.
  VANTORY_TRY(m.code, f.optional(0, to_i32));
  VANTORY_TRY(m.signal, f.optional(1, to_i32));
  VANTORY_TRY(m.expected, f.defaulted(2, json::to_bool, false));
  return m;
}

Result<Models> read_models(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::Models", kModelsFields));
  Models m;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments. The same is done wherever to_list is named inside VANTORY_TRY.
  VANTORY_TRY(m.models, (f.required(0, to_list<ModelChoice, read_model_choice>)));
  return m;
}

// The full reader's form of the records: parsed values with equal content.
Result<Hydrated> read_hydrated(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::Hydrated", kHydratedFields));
  Hydrated m;
  VANTORY_TRY(m.session_id, f.optional(0, json::to_string));
  // An item that cannot be converted fails the whole message; it is not dropped and added to
  // skipped, which is read from the body as given.
  VANTORY_TRY(m.records, f.required(1, to_records));
  VANTORY_TRY(m.skipped, f.required(2, to_usize));
  VANTORY_TRY(m.elided, f.defaulted(3, json::to_u64, std::uint64_t{0}));
  VANTORY_TRY(m.window_start, f.defaulted(4, json::to_u64, std::uint64_t{0}));
  VANTORY_TRY(m.corr, f.optional(5, json::to_string));
  return m;
}

Result<TurnStarted> read_turn_started(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::TurnStarted", kTurnStartedFields));
  TurnStarted m;
  VANTORY_TRY(m.at_ms, f.required(0, json::to_u64));
  return m;
}

Result<TurnIdle> read_turn_idle(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::TurnIdle", kTurnIdleFields));
  TurnIdle m;
  VANTORY_TRY(m.no_child, f.defaulted(0, json::to_bool, false));
  return m;
}

Result<Uploaded> read_uploaded(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::Uploaded", kUploadedFields));
  Uploaded m;
  VANTORY_TRY(m.path, f.required(0, json::to_string));
  VANTORY_TRY(m.upload_id, f.optional(1, json::to_string));
  return m;
}

Result<Released> read_released(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::Released", kReleasedFields));
  Released m;
  VANTORY_TRY(m.had_child, f.defaulted(0, json::to_bool, false));
  VANTORY_TRY(m.pid, f.optional(1, json::to_u32));
  return m;
}

Result<Busy> read_busy(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::Busy", kBusyFields));
  Busy m;
  VANTORY_TRY(m.reason, f.required(0, json::to_string));
  return m;
}

Result<ChildrenInPath> read_children_in_path(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::ChildrenInPath", kChildrenInPathFields));
  ChildrenInPath m;
  VANTORY_TRY(m.path, f.required(0, json::to_string));
  // An absent list of children becomes empty, but a list that is present must be well formed: one
  // bad child fails the message.
  VANTORY_TRY(m.children, (f.defaulted(1, to_list<PathChild, read_path_child>, std::vector<PathChild>{})));
  return m;
}

Result<HistoryResults> read_history_results(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::HistoryResults", kHistoryResultsFields));
  HistoryResults m;
  VANTORY_TRY(m.request_id, f.required(0, json::to_string));
  VANTORY_TRY(m.sessions,
              (f.defaulted(1, to_list<HistorySession, read_history_session>, std::vector<HistorySession>{})));
  // The record reader serves directly as the member's converter, so a malformed progress record
  // fails the message and does not fall back to the default.
  VANTORY_TRY(m.progress, f.defaulted(2, read_history_progress, HistoryProgress{}));
  VANTORY_TRY(m.error, f.optional(3, json::to_string));
  return m;
}

Result<HistoryAck> read_history_ack(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::HistoryAck", kHistoryAckFields));
  HistoryAck m;
  VANTORY_TRY(m.request_id, f.required(0, json::to_string));
  VANTORY_TRY(m.error, f.optional(1, json::to_string));
  return m;
}

Result<HistoryReopenReady> read_history_reopen_ready(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::HistoryReopenReady", kHistoryReopenReadyFields));
  HistoryReopenReady m;
  VANTORY_TRY(m.request_id, f.required(0, json::to_string));
  VANTORY_TRY(m.session_id, f.required(1, json::to_string));
  VANTORY_TRY(m.branch, f.optional(2, json::to_string));
  VANTORY_TRY(m.error, f.optional(3, json::to_string));
  return m;
}

Result<Error> read_error(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::Error", kErrorFields));
  Error m;
  VANTORY_TRY(m.code, f.required(0, json::to_string));
  VANTORY_TRY(m.message, f.required(1, json::to_string));
  VANTORY_TRY(m.upload_id, f.optional(2, json::to_string));
  VANTORY_TRY(m.message_id, f.optional(3, json::to_string));
  return m;
}

Result<StoreState> read_store_state(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::StoreState", kStoreStateFields));
  StoreState m;
  VANTORY_TRY(m.request_id, f.required(0, json::to_string));
  VANTORY_TRY(m.revision, f.required(1, json::to_u64));
  // An absent store and a null one both end as a null value, so a receiver cannot tell them apart
  // here.
  VANTORY_TRY(m.store, f.defaulted(2, to_held_value, json::Value()));
  return m;
}

Result<StoreApplied> read_store_applied(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::StoreApplied", kStoreAppliedFields));
  StoreApplied m;
  VANTORY_TRY(m.request_id, f.required(0, json::to_string));
  VANTORY_TRY(m.revision, f.required(1, json::to_u64));
  return m;
}

Result<StoreChanged> read_store_changed(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::StoreChanged", kStoreChangedFields));
  StoreChanged m;
  VANTORY_TRY(m.revision, f.required(0, json::to_u64));
  return m;
}

// A pong reads whatever its members are, as it always did: a route that is
// no text (or given twice) is left out, so the message's acceptance still
// settles.
Result<Pong> read_pong(const Buffered& body) {
  // The array form is settled before the table is used. The shared match would let one element
  // through as sendRoute, whereas here [] is a pong and one element gives "invalid length 1,
  // expected 0 elements in sequence".
  if (body.kind() == Kind::array) {
    if (!body.items().empty())
      return json::fail(fmt::format("invalid length {}, expected 0 elements in sequence", body.items().size()));
    return Pong{};
  }
  Pong m;
  auto f = json::Fields::match(body, "struct variant ServerMsg::Pong", kPongFields);
  // A failed match is answered with a pong without a route, not with an error. This is why the
  // result is held in f and tested by hand instead of going through VANTORY_TRY, as the other
  // readers do.
  if (!f) return m;
  // get(0) may give a null pointer, so that is tested before the kind. A failed to_string likewise
  // just leaves send_route unset.
  if (const Buffered* route = f->get(0); route != nullptr && route->kind() == Kind::string) {
    if (auto text = json::to_string(*route)) m.send_route = std::move(*text);
  }
  return m;
}

Result<BrowserCall> read_browser_call(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::BrowserCall", kBrowserCallFields));
  BrowserCall m;
  VANTORY_TRY(m.call_id, f.required(0, json::to_string));
  VANTORY_TRY(m.agent_id, f.required(1, json::to_string));
  // The request stays a generic value in storage of its own; its content is not checked here.
  VANTORY_TRY(m.request, f.required(2, to_held_value));
  return m;
}

Result<BrowserDriver> read_browser_driver(const Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, match(body, "struct variant ServerMsg::BrowserDriver", kBrowserDriverFields));
  BrowserDriver m;
  VANTORY_TRY(m.agent_id, f.required(0, json::to_string));
  VANTORY_TRY(m.label, f.required(1, json::to_string));
  return m;
}

using KindReader = Result<ServerMsg> (*)(const Buffered& body);

// The reader's signature must return the kind that stands at index I, so a
// table entry out of tag order does not compile.
template <std::size_t I, Result<std::variant_alternative_t<I, ServerMsg>> (*Read)(const Buffered&)>
Result<ServerMsg> record_kind(const Buffered& body) {
  // Wraps a typed reader so that all kinds share the KindReader signature. A failure is passed on
  // unchanged, and a success is moved into the variant.
  auto r = Read(body);
  if (!r) return std::unexpected(std::move(r).error());
  // The alternative is chosen by index, not by type, so it would stay right even if two kinds had
  // the same type.
  return ServerMsg(std::in_place_index<I>, std::move(*r));
}

// A kind without members skips every member of its object; its array form is
// the tag alone.
template <std::size_t I>
Result<ServerMsg> unit_kind(const Buffered& body) {
  // A kind that gains members stops compiling here, as they would otherwise be skipped in silence.
  // It then needs a field table, a reader and a record_kind entry.
  static_assert(std::is_empty_v<std::variant_alternative_t<I, ServerMsg>>);
  // Anything but a non-empty array is accepted, so an object with unknown members still gives the
  // message.
  if (body.kind() == Kind::array && !body.items().empty())
    return json::fail(fmt::format("invalid length {}, expected 0 elements in sequence", body.items().size()));
  return ServerMsg(std::in_place_index<I>);
}

// The kind selects an entry by its position, and the entry's own index selects the alternative, so
// the two numbers must be equal. Each new alternative needs an entry: the array takes its size
// from the variant, and a list that is too short would still compile, with null pointers at its
// end.
constexpr std::array<KindReader, std::variant_size_v<ServerMsg>> kKindReaders = {
    record_kind<0, read_welcome>,
    record_kind<1, read_spawned>,
    record_kind<2, read_event>,
    record_kind<3, read_unparsed_line>,
    record_kind<4, read_child_stderr>,
    record_kind<5, read_session>,
    record_kind<6, read_proc_exit>,
    record_kind<7, read_models>,
    record_kind<8, read_hydrated>,
    record_kind<9, read_turn_started>,
    record_kind<10, read_turn_idle>,
    record_kind<11, read_uploaded>,
    record_kind<12, read_released>,
    record_kind<13, read_busy>,
    record_kind<14, read_children_in_path>,
    record_kind<15, read_history_results>,
    record_kind<16, read_history_ack>,
    record_kind<17, read_history_reopen_ready>,
    unit_kind<18>,  // shuttingDown
    record_kind<19, read_pong>,
    record_kind<20, read_error>,
    record_kind<21, read_store_state>,
    record_kind<22, read_store_applied>,
    record_kind<23, read_store_changed>,
    record_kind<24, read_browser_call>,
    record_kind<25, read_browser_driver>,
};

}  // namespace
}  // namespace server_readers

// The one entry point to the readers above. The kind must already be known, and body holds the
// members for that kind.
json::Result<ServerMsg> read_server_payload(ServerMsgKind kind, const json::Buffered& body) {
  // The numeric value of the kind is the table index, so ServerMsgKind must count from 0 in the
  // order of the ServerMsg alternatives. The subscript does no range check: a kind must name an
  // existing entry before it gets here.
  return server_readers::kKindReaders[static_cast<std::size_t>(kind)](body);
}

}  // namespace protocol::detail
