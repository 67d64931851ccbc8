// Repairing a Muse session journal that Muse refuses to load: once the driver
// has stopped the child (stdin closed, exit expected), the repair task waits
// for the child to end (SIGKILL after 5 s), drops the offending
// tool_results_cleared entry from the journal on the blocking pool and tells
// the application either that the session was repaired ("noChild" error, the
// application restarts it) or, when nothing could be repaired, hands it Muse's
// withheld refusal followed by turnIdle.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "engine/child/handle.hpp"
#include "engine/child/muse/session.hpp"
#include "engine/history/muse_journal.hpp"

namespace boost::asio {
class io_context;
}

namespace child {

// How long the repair waits for the child to end, before and after its SIGKILL.
inline constexpr std::chrono::milliseconds kRepairExitWait{5'000};

// Starts the repair task on `io`. The task owns the job; it takes no lock of
// the session. It waits `exit_wait` for the child to end, kills it and waits
// `exit_wait` more (kRepairExitWait in the engine; tests may pass less).
void start_muse_clear_repair(boost::asio::io_context& io, MuseRepairJob job,
                             std::chrono::milliseconds exit_wait);
inline void start_muse_clear_repair(boost::asio::io_context& io, MuseRepairJob job) {
  start_muse_clear_repair(io, std::move(job), kRepairExitWait);
}

// The repair's last steps: the log line by outcome (INFO dropped, WARN
// not_found, WARN failed kind=<kind>) and what the application is told: for
// dropped the error "noChild" "Muse could not load this session; repaired it,
// restarting", otherwise the withheld refusal as an `event`, then turnIdle.
void muse_clear_repair_report(MuseRepairJob job, const muse_journal::RepairResult& outcome);

// The hook the spawn installs as MuseSession::start_repair.
std::function<void(MuseRepairJob)> muse_repair_starter(boost::asio::io_context& io);

}  // namespace child
