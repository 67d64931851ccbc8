/*
 * Turns a client message into compact JSON by visiting its variant with one overloaded visitor,
 * which writes each kind's members into a streaming writer. Ordinary text and JSON trees are
 * checked for valid UTF-8 and repaired where needed, while a bad path only raises a flag in the
 * visitor, so the document keeps its shape until the end. The public functions each create their
 * own visitor, write through it and then turn the flag or the writer's status into the result.
 * Nested unions go back through the same visitor, so a bad path at any depth reaches that flag.
 */
#include "engine/protocol/write_client_msg.hpp"

#include <array>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kit/utf8.hpp"

namespace protocol {
namespace client_write {

// Whether every string and key of `v` is valid UTF-8, so the tree can go to
// the writer as it is.
bool valid_tree(const json::Value& v) {
  // Recurses through arrays and objects and stops at the first invalid string or key. Numbers,
  // booleans and null hold no text, so the default case passes them.
  switch (v.kind()) {
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return kit::valid_utf8(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array:
      for (const json::Value& item : v.get_array())
        if (!valid_tree(item)) return false;
      return true;
    case boost::json::kind::object:
      for (const auto& member : v.get_object()) {
        const auto k = member.key();
        if (!kit::valid_utf8(std::string_view(k.data(), k.size())) || !valid_tree(member.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

void text(ClientWriter& w, std::string_view s) {
  if (kit::valid_utf8(s)) {
    w.string(s);
  } else {
    // Repair is for text that names no file: "op\xc3us" goes out as "op", U+FFFD, "us", and the
    // write still succeeds.
    w.string(kit::lossy_utf8(s));
  }
}

void key_text(ClientWriter& w, std::string_view k) {
  if (kit::valid_utf8(k)) {
    w.key(k);
  } else {
    w.key(kit::lossy_utf8(k));
  }
}

// A tree with some invalid text: the same walk as Writer::value, each string
// and key repaired.
void repaired_tree(ClientWriter& w, const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      text(w, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array:
      w.begin_array();
      for (const json::Value& item : v.get_array()) repaired_tree(w, item);
      w.end_array();
      return;
    case boost::json::kind::object:
      w.begin_object();
      for (const auto& member : v.get_object()) {
        const auto k = member.key();
        key_text(w, std::string_view(k.data(), k.size()));
        repaired_tree(w, member.value());
      }
      w.end_object();
      return;
    default:
      // Only numbers, booleans and null get here. They go through the writer's own value call, so
      // a non-finite number comes out as null here as well.
      w.value(v);
      return;
  }
}

void tree(ClientWriter& w, const json::Value& v) {
  // A tree is checked in full before anything is written, because output already in the sink is
  // not taken back. A valid tree then goes to the writer in one call; only a tree with bad text
  // takes the slower walk.
  if (valid_tree(v)) {
    w.value(v);
  } else {
    repaired_tree(w, v);
  }
}

// Writes the members of one message, record or nested union. A path that is
// not valid UTF-8 marks the write failed; the members after it are still
// written, the caller discards the output.
class Members {
 public:
  explicit Members(ClientWriter& w) : w_(w) {}

  bool failed() const { return bad_path_; }

  // ---- the kinds ----
  void operator()(const Hello& m) {
    u64("protocolVersion", m.protocol_version);
    omit_str("clientVersion", m.client_version);
    omit_str("clientRunId", m.client_run_id);
    omit_str("clientLabel", m.client_label);
    // An empty list leaves the member out, unlike "argv" of a spawn, which is written as [] when
    // empty.
    if (!m.capabilities.empty()) str_list("capabilities", m.capabilities);
  }
  void operator()(const Spawn& m) {
    str_list("argv", m.argv);
    path("cwd", m.cwd);
    // Always written, as {} when there are no variables. Names and values are ordinary text here,
    // so invalid bytes are repaired and do not fail the write.
    w_.key("env");
    w_.begin_object();
    for (const auto& [name, value] : m.env) {
      key_text(w_, name);
      text(w_, value);
    }
    w_.end_object();
    omit_str("resumeSessionId", m.resume_session_id);
    // The Claude form is expressed by the absence of "wire"; the other alternatives write their
    // tagged object.
    if (!std::holds_alternative<ClaudeStreamJson>(m.wire)) wire(m.wire);
    if (m.browser_relay) boolean("browserRelay", true);
  }
  void operator()(const UserMessage& m) {
    value("content", m.content);
    omit_str("messageId", m.message_id);
  }
  void operator()(const Interrupt& m) { boolean("cancelQueued", m.cancel_queued); }
  void operator()(const ControlResponse& m) { value("payload", m.payload); }
  void operator()(const Subscribe&) {}
  void operator()(const Unsubscribe&) {}
  void operator()(const Hydrate& m) {
    omit_str("sessionId", m.session_id);
    path("cwd", m.cwd);
    if (m.attributed_only) boolean("attributedOnly", true);
    // Tests presence, not the number, so an offset of 0 is still written as "beforeByte":0.
    if (m.before_byte) u64("beforeByte", *m.before_byte);
  }
  void operator()(const UploadBegin& m) {
    str("filename", m.filename);
    u64("len", m.len);
    omit_str("uploadId", m.upload_id);
  }
  void operator()(const SetPermissionMode& m) { str("mode", m.mode); }
  void operator()(const SetModel& m) { str("model", m.model); }
  void operator()(const SetEffort& m) { str("level", m.level); }
  void operator()(const SetAutoResume& m) {
    // Three states reach the wire: no member when unset, and an explicit true or false otherwise.
    if (m.enabled) boolean("enabled", *m.enabled);
  }
  void operator()(const Mcp& m) {
    str("requestId", m.request_id);
    w_.key("op");
    tagged(m.op, kMcpOpKinds);
  }
  void operator()(const CodexConfig& m) {
    str("requestId", m.request_id);
    w_.key("op");
    tagged(m.op, kCodexConfigOpKinds);
  }
  void operator()(const RenameSession& m) {
    str("title", m.title);
    boolean("remint", m.remint);
  }
  void operator()(const WorkflowCancel& m) { str("runId", m.run_id); }
  void operator()(const Release&) {}
  void operator()(const ReleaseIfIdle&) {}
  void operator()(const ShutdownWhenIdle&) {}
  void operator()(const RetireNow&) {}
  void operator()(const ChildrenByPath& m) { path("path", m.path); }
  void operator()(const HistoryQuery& m) {
    str("requestId", m.request_id);
    str("query", m.query);
    path_list("cwdPrefixes", m.cwd_prefixes);
    u64("limit", m.limit);
  }
  void operator()(const HistoryRefresh& m) { str("requestId", m.request_id); }
  void operator()(const HistoryPrepareReopen& m) {
    str("requestId", m.request_id);
    str("sessionId", m.session_id);
    path("targetCwd", m.target_cwd);
  }
  void operator()(const Ping&) {}
  void operator()(const StoreSnapshot& m) { str("requestId", m.request_id); }
  void operator()(const StoreApply& m) {
    str("requestId", m.request_id);
    if (m.expect_revision) u64("expectRevision", *m.expect_revision);
    w_.key("ops");
    w_.begin_array();
    // Each operation is written as held and in list order; nothing here checks that it is a
    // well-formed store operation.
    for (const json::Value& op : m.ops) tree(w_, op);
    w_.end_array();
  }
  void operator()(const StoreSubscribe&) {}
  void operator()(const BrowserResult& m) {
    str("callId", m.call_id);
    value("response", m.response);
  }
  void operator()(const StoreMigrate& m) {
    str("requestId", m.request_id);
    path("source", m.source);
    str("mode", m.mode);
    if (!m.git_identities.empty()) git_identities(m.git_identities);
  }

  // ---- nested records ----
  void operator()(const ClaudeStreamJson&) {}
  void operator()(const MuseMsp& m) {
    str("modelId", m.model_id);
    str("reasoningEffort", m.reasoning_effort);
    str("approvalMode", m.approval_mode);
    path("workspaceRoot", m.workspace_root);
    omit_str("permissionProfile", m.permission_profile);
    str("houseRules", m.house_rules);
  }
  void operator()(const CodexWireSpawn& m) {
    null_str("model", m.model);
    null_str("effort", m.effort);
    str("approvalPolicy", m.approval_policy);
    str("sandbox", m.sandbox);
    path_list("writableRoots", m.writable_roots);
    boolean("networkAccess", m.network_access);
    null_str("approvalsReviewer", m.approvals_reviewer);
    str("houseRules", m.house_rules);
    path("cwd", m.cwd);
    value("config", m.config);
  }
  void operator()(const mcp::Status&) {}
  void operator()(const mcp::Authenticate& m) { str("serverName", m.server_name); }
  void operator()(const mcp::SubmitCallback& m) {
    str("serverName", m.server_name);
    str("callbackUrl", m.callback_url);
  }
  void operator()(const mcp::Reconnect& m) { str("serverName", m.server_name); }
  void operator()(const mcp::Toggle& m) {
    str("serverName", m.server_name);
    boolean("enabled", m.enabled);
  }
  void operator()(const mcp::ClearAuth& m) { str("serverName", m.server_name); }
  void operator()(const codex_config::List&) {}
  void operator()(const codex_config::Set& m) {
    str("key", m.key);
    boolean("enabled", m.enabled);
  }

  void wire(const WireSpawn& wire) {
    w_.key("wire");
    tagged(wire, kWireSpawnKinds);
  }
  void git_identities(const std::map<std::string, GitIdentity>& identities) {
    w_.key("gitIdentities");
    w_.begin_object();
    for (const auto& [name, identity] : identities) {
      key_text(w_, name);
      w_.begin_object();
      null_str("originUrl", identity.origin_url);
      null_str("rootCommit", identity.root_commit);
      w_.end_object();
    }
    w_.end_object();
  }

 private:
  // An object tagged by "kind", the tag first.
  template <class Variant, std::size_t N>
  void tagged(const Variant& v, const std::array<std::string_view, N>& kinds) {
    // Ties the length of the name table to the number of alternatives, so adding an alternative
    // without a name stops the build. The order is not checked: the table must list names in the
    // variant's order, since the index picks the name.
    static_assert(std::variant_size_v<Variant> == N);
    w_.begin_object();
    w_.key("kind");
    w_.string(kinds[v.index()]);
    // Passes this same object, not a copy, so a bad path inside the nested record sets the flag
    // that the outer caller reads. The record's members land beside "kind" in the object opened
    // above.
    std::visit(*this, v);
    w_.end_object();
  }

  void str(std::string_view k, std::string_view v) {
    w_.key(k);
    text(w_, v);
  }
  void omit_str(std::string_view k, const std::optional<std::string>& v) {
    if (v) str(k, *v);
  }
  // Keeps the key and writes null for an unset value, where omit_str drops the key altogether.
  // Swapping the two for a member changes the wire form.
  void null_str(std::string_view k, const std::optional<std::string>& v) {
    w_.key(k);
    if (v) {
      text(w_, *v);
    } else {
      w_.null();
    }
  }
  void str_list(std::string_view k, const std::vector<std::string>& items) {
    w_.key(k);
    w_.begin_array();
    for (const auto& s : items) text(w_, s);
    w_.end_array();
  }
  void path_text(std::string_view p) {
    if (kit::valid_utf8(p)) {
      w_.string(p);
    } else {
      bad_path_ = true;
      // The key is already out, so a value must follow to keep the object well formed for the
      // members still to come. The null never reaches a reader, as the failure makes the caller
      // discard the output.
      w_.null();
    }
  }
  void path(std::string_view k, std::string_view p) {
    w_.key(k);
    path_text(p);
  }
  void path_list(std::string_view k, const std::vector<std::string>& items) {
    w_.key(k);
    w_.begin_array();
    for (const auto& p : items) path_text(p);
    w_.end_array();
  }
  void u64(std::string_view k, std::uint64_t v) {
    w_.key(k);
    w_.u64(v);
  }
  void boolean(std::string_view k, bool v) {
    w_.key(k);
    w_.boolean(v);
  }
  void value(std::string_view k, const json::Value& v) {
    w_.key(k);
    tree(w_, v);
  }

  ClientWriter& w_;
  bool bad_path_ = false;  // a path member was not valid UTF-8
};

ClientWritten status(const ClientWriter& w, const Members& members) {
  // The path failure comes first, so it is reported even if the writer holds an error of its own.
  if (members.failed()) return std::unexpected(json::WriteError{std::string(kInvalidPathUtf8)});
  return w.status();
}

}  // namespace client_write

ClientWritten write_client_msg(ClientWriter& w, const ClientMsg& m) {
  client_write::Members members(w);
  w.begin_object();
  w.key("type");
  w.string(tag_of(m));
  // The visitor is passed as an lvalue, so the flag raised during the visit is still there when
  // status reads it below.
  std::visit(members, m);
  w.end_object();
  return client_write::status(w, members);
}

ClientWritten serialize_client_msg(ClientWriter& w, const ClientMsg& m) {
  w.key("msg");
  return write_client_msg(w, m);
}

ClientWritten write_wire_member(ClientWriter& w, const WireSpawn& wire) {
  client_write::Members members(w);
  // Unlike the spawn visitor, this does not skip the Claude form: its record has no members, so
  // only the "kind" tag is written.
  members.wire(wire);
  return client_write::status(w, members);
}

ClientWritten write_git_identities_member(ClientWriter& w, const std::map<std::string, GitIdentity>& identities) {
  client_write::Members members(w);
  // An empty map is written as {} here; leaving the member out is the decision of the migration
  // visitor.
  members.git_identities(identities);
  return client_write::status(w, members);
}

std::expected<std::string, json::WriteError> encode_client_envelope(std::uint32_t version,
                                                                    std::optional<std::string_view> agent_id,
                                                                    const ClientMsg& m) {
  std::string out;
  out.reserve(128);
  json::StringSink sink(out);
  ClientWriter w(sink);
  w.begin_object();
  w.key("v");
  w.u64(version);
  // Tests presence only: an empty id is still written as "agentId":"". An id with invalid bytes is
  // repaired like other text.
  if (agent_id) {
    w.key("agentId");
    client_write::text(w, *agent_id);
  }
  // Returns before the envelope is closed, and the partial string is dropped with this frame, so a
  // caller gets either a whole envelope or an error.
  if (auto written = serialize_client_msg(w, m); !written) return std::unexpected(std::move(written).error());
  w.end_object();
  // Asks again after the closing brace, so an error the writer records while ending the envelope
  // is not missed.
  if (auto written = w.status(); !written) return std::unexpected(std::move(written).error());
  return out;
}

}  // namespace protocol
