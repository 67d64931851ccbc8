// The launch's continuity decisions: resume or refuse over real transcript
// files, settings adopted from a transcript, the session's name, and what is
// sent after the spawn.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/launch/session_continuity/session_continuity.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace session_continuity_test {

namespace fs = std::filesystem;

// Creation time given to the test agents, in seconds. Transcript times in the rows are offsets
// from it, so +3 is a file written after its agent was made and -1 is one written before.
constexpr std::int64_t kScCreated = 1'700'000'000;

// Model, effort, kind and session id stay at the defaults of workspace::Agent. A later test relies
// on that, expecting an untouched copy to still say "opus".
workspace::Agent sc_agent(std::string id) {
  workspace::Agent a;
  a.id = std::move(id);
  a.label = "Label";
  a.created_at = kScCreated;
  a.in_place = true;
  a.ui_mode = workspace::UiMode::terminal;
  return a;
}

// Member order matters here: members are built top to bottom, `state` takes `app`, and `cwd` and
// `root` both read `home.path()`. Moving `home` or `app` below their users would read objects that
// are not built yet.
struct ScWorld {
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  fs::path cwd = home.path() / "work";
  fs::path root = home.path() / ".claude/projects";

  // Replaces the whole project list with the single project "p1", the id under which snap() looks
  // agents up. Its path is `cwd`, the same folder that transcript() derives its directory name
  // from, so store and files agree.
  explicit ScWorld(std::vector<workspace::Agent> agents) {
    fs::create_directories(cwd);
    workspace::Project p;
    p.id = "p1";
    p.path = cwd.string();
    p.agents = std::move(agents);
    state->store().workspace.lock()->projects = {p};
  }
  // An id missing from "p1" makes value() throw, so a mistyped id fails the test at once. The
  // snapshot comes back by value, which lets a test edit its agent without touching the store.
  gui::AgentSnapshot snap(std::string_view id) { return gui::snapshot_agent(*state, "p1", id).value(); }
  // Writes a transcript where the lookup expects it: under `root`, in the folder that
  // cli_project_dir_name derives from `cwd`, as <session>.jsonl. The first line is a user message
  // naming the same cwd; `tail` adds further lines and must bring its own newline.
  fs::path transcript(std::string_view session, std::int64_t mtime, std::string_view tail = "") {
    const fs::path folder = root / hydrate::cli_project_dir_name(cwd);
    fs::create_directories(folder);
    const fs::path file = folder / (std::string(session) + ".jsonl");
    std::ofstream out(file);
    out << R"({"type":"user","cwd":")" << cwd.string() << R"(","message":{"content":"hi"}})" << '\n' << tail;
    out.close();
    // Stamped only after the stream is closed, because a later flush would set the modification
    // time back to now. The pair is access time, then modification time, both whole seconds.
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    return file;
  }
  // In order: sessions are kept as transcripts, there is no remote lister, then the local
  // transcript root and the working directory.
  gui::ResumeFacts local_facts() const { return gui::ResumeFacts{true, std::nullopt, root, cwd}; }
};

std::vector<std::string> sc_gui_lines(const testing_support::LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& l : log.lines())
    if (const auto at = l.find(" gui."); at != std::string::npos) out.push_back(l.substr(l.rfind(' ', at - 1) + 1));
  return out;
}

// A bare agent without a folder has no root at all, rather than falling back to the user's. An
// agent that is not bare ignores the folder passed in and goes by HOME.
TEST(TranscriptRoot, BareHomeOrTheUsersHome) {
  EXPECT_EQ(gui::transcript_root(true, std::nullopt), std::nullopt);
  EXPECT_EQ(gui::transcript_root(true, fs::path("/b/bare-claude")), fs::path("/b/bare-claude/projects"));
  {
    // The inner block ends this override before the next guard changes the same variable.
    testing_support::EnvGuard home(testing_support::EnvGuard::Unprefixed{}, "HOME", "/home/u");
    EXPECT_EQ(gui::transcript_root(false, fs::path("/ignored")), fs::path("/home/u/.claude/projects"));
  }
  testing_support::EnvGuard unset(testing_support::EnvGuard::Unprefixed{}, "HOME", std::nullopt);
  // With HOME unset the result is a relative path, not an empty optional.
  EXPECT_EQ(gui::transcript_root(false, std::nullopt), fs::path(".claude/projects"));
}

// A recorded session wins while its transcript exists, even over a newer file: "s-own" at +5 beats
// "s-new" at +9. Once its file is gone, recovery may take another transcript, but not one that a
// different agent records and not one older than the agent. "s-held" at +9 is thus passed over for
// "s-free" at +3, and "s-old" at -1 leaves a fresh start.
TEST(ResumeDecision, LocalClaudeResumesRecoversOrStartsFresh) {
  struct Row {
    const char* what;
    std::optional<std::string> recorded;
    std::vector<std::pair<const char*, std::int64_t>> transcripts;
    gui::ResumeDecision want;
    std::vector<std::string> lines;
  };
  // In the two "gone" rows the warning about the missing transcript comes first and the outcome
  // follows as a second line. The first row expects no line, so an ordinary resume stays silent.
  const Row rows[] = {
      {"the stored session's transcript exists", "s-own", {{"s-own", kScCreated + 5}, {"s-new", kScCreated + 9}},
       gui::ResumeSession{"s-own"}, {}},
      {"gone: recovered", "s-gone", {{"s-held", kScCreated + 9}, {"s-free", kScCreated + 3}},
       gui::ResumeSession{"s-free"},
       {"WARN gui.resume_unresolvable agent=a bare=false action=fresh",
        "INFO gui.session_recovered agent=a source=transcript"}},
      {"gone: nothing to recover", "s-gone", {{"s-held", kScCreated + 9}, {"s-old", kScCreated - 1}},
       gui::FreshSession{},
       {"WARN gui.resume_unresolvable agent=a bare=false action=fresh", "INFO gui.session_fresh agent=a"}},
      {"never had one", std::nullopt, {}, gui::FreshSession{}, {"INFO gui.session_fresh agent=a"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    workspace::Agent a = sc_agent("a");
    a.claude_session_id = row.recorded;
    // This second agent exists to own "s-held", which makes that transcript unavailable to "a".
    workspace::Agent holder = sc_agent("holder");
    holder.claude_session_id = "s-held";
    // Built anew for each row, so transcripts of one row cannot be recovered in the next.
    ScWorld w({a, holder});
    for (const auto& [id, mtime] : row.transcripts) w.transcript(id, mtime);
    // Starts after the world is set up, so the lines compared below come from the decision alone.
    testing_support::LogCapture log;
    const gui::ResumeDecision got = gui::decide_resume(*w.state, w.snap("a"), w.local_facts());
    EXPECT_EQ(got, row.want);
    EXPECT_EQ(sc_gui_lines(log), row.lines);
  }
}

// Without transcript sessions the recorded id is taken on trust: "thread-1" resumes although no
// file was written. With transcript sessions but no root to look in, the same recorded id gives a
// fresh start.
TEST(ResumeDecision, WithoutTranscriptsOrARoot) {
  workspace::Agent codex = sc_agent("c");
  codex.kind = workspace::AgentKind::codex;
  codex.claude_session_id = "thread-1";
  ScWorld w({codex, sc_agent("fresh")});
  gui::ResumeFacts facts = w.local_facts();
  facts.transcript_sessions = false;
  EXPECT_EQ(gui::decide_resume(*w.state, w.snap("c"), facts), gui::ResumeDecision(gui::ResumeSession{"thread-1"}));
  EXPECT_EQ(gui::decide_resume(*w.state, w.snap("fresh"), facts), gui::ResumeDecision(gui::FreshSession{}));
  facts.transcript_sessions = true;
  facts.transcript_root.reset();
  EXPECT_EQ(gui::decide_resume(*w.state, w.snap("c"), facts), gui::ResumeDecision(gui::FreshSession{}));
}

// Answers a listing request with an error, as when the host cannot be reached. decide_resume then
// has neither proof that the session exists nor proof that it is gone.
class ScFailingLister final : public gui::TranscriptLister {
 public:
  gui::TranscriptListing list_transcripts(std::string_view, const std::vector<std::pair<std::string, std::string>>&) override {
    return std::unexpected(std::string("sshFailed"));
  }
};

// A remote session that cannot be verified: a never-used agent starts fresh,
// the same agent once used is refused.
TEST(ResumeDecision, UnverifiableRefusesOnlyAUsedAgent) {
  workspace::Agent r = sc_agent("r");
  r.host_id = "h1";
  ScWorld w({r});
  ScFailingLister lister;
  // A remote agent's facts carry a lister in place of a local root. The lister is passed by
  // address, so it has to outlive these facts.
  gui::ResumeFacts facts{true, gui::RemoteTranscripts{"box", "dir", &lister}, std::nullopt, "/w"};
  const gui::ResumeDecision decision = gui::decide_resume(*w.state, w.snap("r"), facts);
  ASSERT_EQ(decision, gui::ResumeDecision(gui::Unverifiable{}));

  testing_support::LogCapture log;
  workspace::Agent never = w.snap("r").agent;
  // An empty optional inside a successful result means "launch with nothing to resume", which
  // differs from the error a used agent gets below.
  EXPECT_EQ(gui::resume_or_refuse(never, decision, true).value(), std::nullopt);
  EXPECT_TRUE(log.matching("resume_refused").empty());

  // Each copy carries one sign of use, activity after creation or a past session, which shows that
  // either of them is enough for a refusal.
  workspace::Agent used_active = never;
  used_active.last_active_at = kScCreated + 60;
  workspace::Agent used_history = never;
  used_history.session_history = {"s-0"};
  for (const workspace::Agent& used : {used_active, used_history}) {
    const auto refused = gui::resume_or_refuse(used, decision, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "resumeUnverified");
  }
  // One line for each of the two used agents; the unused one added none.
  EXPECT_EQ(log.matching("WARN gui.resume_refused agent=r reason=resumeUnverified remote=true").size(), 2u);
  // A used agent is refused only for the unverifiable decision. A known session and a definite
  // fresh start both go through.
  EXPECT_EQ(gui::resume_or_refuse(used_active, gui::ResumeSession{"s"}, true).value(), "s");
  EXPECT_EQ(gui::resume_or_refuse(used_active, gui::FreshSession{}, false).value(), std::nullopt);
}

// The effort has an order of precedence: a transcript effort other than "default", then the
// agent's own effort if it is a known one, then "default". So "high" with "xhigh" gives "xhigh",
// "low" with "default" stays "low", and "turbo" without a transcript effort becomes "default".
TEST(AdoptTranscriptSettings, OnlyATerminalCliSessionWithAKnownModel) {
  using S = hydrate::ConversationSettings;
  struct Row {
    const char* what;
    std::string agent_effort;
    std::optional<S> settings;
    bool terminal;
    bool explicit_model;
    std::optional<gui::AdoptedSettings> want;
  };
  // The first five rows adopt and differ in model text or effort. Each later row breaks a single
  // condition (entrypoint, terminal surface, no explicit choice, known model, settings present)
  // and expects nothing to be adopted.
  const Row rows[] = {
      {"opus keeps the agent's effort", "high", S{"claude-opus-4-5", std::nullopt, "cli"}, true, false,
       gui::AdoptedSettings{"opus", "high"}},
      {"transcript effort xhigh replaces it", "high", S{"claude-opus-4-5", "xhigh", "cli"}, true, false,
       gui::AdoptedSettings{"opus", "xhigh"}},
      {"transcript effort default does not", "low", S{"claude-sonnet-4", "default", "cli"}, true, false,
       gui::AdoptedSettings{"sonnet", "low"}},
      {"fable wins over opus in one text", "default", S{"claude-fable-opus", std::nullopt, "cli"}, true, false,
       gui::AdoptedSettings{"fable", "default"}},
      {"unknown stored effort", "turbo", S{"claude-opus-4", std::nullopt, "cli"}, true, false,
       gui::AdoptedSettings{"opus", "default"}},
      {"sdk entrypoint", "high", S{"claude-opus-4", std::nullopt, "sdk-cli"}, true, false, std::nullopt},
      {"no entrypoint", "high", S{"claude-opus-4", std::nullopt, std::nullopt}, true, false, std::nullopt},
      {"gui agent", "high", S{"claude-opus-4", std::nullopt, "cli"}, false, false, std::nullopt},
      {"explicit model", "high", S{"claude-opus-4", std::nullopt, "cli"}, true, true, std::nullopt},
      {"unknown model", "high", S{"claude-haiku-4", std::nullopt, "cli"}, true, false, std::nullopt},
      {"no settings", "high", std::nullopt, true, false, std::nullopt},
  };
  for (const Row& row : rows)
    EXPECT_EQ(gui::adopt_transcript_settings(row.agent_effort, row.settings, row.terminal, row.explicit_model), row.want)
        << row.what;
}

TEST(AdoptTranscriptSettings, ALaunchWritesTheTranscriptsSettingsIntoItsCopy) {
  ScWorld w({sc_agent("a")});
  // The extra assistant line supplies what adoption needs: an entrypoint of "cli", an effort and a
  // model. The user line that transcript() writes first has none of these.
  w.transcript("s1", kScCreated + 1,
               R"({"type":"assistant","entrypoint":"cli","effort":"max","message":{"model":"claude-sonnet-4-5"}})"
               "\n");
  workspace::Agent working = w.snap("a").agent;
  testing_support::LogCapture log;
  // The result tells what was adopted, and `working` is changed in place at the same time, so both
  // are checked.
  const auto adopted = gui::adopt_for_launch(working, w.root, w.cwd, "s1", false);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(working.model, "sonnet");
  EXPECT_EQ(working.effort, "max");
  EXPECT_EQ(sc_gui_lines(log),
            (std::vector<std::string>{"INFO gui.settings_adopted agent=a model=sonnet effort=max source=transcript"}));
  // A missing transcript adopts nothing and leaves the copy alone.
  workspace::Agent other = w.snap("a").agent;
  // An absent file is an empty result and not an error; "opus" is the model the copy had from the
  // start.
  EXPECT_EQ(gui::adopt_for_launch(other, w.root, w.cwd, "s-missing", false), std::nullopt);
  EXPECT_EQ(other.model, "opus");
}

// The session's name comes from the agent's label or from a title found on disk. When they differ,
// the later one wins, judged by the time of the user's last rename against the time of the title.
TEST(RenameDecision, LabelOrDiskTitle) {
  using gui::RenameTo;
  // Times are seconds and nanoseconds. The boundary rows turn on this value: a rename at {100,
  // 500} ties and the label wins, while one at {100, 499} is a nanosecond older and the disk title
  // wins.
  const gui::CustomTitle title{"Disk title", {100, 500}};
  const gui::CustomTitle same{"Label", {100, 500}};
  struct Row {
    const char* what;
    std::string label;
    bool remote;
    bool resuming;
    std::optional<gui::CustomTitle> title;
    std::optional<struct timespec> intent;
    gui::RenameDecision want;
  };
  // RenameTo holds the name, the remint flag and the source. The flag is true only in rows where a
  // resumed session takes the label because of a rename; a fresh session keeps it false even with
  // a rename time, and so does a title that already equals the label.
  const Row rows[] = {
      {"remote", "Label", true, true, title, timespec{200, 0}, std::nullopt},
      {"empty label", "", false, false, std::nullopt, std::nullopt, std::nullopt},
      {"fresh session", "Label", false, false, title, timespec{200, 0}, RenameTo{"Label", false, "label"}},
      {"resuming, no title, no intent", "Label", false, true, std::nullopt, std::nullopt,
       RenameTo{"Label", false, "label"}},
      {"resuming, no title, an intent", "Label", false, true, std::nullopt, timespec{1, 0},
       RenameTo{"Label", true, "label"}},
      {"title equals the label", "Label", false, true, same, timespec{200, 0}, RenameTo{"Label", false, "label"}},
      {"no intent: the disk title", "Label", false, true, title, std::nullopt, RenameTo{"Disk title", false, "disk"}},
      {"renamed after the title", "Label", false, true, title, timespec{101, 0}, RenameTo{"Label", true, "label"}},
      {"renamed in the same instant", "Label", false, true, title, timespec{100, 500},
       RenameTo{"Label", true, "label"}},
      {"title newer by nanoseconds", "Label", false, true, title, timespec{100, 499},
       RenameTo{"Disk title", false, "disk"}},
      {"title newer by seconds", "Label", false, true, title, timespec{99, 999'999'999},
       RenameTo{"Disk title", false, "disk"}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(gui::rename_decision(row.label, row.remote, row.resuming, row.title, row.intent), row.want) << row.what;
}

// The spawn part decides which helper answers: the Claude helper gives nothing for a Codex part,
// and the Codex helper gives nothing for a Claude part, whatever the mode is.
TEST(PostSpawnChoices, PermissionModesAndListedModels) {
  workspace::Agent a = sc_agent("a");
  gui::AgentSnapshot s{a, "p1", "/w", 0, false};
  struct Row {
    std::string mode;
    gui::SpawnPartKind part;
    std::optional<std::string> want;
  };
  // Only "acceptEdits" and "bypassPermissions" yield a mode to send here. "auto" and the unlisted
  // "yolo" yield none, so no message would follow the spawn.
  const Row rows[] = {
      {"acceptEdits", gui::SpawnPartKind::claude_stream_json, "acceptEdits"},
      {"bypassPermissions", gui::SpawnPartKind::claude_stream_json, "bypassPermissions"},
      {"auto", gui::SpawnPartKind::claude_stream_json, std::nullopt},
      {"yolo", gui::SpawnPartKind::claude_stream_json, std::nullopt},
      {"acceptEdits", gui::SpawnPartKind::codex_app_server, std::nullopt},
  };
  for (const Row& row : rows) {
    s.agent.permission_mode = row.mode;
    EXPECT_EQ(gui::claude_spawn_permission_mode(s, row.part), row.want) << row.mode;
  }
  s.agent.permission_mode = "acceptEdits";
  // A Claude mode name on a Codex part gives no payload, not a substituted default.
  EXPECT_EQ(gui::codex_spawn_permission_payload(s, {gui::SpawnPartKind::codex_app_server, {}}), std::nullopt);
  s.agent.permission_mode = "autonomous";
  const auto payload = gui::codex_spawn_permission_payload(s, {gui::SpawnPartKind::codex_app_server, {"/clone"}});
  ASSERT_TRUE(payload);
  // Checks that the policy field is present and leaves its value open.
  EXPECT_NE(payload->find("approvalPolicy"), std::string::npos) << *payload;
  EXPECT_EQ(gui::codex_spawn_permission_payload(s, {gui::SpawnPartKind::claude_stream_json, {"/clone"}}), std::nullopt);

  workspace::Agent m = sc_agent("m");
  m.model = "opus";
  EXPECT_EQ(gui::model_in_harness(m), "opus");
  // A model name that the agent's harness does not list gives nothing, so it is not sent on to the
  // session.
  m.model = "gpt-unknown";
  EXPECT_EQ(gui::model_in_harness(m), std::nullopt);
}

// The messages after a spawn on a client without a link: every send fails,
// so each line says which message was tried, in order.
TEST(PostSpawnMessages, WhichMessagesAreTriedInWhichOrder) {
  using K = workspace::AgentKind;
  using P = gui::SpawnPartKind;
  struct Row {
    const char* what;
    K kind;
    std::string mode;
    std::string model;
    P part;
    gui::RenameDecision rename;
    bool resuming;
    bool remote;
    bool explicit_model;
    std::vector<std::string> lines;
  };
  const std::string nc = "corrald\\u{20}not\\u{20}connected";
  // The first row fixes the order: permission mode, then name, then model, and a failed message
  // does not stop the next. A borrowed remote model or an unknown one is skipped with an INFO
  // line, while a model that was tried shows up as a failed send.
  const Row rows[] = {
      {"claude acceptEdits, renamed, resumed opus", K::claude, "acceptEdits", "opus", P::claude_stream_json,
       gui::RenameTo{"Label", true, "label"}, true, false, false,
       {"WARN gui.permission_mode_failed agent=a mode=acceptEdits err=" + nc,
        "WARN gui.spawn_rename_failed agent=a remint=true err=" + nc, "WARN gui.model_reassert_failed agent=a err=" + nc}},
      {"claude auto, fresh: nothing", K::claude, "auto", "opus", P::claude_stream_json, std::nullopt, false, false,
       false, {}},
      {"resumed codex: no model", K::codex, "ask", "sol", P::codex_app_server, std::nullopt, true, false, false,
       {"WARN gui.permission_mode_failed agent=a mode=codex-spawn err=" + nc}},
      {"unknown model", K::claude, "auto", "gpt-9", P::claude_stream_json, std::nullopt, true, false, false,
       {"INFO gui.model_reassert_skipped agent=a reason=unknown-model"}},
      {"remote terminal agent borrows its model", K::claude, "auto", "opus", P::claude_stream_json, std::nullopt, true,
       true, false, {"INFO gui.model_reassert_skipped agent=a reason=remote-borrowed"}},
      {"remote but the user chose the model", K::claude, "auto", "opus", P::claude_stream_json, std::nullopt, true,
       true, true, {"WARN gui.model_reassert_failed agent=a err=" + nc}},
  };
  // One world can serve all rows, because each row edits its own snapshot and leaves the stored
  // agent as it was.
  ScWorld w({sc_agent("a")});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    gui::AgentSnapshot s = w.snap("a");
    s.agent.kind = row.kind;
    s.agent.permission_mode = row.mode;
    s.agent.model = row.model;
    // A new capture per row keeps the lines of earlier rows out of the comparison.
    testing_support::LogCapture log;
    gui::send_post_spawn_messages(w.state->local_client(), s,
                                  gui::PostSpawn{{row.part, {"/clone"}}, row.rename, row.resuming, row.remote,
                                                 row.explicit_model});
    EXPECT_EQ(sc_gui_lines(log), row.lines);
  }
}

}  // namespace session_continuity_test
