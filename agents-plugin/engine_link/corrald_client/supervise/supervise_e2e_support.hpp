// The real corrald and fake_claude behind a supervised primary client, for
// the end-to-end tests of sending, releasing and link loss.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client_recorders.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_test_support.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervisor.hpp"
#include "engine/protocol/client_msg.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "tests/e2e/agent_session.hpp"
#include "tests/e2e/harness.hpp"

namespace sv_test {

// Gives client tests two engines to talk to: a real one with a supervised client on it (Linked),
// or fake_engine playing a script (ScriptedFake). Linked builds engine, app, services and client
// in its member initialisers, and start() adds the Supervision and waits for the link.
// ScriptedFake launches its process in the constructor and learns the port from a file. Setup
// failures show as a null engine, a false start() or port 0, so a test has to assert on these
// before going on.
inline std::unique_ptr<e2e::Engine> start_engine() {
  auto engine = e2e::Engine::start(e2e::EngineConfig{});
  if (!engine) {
    // ASSERT macros need a void function, so the failure is recorded here and the null pointer
    // tells the caller.
    ADD_FAILURE() << engine.error();
    return nullptr;
  }
  return std::move(*engine);
}

// A spawn of fake_claude in stream-json mode, in <engine dir>/work.
inline protocol::Spawn fake_claude_spawn(const e2e::Engine& e, const char* program,
                                         const std::map<std::string, std::string>& env = {}) {
  protocol::Spawn s;
  s.argv = {program,       "-p",
            "--verbose",   "--input-format",
            "stream-json", "--output-format",
            "stream-json", "--replay-user-messages"};
  const std::filesystem::path cwd = e.dir() / "work";
  std::filesystem::create_directories(cwd);
  s.cwd = cwd.string();
  s.env["HOME"] = (e.dir() / "home").string();
  // Applied after HOME, so an entry in `env` replaces the default of the same name.
  for (const auto& [k, v] : env) s.env[k] = v;
  s.wire = protocol::ClaudeStreamJson{};
  return s;
}

inline protocol::UserMessage user_text(std::string_view text, std::string_view id) {
  protocol::UserMessage m;
  m.content = json::Value(json::String(text));
  m.message_id = std::string(id);
  return m;
}

// One engine and a supervised primary client linked to it.
struct Linked {
  // Declared first because the services and the client read it; without an engine, port 1 stands
  // in so that construction still completes.
  std::unique_ptr<e2e::Engine> engine = start_engine();
  std::shared_ptr<recorders::RecordingApp> app = std::make_shared<recorders::RecordingApp>();
  std::shared_ptr<TestServices> services = std::make_shared<TestServices>(engine ? engine->token() : std::string());
  ClientPtr client =
      CorraldClient::create(Endpoint::local(engine ? engine->endpoint().port : 1), ClientRole::Primary, app);
  std::unique_ptr<Supervision> supervision;
  // Declared last, so it is destroyed first, after the destructor body has added the pids and
  // while the engine object still exists.
  e2e::Leftovers leftovers;

  Linked() {
    app->set_primary(client);
    app->set_clients({client});
  }
  ~Linked() {
    for (const auto& [agent, pid] : client->child_pids.copy()) leftovers.add(pid);
    if (supervision) supervision->stop();
  }
  bool start() {
    if (!engine) return false;
    supervision = std::make_unique<Supervision>(client, services);
    return testing_support::eventually([&] { return client->is_ready(); }, e2e::kWait);
  }
  // The effects' calls holding `needle`.
  std::vector<std::string> calls_with(std::string_view needle) const {
    std::vector<std::string> out;
    for (std::string& c : services->effects->calls()) {
      // Matches by substring: "turn_ended a1" also finds a call for agent a10.
      if (c.find(needle) != std::string::npos) out.push_back(std::move(c));
    }
    return out;
  }
};

// fake_engine (its path in `program`) announcing `features` in its welcome,
// then playing `script` (fake_engine's directives) on the connection.
struct ScriptedFake {
  e2e::ScratchDir dir;
  std::optional<e2e::Process> process;
  std::uint16_t port = 0;
  ScriptedFake(const char* program, std::string_view features, std::string_view script = {}) {
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the process starts. `features` is pasted in as raw JSON, so its names come quoted and
    // separated by commas.
    std::ofstream(dir.path() / "script")
        << "session\nsend {\"v\":2,\"msg\":{\"type\":\"welcome\",\"protocolVersion\":2,\"daemonVersion\":\"f\","
        << "\"features\":[" << features << "]}}\n"
        << script;
    auto p = e2e::Process::spawn(
        program, {program},
        {"FAKE_ENGINE_SCRIPT=" + (dir.path() / "script").string(),
         "FAKE_ENGINE_PORT_FILE=" + (dir.path() / "port").string(), "FAKE_ENGINE_LOG=" + (dir.path() / "log").string()},
        dir.path(), dir.path() / "out", dir.path() / "err");
    if (!p) return;
    process.emplace(std::move(*p));
    std::string text;
    if (testing_support::eventually([&] {
          text = testing_support::slurp(dir.path() / "port");
          // The final newline marks a complete number: a half-written "41" of "41234" is not taken
          // for the port.
          return text.ends_with('\n');
        })) {
      port = static_cast<std::uint16_t>(std::stoul(text));
    }
  }
  ~ScriptedFake() {
    if (process) process->kill_and_reap();
  }
  // What the fake logged: "text <payload>" a message, and the rest.
  std::string log() const { return testing_support::slurp(dir.path() / "log"); }
};

}  // namespace sv_test
