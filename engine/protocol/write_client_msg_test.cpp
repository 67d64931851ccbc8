// The application's writer of client messages: exact texts, the engine's own
// reader taking every kind back into an equal record, and the write failures.
#include "engine/protocol/write_client_msg.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/pfr.hpp>
#include <gtest/gtest.h>

#include "engine/protocol/envelope.hpp"

// The rows name only the members that matter to them; the rest keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace protocol::write_client_msg_test {
namespace {

// Boost.JSON keeps object members in the order they were read, which the rows on held order depend
// on. Text that does not parse throws, so a mistyped literal fails its test instead of producing
// some other value.
json::Value parse(std::string_view text) { return boost::json::parse(text); }

// Gives the envelope text, or "! " and the error description when encoding fails. A written
// envelope starts with "{", so a failure cannot be mistaken for output and shows up as a readable
// mismatch in the comparison. The version is 2 throughout, which the round-trip test checks after
// reading.
std::string envelope(const std::optional<std::string_view>& agent, const ClientMsg& m) {
  auto text = encode_client_envelope(2, agent, m);
  if (!text) return "! " + text.error().description;
  return *text;
}

// ---- deep equality of the in-memory records ----

template <class T>
struct IsOptional : std::false_type {};
// These traits let the comparison below pick a branch at compile time. The primary templates
// answer false and each specialization recognises one standard container.
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
// Matches maps with the default ordering and allocator only; a map with another comparator would
// fall through to the plain == branch.
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
// Matches std::variant itself. A type derived from it would not match, because specializations are
// not chosen through base classes.
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

// Declared ahead because the two templates call each other. Lookup by argument type would not find
// this function later for a field such as std::string or an integer, since neither belongs to this
// namespace.
template <class T>
bool same(const T& a, const T& b);

template <class T, std::size_t... I>
bool same_fields(const T& a, const T& b, std::index_sequence<I...>) {
  // The fold stops at the first field that differs. For a record without fields the pack is empty
  // and the fold gives true, so two values of a member-less kind are equal.
  return (same(boost::pfr::get<I>(a), boost::pfr::get<I>(b)) && ...);
}

// Compares two values in depth without asking the records for an operator== of their own.
// Containers recurse into their elements and aggregates into their fields, and whatever is left,
// such as strings, numbers and flags, ends in ==.
template <class T>
bool same(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, json::Value>) {
    // Boost.JSON's equality ignores the order of object members, so a round trip alone would not
    // notice reordered JSON. The exact-text rows cover the order.
    return a == b;
  } else if constexpr (IsOptional<T>::value) {
    // Presence must agree before contents are looked at: an unset id and an empty one differ. When
    // both are unset, the second half is true without dereferencing either.
    return a.has_value() == b.has_value() && (!a || same(*a, *b));
  } else if constexpr (IsVector<T>::value) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  } else if constexpr (IsMap<T>::value) {
    // Equal sizes let one end test serve both iterators in the loop below.
    if (a.size() != b.size()) return false;
    // Both maps are sorted by key, so walking them in step pairs equal keys; the first pair with
    // different keys proves the maps differ.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
      if (i->first != j->first || !same(i->second, j->second)) return false;
    return true;
  } else if constexpr (IsVariant<T>::value) {
    // Must come before the visit: std::get on a variant holding another alternative throws.
    // Getting by type also requires that no alternative type occurs twice, or the code does not
    // compile.
    if (a.index() != b.index()) return false;
    return std::visit([&b](const auto& x) { return same(x, std::get<std::decay_t<decltype(x)>>(b)); }, a);
  } else if constexpr (std::is_class_v<T> && std::is_aggregate_v<T>) {
    // Boost.PFR counts the fields of the aggregate, so a field added to a record later is compared
    // with no change here. The class must stay an aggregate; given a constructor, it would need an
    // operator== for the last branch.
    return same_fields(a, b, std::make_index_sequence<boost::pfr::tuple_size_v<T>>{});
  } else {
    return a == b;
  }
}

// ---- exact texts ----

struct Golden {
  // Printed when the row fails, and not part of the comparison.
  std::string_view name;
  // No value leaves "agentId" out of the expected text, while an empty string expects
  // "agentId":"".
  std::optional<std::string_view> agent;
  ClientMsg msg;
  // The whole envelope, compared as text, so member order, spacing and number form all count.
  std::string_view want;
};

// Only the permission profile varies, because it is the one optional member: unset, the key must
// vanish. The other values appear literally in the expected texts, so changing one here means
// changing those rows too.
MuseMsp muse(std::optional<std::string> profile) {
  return MuseMsp{.model_id = "m-1",
                 .reasoning_effort = "high",
                 .approval_mode = "auto",
                 .workspace_root = "/w",
                 .permission_profile = std::move(profile),
                 .house_rules = "be kind"};
}

// Every optional member is unset and the root list is empty, which makes the rows show null and []
// in place instead of missing keys. In the config "z" stands before "a", so a writer that sorted
// members would be caught.
CodexWireSpawn codex_bare() {
  return CodexWireSpawn{.model = std::nullopt,
                        .effort = std::nullopt,
                        .approval_policy = "never",
                        .sandbox = "workspace-write",
                        .writable_roots = {},
                        .network_access = false,
                        .approvals_reviewer = std::nullopt,
                        .house_rules = "",
                        .cwd = "/p",
                        .config = parse(R"({"z":1,"a":[true,null]})")};
}

TEST(ClientMsgWriter, WritesTheExactText) {
  // Members are out of alphabetical order at both levels, so the expected text shows that a held
  // value is not sorted: "b" before "a", and inside it "d" before "c".
  json::Value b_then_a = parse(R"({"b":1,"a":{"d":2.5,"c":-3}})");
  // Two numbers JSON cannot express, followed by two finite ones. The expected array is
  // [null,null,1.5,1e300], so a large finite number must not be turned into null along with the
  // infinity.
  json::Value non_finite = boost::json::array{std::numeric_limits<double>::infinity(), std::nan(""), 1.5, 1e300};
  const Golden rows[] = {
      // envelopes
      {"no agent id: no agentId key, no null", std::nullopt, Ping{}, R"({"v":2,"msg":{"type":"ping"}})"},
      {"agent id", "a-1", Subscribe{}, R"({"v":2,"agentId":"a-1","msg":{"type":"subscribe"}})"},
      {"empty agent id is written", "", Release{}, R"({"v":2,"agentId":"","msg":{"type":"release"}})"},
      // kinds without members
      {"unsubscribe", "a", Unsubscribe{}, R"({"v":2,"agentId":"a","msg":{"type":"unsubscribe"}})"},
      {"releaseIfIdle", "a", ReleaseIfIdle{}, R"({"v":2,"agentId":"a","msg":{"type":"releaseIfIdle"}})"},
      {"shutdownWhenIdle", std::nullopt, ShutdownWhenIdle{}, R"({"v":2,"msg":{"type":"shutdownWhenIdle"}})"},
      {"retireNow", std::nullopt, RetireNow{}, R"({"v":2,"msg":{"type":"retireNow"}})"},
      {"storeSubscribe", std::nullopt, StoreSubscribe{}, R"({"v":2,"msg":{"type":"storeSubscribe"}})"},
      // hello
      {"hello with the version only", std::nullopt, Hello{.protocol_version = 2},
       R"({"v":2,"msg":{"type":"hello","protocolVersion":2}})"},
      {"hello of an engine link", std::nullopt,
       Hello{.protocol_version = 2,
             .client_version = "0.1.0",
             .client_run_id = "run-7",
             .client_label = "Vantory",
             .capabilities = {"browserRelay"}},
       R"({"v":2,"msg":{"type":"hello","protocolVersion":2,"clientVersion":"0.1.0","clientRunId":"run-7",)"
       R"("clientLabel":"Vantory","capabilities":["browserRelay"]}})"},
      {"hello with empty texts keeps them", std::nullopt, Hello{.protocol_version = 2, .client_version = ""},
       R"({"v":2,"msg":{"type":"hello","protocolVersion":2,"clientVersion":""}})"},
      // spawn
      {"claude spawn: no wire, empty env object", "a",
       Spawn{.argv = {"claude", "-p"}, .cwd = "/p", .env = {}, .wire = ClaudeStreamJson{}},
       R"({"v":2,"agentId":"a","msg":{"type":"spawn","argv":["claude","-p"],"cwd":"/p","env":{}}})"},
      {"env keys ascending, browser relay last", "a",
       Spawn{.argv = {},
             .cwd = "/p",
             .env = {{"B", "2"}, {"A", "1"}},
             .resume_session_id = "s-1",
             .browser_relay = true},
       R"({"v":2,"agentId":"a","msg":{"type":"spawn","argv":[],"cwd":"/p","env":{"A":"1","B":"2"},)"
       R"("resumeSessionId":"s-1","browserRelay":true}})"},
      {"muse spawn without a permission profile", "a", Spawn{.argv = {"muse"}, .cwd = "/w", .wire = muse(std::nullopt)},
       R"({"v":2,"agentId":"a","msg":{"type":"spawn","argv":["muse"],"cwd":"/w","env":{},"wire":{"kind":"museMsp",)"
       R"("modelId":"m-1","reasoningEffort":"high","approvalMode":"auto","workspaceRoot":"/w","houseRules":"be kind"}}})"},
      {"muse spawn with a permission profile", "a", Spawn{.argv = {}, .cwd = "/w", .wire = muse("strict")},
       R"({"v":2,"agentId":"a","msg":{"type":"spawn","argv":[],"cwd":"/w","env":{},"wire":{"kind":"museMsp",)"
       R"("modelId":"m-1","reasoningEffort":"high","approvalMode":"auto","workspaceRoot":"/w",)"
       R"("permissionProfile":"strict","houseRules":"be kind"}}})"},
      {"codex spawn: nulls in place, empty roots, config in held order", "a",
       Spawn{.argv = {"codex"}, .cwd = "/p", .wire = codex_bare(), .browser_relay = true},
       R"({"v":2,"agentId":"a","msg":{"type":"spawn","argv":["codex"],"cwd":"/p","env":{},"wire":{)"
       R"("kind":"codexAppServer","model":null,"effort":null,"approvalPolicy":"never","sandbox":"workspace-write",)"
       R"("writableRoots":[],"networkAccess":false,"approvalsReviewer":null,"houseRules":"","cwd":"/p",)"
       R"("config":{"z":1,"a":[true,null]}},"browserRelay":true}})"},
      // agent control
      {"user message: value as held, empty message id written", "a",
       UserMessage{.content = b_then_a, .message_id = ""},
       R"({"v":2,"agentId":"a","msg":{"type":"userMessage","content":{"b":1,"a":{"d":2.5,"c":-3}},"messageId":""}})"},
      {"non-finite numbers as null", "a", UserMessage{.content = non_finite},
       R"({"v":2,"agentId":"a","msg":{"type":"userMessage","content":[null,null,1.5,1e300]}})"},
      {"interrupt always carries cancelQueued", "a", Interrupt{.cancel_queued = false},
       R"({"v":2,"agentId":"a","msg":{"type":"interrupt","cancelQueued":false}})"},
      {"control response with a null payload", "a", ControlResponse{},
       R"({"v":2,"agentId":"a","msg":{"type":"controlResponse","payload":null}})"},
      {"hydrate with only cwd", "a", Hydrate{.cwd = "/p"}, R"({"v":2,"agentId":"a","msg":{"type":"hydrate","cwd":"/p"}})"},
      {"hydrate with everything", "a",
       Hydrate{.session_id = "s", .cwd = "/p", .attributed_only = true,
               .before_byte = std::numeric_limits<std::uint64_t>::max()},
       R"({"v":2,"agentId":"a","msg":{"type":"hydrate","sessionId":"s","cwd":"/p","attributedOnly":true,)"
       R"("beforeByte":18446744073709551615}})"},
      {"upload begin", "a", UploadBegin{.filename = "a.png", .len = 0, .upload_id = "u"},
       R"({"v":2,"agentId":"a","msg":{"type":"uploadBegin","filename":"a.png","len":0,"uploadId":"u"}})"},
      {"setAutoResume with no value", "a", SetAutoResume{},
       R"({"v":2,"agentId":"a","msg":{"type":"setAutoResume"}})"},
      {"setAutoResume false", "a", SetAutoResume{.enabled = false},
       R"({"v":2,"agentId":"a","msg":{"type":"setAutoResume","enabled":false}})"},
      {"mcp status", "a", Mcp{.request_id = "r", .op = mcp::Status{}},
       R"({"v":2,"agentId":"a","msg":{"type":"mcp","requestId":"r","op":{"kind":"status"}}})"},
      {"mcp submitCallback", "a", Mcp{.request_id = "r", .op = mcp::SubmitCallback{"srv", "http://x/cb?a=1"}},
       R"({"v":2,"agentId":"a","msg":{"type":"mcp","requestId":"r","op":{"kind":"submitCallback",)"
       R"("serverName":"srv","callbackUrl":"http://x/cb?a=1"}}})"},
      {"codex config set", "a", CodexConfig{.request_id = "r", .op = codex_config::Set{"k", true}},
       R"({"v":2,"agentId":"a","msg":{"type":"codexConfig","requestId":"r","op":{"kind":"set","key":"k","enabled":true}}})"},
      {"escapes in a title", "a", RenameSession{.title = "q\"b\\n\n\x01\x7f/é", .remint = false},
       "{\"v\":2,\"agentId\":\"a\",\"msg\":{\"type\":\"renameSession\",\"title\":\"q\\\"b\\\\n\\n\\u0001\x7f/é\","
       "\"remint\":false}}"},
      // engine-wide requests
      {"children by path", std::nullopt, ChildrenByPath{.path = "/p/q"},
       R"({"v":2,"msg":{"type":"childrenByPath","path":"/p/q"}})"},
      {"history query without prefixes", std::nullopt, HistoryQuery{.request_id = "r", .query = "", .limit = 0},
       R"({"v":2,"msg":{"type":"historyQuery","requestId":"r","query":"","cwdPrefixes":[],"limit":0}})"},
      {"history prepare reopen", std::nullopt,
       HistoryPrepareReopen{.request_id = "r", .session_id = "s", .target_cwd = "/t"},
       R"({"v":2,"msg":{"type":"historyPrepareReopen","requestId":"r","sessionId":"s","targetCwd":"/t"}})"},
      {"store apply without revision, empty ops", std::nullopt, StoreApply{.request_id = "r"},
       R"({"v":2,"msg":{"type":"storeApply","requestId":"r","ops":[]}})"},
      {"store apply ops unchanged, in order", std::nullopt,
       StoreApply{.request_id = "r", .expect_revision = 0,
                  .ops = {parse(R"({"op":"b","x":1})"), parse(R"({"op":"a"})")}},
       R"({"v":2,"msg":{"type":"storeApply","requestId":"r","expectRevision":0,"ops":[{"op":"b","x":1},{"op":"a"}]}})"},
      {"store migrate without identities", std::nullopt,
       StoreMigrate{.request_id = "r", .source = "/h/agents.json", .mode = "cutover"},
       R"({"v":2,"msg":{"type":"storeMigrate","requestId":"r","source":"/h/agents.json","mode":"cutover"}})"},
      {"store migrate: identities ascending, unknowns as null", std::nullopt,
       StoreMigrate{.request_id = "r",
                    .source = "/s",
                    .mode = "import",
                    .git_identities = {{"b", GitIdentity{"git@h:o/r.git", "abc"}}, {"a", GitIdentity{}}}},
       R"({"v":2,"msg":{"type":"storeMigrate","requestId":"r","source":"/s","mode":"import","gitIdentities":{)"
       R"("a":{"originUrl":null,"rootCommit":null},"b":{"originUrl":"git@h:o/r.git","rootCommit":"abc"}}}})"},
      {"browser result", "a", BrowserResult{.call_id = "c", .response = parse(R"([1,"x"])")},
       R"({"v":2,"agentId":"a","msg":{"type":"browserResult","callId":"c","response":[1,"x"]}})"},
      // texts that are not valid UTF-8 and are not paths: repaired
      {"invalid text repaired", "a\xff", SetModel{.model = "op\xc3us"},
       "{\"v\":2,\"agentId\":\"a\xef\xbf\xbd\",\"msg\":{\"type\":\"setModel\",\"model\":\"op\xef\xbf\xbdus\"}}"},
  };
  // EXPECT carries on after a mismatch, so one run reports all failing rows, each by its name.
  for (const auto& row : rows) EXPECT_EQ(envelope(row.agent, row.msg), row.want) << row.name;

  // A value built by code may hold any bytes, in strings and keys alike.
  boost::json::object bad;
  // The byte FE never occurs in UTF-8 and 80 is a continuation byte with no lead byte before it.
  // The object is filled in code because Boost.JSON's parser refuses such text by default.
  bad["k\xfe"] = "v\x80";
  // Sends the value down the repairing walk: each bad byte becomes EF BF BD, in the key as well as
  // in the string, and the write succeeds because neither is a path.
  EXPECT_EQ(envelope("a", ControlResponse{.payload = bad}),
            "{\"v\":2,\"agentId\":\"a\",\"msg\":{\"type\":\"controlResponse\",\"payload\":"
            "{\"k\xef\xbf\xbd\":\"v\xef\xbf\xbd\"}}}");
}

TEST(ClientMsgWriter, NestedRecordsAndTheMsgMember) {
  struct Row {
    std::string_view name;
    std::string want;
    // Filled while the array is being built, so all writers have already run when the loop
    // compares the results.
    std::string got;
  };
  // Runs one member writer inside an object that already has a member "x". The expected texts
  // therefore also show that a comma is placed before the new member and that the object can still
  // be closed after it.
  const auto written = [](auto write) {
    std::string out;
    json::StringSink sink(out);
    ClientWriter w(sink);
    w.begin_object();
    w.key("x");
    w.u64(1);
    // The result is kept until the object has been closed; a failed write replaces the text with
    // "! " and the description.
    auto r = write(w);
    w.end_object();
    return r ? out : "! " + r.error().description;
  };
  const Row rows[] = {
      {"the tag-only claude form, when asked", R"({"x":1,"wire":{"kind":"claudeStreamJson"}})",
       written([](ClientWriter& w) { return write_wire_member(w, ClaudeStreamJson{}); })},
      {"codex wire with everything",
       R"({"x":1,"wire":{"kind":"codexAppServer","model":"gpt","effort":"low","approvalPolicy":"p","sandbox":"s",)"
       R"("writableRoots":["/a","/b"],"networkAccess":true,"approvalsReviewer":"r","houseRules":"h","cwd":"/c",)"
       R"("config":null}})",
       written([](ClientWriter& w) {
         // The fields are given by position, so this line depends on their declared order: model,
         // effort, approval policy, sandbox, roots, network access, reviewer, house rules, folder,
         // config. The last {} is a null JSON value, expected as "config":null.
         return write_wire_member(w, CodexWireSpawn{"gpt", "low", "p", "s", {"/a", "/b"}, true, "r", "h", "/c", {}});
       })},
      {"git identities, an empty map as an empty object", R"({"x":1,"gitIdentities":{}})",
       written([](ClientWriter& w) { return write_git_identities_member(w, {}); })},
      {"msg after another member", R"({"x":1,"msg":{"type":"workflowCancel","runId":"w"}})",
       written([](ClientWriter& w) { return serialize_client_msg(w, WorkflowCancel{"w"}); })},
  };
  // Compares finished strings, so a wrong text in one row does not keep the others from being
  // checked.
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.name;
}

// ---- the engine reads back what the application writes ----

struct Trip {
  // A round trip needs no expected text, as the message itself is what must come back. The failure
  // test reuses the type and expects an error for each row.
  std::string_view name;
  std::optional<std::string_view> agent;
  ClientMsg msg;
};

TEST(ClientMsgWriter, TheEngineReadsEveryKindBackUnchanged) {
  // Mixes nesting, an escape, a negative number and a fraction that binary floating point holds
  // exactly. The last number is the largest unsigned 64-bit value, beyond the signed range, so
  // reading it as a signed integer or a double would be noticed.
  const json::Value nested = parse(R"({"z":[1,-2,3.25,"t\n",{"b":null,"a":false}],"y":18446744073709551615})");
  const Trip rows[] = {
      {"hello bare", std::nullopt, Hello{.protocol_version = 0}},
      {"hello full", std::nullopt,
       Hello{.protocol_version = 4294967295u, .client_version = "v", .client_run_id = "r", .client_label = "L",
             .capabilities = {"browserRelay", "x"}}},
      {"spawn claude", "a", Spawn{.argv = {"c", ""}, .cwd = "/p", .env = {{"K", "v"}, {"A", ""}}}},
      {"spawn claude resumed with relay", "a",
       Spawn{.argv = {"c"}, .cwd = "/p", .resume_session_id = "", .browser_relay = true}},
      {"spawn muse bare", "a", Spawn{.argv = {"m"}, .cwd = "/w", .wire = muse(std::nullopt)}},
      {"spawn muse with profile", "a", Spawn{.argv = {"m"}, .cwd = "/w", .wire = muse("p")}},
      {"spawn codex bare", "a", Spawn{.argv = {"x"}, .cwd = "/p", .wire = codex_bare()}},
      {"spawn codex full", "a",
       Spawn{.argv = {"x"},
             .cwd = "/p",
             .env = {{"PATH", "/bin"}},
             .wire = CodexWireSpawn{"gpt", "high", "on-request", "danger", {"/r1", "/r2"}, true, "auto", "rules",
                                    "/c", nested}}},
      {"user message", "a", UserMessage{.content = nested, .message_id = "m"}},
      {"user message bare", "a", UserMessage{.content = "text"}},
      {"interrupt", "a", Interrupt{.cancel_queued = true}},
      {"control response", "a", ControlResponse{.payload = nested}},
      {"control response null", "a", ControlResponse{}},
      {"subscribe", "a", Subscribe{}},
      {"unsubscribe", "a", Unsubscribe{}},
      {"hydrate bare", "a", Hydrate{.cwd = "/p"}},
      {"hydrate full", "a", Hydrate{.session_id = "s", .cwd = "/p", .attributed_only = true, .before_byte = 77}},
      {"upload bare", "a", UploadBegin{.filename = "f", .len = 9}},
      {"upload full", "a", UploadBegin{.filename = "f", .len = 18446744073709551615u, .upload_id = "u"}},
      {"permission mode", "a", SetPermissionMode{"plan"}},
      {"model", "a", SetModel{"opus"}},
      {"effort", "a", SetEffort{"max"}},
      {"auto resume unset", "a", SetAutoResume{}},
      {"auto resume false", "a", SetAutoResume{false}},
      {"auto resume true", "a", SetAutoResume{true}},
      {"mcp status", "a", Mcp{"r", mcp::Status{}}},
      {"mcp authenticate", "a", Mcp{"r", mcp::Authenticate{"s"}}},
      {"mcp submitCallback", "a", Mcp{"r", mcp::SubmitCallback{"s", "u"}}},
      {"mcp reconnect", "a", Mcp{"r", mcp::Reconnect{"s"}}},
      {"mcp toggle", "a", Mcp{"r", mcp::Toggle{"s", true}}},
      {"mcp clearAuth", "a", Mcp{"r", mcp::ClearAuth{"s"}}},
      {"codex config list", "a", CodexConfig{"r", codex_config::List{}}},
      {"codex config set", "a", CodexConfig{"r", codex_config::Set{"k", true}}},
      {"rename", "a", RenameSession{"t\"\\\n\x01é", true}},
      {"workflow cancel", "a", WorkflowCancel{"w"}},
      {"release", "a", Release{}},
      {"release if idle", "a", ReleaseIfIdle{}},
      {"shutdown when idle", std::nullopt, ShutdownWhenIdle{}},
      {"retire now", std::nullopt, RetireNow{}},
      {"children by path", std::nullopt, ChildrenByPath{"/p"}},
      {"history query", std::nullopt, HistoryQuery{"r", "q", {"/a", "/b"}, 4294967295u}},
      {"history query bare", std::nullopt, HistoryQuery{"r", "", {}, 0}},
      {"history refresh", std::nullopt, HistoryRefresh{"r"}},
      {"history prepare reopen", std::nullopt, HistoryPrepareReopen{"r", "s", "/t"}},
      {"ping", std::nullopt, Ping{}},
      {"store snapshot", std::nullopt, StoreSnapshot{"r"}},
      {"store apply bare", std::nullopt, StoreApply{.request_id = "r"}},
      {"store apply full", std::nullopt, StoreApply{"r", 5, {parse(R"({"op":"x","v":[1]})"), nested}}},
      {"store subscribe", std::nullopt, StoreSubscribe{}},
      {"browser result", "a", BrowserResult{"c", nested}},
      {"store migrate bare", std::nullopt, StoreMigrate{"r", "/s", "cutover", {}}},
      {"store migrate with identities", std::nullopt,
       StoreMigrate{"r", "/s", "import", {{"k2", GitIdentity{"o", std::nullopt}}, {"k1", GitIdentity{}}}}},
  };
  // Gathers the variant index of each row. Several rows of one kind count once: the six spawn rows
  // add a single entry.
  std::set<std::size_t> kinds;
  for (const auto& row : rows) {
    kinds.insert(row.msg.index());
    // Should encoding fail, this holds the "! " text, which is not JSON; the decoder then refuses
    // it and the assertion below prints it.
    const std::string text = envelope(row.agent, row.msg);
    auto read = decode_client_envelope(text);
    // Must stop the test, because the lines below dereference the result. It leaves the whole test
    // function, so later rows and the final count are skipped as well.
    ASSERT_TRUE(read.has_value()) << row.name << ": " << text << "\n  " << read.error().description;
    EXPECT_EQ(read->v, 2u) << row.name;
    // The row holds a view and the decoder gives a string, so the view is converted first. An
    // absent id has to come back as absent, not as an empty string.
    EXPECT_EQ(read->agent_id, row.agent ? std::optional<std::string>(*row.agent) : std::nullopt) << row.name;
    // On a mismatch the message is encoded a second time from what was read, so the two texts can
    // be laid side by side to find the member that changed.
    EXPECT_TRUE(same(read->msg, row.msg)) << row.name << ": " << text << "\n  read back as: " << envelope(row.agent, read->msg);
  }
  // Fails when an alternative is added to ClientMsg without a row above, which forces each new
  // kind to be read back at least once.
  EXPECT_EQ(kinds.size(), std::variant_size_v<ClientMsg>) << "a kind has no round-trip row";
}

// ---- failures ----

TEST(ClientMsgWriter, APathThatIsNotUtf8FailsTheWrite) {
  // The byte FF is not valid anywhere in UTF-8, so this path cannot be written whatever surrounds
  // it.
  const std::string bad = "/home/\xff";
  CodexWireSpawn codex_root = codex_bare();
  // A good folder comes first, so the check has to reach the later entries of the list and not
  // just the front one.
  codex_root.writable_roots = {"/ok", bad};
  CodexWireSpawn codex_cwd = codex_bare();
  // Only this folder is bad; the spawn's own folder in the row is "/p". The error can then come
  // only from the nested record, which shows that the flag travels out of it.
  codex_cwd.cwd = bad;
  MuseMsp muse_root = muse(std::nullopt);
  muse_root.workspace_root = bad;
  // One bad path in each row, the other paths being valid, so a member written as ordinary text
  // would be repaired and its row would fail. The migration source ends in C0 AF, an overlong form
  // of "/": its bits have the shape of a two-byte sequence, but the value 0x2F fits in one byte,
  // so it is invalid too.
  const Trip rows[] = {
      {"spawn cwd", "a", Spawn{.argv = {}, .cwd = bad}},
      {"muse workspace root", "a", Spawn{.argv = {}, .cwd = "/p", .wire = muse_root}},
      {"codex writable root", "a", Spawn{.argv = {}, .cwd = "/p", .wire = codex_root}},
      {"codex cwd", "a", Spawn{.argv = {}, .cwd = "/p", .wire = codex_cwd}},
      {"hydrate cwd", "a", Hydrate{.cwd = bad}},
      {"children by path", std::nullopt, ChildrenByPath{bad}},
      {"history query prefix", std::nullopt, HistoryQuery{"r", "q", {bad}, 1}},
      {"history reopen target", std::nullopt, HistoryPrepareReopen{"r", "s", bad}},
      {"store migrate source", std::nullopt, StoreMigrate{"r", "/s\xc0\xaf", "import", {}}},
  };
  for (const auto& row : rows) {
    auto text = encode_client_envelope(2, row.agent, row.msg);
    // The streamed *text is evaluated only when the assertion fails, which is when a value exists
    // to print.
    ASSERT_FALSE(text.has_value()) << row.name << ": " << *text;
    // Spelled out here instead of using the shared constant, so a change to the wording is
    // noticed.
    EXPECT_EQ(text.error().description, "path contains invalid UTF-8 characters") << row.name;
  }
  // A path of valid multi-byte text is fine.
  EXPECT_EQ(envelope(std::nullopt, ChildrenByPath{"/h/é/\xf0\x9f\x98\x80"}),
            "{\"v\":2,\"msg\":{\"type\":\"childrenByPath\",\"path\":\"/h/é/\xf0\x9f\x98\x80\"}}");

  // The nested writers report it too.
  std::string out;
  // No object is opened around the member in this part. That does not affect the check, because a
  // bad path is reported ahead of the writer's own status.
  json::StringSink sink(out);
  ClientWriter w(sink);
  // Reuses the record with the bad workspace root and calls the member writer directly, so the
  // error must come from that function's own result and not from the envelope code.
  auto r = write_wire_member(w, muse_root);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().description, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace protocol::write_client_msg_test

#pragma GCC diagnostic pop
