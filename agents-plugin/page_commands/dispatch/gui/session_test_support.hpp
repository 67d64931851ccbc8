// What the tests of the session and observe commands share: the plug-in's
// state in a HOME of the test's own on the recording application, calls
// handed to the dispatcher, and versions of the session services and settle
// latches that record what they were given and (with an engine) do their
// work through the real engine client.
#pragma once

#include <functional>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/session_services/services.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "engine/protocol/client_msg.hpp"
#include "json/parse_value.hpp"
#include "testing/own_home.hpp"
#include "testing/own_tmpdir.hpp"
#include "testing/recording_app.hpp"

namespace session_test {

namespace cc = corrald_client;
using namespace std::chrono_literals;

// Records every call; with `engine` set, sends through the agent's host's
// engine client as session control does (a send barrier, the message, then a
// ping whose pong settles it; uploads and hydrates as one message).
class TestSessions final : public gui::SessionServices {
 public:
  bool engine = false;
  gui::Service<gui::SpawnOutcome> spawn_answer = gui::SpawnOutcome{};
  gui::Service<gui::TakeThreadOutcome> take_answer = gui::TakeThreadOutcome{"taken", std::nullopt, std::nullopt};
  gui::Service<std::vector<gui::LocalCommand>> commands_answer = std::vector<gui::LocalCommand>{};
  std::optional<std::string> fail;  // every call answers this error when set
  std::function<void()> during_send;  // run inside each send_in, when set

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  gui::Service<> send_in(api::App&, agents_plugin::AppState& state, store::Backend&, std::string_view agent,
                         gui::JsonArg content, std::optional<std::string> message_id) override {
    note("send " + std::string(agent) + " " + content.text + " id=" + message_id.value_or("-"));
    if (during_send) during_send();
    if (fail) return std::unexpected(*fail);
    if (!engine) return {};
    const cc::ClientPtr client = state.local_client();
    auto value = json::parse_value(content.text);
    if (!value) return std::unexpected(std::string("content is not JSON"));
    if (message_id) {
      const std::uint64_t generation = client->link_generation.load();
      client->send_barriers->with([&](std::deque<cc::SendBarrier>& q) {
        q.push_back(cc::SendBarrier{std::string(agent), *message_id, generation, false});
      });
    }
    protocol::UserMessage m;
    m.content = std::move(*value);
    m.message_id = message_id;
    if (auto sent = cc::send(client, agent, protocol::ClientMsg{std::move(m)}); !sent) return sent;
    return cc::send(client, agent, protocol::ClientMsg{protocol::Ping{}});
  }
  gui::Service<gui::SpawnOutcome> spawn_blocking(api::App&, agents_plugin::AppState&, std::string_view project,
                                                 std::string_view agent) override {
    note("spawn " + std::string(project) + " " + std::string(agent));
    if (fail) return std::unexpected(*fail);
    return spawn_answer;
  }
  gui::Service<> hydrate_blocking(api::App&, agents_plugin::AppState& state, std::string_view project,
                                  std::string_view agent, std::optional<std::uint64_t> before) override {
    note("hydrate " + std::string(project) + " " + std::string(agent) + " before=" +
         (before ? std::to_string(*before) : std::string("-")));
    if (fail) return std::unexpected(*fail);
    if (!engine) return {};
    protocol::Hydrate h;
    h.cwd = "/nonexistent";
    h.before_byte = before;
    return cc::send(state.local_client(), agent, protocol::ClientMsg{std::move(h)});
  }
  gui::Service<gui::TakeThreadOutcome> take_thread_blocking(api::App&, agents_plugin::AppState&,
                                                            std::string_view agent) override {
    note("take " + std::string(agent));
    if (fail) return std::unexpected(*fail);
    return take_answer;
  }
  gui::Service<std::vector<gui::LocalCommand>> local_commands(agents_plugin::AppState&, std::string_view project,
                                                              std::string_view agent) override {
    note("commands " + std::string(project) + " " + std::string(agent));
    if (fail) return std::unexpected(*fail);
    return commands_answer;
  }
  gui::Service<> upload_to_daemon(agents_plugin::AppState& state, std::string_view agent, std::string file_name,
                                  std::vector<std::uint8_t> bytes, std::optional<std::string> upload_id) override {
    note("upload " + std::string(agent) + " " + file_name + " bytes=" + std::to_string(bytes.size()) +
         " id=" + upload_id.value_or("-"));
    if (fail) return std::unexpected(*fail);
    if (!engine) return {};
    std::string body(bytes.begin(), bytes.end());
    return cc::send_upload(state.local_client(), agent, file_name, std::move(body), std::move(upload_id));
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;  // guards calls_
  std::vector<std::string> calls_;
};

// Latches the test arms and releases.
class TestLatches final : public gui::SettleLatches {
 public:
  void arm(const std::string& agent) {
    std::lock_guard lock(mutex_);
    armed_.insert(agent);
  }
  void release(const std::string& agent) {
    {
      std::lock_guard lock(mutex_);
      armed_.erase(agent);
    }
    cv_.notify_all();
  }
  gui::SettleWait wait(std::string_view agent, std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    if (!armed_.contains(std::string(agent))) return gui::SettleWait::no_latch;
    waiting_ = true;
    cv_.notify_all();
    const bool released = cv_.wait_for(lock, limit, [&] { return !armed_.contains(std::string(agent)); });
    return released ? gui::SettleWait::settled : gui::SettleWait::timed_out;
  }
  bool wait_waiting(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, deadline, [&] { return waiting_; });
  }

 private:
  std::mutex mutex_;  // guards armed_ and waiting_
  std::condition_variable cv_;
  std::set<std::string> armed_;
  bool waiting_ = false;
};

// The plug-in's state (with its local engine client, unconnected) managed by
// the recording application, in a HOME and a TMPDIR of the test's own (the
// launches' browser MCP folder goes there).
struct Rig {
  testing_support::OwnHome home;
  testing_support::OwnTmpdir tmpdir;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  std::shared_ptr<TestSessions> sessions = std::make_shared<TestSessions>();
  std::shared_ptr<TestLatches> latches = std::make_shared<TestLatches>();

  Rig() {
    app.manage(state);
    state->services.sessions = sessions;
    state->services.latches = latches;
  }
  // Nothing of a send (its draft's drop) is left running on the runtime.
  ~Rig() { patches_done(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  // Waits for the ui-state patches this process queued so far (a send's
  // drop of its draft, made after its answer): an empty patch takes its
  // turn after them.
  void patches_done() { (void)call("ui_state_patch", R"({"patch":{}})"); }
  // The workspace the commands see.
  void put_workspace(workspace::Workspace ws) { *state->store().workspace.lock() = std::move(ws); }

  // Hands the call to the dispatcher and waits for its answer: "ok <json>" or "err <text>".
  std::string call(std::string_view command, std::string json_args = "{}") {
    auto c = testing_support::make_call(std::string("plugin:agents|") + std::string(command), std::move(json_args));
    return run(std::move(c));
  }
  std::string raw_call(std::string_view command, api::RawBody body) {
    auto c = testing_support::make_raw_call(std::string("plugin:agents|") + std::string(command), std::move(body));
    return run(std::move(c));
  }
  std::string run(testing_support::Call c, std::chrono::milliseconds deadline = 20s) {
    if (!gui::dispatch(app, c.invocation)) return "not dispatched";
    const auto answer = c.box->wait(deadline);
    if (!answer) return "no answer";
    switch (answer->kind) {
      case testing_support::Answer::Kind::Json: return "ok " + answer->text;
      case testing_support::Answer::Kind::Error: return "err " + answer->text;
      case testing_support::Answer::Kind::Bytes: return "bytes";
    }
    return "?";
  }
};

inline workspace::Agent test_agent(std::string id, workspace::AgentKind kind = workspace::AgentKind::claude,
                                   std::optional<std::string> host = std::nullopt) {
  workspace::Agent a;
  a.id = std::move(id);
  a.kind = kind;
  a.host_id = std::move(host);
  a.ui_mode = workspace::UiMode::gui;
  return a;
}

inline workspace::Workspace test_workspace(std::vector<workspace::Agent> agents, std::string project_path = "/tmp") {
  workspace::Workspace ws;
  workspace::Project p;
  p.id = "p1";
  p.name = "p1";
  p.path = std::move(project_path);
  p.agents = std::move(agents);
  ws.projects.push_back(std::move(p));
  return ws;
}

}  // namespace session_test
