// What the end-to-end tests of the page commands share: the real corrald on
// the local slot port (in a network namespace of the test's own), the
// plug-in's local engine client supervised with the real frame effects, the
// agent records as agents.json holds them, and fake_claude's argument file.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <utility>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "testing/files.hpp"
#include "testing/netns.hpp"
#include "tests/e2e/harness.hpp"

// Runs the body in a network namespace of the test's own, or skips the test
// where none can be made.
#define SESSION_IN_NETNS(...)                                                 \
  do {                                                                        \
    const auto refused = testing_support::in_own_netns([&] { __VA_ARGS__; }); \
    if (refused) GTEST_SKIP() << *refused;                                    \
  } while (0)

namespace session_test {

// The real frame effects over the plug-in's state.
class EffectsServices : public sv_test::TestServices {
 public:
  EffectsServices(std::string token, std::shared_ptr<corrald_client::EffectsApp> app)
      : sv_test::TestServices(std::move(token)), app_(std::move(app)) {}
  std::unique_ptr<corrald_client::FrameEffects> frame_effects(const corrald_client::ClientPtr&,
                                                              std::chrono::nanoseconds decode) override {
    return std::make_unique<corrald_client::AppFrameEffects>(app_, decode);
  }

 private:
  std::shared_ptr<corrald_client::EffectsApp> app_;
};

// The real corrald on the local slot port (with `args` after the port),
// answering /health; none (after a test failure) when it does not start.
inline std::unique_ptr<e2e::Engine> launch_slot_engine(std::vector<std::pair<std::string, std::string>> env = {},
                                                      const std::vector<std::string>& args = {}) {
  using namespace std::chrono_literals;
  e2e::EngineConfig cfg;
  cfg.listen = e2e::EngineConfig::Listen::none;
  cfg.args = {"--port", std::to_string(corrald_client::kSlotPortA)};
  cfg.args.insert(cfg.args.end(), args.begin(), args.end());
  cfg.env = std::move(env);
  auto launched = e2e::Engine::launch(cfg);
  if (!launched) {
    ADD_FAILURE() << launched.error();
    return nullptr;
  }
  const e2e::Endpoint ep{corrald_client::kSlotPortA, {}};
  if (!testing_support::eventually(
          [&] {
            auto r = e2e::http_get(ep, "/health", 1000ms);
            return r && r->status == 200;
          },
          e2e::kStartWait)) {
    ADD_FAILURE() << "corrald not ready: " << (*launched)->stderr_text();
    return nullptr;
  }
  return std::move(*launched);
}

// Supervises the state's local client on the engine's port with the real
// frame effects; the link comes up on its own.
inline std::unique_ptr<corrald_client::Supervision> supervise_local(agents_plugin::AppState& state,
                                                                    const e2e::Engine& engine) {
  const corrald_client::ClientPtr client = state.local_client();
  client->port.set(corrald_client::kSlotPortA);
  auto services = std::make_shared<EffectsServices>(engine.token(), state.client_handle());
  return std::make_unique<corrald_client::Supervision>(client, services);
}

// The agent `id` as the state's agents.json holds it now.
inline workspace::Agent agent_on_disk(const agents_plugin::AppState& state, std::string_view id) {
  auto ws = workspace_codec::decode(testing_support::slurp(state.workspace_file()));
  if (ws) {
    for (const auto& p : ws->projects)
      for (const auto& a : p.agents)
        if (a.id == id) return a;
  }
  ADD_FAILURE() << "no agent " << id << " in agents.json";
  return {};
}

// Writes `ws` as the state's agents.json; false (after a test failure) when
// it cannot be encoded.
inline bool write_workspace_file(const agents_plugin::AppState& state, const workspace::Workspace& ws) {
  const std::filesystem::path file = state.workspace_file();
  std::filesystem::create_directories(file.parent_path());
  auto text = workspace_codec::encode(ws);
  if (!text) {
    ADD_FAILURE() << text.error();
    return false;
  }
  std::ofstream(file) << *text;
  return true;
}

// fake_claude's argument file: one argument a line, "\n" and "\\" escaped.
inline std::vector<std::string> fake_claude_args(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::istringstream in(testing_support::slurp(file));
  for (std::string line; std::getline(in, line);) {
    std::string arg;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        arg += line[i + 1] == 'n' ? '\n' : line[i + 1];
        ++i;
      } else {
        arg += line[i];
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace session_test
