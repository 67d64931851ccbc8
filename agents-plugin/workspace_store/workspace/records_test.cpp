#include "agents-plugin/workspace_store/workspace/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "json/reader.hpp"
#include "json/record.hpp"

namespace records_test {

namespace {

json::Value parsed(std::string_view text) {
  json::Arena arena;
  auto b = json::read_document(text, arena);
  EXPECT_TRUE(b.has_value()) << text;
  return b ? *json::to_value(*b) : json::Value();
}

// The compact form of the record read from `text`, or the reading failure.
std::string agent(std::string_view text) {
  auto a = workspace::Agent::from_value(parsed(text));
  if (!a) return a.error();
  std::string out;
  auto w = a->to_json(out);
  return w ? out : w.error();
}
std::string host(std::string_view text) {
  auto h = workspace::Host::from_value(parsed(text));
  if (!h) return h.error();
  std::string out;
  auto w = h->to_json(out);
  return w ? out : w.error();
}
std::string project(std::string_view text) {
  auto p = workspace::Project::from_value(parsed(text));
  if (!p) return p.error();
  std::string out;
  auto w = p->to_json(out);
  return w ? out : w.error();
}
std::string defaults(std::string_view text) {
  auto d = workspace::AgentDefaults::from_value(parsed(text));
  if (!d) return d.error();
  std::string out;
  d->to_json(out);
  return out;
}
std::string tasks(std::string_view text) {
  auto list = workspace::Task::list_from_value(parsed(text));
  if (!list) return list.error();
  std::string out = "[";
  for (const auto& t : *list) t.to_json(out);
  return out + "]";
}

constexpr std::string_view kMinimalAgent =
    R"({"id":"a","kind":"claude","label":"l","createdAt":1,"clonePath":null,"portSlot":null,"preserved":false,)"
    R"("inPlace":false,"baselinePending":false,"order":null,"baselineFingerprint":{},"important":false,"hostId":null,)"
    R"("lastActiveAt":null,"model":"opus","effort":"default","uiMode":"terminal","claudeSessionId":null,"bare":false,)"
    R"("permissionMode":"auto","targetLocked":false})";

constexpr std::string_view kMinimalHost =
    R"({"id":"h","alias":"a","label":"l","createdAt":1,"os":null,"arch":null,"remoteBaseRoot":null,"provisioned":false,)"
    R"("claudeAuthed":false,"deployKeyInstalled":false,"remoteClaudePath":null,"remoteMoshServerPath":null,)"
    R"("moshReachable":null,"orphanedClones":[],"orphanedSessions":[],"orphanedProjects":[],"seededProjects":[]})";

// The minimal agent with `replace` put in place of `at`.
std::string minimal_agent_with(std::string_view at, std::string_view replace) {
  std::string s(kMinimalAgent);
  const auto pos = s.find(at);
  EXPECT_NE(pos, std::string::npos) << at;
  return s.replace(pos, at.size(), replace);
}

TEST(RecordCompactForms, MinimalRecords) {
  EXPECT_EQ(agent(R"({"createdAt": 1, "label": "l", "kind": "claude", "id": "a"})"), kMinimalAgent);
  EXPECT_EQ(host(R"({"id": "h", "alias": "a", "label": "l", "createdAt": 1})"), kMinimalHost);
  EXPECT_EQ(defaults(R"({"model": "sonnet", "effort": "high"})"), R"({"model":"sonnet","effort":"high","uiMode":"gui"})");
  EXPECT_EQ(defaults("{}"), "missing field `model`");
  EXPECT_EQ(defaults(R"({"effort": "e"})"), "missing field `model`");
}

TEST(RecordCompactForms, Lists) {
  std::string out;
  ASSERT_TRUE(workspace::Host::list_to_json({}, out));
  EXPECT_EQ(out, "[]");
  workspace::Host a = *workspace::Host::from_value(parsed(R"({"id": "h", "alias": "a", "label": "l", "createdAt": 1})"));
  workspace::Host b = a;
  b.id = "h2";
  out.clear();
  ASSERT_TRUE(workspace::Host::list_to_json({a, b}, out));
  std::string second(kMinimalHost);
  second.replace(second.find(R"("h")"), 3, R"("h2")");
  EXPECT_EQ(out, "[" + std::string(kMinimalHost) + "," + second + "]");

  out.clear();
  workspace::BrowserProfile::list_to_json({}, out);
  EXPECT_EQ(out, "[]");
  out.clear();
  workspace::BrowserProfile p{"b1", "Work", {}};
  p.extra["zeta"] = json::Value(1);
  workspace::BrowserProfile q{"b2", "Home", {}};
  workspace::BrowserProfile::list_to_json({p, q}, out);
  EXPECT_EQ(out, R"([{"id":"b1","name":"Work","zeta":1},{"id":"b2","name":"Home"}])");
}

struct Case {
  std::string got;
  std::string expected;
};

TEST(RecordReading, MembersDefaultsAndOmissions) {
  const std::string base = R"("id": "a", "label": "l", "createdAt": 1)";
  const Case cases[] = {
      // Enumerations: the object form, exact spellings, the absent default.
      {agent("{" + base + R"(, "kind": {"codex": null}})"), minimal_agent_with(R"("claude")", R"("codex")")},
      {agent("{" + base + R"(, "kind": "Claude"})"), minimal_agent_with(R"("claude")", R"("unknown")")},
      {agent("{" + base + R"(, "kind": "claude", "uiMode": "GUI"})"), minimal_agent_with(R"("terminal")", R"("unknown")")},
      // Optional members: null reads as absent; some are then written as null, others left out.
      {agent("{" + base + R"(, "kind": "claude", "hostId": null, "browserProfileId": null, "portSlot": null, "sessionHistory": []})"),
       std::string(kMinimalAgent)},
      {agent("{" + base + R"(, "kind": "claude", "portSlot": 4294967295, "sessionHistory": ["s1"]})"),
       [] {
         std::string s = minimal_agent_with(R"("portSlot":null)", R"("portSlot":4294967295)");
         return s.replace(s.find(R"("bare")"), 0, R"("sessionHistory":["s1"],)");
       }()},
      // Unknown members after the known ones, ascending, null kept.
      {agent("{" + base + R"(, "zeta": null, "kind": "claude", "alpha": {"y": 1, "x": [2.0]}})"),
       minimal_agent_with(R"("targetLocked":false})", R"("targetLocked":false,"alpha":{"y":1,"x":[2.0]},"zeta":null})")},
      {agent("{" + base + R"(, "kind": "claude", "createdAt": -5})"), minimal_agent_with(R"("createdAt":1)", R"("createdAt":-5)")},
      // Paths inside build directories are dropped; a folder that only begins with such a name is kept.
      {agent("{" + base + R"(, "kind": "claude", "baselineFingerprint": {"out/a": 1, "outputs/b": 2, "x/dist/c": 3, "distribution/d": 4}})"),
       minimal_agent_with(R"("baselineFingerprint":{})", R"("baselineFingerprint":{"distribution/d":4,"outputs/b":2})")},
      // Hosts: Muse and Codex members only when given or true.
      {host(R"({"id": "h", "alias": "a", "label": "l", "createdAt": 1, "museAuthed": false, "codexAuthed": false, "moshReachable": null})"),
       std::string(kMinimalHost)},
      {host(R"({"id": "h", "alias": "a", "label": "l", "createdAt": 1, "museAuthed": true, "moshReachable": false, "z": 1})"),
       [] {
         std::string s(kMinimalHost);
         s.replace(s.find(R"("remoteMoshServerPath")"), 0, R"("museAuthed":true,)");
         s.replace(s.find(R"("moshReachable":null)"), 20, R"("moshReachable":false)");
         return s.replace(s.size() - 1, 1, R"(,"z":1})");
       }()},
      {host(R"({"id": "h", "label": "l", "createdAt": 1})"), "missing field `alias`"},
      // Defaults: kept keys between "effort" and "uiMode"; omissions by exact comparison.
      {defaults(R"({"model": "m", "effort": "e", "zz": 1, "harness": "Claude", "museEffort": "default",)"
                R"( "autoResumeAtUsageLimit": null, "defaultModels": {"b": "2", "a": "1"}})"),
       R"({"model":"m","effort":"e","zz":1,"uiMode":"gui","harness":"Claude","defaultModels":{"a":"1","b":"2"}})"},
      {defaults(R"({"model": "m", "effort": "e", "harness": "claude", "autoResumeAtUsageLimit": false, "uiMode": "terminal"})"),
       R"({"model":"m","effort":"e","uiMode":"terminal","autoResumeAtUsageLimit":false})"},
      // Projects: defaults, "todos", identity, omitted profile id, kept keys after everything.
      {project(R"({"id": "p", "name": "n", "path": "/p", "agents": [], "createdAt": 1, "todos": [], "identity": {"ino": 2, "dev": 3},)"
               R"( "defaultBrowserProfileId": null, "zeta": 1, "alpha": {"x": true}})"),
       R"({"id":"p","name":"n","path":"/p","agents":[],"createdAt":1,"available":true,"tasks":[],"baselineGlobs":[".env*"],)"
       R"("promoteIgnoreGlobs":[],"managedBase":false,"baseBehindOrigin":false,"seedNoLocalSource":false,)"
       R"("identity":{"dev":3,"ino":2,"rootCommit":null},"alpha":{"x":true},"zeta":1})"},
      {project(R"({"id": "p", "name": "n", "path": "/p", "createdAt": 1, "agents": [], "baselineGlobs": [], "identity": null})"),
       R"({"id":"p","name":"n","path":"/p","agents":[],"createdAt":1,"available":true,"tasks":[],"baselineGlobs":[],)"
       R"("promoteIgnoreGlobs":[],"managedBase":false,"baseBehindOrigin":false,"seedNoLocalSource":false,"identity":null})"},
      {project(R"({"id": "p", "name": "n", "path": "/p"})"), "missing field `agents`"},
      // Tasks: defaults, omitted project id, kept keys after "attachments" in ascending order.
      {tasks(R"([{"id": "t", "title": "x", "createdAt": 1, "status": "idea", "projectId": null, "z": 1, "b": 2,)"
             R"( "attachments": [{"n": 0, "path": "/a", "k": "v"}]}])"),
       R"([{"id":"t","title":"x","details":"","createdAt":1,"status":"todo","agentId":null,"order":null,)"
       R"("attachments":[{"n":0,"path":"/a","k":"v"}],"b":2,"z":1}])"},
      {tasks(R"([{"id": "t", "createdAt": 1}])"), "missing field `title`"},
      {tasks("null"), "invalid type: null, expected a sequence"},
      {tasks(R"([{"id": "t", "title": "x", "createdAt": 1, "status": "todo", "attachments": [{"n": -1, "path": "/a"}]}])"),
       "invalid value: integer `-1`, expected u32"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// A baseline written out of order, longer than the bound, with build
// directories among it: the smallest 2000 ordinary paths are kept, in order.
TEST(RecordReading, BaselineOutOfOrderIsSortedAndBounded) {
  std::string text = R"({"id": "a", "kind": "claude", "label": "l", "createdAt": 1, "baselineFingerprint": {)";
  for (int i = 2999; i >= 0; --i) text += "\"f" + std::to_string(10000 + i) + "\": " + std::to_string(i) + ", ";
  text += R"("a/node_modules/x": 1, "e": 7}})";
  auto a = workspace::Agent::from_value(parsed(text));
  ASSERT_TRUE(a.has_value()) << a.error();
  const auto& kept = a->baseline_fingerprint;
  ASSERT_EQ(kept.size(), 2000u);
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
  EXPECT_EQ(kept.begin()->first, "e");
  EXPECT_EQ(kept.begin()->second, 7u);
  EXPECT_EQ(std::prev(kept.end())->first, "f11998");
  EXPECT_EQ(std::prev(kept.end())->second, 1998u);
}

TEST(RecordReading, ArrayFormIsRefused) {
  EXPECT_EQ(agent(R"(["a", "claude", "l", 1])"), "invalid type: sequence, expected struct Agent");
  EXPECT_EQ(host(R"(["h", "a", "l", 1])"), "invalid type: sequence, expected struct Host");
}

}  // namespace

}  // namespace records_test
