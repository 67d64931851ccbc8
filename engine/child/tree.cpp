/*
 * Reads the process tree under a child's pid, keeps what was found in the child's state and ends
 * the processes in it. Table reads and kills run through runtime::blocking, so the coroutine waits
 * without holding its thread. retire_now_sweep joins the steps: it takes the kept snapshot, merges
 * a fresh one into it and passes the result to sweep_tree. An exception from the blocking work
 * stops there: a failed read gives an empty snapshot, a failed sweep a warning.
 */
#include "engine/child/tree.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "engine/child/queries.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "runtime/blocking.hpp"

namespace child {
namespace {

bool is_reaped(const Slot<bool>& reaped) { return reaped->copy(); }

}  // namespace

boost::asio::awaitable<proctree::Snapshot> tree_snapshot(ChildPtr child) {
  if (!child || is_reaped(child->reaped)) co_return proctree::Snapshot{};
  const std::uint32_t root = child->pid;
  // The pid is captured by value, so the span points into the job itself and stays valid while the
  // job runs.
  auto job = [root] { return proctree::Snapshot::read(std::span<const std::uint32_t>(&root, 1)); };
  proctree::Snapshot snapshot;
  try {
    snapshot = co_await runtime::blocking(std::move(job));
  } catch (const std::exception&) {
    co_return proctree::Snapshot{};
  }
  // Reaped while the table was read: the pid may already be someone else's.
  if (is_reaped(child->reaped)) co_return proctree::Snapshot{};
  co_return snapshot;
}

void remember_tree(const ChildState& child, proctree::Snapshot snapshot) {
  merge_tree_snapshot(child, std::move(snapshot));
}

proctree::Snapshot take_tree(const ChildState& child) {
  std::optional<proctree::Snapshot> held =
      child.tree_snapshot->with([](std::optional<proctree::Snapshot>& slot) { return std::exchange(slot, std::nullopt); });
  return held ? std::move(*held) : proctree::Snapshot{};
}

boost::asio::awaitable<void> sweep_tree(proctree::Snapshot snapshot, std::string agent_id, std::string cause,
                                        std::uint32_t pid, SweepOptions options) {
  // Counted before the job takes the snapshot by move.
  const std::size_t n = snapshot.size();
  const std::string agent = enginelog::value(agent_id);
  auto job = [snapshot = std::move(snapshot), options] {
    return proctree::terminate_tree(snapshot, options.grace, options.ps);
  };
  proctree::TreeKill kill;
  try {
    kill = co_await runtime::blocking(std::move(job));
  } catch (const std::exception&) {
    enginelog::warn("child_tree_swept",
                    fmt::format("agent={} pid={} cause={} tree={} outcome=panicked", agent, pid, cause, n));
    co_return;
  }
  if (kill.outcome == proctree::KillOutcome::nothing) {
    enginelog::debug("child_tree_swept",
                     fmt::format("agent={} pid={} cause={} tree={} outcome=nothing", agent, pid, cause, n));
    co_return;
  }
  enginelog::info("child_tree_swept", fmt::format("agent={} pid={} cause={} tree={} groups={} pids={} outcome={}",
                                                  agent, pid, cause, n, kill.groups, kill.pids,
                                                  proctree::outcome_word(kill.outcome)));
}

boost::asio::awaitable<void> retire_now_sweep(ChildPtr child, SweepOptions options) {
  // The fresh read is empty once the child is reaped; the kept snapshot then still gives the sweep
  // something to work on.
  proctree::Snapshot tree = take_tree(*child);
  proctree::Snapshot fresh = co_await tree_snapshot(child);
  tree.merge(std::move(fresh));
  std::string agent = child->agent_id;
  std::string cause(kSweepRetireNow);
  co_await sweep_tree(std::move(tree), std::move(agent), std::move(cause), child->pid, options);
}

boost::asio::awaitable<void> retire_now_sweep(ChildPtr child) {
  SweepOptions options;
  co_await retire_now_sweep(std::move(child), std::move(options));
}

}  // namespace child
