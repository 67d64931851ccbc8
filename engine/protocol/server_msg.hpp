// The messages the engine sends to the application (ServerMsg), as the engine
// builds them before writing. The kinds stand in the variant in the protocol's
// declaration order, so a kind's variant index is its tag index. How each is
// written is in server_msg_writer.hpp.
//
// Presence in the written form follows the field types: std::optional is left
// out (or written as null where noted) when empty, a list or map marked "left
// out when empty" is, and a bool marked "only when true" is written only then.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace protocol {

// ---- Nested records -------------------------------------------------------

struct ModelChoice {
  std::string family{};
  std::string resolved{};
};

struct PathChild {
  std::string agent_id{};
  std::optional<std::uint32_t> pid{};  // left out when the agent has no child
  std::string state{};                // "live", "retiring" or "pending"
};

// Every member is written; the optional texts as null when empty.
struct HistorySession {
  std::string session_id{};
  std::string cwd{};
  std::optional<std::string> title{};
  std::optional<std::string> ai_title{};
  std::optional<std::string> first_prompt{};
  std::optional<std::string> branch{};
  std::int64_t first_at = 0;
  std::int64_t last_at = 0;
  std::optional<std::string> snippet{};
  std::optional<std::string> matched_in{};
};

struct HistoryProgress {
  std::uint32_t indexed_files = 0;
  std::uint32_t total_files = 0;
  bool building = false;
};

// A transcript record as read (for example one line of a transcript file),
// copied into the output byte for byte and never parsed again. The builder
// vouches that it is one valid JSON value.
struct RawRecord {
  std::string text{};

  // The record for one element of a `hydrated` message's records, taken as
  // its exact text (one well-formed JSON value, nothing around it). Kept as
  // it is, unless some object in it holds "__proto__" twice: then it is
  // re-read and written compactly, each key once at its first place with its
  // last value, as the application's value trees hold it. Never fails; a
  // text that does not read again stays as it came (raw_record.hpp).
  static RawRecord from_wire(std::string text);
};
using HydratedRecord = std::variant<RawRecord, json::Value>;

// ---- The 26 kinds ---------------------------------------------------------

struct Welcome {
  std::uint32_t protocol_version = 0;
  std::string daemon_version{};
  std::optional<std::string> build_id{};
  std::optional<std::string> commit{};
  std::vector<std::string> features{};  // left out when empty
  std::optional<std::uint64_t> build_number{};
  std::optional<std::string> engine_id{};
  std::optional<std::string> generation{};
};
struct Spawned {
  std::uint32_t pid = 0;
  bool reused = false;
  bool resumed = false;
  std::map<std::string, std::string> env{};  // byte order of the names; left out when empty
  std::optional<bool> bypass_launch{};
};
// One provider event. The payload is shared by every subscriber's copy of the
// message and never changed once published; a null pointer is written as null.
struct Event {
  std::shared_ptr<const json::Value> payload{};
  // The record's own text (one valid JSON value), written verbatim in place of
  // `payload` when set: a record the engine only forwards reaches the
  // subscribers without being rebuilt. `payload` then holds what the engine
  // read of it (its top-level scalar members). The application's decoder sets
  // it only when the text is exactly what writing the whole `payload` gives,
  // so its interface form is the same either way.
  std::shared_ptr<const std::string> raw{};
};
struct UnparsedLine {
  std::uint64_t len = 0;
};
struct ChildStderr {
  std::string text{};
  bool truncated = false;  // only when true
};
struct Session {
  std::string session_id{};
};
struct ProcExit {
  std::optional<std::int32_t> code{};
  std::optional<std::int32_t> signal{};
  bool expected = false;  // only when true
};
struct Models {
  std::vector<ModelChoice> models{};  // an empty list is written as []
};
struct Hydrated {
  std::optional<std::string> session_id{};
  std::vector<HydratedRecord> records{};  // always written
  std::uint64_t skipped = 0;
  std::uint64_t elided = 0;
  std::uint64_t window_start = 0;
  std::optional<std::string> corr{};
};
struct TurnStarted {
  std::uint64_t at_ms = 0;
};
struct TurnIdle {
  bool no_child = false;  // only when true
};
struct Uploaded {
  std::string path{};
  std::optional<std::string> upload_id{};
};
struct Released {
  bool had_child = false;
  std::optional<std::uint32_t> pid{};
};
struct Busy {
  std::string reason{};
};
struct ChildrenInPath {
  std::string path{};
  std::vector<PathChild> children{};  // always written
};
struct HistoryResults {
  std::string request_id{};
  std::vector<HistorySession> sessions{};  // always written
  HistoryProgress progress{};
  std::optional<std::string> error{};  // null when none
};
struct HistoryAck {
  std::string request_id{};
  std::optional<std::string> error{};  // null when none
};
struct HistoryReopenReady {
  std::string request_id{};
  std::string session_id{};
  std::optional<std::string> branch{};  // null when none
  std::optional<std::string> error{};   // null when none
};
struct ShuttingDown {};
// The answer to a ping. A ping sent right behind a user message carries where
// that message went ("turn", "newTurn" or "queued"), when the engine knew it
// as it answered; older engines never write it.
struct Pong {
  std::optional<std::string> send_route{};
};
struct Error {
  std::string code{};  // short camelCase code ("noChild", "badEnvelope", ...)
  std::string message{};
  std::optional<std::string> upload_id{};
  std::optional<std::string> message_id{};
};
struct StoreState {
  std::string request_id{};
  std::uint64_t revision = 0;
  json::Value store{};  // the whole store document
};
struct StoreApplied {
  std::string request_id{};
  std::uint64_t revision = 0;
};
struct StoreChanged {
  std::uint64_t revision = 0;
};
struct BrowserCall {
  std::string call_id{};
  std::string agent_id{};
  json::Value request{};
};
struct BrowserDriver {
  std::string agent_id{};
  std::string label{};
};

using ServerMsg =
    std::variant<Welcome, Spawned, Event, UnparsedLine, ChildStderr, Session, ProcExit, Models, Hydrated,
                 TurnStarted, TurnIdle, Uploaded, Released, Busy, ChildrenInPath, HistoryResults, HistoryAck,
                 HistoryReopenReady, ShuttingDown, Pong, Error, StoreState, StoreApplied, StoreChanged, BrowserCall,
                 BrowserDriver>;

// The "type" tags, in declaration order (index = variant index).
inline constexpr std::array<std::string_view, 26> kServerMsgTags = {
    "welcome",        "spawned",      "event",         "unparsedLine",       "childStderr",  "session",
    "procExit",       "models",       "hydrated",      "turnStarted",        "turnIdle",     "uploaded",
    "released",       "busy",         "childrenInPath", "historyResults",    "historyAck",   "historyReopenReady",
    "shuttingDown",   "pong",         "error",         "storeState",         "storeApplied", "storeChanged",
    "browserCall",    "browserDriver"};
static_assert(kServerMsgTags.size() == std::variant_size_v<ServerMsg>);

inline std::string_view tag_of(const ServerMsg& m) { return kServerMsgTags[m.index()]; }

// The message object alone as compact JSON text ({"type":...}), as it stands
// after "msg" in an envelope; for logs and tests. Senders use the envelope
// encoders of the session server.
std::string to_json(const ServerMsg& m);

}  // namespace protocol
