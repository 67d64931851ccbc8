/*
 * Pins how workspace text turns into records and back through `decode` and `encode`, by comparing
 * whole texts and exact error messages. `decoded` and `encoded` report a failure and hand back an
 * empty value, so tests can chain them. The golden tests read fixture files, while the others
 * build text or records in place. Much of it turns on the `_preserved` entry: a value the enums
 * cannot hold becomes `unknown` in memory, its spelling is kept beside it, and saving puts that
 * spelling back. The tests share no mutable state and need no order.
 */
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "agents-plugin/workspace_store/workspace/text.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace codec_test {

namespace {

using workspace_codec::decode;
using workspace_codec::encode;

// Opened as binary so that the bytes compare exactly with the encoder's output, line ends
// included. The check is non-fatal: a file that cannot be opened is reported by name and yields
// empty text, which then fails the decoding or the comparison as well.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VANTORY_WORKSPACE_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// After a failure the caller goes on with an empty workspace, so a later `at(0)` throws instead of
// reading past the end. The conditional in the message is needed because `error()` may be called
// only when there is no value.
workspace::Workspace decoded(std::string_view text) {
  auto ws = decode(text);
  EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error().to_string());
  return ws ? std::move(*ws) : workspace::Workspace{};
}

std::string encoded(const workspace::Workspace& ws) {
  auto text = encode(ws);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
  return text.value_or("");
}

// The arena ends with this call, so the document is turned into a `Value` that can outlive it
// before being returned.
json::Value parsed(std::string_view text) {
  json::Arena arena;
  auto b = json::read_document(text, arena);
  EXPECT_TRUE(b.has_value());
  return *json::to_value(*b);
}

// Prints without spaces or line breaks, the shape the records' own `to_json` gives, so that both
// can be compared as strings.
std::string compact(const json::Value& v) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.value(v);
  return out;
}

// The file text by the long way: the file form as a document, restored,
// stamped and printed.
std::string encoded_through_document(const workspace::Workspace& ws) {
  // `restore_preserved` works on the document in place and must run before printing, or `unknown`
  // would reach the text. The version becomes 1 whatever the workspace holds in memory. `encode`
  // has to give this same text, so a field handled by only one of the two paths shows up as a
  // difference.
  auto doc = ws.to_value();
  EXPECT_TRUE(doc.has_value());
  workspace_codec::restore_preserved(*doc);
  doc->as_object()["schemaVersion"] = 1;
  return json::pretty(*doc);
}

// Names of two fixture files. The same name in both fields means that the file is already in the
// form a save writes.
struct Golden {
  const char* input;
  const char* expected;
};

// Three properties are checked for each file: the first save equals the expected bytes, the
// in-memory `_preserved` key does not reach the disk, and loading that save and saving again gives
// identical text. The last one keeps a file from drifting a little with each load and save.
TEST(WorkspaceFileGolden, RoundTripsAndSavingAgainChangesNothing) {
  const Golden cases[] = {
      {"own_build.json", "own_build.json"},
      {"newer_build.json", "newer_build.expected.json"},
      {"old_build.json", "old_build.expected.json"},
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string expected = fixture(c.expected);
    const std::string first = encoded(decoded(fixture(c.input)));
    EXPECT_EQ(first, expected);
    EXPECT_EQ(first.find("_preserved"), std::string::npos);
    EXPECT_EQ(encoded(decoded(first)), first);
  }
}

TEST(WorkspaceFileGolden, NewerBuildRecordsKeepWhatTheyCannotRepresent) {
  const workspace::Workspace ws = decoded(fixture("newer_build.json"));
  // Fatal on purpose, since the lines below index `projects` directly.
  ASSERT_EQ(ws.projects.size(), 2u);
  const workspace::Agent& agent = ws.projects[0].agents.at(0);
  EXPECT_EQ(agent.kind, workspace::AgentKind::unknown);
  EXPECT_EQ(agent.ui_mode, workspace::UiMode::unknown);
  EXPECT_EQ(ws.settings.ui_mode, workspace::UiMode::unknown);
  EXPECT_EQ(ws.tasks.at(0).status, workspace::TaskStatus::unknown);

  // The interface sees "unknown" and the kept spellings among the kept keys.
  std::string agent_json;
  ASSERT_TRUE(agent.to_json(agent_json));
  EXPECT_NE(agent_json.find(R"("kind":"unknown")"), std::string::npos);
  EXPECT_NE(agent_json.find(R"("_preserved":{"kind":"gemini","uiMode":"Canvas"})"), std::string::npos);
  std::string settings_json;
  ws.settings.to_json(settings_json);
  // Pins the key order too: model and effort, then the keys the record does not know, in byte
  // order (`_` sorts before `a`, and `a` before `z`), and the interface mode last. An agent
  // differs here, with its mode among the known fields and the kept keys at the end.
  EXPECT_EQ(settings_json,
            R"({"model":"sonnet","effort":"high","_preserved":{"uiMode":"hologram"},"aFutureSetting":"x",)"
            R"("zFutureSetting":1,"uiMode":"unknown"})");

  // Each compact form equals the unrestored file form printed compactly.
  auto doc = ws.to_value();
  ASSERT_TRUE(doc.has_value());
  // `to_json` writes text directly while `to_value` builds a document, so a field added to one of
  // them alone, or in another place, fails here.
  for (std::size_t i = 0; i < ws.projects.size(); ++i) {
    std::string project_json;
    ASSERT_TRUE(ws.projects[i].to_json(project_json));
    EXPECT_EQ(project_json, compact(doc->at("projects").at(i)));
  }
  std::string host_json;
  ASSERT_TRUE(ws.hosts[0].to_json(host_json));
  EXPECT_EQ(host_json, compact(doc->at("hosts").at(0)));
  EXPECT_EQ(settings_json, compact(doc->at("settings")));

  // The fast text and the document's text agree, with and without kept spellings.
  EXPECT_EQ(encoded(ws), encoded_through_document(ws));
  const workspace::Workspace own = decoded(fixture("own_build.json"));
  EXPECT_EQ(encoded(own), encoded_through_document(own));
}

// The input gives an agent only four members, so the expected text also pins the value each absent
// field takes and whether it is written as null, as an empty map or as a plain default. A changed
// default or a reordered field breaks this literal.
TEST(WorkspaceFileGolden, UnknownKindCompactFormShowsUnknownAndTheKeptSpelling) {
  const workspace::Workspace ws = decoded(
      R"({"projects": [{"id": "p", "name": "n", "path": "/p", "createdAt": 1, "agents": [)"
      R"({"id": "a", "kind": "gemini", "label": "l", "createdAt": 1}]}]})");
  std::string out;
  ASSERT_TRUE(ws.projects[0].agents[0].to_json(out));
  EXPECT_EQ(out,
            R"({"id":"a","kind":"unknown","label":"l","createdAt":1,"clonePath":null,"portSlot":null,"preserved":false,)"
            R"("inPlace":false,"baselinePending":false,"order":null,"baselineFingerprint":{},"important":false,"hostId":null,)"
            R"("lastActiveAt":null,"model":"opus","effort":"default","uiMode":"terminal","claudeSessionId":null,"bare":false,)"
            R"("permissionMode":"auto","targetLocked":false,"_preserved":{"kind":"gemini"}})");
}

// Fault mended: marking walked only keys present in both forms, so a task
// status in a project's "todos" (rebuilt as "tasks") was saved as "unknown".
TEST(WorkspaceFileFaults, StatusInTodosIsKeptThroughTheRebuiltTasks) {
  const std::string text =
      R"({"projects": [{"id": "p", "name": "n", "path": "/p", "agents": [], "createdAt": 1,)"
      R"( "todos": [{"id": "t", "title": "x", "createdAt": 2, "status": "done"}]}]})";
  const workspace::Workspace ws = decoded(text);
  const workspace::Task& task = ws.projects.at(0).tasks.at(0);
  EXPECT_EQ(task.status, workspace::TaskStatus::unknown);
  // The kept spelling lives in the task's own `extra`, next to the value it belongs to, which is
  // where the save looks for it.
  ASSERT_TRUE(task.extra.contains("_preserved"));
  const std::string saved = encoded(ws);
  EXPECT_NE(saved.find(R"("status": "done")"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("todos"), std::string::npos);
}

// Fault mended: "dev" was read unsigned, so one negative device number (a
// 32-bit device number sign-extended) failed the whole file.
TEST(WorkspaceFileFaults, NegativeDeviceNumberLoadsAndIsWrittenAsRead) {
  // `dev` is pasted in unquoted, so the reader meets it as a bare JSON number with all its digits.
  auto identity_file = [](std::string_view dev) {
    return R"({"projects": [{"id": "p", "name": "n", "path": "/p", "agents": [], "createdAt": 1, "identity": {"dev": )" +
           std::string(dev) + R"(, "ino": 2}}]})";
  };
  // Covers both ends of the accepted range, the lowest signed and the highest unsigned 64-bit
  // value, along with -1 and an ordinary number. The comma closing each expected string makes the
  // whole number match: without it, a longer number starting with the same digits would pass too.
  const struct {
    const char* dev;
    const char* written;
  } cases[] = {
      {"-1", R"("dev": -1,)"},
      {"-9223372036854775808", R"("dev": -9223372036854775808,)"},
      {"18446744073709551615", R"("dev": 18446744073709551615,)"},
      {"66306", R"("dev": 66306,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dev);
    const workspace::Workspace ws = decoded(identity_file(c.dev));
    ASSERT_TRUE(ws.projects.at(0).identity.has_value());
    EXPECT_NE(encoded(ws).find(c.written), std::string::npos);
  }
  // Devices compare as 64-bit patterns: -1 as read is the captured all-ones device.
  const workspace::Workspace ws = decoded(identity_file("-1"));
  // -1 has all 64 bits set, and so does 18446744073709551615, which makes the two equal here
  // although they are written differently.
  EXPECT_EQ(ws.projects[0].identity->dev,
            workspace::DeviceNumber::captured(std::numeric_limits<std::uint64_t>::max()));
  // A newly captured number is written unsigned.
  workspace::Workspace fresh = ws;
  // Same bits as the value just read, yet the text must change from -1 to the unsigned form. The
  // sign is therefore remembered with a number read from a file and is no part of equality.
  fresh.projects[0].identity->dev = workspace::DeviceNumber::captured(std::numeric_limits<std::uint64_t>::max());
  EXPECT_NE(encoded(fresh).find(R"("dev": 18446744073709551615,)"), std::string::npos);
}

TEST(WorkspaceFilePreserved, ChangedValueWinsAndStaleKeptSpellingsDrop) {
  workspace::Workspace ws = decoded(fixture("newer_build.json"));
  // Only the kind changes; the spelling kept at load still sits in `extra`. The save may restore
  // it only where the field is still `unknown`, so the new kind is written and the old spelling
  // vanishes, while the untouched interface mode gets `Canvas` back.
  ws.projects[0].agents[0].kind = workspace::AgentKind::codex;
  const std::string saved = encoded(ws);
  EXPECT_NE(saved.find(R"("kind": "codex")"), std::string::npos);
  EXPECT_EQ(saved.find("gemini"), std::string::npos);
  EXPECT_NE(saved.find(R"("uiMode": "Canvas")"), std::string::npos);

  // A file's own "_preserved" beside "unknown" is dropped on load.
  const std::string text =
      R"({"projects": [{"id": "p", "name": "n", "path": "/p", "createdAt": 1, "agents": [)"
      R"({"id": "a", "kind": "unknown", "_preserved": {"kind": "gemini"}, "label": "l", "createdAt": 1}]}]})";
  // If the entry survived loading, the next save would take it for a kept spelling and replace a
  // literal `unknown` with it. Here the word stays `unknown` through load and save.
  const workspace::Workspace loaded = decoded(text);
  EXPECT_FALSE(loaded.projects[0].agents[0].extra.contains("_preserved"));
  const std::string again = encoded(loaded);
  EXPECT_NE(again.find(R"("kind": "unknown")"), std::string::npos);
  EXPECT_EQ(again.find("_preserved"), std::string::npos);
}

// `mark_preserved` compares the file's document with the form rebuilt from the records, and adds a
// kept spelling to the document where the rebuilt form says `unknown` in place of what the file
// says. Its result tells whether anything was added.
TEST(WorkspaceFilePreserved, MarkingAFileWithoutUnknownsChangesNothing) {
  // What lets a plain load skip the rebuild.
  for (const char* name : {"own_build.json", "old_build.json"}) {
    json::Value doc = parsed(fixture(name));
    // A full copy, because `mark_preserved` edits `doc` in place and a false result alone would
    // not prove that it left the document as it was.
    const json::Value before = doc;
    auto rebuilt = decoded(fixture(name)).to_value();
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_FALSE(workspace_codec::mark_preserved(doc, *rebuilt)) << name;
    EXPECT_EQ(doc, before);
  }
  // The counterpart with unknown values: the result must be true, and the number of entries shows
  // that each of them was found, at the root as well as inside projects.
  json::Value newer = parsed(fixture("newer_build.json"));
  auto rebuilt = decoded(fixture("newer_build.json")).to_value();
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_TRUE(workspace_codec::mark_preserved(newer, *rebuilt));
  // kind, uiMode of the agent, the two project task statuses, the root task, the settings' uiMode.
  EXPECT_EQ(workspace_codec::count_preserved(newer), 6u);
}

// Holds bare pointers, so the strings behind them must stay alive and unmoved until the last case
// has run.
struct FailureCase {
  const char* text;
  const char* error;
};

// The fixed members are valid but leave out `agents`. A case meant to fail elsewhere has to supply
// that list itself, or the missing field could be reported instead.
std::string project_with(std::string_view members) {
  return R"({"projects": [{"id": "p", "name": "n", "path": "/p", "createdAt": 1, )" + std::string(members) + "}]}";
}

// Here `members` is the whole content of the one agent, with nothing filled in. Required fields a
// case leaves out are really absent.
std::string agent_with(std::string_view members) {
  return project_with(R"("agents": [{)" + std::string(members) + "}]");
}

TEST(WorkspaceFileFailures, EachRuleFailsWithTheReadersText) {
  // A complete agent to which cases append members. Appending a key it already has works as a
  // replacement, since the last value of a repeated key counts: adding `"kind": null` makes the
  // reader see null and not the valid kind.
  const std::string ok_agent = R"("id": "a", "kind": "claude", "label": "l", "createdAt": 1)";
  // Each row pairs an agent's members with the exact error. Limits are hit by one: 4294967296 is
  // the first value past 32 unsigned bits, 9223372036854775808 the first past signed 64 bits. When
  // several required fields are missing, the first in the reader's order is named, so the row
  // without `id` and `label` reports `id`.
  const std::string agent_cases[][2] = {
      {R"("id": "a", "label": "l", "createdAt": 1)", "missing field `kind`"},
      {R"("kind": "claude", "createdAt": 1)", "missing field `id`"},
      {ok_agent + R"(, "kind": null)", "invalid type: null, expected string or map"},
      {R"("id": "a", "kind": {}, "label": "l", "createdAt": 1)", "invalid value: map, expected map with a single key"},
      {R"("id": "a", "kind": {"codex": 1, "muse": null}, "label": "l", "createdAt": 1)",
       "invalid value: map, expected map with a single key"},
      {R"("id": "a", "kind": {"codex": 1}, "label": "l", "createdAt": 1)", "invalid type: integer `1`, expected unit"},
      {ok_agent + R"(, "portSlot": 4294967296)", "invalid value: integer `4294967296`, expected u32"},
      {ok_agent + R"(, "portSlot": -1)", "invalid value: integer `-1`, expected u32"},
      {R"("id": "a", "kind": "claude", "label": "l", "createdAt": 1.5)", "invalid type: floating point `1.5`, expected i64"},
      {R"("id": "a", "kind": "claude", "label": "l", "createdAt": "5")", "invalid type: string \"5\", expected i64"},
      {R"("id": "a", "kind": "claude", "label": "l", "createdAt": 9223372036854775808)",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {ok_agent + R"(, "preserved": null)", "invalid type: null, expected a boolean"},
      {ok_agent + R"(, "sessionHistory": null)", "invalid type: null, expected a sequence"},
      {ok_agent + R"(, "sessionHistory": [1])", "invalid type: integer `1`, expected a string"},
      {ok_agent + R"(, "clonePath": 7)", "invalid type: integer `7`, expected path string"},
      {ok_agent + R"(, "baselineFingerprint": {"a": -1})", "invalid value: integer `-1`, expected u64"},
      {ok_agent + R"(, "baselineFingerprint": null)", "invalid type: null, expected a map"},
      {ok_agent + R"(, "uiMode": 2)", "invalid type: integer `2`, expected string or map"},
  };
  std::vector<FailureCase> cases;
  // Owns the built texts. Pointers into it are taken only after the last `push_back`, because
  // growing the vector can move short strings and leave earlier `c_str()` results dangling.
  std::vector<std::string> texts;
  for (const auto& c : agent_cases) texts.push_back(agent_with(c[0]));
  const std::string project_cases[][2] = {
      {R"("available": null, "agents": [])", "invalid type: null, expected a boolean"},
      {R"("agents": [], "tasks": [], "todos": [])", "duplicate field `tasks`"},
      {R"("agents": [], "todos": [], "tasks": [])", "duplicate field `tasks`"},
      {R"("agents": [], "tasks": null)", "invalid type: null, expected a sequence"},
      {R"("agents": [], "identity": {"ino": 1})", "missing field `dev`"},
      {R"("agents": [], "identity": {})", "missing field `dev`"},
      {R"("agents": [], "identity": {"dev": 1.0, "ino": 1})", "invalid type: floating point `1.0`, expected i64 or u64"},
      {R"("agents": [], "identity": {"dev": 1, "ino": -1})", "invalid value: integer `-1`, expected u64"},
      {R"("agents": [], "identity": 5)", "invalid type: integer `5`, expected struct ProjectIdentity"},
      {R"("agents": [5])", "invalid type: integer `5`, expected struct Agent"},
      {R"("agents": [], "tasks": [{"id": "t", "createdAt": 1}])", "missing field `title`"},
      {R"("agents": [], "tasks": [{"id": "t", "title": "x", "createdAt": 1, "status": 3}])",
       "invalid type: integer `3`, expected string or map"},
      {R"("agents": [], "tasks": [{"id": "t", "title": "x", "createdAt": 1, "status": "todo", "attachments": [{"n": 4294967296, "path": "p"}]}])",
       "invalid value: integer `4294967296`, expected u32"},
      {R"("agents": [], "tasks": [{"id": "t", "title": "x", "createdAt": 1, "status": "todo", "attachments": [{"path": "p"}]}])",
       "missing field `n`"},
      {R"("agents": [], "tasks": [[]])", "invalid type: sequence, expected struct Task"},
  };
  for (const auto& c : project_cases) texts.push_back(project_with(c[0]));
  texts.push_back(R"({"id": "p", "name": "n", "path": "/p"})");
  // `texts` holds the agent texts first and the project texts after them, so agent case i is at i
  // and project case i at `std::size(agent_cases) + i`. New groups have to keep this order or
  // adjust the offsets.
  for (std::size_t i = 0; i < std::size(agent_cases); ++i) cases.push_back({texts[i].c_str(), agent_cases[i][1].c_str()});
  for (std::size_t i = 0; i < std::size(project_cases); ++i)
    cases.push_back({texts[std::size(agent_cases) + i].c_str(), project_cases[i][1].c_str()});
  // Lacks `createdAt` as well; `agents` is the one reported. Named as a variable because the table
  // below keeps a pointer into it.
  const std::string no_agents = R"({"projects": [{"id": "p", "name": "n", "path": "/p"}]})";
  // These cases need control over the whole document, so they are written out in full. The version
  // must be an integer from 0 to 4294967295: 1.0, -1, the string "1" and 4294967296 give one
  // shared message instead of the reader's usual type errors.
  const FailureCase root_cases[] = {
      {"{}", "missing field `projects`"},
      {R"({"projects": null})", "invalid type: null, expected a sequence"},
      {"[]", "invalid type: sequence, expected struct Workspace"},
      {R"({"projects": [[]]})", "invalid type: sequence, expected struct Project"},
      {no_agents.c_str(), "missing field `agents`"},
      {R"({"schemaVersion": 1.0, "projects": []})", "schemaVersion is not a non-negative integer"},
      {R"({"schemaVersion": -1, "projects": []})", "schemaVersion is not a non-negative integer"},
      {R"({"schemaVersion": "1", "projects": []})", "schemaVersion is not a non-negative integer"},
      {R"({"schemaVersion": 4294967296, "projects": []})", "schemaVersion is not a non-negative integer"},
      {R"({"projects": [], "settings": {}})", "missing field `model`"},
      {R"({"projects": [], "settings": {"effort": "x"}})", "missing field `model`"},
      {R"({"projects": [], "settings": null})", "invalid type: null, expected struct AgentDefaults"},
      {R"({"projects": [], "settings": {"model": "m", "effort": "e", "autoResumeAtUsageLimit": 1}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"projects": [], "settings": {"model": "m", "effort": "e", "defaultModels": {"a": 1}}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"projects": [], "hosts": [{"id": "h", "label": "l", "createdAt": 1}]})", "missing field `alias`"},
      {R"({"projects": [], "hosts": [{"id": "h", "alias": "a", "label": "l", "createdAt": 1, "orphanedClones": null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"projects": [], "hosts": [{"id": "h", "alias": "a", "label": "l", "createdAt": 1, "orphanedClones": [1]}]})",
       "invalid type: integer `1`, expected path string"},
      {R"({"projects": [], "hosts": [{"id": "h", "alias": "a", "label": "l", "createdAt": 1, "moshReachable": 0}]})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"projects": [], "browserProfiles": [{"id": "b"}]})", "missing field `name`"},
      {R"({"projects": [], "browserProfiles": [{"id": "b", "name": null}]})", "invalid type: null, expected a string"},
  };
  for (const FailureCase& c : root_cases) cases.push_back(c);
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode(c.text);
    // Fatal, since `error()` on a result that holds a value is undefined. The trace above names
    // the text that was wrongly accepted.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), std::string("unparseable workspace: ") + c.error);
  }
}

// Only the prefix and the position are pinned, leaving the wording between them free. Columns
// count from 1 and point at the first byte that cannot be accepted: in `    nope` the `n` at
// column 5 could still begin `null`, so the error falls on the `o` at column 6. The invalid byte
// 0xff stands at column 16, just after the opening quote at 15.
TEST(WorkspaceFileFailures, SyntaxErrorsNameLineAndColumn) {
  const struct {
    const char* text;
    const char* suffix;
  } cases[] = {
      {"{\n  \"projects\": [\n    nope\n  ]\n}", " at line 3 column 6"},
      {R"({"projects": []} x)", " at line 1 column 18"},
      {"{\"projects\": [\"\xff\"]}", " at line 1 column 16"},
      {"", " at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode(c.text);
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().to_string();
    EXPECT_TRUE(text.starts_with("unparseable workspace: ")) << text;
    EXPECT_TRUE(text.ends_with(c.suffix)) << text;
  }
}

TEST(WorkspaceFileFailures, NewerSchemaCarriesTheRecordsWhenTheyDecode) {
  // Version 3 is above the readable 2, so decoding fails even though the records fit. The error
  // still carries them in `partial`, so a caller can use them without mistaking the load for a
  // normal one.
  auto with_records = decode(
      R"({"schemaVersion": 3, "projects": [{"id": "p", "name": "n", "path": "/p", "agents": [], "createdAt": 1}]})");
  ASSERT_FALSE(with_records.has_value());
  EXPECT_EQ(with_records.error().to_string(), "workspace schema 3 is newer than this app reads (2)");
  const auto& newer = std::get<workspace_codec::NewerSchema>(with_records.error().kind);
  EXPECT_EQ(newer.found, 3u);
  EXPECT_EQ(newer.readable, 2u);
  ASSERT_NE(newer.partial, nullptr);
  EXPECT_EQ(newer.partial->projects.at(0).id, "p");

  // `"projects": null` would be a type error under a readable version. With version 3 the version
  // error takes precedence, and the failed records show only as a null `partial`, which callers
  // must check before use.
  auto without = decode(R"({"schemaVersion": 3, "projects": null})");
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(std::get<workspace_codec::NewerSchema>(without.error().kind).partial, nullptr);

  // Version 2 is read; the save over it is the store's to refuse.
  EXPECT_TRUE(decode(R"({"schemaVersion": 2, "projects": []})").has_value());
}

TEST(WorkspaceFileFailures, RepeatedKeysKeepTheirLastValue) {
  // A parsed document holds each key once: the file is not refused.
  const workspace::Workspace ws =
      decoded(R"({"projects": [], "settings": {"model": 1, "effort": "e", "model": "m"}, "projects": []})");
  EXPECT_EQ(ws.settings.model, "m");
}

// Peeking does not check the records: `{}` gives 0 here, while `decode` refuses it for lacking
// `projects`. The text must still be one complete JSON object, so trailing characters or an
// unclosed list give no version even when the version itself was already seen.
TEST(WorkspaceFilePeek, ReadsOnlyTheVersion) {
  // An absent version is 0 and an unusable one is `nullopt`; the optional keeps the two apart. A
  // `schemaVersion` nested inside a project does not count, and numbers newer than `decode` reads
  // are returned as they are, up to 4294967295.
  const struct {
    const char* text;
    std::optional<std::uint32_t> version;
  } cases[] = {
      {"{}", 0},
      {R"({"projects": [{"schemaVersion": 9}]})", 0},
      {R"({"projects": [], "schemaVersion": 2})", 2},
      {R"({"schemaVersion": 4294967295})", 4294967295u},
      {R"({"schemaVersion": 4294967296})", std::nullopt},
      {R"({"schemaVersion": -1})", std::nullopt},
      {R"({"schemaVersion": 1.0})", std::nullopt},
      {R"({"schemaVersion": "1"})", std::nullopt},
      {"[]", std::nullopt},
      {"not json", std::nullopt},
      {R"({"schemaVersion": 1} x)", std::nullopt},
      {R"({"schemaVersion": 1, "a": [)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(workspace_codec::peek_schema_version(c.text), c.version);
  }
}

// Wraps an agent in the smallest workspace the save tests need. Fields not set here keep their
// record defaults, so `one_agent({})` is a valid way to get a plain agent.
workspace::Workspace one_agent(workspace::Agent agent) {
  workspace::Workspace ws;
  workspace::Project p;
  p.id = "p";
  p.name = "n";
  p.path = "/p";
  p.agents.push_back(std::move(agent));
  ws.projects.push_back(std::move(p));
  return ws;
}

// 3011 paths go in and 2000 come back. `distribution/x` sorts first and takes one place, leaving
// 1999 for `src/f0000.rs` to `src/f1998.rs`, which is why the last kept name ends in 1998 and not
// 1999.
TEST(WorkspaceFileSave, BaselineIsBoundedToTheSmallestOrdinaryPaths) {
  workspace::Agent agent;
  agent.id = "a";
  // Zero-padding to four digits makes text order equal number order; unpadded, `f10` would sort
  // before `f2` and the expected last path would be another.
  for (int i = 0; i < 3000; ++i) agent.baseline_fingerprint[fmt::format("src/f{:04}.rs", i)] = static_cast<std::uint64_t>(i);
  for (int i = 0; i < 10; ++i) agent.baseline_fingerprint[fmt::format("web/node_modules/m{}.js", i)] = 1;
  agent.baseline_fingerprint["distribution/x"] = 5;
  const workspace::Workspace back = decoded(encoded(one_agent(agent)));
  const auto& kept = back.projects.at(0).agents.at(0).baseline_fingerprint;
  ASSERT_EQ(kept.size(), 2000u);
  EXPECT_EQ(kept.begin()->first, "distribution/x");
  EXPECT_EQ(std::prev(kept.end())->first, "src/f1998.rs");
  for (const auto& [path, fingerprint] : kept) EXPECT_EQ(path.find("node_modules"), std::string::npos);
}

// A path with replaced bytes would name a different file, so a bad path stops the save, while
// labels and other free text can be repaired with little harm.
TEST(WorkspaceFileSave, InvalidPathFailsAndInvalidTextIsRepaired) {
  workspace::Workspace bad_project = one_agent({});
  bad_project.projects[0].path = "/src/\xff";
  workspace::Agent agent;
  agent.clone_path = "/c/\xc3";
  workspace::Workspace bad_clone = one_agent(agent);
  workspace::Workspace bad_host;
  // A three-byte surrogate encoding, well formed in its bit pattern but not allowed in UTF-8. The
  // valid first entry shows that the check goes on past the start of the list.
  bad_host.hosts.emplace_back().orphaned_clones = {"/ok", "/bad\xed\xa0\x80"};
  for (const workspace::Workspace* ws : {&bad_project, &bad_clone, &bad_host}) {
    auto r = encode(*ws);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "serialize workspace: path contains invalid UTF-8 characters");
  }
  // A failing `to_json` must leave the caller's string as it was, with no half-written record in
  // it. Its error is the bare cause; `encode` adds the `serialize workspace: ` prefix.
  std::string out = "kept";
  EXPECT_EQ(bad_clone.projects[0].agents[0].to_json(out).error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(out, "kept");

  // A bad label never blocks the save: it is written with U+FFFD.
  workspace::Agent labelled;
  labelled.label = "bad\xff label";
  // Keys the record does not know take the same repair: the cut-off lead byte 0xc3 becomes one
  // U+FFFD.
  labelled.extra["note"] = json::Value("x\xc3");
  const std::string saved = encoded(one_agent(labelled));
  EXPECT_TRUE(workspace::is_valid_utf8(saved));
  EXPECT_NE(saved.find("\"bad\xef\xbf\xbd label\""), std::string::npos);
  EXPECT_NE(saved.find("\"x\xef\xbf\xbd\""), std::string::npos);
}

// The rewrite needs both conditions: the agent's id is in the decayed set and its mode is still
// `auto`.
TEST(WorkspaceFileSave, DecayedAutoModeIsSavedAsBypass) {
  workspace::Agent lowered;
  lowered.id = "lowered";
  lowered.permission_mode = "auto";
  workspace::Agent changed;
  changed.id = "changed";
  changed.permission_mode = "plan";
  workspace::Workspace ws = one_agent(lowered);
  ws.projects[0].agents.push_back(changed);
  // Both ids are listed, but the second agent holds `plan`, a mode chosen by other means, so its
  // entry must not change what is saved.
  ws.permission_decay.decayed = {"lowered", "changed"};
  const workspace::Workspace back = decoded(encoded(ws));
  EXPECT_EQ(back.projects[0].agents[0].permission_mode, "bypassPermissions");
  EXPECT_EQ(back.projects[0].agents[1].permission_mode, "plan");
  // In memory and in the compact form the mode stays as held.
  std::string compact_form;
  ASSERT_TRUE(ws.projects[0].agents[0].to_json(compact_form));
  EXPECT_NE(compact_form.find(R"("permissionMode":"auto")"), std::string::npos);
  EXPECT_EQ(ws.projects[0].agents[0].permission_mode, "auto");
}

// Pins the whole text of an empty workspace: two-space indents, empty lists written as `[]`, and
// no line break at the end.
TEST(WorkspaceFileSave, TextLayout) {
  workspace::Workspace ws;
  // Set to 2 to show that a save stamps 1 and does not copy the version held in memory.
  ws.schema_version = 2;
  EXPECT_EQ(encoded(ws),
            "{\n  \"schemaVersion\": 1,\n  \"projects\": [],\n  \"tasks\": [],\n  \"hosts\": [],\n"
            "  \"settings\": {\n    \"model\": \"opus\",\n    \"effort\": \"default\",\n    \"uiMode\": \"gui\"\n  },\n"
            "  \"browserProfiles\": []\n}");
}

}  // namespace

}  // namespace codec_test
