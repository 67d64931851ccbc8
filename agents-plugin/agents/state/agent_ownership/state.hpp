// What the plug-in's state keeps for ownership and coordination: this
// instance's registry of owner claims and its own instance declaration.
#pragma once

#include <mutex>
#include <optional>

#include "agents-plugin/agents/state/agent_ownership/coordination.hpp"
#include "agents-plugin/agents/state/agent_ownership/owners.hpp"

namespace agent_ownership {

struct State {
  Owners owners;
  // A leaf: taken only to store the declaration or copy what it says.
  mutable std::mutex declaration_mutex;
  std::optional<Declaration> declaration;  // guarded by declaration_mutex

  // A copy of the declaration's path; none without a declaration.
  std::optional<std::filesystem::path> declaration_path() const {
    std::lock_guard lock(declaration_mutex);
    if (!declaration) return std::nullopt;
    return declaration->path();
  }
  // The declaration's instance id; none without a declaration.
  std::optional<std::string> instance_id() const {
    std::lock_guard lock(declaration_mutex);
    if (!declaration) return std::nullopt;
    return declaration->instance_id();
  }
};

}  // namespace agent_ownership
