// The helpers other parts call, the history rows and the restart work
// tables (documents, the fold, the last-seen snapshot).
#include <gtest/gtest.h>

#include <algorithm>

#include "agents-plugin/engine_link/corrald_client/effects/app_helpers.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/history_rows.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/restart_work.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "json/parse_value.hpp"
#include "testing/temp_dir.hpp"

namespace effects_helpers_test {

namespace {

using namespace std::chrono_literals;
namespace cc = corrald_client;

TEST(EffectsHelpers, PrettyJsonAndDiskSpaceText) {
  const auto v = json::parse_value(R"({"a":[1,{}],"b":"x"})");
  ASSERT_TRUE(v);
  const auto pretty = cc::json_to_string_pretty(*v);
  ASSERT_TRUE(pretty);
  // An empty object stays `{}` on one line, while a filled array is opened over several lines.
  EXPECT_EQ(*pretty, "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": \"x\"\n}\n");
  EXPECT_EQ(cc::disk_space_error_display({"low disk", 10, 3}), "low disk needed_mb=10 free_mb=3");
  // Each size is added independently, so a missing needed size does not suppress the free one.
  EXPECT_EQ(cc::disk_space_error_display({"low disk", std::nullopt, 3}), "low disk free_mb=3");
  EXPECT_EQ(cc::disk_space_error_display({"low disk", std::nullopt, std::nullopt}), "low disk");
}

// ---- History rows ----------------------------------------------------------

struct RowsFixture {
  // One project, k3x9, with agent ag1 on this computer and agent ag2 on host h1. The cases below
  // tell local from remote by these ids.
  std::vector<workspace::Project> projects;
  std::vector<workspace::Host> hosts;
  RowsFixture() {
    workspace::Project web;
    web.id = "k3x9";
    web.name = "web";
    web.path = "/home/u/web";
    workspace::Agent a;
    a.id = "ag1";
    // ag1 holds two sessions, s-open as its current one and s-old only through its history; a row
    // for either must name ag1 as the open agent.
    a.claude_session_id = "s-open";
    a.session_history = {"s-old"};
    workspace::Agent remote;
    remote.id = "ag2";
    remote.host_id = "h1";
    remote.claude_session_id = "s-remote";
    web.agents = {a, remote};
    projects.push_back(web);
    workspace::Host h;
    h.id = "h1";
    h.alias = "box";
    // A label of blanks counts as no label, which is why the full JSON row below expects the alias
    // "box" as hostName.
    h.label = "  ";
    hosts.push_back(h);
  }
  // The view points into the fixture's own vectors, so the fixture has to outlive every use of it.
  cc::HistoryWorkspace ws() const { return {&projects, &hosts, std::string("/home/u/.vantory/clones")}; }
};

protocol::HistorySession rows_session(std::string id, std::string cwd) {
  protocol::HistorySession s;
  s.session_id = std::move(id);
  s.cwd = std::move(cwd);
  // A fixed time that can be recognised as "lastAt":7 in the JSON row.
  s.last_at = 7;
  return s;
}

TEST(HistoryRows, ProjectAgentStateAndTitle) {
  RowsFixture f;
  // A source without a host id stands for this computer. The remote one carries the host id and
  // the host's base root, from which the clones root /srv/v/clones follows.
  const cc::HistorySource local{};
  const cc::HistorySource remote{std::string("h1"), std::string("/srv/v")};
  struct Case {
    const char* name;
    cc::HistorySource source;
    protocol::HistorySession session;
    bool offline;
    std::optional<std::string> project;
    const char* state;
    std::optional<std::string> open;
  };
  // A session is placed by its cwd, then its state is chosen. A local clone folder is
  // <name>-<project id>, so web-k3x9/agent1 gives k3x9, while a remote one is the id alone. An id
  // that no project has, such as zz9 from api-zz9, still gives a row, marked projectRemoved. An
  // offline host outranks "open" in the state, yet the row keeps the agent that holds the session.
  const Case cases[] = {
      {"project path, no agent", local, rows_session("s-x", "/home/u/web/"), false, "k3x9", "closed", std::nullopt},
      {"project path with a \".\" name", local, rows_session("s-x", "/home/u/./web"), false, "k3x9", "closed",
       std::nullopt},
      {"held by its history", local, rows_session("s-old", "/home/u/web"), false, "k3x9", "open", "ag1"},
      {"clone of the project", local, rows_session("s-open", "/home/u/.vantory/clones/web-k3x9/agent1"), false,
       "k3x9", "open", "ag1"},
      {"clone of a removed project", local, rows_session("s-y", "/home/u/.vantory/clones/api-zz9/a"), false, "zz9",
       "projectRemoved", std::nullopt},
      {"remote clone held on that host", remote, rows_session("s-remote", "/srv/v/clones/k3x9/a"), false, "k3x9",
       "open", "ag2"},
      {"a local agent does not hold a remote session", remote, rows_session("s-open", "/srv/v/clones/k3x9/a"),
       false, "k3x9", "closed", std::nullopt},
      {"offline host", remote, rows_session("s-remote", "/srv/v/clones/k3x9/a"), true, "k3x9", "hostOffline",
       "ag2"},
  };
  for (const Case& c : cases) {
    const auto row = cc::history_row(c.source, f.ws(), c.session, c.offline);
    // The row is optional, so it is asserted before the fields are read.
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->project_id, c.project) << c.name;
    EXPECT_EQ(row->state, c.state) << c.name;
    EXPECT_EQ(row->open_agent_id, c.open) << c.name;
  }
  // Near misses of the local clone layout that must give no row: no agent folder below the clone,
  // an underscore in place of the dash, an empty id, an id with a dot, and a path outside both the
  // project and the clones root.
  for (const char* cwd : {"/home/u/.vantory/clones/web-k3x9", "/home/u/.vantory/clones/web_k3x9/agent1",
                          "/home/u/.vantory/clones/web-/agent1", "/home/u/.vantory/clones/web-k3.x9/a", "/tmp/x"}) {
    EXPECT_FALSE(cc::history_row(local, f.ws(), rows_session("s", cwd), false)) << cwd;
  }
  EXPECT_FALSE(cc::history_row(cc::HistorySource{std::string("h1"), std::nullopt}, f.ws(),
                               rows_session("s", "/srv/v/clones/k3x9/a"), false))
      << "a remote host without a base root has no clones root";
  EXPECT_FALSE(cc::history_row(remote, f.ws(), rows_session("s", "/srv/v/clones/web-k3x9/a"), false))
      << "a remote clone folder is named by the project id alone";

  const auto row = cc::history_row(remote, f.ws(), rows_session("s-remote", "/srv/v/clones/k3x9/a"), false);
  // Pins the key order and that absent values are written as null, not left out. With no title,
  // prompt or snippet, the session id becomes the display title.
  EXPECT_EQ(row->to_json(),
            R"({"sessionId":"s-remote","hostId":"h1","hostName":"box","projectId":"k3x9","projectName":"web",)"
            R"("displayTitle":"s-remote","defaultLabel":null,"branch":null,"lastAt":7,"snippet":null,)"
            R"("matchedIn":null,"state":"open","openAgentId":"ag2"})");
}

TEST(HistoryRows, Titles) {
  RowsFixture f;
  // Returns the display title with the default label, so a case shows both which text won and
  // whether a generated label was set aside.
  auto title = [&](std::optional<std::string> t, std::optional<std::string> ai, std::optional<std::string> prompt,
                   std::optional<std::string> snippet) {
    auto s = rows_session("sid", "/home/u/web");
    s.title = std::move(t);
    s.ai_title = std::move(ai);
    s.first_prompt = std::move(prompt);
    s.snippet = std::move(snippet);
    const auto row = cc::history_row({}, f.ws(), s, false);
    return std::pair{row->display_title, row->default_label};
  };
  using P = std::pair<std::string, std::optional<std::string>>;
  // A title of the session's own is trimmed and wins over the AI title; it is no default label, so
  // the second value is empty.
  EXPECT_EQ(title(" Fix it ", "ai", std::nullopt, std::nullopt), P("Fix it", std::nullopt));
  // "claude 3" has the form of a default label, so the AI title is shown and the label is kept
  // beside it. Without an AI title, as in the next case, the label itself is shown.
  EXPECT_EQ(title("claude 3", " Better ", std::nullopt, std::nullopt), P("Better", "claude 3"));
  EXPECT_EQ(title("claude 3", std::nullopt, std::nullopt, std::nullopt), P("claude 3", "claude 3"));
  // The first prompt comes before the snippet and is cut from 100 characters to 60.
  EXPECT_EQ(title(std::nullopt, std::nullopt, std::string(100, 'p'), "snip"), P(std::string(60, 'p'), std::nullopt));
  // An AI title of blanks counts as missing, so the choice falls through to the snippet.
  EXPECT_EQ(title(std::nullopt, "  ", std::nullopt, "snip"), P("snip", std::nullopt));
  EXPECT_EQ(title(std::nullopt, std::nullopt, std::nullopt, std::nullopt), P("sid", std::nullopt));
  // The cut comes before the two-byte "é" at position 71, so the 60 characters kept are also 60
  // bytes.
  EXPECT_EQ(title(std::nullopt, std::nullopt, std::string(70, 'e') + "é", std::nullopt).first.size(), 60u);
  for (const char* t : {"codex 12", "agent 0", "muse 7"}) EXPECT_TRUE(cc::is_default_agent_label(t)) << t;
  // A default label is a known lower-case word, exactly one space, then digits to the end; each of
  // these breaks one part of that.
  for (const char* t : {"claude", "claude ", "claude 3a", "Claude 3", "claude  3", "bot 1"}) {
    EXPECT_FALSE(cc::is_default_agent_label(t)) << t;
  }
}

// ---- Restart work ----------------------------------------------------------

TEST(RestartWork, ReadyDocumentEntries) {
  // Covers the defaults and the tolerance for odd entries. The string "f" and the object without
  // an agentId are skipped and g appears twice, so nine entries give six agents.
  const auto doc = json::parse_value(R"({"children":[
    {"agentId":"a","busy":false,"turnOpen":true},
    {"agentId":"b"},
    {"agentId":"c","busy":false,"alive":false,"openTasks":0,"backgroundShells":2},
    {"agentId":"d","busy":false,"openTasks":-1},
    {"agentId":"e","busy":"no","workflow":true},
    "f", {"busy":true},
    {"agentId":"g","busy":true},
    {"agentId":"g","busy":false}]})");
  ASSERT_TRUE(doc);
  const auto got = cc::ready_restart_work(*doc);
  ASSERT_TRUE(got);
  using W = cc::RestartWork;
  EXPECT_EQ(got->size(), 6u);
  // The flags are alive, busy, attention and work, in that order. Agent a is busy through its open
  // turn although "busy" is false; b, with no flags at all, is taken as alive and busy.
  EXPECT_EQ(got->at("a"), (W{true, true, false, false}));
  EXPECT_EQ(got->at("b"), (W{true, true, false, false}));
  // Two background shells count as work even though the child is not alive and has no open tasks.
  EXPECT_EQ(got->at("c"), (W{false, false, false, true}));
  // A negative task count is not work.
  EXPECT_EQ(got->at("d"), (W{true, false, false, false}));
  // A "busy" that is not a boolean is read like a missing one, which means busy; "workflow" sets
  // the work flag.
  EXPECT_EQ(got->at("e"), (W{true, true, false, true}));
  EXPECT_EQ(got->at("g"), (W{true, false, false, false})) << "a later entry replaces an earlier one";
  // A document of the wrong shape gives no result, which callers can tell from an empty list of
  // children.
  for (const char* text : {"[1]", R"({"children":{}})", R"({"nochildren":[]})"}) {
    EXPECT_FALSE(cc::ready_restart_work(*json::parse_value(text))) << text;
  }
}

// The report's flags merged with what the client saw of each agent: alive
// from the report, busy and work from either, attention only as seen.
TEST(RestartWork, FoldReadyFlags) {
  using W = cc::RestartWork;
  struct Case {
    const char* what;
    W reported;
    std::optional<W> seen;
    W want;
  };
  // Flags run alive, busy, attention, work. In the "alive is the report's" case a dead child seen
  // with every flag set gives {false, true, true, true}: the other three are taken from what was
  // seen, alive is not.
  const Case cases[] = {
      {"not seen before", W{true, true, false, true}, std::nullopt, W{true, true, false, true}},
      {"not seen: the report's attention is not taken", W{true, false, true, false}, std::nullopt,
       W{true, false, false, false}},
      {"seen busy and with work", W{true, false, false, false}, W{true, true, false, true}, W{true, true, false, true}},
      {"seen waiting for the person", W{true, false, false, false}, W{false, false, true, false},
       W{true, false, true, false}},
      {"alive is the report's", W{false, false, false, false}, W{true, true, true, true}, W{false, true, true, true}},
      {"seen idle keeps the report's busy", W{true, true, false, true}, W{true, false, false, false},
       W{true, true, false, true}},
  };
  for (const Case& c : cases) {
    cc::IdMap<W> report{{"a", c.reported}};
    cc::IdMap<W> seen;
    if (c.seen) seen.emplace("a", *c.seen);
    // An agent that was seen but is not in the report; the expected one-element result shows that
    // it adds no entry.
    seen.emplace("other", W{true, true, true, true});
    EXPECT_EQ(cc::fold_ready_flags(report, seen), std::vector<W>{c.want}) << c.what;
  }
  EXPECT_TRUE(cc::fold_ready_flags({}, {{"a", W{true, true, true, true}}}).empty()) << "only the report's agents";
}

// No port and no link: only the last-seen snapshot can tell.
TEST(RestartWork, LastSeenSnapshotAgainstItsMaximumAge) {
  auto client = cc::CorraldClient::create(cc::Endpoint::local(0));
  // With the port cleared, /ready cannot be asked, so the call has to fall back on the snapshot,
  // and before one is set it reports "unreadable".
  client->port.set(std::nullopt);
  EXPECT_EQ(cc::local_restart_work(client, 200ms, 30s), std::unexpected(std::string("unreadable")));
  cc::ActivityFlags busy;
  busy.turn = true;
  cc::ActivityFlags idle;
  // The snapshot is dated 10 s back, so a maximum age of 30 s accepts it and one of 5 s, further
  // down, rejects it. The open turn of a1 makes it usable; the idle a2 is still listed, hence the
  // two entries.
  client->link_loss_snapshot.set(cc::LinkLossSnapshot{{{"a1", busy}, {"a2", idle}}, cc::Clock::now() - 10s});
  testing_support::LogCapture log;
  const auto fresh = cc::local_restart_work(client, 200ms, 30s);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 2u);
  ASSERT_EQ(log.matching("restart_gate.daemon_last_seen").size(), 1u);
  // Matches only the leading digits of the age, since the real value is 10000 ms plus whatever
  // time the test has taken.
  EXPECT_NE(log.matching("restart_gate.daemon_last_seen")[0].find("[vantory] WARN restart_gate.daemon_last_seen "
                                                                  "role=primary age_ms=10"),
            std::string::npos);
  EXPECT_EQ(cc::local_restart_work(client, 200ms, 5s), std::unexpected(std::string("unreadable")));
  EXPECT_TRUE(cc::local_restart_work(client, 200ms, std::nullopt)) << "no maximum age: always fresh";
  const auto remote = cc::CorraldClient::create(cc::Endpoint::remote("h1", "/nonexistent.sock"));
  // The same local client is passed twice and gives two results, so the list is not reduced to
  // distinct clients.
  const auto collected = cc::collect_restart_work({remote, client, client}, 200ms, 30s);
  ASSERT_EQ(collected.size(), 2u) << "remote clients are not asked";
  EXPECT_TRUE(collected[0] && collected[1]);
  // This snapshot is new enough, so its rejection comes from the missing activity and not from its
  // age.
  client->link_loss_snapshot.set(cc::LinkLossSnapshot{{{"a2", idle}}, cc::Clock::now()});
  EXPECT_EQ(cc::local_restart_work(client, 200ms, 30s), std::unexpected(std::string("unreadable")))
      << "a snapshot without active work cannot tell";
}

}  // namespace

}  // namespace effects_helpers_test
