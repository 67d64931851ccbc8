// The frame handler: scripted engine frames against the client's gates and
// bookkeeping, the effects they call and the lines they log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client_recorders.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace state_frames_test {

using namespace corrald_client;
using corrald_client::recorders::RecordingApp;
using corrald_client::recorders::RecordingEffects;
using corrald_client::test_support::envelope;
using corrald_client::test_support::event_frame;
using corrald_client::test_support::parse_json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every effect reads the client back: a client mutex held across an effect
// would deadlock here.
class ReentrantEffects : public RecordingEffects {
 public:
  // Null until Rig fills it in; touch() then has nothing to read back and returns at once.
  ClientPtr client;
  // The results are thrown away, because the only thing that matters is that each read returns.
  // The agent passed to background_snapshot is fixed at a1, whichever agent the effect was called
  // for. State guarded by a further lock is covered only once a read of it is added here.
  void touch() {
    if (!client) return;
    (void)client->live_child_ids();
    (void)client->activity_snapshot();
    (void)client->blockers_of();
    (void)client->owed_uploads->copy();
    (void)client->send_barriers->copy();
    (void)client->history_gates.copy();
    (void)client->cancel_gates.copy();
    (void)client->codex_gates.copy();
    (void)client->take_gates.copy();
    (void)client->release_gates.copy();
    (void)client->agent_status.copy();
    (void)client->background_snapshot("a1");
  }
  // Like the other overrides, this one touches the client first and then hands over to
  // RecordingEffects, so the recorded call text stays the base's own. Effects without an override
  // here, such as turn_ended or peer_idle, are recorded without the read-back.
  void emit_frame(std::string_view agent, const protocol::ServerMsg& frame) override {
    touch();
    RecordingEffects::emit_frame(agent, frame);
  }
  void note_status(CorraldClient& c, std::string_view agent, std::string_view word) override {
    touch();
    RecordingEffects::note_status(c, agent, word);
  }
  void send_accepted(std::string_view agent, std::string_view message_id,
                     std::optional<std::string_view> route) override {
    touch();
    RecordingEffects::send_accepted(agent, message_id, route);
  }
  void send_refused(const ClientPtr& c, std::string_view agent, std::string_view message_id,
                    std::string_view reason) override {
    touch();
    RecordingEffects::send_refused(c, agent, message_id, reason);
  }
  void warn(std::string_view text) override {
    touch();
    RecordingEffects::warn(text);
  }
  ThreadRoute thread_route(std::string_view agent) override {
    touch();
    return RecordingEffects::thread_route(agent);
  }
  void watch_take(const ClientPtr& c, std::string_view agent) override {
    touch();
    RecordingEffects::watch_take(c, agent);
  }
  void mod_spawned(std::string_view agent, bool reused) override {
    touch();
    RecordingEffects::mod_spawned(agent, reused);
  }
};

// One client of the chosen role, joined to a recording app and to the re-entrant effects. Tests
// seed the client's state directly, push frames through feed(), then read back what the effects,
// the log and the app recorded.
struct Rig {
  explicit Rig(ClientRole role = ClientRole::Primary)
      : app(std::make_shared<RecordingApp>()), client(CorraldClient::create(Endpoint::local(3044), role, app)) {
    // Done for every role, so the app gets this client as its primary even when the rig was built
    // as Legacy or Peer.
    app->set_primary(client);
    fx.client = client;
  }
  std::uint64_t gen() const { return client->link_generation.load(); }
  // Entries go to the back, so the order of the calls in a setup is the age order that the handler
  // settles by. The generation ties a message to a link: gen() means the current one.
  void barrier(const char* agent, const char* id, std::uint64_t generation) {
    client->send_barriers->with([&](auto& q) { q.push_back(SendBarrier{agent, id, generation, false}); });
  }
  // Renders the queue in order as agent:message, for example "a2:m2", so that a check sees both
  // which records are left and their order. The list is built under the queue's lock and returned
  // as a copy.
  std::vector<std::string> barrier_ids() const {
    return client->send_barriers->with([](const auto& q) {
      std::vector<std::string> out;
      for (const SendBarrier& b : q) out.push_back(b.agent_id + ":" + b.message_id);
      return out;
    });
  }
  // The same rendering for uploads still waiting for an answer, for example "a1:u3", oldest first.
  std::vector<std::string> owed() const {
    return client->owed_uploads->with([](const auto& v) {
      std::vector<std::string> out;
      for (const OwedUpload& o : v) out.push_back(o.agent_id + ":" + o.upload_id);
      return out;
    });
  }
  // The envelope is taken by value, so handle_frame works on the rig's own object and the caller's
  // frame is left alone.
  void feed(protocol::ServerEnvelope e) { client->handle_frame(fx, e); }

  // Members are built in this order, whatever the initializer list says. The capture comes first,
  // so it is running while the client is created and outlives it; the app must precede the client,
  // which takes it as an argument.
  testing_support::LogCapture logs;
  std::shared_ptr<RecordingApp> app;
  ClientPtr client;
  ReentrantEffects fx;
};

std::string frm_json(const protocol::ServerMsg& m) {
  std::string out;
  protocol::write_server_msg(m, out);
  return out;
}

// The message text is fixed, which is why the expected frames below carry "message":"text".
// Without a message_id the error names no sent message, as in the upload and shuttingDown cases.
protocol::Error frm_error(std::string code, std::optional<std::string> message_id = std::nullopt) {
  return protocol::Error{std::move(code), "text", std::nullopt, std::move(message_id)};
}

// One row of the table. Setup and check may be null and are then skipped. Calls and logs are
// compared as whole lists, so an extra, missing or reordered entry fails the case, and an empty
// list demands that nothing was recorded.
struct FrameCase {
  const char* name;
  ClientRole role;
  std::function<void(Rig&)> setup;
  std::function<std::vector<protocol::ServerEnvelope>(Rig&)> frames;
  std::vector<std::string> calls;  // effects, in order
  std::vector<std::string> logs;   // log events, in order
  std::function<void(Rig&)> check;
};

// Built once, on the first call, and shared afterwards. The rows hold no client state: their
// lambdas get the rig as a parameter, so no case can affect the next.
const std::vector<FrameCase>& frm_cases() {
  static const std::vector<FrameCase> cases = {
      {"pong settles the oldest waiting message of its agent with the route it names, is never shown, and one "
       "without a record is named",
       ClientRole::Primary,
       [](Rig& r) {
         // With a view attached, a frame meant for the interface would appear as emit_frame. Its
         // absence from the expected calls is what shows that pongs are kept back.
         r.client->attach_view("a1");
         r.barrier("a1", "m1", r.gen());
         r.barrier("a2", "m2", r.gen());
         r.barrier("a1", "m3", r.gen());
       },
       [](Rig&) {
         // The first pong takes m1 and names no route. The second skips m2, which belongs to a2,
         // and takes m3 with route "turn". The third finds nothing left for a1 and warns although
         // a2:m2 still waits; a3 had no record at all.
         return std::vector{envelope("a1", protocol::Pong{}), envelope("a1", protocol::Pong{"turn"}),
                            envelope("a1", protocol::Pong{}), envelope("a3", protocol::Pong{})};
       },
       {"send_accepted a1 m1", "send_accepted a1 m3 turn"},
       {"WARN corrald.send_acceptance_unmatched agent=a1", "WARN corrald.send_acceptance_unmatched agent=a3"},
       [](Rig& r) { EXPECT_THAT(r.barrier_ids(), ElementsAre("a2:m2")); }},

      {"a message refused by its error is not accepted by the next pong",
       ClientRole::Primary,
       [](Rig& r) {
         r.barrier("a1", "m1", r.gen());
         r.barrier("a1", "m2", r.gen());
       },
       [](Rig&) {
         // The refused m1 keeps its place in the queue until its own pong arrives. So the first
         // pong removes m1 without accepting it, and the second accepts m2. If the error removed
         // m1 straight away, the first pong would accept m2 and the second would log an unmatched
         // acceptance, which the expected log rules out.
         return std::vector{envelope("a1", frm_error("childBusy", "m1")), envelope("a1", protocol::Pong{}),
                            envelope("a1", protocol::Pong{})};
       },
       {"send_refused a1 m1 childBusy", "send_accepted a1 m2"},
       {"INFO corrald.input_refused agent=a1 reason=childBusy"},
       [](Rig& r) { EXPECT_THAT(r.barrier_ids(), IsEmpty()); }},

      {"a message refused for want of a child is refused as a busy child's is, and is shown",
       ClientRole::Primary,
       [](Rig& r) {
         // The attached view makes the noChild error visible as emit_frame, after send_refused.
         // The pong that follows uses up the record of m1, so it neither accepts anything nor
         // warns.
         r.client->attach_view("a1");
         r.barrier("a1", "m1", r.gen());
       },
       [](Rig&) { return std::vector{envelope("a1", frm_error("noChild", "m1")), envelope("a1", protocol::Pong{})}; },
       {"send_refused a1 m1 noChild", R"(emit_frame a1 {"type":"error","code":"noChild","message":"text","messageId":"m1"})"},
       {"INFO corrald.input_refused agent=a1 reason=noChild"},
       [](Rig& r) { EXPECT_THAT(r.barrier_ids(), IsEmpty()); }},

      {"messages of an earlier link are dropped at the first agent frame",
       ClientRole::Primary,
       [](Rig& r) {
         r.client->set_link(nullptr);
         // The generation is unsigned, so it must be at least 1 here for gen() - 1 to mean an
         // earlier link and not wrap round. The session frame of a2 comes first and already drops
         // "old", although that belongs to a1; the pong then reaches "new".
         r.barrier("a1", "old", r.gen() - 1);
         r.barrier("a1", "new", r.gen());
       },
       [](Rig&) { return std::vector{envelope("a2", protocol::Session{"s"}), envelope("a1", protocol::Pong{})}; },
       {"record_session a2 s", "emit_session a2 s", "send_accepted a1 new"},
       {},
       nullptr},

      {"owed uploads: the oldest one settles an uploaded without id, which then carries it",
       ClientRole::Primary,
       [](Rig& r) {
         r.client->attach_view("a1");
         // The upload u4 is listed twice on purpose. The answer without an id takes the oldest
         // entry of a1, u1, and is shown with that id filled in. The answer naming u4 removes both
         // of its entries and passes over the older u3, so a2:u2 and a1:u3 remain.
         r.client->owed_uploads->set({{"a1", "u1"}, {"a2", "u2"}, {"a1", "u3"}, {"a1", "u4"}, {"a1", "u4"}});
       },
       [](Rig&) {
         return std::vector{envelope("a1", protocol::Uploaded{"/p", std::nullopt}),
                            envelope("a1", protocol::Uploaded{"/q", "u4"})};
       },
       {R"(emit_frame a1 {"type":"uploaded","path":"/p","uploadId":"u1"})",
        R"(emit_frame a1 {"type":"uploaded","path":"/q","uploadId":"u4"})"},
       {},
       [](Rig& r) { EXPECT_THAT(r.owed(), ElementsAre("a2:u2", "a1:u3")); }},

      {"an error noChild drops every owed upload of the agent; uploadFailed settles the oldest",
       ClientRole::Primary,
       [](Rig& r) {
         r.client->attach_view("a1");
         r.client->owed_uploads->set({{"a1", "u1"}, {"a2", "u2"}, {"a1", "u3"}, {"a3", "u5"}, {"a3", "u6"}});
       },
       [](Rig&) {
         // The noChild error clears u1 and u3 and leaves a2 alone. The uploadFailed error names no
         // upload, so it settles just u5 and leaves u6. No view was attached for a3, and only the
         // error of a1 is expected as a shown frame.
         return std::vector{envelope("a1", frm_error("noChild")), envelope("a3", frm_error("uploadFailed"))};
       },
       {R"(emit_frame a1 {"type":"error","code":"noChild","message":"text"})"},
       {},
       [](Rig& r) { EXPECT_THAT(r.owed(), ElementsAre("a2:u2", "a3:u6")); }},

      {"a foreign released answers the take and release gates, forgets the child, is never shown",
       ClientRole::Primary,
       [](Rig& r) {
         // The thread of a1 is routed to another host while this client's endpoint is local, which
         // makes the frame foreign. The one effect expected is the warning: no note_status,
         // watch_take or emit_frame, unlike a release on the routed client.
         r.fx.set_route("a1", ThreadRoute::host("h9"));
         r.client->attach_view("a1");
         r.client->note_child_live("a1");
         r.client->take_gates.with([](auto& m) { m["a1"] = std::make_shared<TakeGate>(); });
       },
       [](Rig&) { return std::vector{envelope("a1", protocol::Released{true, std::nullopt})}; },
       {"warn frame_rejected agent=a1 endpoint=local kind=released"},
       {},
       nullptr},

      {"turnIdle without a child is ignored while a legacy engine holds the child",
       ClientRole::Primary,
       [](Rig& r) {
         // The legacy client holds the live child while the primary has the open turn but no child
         // of its own. The primary's engine saying it has no child therefore proves nothing about
         // the turn, and a1 must stay in turns.
         auto legacy = CorraldClient::create(Endpoint::local(3045), ClientRole::Legacy, r.app);
         legacy->note_child_live("a1");
         r.client->legacy.set({legacy});
         r.client->attach_view("a1");
         r.client->turns.with([](IdSet& s) { s.emplace("a1"); });
       },
       [](Rig&) { return std::vector{envelope("a1", protocol::TurnIdle{true})}; },
       {},
       {"INFO corrald.turn_idle_ignored agent=a1 role=Primary reason=childElsewhere"},
       [](Rig& r) { EXPECT_TRUE(r.client->turns.with([](const IdSet& s) { return s.contains("a1"); })); }},

      {"spawned: live child, pid, launch and effort facts; the interface never sees env",
       ClientRole::Primary,
       [](Rig& r) {
         r.client->attach_view("a1");
         // The launch choice waits here until the engine confirms the child. The spawned frame
         // moves it to bypass_launch and erases this entry.
         r.client->pending_spawns.with([](auto& m) { m["a1"] = kBypassTrue; });
       },
       [](Rig&) {
         protocol::Spawned s;
         s.pid = 42;
         // The effort variable is present but empty, and that still counts: effort_live gets an
         // entry for a1. The token goes to the app, while the frame expected at the interface has
         // no env member.
         s.env = {{"CLAUDE_CODE_EFFORT_LEVEL", ""}, {"VANTORY_BROWSER_MCP_TOKEN", "tok"}};
         return std::vector{envelope("a1", s)};
       },
       {"mod_spawned a1 false", R"(emit_frame a1 {"type":"spawned","pid":42,"reused":false,"resumed":false})"},
       {},
       [](Rig& r) {
         EXPECT_TRUE(r.client->child_live_here("a1"));
         EXPECT_EQ(r.client->child_pids.copy().at("a1"), 42u);
         EXPECT_EQ(r.client->bypass_launch.copy().at("a1"), kBypassTrue);
         EXPECT_FALSE(r.client->pending_spawns.copy().contains("a1"));
         EXPECT_TRUE(r.client->effort_live.copy().contains("a1"));
         EXPECT_THAT(r.app->tokens(), ElementsAre("a1 reused=false token=tok"));
       }},

      {"a released for an older pid only resolves the release gate",
       ClientRole::Primary,
       [](Rig& r) {
         r.app->set_managed(true, true);
         r.client->attach_view("a1");
         r.client->note_child_live("a1");
         // The recorded pid is 42 and the frame names 41, so the release speaks of a child that
         // has since been replaced. The waiting release is still answered, but the live mark, the
         // word "busy" and the ownership must stay with the current child.
         r.client->record_child_pid("a1", 42);
         // This free function sets the status word without going through the rig's effects, so it
         // adds no entry to the expected calls.
         note_agent_status(*r.client, "a1", "busy");
         r.client->arm_release("a1");
       },
       [](Rig&) { return std::vector{envelope("a1", protocol::Released{true, 41})}; },
       {},
       {"INFO corrald.released_superseded agent=a1 pid=41"},
       [](Rig& r) {
         EXPECT_TRUE(r.client->child_live_here("a1"));
         EXPECT_EQ(r.client->agent_status_word("a1"), std::optional<std::string_view>("busy"));
         EXPECT_TRUE(r.client->release_gates.copy().empty());
         EXPECT_THAT(r.app->released(), IsEmpty());
       }},

      {"released of the current child: gone, idle, gate resolved, ownership released, take watched",
       ClientRole::Primary,
       [](Rig& r) {
         r.app->set_managed(true, true);
         r.client->attach_view("a1");
         r.client->note_child_live("a1");
         // The same pid as in the released frame, which selects the full clean-up.
         r.client->record_child_pid("a1", 42);
         // The shell and the usage limit are seeded so that clearing them leaves a trace: the
         // first gives the gui.background line with running=false, the second the
         // usage_limit_cleared line.
         r.client->set_shells("a1", {"b1"});
         r.client->usage_limited.with([](IdSet& s) { s.emplace("a1"); });
       },
       [](Rig&) { return std::vector{envelope("a1", protocol::Released{true, 42})}; },
       {"note_status a1 idle", "watch_take a1", R"(emit_frame a1 {"type":"released","hadChild":true,"pid":42})"},
       {"INFO corrald.usage_limit_cleared agent=a1", "gui.background agent=a1 running=false awaited=false",
        "agent.owner released agent=a1 reason=childGone"},
       [](Rig& r) {
         EXPECT_FALSE(r.client->child_live_here("a1"));
         EXPECT_FALSE(r.client->shell_running("a1"));
         EXPECT_EQ(r.client->agent_status_word("a1"), std::optional<std::string_view>("idle"));
       }},

      {"procExit during a quiet switch clears the records but shows nothing",
       ClientRole::Primary,
       [](Rig& r) {
         r.app->set_managed(true, false);
         // While a1 is in this set the exit still removes the live child and the open turn, but
         // the attached view gets no frame. The status word stays unset and does not become
         // "idle".
         r.client->quiet_switches.with([](IdSet& s) { s.emplace("a1"); });
         r.client->attach_view("a1");
         r.client->note_child_live("a1");
         r.client->turns.with([](IdSet& s) { s.emplace("a1"); });
       },
       [](Rig&) { return std::vector{envelope("a1", protocol::ProcExit{})}; },
       {},
       {"INFO corrald.internal_switch_quiet agent=a1 frame=procExit"},
       [](Rig& r) {
         EXPECT_FALSE(r.client->child_live_here("a1"));
         EXPECT_FALSE(r.client->turns.copy().contains("a1"));
         EXPECT_EQ(r.client->agent_status_word("a1"), std::nullopt);
       }},

      {"procExit seen by an unrouted client shows idle but neither releases ownership nor watches",
       ClientRole::Primary,
       [](Rig& r) {
         r.app->set_managed(true, true);
         // An unknown route is not a foreign one: the frame is accepted, and both idle and the
         // exit are shown. The client cannot claim the thread, though, so ownership stays put and
         // watch_take is not called, even with the same managed setting as in the release case
         // above.
         r.fx.set_route("a1", ThreadRoute::unknown());
         r.client->attach_view("a1");
         r.client->note_child_live("a1");
       },
       [](Rig&) { return std::vector{envelope("a1", protocol::ProcExit{})}; },
       {"note_status a1 idle", R"(emit_frame a1 {"type":"procExit"})"},
       {},
       [](Rig& r) { EXPECT_THAT(r.app->released(), IsEmpty()); }},

      {"a peer (observer) settles done on a result and tells the peer is idle",
       ClientRole::Peer,
       [](Rig& r) { note_agent_status(*r.client, "a1", "busy"); },
       [](Rig&) { return std::vector{event_frame("a1", R"({"type":"result","subtype":"success"})")}; },
       {"turn_ended a1", "note_status a1 done", "peer_idle a1"},
       {},
       nullptr},

      {"a retiring legacy engine's shuttingDown while it runs the child is a reuse; the real pid stays",
       ClientRole::Legacy,
       [](Rig& r) {
         r.client->attach_view("a1");
         r.client->note_child_live("a1");
         r.client->record_child_pid("a1", 42);
         r.client->bypass_launch.with([](auto& m) { m["a1"] = kBypassTrue; });
         // The document lists a1 without a pid, so the made-up spawned frame carries pid 0 while
         // the recorded 42 is kept. The following released frame with pid 42 therefore still
         // matches the current child and runs the full clean-up.
         r.client->ready_doc.set(parse_json(R"({"children":[{"agentId":"a1"}]})"));
       },
       [](Rig&) {
         return std::vector{envelope("a1", frm_error("shuttingDown")), envelope("a1", protocol::Released{true, 42})};
       },
       {"mod_spawned a1 true", R"(emit_frame a1 {"type":"spawned","pid":0,"reused":true,"resumed":false,"bypassLaunch":true})",
        "note_status a1 idle", "watch_take a1", R"(emit_frame a1 {"type":"released","hadChild":true,"pid":42})"},
       {"INFO corrald.legacy_spawn_refused agent=a1 as=reused"},
       [](Rig& r) { EXPECT_FALSE(r.client->child_live_here("a1")); }},

      {"the reuse takes the pid from the engine's /ready document",
       ClientRole::Legacy,
       [](Rig& r) {
         r.client->note_child_live("a1");
         // The entry for a0 comes first, so taking the first child would give 5. Only a match on
         // agentId gives 77, which becomes the recorded pid since none was known before.
         r.client->ready_doc.set(parse_json(R"({"children":[{"agentId":"a0","pid":5},{"agentId":"a1","pid":77}]})"));
       },
       [](Rig&) { return std::vector{envelope("a1", frm_error("shuttingDown"))}; },
       {"mod_spawned a1 true"},
       {"INFO corrald.legacy_spawn_refused agent=a1 as=reused"},
       [](Rig& r) { EXPECT_EQ(r.client->child_pids.copy().at("a1"), 77u); }},

      {"a retiring legacy engine's shuttingDown without the child becomes noChild",
       ClientRole::Legacy,
       [](Rig& r) {
         r.client->attach_view("a1");
         // A spawn is pending but no child is live, so the refusal cannot be passed off as a
         // reuse. It is shown as noChild, with its own message in place of the engine's "text".
         r.client->pending_spawns.with([](auto& m) { m["a1"] = kBypassFalse; });
       },
       [](Rig&) { return std::vector{envelope("a1", frm_error("shuttingDown"))}; },
       {R"(emit_frame a1 {"type":"error","code":"noChild","message":"moved to the updated agent daemon"})"},
       {"INFO corrald.legacy_spawn_refused agent=a1 as=noChild"},
       nullptr},

      {"browser frames and replies without an agent",
       ClientRole::Primary,
       nullptr,
       [](Rig&) {
         // The last argument of browser_driver tells whether the driver's name is "Vantory": true
         // for the first frame, false for the second. The session without an agent and the
         // acknowledgement nobody waits for leave neither an effect nor a log line.
         return std::vector{envelope(std::nullopt, protocol::BrowserDriver{"a1", "Vantory"}),
                            envelope(std::nullopt, protocol::BrowserDriver{"a1", "Other"}),
                            envelope(std::nullopt, protocol::BrowserCall{"c1", "a1", json::Value()}),
                            envelope(std::nullopt, protocol::Session{"s"}),
                            envelope(std::nullopt, protocol::HistoryAck{"nobody", std::nullopt})};
       },
       {"browser_driver a1 Vantory true", "browser_driver a1 Other false", "browser_call a1 c1"},
       {},
       nullptr},
  };
  return cases;
}

TEST(ClientFrames, ScriptedFrames) {
  for (const FrameCase& k : frm_cases()) {
    SCOPED_TRACE(k.name);
    Rig r(k.role);
    if (k.setup) k.setup(r);
    // Drops whatever creating the client and running the setup logged, so the comparison below
    // covers the frames alone.
    r.logs.take();
    for (protocol::ServerEnvelope& e : k.frames(r)) r.feed(std::move(e));
    EXPECT_EQ(r.fx.calls(), k.calls);
    EXPECT_EQ(r.logs.events(), k.logs);
    if (k.check) k.check(r);
  }
}

// The test keeps its own pointer to each gate besides the one in the client's map. The handler can
// then erase the map entry, and the answer can still be read from the gate.
TEST(ClientFrames, GatesAreFilledOnceAndRemoved) {
  Rig r;
  auto history = std::make_shared<HistoryGate>();
  auto path = std::make_shared<PathGate>();
  auto take = std::make_shared<TakeGate>();
  auto cancel_upper = std::make_shared<CancelGate>();
  auto codex_err = std::make_shared<CodexConfigGate>();
  auto codex_ok = std::make_shared<CodexConfigGate>();
  // The key decides which frame finds a gate: the request id for history and codex answers, the
  // path for path answers, and the agent for take and cancel answers.
  r.client->history_gates.with([&](auto& m) { m["h1"] = history; });
  r.client->path_gates.with([&](auto& m) { m["/p"] = path; });
  r.client->take_gates.with([&](auto& m) { m["a1"] = take; });
  r.client->cancel_gates.with([&](auto& m) { m["a1"] = cancel_upper; });
  r.client->codex_gates.with([&](auto& m) {
    m["codex-cfg-0"] = codex_err;
    m["codex-cfg-1"] = codex_ok;
  });

  r.feed(envelope(std::nullopt, protocol::HistoryAck{"h1", std::nullopt}));
  r.feed(envelope(std::nullopt, protocol::HistoryAck{"h1", "late"}));  // no gate any more: dropped
  // An empty list of children answers the gate with the count 0, which must stay distinct from a
  // gate that got no answer.
  r.feed(envelope(std::nullopt, protocol::ChildrenInPath{"/p", {}}));
  r.feed(envelope("a1", protocol::Busy{"turnOpen"}));
  r.feed(envelope("a2", protocol::Busy{"turnOpen"}));  // nobody waits
  // The status is compared exactly: "Accepted" with a capital is not "accepted", so the gate gets
  // workflowCancelRefused.
  r.feed(event_frame("a1", R"({"method":"vantory/workflowCancel","params":{"status":"Accepted"}})"));
  // This error response brings no text of its own, so the gate gets the general one, "The request
  // failed."
  r.feed(event_frame("a1", R"({"type":"control_response","response":{"subtype":"error","request_id":"codex-cfg-0"}})"));
  // The gate receives only the innermost response object, {"x":1}, without the envelope around it.
  r.feed(event_frame("a1", R"({"type":"control_response","response":{"subtype":"success","request_id":"codex-cfg-1","response":{"x":1}}})"));

  // Read after the frames were fed, so the deadline has already passed at each wait_until below. A
  // filled gate hands over its answer, and an unfilled one fails the test without hanging it.
  const auto now = Clock::now();
  const auto h = history->wait_until(now);
  ASSERT_TRUE(h);
  ASSERT_TRUE(std::holds_alternative<protocol::HistoryAck>(*h));
  // Still empty, so the first acknowledgement stands and the later "late" did not overwrite it.
  EXPECT_EQ(std::get<protocol::HistoryAck>(*h).error, std::nullopt);
  EXPECT_EQ(path->wait_until(now), std::optional<std::uint64_t>(0));
  EXPECT_EQ(take->wait_until(now), std::optional<TakeOutcome>(TakeBusy{"turnOpen"}));
  EXPECT_EQ(cancel_upper->wait_until(now), std::optional<CancelAnswer>(std::unexpected("workflowCancelRefused")));
  EXPECT_EQ(codex_err->wait_until(now), std::optional<CodexConfigAnswer>(std::unexpected("The request failed.")));
  EXPECT_EQ(codex_ok->wait_until(now), std::optional<CodexConfigAnswer>(parse_json(R"({"x":1})")));
  EXPECT_TRUE(r.client->history_gates.copy().empty());
  EXPECT_TRUE(r.client->path_gates.copy().empty());
  EXPECT_TRUE(r.client->take_gates.copy().empty());
  EXPECT_TRUE(r.client->cancel_gates.copy().empty());
  EXPECT_TRUE(r.client->codex_gates.copy().empty());
  // The unawaited busy answer of a2 is the only frame that logs; the late history acknowledgement
  // is dropped without a line.
  EXPECT_THAT(r.logs.events(), ElementsAre("INFO corrald.peer_busy_unawaited agent=a2 reason=turnOpen"));

  // An accepted cancel.
  auto cancel = std::make_shared<CancelGate>();
  // The key a1 is free again because the refused answer removed its gate, so a second cancel can
  // wait under it.
  r.client->cancel_gates.with([&](auto& m) { m["a1"] = cancel; });
  r.feed(event_frame("a1", R"({"method":"vantory/workflowCancel","params":{"status":"accepted"}})"));
  EXPECT_EQ(cancel->wait_until(now), std::optional<CancelAnswer>(CancelAnswer{}));
}

// The reuse a retiring legacy engine's refusal stands for names no pid when
// the engine's /ready document gives none; the made-up 0 must not replace the
// real child's pid, or that child's own `released` is taken for an older
// child's and dropped: no idle, no ownership release, the child stays live.
TEST(ClientFrames, ReuseWithoutKnownPidKeepsTheRealPid) {
  // No /ready document is set in this rig, so the lookup for a pid finds nothing to use.
  Rig r(ClientRole::Legacy);
  r.app->set_managed(true, true);
  r.client->note_child_live("a1");
  r.client->record_child_pid("a1", 4242);
  note_agent_status(*r.client, "a1", "busy");
  r.feed(envelope("a1", frm_error("shuttingDown")));
  EXPECT_EQ(r.client->child_pids.copy().at("a1"), 4242u);
  r.feed(envelope("a1", protocol::Released{true, 4242}));
  EXPECT_TRUE(r.logs.matching("released_superseded").empty());
  EXPECT_FALSE(r.client->child_live_here("a1"));
  EXPECT_EQ(r.client->agent_status_word("a1"), std::optional<std::string_view>("idle"));
  EXPECT_THAT(r.app->released(), ElementsAre("a1"));
}

// The live/busy recount tells the interface about a peer's agents that went
// idle without a frame that said so, and never repeats what a frame told.
TEST(ClientPeerIdle, TheRecountTellsWhatNoFrameToldOnce) {
  // The two numbers keep the sources apart: the recount speaks through the app's gui:peer-idle
  // event, a frame through the peer_idle effect. Their sum shows whether the interface was told
  // twice.
  struct Case {
    const char* name;
    ClientRole role;
    std::function<void(Rig&)> steps;
    std::size_t told_by_recount;  // gui:peer-idle events for a1
    std::size_t told_by_frames;   // peer_idle effects for a1
  };
  // Makes a1 live and busy. The child is marked live first, then the turn is opened by a real
  // frame, so the client does its own bookkeeping.
  const auto turn = [](Rig& r) {
    r.client->note_child_live("a1");
    r.feed(envelope("a1", protocol::TurnStarted{}));
  };
  const Case cases[] = {
      {"a peer's busy agent loses its link", ClientRole::Peer,
       [&](Rig& r) {
         turn(r);
         EXPECT_EQ(r.client->live_busy.copy().busy, 1u);
         // The loss is handled twice and followed by another recount. Only the first sees a1 go
         // from busy to idle, so a single event is expected.
         r.client->handle_link_loss();
         r.client->handle_link_loss();
         r.client->refresh_update();
       },
       1, 0},
      {"a primary's tells nothing", ClientRole::Primary,
       [&](Rig& r) {
         turn(r);
         r.client->refresh_update();
         r.client->handle_link_loss();
       },
       0, 0},
      {"a turn that ends with turnIdle is told by the frame only", ClientRole::Peer,
       [&](Rig& r) {
         turn(r);
         // This frame tells the interface by itself. The recount and the link loss after it must
         // find a1 already settled and add nothing.
         r.feed(envelope("a1", protocol::TurnIdle{}));
         r.client->refresh_update();
         r.client->handle_link_loss();
       },
       0, 1},
      {"a child that exits is told by the frame only", ClientRole::Peer,
       [&](Rig& r) {
         turn(r);
         r.feed(envelope("a1", protocol::ProcExit{}));
         r.client->handle_link_loss();
       },
       0, 1},
      {"a background task's child leaves the roster", ClientRole::Peer,
       [&](Rig& r) {
         r.client->note_child_live("a1");
         // A background task makes a1 busy without any turn. The map is written directly, so the
         // refresh_update after it is what counts a1 as busy; once the child is forgotten, the
         // next recount notices the change and tells it.
         r.client->tasks.with([](auto& m) { m["a1"]["t1"] = TaskMark{true, false}; });
         r.client->refresh_update();
         r.client->forget_child("a1");
         r.client->refresh_update();
         const LiveBusy counts = r.client->live_busy.copy();
         EXPECT_EQ(counts.live, 0u);
         EXPECT_EQ(counts.busy, 0u);
       },
       1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.role);
    c.steps(r);
    const auto told = r.app->payloads("gui:peer-idle");
    EXPECT_EQ(told.size(), c.told_by_recount);
    for (const std::string& p : told) EXPECT_EQ(p, R"({"agentId":"a1"})");
    std::size_t by_frames = 0;
    // The comparison adds 1 for a match and 0 otherwise, so other effects recorded on the way do
    // not count.
    for (const std::string& call : r.fx.calls()) by_frames += call == "peer_idle a1";
    EXPECT_EQ(by_frames, c.told_by_frames);
  }
}

TEST(ClientPeerIdle, AFailedEmitIsLogged) {
  Rig r(ClientRole::Peer);
  r.client->note_child_live("a1");
  r.feed(envelope("a1", protocol::TurnStarted{}));
  // Switched on only after the turn has started, so the emit that fails is the one the link loss
  // causes.
  r.app->set_fail_emits(true);
  r.client->handle_link_loss();
  EXPECT_EQ(r.logs.matching("WARN corrald.peer_idle_emit_failed agent=a1 err=emit\\u{20}refused").size(), 1u);
}

TEST(ClientPeerIdle, ThePrimaryCountsItsLegacyEnginesChildren) {
  Rig r;
  const ClientPtr legacy = CorraldClient::create(Endpoint::local(3045), ClientRole::Legacy);
  r.client->legacy.set({legacy});
  r.client->note_child_live("a1");
  legacy->note_child_live("a1");
  // With this, a1 is live on both engines and a2 on the legacy one only. Agents are counted by id,
  // giving 2 and not 3.
  legacy->note_child_live("a2");
  // A running workflow is enough to make a2 busy; neither engine has an open turn here.
  legacy->workflows.with([](auto& m) { m["a2"].insert("w1"); });
  r.client->refresh_update();
  const LiveBusy counts = r.client->live_busy.copy();
  EXPECT_EQ(counts.live, 2u);
  EXPECT_EQ(counts.busy, 1u);
  EXPECT_EQ(counts.busy_agents, std::vector<std::string>{"a2"});
  EXPECT_THAT(r.app->payloads("gui:peer-idle"), IsEmpty());
}

}  // namespace state_frames_test
