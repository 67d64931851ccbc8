// The agent view's main road on the real corrald with fake_claude: the
// plug-in's state and its local engine client linked for real (in a network
// namespace of the test's own, so the engine takes the local slot port),
// calls handed to the dispatcher, answers and events recorded by the
// recording application. The agent's child is started with the engine
// client's spawn frame; the session services' test version sends through the
// engine client.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

#include "agents-plugin/agents/state/session_services/engine_test_support.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/netns.hpp"
#include "tests/e2e/harness.hpp"

namespace session_e2e_test {

namespace fs = std::filesystem;
using namespace session_test;
using testing_support::LogCapture;

const char* const kSeFake = VANTORY_FAKE_CLAUDE;

// An engine on the local slot port and the state's local client linked to it.
struct SeLinked : Rig {
  std::unique_ptr<e2e::Engine> engine;
  std::unique_ptr<cc::Supervision> supervision;
  e2e::Leftovers leftovers;
  cc::ClientPtr client = state->local_client();

  ~SeLinked() {
    for (const auto& [agent, pid] : client->child_pids.copy()) leftovers.add(pid);
    if (supervision) supervision->stop();
  }
  bool start() {
    engine = session_test::launch_slot_engine();
    if (!engine) return false;
    sessions->engine = true;
    const auto work = engine->dir() / "work";
    fs::create_directories(work);
    put_workspace(test_workspace({test_agent("a1"), test_agent("b1"), test_agent("c1")}, work.string()));
    supervision = session_test::supervise_local(*state, *engine);
    return testing_support::eventually([&] { return client->is_ready(); }, e2e::kWait);
  }
  bool spawn(std::string_view agent, const std::map<std::string, std::string>& env) {
    const auto sent =
        cc::send_spawn_frame(client, agent, sv_test::fake_claude_spawn(*engine, kSeFake, env), cc::kBypassFalse);
    EXPECT_TRUE(sent) << sent.error();
    return testing_support::eventually([&] { return client->child_live_here(agent); }, e2e::kWait);
  }

  // Events named `event` whose payload holds `needle`.
  std::vector<std::string> events(std::string_view event, std::string_view needle = "") const {
    std::vector<std::string> out;
    for (const auto& e : app.emitted()) {
      if (e.event == event && e.payload && e.payload->find(needle) != std::string::npos) out.push_back(*e.payload);
    }
    return out;
  }
  bool await_event(std::string_view event, std::string_view needle, std::size_t count = 1) const {
    return testing_support::eventually([&] { return events(event, needle).size() >= count; }, e2e::kWait);
  }
  std::uint32_t views(std::string_view agent) const {
    return client->attached_views.with([&](const cc::IdMap<std::uint32_t>& m) {
      auto it = m.find(agent);
      return it == m.end() ? 0u : it->second;
    });
  }
  bool has_view_entry(std::string_view agent) const { return client->has_attached_view(agent); }
  std::vector<std::string> open_requests(std::string_view agent) const {
    return client->control_requests.with([&](const cc::IdMap<std::vector<cc::PendingControl>>& m) {
      std::vector<std::string> out;
      if (auto it = m.find(agent); it != m.end())
        for (const auto& p : it->second) out.push_back(p.request_id);
      return out;
    });
  }
  std::string allow(std::string_view agent, const std::string& request_id) {
    return call("gui_control_response",
                R"({"agentId":")" + std::string(agent) + R"(","payload":{"type":"control_response","response":)"
                R"({"subtype":"success","request_id":")" + request_id +
                    R"(","response":{"behavior":"allow","updatedInput":{}}}}})");
  }
};

constexpr std::string_view kStatus = "gui:status";

// A child stopped with SIGSTOP until the end of the scope.
class HeldChild {
 public:
  explicit HeldChild(std::uint32_t pid) : pid_(static_cast<pid_t>(pid)) {
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
      const std::string stat((std::istreambuf_iterator<char>(in)), {});
      const std::size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') {
        stopped_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~HeldChild() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;
  bool stopped() const { return stopped_; }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

TEST(SessionE2e, SubscribeSendPromptAnswerInterruptUnsubscribeObserve) {
  SESSION_IN_NETNS({
    SeLinked l;
    ASSERT_TRUE(l.start());
    LogCapture log;
    // The first view subscribes before the child exists; the child's frames follow.
    ASSERT_EQ(l.call("gui_subscribe", R"({"agentId":"a1"})"), "ok null");
    EXPECT_EQ(l.views("a1"), 1u);
    ASSERT_TRUE(l.spawn("a1", {{"FAKE_CLAUDE_PERMISSION", "1"}, {"FAKE_CLAUDE_REPLY", "done here"}}));
    ASSERT_TRUE(l.await_event("gui:event:a1", R"("type":"spawned")"));

    // A second view gets the engine's replay of the live child's state.
    const auto idle_replays = l.events("gui:event:a1", R"("type":"turnIdle")").size();
    ASSERT_EQ(l.call("gui_subscribe", R"({"agentId":"a1"})"), "ok null");
    EXPECT_EQ(l.views("a1"), 2u);
    EXPECT_TRUE(l.await_event("gui:event:a1", R"("type":"turnIdle")", idle_replays + 1))
        << "no replay on the second subscribe";

    // A send is accepted; its turn asks for permission.
    ASSERT_EQ(l.call("gui_send", R"({"agentId":"a1","content":"hello","messageId":"m1"})"), "ok null");
    EXPECT_TRUE(l.await_event("gui:send-outcome", R"({"agentId":"a1","messageId":"m1","outcome":"accepted")"));
    ASSERT_TRUE(l.await_event("gui:event:a1", "control_request"));
    ASSERT_TRUE(l.await_event(kStatus, R"({"agentId":"a1","status":"attention"})"));
    ASSERT_TRUE(testing_support::eventually([&] { return l.open_requests("a1").size() == 1; }, e2e::kWait));
    const std::string first = l.open_requests("a1").front();

    // Answering one of two open prompts keeps the agent at attention.
    l.client->control_requests.with([](cc::IdMap<std::vector<cc::PendingControl>>& m) {
      m["a1"].push_back(cc::PendingControl{"req-other", std::nullopt});
    });
    const auto busy_before = l.events(kStatus, R"({"agentId":"a1","status":"busy"})").size();
    {
      // The child is held still, so its turn cannot end (and clear the
      // prompts) before they are looked at.
      HeldChild held(l.client->child_pids.copy().at("a1"));
      ASSERT_TRUE(held.stopped());
      ASSERT_EQ(l.allow("a1", first), "ok null");
      EXPECT_EQ(l.open_requests("a1"), std::vector<std::string>{"req-other"});
      EXPECT_EQ(l.client->agent_status_word("a1"), std::optional<std::string_view>("attention"));
      // A payload without a request id is still sent and removes nothing.
      ASSERT_EQ(l.call("gui_control_response", R"({"agentId":"a1","payload":{"type":"control_response"}})"),
                "ok null");
      EXPECT_EQ(l.open_requests("a1"), std::vector<std::string>{"req-other"});
    }
    ASSERT_TRUE(l.await_event("gui:event:a1", "done here")) << "the allowed turn did not finish";
    EXPECT_EQ(l.events(kStatus, R"({"agentId":"a1","status":"busy"})").size(), busy_before);
    l.client->clear_control_requests("a1");

    // A badly made message id is dropped, the message still goes: its turn
    // prompts; allowing the last open prompt records busy and the turn ends.
    const auto prompts = l.events("gui:event:a1", "can_use_tool").size();
    const auto results = l.events("gui:event:a1", "done here").size();
    ASSERT_EQ(l.call("gui_send", R"({"agentId":"a1","content":"again","messageId":"bad id"})"), "ok null");
    EXPECT_EQ(l.sessions->calls().back(), R"(send a1 "again" id=-)");
    ASSERT_TRUE(l.await_event("gui:event:a1", "can_use_tool", prompts + 1));
    ASSERT_TRUE(testing_support::eventually([&] { return l.open_requests("a1").size() == 1; }, e2e::kWait));
    ASSERT_EQ(l.allow("a1", l.open_requests("a1").front()), "ok null");
    EXPECT_TRUE(l.await_event(kStatus, R"({"agentId":"a1","status":"busy"})", busy_before + 1));
    EXPECT_TRUE(l.open_requests("a1").empty());
    ASSERT_TRUE(l.await_event("gui:event:a1", "done here", results + 1));
    // The answer's busy never lands after the turn's end it brought about.
    EXPECT_TRUE(testing_support::eventually(
        [&] { return l.client->agent_status_word("a1") != std::optional<std::string_view>("busy"); }, e2e::kWait))
        << "the agent stayed busy after its turn ended";

    // An interrupt ends a turn that waits on its prompt.
    ASSERT_EQ(l.call("gui_send", R"({"agentId":"a1","content":"long","messageId":"m3"})"), "ok null");
    ASSERT_TRUE(l.await_event("gui:event:a1", "can_use_tool", prompts + 2));
    const auto idle_before = l.events(kStatus, R"({"agentId":"a1","status":"idle"})").size();
    ASSERT_EQ(l.call("gui_interrupt", R"({"agentId":"a1"})"), "ok null");
    EXPECT_EQ(l.events(kStatus, R"({"agentId":"a1","status":"idle"})").size(), idle_before + 1);
    EXPECT_EQ(log.matching("INFO gui.interrupt agent=a1").size(), 1u);
    EXPECT_TRUE(testing_support::eventually([&] { return !l.client->agent_activity("a1").busy; }, e2e::kWait))
        << "the interrupted turn did not end";

    // Unsubscribing lowers the count to zero, never below.
    const std::pair<const char*, std::uint32_t> steps[] = {{"first", 1}, {"second", 0}, {"third", 0}};
    for (const auto& [step, want] : steps) {
      ASSERT_EQ(l.call("gui_unsubscribe", R"({"agentId":"a1"})"), "ok null") << step;
      EXPECT_EQ(l.views("a1"), want) << step;
    }
    EXPECT_FALSE(l.has_view_entry("a1"));

    // Observing an observed agent sends no second subscribe: c1's answer
    // (the engine answers a connection in order) comes with no a1 replay
    // before it. c1 is observed for the first time and gets one.
    l.client->attach_view("a1");
    l.client->attach_view("c1");
    const auto a1_events = l.events("gui:event:a1").size();
    ASSERT_EQ(l.call("gui_observe", R"({"agentIds":["a1","c1"]})"), "ok null");
    ASSERT_TRUE(l.await_event("gui:event:c1", R"("type":"turnIdle")"));
    EXPECT_EQ(l.events("gui:event:a1").size(), a1_events);
    ASSERT_EQ(l.call("gui_observe", R"({"agentIds":["c1"]})"), "ok null");
    ASSERT_EQ(l.call("gui_subscribe", R"({"agentId":"b1"})"), "ok null");
    ASSERT_TRUE(l.await_event("gui:event:b1", R"("type":"turnIdle")"));
    EXPECT_EQ(l.events("gui:event:c1", R"("type":"turnIdle")").size(), 1u);

    // A hydrate reaches the engine with its byte limit.
    ASSERT_EQ(l.call("gui_hydrate", R"({"projectId":"p1","agentId":"b1","beforeByte":0})"), "ok null");
    EXPECT_EQ(l.sessions->calls().back(), "hydrate p1 b1 before=0");
  });
}

// The engine takes an upload of 33554432 bytes; one byte more is refused
// before anything is sent, and a body larger than the engine's largest
// message, which would end the link, cuts no agent off.
TEST(SessionE2e, AnUploadOverTheEngineLimitIsRefusedBeforeItIsSent) {
  SESSION_IN_NETNS({
    SeLinked l;
    ASSERT_TRUE(l.start());
    ASSERT_TRUE(l.spawn("a1", {{"FAKE_CLAUDE_REPLY", "ok"}}));
    ASSERT_TRUE(l.spawn("b1", {{"FAKE_CLAUDE_REPLY", "still here"}}));
    const std::vector<std::pair<std::string, std::string>> headers = {{"x-vantory-agent-id", "a1"},
                                                                      {"x-vantory-filename", "big.bin"}};
    const std::size_t limit = cc::kMaxUploadBytes;
    ASSERT_EQ(l.raw_call("gui_upload", api::RawBody{std::vector<std::uint8_t>(limit, 'x'), headers}), "ok null");
    ASSERT_TRUE(l.engine->wait_for_log("bytes=33554432")) << l.engine->stderr_text();
    const fs::path pasted = l.engine->dir() / "work" / ".git" / "vantory-pasted-images";
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          std::error_code ec;
          return fs::file_size(pasted / "big.bin", ec) == limit;
        },
        e2e::kWait));

    const std::uint64_t generation = l.client->link_generation.load();
    const std::size_t log_at = l.engine->stderr_text().size();
    EXPECT_EQ(l.raw_call("gui_upload", api::RawBody{std::vector<std::uint8_t>(limit + 1, 'x'), headers}),
              "err upload exceeds 33554432 bytes");
    const std::pair<const char*, std::size_t> bodies[] = {{"one-more.bin", limit + 1},
                                                          {"huge.bin", 34'603'008 + 4096}};
    for (const auto& [name, size] : bodies) {
      const auto sent = cc::send_upload(l.client, "a1", name, std::string(size, 'y'), std::string("u-") + name[0]);
      EXPECT_FALSE(sent) << name;
      if (!sent) {
        EXPECT_EQ(sent.error(), "upload exceeds 33554432 bytes");
      }
    }

    // The other agent is still reached on the same link.
    ASSERT_EQ(l.call("gui_subscribe", R"({"agentId":"b1"})"), "ok null");
    ASSERT_EQ(l.call("gui_send", R"({"agentId":"b1","content":"are you there","messageId":"mb"})"), "ok null");
    EXPECT_TRUE(l.await_event("gui:send-outcome", R"({"agentId":"b1","messageId":"mb","outcome":"accepted")"));
    EXPECT_TRUE(l.await_event("gui:event:b1", "still here"));
    EXPECT_EQ(l.client->link_generation.load(), generation) << "the link was lost";
    EXPECT_TRUE(l.client->is_ready());
    const std::string later = l.engine->stderr_text().substr(log_at);
    EXPECT_EQ(later.find("upload"), std::string::npos) << later;
    EXPECT_FALSE(fs::exists(pasted / "one-more.bin"));
    EXPECT_FALSE(fs::exists(pasted / "huge.bin"));
  });
}

}  // namespace session_e2e_test
