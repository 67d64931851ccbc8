// The failure of a keeper step, and the interface of a keeper that can start
// an engine from a LaunchPlan.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "agents-plugin/engine_link/engine_install/launch_plan.hpp"

namespace keeper {

struct KeeperError {
  enum class Kind : std::uint8_t { CrashLoop, ForeignLabel, Unsupported, Failed };
  Kind kind = Kind::Failed;
  std::string text;
  // "CrashLoop", or the kind's name and the text quoted in parentheses:
  // Failed("tmux new-session for x exited non-zero").
  std::string printed() const;
};

// A keeper that starts engines (the tmux keeper). Implementations block the
// calling thread for the start command only, never for the engine.
class EngineKeeper {
 public:
  virtual ~EngineKeeper() = default;
  virtual std::expected<void, KeeperError> start(const corrald_client::LaunchPlan& launch) = 0;
};

}  // namespace keeper
