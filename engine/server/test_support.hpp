// Test helpers of the session server's tests: a capture of the engine log,
// a scoped environment variable, and a fresh shared state.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/enginelog/enginelog.hpp"
#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "engine/owners/claims.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "kit/clock.hpp"
#include "names/names.hpp"
#include "testing/env_guard.hpp"

namespace server_test {

using testing_support::LogCapture;
using ScopedEnv = testing_support::EnvGuard;

inline std::shared_ptr<server::Shared> make_shared_state(std::optional<std::string> role = std::nullopt,
                                                         server::MemSource mem = {},
                                                         std::optional<std::string> launcher = std::nullopt) {
  return std::make_shared<server::Shared>("tok", std::move(launcher), std::move(role), std::move(mem),
                                          server::Limits{});
}

inline identity::EngineIdentity make_identity(std::string engine_id, std::string generation) {
  identity::EngineIdentity id;
  id.engine_id = std::move(engine_id);
  id.generation = std::move(generation);
  return id;
}

// Opens (a turn started now) or closes the child's turn slot.
inline void set_turn(const child::ChildHandle& child, bool open) {
  child.turn->with([&](std::optional<std::uint64_t>& turn) {
    turn = open ? std::optional<std::uint64_t>(kit::now_ms()) : std::nullopt;
  });
}

// A child handle with every slot made and no process behind it.
inline std::shared_ptr<child::ChildHandle> make_child(std::string agent_id, bool alive = true, bool turn_open = false) {
  auto child = std::make_shared<child::ChildHandle>();
  static_cast<child::ChildState&>(*child) = child::ChildState::make(child::ChildConfig{});
  child->agent_id = std::move(agent_id);
  child->alive->store(alive);
  set_turn(*child, turn_open);
  return child;
}

// Enters the child in the agent table under its agent id.
inline void put(server::Shared& shared, const server::ChildPtr& child) {
  shared.agents.with([&](auto& agents) { agents[child->agent_id] = child; });
}

// The agent's entry is this very child.
inline bool in_table(server::Shared& shared, const std::string& agent, const server::ChildPtr& child) {
  return shared.agents.with([&](const auto& agents) {
    const auto it = agents.find(agent);
    return it != agents.end() && it->second == child;
  });
}

// Fills the engine's owner-claim registry (under <base>/runtime/owners) and
// takes the agent's claim.
inline void hold_owner_claim(server::Shared& shared, const std::filesystem::path& base, const std::string& agent) {
  auto claims = owners::Claims::create(base / "engines" / "dev-4317");
  ASSERT_TRUE(claims.has_value());
  server::set_owner_claims(shared, std::move(*claims));
  ASSERT_EQ(shared.owner_claims.get()->claim(agent), owners::Claim(owners::Held{}));
}

inline bool owner_claim_held(const server::Shared& shared, const std::string& agent) {
  const auto held = shared.owner_claims.get()->held();
  return std::find(held.begin(), held.end(), agent) != held.end();
}

}  // namespace server_test
