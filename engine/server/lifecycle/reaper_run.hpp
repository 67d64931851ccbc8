// The reaper: the engine's housekeeping task. Every tick it retries child
// releases that were never confirmed, gives back owner claims the engine no
// longer needs, keeps the child ledger in step with the children and retries
// its orphans, drops children whose process has ended, reaps children whose
// working directory has gone, and decides whether the engine has been
// abandoned (or its executable removed) and should exit; otherwise it runs the
// keeper's launcher check.
//
// Contract: one reaper task per engine, started once by main after the signal
// task. Every step of a tick completes before the next begins; blocking work
// (file checks, `ps`, the ledger, signals and waits on other processes) runs
// on the blocking pool, and no server lock is held across an await. A step
// that fails is contained in that step; nothing a tick does ends the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/child/tree.hpp"
#include "engine/server/lifecycle/shared.hpp"

namespace reaper {

// Reasons and outcome words of the reaper's lines.
inline constexpr std::string_view kReasonCwdGone = "cwdGone";
inline constexpr std::string_view kReasonAbandoned = "abandoned";
inline constexpr std::string_view kReasonBinaryGone = "binaryGone";

// The reaper's fixed settings; tests shorten them.
struct RunOptions {
  std::chrono::milliseconds tick{60'000};        // from the end of one tick to the start of the next
  std::chrono::milliseconds kill_grace{10'000};  // SIGTERM to SIGKILL when reaping a child
  std::chrono::milliseconds kill_wait{2'000};    // for SIGKILL to work
  std::chrono::milliseconds exit_poll{25};       // between checks whether a signalled child has exited
  child::SweepOptions sweep{};                   // the tree sweep after a reaping (2 s grace)
};

// The task body: logs "reaper_start tick_s= abandon_grace_s= kill_grace_s="
// and then ticks forever. Ends only with the process (or its io_context).
boost::asio::awaitable<void> run(std::shared_ptr<server::Shared> shared, RunOptions options = {});

// One tick (see the header comment); does nothing while the engine retires.
boost::asio::awaitable<void> tick(std::shared_ptr<server::Shared> shared, RunOptions options = {});

// Ends one child of this engine: "child_reaping agent= pid= reason=", SIGTERM,
// up to the kill grace, SIGKILL, up to the kill wait; then the child leaves the
// agent table and its process tree (photographed before the first signal) is
// swept, or, when it survived SIGKILL, it stays listed as unconfirmed with its
// tree remembered for a later release. Logs "child_reaped ... outcome=" with
// "alreadyGone", "sigterm", "sigkill" or "survived".
boost::asio::awaitable<void> reap_child(std::shared_ptr<server::Shared> shared, server::ChildPtr child,
                                        std::string_view reason, RunOptions options = {});

// True as soon as the child's exit has been waited for (its reaped flag),
// false when `limit` passes first; the flag is read every `poll`.
boost::asio::awaitable<bool> wait_exited(server::ChildPtr child, std::chrono::milliseconds limit,
                                         std::chrono::milliseconds poll = std::chrono::milliseconds(25));

}  // namespace reaper
