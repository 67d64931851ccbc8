/*
 * Feeds literal frames to the decoder and compares what comes back, mostly as text: a decoded
 * message is written out again by write_server_msg and matched against the expected JSON, and a
 * failure is matched by its description. The first tests are tables of input and wanted text run
 * through one helper, and later ones look at members, lines, offsets and ownership directly. The
 * last part starts from message values instead, writes them as the engine does, reads them back
 * and demands the same bytes. The tests share no state, so they can run in any order.
 */
#include "engine/protocol/read_server_msg.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/protocol/server_msg_writer.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace protocol {
namespace server_msg_reading {
namespace {

// "v=<v> agent=<id or -> <message as written>" or "! <failure>".
std::string decode(std::string_view frame) {
  // Goes through the public entry point, so a `hydrated` frame with an early tag is tried on the
  // fast path first and the tables cover that route too.
  auto e = decode_server_envelope(frame);
  // The "! " prefix separates a failure from a decoded frame, whose text starts with "v=". Only
  // the description is kept; the line number of a failure has its own test.
  if (!e) return "! " + e.error().description;
  // A missing id, a null id and an id that is literally "-" all print as "-", so a case that must
  // tell them apart has to look at agent_id itself.
  std::string out = fmt::format("v={} agent={} ", e->v, e->agent_id.value_or("-"));
  write_server_msg(e->msg, out);
  return out;
}

// The message alone inside a minimal envelope: its written form or "! <failure>".
std::string msg(std::string_view text) {
  // Doubled braces are fmt's escape for one brace; the single pair takes the text as it stands.
  // Malformed text therefore yields a malformed frame, which is what the failure rows rely on. For
  // `{"type":"pong"}` the frame is `{"v":2,"msg":{"type":"pong"}}`.
  const std::string got = decode(fmt::format(R"({{"v":2,"msg":{}}})", text));
  // A successful result always starts with the same 12 characters here, because the frame fixes v
  // to 2 and names no agent. Cutting them leaves the written message alone; a failure has no such
  // prefix and is passed on whole.
  return got.starts_with("! ") ? got : got.substr(std::string_view("v=2 agent=- ").size());
}

// One row of a table. Both members are views, which is enough because the rows are built from
// string literals that live as long as the program.
struct Case {
  std::string_view in;
  std::string_view want;  // exact; "~ text" asks for a failure that contains `text`
};

// Runs one table through `run`, which is either msg (a message put into an envelope) or decode (a
// whole frame). The checks are EXPECT, not ASSERT, so one failing row does not hide the rows after
// it, and each prints its input to show which row it was.
void check(std::span<const Case> cases, std::string (*run)(std::string_view)) {
  for (const auto& c : cases) {
    const std::string got = run(c.in);
    if (c.want.starts_with("~ ")) {
      // Both halves are needed: the result must be a failure and must contain the text after "~ ".
      // Without the first half, a frame that decoded well and happened to carry the wanted words
      // would pass.
      EXPECT_TRUE(got.starts_with("! ") && got.find(c.want.substr(2)) != std::string::npos)
          << c.in << "\n  got: " << got << "\n want: " << c.want;
    } else {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

// Builds the list in the unknown-variant message from the same table and with the same separators
// as server_msg_kind: a comma and a space before each name but the first. A new tag changes both
// sides together, so this text alone cannot notice a changed table.
std::string all_kinds_listed() {
  std::string out;
  for (std::size_t i = 0; i < kServerMsgTags.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", kServerMsgTags[i]);
  return out;
}

// Covers how the kind is found: "type" at any place among the members, missing, repeated, of a
// wrong JSON type or with an unknown name. The kinds used carry few or no members, so a failure
// points at the tag handling and not at a payload.
TEST(ReadServerMsg, KindTag) {
  const Case cases[] = {
      {R"({"type":"pong"})", R"({"type":"pong"})"},
      {R"({"type":"pong","x":[1,{"y":2}]})", R"({"type":"pong"})"},
      // where the message before the ping went; a pong settles its message whatever that member holds
      {R"({"type":"pong","sendRoute":"turn"})", R"({"type":"pong","sendRoute":"turn"})"},
      {R"({"type":"pong","sendRoute":7})", R"({"type":"pong"})"},
      {R"({"type":"pong","sendRoute":"turn","sendRoute":"newTurn"})", R"({"type":"pong"})"},
      {R"({"x":1,"type":"shuttingDown","y":null})", R"({"type":"shuttingDown"})"},
      {R"({"revision":7,"type":"storeChanged"})", R"({"type":"storeChanged","revision":7})"},
      {R"({"x":1})", "! missing field `type`"},
      {"{}", "! missing field `type`"},
      {R"({"type":"pong","type":"pong"})", "! duplicate field `type`"},
      {R"({"type":5})", "! invalid type: integer `5`, expected variant identifier"},
      {R"({"type":null})", "! invalid type: null, expected variant identifier"},
      {R"("pong")", R"(! invalid type: string "pong", expected internally tagged enum ServerMsg)"},
      {"null", "! invalid type: null, expected internally tagged enum ServerMsg"},
      {"7", "! invalid type: integer `7`, expected internally tagged enum ServerMsg"},
      {"[]", "! missing field `type`"},
      {"[true]", "! invalid type: boolean `true`, expected variant identifier"},
      // An unknown kind fails where its tag stands, before the rest is read.
      {R"({"type":"nope","x":[1,})", "~ unknown variant `nope`"},
      {R"({"type":"pong",})", "~ trailing comma"},
      {R"({"type":"pong" "x":1})", "~ expected `,` or `}`"},
  };
  // The bare literals in the table, such as `7` or `null`, fail because a message must be an
  // object or an array. `[]` gets past that test and fails later, for want of a first element to
  // be the tag, hence its different text.
  check(cases, msg);
  // Tags match exactly, so a capital letter makes an unknown kind. This compares the full message,
  // where the table row for `nope` asks only for its beginning.
  EXPECT_EQ(msg(R"({"type":"Pong"})"), "! unknown variant `Pong`, expected one of " + all_kinds_listed());
  // The expected list above comes from the table itself, so its two ends are pinned here with
  // literal names. Reordering the first three tags or the last two breaks these checks.
  EXPECT_TRUE(all_kinds_listed().starts_with("`welcome`, `spawned`, `event`"));
  EXPECT_TRUE(all_kinds_listed().ends_with("`browserCall`, `browserDriver`"));
  // Every tag names its own kind.
  for (std::size_t i = 0; i < kServerMsgTags.size(); ++i) {
    // server_msg_kind returns a tag's position cast to the enum, so the enum, the table and the
    // alternatives of ServerMsg must keep one common order. This ties the lookup to the position:
    // a tag listed twice would find the earlier place and fail for the later one.
    auto kind = server_msg_kind(kServerMsgTags[i]);
    ASSERT_TRUE(kind) << kServerMsgTags[i];
    EXPECT_EQ(static_cast<std::size_t>(*kind), i);
  }
}

// Reading then writing: "type" first, the kind's members in their order and
// with their omissions, unknown members gone.
TEST(ReadServerMsg, Members) {
  // Rows are grouped by kind and usually hold a full message with its members shuffled, the
  // smallest accepted one, and the refusals. Integer limits are tried at the edge and one past it:
  // 4294967295 is read as u32 and 4294967296 is refused as a value. One past the u64 maximum,
  // 18446744073709551616, no longer arrives as an integer, so its failure speaks of a floating
  // point type instead.
  const Case cases[] = {
      // welcome
      {R"({"type":"welcome","protocolVersion":2,"daemonVersion":"1.0"})",
       R"({"type":"welcome","protocolVersion":2,"daemonVersion":"1.0"})"},
      {R"({"generation":"g","engineId":"e","buildNumber":18446744073709551615,"features":["a","b"],"commit":"c",)"
       R"("buildId":"b","daemonVersion":"d","protocolVersion":4294967295,"type":"welcome","more":{"x":[]}})",
       R"({"type":"welcome","protocolVersion":4294967295,"daemonVersion":"d","buildId":"b","commit":"c",)"
       R"("features":["a","b"],"buildNumber":18446744073709551615,"engineId":"e","generation":"g"})"},
      {R"({"type":"welcome","protocolVersion":2,"daemonVersion":"1","buildNumber":null,"generation":null})",
       R"({"type":"welcome","protocolVersion":2,"daemonVersion":"1"})"},
      {R"({"type":"welcome","protocolVersion":2})", "! missing field `daemonVersion`"},
      {R"({"type":"welcome"})", "! missing field `protocolVersion`"},
      {R"({"type":"welcome","protocolVersion":2,"daemonVersion":"1","features":null})",
       "! invalid type: null, expected a sequence"},
      {R"({"type":"welcome","protocolVersion":2,"daemonVersion":"1","generation":3})",
       "! invalid type: integer `3`, expected a string"},
      {R"({"type":"welcome","protocolVersion":4294967296,"daemonVersion":"1"})",
       "! invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"welcome","protocolVersion":2.0,"daemonVersion":"1"})",
       "! invalid type: floating point `2.0`, expected u32"},
      {R"({"type":"welcome","protocolVersion":2,"daemonVersion":"1","buildNumber":1e3})",
       "! invalid type: floating point `1000.0`, expected u64"},
      // spawned: the map is held in key order, a repeated key keeps its later value
      {R"({"type":"spawned","resumed":false,"reused":true,"pid":0,"env":{"Z":"1","A":"2","Z":"3"}})",
       R"({"type":"spawned","pid":0,"reused":true,"resumed":false,"env":{"A":"2","Z":"3"}})"},
      {R"({"type":"spawned","pid":4294967295,"reused":false,"resumed":true,"bypassLaunch":null})",
       R"({"type":"spawned","pid":4294967295,"reused":false,"resumed":true})"},
      {R"({"type":"spawned","pid":1,"reused":false,"resumed":true,"bypassLaunch":false})",
       R"({"type":"spawned","pid":1,"reused":false,"resumed":true,"bypassLaunch":false})"},
      {R"({"type":"spawned","pid":4294967296,"reused":true,"resumed":true})",
       "! invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"spawned","pid":-1,"reused":true,"resumed":true})", "! invalid value: integer `-1`, expected u32"},
      {R"({"type":"spawned","pid":1,"resumed":true})", "! missing field `reused`"},
      {R"({"type":"spawned","pid":1,"reused":true,"resumed":true,"env":{"A":1}})",
       "! invalid type: integer `1`, expected a string"},
      {R"({"type":"spawned","pid":1,"reused":true,"resumed":true,"env":null})", "! invalid type: null, expected a map"},
      {R"({"type":"spawned","pid":1,"reused":null,"resumed":true})", "! invalid type: null, expected a boolean"},
      // event: the payload kept as received, members in their order, null a value
      {R"({"type":"event","payload":{"b":1,"a":[true,null,-5,1.5,"\u00e9\n"]}})",
       "{\"type\":\"event\",\"payload\":{\"b\":1,\"a\":[true,null,-5,1.5,\"\xc3\xa9\\n\"]}}"},
      {R"({"type":"event","payload":{"k":1,"j":2,"k":3}})", R"({"type":"event","payload":{"k":3,"j":2}})"},
      {R"({"type":"event","payload":null})", R"({"type":"event","payload":null})"},
      {R"({"payload":"x","type":"event"})", R"({"type":"event","payload":"x"})"},
      {R"({"type":"event"})", "! missing field `payload`"},
      {R"({"type":"event","payload":1,"payload":1})", "! duplicate field `payload`"},
      // unparsedLine and the other one-member kinds
      {R"({"type":"unparsedLine","len":18446744073709551615})", R"({"type":"unparsedLine","len":18446744073709551615})"},
      {R"({"type":"unparsedLine","len":-1})", "! invalid value: integer `-1`, expected usize"},
      {R"({"type":"unparsedLine","len":18446744073709551616})",
       "! invalid type: floating point `1.8446744073709552e+19`, expected usize"},
      {R"({"type":"unparsedLine","len":null})", "! invalid type: null, expected usize"},
      {R"({"type":"session","sessionId":"s"})", R"({"type":"session","sessionId":"s"})"},
      {R"({"type":"session","sessionId":null})", "! invalid type: null, expected a string"},
      {R"({"type":"turnStarted","atMs":0})", R"({"type":"turnStarted","atMs":0})"},
      {R"({"type":"turnStarted"})", "! missing field `atMs`"},
      {R"({"type":"busy","reason":"spawning"})", R"({"type":"busy","reason":"spawning"})"},
      {R"({"type":"storeChanged"})", "! missing field `revision`"},
      {R"({"type":"storeChanged","revision":-1})", "! invalid value: integer `-1`, expected u64"},
      // childStderr, turnIdle, released: defaults and the flags written only when set
      {R"({"type":"childStderr","text":"x"})", R"({"type":"childStderr","text":"x"})"},
      {R"({"truncated":true,"type":"childStderr","text":"x"})", R"({"type":"childStderr","text":"x","truncated":true})"},
      {R"({"type":"childStderr","text":"x","truncated":null})", "! invalid type: null, expected a boolean"},
      {R"({"type":"turnIdle"})", R"({"type":"turnIdle"})"},
      {R"({"type":"turnIdle","noChild":true})", R"({"type":"turnIdle","noChild":true})"},
      {R"({"type":"released"})", R"({"type":"released","hadChild":false})"},
      {R"({"type":"released","pid":null,"hadChild":true})", R"({"type":"released","hadChild":true})"},
      {R"({"type":"released","pid":7})", R"({"type":"released","hadChild":false,"pid":7})"},
      // procExit
      {R"({"type":"procExit"})", R"({"type":"procExit"})"},
      {R"({"type":"procExit","code":null,"signal":15})", R"({"type":"procExit","signal":15})"},
      {R"({"type":"procExit","code":-2147483648,"signal":2147483647,"expected":true})",
       R"({"type":"procExit","code":-2147483648,"signal":2147483647,"expected":true})"},
      {R"({"type":"procExit","code":2147483648})", "! invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"procExit","signal":-2147483649})", "! invalid value: integer `-2147483649`, expected i32"},
      {R"({"type":"procExit","expected":null})", "! invalid type: null, expected a boolean"},
      // uploaded, historyAck, historyReopenReady, error: optional texts
      {R"({"type":"uploaded","path":"/p","uploadId":null})", R"({"type":"uploaded","path":"/p"})"},
      {R"({"type":"uploaded","uploadId":"u","path":"/p"})", R"({"type":"uploaded","path":"/p","uploadId":"u"})"},
      {R"({"type":"historyAck","requestId":"r1"})", R"({"type":"historyAck","requestId":"r1","error":null})"},
      {R"({"type":"historyAck","requestId":"r1","error":"bad"})", R"({"type":"historyAck","requestId":"r1","error":"bad"})"},
      {R"({"type":"historyReopenReady","sessionId":"s","requestId":"r"})",
       R"({"type":"historyReopenReady","requestId":"r","sessionId":"s","branch":null,"error":null})"},
      {R"({"type":"historyReopenReady","requestId":"r"})", "! missing field `sessionId`"},
      {R"({"type":"error","message":"m","code":"noChild"})", R"({"type":"error","code":"noChild","message":"m"})"},
      {R"({"type":"error","code":"c","message":"m","messageId":"i","uploadId":"u"})",
       R"({"type":"error","code":"c","message":"m","uploadId":"u","messageId":"i"})"},
      {R"({"type":"error"})", "! missing field `code`"},
      // models
      {R"({"type":"models","models":[{"resolved":"r","family":"f","x":0}]})",
       R"({"type":"models","models":[{"family":"f","resolved":"r"}]})"},
      {R"({"type":"models","models":[["f","r"]]})", R"({"type":"models","models":[{"family":"f","resolved":"r"}]})"},
      {R"({"type":"models","models":[]})", R"({"type":"models","models":[]})"},
      {R"({"type":"models"})", "! missing field `models`"},
      {R"({"type":"models","models":null})", "! invalid type: null, expected a sequence"},
      {R"({"type":"models","models":[{"family":"f"}]})", "! missing field `resolved`"},
      {R"({"type":"models","models":[5]})", "! invalid type: integer `5`, expected struct ModelChoice"},
      {R"({"type":"models","models":[["f"]]})", "! invalid length 1, expected struct ModelChoice with 2 elements"},
      {R"({"type":"models","models":[["f","r","x"]]})", "! invalid length 3, expected 2 elements in sequence"},
      // hydrated
      {R"({"type":"hydrated","records":[],"skipped":0})",
       R"({"type":"hydrated","records":[],"skipped":0,"elided":0,"windowStart":0})"},
      {R"({"type":"hydrated","corr":"c","records":["s",1,{"b":1,"a":2}],"skipped":3,"elided":4,"windowStart":5,)"
       R"("sessionId":"x"})",
       R"({"type":"hydrated","sessionId":"x","records":["s",1,{"b":1,"a":2}],"skipped":3,"elided":4,)"
       R"("windowStart":5,"corr":"c"})"},
      {R"({"type":"hydrated","records":[]})", "! missing field `skipped`"},
      {R"({"type":"hydrated","skipped":0})", "! missing field `records`"},
      {R"({"type":"hydrated","records":null,"skipped":0})", "! invalid type: null, expected a sequence"},
      {R"({"type":"hydrated","records":[],"skipped":0,"elided":null})", "! invalid type: null, expected u64"},
      {R"({"type":"hydrated","records":[],"skipped":-1})", "! invalid value: integer `-1`, expected usize"},
      // childrenInPath
      {R"({"type":"childrenInPath","path":"/w"})", R"({"type":"childrenInPath","path":"/w","children":[]})"},
      {R"({"type":"childrenInPath","path":"/w","children":[{"state":"live","agentId":"a"},)"
       R"({"agentId":"b","pid":null,"state":"pending"},{"agentId":"c","pid":9,"state":"retiring"}]})",
       R"({"type":"childrenInPath","path":"/w","children":[{"agentId":"a","state":"live"},)"
       R"({"agentId":"b","state":"pending"},{"agentId":"c","pid":9,"state":"retiring"}]})"},
      {R"({"type":"childrenInPath","path":"/w","children":[{"agentId":"a","pid":1}]})", "! missing field `state`"},
      {R"({"type":"childrenInPath","path":"/w","children":null})", "! invalid type: null, expected a sequence"},
      {R"({"type":"childrenInPath","path":"/w","children":[["a"]]})",
       "! invalid length 2, expected struct PathChild with 3 elements"},
      {R"({"type":"childrenInPath","path":"/w","children":[["a",null,"live"]]})",
       R"({"type":"childrenInPath","path":"/w","children":[{"agentId":"a","state":"live"}]})"},
      // historyResults with its sessions and progress
      {R"({"type":"historyResults","requestId":"r"})",
       R"({"type":"historyResults","requestId":"r","sessions":[],"progress":{"indexedFiles":0,"totalFiles":0,)"
       R"("building":false},"error":null})"},
      {R"({"type":"historyResults","requestId":"r","progress":{"building":true,"totalFiles":4294967295,)"
       R"("indexedFiles":1},"sessions":[{"sessionId":"s","cwd":"/c","firstAt":-9223372036854775808,)"
       R"("lastAt":9223372036854775807,"title":"t","snippet":null}],"error":"e"})",
       R"({"type":"historyResults","requestId":"r","sessions":[{"sessionId":"s","cwd":"/c","title":"t","aiTitle":null,)"
       R"("firstPrompt":null,"branch":null,"firstAt":-9223372036854775808,"lastAt":9223372036854775807,)"
       R"("snippet":null,"matchedIn":null}],"progress":{"indexedFiles":1,"totalFiles":4294967295,"building":true},)"
       R"("error":"e"})"},
      {R"({"type":"historyResults","requestId":"r","progress":null})",
       "! invalid type: null, expected struct HistoryProgress"},
      {R"({"type":"historyResults","requestId":"r","progress":{"indexedFiles":1,"totalFiles":2}})",
       "! missing field `building`"},
      {R"({"type":"historyResults","requestId":"r","sessions":[{"sessionId":"s","cwd":"/c","lastAt":1}]})",
       "! missing field `firstAt`"},
      {R"({"type":"historyResults","requestId":"r","sessions":[{"sessionId":"s","cwd":"/c","firstAt":1.5,"lastAt":1}]})",
       "! invalid type: floating point `1.5`, expected i64"},
      {R"({"type":"historyResults","requestId":"r","sessions":[{"sessionId":"s","cwd":"/c","firstAt":1,)"
       R"("lastAt":9223372036854775808}]})",
       "! invalid value: integer `9223372036854775808`, expected i64"},
      // storeState, storeApplied, browserCall, browserDriver
      {R"({"type":"storeState","requestId":"r","revision":1})",
       R"({"type":"storeState","requestId":"r","revision":1,"store":null})"},
      {R"({"type":"storeState","store":{"z":[1],"a":{}},"revision":18446744073709551615,"requestId":"r"})",
       R"({"type":"storeState","requestId":"r","revision":18446744073709551615,"store":{"z":[1],"a":{}}})"},
      {R"({"type":"storeApplied","requestId":"r"})", "! missing field `revision`"},
      {R"({"type":"storeApplied","revision":2,"requestId":"r"})", R"({"type":"storeApplied","requestId":"r","revision":2})"},
      {R"({"type":"browserCall","callId":"c","agentId":"a","request":null})",
       R"({"type":"browserCall","callId":"c","agentId":"a","request":null})"},
      {R"({"type":"browserCall","callId":"c","agentId":"a"})", "! missing field `request`"},
      {R"({"type":"browserCall","agentId":"a","request":1})", "! missing field `callId`"},
      {R"({"type":"browserDriver","label":"l","agentId":"a"})", R"({"type":"browserDriver","agentId":"a","label":"l"})"},
      {R"({"type":"browserDriver","agentId":"a"})", "! missing field `label`"},
      // A known member given twice fails, equal values or not, optional ones too.
      {R"({"type":"storeChanged","revision":1,"revision":1})", "! duplicate field `revision`"},
      {R"({"type":"uploaded","path":"/p","uploadId":null,"uploadId":null})", "! duplicate field `uploadId`"},
      {R"({"type":"models","models":[{"family":"f","family":"f","resolved":"r"}]})", "! duplicate field `family`"},
      // Unknown members may repeat and hold anything.
      {R"({"type":"busy","x":1,"x":{"a":[[],{}]},"reason":"r","X":"y"})", R"({"type":"busy","reason":"r"})"},
  };
  // Null is treated by member, and the rows fix which is which: an optional member takes null as
  // absent (`uploadId`), a member with a default refuses it (`truncated`, `features`), and a
  // member holding free JSON keeps it as a value (`payload`, `request`). Changing a member from
  // one group to another changes what frames are accepted.
  check(cases, msg);
}

// In the array form the tag is split off before the fields are counted, so the lengths in these
// failures leave it out: `["pong",1]` has length 1 and `["storeChanged",7,8]` length 2. Trailing
// optional fields may be left off, but one in the middle needs a null to hold its place.
TEST(ReadServerMsg, ArrayForm) {
  const Case cases[] = {
      {R"(["pong"])", R"({"type":"pong"})"},
      {R"(["pong",1])", "! invalid length 1, expected 0 elements in sequence"},
      {R"(["storeChanged",7])", R"({"type":"storeChanged","revision":7})"},
      {R"(["storeChanged"])", "! invalid length 0, expected struct variant ServerMsg::StoreChanged with 1 element"},
      {R"(["storeChanged",7,8])", "! invalid length 2, expected 1 element in sequence"},
      {R"(["welcome",2,"d"])", R"({"type":"welcome","protocolVersion":2,"daemonVersion":"d"})"},
      {R"(["welcome",2])", "! invalid length 1, expected struct variant ServerMsg::Welcome with 8 elements"},
      {R"(["welcome",2,"d",null,null,[],null,null,null,0])", "! invalid length 9, expected 8 elements in sequence"},
      // The position of the first required field without an element, not the count.
      {R"(["hydrated"])", "! invalid length 1, expected struct variant ServerMsg::Hydrated with 6 elements"},
      {R"(["hydrated",null])", "! invalid length 1, expected struct variant ServerMsg::Hydrated with 6 elements"},
      {R"(["hydrated",null,[]])", "! invalid length 2, expected struct variant ServerMsg::Hydrated with 6 elements"},
      {R"(["hydrated","s",[{"a":1}],2])",
       R"({"type":"hydrated","sessionId":"s","records":[{"a":1}],"skipped":2,"elided":0,"windowStart":0})"},
      {R"(["procExit"])", R"({"type":"procExit"})"},
      {R"(["procExit",null,9,true])", R"({"type":"procExit","signal":9,"expected":true})"},
      {R"(["procExit",1,2,true,4])", "! invalid length 4, expected 3 elements in sequence"},
      {R"(["released",true])", R"({"type":"released","hadChild":true})"},
      {R"(["event",{"b":1,"a":2}])", R"({"type":"event","payload":{"b":1,"a":2}})"},
      {R"(["event",null])", R"({"type":"event","payload":null})"},
      {R"(["spawned",3,true,false])", R"({"type":"spawned","pid":3,"reused":true,"resumed":false})"},
      {R"(["spawned",3,true,null])", "! invalid type: null, expected a boolean"},
      {R"(["Pong"])", "~ unknown variant `Pong`, expected one of `welcome`"},
      {R"(["historyResults","r",[],["1","2",true]])", "! invalid type: string \"1\", expected u32"},
  };
  // The `hydrated` rows show how a short array is reported. The session id at position 0 may be
  // missing, the records at position 1 may not, so both `["hydrated"]` and `["hydrated",null]`
  // report length 1; once records are given, the missing field is at position 2 and the length is
  // 2.
  check(cases, msg);
}

// Yields arrays inside one another with the innermost empty, so nest(2) is `[[]]` and takes up
// exactly two levels. Zero levels would give an empty text, which is no JSON value.
std::string nest(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The envelope is level 1 and the message level 2; the 127th level is read,
// the 128th refused, wherever it stands, and depth never costs stack.
TEST(ReadServerMsg, NestingLimitCoversTheWholeFrame) {
  // Builds a frame whose payload starts at level 3, below the envelope and the message. A payload
  // of 125 levels then fills levels 3 to 127, and one of 126 reaches level 128.
  const auto event = [](const std::string& payload) { return decode(R"({"v":2,"msg":{"type":"event","payload":)" + payload + "}}"); };
  // The accepted case is compared in full, so the deepest permitted value must also be written
  // back unchanged and not merely be read without a failure.
  EXPECT_EQ(event(nest(125)), "v=2 agent=- " R"({"type":"event","payload":)" + nest(125) + "}");
  EXPECT_TRUE(event(nest(126)).starts_with("! nesting deeper than 127 levels"));
  // An unknown member of the message, of the envelope, and the array form.
  const std::string unknown_in_msg = R"({"v":2,"msg":{"type":"pong","x":)";
  // This member is dropped from the result, yet its depth still counts: it is read as a value
  // before the reader of the kind ignores it. It sits at the same level as the payload, so the
  // border is again between 125 and 126.
  EXPECT_EQ(decode(unknown_in_msg + nest(125) + "}}"), R"(v=2 agent=- {"type":"pong"})");
  EXPECT_TRUE(decode(unknown_in_msg + nest(126) + "}}").starts_with("! nesting deeper"));
  // A member of the envelope starts one level higher than a member of the message, at level 2, so
  // 126 levels fit and 127 do not.
  EXPECT_EQ(decode(R"({"v":2,"x":)" + nest(126) + R"(,"msg":{"type":"pong"}})"), R"(v=2 agent=- {"type":"pong"})");
  EXPECT_TRUE(decode(R"({"v":2,"x":)" + nest(127) + R"(,"msg":{"type":"pong"}})").starts_with("! nesting deeper"));
  // In the array form the message is itself an array at level 2, so its elements start at level 3
  // just as an object's members do and the limit falls at the same place.
  EXPECT_EQ(decode(R"([2,null,["event",)" + nest(125) + "]]"), "v=2 agent=- " R"({"type":"event","payload":)" + nest(125) + "}");
  EXPECT_TRUE(decode(R"([2,null,["event",)" + nest(126) + "]]").starts_with("! nesting deeper"));

  // A million levels, as an unknown member of the message and of the envelope.
  std::string deep;
  // Each round opens an array and an object, so 500000 rounds make a million levels, and the
  // second loop closes them in reverse order. The text is well formed to its end, which leaves
  // depth as the only reason to refuse it. Reading it by plain recursion without a limit would
  // risk running out of stack.
  for (int i = 0; i < 500000; ++i) deep += R"([{"k":)";
  deep += "0";
  for (int i = 0; i < 500000; ++i) deep += "}]";
  // Three different calls meet the deep text: read_value for an unknown member of the message,
  // read_value from the envelope's handler for unknown members, and read_value_into_as_written for
  // the payload. Each has to apply the limit by itself.
  EXPECT_TRUE(decode(unknown_in_msg + deep + "}}").starts_with("! nesting deeper"));
  EXPECT_TRUE(decode(R"({"v":2,"skip":)" + deep + R"(,"msg":{"type":"pong"}})").starts_with("! nesting deeper"));
  EXPECT_TRUE(event(deep).starts_with("! nesting deeper"));
}

// The reader takes exactly one message value; what follows is the caller's.
TEST(ReadServerMsg, ConsumesOneValue) {
  const std::string_view text = R"( {"type":"storeChanged","revision":9} ,"next":1)";
  // The arena is handed to both readers below by name, so it is declared before them and outlives
  // them. The text is a view of a literal and stays valid throughout.
  json::Arena arena;
  json::Reader reader(text, arena);
  // Depth 0 says that no container holds the message, so its own object stands at level 1. Inside
  // an envelope the same call gets 1. White space before the message is skipped by
  // read_server_msg, which is why the text may start with a blank.
  auto m = read_server_msg(reader, 0);
  ASSERT_TRUE(m) << m.error().description;
  EXPECT_EQ(std::get<StoreChanged>(*m).revision, 9u);
  // The offset must fall directly after the closing brace. The blank before the comma is still
  // there: a reader that also took trailing white space would shift the position its caller goes
  // on from.
  EXPECT_EQ(text.substr(reader.offset()), R"( ,"next":1)");
  // A second "type" is refused before its value is read.
  json::Reader twice(R"({"type":"pong","type":)", arena);
  // The input ends right after the second colon. If the value were read before the repeat is
  // noticed, the failure would be about the end of the input and not about the duplicate.
  auto t = read_server_msg(twice, 0);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().description, "duplicate field `type`");
}

// Tests the outer layer with the shortest messages, so a failure comes from the envelope's
// members, its array form or the text around it. The rows go through decode and show the version
// and the agent id as well as the message.
TEST(DecodeServerEnvelope, Envelope) {
  const Case cases[] = {
      {R"({"v":2,"msg":{"type":"pong"}})", R"(v=2 agent=- {"type":"pong"})"},
      {R"({"v":2,"agentId":null,"msg":{"type":"pong"}})", R"(v=2 agent=- {"type":"pong"})"},
      {R"({"msg":{"type":"pong"},"agentId":"a1","v":7})", R"(v=7 agent=a1 {"type":"pong"})"},
      {" \r\n\t{ \"v\" : 2 , \"msg\" : { \"revision\" : 3 , \"type\" : \"storeChanged\" } } \n\t ",
       R"(v=2 agent=- {"type":"storeChanged","revision":3})"},
      {R"({"v":2,"other":[{"a":[1,{"b":null}]}],"msg":{"type":"pong"},"more":"x"})", R"(v=2 agent=- {"type":"pong"})"},
      {R"({"v":0,"msg":{"type":"pong"}})", R"(v=0 agent=- {"type":"pong"})"},
      {R"({"v":4294967295,"msg":{"type":"pong"}})", R"(v=4294967295 agent=- {"type":"pong"})"},
      {R"({"v":-1,"msg":{"type":"pong"}})", "! invalid value: integer `-1`, expected u32"},
      {R"({"v":4294967296,"msg":{"type":"pong"}})", "! invalid value: integer `4294967296`, expected u32"},
      {R"({"v":2.0,"msg":{"type":"pong"}})", "! invalid type: floating point `2.0`, expected u32"},
      {R"({"v":"2","msg":{"type":"pong"}})", R"(! invalid type: string "2", expected u32)"},
      {R"({"msg":{"type":"pong"}})", "! missing field `v`"},
      {R"({"agentId":"a"})", "! missing field `v`"},
      {"{}", "! missing field `v`"},
      {R"({"v":2})", "! missing field `msg`"},
      {R"({"v":2,"v":2,"msg":{"type":"pong"}})", "! duplicate field `v`"},
      {R"({"v":2,"agentId":"a","agentId":"a","msg":{"type":"pong"}})", "! duplicate field `agentId`"},
      {R"({"v":2,"msg":{"type":"pong"},"msg":{"type":"pong"}})", "! duplicate field `msg`"},
      {R"({"v":2,"agentId":5,"msg":{"type":"pong"}})", "! invalid type: integer `5`, expected a string"},
      {R"({"v":2,"msg":{"type":"pong"}} x)", "~ trailing characters"},
      {R"({"v":2,"msg":{"type":"pong"}}{})", "~ trailing characters"},
      {"{\"v\":2,\"msg\":{\"type\":\"pong\"}} \r\n\t", R"(v=2 agent=- {"type":"pong"})"},
      {"", "! EOF while parsing a value"},
      {" \n", "! EOF while parsing a value"},
      {"null", "! invalid type: null, expected struct Envelope"},
      {"\"x\"", "! invalid type: string \"x\", expected struct Envelope"},
      {R"({"v":2,"msg":{"type":"pong"})", "~ expected `,` or `}`"},
      {R"({"v":2,"x":[1,],"msg":{"type":"pong"}})", "~ trailing comma"},
      // The array form: v, agent id, message.
      {R"([2,"a1",{"type":"pong"}])", R"(v=2 agent=a1 {"type":"pong"})"},
      {R"([ 2 , null , ["storeChanged",1] ])", R"(v=2 agent=- {"type":"storeChanged","revision":1})"},
      {"[]", "! invalid length 0, expected struct Envelope with 3 elements"},
      {"[2]", "! invalid length 2, expected struct Envelope with 3 elements"},
      {R"([2,"a"])", "! invalid length 2, expected struct Envelope with 3 elements"},
      {R"([2,"a",{"type":"pong"},4])", "~ trailing characters"},
  };
  // When several members are missing, the first in envelope order is named: `{"agentId":"a"}`
  // lacks both `v` and `msg` and reports `v`. In the array form the reported length is the
  // position of the missing required element, so `[2]` gives 2, because the agent id at position 1
  // may be left out and the message at position 2 may not.
  check(cases, decode);
}

TEST(DecodeServerEnvelope, FailureCarriesItsLine) {
  auto e = decode_server_envelope("{\"v\":2,\n\"msg\":{\n\"type\":\"nope\"}}");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().line, 3u);
}

// The decoded message owns what it keeps: nothing refers back into the frame.
TEST(DecodeServerEnvelope, OwnsItsValues) {
  // Held in a std::string, not as a literal, so that its bytes can be overwritten after decoding.
  // The payload contains a backslash escape for the accented letter, so it is not in the written
  // form and the output below is made from the value.
  std::string frame = R"({"v":2,"agentId":"a","msg":{"type":"event","payload":{"k":"v\u00e9","l":["x"]}}})";
  auto e = decode_server_envelope(frame);
  ASSERT_TRUE(e);
  // Overwriting instead of freeing keeps the memory valid: a view left pointing into the frame
  // would show up as a run of `z` in the output, a plain mismatch, where reading freed memory
  // could give anything.
  std::fill(frame.begin(), frame.end(), 'z');
  std::string out;
  write_server_msg(e->msg, out);
  EXPECT_EQ(out, "{\"type\":\"event\",\"payload\":{\"k\":\"v\xc3\xa9\",\"l\":[\"x\"]}}");
  EXPECT_EQ(e->agent_id, "a");
}

// A thread the exit does not join (the application's engine client) may
// still decode a frame while the process ends its statics: an event with a
// null payload decodes then as before. The check is registered before the
// first decode, so it runs after anything that decode registered for the exit.
TEST(DecodeServerEnvelope, AnEventDecodedWhileTheProcessEndsIsWhole) {
  // In this style the child process starts the test program anew and runs only this test up to the
  // exit statement. No earlier test has decoded anything there, so the first decode in the child
  // really is the first, as the order of registration requires.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells what went wrong: 2 means the ordinary decode gave a wrong text, 3 means
  // the one made during the exit did, and 0 that both were right. Exit handlers and destructors of
  // statics run in reverse order of registration, so the handler registered first runs last.
  EXPECT_EXIT(
      {
        static constexpr std::string_view kNull = R"({"type":"event","payload":null})";
        std::atexit([] {
          // std::atexit takes a plain function pointer, so the lambda may capture nothing; kNull
          // can be used in it because it is a static constant. The handler leaves through
          // std::_Exit, since calling std::exit again while handlers are running is undefined, and
          // _Exit stops at once with the given code.
          if (msg(kNull) != kNull) std::_Exit(3);
        });
        if (msg(kNull) != kNull) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// write_interface_msg appends, so the helper hands it an empty string and the result is exactly
// one message.
std::string interface(const ServerMsg& m) {
  std::string out;
  write_interface_msg(m, out);
  return out;
}

// An event payload written as the writer writes it goes to the interface as
// the frame's own bytes, copied out of the frame; any other spelling is
// written again from its value. Either way the interface form is the value's.
TEST(DecodeServerEnvelope, EventKeepsItsPayloadTextWhenItIsTheWrittenForm) {
  // A local type that hides the table row of the same name: here the input is a payload alone, and
  // `kept` says whether its received text must survive in Event::raw.
  struct Case {
    std::string_view payload;
    bool kept;
  };
  // The refused spellings all mean something the writer puts differently: an escape for a letter
  // it writes directly, a repeated key, `1.50`, `1e3`, a blank after the colon, an escaped slash.
  // The first row keeps its escapes because a tab, a quote and the control character 1 cannot
  // stand bare in a JSON string and the writer uses the same escapes for them.
  const Case cases[] = {
      {R"({"type":"stream_event","event":{"delta":{"text":"a\tb\"c\u0001"}},"n":-3,"f":0.5,"z":null})", true},
      {"{\"t\":\"r\xc3\xa9sum\xc3\xa9 / \x7f\"}", true},
      {R"([1,2.5,"x",[],{}])", true},
      {"null", true},
      {R"({"k":"v\u00e9"})", false},
      {R"({"k":1,"j":2,"k":3})", false},
      {R"({"k":1.50})", false},
      {R"({"k":1e3})", false},
      {R"({"k": 1})", false},
      {R"({"k":"\/"})", false},
  };
  for (const auto& c : cases) {
    // Here "type" comes before "payload", which is the condition for reading the payload straight
    // into its value and for keeping its text at all.
    std::string frame = fmt::format(R"({{"v":2,"agentId":"a","msg":{{"type":"event","payload":{}}}}})", c.payload);
    auto e = decode_server_envelope(frame);
    ASSERT_TRUE(e) << c.payload << ": " << e.error().description;
    // Done before the first check, so the comparisons of raw below also prove that it is a copy
    // and not a view of the frame.
    std::fill(frame.begin(), frame.end(), 'z');
    const auto& event = std::get<Event>(e->msg);
    // The pointer is dereferenced just below, so the test must stop here if it is null. A payload
    // of JSON null is not a null pointer: it is a pointer to a value that holds null.
    ASSERT_NE(event.payload, nullptr) << c.payload;
    const std::string value = json::compact(*event.payload);
    // The expected text is made from the value in every row, whether or not raw is set. This is
    // what makes it allowable to send the received bytes on: both routes must yield the same
    // message.
    EXPECT_EQ(interface(e->msg), R"({"type":"event","payload":)" + value + "}") << c.payload;
    EXPECT_EQ(event.raw != nullptr, c.kept) << c.payload;
    if (event.raw) {
      // Two comparisons, because raw has to match the received payload and also what the writer
      // would produce. Text that met only the first would reach the interface in a spelling the
      // engine's writer does not use.
      EXPECT_EQ(*event.raw, c.payload);
      EXPECT_EQ(*event.raw, value);
    }
  }
  // A payload read before its "type", or in the array form, is written from its value.
  for (const std::string_view frame : {R"({"v":2,"msg":{"payload":{"b":1},"type":"event"}})",
                                       R"({"v":2,"msg":["event",{"b":1}]})"}) {
    // When the payload comes first the kind is not yet known, so it is buffered like any other
    // member; the array form buffers the whole message. Neither goes through the read that reports
    // the received text, so raw stays null, although `{"b":1}` is already in written form.
    auto e = decode_server_envelope(frame);
    ASSERT_TRUE(e) << frame;
    EXPECT_EQ(std::get<Event>(e->msg).raw, nullptr) << frame;
    EXPECT_EQ(interface(e->msg), R"({"type":"event","payload":{"b":1}})") << frame;
  }
}

// Fixes the exact bytes the interface receives: which members are written as null, which are left
// out, how text is escaped, and that the environment of a spawned process is withheld.
TEST(WriteInterfaceMsg, GoldenTexts) {
  // The map has entries, and that matters: write_interface_msg builds a reduced copy only for a
  // non-empty `env` and otherwise writes the message as it is.
  Spawned spawned{.pid = 42, .reused = false, .resumed = true, .env = {{"B", "2"}, {"A", "1"}, {"HOME", "/h"}}};
  EXPECT_EQ(interface(spawned), R"({"type":"spawned","pid":42,"reused":false,"resumed":true})");
  // The reduced copy is filled member by member, so this checks that the optional flag is carried
  // over too. A member added to Spawned has to be copied there as well, or it would vanish from
  // the interface just when an environment is present.
  spawned.bypass_launch = true;
  EXPECT_EQ(interface(spawned), R"({"type":"spawned","pid":42,"reused":false,"resumed":true,"bypassLaunch":true})");
  // The engine's own form keeps the map, in key order.
  std::string engine_form;
  // The same value written without the interface's exception, to show that the map is dropped only
  // on the way to the interface. It was listed as B, A, HOME and comes out as A, B, HOME.
  write_server_msg(spawned, engine_form);
  EXPECT_EQ(engine_form,
            R"({"type":"spawned","pid":42,"reused":false,"resumed":true,"env":{"A":"1","B":"2","HOME":"/h"},)"
            R"("bypassLaunch":true})");

  EXPECT_EQ(interface(ChildStderr{.text = "x"}), R"({"type":"childStderr","text":"x"})");
  EXPECT_EQ(interface(ChildStderr{.text = "x", .truncated = true}), R"({"type":"childStderr","text":"x","truncated":true})");
  EXPECT_EQ(interface(ProcExit{}), R"({"type":"procExit"})");
  // An absent `error` is written as null here, whereas the empty ProcExit above writes none of its
  // members. The two conventions belong to the kinds and are part of the format.
  EXPECT_EQ(interface(HistoryAck{.request_id = "r1"}), R"({"type":"historyAck","requestId":"r1","error":null})");
  // What the take watcher composes for a thread that moved.
  EXPECT_EQ(interface(Error{.code = "noChild", .message = "thread moved to the peer install"}),
            R"({"type":"error","code":"noChild","message":"thread moved to the peer install"})");
  EXPECT_EQ(interface(ChildStderr{.text = std::string("q\"\\\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 13)}),
            "{\"type\":\"childStderr\",\"text\":\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\"}");

  // A payload keeps its member order (b before a) through reading and writing.
  auto e = decode_server_envelope(R"({"v":2,"msg":{"type":"event","payload":{"b":{"y":1,"x":2},"a":0}}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(interface(e->msg), R"({"type":"event","payload":{"b":{"y":1,"x":2},"a":0}})");
  // A spawned frame with env reaches the interface without it.
  auto s = decode_server_envelope(
      R"({"v":2,"agentId":"a","msg":{"env":{"X":"1","Y":"2","Z":"3"},"type":"spawned","pid":1,"reused":true,"resumed":false}})");
  // The environment stands before the tag in this frame, so it is buffered until the kind is known
  // and then read into the map like any other member; it is removed when writing, not when
  // reading.
  ASSERT_TRUE(s);
  EXPECT_EQ(interface(s->msg), R"({"type":"spawned","pid":1,"reused":true,"resumed":false})");
}

// ---- Round trip against the engine's writer ------------------------------------

std::string engine_frame(std::optional<std::string_view> agent, const ServerMsg& m) {
  // Uses the writer's own envelope function, so the frames read back are the writer's output and
  // not a copy typed by hand. Its result is checked with EXPECT because ASSERT returns without a
  // value and cannot stand in a function that returns a string.
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  EXPECT_TRUE(write_envelope(w, agent, m));
  return out;
}

// Throws on malformed text, so a typing error in a sample ends the test with an exception and does
// not turn into a wrong expectation.
json::Value parsed(std::string_view text) { return boost::json::parse(text); }

// Every kind with values other than its defaults, as the engine builds it.
std::vector<ServerMsg> every_kind() {
  // Values that differ from the defaults matter because several kinds leave a default out when
  // writing: a reader that lost such a member would then still reproduce the frame. A new kind
  // needs an entry here, or the round trip test reports its tag as not seen.
  std::vector<ServerMsg> out;
  out.push_back(Welcome{.protocol_version = 2,
                        .daemon_version = "0.9.1",
                        .build_id = "b-1",
                        .commit = "abc",
                        .features = {"store", "history"},
                        .build_number = 1793084113,
                        .engine_id = "e-1",
                        .generation = "g2"});
  // `bypass_launch` is set to false on purpose: the member is optional, so a false that was sent
  // must come back as false and not as absent.
  out.push_back(Spawned{.pid = 4242, .reused = true, .resumed = true, .env = {{"A", "1"}, {"PATH", "/bin"}}, .bypass_launch = false});
  out.push_back(Event{.payload = std::make_shared<const json::Value>(
                          parsed(R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi\n\"q\""}]},)"
                                 R"("n":-3,"f":0.5,"big":18446744073709551615,"z":null})"))});
  // A record the engine relays as it came, without rebuilding it.
  out.push_back(Event{.payload = std::make_shared<const json::Value>(parsed(R"({"type":"stream_event"})")),
                      .raw = std::make_shared<const std::string>(
                          R"({"type":"stream_event","session_id":"s","event":{"delta":{"text":"a\tb"}}})")});
  // Larger than 32 bits can hold, so a reader that narrowed the length would change the number.
  out.push_back(UnparsedLine{.len = 123456789012});
  out.push_back(ChildStderr{.text = "warn: \x01 odd\n", .truncated = true});
  out.push_back(Session{.session_id = "sess-1"});
  out.push_back(ProcExit{.code = -1, .signal = 9, .expected = true});
  out.push_back(Models{.models = {{"opus", "claude-opus-4"}, {"sonnet", "claude-sonnet-4"}}});
  {
    // Holds both kinds of record side by side: two given as ready text, an object and a bare
    // string, and one as a parsed value. The block keeps the helper variable local, since it is
    // moved from at the end.
    Hydrated h{.session_id = "sess-1", .skipped = 3, .elided = 4, .window_start = 5, .corr = "c-9"};
    h.records.emplace_back(RawRecord{R"({"type":"user","message":{"b":1,"a":[1.25,"x"]}})"});
    h.records.emplace_back(RawRecord{R"("just a string")"});
    h.records.emplace_back(parsed(R"({"type":"assistant","n":7})"));
    out.push_back(std::move(h));
  }
  out.push_back(TurnStarted{.at_ms = 1700000000123});
  out.push_back(TurnIdle{.no_child = true});
  out.push_back(Uploaded{.path = "/tmp/up/file.png", .upload_id = "u-1"});
  out.push_back(Released{.had_child = true, .pid = 77});
  out.push_back(Busy{.reason = "spawning"});
  // One child has a process id and the other none, so a list with a member present in one element
  // and omitted in the next is covered.
  out.push_back(ChildrenInPath{.path = "/work",
                               .children = {{.agent_id = "a", .pid = 5, .state = "live"}, {.agent_id = "b", .state = "pending"}}});
  // The negative first time shows that times are signed, and every optional text of the session is
  // set so that a swap of two of them would be seen in the written frame.
  out.push_back(HistoryResults{.request_id = "r1",
                               .sessions = {{.session_id = "s",
                                             .cwd = "/c",
                                             .title = "t",
                                             .ai_title = "ai",
                                             .first_prompt = "fp",
                                             .branch = "main",
                                             .first_at = -5,
                                             .last_at = 1700000000,
                                             .snippet = "sn",
                                             .matched_in = "title"}},
                               .progress = {.indexed_files = 3, .total_files = 9, .building = true},
                               .error = "partial"});
  out.push_back(HistoryAck{.request_id = "r2", .error = "historyUnavailable"});
  out.push_back(HistoryReopenReady{.request_id = "r3", .session_id = "s3", .branch = "dev", .error = "e"});
  out.push_back(ShuttingDown{});
  out.push_back(Pong{});
  out.push_back(Error{.code = "noChild", .message = "no child", .upload_id = "u", .message_id = "m"});
  // The revision is the largest u64. It would lose its last digits if it passed through a double
  // on the way.
  out.push_back(StoreState{.request_id = "r4", .revision = 18446744073709551615ull, .store = parsed(R"({"projects":[{"id":"p"}],"v":1})")});
  out.push_back(StoreApplied{.request_id = "r5", .revision = 12});
  out.push_back(StoreChanged{.revision = 13});
  out.push_back(BrowserCall{.call_id = "c1", .agent_id = "a1", .request = parsed(R"({"method":"open","url":"http://x"})")});
  out.push_back(BrowserDriver{.agent_id = "a1", .label = "Chrome"});
  return out;
}

// Compares frames as text, not messages member by member: write, read, write again, and the two
// texts must be identical. This covers member order, omissions and number spelling at once and
// needs no equality operator on the message types.
TEST(ReadServerMsg, RoundTripsEveryKindTheEngineWrites) {
  const auto messages = every_kind();
  std::vector<bool> seen(kServerMsgTags.size(), false);
  for (const ServerMsg& m : messages) {
    // The variant index is also the position of the kind's tag, so the marks line up with
    // kServerMsgTags and the last loop can name a kind that was left out.
    seen[m.index()] = true;
    // Each message is sent once with an agent id and once without, as the envelope is written and
    // read differently in the two cases.
    for (const std::optional<std::string_view> agent : {std::optional<std::string_view>("agent-1"), std::optional<std::string_view>()}) {
      const std::string frame = engine_frame(agent, m);
      auto e = decode_server_envelope(frame);
      ASSERT_TRUE(e) << frame << "\n" << e.error().description;
      EXPECT_EQ(e->v, 2u);
      EXPECT_EQ(e->agent_id, agent ? std::optional<std::string>(*agent) : std::nullopt);
      // Stops at a wrong kind, with the frame in the output; the comparison of the texts would
      // fail too, but would say less about why.
      ASSERT_EQ(e->msg.index(), m.index()) << frame;
      EXPECT_EQ(engine_frame(agent, e->msg), frame);
    }
  }
  // Guards the sample list itself: without this loop, a kind missing from every_kind would simply
  // go untested and the test would still pass.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << kServerMsgTags[i];
}

// Raw records come back parsed, with equal content.
TEST(ReadServerMsg, HydratedRawRecordsComeBackWithEqualContent) {
  Hydrated h{.skipped = 1};
  // One record for each shape: an object with nested values, an array, a string and a bare number.
  // A record need not be an object.
  const std::vector<std::string> raw = {R"({"type":"user","k":{"z":1,"a":[true,null]}})", R"([1,-2,3.5])", "\"s\"", "0"};
  for (const auto& r : raw) h.records.emplace_back(RawRecord{r});
  // The full reader is called directly, because the fast path would take this frame and keep the
  // records as text, and the lookups of parsed values below would then find none.
  auto e = decode_server_envelope_in_full(engine_frame("a", h));
  ASSERT_TRUE(e);
  const auto* back = std::get_if<Hydrated>(&e->msg);
  ASSERT_NE(back, nullptr);
  // Must hold before the loop, which uses the index of the expected list to reach into the decoded
  // one.
  ASSERT_EQ(back->records.size(), raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto* value = std::get_if<json::Value>(&back->records[i]);
    ASSERT_NE(value, nullptr);
    // Compares parsed values and not their spelling, since the full reader keeps no text for a
    // record.
    EXPECT_EQ(*value, parsed(raw[i])) << raw[i];
  }
}

}  // namespace
}  // namespace server_msg_reading
}  // namespace protocol
