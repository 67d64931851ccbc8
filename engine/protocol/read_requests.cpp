// Readers of the store, history, browser and configuration requests. They
// check types and presence only; request id form, migration mode and source
// path are checked by the consumers before they act.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/protocol/readers.hpp"
#include "json/record.hpp"

namespace protocol::detail {
namespace {

using json::Field;
using json::Presence;

// Used for codexConfig as well, because both requests carry a request id and an operation and
// differ just in the reader applied to `op`.
constexpr Field kMcpFields[] = {{"requestId", Presence::required}, {"op", Presence::required}};
constexpr Field kChildrenByPathFields[] = {{"path", Presence::required}};
// Table order is also the order of the array form. The required limit follows the defaulted
// cwdPrefixes, so the array form has to spell out the prefixes: ["historyQuery","r","q",[]] is
// refused for its length.
constexpr Field kHistoryQueryFields[] = {
    {"requestId", Presence::required},
    {"query", Presence::required},
    {"cwdPrefixes", Presence::defaulted},
    {"limit", Presence::required},
};
constexpr Field kRequestIdOnlyFields[] = {{"requestId", Presence::required}};
constexpr Field kHistoryPrepareReopenFields[] = {
    {"requestId", Presence::required},
    {"sessionId", Presence::required},
    {"targetCwd", Presence::required},
};
// The two omittable fields treat null differently: an optional expectRevision takes it as absent,
// while a defaulted `ops` refuses it. Both stand at the end, so ["storeApply","r"] is a complete
// request.
constexpr Field kStoreApplyFields[] = {
    {"requestId", Presence::required},
    {"expectRevision", Presence::optional},
    {"ops", Presence::defaulted},
};
constexpr Field kBrowserResultFields[] = {{"callId", Presence::required}, {"response", Presence::required}};
constexpr Field kStoreMigrateFields[] = {
    {"requestId", Presence::required},
    {"source", Presence::required},
    {"mode", Presence::required},
    {"gitIdentities", Presence::defaulted},
};
// Neither field is required, so {} and [] are both readable as an identity with nothing known.
constexpr Field kGitIdentityFields[] = {{"originUrl", Presence::optional}, {"rootCommit", Presence::optional}};

// The keys of `gitIdentities` are data, not fields: a key named again replaces
// the identity stored under it instead of failing as a duplicate.
json::Result<std::map<std::string, GitIdentity>> to_git_identities(const json::Buffered& v) {
  // Has to come before members(), which is meant for objects. It also refuses an empty array,
  // which is not taken for an empty map.
  if (v.kind() != json::Kind::object) return std::unexpected(json::wrong_type(v, "a map"));
  std::map<std::string, GitIdentity> out;
  for (const json::Member& m : v.members()) {
    GitIdentity id;
    // One unreadable identity fails the whole request: in {"ok":{},"p":{"rootCommit":5}} the good
    // entry is dropped together with the bad one.
    VANTORY_TRY(id, read_git_identity(m.value));
    // The later identity replaces the earlier one as a whole and is not merged with it. If p first
    // has originUrl "a" and then rootCommit "b", the stored identity has just the root commit. The
    // map also sorts by key, so the order of arrival is lost.
    out.insert_or_assign(std::string(m.key), std::move(id));
  }
  return out;
}

// The records whose only field is the request id.
template <class T>
json::Result<T> read_request_id_only(const json::Buffered& body, std::string_view record) {
  // T needs a request_id member and a default constructor. The record name identifies the caller's
  // message in a failure about the number of elements.
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(body, record, kRequestIdOnlyFields));
  T r;
  VANTORY_TRY(r.request_id, f.required(0, json::to_string));
  return r;
}

}  // namespace

// The operation is read by read_mcp_op as part of this request, so a fault inside `op` makes the
// whole message unreadable instead of leaving a request without an operation.
json::Result<Mcp> read_mcp(const json::Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(body, "struct variant ClientMsg::Mcp", kMcpFields));
  Mcp m;
  VANTORY_TRY(m.request_id, f.required(0, json::to_string));
  VANTORY_TRY(m.op, f.required(1, read_mcp_op));
  return m;
}

json::Result<CodexConfig> read_codex_config(const json::Buffered& body) {
  json::Fields f;
  // The shared table fits because the positions are the same: 0 is the request id and 1 the
  // operation.
  VANTORY_TRY(f, json::Fields::match(body, "struct variant ClientMsg::CodexConfig", kMcpFields));
  CodexConfig c;
  VANTORY_TRY(c.request_id, f.required(0, json::to_string));
  VANTORY_TRY(c.op, f.required(1, read_codex_config_op));
  return c;
}

// An empty path is a present string and is passed on as such.
json::Result<ChildrenByPath> read_children_by_path(const json::Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(body, "struct variant ClientMsg::ChildrenByPath", kChildrenByPathFields));
  ChildrenByPath c;
  VANTORY_TRY(c.path, f.required(0, json::to_string));
  return c;
}

json::Result<HistoryQuery> read_history_query(const json::Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(body, "struct variant ClientMsg::HistoryQuery", kHistoryQueryFields));
  HistoryQuery q;
  VANTORY_TRY(q.request_id, f.required(0, json::to_string));
  VANTORY_TRY(q.query, f.required(1, json::to_string));
  // The fallback applies when the field is absent. A null is refused as not being a sequence, and
  // one element that is not a string fails the request.
  VANTORY_TRY(q.cwd_prefixes, f.defaulted(2, json::to_string_list, std::vector<std::string>{}));
  // Accepts 0 to 4294967295 and neither clamps nor rounds: 4294967296, -1 and 10.0 are refused. A
  // limit of 0 is passed on as 0.
  VANTORY_TRY(q.limit, f.required(3, json::to_u32));
  return q;
}

// Differs from read_store_snapshot in the type returned and the name used in failures. Both take a
// single string.
json::Result<HistoryRefresh> read_history_refresh(const json::Buffered& body) {
  return read_request_id_only<HistoryRefresh>(body, "struct variant ClientMsg::HistoryRefresh");
}

json::Result<HistoryPrepareReopen> read_history_prepare_reopen(const json::Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f,
              json::Fields::match(body, "struct variant ClientMsg::HistoryPrepareReopen", kHistoryPrepareReopenFields));
  HistoryPrepareReopen h;
  VANTORY_TRY(h.request_id, f.required(0, json::to_string));
  VANTORY_TRY(h.session_id, f.required(1, json::to_string));
  VANTORY_TRY(h.target_cwd, f.required(2, json::to_string));
  return h;
}

json::Result<StoreSnapshot> read_store_snapshot(const json::Buffered& body) {
  return read_request_id_only<StoreSnapshot>(body, "struct variant ClientMsg::StoreSnapshot");
}

json::Result<StoreApply> read_store_apply(const json::Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(body, "struct variant ClientMsg::StoreApply", kStoreApplyFields));
  StoreApply a;
  VANTORY_TRY(a.request_id, f.required(0, json::to_string));
  // Null and absent both leave the revision empty, whereas 0 is a real value. Code using it must
  // test for presence and not for zero.
  VANTORY_TRY(a.expect_revision, f.optional(1, json::to_u64));
  // The operations stay raw JSON: each is interpreted only when the apply step
  // reaches it, so one bad element does not make the request unreadable.
  VANTORY_TRY(a.ops, f.defaulted(2, json::to_value_list, std::vector<json::Value>{}));
  return a;
}

json::Result<BrowserResult> read_browser_result(const json::Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(body, "struct variant ClientMsg::BrowserResult", kBrowserResultFields));
  BrowserResult b;
  VANTORY_TRY(b.call_id, f.required(0, json::to_string));
  // Any JSON value is accepted as a response, so an explicit null is kept as the answer. Leaving
  // the field out is a failure.
  VANTORY_TRY(b.response, f.required(1, json::to_value));
  return b;
}

json::Result<StoreMigrate> read_store_migrate(const json::Buffered& body) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(body, "struct variant ClientMsg::StoreMigrate", kStoreMigrateFields));
  StoreMigrate m;
  VANTORY_TRY(m.request_id, f.required(0, json::to_string));
  VANTORY_TRY(m.source, f.required(1, json::to_string));
  VANTORY_TRY(m.mode, f.required(2, json::to_string));
  // Absent identities become an empty map, while null or an array is refused by to_git_identities.
  VANTORY_TRY(m.git_identities, f.defaulted(3, to_git_identities, std::map<std::string, GitIdentity>{}));
  return m;
}

// Takes a complete value with no tag in it, so in the array form the first element is already the
// origin URL: ["u1","c1"] fills both fields and ["u"] leaves the root commit absent.
json::Result<GitIdentity> read_git_identity(const json::Buffered& value) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(value, "struct GitIdentity", kGitIdentityFields));
  GitIdentity g;
  VANTORY_TRY(g.origin_url, f.optional(0, json::to_string));
  VANTORY_TRY(g.root_commit, f.optional(1, json::to_string));
  return g;
}

}  // namespace protocol::detail
