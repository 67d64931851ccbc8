// What an outstanding request of a JSON-RPC driver (Codex or Muse) was, kept
// under its request id until its reply comes.
#pragma once

#include <cstdint>
#include <string>

namespace child {

// `method` and `shown` are set for Command only. RateLimits is the Codex
// driver's; the Muse-only kinds are ModelList, UsageRead, UsagePoll,
// TurnProbe and WorkflowCancel.
struct PendingKind {
  enum class Tag : std::uint8_t {
    Initialize,
    ThreadStart,
    ThreadResume,
    ModelList,
    UsageRead,
    UsagePoll,
    TurnProbe,
    RateLimits,
    Turn,
    Command,
    WorkflowCancel,
  };
  Tag tag = Tag::Initialize;
  std::string method{};  // Command: the request's method, e.g. "turn/interrupt"
  bool shown = false;    // Command: a failed reply reaches the application
  bool operator==(const PendingKind&) const = default;
};

}  // namespace child
