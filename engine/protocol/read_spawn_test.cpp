// Reading spawn requests end to end through the envelope reader.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "engine/protocol/envelope.hpp"

namespace protocol::read_spawn_test {
namespace {

std::expected<Envelope, ReadFailure> decode_msg(std::string_view msg) {
  return decode_client_envelope(R"({"v":2,"agentId":"a1","msg":)" + std::string(msg) + "}");
}

std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }

std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& s : items) out += (out.size() > 1 ? "," : "") + s;
  return out + "]";
}

std::string render(const WireSpawn& w) {
  if (std::holds_alternative<ClaudeStreamJson>(w)) return "claudeStreamJson";
  if (const auto* m = std::get_if<MuseMsp>(&w)) {
    return "museMsp{" + m->model_id + " " + m->reasoning_effort + " " + m->approval_mode + " " + m->workspace_root +
           " profile=" + opt(m->permission_profile) + " rules=" + m->house_rules + "}";
  }
  const auto& c = std::get<CodexWireSpawn>(w);
  return "codex{model=" + opt(c.model) + " effort=" + opt(c.effort) + " " + c.approval_policy + " " + c.sandbox +
         " roots=" + list(c.writable_roots) + " net=" + (c.network_access ? "true" : "false") +
         " reviewer=" + opt(c.approvals_reviewer) + " rules=" + c.house_rules + " cwd=" + c.cwd +
         " config=" + boost::json::serialize(c.config) + "}";
}

std::string render(const Spawn& s) {
  std::string env = "{";
  for (const auto& [k, v] : s.env) env += (env.size() > 1 ? "," : "") + k + "=" + v;
  return "argv=" + list(s.argv) + " cwd=" + s.cwd + " env=" + env + "} resume=" + opt(s.resume_session_id) +
         " wire=" + render(s.wire) + " relay=" + (s.browser_relay ? "true" : "false");
}

constexpr std::string_view kMuse =
    R"("modelId":"m","reasoningEffort":"high","approvalMode":"ask","workspaceRoot":"/r")";
constexpr std::string_view kCodex =
    R"("approvalPolicy":"never","sandbox":"ws","writableRoots":[],"networkAccess":false,"houseRules":"h","cwd":"/c")";

std::string with(std::string_view head, std::string_view fields, std::string_view tail) {
  return std::string(head) + std::string(fields) + std::string(tail);
}

TEST(SpawnReading, ReadsMembersDefaultsAndPayloads) {
  struct Row {
    std::string msg;
    std::string want;
  };
  const Row rows[] = {
      {R"({"type":"spawn","argv":["claude"],"cwd":"/w"})",
       "argv=[claude] cwd=/w env={} resume=- wire=claudeStreamJson relay=false"},
      // env keys are data: a repeated key keeps its last value; members that
      // are no field of spawn are skipped, wherever the tag stands.
      {R"({"cwd":"/w","env":{"B":"x","A":"1","A":"2"},"resumeSessionId":null,"callbackUrl":"u","kind":"museMsp",)"
       R"("argv":[],"type":"spawn","browserRelay":true})",
       "argv=[] cwd=/w env={A=2,B=x} resume=- wire=claudeStreamJson relay=true"},
      {R"({"type":"spawn","argv":["c","-p"],"cwd":"/w","resumeSessionId":"s1",)"
       R"("wire":{"model":"opus","kind":"claudeStreamJson"}})",
       "argv=[c,-p] cwd=/w env={} resume=s1 wire=claudeStreamJson relay=false"},
      {with(R"({"type":"spawn","argv":["m"],"cwd":"/w","wire":{"kind":1,)", kMuse, R"(,"houseRules":""}})"),
       "argv=[m] cwd=/w env={} resume=- wire=museMsp{m high ask /r profile=- rules=} relay=false"},
      {with(R"({"type":"spawn","argv":["m"],"cwd":"/w","wire":{"permissionProfile":"strict",)", kMuse,
            R"(,"houseRules":"be kind","kind":"museMsp"}})"),
       "argv=[m] cwd=/w env={} resume=- wire=museMsp{m high ask /r profile=strict rules=be kind} relay=false"},
      // config null is a value; modelId belongs to another payload and is ignored.
      {with(R"({"type":"spawn","argv":["x"],"cwd":"/w","wire":{"kind":"codexAppServer","model":null,)", kCodex,
            R"(,"config":null,"modelId":"ignored"}})"),
       "argv=[x] cwd=/w env={} resume=- wire=codex{model=- effort=- never ws roots=[] net=false reviewer=- "
       "rules=h cwd=/c config=null} relay=false"},
      {R"({"type":"spawn","argv":["x"],"cwd":"/w","wire":{"kind":"codexAppServer","model":"gpt","effort":"low",)"
       R"("approvalPolicy":"p","sandbox":"s","writableRoots":["/a","/b"],"networkAccess":true,)"
       R"("approvalsReviewer":"r","houseRules":"h","cwd":"/c","config":{"z":1,"a":[1.5,-2,"x"]}}})",
       "argv=[x] cwd=/w env={} resume=- wire=codex{model=gpt effort=low p s roots=[/a,/b] net=true reviewer=r "
       "rules=h cwd=/c config={\"z\":1,\"a\":[1.5E0,-2,\"x\"]}} relay=false"},
      // Positional forms, for the message and for the payload.
      {R"(["spawn",["x","--y"],"/w",{"K":"v"},null,["museMsp","m","e","a","/r",null,"h"],true])",
       "argv=[x,--y] cwd=/w env={K=v} resume=- wire=museMsp{m e a /r profile=- rules=h} relay=true"},
      {R"(["spawn",["x"],"/w",{},"s",[2,"m","e","p","s",["/a"],true,null,"h","/c",[1]]])",
       "argv=[x] cwd=/w env={} resume=s wire=codex{model=m effort=e p s roots=[/a] net=true reviewer=- rules=h "
       "cwd=/c config=[1]} relay=false"},
      {R"({"type":"spawn","argv":["x"],"cwd":"/w","wire":["claudeStreamJson"]})",
       "argv=[x] cwd=/w env={} resume=- wire=claudeStreamJson relay=false"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.msg);
    auto env = decode_msg(row.msg);
    ASSERT_TRUE(env.has_value()) << env.error().description;
    const auto* spawn = std::get_if<Spawn>(&env->msg);
    ASSERT_NE(spawn, nullptr) << tag_of(env->msg);
    EXPECT_EQ(render(*spawn), row.want);
    EXPECT_EQ(env->agent_id, "a1");
  }
}

TEST(SpawnReading, RefusesMalformedMembers) {
  struct Row {
    std::string msg;
    std::string_view names;  // a part of the failure's description
  };
  const std::string spawn = R"({"type":"spawn","argv":["x"],"cwd":"/w",)";
  const Row rows[] = {
      {R"({"type":"spawn","argv":["x"]})", "missing field `cwd`"},
      {R"({"type":"spawn"})", "missing field `argv`"},
      {R"({"type":"spawn","cwd":"/w"})", "missing field `argv`"},
      {R"({"type":"spawn","argv":"x","cwd":"/w"})", "a sequence"},
      {R"({"type":"spawn","argv":["x",1],"cwd":"/w"})", "a string"},
      {R"({"type":"spawn","argv":["x"],"argv":["y"],"cwd":"/w"})", "duplicate field `argv`"},
      {spawn + R"("env":{"A":1}})", "a string"},
      {spawn + R"("env":null})", "a map"},
      {spawn + R"("env":[["A","1"]]})", "a map"},
      {spawn + R"("resumeSessionId":5})", "a string"},
      {spawn + R"("browserRelay":null})", "a boolean"},
      {spawn + R"("wire":null})", "internally tagged enum WireSpawn"},
      {spawn + R"("wire":"claudeStreamJson"})", "internally tagged enum WireSpawn"},
      {spawn + R"("wire":{}})", "missing field `kind`"},
      {spawn + R"("wire":{"kind":"ClaudeStreamJson"}})", ""},
      {spawn + R"("wire":{"kind":3}})", ""},
      {spawn + R"("wire":{"kind":"claudeStreamJson","kind":"claudeStreamJson"}})", "duplicate field `kind`"},
      {spawn + R"("wire":["claudeStreamJson",{}]})", "WireSpawn::ClaudeStreamJson"},
      {with(spawn, R"("wire":{"kind":"museMsp",)", with(kMuse, "}}", "")), "missing field `houseRules`"},
      {spawn + R"("wire":{"kind":"museMsp","reasoningEffort":"e"}})", "missing field `modelId`"},
      {with(spawn, R"("wire":{"kind":"museMsp","houseRules":"h","permissionProfile":1,)", with(kMuse, "}}", "")),
       "a string"},
      {spawn + R"("wire":["museMsp","m","e","a","/r",null,"h","extra"]})",
       "struct variant WireSpawn::MuseMsp with 6 elements"},
      {with(spawn, R"("wire":{"kind":"codexAppServer",)", with(kCodex, "}}", "")), "missing field `config`"},
      {spawn + R"("wire":{"kind":"codexAppServer","approvalPolicy":"p","sandbox":"s","writableRoots":[],)"
               R"("networkAccess":"true","houseRules":"h","cwd":"/c","config":1}})",
       "a boolean"},
      {spawn + R"("wire":[2,"m","e","p"]})", "struct CodexWireSpawn"},
      {R"(["spawn",["x"],"/w",{},null,{"kind":0},false,1])", "struct variant ClientMsg::Spawn with 6 elements"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.msg);
    auto env = decode_msg(row.msg);
    ASSERT_FALSE(env.has_value()) << tag_of(env->msg);
    EXPECT_NE(env.error().description.find(row.names), std::string::npos) << env.error().description;
  }
}

}  // namespace
}  // namespace protocol::read_spawn_test
