/*
 * Tests the matrix readers and lookups at three levels: a single support map, a whole document
 * given as text, and the document embedded in the build. The small documents pin the accepted
 * forms, the failure texts and the lookup rules. For the embedded document, kRows is a hand-kept
 * copy that is compared first with the raw JSON and then with the answers of is_supported, so a
 * change to the document needs the same change in the table. The last built-in test calls the
 * lookup from several threads at once.
 */
#include "agents-plugin/providers/harnesses/harness/matrix.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "json/reader.hpp"
#include "json/record.hpp"

namespace harness::matrix {
namespace {

// Runs the same two steps as read_table, buffering and then reading, but with the support map as
// the top-level value. The result owns its strings, so it may leave this function although the
// arena ends here.
json::Result<SupportMap> read_text(std::string_view text) {
  json::Arena arena;
  json::Buffered v;
  VANTORY_TRY(v, json::read_document(text, arena));
  return read_support_map(v);
}

// Walks the accepted and refused forms of a support map. A duplicate is treated differently by
// level: a harness named twice keeps the later cell, while a status given twice inside one cell is
// a failure.
TEST(MatrixCells, ReaderTable) {
  struct Case {
    std::string_view text;
    std::optional<SupportMap> want;  // nullopt: the read fails
    std::string_view failure;        // part of the failure text
  };
  // An empty object is a valid map with no cells, and an empty status is a valid text. Null, by
  // contrast, is refused at each of the three places it is tried: as the map, as a cell and as a
  // status.
  const Case cases[] = {
      {R"({})", SupportMap{}, ""},
      {R"({"claude":{"status":"supported","note":"since 2.0","evidence":{"links":["a",{"b":1}]}},
           "muse":{"status":"notWired"},"codex":{"status":"n/a"}})",
       SupportMap{{"claude", {"supported"}}, {"codex", {"n/a"}}, {"muse", {"notWired"}}}, ""},
      // A repeated harness keeps its later cell.
      {R"({"codex":{"status":"unsupported"},"codex":{"status":"supported"}})", SupportMap{{"codex", {"supported"}}}, ""},
      // An unknown member named twice is skipped both times.
      {R"({"muse":{"note":1,"status":"supported","note":2}})", SupportMap{{"muse", {"supported"}}}, ""},
      // Any status text is kept as it stands.
      {R"({"claude":{"status":"Supported"},"muse":{"status":""}})",
       SupportMap{{"claude", {"Supported"}}, {"muse", {""}}}, ""},
      // The positional form of a cell: the status alone.
      {R"({"claude":["supported"]})", SupportMap{{"claude", {"supported"}}}, ""},
      {R"({"claude":[]})", std::nullopt, "invalid length 0, expected struct MatrixCell with 1 element"},
      {R"({"claude":["supported","x"]})", std::nullopt, "invalid length 2, expected struct MatrixCell with 1 element"},
      {R"({"claude":{"note":"n"}})", std::nullopt, "missing field `status`"},
      {R"({"claude":{"status":null}})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"claude":{"status":1}})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"claude":{"status":"supported","status":"supported"}})", std::nullopt, "duplicate field `status`"},
      // One bad cell fails the whole map.
      {R"({"claude":{"status":"supported"},"codex":"supported"})", std::nullopt,
       "invalid type: string \"supported\", expected struct MatrixCell"},
      {R"({"claude":null})", std::nullopt, "invalid type: null, expected struct MatrixCell"},
      {R"(null)", std::nullopt, "invalid type: null, expected a map"},
      {R"([{"status":"supported"}])", std::nullopt, "invalid type: sequence, expected a map"},
  };
  // The ASSERT checks leave the test at the first row with the wrong outcome, because the lines
  // after them take the value or the error, whichever the row expects to be there.
  for (const Case& c : cases) {
    const auto got = read_text(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().description;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      // The failure is searched for as a part, so the reader may put more text around it without
      // breaking the row.
      EXPECT_NE(got.error().description.find(c.failure), std::string::npos) << c.text << ": " << got.error().description;
    }
  }
}

// The two refused cells differ from "supported" by one capital letter and by one trailing space,
// which shows that neither case nor white space is evened out before the comparison.
TEST(MatrixCells, OnlyTheExactSupportedTextCounts) {
  const auto support = read_text(
      R"({"claude":{"status":"supported"},"muse":{"status":"Supported"},"codex":{"status":"supported "}})");
  ASSERT_TRUE(support.has_value());
  EXPECT_TRUE(supports(*support, "claude"));
  EXPECT_FALSE(supports(*support, "muse"));
  EXPECT_FALSE(supports(*support, "codex"));
  // Harness names are matched exactly too: the map holds "claude", so "Claude" finds no cell and
  // counts as not supported.
  EXPECT_FALSE(supports(*support, "Claude"));
  EXPECT_FALSE(supports(SupportMap{}, "claude"));
}

// The built-in document as the web interface and the lookup read it, row by
// row: id, title, description, gate, and the cells of claude, muse and codex
// (S supported, U unsupported, N notWired, A n/a).
struct Row {
  std::string_view id;
  std::string_view title;
  std::string_view description;
  // Compared with the document's own "gate" member; the lookup does not read it.
  bool gate;
  // One letter for each harness in the order claude, muse, codex. "SUA" stands for supported by
  // claude, unsupported by muse and n/a for codex.
  std::string_view cells;
};
// The order counts: row i is compared with item i of the document's features. A feature inserted
// in the document needs its row at the same place, and the count asserted in
// DocumentHoldsEveryFeatureInOrder goes up with it.
constexpr Row kRows[] = {
      {"chat", "Chat thread", "A streaming chat conversation with the harness.", false, "SSS"},
      {"midTurnProgress", "Mid-turn progress", "Progress lines and the busy indicator while a turn runs.", false, "SSS"},
      {"houseRules", "House rules", "The app's concurrently-editing-agents preamble reaches the model.", false, "SSS"},
      {"images", "Image attachments", "Pasted or uploaded images ride a user turn.", false, "SSS"},
      {"mentions", "@path mentions", "A @path mention in a sent message reaches the model with the file.", false, "SSS"},
      {"steer", "Steer mid-turn", "A message sent mid-turn joins the running turn.", false, "SSS"},
      {"stop", "Stop", "The Stop button interrupts the running turn.", false, "SSS"},
      {"approvals", "Approvals", "Tool and edit approvals render as dialogs and answer the child.", false, "SSS"},
      {"questions", "Questions", "The model's questions render as the question dialog.", false, "SSS"},
      {"modelPicker", "Model picker", "The composer offers the harness's models and switches live.", false, "SSS"},
      {"effortPicker", "Effort picker", "The composer offers the harness's effort levels.", false, "SSS"},
      {"perModelDefaultEffort", "Per-model default effort", "Settings holds a default effort per model; a model switch applies it.", false, "SSS"},
      {"permissionPostures", "Permission postures", "The composer offers the harness's permission postures.", false, "SSS"},
      {"signIn", "Sign-in", "The in-thread sign-in card signs the harness in where the thread runs.", false, "SSS"},
      {"providerSetup", "Provider setup", "Settings offers the harness's install/sign-in checklist.", false, "SSS"},
      {"loginExpiry", "Login expiry warning", "The sign-in card is offered before the credential lapses.", true, "SUA"},
      {"cliConvergence", "CLI convergence", "The app keeps the harness CLI up to date here and on hosts.", false, "SSS"},
      {"resumeHydrate", "Resume and hydrate", "A relaunch resumes the conversation and rebuilds the transcript.", false, "SSS"},
      {"renameSync", "Rename sync", "Renaming the thread renames the harness session.", false, "SSS"},
      {"quotaChips", "Quota chips", "The statusline shows the 5-hour and weekly quota chips.", false, "SSS"},
      {"contextChip", "Context chip", "The statusline shows the context-window chip.", false, "SSS"},
      {"quotaCost", "Cost readout", "The statusline can show what the session cost.", true, "SUU"},
      {"configDialog", "Settings dialog", "/config opens the harness's settings dialog.", true, "SSS"},
      {"mcpDialog", "MCP dialog", "/mcp opens the harness's MCP servers dialog.", true, "SUS"},
      {"workflows", "Workflows", "The workflow panel runs and follows harness workflows.", false, "SSU"},
      {"workflowCancel", "Workflow cancel", "The workflow panel offers Cancel run.", true, "USU"},
      {"subagentActivity", "Subagent activity", "Delegated subagent work shows as activity rows with answers.", false, "SSS"},
      {"todoList", "Todo list", "The model's todo list renders as checklist rows.", false, "SNS"},
      {"compactionNotice", "Compaction notice", "A context compaction surfaces as a transcript notice.", false, "SSS"},
      {"browserDockMcp", "Browser dock MCP", "The thread's browser is served to the child as an MCP server.", true, "SNS"},
      {"threadToolsMcp", "Thread tools MCP", "Thread-scoped tools served over MCP (plan 058).", false, "NNN"},
      {"projectMods", "Project mods", "The launch loads project plugin dirs and reports their status.", true, "SUU"},
      {"bare", "Bare mode", "A teaching/recording agent runs against an isolated config dir.", true, "SUS"},
      {"remoteHosts", "Remote hosts", "Threads run on registered remote hosts through the target picker.", false, "SSS"},
      {"remoteControl", "Remote Control", "The harness bridges the session to Remote Control clients.", true, "SUN"},
      {"promptSuggestions", "Prompt suggestions", "The composer offers the CLI's predicted next message.", true, "SUU"},
      {"chromeToggle", "Chrome toggle", "An opt-in launches the child with the browser integration on.", false, "SUU"},
      {"acceptEdits", "Accept-edits posture", "A posture that automatically accepts all file edits.", false, "SUU"},
      {"planMode", "Plan mode", "A posture that plans before making changes. Off app-wide.", false, "SUN"},
      {"reviewMode", "Review mode", "A Codex-only review surface. Out of scope.", false, "UUN"},
      {"undo", "Undo", "A Codex-only thread revert. Out of scope.", false, "UUN"},
      {"fork", "Fork", "A Codex-only thread fork. Out of scope.", false, "UNN"},
      {"goals", "Goals", "Codex-only goals. Out of scope.", false, "UNN"},
      {"liveDiff", "Live diff", "A Codex-only live diff surface. Out of scope.", false, "UUN"},
      {"shellCommands", "Shell commands", "Codex-only ! shell commands. Out of scope.", false, "UUN"},
      {"personality", "Personality", "A Codex-only personality setting. Out of scope.", false, "UUN"},
      {"speedTier", "Speed tier", "Codex-only speed tiers. Out of scope.", false, "UUN"},
      {"realtimeVoice", "Realtime voice", "Codex-only realtime voice. Out of scope.", false, "UUN"},
      {"guardianReviewer", "Guardian reviewer", "A Codex-only guardian reviewer. Out of scope.", false, "UUN"},
      {"credits", "Credits display", "A Codex-only credits display. Out of scope.", false, "UUN"},
      {"windowsNativeSandbox", "Windows native sandbox", "Codex's native-Windows sandbox. n/a: agents run in WSL.", false, "AAA"},
};

// Turns a letter of Row::cells into the status text the document uses. The letter A has no case of
// its own and takes the default.
std::string_view status_of(char c) {
  switch (c) {
    case 'S': return "supported";
    case 'U': return "unsupported";
    case 'N': return "notWired";
    default: return "n/a";
  }
}

// An absent member and one that is not a string both give "<missing>", which keeps them apart from
// a member holding an empty string. Checks that compare against "<missing>" therefore ask for
// presence and type at once.
std::string_view text_of(const json::Buffered& object, std::string_view key) {
  for (const json::Member& m : object.members())
    if (m.key == key && m.value.kind() == json::Kind::string) return m.value.as_string();
  return "<missing>";
}

// Returns null only when the key is absent; a member whose value is JSON null gives a pointer to
// that value. The pointer leads into the buffered document, which must stay alive while it is
// used.
const json::Buffered* member(const json::Buffered& object, std::string_view key) {
  for (const json::Member& m : object.members())
    if (m.key == key) return &m.value;
  return nullptr;
}

// Compares the embedded copy with matrix.json on disk, so a build that still holds an older copy
// of the document fails here. The directory comes from a macro that the build has to define as a
// string.
TEST(BuiltinMatrix, EmbeddedBytesAreTheDocument) {
  // Binary mode keeps line ends as they are on disk; a translation would upset the byte
  // comparison.
  std::ifstream in(std::string(VANTORY_HARNESS_DIR) + "/matrix.json", std::ios::binary);
  ASSERT_TRUE(in.good());
  // The braces matter: with parentheses this line could be parsed as the declaration of a
  // function. The stream buffer iterators take every byte, white space included.
  const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(builtin_document(), file);
}

// Checks the raw JSON instead of the Table, because titles, descriptions, gates, notes and
// evidence are not kept by read_table.
TEST(BuiltinMatrix, DocumentHoldsEveryFeatureInOrder) {
  const std::string_view text = builtin_document();
  // Indentation, line ends and the final newline are visible only in the text, so they are checked
  // before it is parsed.
  EXPECT_TRUE(text.starts_with("{\n\t\"schemaVersion\": 1,\n")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("}\n"));
  // Declared before doc and so destroyed after it; the pointers taken from the document below are
  // used while both still stand.
  json::Arena arena;
  const auto doc = json::read_document(text, arena);
  ASSERT_TRUE(doc.has_value()) << doc.error().description;
  const json::Buffered* version = member(*doc, "schemaVersion");
  ASSERT_NE(version, nullptr);
  // The kind is asserted before the typed accessor is called, here and for the array and the
  // boolean below.
  ASSERT_EQ(version->kind(), json::Kind::uint);
  EXPECT_EQ(version->as_uint(), 1u);
  const auto harnesses = json::to_string_list(*member(*doc, "harnesses"));
  ASSERT_TRUE(harnesses.has_value());
  // The same order underlies the letters in Row::cells, and h indexes both in the loop below.
  EXPECT_EQ(*harnesses, (std::vector<std::string>{"claude", "muse", "codex"}));

  const json::Buffered* features = member(*doc, "features");
  ASSERT_NE(features, nullptr);
  ASSERT_EQ(features->kind(), json::Kind::array);
  // Must hold before the loop, which uses i as an index into both sequences.
  ASSERT_EQ(features->items().size(), std::size(kRows));
  // The fixed number notices a feature that was removed from the document and from kRows together,
  // which the comparison of the two sizes would let pass.
  ASSERT_EQ(std::size(kRows), 51u);
  std::set<std::string_view> ids;
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const Row& row = kRows[i];
    const json::Buffered& f = features->items()[i];
    // Adds the id to the message of any check that fails in this round, so the checks need not
    // print it themselves.
    SCOPED_TRACE(row.id);
    EXPECT_EQ(text_of(f, "id"), row.id);
    // insert reports false for an id already in the set. Ids have to be unique because
    // is_supported answers from the first match and would hide a second one.
    EXPECT_TRUE(ids.insert(row.id).second);
    EXPECT_EQ(text_of(f, "title"), row.title);
    EXPECT_EQ(text_of(f, "description"), row.description);
    // Only the presence of a string is required here, as for "note" and "evidence" below; kRows
    // does not hold their texts.
    EXPECT_NE(text_of(f, "seam"), "<missing>");
    const json::Buffered* gate = member(f, "gate");
    ASSERT_NE(gate, nullptr);
    ASSERT_EQ(gate->kind(), json::Kind::boolean);
    EXPECT_EQ(gate->as_bool(), row.gate);
    // The document has to write the member out even when it is null. This is stricter than
    // read_feature, which also takes an absent one.
    const json::Buffered* disabled = member(f, "appDisabled");
    ASSERT_NE(disabled, nullptr);
    // planMode is the one feature expected to be off for every harness, and its reason is compared
    // word for word.
    if (row.id == "planMode") {
      EXPECT_EQ(text_of(f, "appDisabled"), "Off app-wide by product decision (plan 060 out of scope)");
    } else {
      EXPECT_TRUE(disabled->is_null());
    }
    const json::Buffered* support = member(f, "support");
    ASSERT_NE(support, nullptr);
    // Guards the index h below, and also refuses a cell for a fourth harness that kRows could not
    // describe.
    ASSERT_EQ(support->members().size(), 3u);
    for (std::size_t h = 0; h < 3; ++h) {
      const json::Member& cell = support->members()[h];
      // The cells have to stand in the order of the document's "harnesses" list, although the
      // lookup itself goes by name and would not mind another order.
      EXPECT_EQ(cell.key, (*harnesses)[h]);
      // For "loginExpiry" the cells are "SUA", so h = 2 picks A and the codex status must read
      // "n/a".
      EXPECT_EQ(text_of(cell.value, "status"), status_of(row.cells[h]));
      EXPECT_NE(text_of(cell.value, "note"), "<missing>");
      EXPECT_NE(text_of(cell.value, "evidence"), "<missing>");
    }
  }
}

// Takes the expected answers from the same kRows letters, but goes through the whole path of
// harness_key, builtin_table and the search by id.
TEST(BuiltinMatrix, LookupOverEveryFeatureAndKind) {
  // Asserted first because an unread table answers false to everything, and the rows without an S
  // would then pass for the wrong reason.
  ASSERT_TRUE(builtin_table().has_value());
  // The order has to match the letters in Row::cells. For "mcpDialog" with "SUS", h = 1 gives muse
  // and U, so the wanted answer is false.
  const workspace::AgentKind kinds[] = {workspace::AgentKind::claude, workspace::AgentKind::muse,
                                        workspace::AgentKind::codex};
  for (const Row& row : kRows) {
    for (std::size_t h = 0; h < 3; ++h) {
      // An app-disabled feature is off although its cell says "supported".
      const bool want = row.cells[h] == 'S' && row.id != "planMode";
      EXPECT_EQ(is_supported(kinds[h], row.id), want) << row.id << " " << harness_key(kinds[h]);
    }
    // The key for this kind is "unknown", and the document's cells are named claude, muse and
    // codex, so the search in the support map ends without a cell.
    EXPECT_FALSE(is_supported(workspace::AgentKind::unknown, row.id)) << row.id;
  }
}

// States the answers outright instead of deriving them from kRows, so that a wrong letter there
// and in the document does not carry over to these features. Statuses other than "supported" all
// come out as false: remoteControl is notWired for codex, projectMods unsupported.
TEST(BuiltinMatrix, TheFeaturesTheNativeSideAsks) {
  using workspace::AgentKind;
  struct Case {
    std::string_view feature;
    bool claude, muse, codex;
  };
  const Case cases[] = {
      {"bare", true, false, true},
      {"remoteControl", true, false, false},  // notWired for codex
      {"projectMods", true, false, false},
      {"browserDockMcp", true, false, true},  // notWired for muse
      {"planMode", false, false, false},      // supported for claude, but off app-wide
      {"threadToolsMcp", false, false, false},
      {"windowsNativeSandbox", false, false, false},
      {"noSuchFeature", false, false, false},
      {"", false, false, false},
      {"Bare", false, false, false},  // ids are matched exactly
  };
  // The names that match no id, the empty one among them, run through the whole feature list and
  // come back as false, not as an error.
  for (const Case& c : cases) {
    EXPECT_EQ(is_supported(AgentKind::claude, c.feature), c.claude) << c.feature;
    EXPECT_EQ(is_supported(AgentKind::muse, c.feature), c.muse) << c.feature;
    EXPECT_EQ(is_supported(AgentKind::codex, c.feature), c.codex) << c.feature;
    EXPECT_FALSE(is_supported(AgentKind::unknown, c.feature)) << c.feature;
  }
}

// Rests on the language rule that a function-local static is initialised once while other callers
// wait, so each thread must see the same finished table.
TEST(BuiltinMatrix, ConcurrentFirstLookupsShareOneTable) {
  constexpr int kThreads = 8;
  // Sized before the threads start and written only at each thread's own index, so the threads
  // need no lock.
  std::vector<const std::optional<Table>*> seen(kThreads);
  std::vector<char> answers(kThreads);  // one byte each: std::vector<bool> would share words between threads
  {
    // std::jthread joins when it is destroyed, so the end of this block waits for all the threads.
    // Without the block the checks below could read slots that are still being written.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // i is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        answers[static_cast<std::size_t>(i)] = is_supported(workspace::AgentKind::claude, "projectMods");
        seen[static_cast<std::size_t>(i)] = &builtin_table();
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    // Addresses are compared, not contents: two separate tables with equal contents would fail
    // here.
    EXPECT_EQ(seen[static_cast<std::size_t>(i)], &builtin_table());
    EXPECT_TRUE(answers[static_cast<std::size_t>(i)]);
  }
}

// Covers the level above the support map: the features list, its required members and the
// document's syntax. Unknown members are skipped whatever their type, so "harnesses" given as a
// string or "title" as a number does no harm, while a known member of the wrong type fails the
// read.
TEST(MatrixTable, ReaderTable) {
  struct Case {
    std::string_view text;
    bool reads;
    // Left empty where the text is not valid JSON; such a row asks only that the read fails.
    std::string_view failure;  // part of the failure text
  };
  // The row with "claude":{} shows a failure three levels down, in read_cell, coming out as the
  // failure of the whole document.
  const Case cases[] = {
      {R"({"features":[]})", true, ""},
      {R"({"schemaVersion":9,"harnesses":"x","extra":{"deep":[1,2]},"features":[]})", true, ""},
      {R"({"features":[{"id":"a","support":{},"appDisabled":null,"title":5,"gate":"x"}]})", true, ""},
      {R"({})", false, "missing field `features`"},
      {R"({"features":{}})", false, "invalid type: map, expected a sequence"},
      {R"({"features":[{"support":{}}]})", false, "missing field `id`"},
      {R"({"features":[{"id":"a"}]})", false, "missing field `support`"},
      {R"({"features":[{"id":"a","support":{},"appDisabled":false}]})", false, "expected a string"},
      {R"({"features":[{"id":"a","support":{"claude":{}}}]})", false, "missing field `status`"},
      {R"({"features":[{"id":"a","id":"b","support":{}}]})", false, "duplicate field `id`"},
      {R"({"features":[]} x)", false, ""},
      {R"({"features":[)", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    const auto got = read_table(c.text);
    // An EXPECT, so the remaining rows still run; the condition below then reads the error only
    // when there is one.
    EXPECT_EQ(got.has_value(), c.reads) << c.text;
    if (!got && !c.failure.empty()) {
      EXPECT_NE(got.error().description.find(c.failure), std::string::npos) << c.text << ": " << got.error().description;
    }
  }
}

// Uses a small document with a repeated id, an empty appDisabled text and a cell named "unknown",
// cases that the built-in document does not contain.
TEST(MatrixTable, LookupRules) {
  const auto table = read_table(R"({"features":[
      {"id":"twice","support":{"claude":{"status":"supported"}}},
      {"id":"twice","support":{"muse":{"status":"supported"}}},
      {"id":"off","appDisabled":"","support":{"claude":{"status":"supported"}}},
      {"id":"on","appDisabled":null,"support":{"unknown":{"status":"supported"},"codex":{"status":"supported"}}}]})");
  ASSERT_TRUE(table.has_value()) << table.error().description;
  // The first feature of an id decides.
  EXPECT_TRUE(is_supported(*table, "claude", "twice"));
  // The second "twice" has the muse cell, but the search has already ended at the first, which
  // names only claude.
  EXPECT_FALSE(is_supported(*table, "muse", "twice"));
  // Any appDisabled text switches a feature off, an empty one too.
  EXPECT_FALSE(is_supported(*table, "claude", "off"));
  EXPECT_TRUE(is_supported(*table, "codex", "on"));
  // The feature is found and not disabled, yet it has no cell for claude.
  EXPECT_FALSE(is_supported(*table, "claude", "on"));
  // The key of an unknown kind finds a cell only where a document names it.
  EXPECT_TRUE(is_supported(*table, harness_key(workspace::AgentKind::unknown), "on"));
  // No feature has this id, so the loop ends without a match and the answer is false.
  EXPECT_FALSE(is_supported(*table, "codex", "missing"));
}

}  // namespace
}  // namespace harness::matrix
