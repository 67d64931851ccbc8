// Reading the store, history, browser and configuration requests end to end
// through the envelope reader.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "engine/protocol/envelope.hpp"

namespace protocol::read_requests_test {
namespace {

// Pastes the message in as text, which lets rows contain duplicate keys and exact number
// spellings. No agentId is given, so the rows also show that these requests are readable without
// one.
std::expected<Envelope, ReadFailure> decode_msg(std::string_view msg) {
  return decode_client_envelope(R"({"v":2,"msg":)" + std::string(msg) + "}");
}

// Marks an absent value with "-", which keeps an identity field that was left out or null apart
// from one holding an empty string.
std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }

std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  // The text starts with the bracket, so a size above 1 means an item has been written and a comma
  // is due. ["/a","/b"] becomes [/a,/b], and no items give [].
  for (const auto& s : items) out += (out.size() > 1 ? "," : "") + s;
  return out + "]";
}

// Makes one overload set out of the lambdas passed in, as std::visit expects a single callable.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// One line per request kind; other kinds render as their tag.
std::string render(const ClientMsg& msg) {
  // For mcp and codexConfig the operation is shown by its kind alone, found by using the variant's
  // index as a position in the list of kind names. The variant and the list must keep the same
  // order, or a status would print under another name. The fields of the operations are not part
  // of these lines.
  return std::visit(
      Overloaded{
          [](const Mcp& m) { return "mcp " + m.request_id + " " + std::string(kMcpOpKinds[m.op.index()]); },
          [](const CodexConfig& c) {
            return "codexConfig " + c.request_id + " " + std::string(kCodexConfigOpKinds[c.op.index()]);
          },
          [](const ChildrenByPath& c) { return "childrenByPath path=" + c.path; },
          [](const HistoryQuery& q) {
            // Strings are printed without quotes, so an empty query appears as `q=` followed
            // directly by the next item.
            return "historyQuery " + q.request_id + " q=" + q.query + " prefixes=" + list(q.cwd_prefixes) +
                   " limit=" + std::to_string(q.limit);
          },
          [](const HistoryRefresh& h) { return "historyRefresh " + h.request_id; },
          [](const HistoryPrepareReopen& h) {
            return "historyPrepareReopen " + h.request_id + " " + h.session_id + " " + h.target_cwd;
          },
          [](const StoreSnapshot& s) { return "storeSnapshot " + s.request_id; },
          [](const StoreApply& a) {
            std::string ops = "[";
            // Each operation is serialized as it was kept, so the line shows whether order, types
            // or invalid elements were altered on the way. The size test works as in list, with
            // the opening bracket counting as 1.
            for (const auto& op : a.ops) ops += (ops.size() > 1 ? "," : "") + boost::json::serialize(op);
            // A missing revision prints as "-" and revision 0 as "0", so the rows can tell the two
            // apart.
            return "storeApply " + a.request_id +
                   " rev=" + (a.expect_revision ? std::to_string(*a.expect_revision) : "-") + " ops=" + ops + "]";
          },
          [](const BrowserResult& b) { return "browserResult " + b.call_id + " " + boost::json::serialize(b.response); },
          [](const StoreMigrate& m) {
            std::string ids = "{";
            // std::map iterates in key order, so p1 is printed before p2 even when the message
            // names p2 first.
            for (const auto& [k, id] : m.git_identities)
              ids += (ids.size() > 1 ? "," : "") + k + "=(" + opt(id.origin_url) + "," + opt(id.root_commit) + ")";
            // Source and mode are printed as received, which makes visible that a relative path
            // and the spelling Cutover are not changed by reading.
            return "storeMigrate " + m.request_id + " " + m.source + " " + m.mode + " ids=" + ids + "}";
          },
          [&msg](const auto&) { return std::string(tag_of(msg)); },
      },
      msg);
}

// Covers requests in object and array form, and expects each rendered line to match exactly.
TEST(RequestReading, ReadsEachKind) {
  struct Row {
    std::string_view msg;
    std::string_view want;
  };
  // The type tag may come last in the object, and extra members are ignored, also inside an
  // identity. Limits and revisions are tried at both ends of their range, such as 0 and
  // 18446744073709551615. In the last row the second p replaces the first entirely, a null
  // originUrl counts as absent, and an identity may be an array with zero or one element.
  const Row rows[] = {
      {R"({"type":"mcp","requestId":"r1","op":{"kind":"status"},"extra":1})", "mcp r1 status"},
      {R"({"op":{"kind":"list"},"requestId":"r2","type":"codexConfig"})", "codexConfig r2 list"},
      {R"(["mcp","r3",["toggle","s",true]])", "mcp r3 toggle"},
      {R"({"type":"childrenByPath","path":""})", "childrenByPath path="},
      {R"({"type":"historyQuery","requestId":"r","query":"","limit":0})", "historyQuery r q= prefixes=[] limit=0"},
      {R"({"type":"historyQuery","limit":4294967295,"cwdPrefixes":["/a","/b"],"query":"fix","requestId":"r"})",
       "historyQuery r q=fix prefixes=[/a,/b] limit=4294967295"},
      {R"(["historyQuery","r","q",["/a"],7])", "historyQuery r q=q prefixes=[/a] limit=7"},
      // Request id form is the consumer's check, not the reader's.
      {R"({"type":"historyRefresh","requestId":"vantory-1"})", "historyRefresh vantory-1"},
      {R"({"type":"historyPrepareReopen","requestId":"r","sessionId":"s","targetCwd":"/t"})",
       "historyPrepareReopen r s /t"},
      {R"({"type":"storeSnapshot","requestId":""})", "storeSnapshot "},
      {R"({"type":"storeApply","requestId":"r"})", "storeApply r rev=- ops=[]"},
      {R"({"type":"storeApply","requestId":"r","expectRevision":null,"ops":[]})", "storeApply r rev=- ops=[]"},
      {R"(["storeApply","r"])", "storeApply r rev=- ops=[]"},
      {R"({"type":"storeApply","requestId":"r","expectRevision":0})", "storeApply r rev=0 ops=[]"},
      // Operations are kept as they came, invalid ones included, in order.
      {R"({"type":"storeApply","requestId":"r","expectRevision":18446744073709551615,)"
       R"("ops":[5,"x",{"op":"nope","v":[1.5,-3]},null,[[]]]})",
       R"(storeApply r rev=18446744073709551615 ops=[5,"x",{"op":"nope","v":[1.5E0,-3]},null,[[]]])"},
      {R"({"type":"browserResult","callId":"c1","response":null})", "browserResult c1 null"},
      {R"({"type":"browserResult","response":{"ok":true,"n":[1,2]},"callId":"c2"})",
       R"(browserResult c2 {"ok":true,"n":[1,2]})"},
      // Mode and source are checked by the consumer.
      {R"({"type":"storeMigrate","requestId":"r","source":"rel/path","mode":"Cutover"})",
       "storeMigrate r rel/path Cutover ids={}"},
      {R"(["storeMigrate","r","/s","import",{}])", "storeMigrate r /s import ids={}"},
      // Identities are ordered by key, whichever form each entry uses.
      {R"({"type":"storeMigrate","requestId":"r","source":"/s","mode":"import",)"
       R"("gitIdentities":{"p2":{"originUrl":"u2","other":1},"p1":["u1","c1"]}})",
       "storeMigrate r /s import ids={p1=(u1,c1),p2=(u2,-)}"},
      {R"({"type":"storeMigrate","requestId":"r","source":"/s","mode":"import",)"
       R"("gitIdentities":{"p":{"originUrl":"a"},"q":{"originUrl":null},"s":[],"t":["u"],"p":{"rootCommit":"b"}}})",
       "storeMigrate r /s import ids={p=(-,b),q=(-,-),s=(-,-),t=(u,-)}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.msg);
    auto env = decode_msg(row.msg);
    // Must be an ASSERT, because env->msg on the next line may not be touched when decoding
    // failed. It also leaves the test, so rows after a failing one are not tried in that run.
    ASSERT_TRUE(env.has_value()) << env.error().description;
    // Comparing text instead of structs needs no equality operator on the message types, and a
    // mismatch is readable as printed.
    EXPECT_EQ(render(env->msg), row.want);
  }
}

// The description is searched for a telling part, such as the missing field or the expected type,
// and not compared in full.
TEST(RequestReading, RefusesMalformedRequests) {
  struct Row {
    std::string_view msg;
    std::string_view names;  // a part of the failure's description
  };
  // Numbers are refused for range, sign, fraction and quoting alike: a limit of 4294967296, -1,
  // 10.0 or "10" each names u32. A null first value does not excuse a repeated expectRevision,
  // which still counts as a duplicate. Faults deep inside gitIdentities surface as the failure of
  // the whole message, so the row with a good entry beside a bad one is refused too.
  const Row rows[] = {
      {R"({"type":"mcp","requestId":"r"})", "missing field `op`"},
      {R"({"type":"mcp"})", "missing field `requestId`"},
      {R"({"type":"mcp","requestId":"r","op":null})", "internally tagged enum McpOp"},
      {R"({"type":"codexConfig","requestId":"r","op":null})", "internally tagged enum CodexConfigOp"},
      {R"({"type":"codexConfig","requestId":1,"op":{"kind":"list"}})", "a string"},
      {R"({"type":"childrenByPath","path":5})", "a string"},
      {R"({"type":"childrenByPath"})", "missing field `path`"},
      {R"({"type":"historyQuery","requestId":"r","query":"q"})", "missing field `limit`"},
      {R"({"type":"historyQuery","requestId":"r","query":"q","limit":4294967296})", "u32"},
      {R"({"type":"historyQuery","requestId":"r","query":"q","limit":-1})", "u32"},
      {R"({"type":"historyQuery","requestId":"r","query":"q","limit":10.0})", "u32"},
      {R"({"type":"historyQuery","requestId":"r","query":"q","limit":"10"})", "u32"},
      {R"({"type":"historyQuery","requestId":"r","query":"q","limit":1,"cwdPrefixes":["/a",1]})", "a string"},
      {R"({"type":"historyQuery","requestId":"r","query":"q","limit":1,"cwdPrefixes":null})", "a sequence"},
      {R"(["historyQuery","r","q",[]])", "struct variant ClientMsg::HistoryQuery with 4 elements"},
      {R"({"type":"historyRefresh","requestId":null})", "a string"},
      {R"({"type":"historyPrepareReopen","requestId":"r","sessionId":"s"})", "missing field `targetCwd`"},
      {R"(["storeSnapshot"])", "struct variant ClientMsg::StoreSnapshot with 1 element"},
      {R"({"type":"storeApply","requestId":"r","expectRevision":-1})", "u64"},
      {R"({"type":"storeApply","requestId":"r","expectRevision":1.5})", "u64"},
      {R"({"type":"storeApply","requestId":"r","expectRevision":"3"})", "u64"},
      {R"({"type":"storeApply","requestId":"r","expectRevision":null,"expectRevision":4})",
       "duplicate field `expectRevision`"},
      {R"({"type":"storeApply","requestId":"r","ops":null})", "a sequence"},
      {R"({"type":"storeApply","requestId":"r","ops":{}})", "a sequence"},
      {R"(["storeApply","r",null,[],1])", "struct variant ClientMsg::StoreApply with 3 elements"},
      {R"({"type":"browserResult","callId":"c"})", "missing field `response`"},
      {R"({"type":"storeMigrate","requestId":"r","source":"/s"})", "missing field `mode`"},
      {R"({"type":"storeMigrate","requestId":"r","source":"/s","mode":"import","gitIdentities":null})", "a map"},
      {R"({"type":"storeMigrate","requestId":"r","source":"/s","mode":"import","gitIdentities":[]})", "a map"},
      {R"({"type":"storeMigrate","requestId":"r","source":"/s","mode":"import","gitIdentities":{"p":null}})",
       "struct GitIdentity"},
      {R"({"type":"storeMigrate","requestId":"r","source":"/s","mode":"import","gitIdentities":{"p":["u","c","x"]}})",
       "struct GitIdentity with 2 elements"},
      {R"({"type":"storeMigrate","requestId":"r","source":"/s","mode":"import",)"
       R"("gitIdentities":{"p":{"originUrl":null,"originUrl":"u"}}})",
       "duplicate field `originUrl`"},
      {R"({"type":"storeMigrate","requestId":"r","source":"/s","mode":"import",)"
       R"("gitIdentities":{"ok":{},"p":{"rootCommit":5}}})",
       "a string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.msg);
    auto env = decode_msg(row.msg);
    // Guards the error() call below, which requires that there is no value. If a row is accepted
    // by mistake, the rendered message shows what it was read as. That text is built just in this
    // case, so env->msg is not touched after a failed decode.
    ASSERT_FALSE(env.has_value()) << render(env->msg);
    // npos means the wanted part was not found. The full description is then printed, which shows
    // whether a different rule refused the message.
    EXPECT_NE(env.error().description.find(row.names), std::string::npos) << env.error().description;
  }
}

}  // namespace
}  // namespace protocol::read_requests_test
