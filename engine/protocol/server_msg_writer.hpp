// The one writer of engine messages and their envelope, generic over the byte
// sink so that the plain and the frame-capped encoders write the same bytes.
//
// Contract: the writer is positioned where a value may stand (write_server_msg)
// or at the start of the output (write_envelope). Nothing of the engine's own
// values can fail to be written; the only failure is a sink's refusal, after
// which the output is partial and must be discarded.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/protocol/server_msg.hpp"
#include "json/writer.hpp"

namespace protocol {

namespace detail {

// Visitor that writes the members of one kind into an object the caller has already opened and
// will close. The call order in each overload is the member order on the wire. std::visit needs an
// overload for every alternative, so a kind added to the variant without one does not compile.
template <class S>
class MsgWriter {
 public:
  explicit MsgWriter(json::Writer<S>& w) : w_(w) {}

  void operator()(const Welcome& m) {
    u64("protocolVersion", m.protocol_version);
    str("daemonVersion", m.daemon_version);
    omit_str("buildId", m.build_id);
    omit_str("commit", m.commit);
    // The key is written inside the check, so an empty list leaves no trace in the output.
    if (!m.features.empty()) {
      w_.key("features");
      w_.begin_array();
      for (const auto& f : m.features) w_.string(f);
      w_.end_array();
    }
    // Tests whether the number is set, not its value: a build number of 0 is written.
    if (m.build_number) u64("buildNumber", *m.build_number);
    omit_str("engineId", m.engine_id);
    omit_str("generation", m.generation);
  }
  void operator()(const Spawned& m) {
    u64("pid", m.pid);
    boolean("reused", m.reused);
    boolean("resumed", m.resumed);
    if (!m.env.empty()) {
      w_.key("env");
      w_.begin_object();
      // The map iterates in the order of its keys, which gives the sorted names without a sort
      // here.
      for (const auto& [name, value] : m.env) str(name, value);
      w_.end_object();
    }
    if (m.bypass_launch) boolean("bypassLaunch", *m.bypass_launch);
  }
  void operator()(const Event& m) {
    w_.key("payload");
    // The text wins over the payload when both are set, since the payload may then hold only part
    // of the record. With neither, the key still gets a value, null, so that the object stays well
    // formed.
    if (m.raw) {
      w_.raw(*m.raw);
    } else if (m.payload) {
      w_.value(*m.payload);
    } else {
      w_.null();
    }
  }
  void operator()(const UnparsedLine& m) { u64("len", m.len); }
  void operator()(const ChildStderr& m) {
    str("text", m.text);
    flag("truncated", m.truncated);
  }
  void operator()(const Session& m) { str("sessionId", m.session_id); }
  void operator()(const ProcExit& m) {
    // An exit code of 0 is set and therefore written; only an unset one is skipped.
    if (m.code) i64("code", *m.code);
    if (m.signal) i64("signal", *m.signal);
    flag("expected", m.expected);
  }
  void operator()(const Models& m) {
    w_.key("models");
    w_.begin_array();
    for (const auto& c : m.models) {
      w_.begin_object();
      str("family", c.family);
      str("resolved", c.resolved);
      w_.end_object();
    }
    w_.end_array();
  }
  void operator()(const Hydrated& m) {
    omit_str("sessionId", m.session_id);
    w_.key("records");
    w_.begin_array();
    for (const auto& r : m.records) {
      // A raw record is passed on as text without being parsed, so one that is not a single valid
      // JSON value would spoil the whole message.
      if (const auto* raw = std::get_if<RawRecord>(&r)) {
        w_.raw(raw->text);
      } else {
        w_.value(std::get<json::Value>(r));
      }
      // A list can be long, so a refused write ends the loop at once instead of walking the
      // remaining records. The array stays open, which does no harm because the output is
      // discarded after a refusal.
      if (!w_.ok()) return;
    }
    w_.end_array();
    u64("skipped", m.skipped);
    u64("elided", m.elided);
    u64("windowStart", m.window_start);
    omit_str("corr", m.corr);
  }
  void operator()(const TurnStarted& m) { u64("atMs", m.at_ms); }
  void operator()(const TurnIdle& m) { flag("noChild", m.no_child); }
  void operator()(const Uploaded& m) {
    str("path", m.path);
    omit_str("uploadId", m.upload_id);
  }
  void operator()(const Released& m) {
    boolean("hadChild", m.had_child);
    if (m.pid) u64("pid", *m.pid);
  }
  void operator()(const Busy& m) { str("reason", m.reason); }
  void operator()(const ChildrenInPath& m) {
    str("path", m.path);
    w_.key("children");
    w_.begin_array();
    for (const auto& c : m.children) {
      w_.begin_object();
      str("agentId", c.agent_id);
      if (c.pid) u64("pid", *c.pid);
      str("state", c.state);
      w_.end_object();
    }
    w_.end_array();
  }
  void operator()(const HistoryResults& m) {
    str("requestId", m.request_id);
    w_.key("sessions");
    w_.begin_array();
    for (const auto& s : m.sessions) {
      w_.begin_object();
      str("sessionId", s.session_id);
      str("cwd", s.cwd);
      // These texts keep their keys when unset, so a session object has the same ten members
      // whatever is known about it.
      null_str("title", s.title);
      null_str("aiTitle", s.ai_title);
      null_str("firstPrompt", s.first_prompt);
      null_str("branch", s.branch);
      i64("firstAt", s.first_at);
      i64("lastAt", s.last_at);
      null_str("snippet", s.snippet);
      null_str("matchedIn", s.matched_in);
      w_.end_object();
    }
    w_.end_array();
    w_.key("progress");
    w_.begin_object();
    u64("indexedFiles", m.progress.indexed_files);
    u64("totalFiles", m.progress.total_files);
    boolean("building", m.progress.building);
    w_.end_object();
    null_str("error", m.error);
  }
  void operator()(const HistoryAck& m) {
    str("requestId", m.request_id);
    null_str("error", m.error);
  }
  void operator()(const HistoryReopenReady& m) {
    str("requestId", m.request_id);
    str("sessionId", m.session_id);
    null_str("branch", m.branch);
    null_str("error", m.error);
  }
  // Has no members; the object consists of its type alone. The overload must exist for the visit
  // to compile.
  void operator()(const ShuttingDown&) {}
  void operator()(const Pong& m) { omit_str("sendRoute", m.send_route); }
  void operator()(const Error& m) {
    str("code", m.code);
    str("message", m.message);
    omit_str("uploadId", m.upload_id);
    omit_str("messageId", m.message_id);
  }
  void operator()(const StoreState& m) {
    str("requestId", m.request_id);
    u64("revision", m.revision);
    w_.key("store");
    // Writes the document as a nested value in place, without first turning it into a string.
    w_.value(m.store);
  }
  void operator()(const StoreApplied& m) {
    str("requestId", m.request_id);
    u64("revision", m.revision);
  }
  void operator()(const StoreChanged& m) { u64("revision", m.revision); }
  void operator()(const BrowserCall& m) {
    str("callId", m.call_id);
    str("agentId", m.agent_id);
    w_.key("request");
    w_.value(m.request);
  }
  void operator()(const BrowserDriver& m) {
    str("agentId", m.agent_id);
    str("label", m.label);
  }

 private:
  void str(std::string_view k, std::string_view v) {
    w_.key(k);
    w_.string(v);
  }
  // For members that disappear when unset. An empty string that is set is still written as "".
  void omit_str(std::string_view k, const std::optional<std::string>& v) {
    if (v) str(k, *v);
  }
  // For members whose key must be there either way. Exchanging this with omit_str changes the wire
  // form of a member.
  void null_str(std::string_view k, const std::optional<std::string>& v) {
    w_.key(k);
    if (v) {
      w_.string(*v);
    } else {
      w_.null();
    }
  }
  // Also takes the 32-bit counts and pids, which widen without loss.
  void u64(std::string_view k, std::uint64_t v) {
    w_.key(k);
    w_.u64(v);
  }
  void i64(std::string_view k, std::int64_t v) {
    w_.key(k);
    w_.i64(v);
  }
  void boolean(std::string_view k, bool v) {
    w_.key(k);
    w_.boolean(v);
  }
  // Writes true or nothing, so a reader has to take a missing key as false. Use boolean where
  // false must be visible.
  void flag(std::string_view k, bool v) {
    if (v) boolean(k, true);
  }

  // Borrowed from the caller and must outlive the visitor, which lives only for the length of one
  // visit.
  json::Writer<S>& w_;
};

}  // namespace detail

// Writes the message object: "type" first, then the kind's members in order.
template <class S>
void write_server_msg(json::Writer<S>& w, const ServerMsg& m) {
  w.begin_object();
  w.key("type");
  // The tag comes from the variant index, so it and the overload chosen below follow the same
  // alternative.
  w.string(tag_of(m));
  std::visit(detail::MsgWriter<S>(w), m);
  w.end_object();
}

// Writes the whole envelope: {"v":2,"agentId":...,"msg":{...}}, "agentId" only
// when an agent id is given, nothing after the closing brace.
template <class S>
std::expected<void, json::WriteError> write_envelope(json::Writer<S>& w, std::optional<std::string_view> agent_id,
                                                     const ServerMsg& m) {
  w.begin_object();
  // The envelope's version number, written as the first member.
  w.key("v");
  w.u64(2);
  // Tests for presence only: an empty id is written as "", no id leaves the key out.
  if (agent_id) {
    w.key("agentId");
    w.string(*agent_id);
  }
  w.key("msg");
  write_server_msg(w, m);
  w.end_object();
  // Write failures are not checked on the way; this one status at the end tells whether the output
  // may be used.
  return w.status();
}

}  // namespace protocol
