// A child's process tree across its release: photographs taken while the child
// is still there (its descendants can no longer be found from its pid once it
// has exited and they have been re-parented), and the sweep that ends what of
// the remembered union still runs after the exit, matched by pid and start
// time so that a process that took over a freed pid is never touched.
//
// Table reads and signalling run on the blocking pool; the coroutines here only
// await them. The `tree_snapshot` slot is locked only to merge or take.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/child/handle.hpp"
#include "engine/proctree/proctree.hpp"

namespace child {

// Sweep causes.
inline constexpr std::string_view kSweepRelease = "release";
inline constexpr std::string_view kSweepRetireNow = "retireNow";

// The grace between SIGTERM and SIGKILL of a sweep.
inline constexpr std::chrono::seconds kSweepGrace{2};

// The process tree below the child, or an empty snapshot when the child is
// reaped (before or while the table is read: its pid may then be someone
// else's), when the table cannot be read or when the read fails.
boost::asio::awaitable<proctree::Snapshot> tree_snapshot(ChildPtr child);

// Merges a snapshot into the child's remembered tree (stores it when none is
// held yet).
void remember_tree(const ChildState& child, proctree::Snapshot snapshot);
inline void note_tree(const ChildState& child, proctree::Snapshot snapshot) {
  remember_tree(child, std::move(snapshot));
}
// Takes the remembered tree out of the child, leaving the slot empty.
proctree::Snapshot take_tree(const ChildState& child);

struct SweepOptions {
  std::chrono::nanoseconds grace = kSweepGrace;
  proctree::PsOptions ps{};
};

// Ends what of `snapshot` still runs (proctree::terminate_tree) and logs
// "child_tree_swept" with the outcome; "nothing" only as a DEBUG line, a
// failed worker as WARN outcome=panicked.
boost::asio::awaitable<void> sweep_tree(proctree::Snapshot snapshot, std::string agent_id, std::string cause,
                                        std::uint32_t pid, SweepOptions options);

// The retire-now sweep of one child: the remembered tree (taken out) merged
// with a fresh snapshot, swept with cause "retireNow".
boost::asio::awaitable<void> retire_now_sweep(ChildPtr child, SweepOptions options);
// With the default sweep options. (No defaulted arguments on these coroutines:
// g++ 12 destroys the temporary of a defaulted class argument twice.)
boost::asio::awaitable<void> retire_now_sweep(ChildPtr child);

}  // namespace child
