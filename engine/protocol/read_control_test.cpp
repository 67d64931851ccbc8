/*
 * Checks how control messages from a client are decoded, by turning each outcome into one line of
 * text and comparing it with an expected line. check places a message in an envelope, passes it to
 * decode_client_envelope, then renders a success through show and a failure as its description.
 * The tests are tables of such input and output pairs, so a further rule can be covered by adding
 * a row. Rows share no state and do not depend on their order. Lines are compared in full, so
 * changing the format in show or the wording of a failure means changing the rows as well.
 */
#include <span>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/protocol/envelope.hpp"

namespace protocol::read_control_test {
namespace {

// Inherits from each lambda and brings their call operators into one overload set, so that
// std::visit can choose by the alternative held. Without the using declaration the inherited
// operators would stay in separate scopes and a call would be ambiguous.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// An absent value prints as "-" and a present empty string prints as nothing, so `label=-` and
// `label=` in the expected lines are different outcomes.
std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }
std::string opt(const std::optional<std::uint64_t>& n) { return n ? fmt::format("{}", *n) : "-"; }
// Keeps three states apart: absent is "-", and a present false is "false" rather than being taken
// for absent. The setAutoResume rows depend on this.
std::string opt(const std::optional<bool>& b) { return b ? (*b ? "true" : "false") : "-"; }

// One line per decoded control message, every member shown.
std::string show(const ClientMsg& msg) {
  // The generic lambda takes the message kinds that have no lambda of their own. For the rest, the
  // exact non-template match wins overload resolution, so its place in the list does not matter.
  // std::visit needs the same return type from every lambda, which is why the tag is copied into a
  // std::string.
  return std::visit(
      Overloaded{
          [](const Hello& m) {
            std::string caps;
            // The comma goes in front of an item once the text is non-empty, so ["a","b"] becomes
            // "a,b" with no trailing comma to remove.
            for (const auto& c : m.capabilities) caps += (caps.empty() ? "" : ",") + c;
            return fmt::format("hello pv={} cv={} run={} label={} caps=[{}]", m.protocol_version,
                               opt(m.client_version), opt(m.client_run_id), opt(m.client_label), caps);
          },
          [](const UserMessage& m) {
            // Serializing keeps the JSON type visible: the string hi prints with its quotes and a
            // null prints as null. Boost.JSON writes doubles in exponent form, so 2.5 appears as
            // 2.5E0 in the expected lines.
            return fmt::format("userMessage content={} id={}", boost::json::serialize(m.content), opt(m.message_id));
          },
          [](const Interrupt& m) { return fmt::format("interrupt cancelQueued={}", m.cancel_queued); },
          [](const ControlResponse& m) {
            return fmt::format("controlResponse payload={}", boost::json::serialize(m.payload));
          },
          [](const Hydrate& m) {
            return fmt::format("hydrate session={} cwd={} attributedOnly={} before={}", opt(m.session_id), m.cwd,
                               m.attributed_only, opt(m.before_byte));
          },
          [](const UploadBegin& m) {
            return fmt::format("uploadBegin filename={} len={} id={}", m.filename, m.len, opt(m.upload_id));
          },
          [](const SetPermissionMode& m) { return "setPermissionMode mode=" + m.mode; },
          [](const SetModel& m) { return "setModel model=" + m.model; },
          [](const SetEffort& m) { return "setEffort level=" + m.level; },
          [](const SetAutoResume& m) { return "setAutoResume enabled=" + opt(m.enabled); },
          [](const RenameSession& m) { return fmt::format("renameSession title={} remint={}", m.title, m.remint); },
          [](const WorkflowCancel& m) { return "workflowCancel runId=" + m.run_id; },
          [&](const auto&) { return std::string(tag_of(msg)); },
      },
      msg);
}

// Both views point at string literals, which live as long as the program, so a row owns nothing.
struct Case {
  std::string_view msg;   // the value of the envelope's "msg"
  std::string_view want;  // exact, or after "! " the failure's description
};

// Runs a table of rows and reports a mismatch with the message that caused it. EXPECT_EQ does not
// stop the loop, so one run shows every row that differs.
void check(std::span<const Case> cases) {
  for (const auto& c : cases) {
    // In a fmt format string a doubled brace prints one brace, which leaves a single placeholder
    // for the message: ["hello",2] gives {"v":2,"agentId":"a1","msg":["hello",2]}. The message is
    // pasted as text, so duplicate keys and spellings such as 2.0 reach the decoder as written.
    auto e = decode_client_envelope(fmt::format(R"({{"v":2,"agentId":"a1","msg":{}}})", c.msg));
    // Success and failure end up in the same string, so a row that expected a message but met a
    // failure shows the failure's description in the mismatch.
    const std::string got = e ? show(e->msg) : "! " + e.error().description;
    EXPECT_EQ(got, c.want) << c.msg;
  }
}

// Hello mixes three kinds of field. protocolVersion must be present, the client texts may be
// absent or null, and capabilities may be absent but not null.
TEST(ReadControl, Hello) {
  // In the array form the length counts the elements after the tag, so ["hello"] is reported as
  // length 0, and trailing fields with a fallback may be left out, as in ["hello",2]. The version
  // must be an integer from 0 to 4294967295: one more is an invalid value, while 2.0 is already
  // the wrong type. Field names are case-sensitive, so `protocolversion` is ignored as unknown and
  // the real field is reported missing.
  const Case cases[] = {
      {R"({"type":"hello","protocolVersion":2})", "hello pv=2 cv=- run=- label=- caps=[]"},
      {R"({"type":"hello","protocolVersion":4294967295,"clientVersion":"1.4","clientRunId":"r","clientLabel":"",
          "capabilities":["a","b"]})",
       "hello pv=4294967295 cv=1.4 run=r label= caps=[a,b]"},
      {R"({"type":"hello","protocolVersion":2,"clientVersion":null,"capabilities":[]})",
       "hello pv=2 cv=- run=- label=- caps=[]"},
      {R"(["hello",2,"1.4",null,"lab",["x"]])", "hello pv=2 cv=1.4 run=- label=lab caps=[x]"},
      {R"(["hello",2])", "hello pv=2 cv=- run=- label=- caps=[]"},
      {R"(["hello"])", "! invalid length 0, expected struct variant ClientMsg::Hello with 5 elements"},
      {R"(["hello",2,null,null,null,[],1])", "! invalid length 6, expected struct variant ClientMsg::Hello with 5 elements"},
      {R"({"type":"hello"})", "! missing field `protocolVersion`"},
      {R"({"type":"hello","clientVersion":"1"})", "! missing field `protocolVersion`"},
      {R"({"type":"hello","protocolVersion":4294967296})", "! invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"hello","protocolVersion":-1})", "! invalid value: integer `-1`, expected u32"},
      {R"({"type":"hello","protocolVersion":2.0})", "! invalid type: floating point `2.0`, expected u32"},
      {R"({"type":"hello","protocolVersion":null})", "! invalid type: null, expected u32"},
      {R"({"type":"hello","protocolVersion":2,"capabilities":null})", "! invalid type: null, expected a sequence"},
      {R"({"type":"hello","protocolVersion":2,"capabilities":["a",1]})",
       "! invalid type: integer `1`, expected a string"},
      {R"({"type":"hello","protocolVersion":2,"clientVersion":"1","clientVersion":"1"})",
       "! duplicate field `clientVersion`"},
      {R"({"type":"hello","protocolversion":2})", "! missing field `protocolVersion`"},
  };
  check(cases);
}

// content and payload accept any JSON value, null included, but the field itself must be there: a
// null content is read and an absent one is refused. Repeating the field `content` fails, whereas
// a repeated key inside its value is accepted.
TEST(ReadControl, PayloadCarryingMessages) {
  const Case cases[] = {
      {R"({"type":"userMessage","content":"hi","messageId":"m1"})", R"(userMessage content="hi" id=m1)"},
      {R"({"type":"userMessage","content":null})", "userMessage content=null id=-"},
      // Objects keep the order they came in; a repeated key keeps its first place and last value.
      {R"({"type":"userMessage","content":{"z":1,"a":[2.5,-3],"z":{"n":true}}})",
       R"(userMessage content={"z":{"n":true},"a":[2.5E0,-3]} id=-)"},
      {R"({"type":"userMessage","content":"\ud83d\ude00 \"q\"\n"})", "userMessage content=\"\U0001F600 \\\"q\\\"\\n\" id=-"},
      {R"({"type":"userMessage","messageId":"m1"})", "! missing field `content`"},
      {R"({"type":"userMessage","content":1,"content":1})", "! duplicate field `content`"},
      {R"({"type":"userMessage","content":[],"messageId":7})", "! invalid type: integer `7`, expected a string"},
      {R"(["userMessage",{"k":1}])", R"(userMessage content={"k":1} id=-)"},
      {R"(["userMessage"])", "! invalid length 0, expected struct variant ClientMsg::UserMessage with 2 elements"},
      {R"({"type":"controlResponse","payload":{"b":1,"a":2}})", R"(controlResponse payload={"b":1,"a":2})"},
      {R"({"type":"controlResponse","payload":null})", "controlResponse payload=null"},
      {R"({"type":"controlResponse"})", "! missing field `payload`"},
      {R"(["controlResponse",1,2])",
       "! invalid length 2, expected struct variant ClientMsg::ControlResponse with 1 element"},
  };
  check(cases);
}

// Null separates two sorts of omittable field here. setAutoResume treats a null `enabled` as
// absent, while a null `cancelQueued` or `remint` is refused, although leaving either out gives
// false.
TEST(ReadControl, AgentSettings) {
  // Values are not coerced: 1 and "true" are refused as booleans, and 5 is refused as a model
  // name. Texts are not compared with a list of known names, so the level unheard-of is read
  // unchanged. A member that belongs to another kind, such as `effort` on setModel, is ignored.
  const Case cases[] = {
      {R"({"type":"interrupt"})", "interrupt cancelQueued=false"},
      {R"({"type":"interrupt","cancelQueued":true})", "interrupt cancelQueued=true"},
      {R"(["interrupt"])", "interrupt cancelQueued=false"},
      {R"({"type":"interrupt","cancelQueued":null})", "! invalid type: null, expected a boolean"},
      {R"({"type":"interrupt","cancelQueued":1})", "! invalid type: integer `1`, expected a boolean"},
      {R"({"type":"interrupt","cancelQueued":"true"})", R"(! invalid type: string "true", expected a boolean)"},
      {R"({"type":"setAutoResume"})", "setAutoResume enabled=-"},
      {R"({"type":"setAutoResume","enabled":null})", "setAutoResume enabled=-"},
      {R"({"type":"setAutoResume","enabled":false})", "setAutoResume enabled=false"},
      {R"(["setAutoResume",true])", "setAutoResume enabled=true"},
      {R"({"type":"setAutoResume","enabled":0})", "! invalid type: integer `0`, expected a boolean"},
      {R"({"type":"setPermissionMode","mode":"plan"})", "setPermissionMode mode=plan"},
      {R"({"type":"setModel","model":"opus","effort":"x"})", "setModel model=opus"},
      {R"({"type":"setModel","model":""})", "setModel model="},
      {R"(["setModel","m"])", "setModel model=m"},
      {R"({"type":"setEffort","level":"unheard-of"})", "setEffort level=unheard-of"},
      {R"({"type":"setModel"})", "! missing field `model`"},
      {R"({"type":"setModel","model":5})", "! invalid type: integer `5`, expected a string"},
      {R"({"type":"setModel","model":null})", "! invalid type: null, expected a string"},
      {R"({"type":"setPermissionMode"})", "! missing field `mode`"},
      {R"({"type":"setEffort","level":"a","level":"a"})", "! duplicate field `level`"},
      {R"({"type":"renameSession","title":"T"})", "renameSession title=T remint=false"},
      {R"({"type":"renameSession","remint":true,"title":""})", "renameSession title= remint=true"},
      {R"({"type":"renameSession","remint":true})", "! missing field `title`"},
      {R"({"type":"renameSession","title":"T","remint":null})", "! invalid type: null, expected a boolean"},
      {R"({"type":"workflowCancel","runId":"w1"})", "workflowCancel runId=w1"},
      {R"({"type":"workflowCancel"})", "! missing field `runId`"},
  };
  check(cases);
}

// Covers the 64-bit fields beforeByte and len along with the positional order of both messages.
TEST(ReadControl, HydrateAndUpload) {
  // 18446744073709551615 is the largest u64 and must come through exactly, which a detour through
  // a double would not allow. The spelling decides the type, so 1e3 is a floating point number and
  // is refused even though its value is whole. In the array form sessionId comes first and cannot
  // be skipped: ["hydrate",null,"/w"] is read, but ["hydrate","/w"] has one element and lacks the
  // cwd.
  const Case cases[] = {
      {R"({"type":"hydrate","cwd":"/w"})", "hydrate session=- cwd=/w attributedOnly=false before=-"},
      {R"({"type":"hydrate","cwd":"/w","sessionId":null,"beforeByte":null})",
       "hydrate session=- cwd=/w attributedOnly=false before=-"},
      {R"({"type":"hydrate","sessionId":"s","cwd":"/w","attributedOnly":true,"beforeByte":18446744073709551615})",
       "hydrate session=s cwd=/w attributedOnly=true before=18446744073709551615"},
      {R"(["hydrate",null,"/w"])", "hydrate session=- cwd=/w attributedOnly=false before=-"},
      {R"(["hydrate","s","/w",false,10])", "hydrate session=s cwd=/w attributedOnly=false before=10"},
      {R"(["hydrate","/w"])", "! invalid length 1, expected struct variant ClientMsg::Hydrate with 4 elements"},
      {R"({"type":"hydrate","sessionId":"s"})", "! missing field `cwd`"},
      {R"({"type":"hydrate","cwd":"/w","beforeByte":1.0})", "! invalid type: floating point `1.0`, expected u64"},
      {R"({"type":"hydrate","cwd":"/w","beforeByte":-5})", "! invalid value: integer `-5`, expected u64"},
      {R"({"type":"hydrate","cwd":"/w","attributedOnly":null})", "! invalid type: null, expected a boolean"},
      {R"({"type":"uploadBegin","filename":"a.png","len":0})", "uploadBegin filename=a.png len=0 id=-"},
      {R"({"type":"uploadBegin","filename":"a.png","len":12,"uploadId":"u1"})",
       "uploadBegin filename=a.png len=12 id=u1"},
      {R"(["uploadBegin","f",3])", "uploadBegin filename=f len=3 id=-"},
      {R"({"type":"uploadBegin","filename":"a","len":"12"})", R"(! invalid type: string "12", expected u64)"},
      {R"({"type":"uploadBegin","filename":"a","len":12.0})", "! invalid type: floating point `12.0`, expected u64"},
      {R"({"type":"uploadBegin","filename":"a","len":1e3})", "! invalid type: floating point `1000.0`, expected u64"},
      {R"({"type":"uploadBegin","len":1})", "! missing field `filename`"},
      {R"({"type":"uploadBegin","filename":"a"})", "! missing field `len`"},
      {R"(["uploadBegin","f"])", "! invalid length 1, expected struct variant ClientMsg::UploadBegin with 3 elements"},
  };
  check(cases);
}

}  // namespace
}  // namespace protocol::read_control_test
