// The engine's view of the host's process table, taken with `ps`, and the
// two-stage termination of process trees. A process is identified by its pid
// together with its start time as `ps` prints it, so a pid that the system has
// handed to an unrelated process is never taken for a tree member.
//
// Everything here that reads the table or signals blocks (it runs `ps`, sleeps
// and polls); asynchronous callers run it on the blocking pool. Every `ps` run
// is started under the spawn guard and bounded by a deadline, after which it is
// killed and reaped and the read counts as failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace proctree {

// One row of the process table.
struct Proc {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t pgid = 0;
  std::string start{};  // the "lstart" column in the C locale, compared only as text

  bool operator==(const Proc&) const = default;
};

// The identity of a process: its pid with its start text.
struct Identity {
  std::uint32_t pid = 0;
  std::string start{};

  bool operator==(const Identity&) const = default;
};

// The rows of one `ps` run, in the order `ps` printed them.
using Table = std::vector<Proc>;

// How `ps` is run. Tests point `program` at a stand-in; the engine uses the
// defaults.
struct PsOptions {
  std::string program = "ps";  // looked up in PATH unless it holds a slash
  std::chrono::milliseconds timeout{2'000};
};

// The table, or none when `ps` could not be started, did not exit successfully,
// ran past its deadline (logged as "probe_timeout") or printed more than 8 MiB.
std::optional<Table> read_table(const PsOptions& options = {});
// Rows of `ps -o pid=,ppid=,pgid=,lstart=` output; unusable lines are skipped.
Table parse_table(std::string_view bytes);
// The row of one process, or none (also when the pid does not exist).
std::optional<Proc> read_proc(std::uint32_t pid, const PsOptions& options = {});

// Copies of table rows describing one or more process trees, sorted by pid
// (stable). After a merge it may hold two rows with one pid and different
// start texts.
class Snapshot {
 public:
  Snapshot() = default;
  // The rows as given, sorted by pid.
  static Snapshot from_rows(std::vector<Proc> rows);

  // Every descendant of the roots, at most 64 generations deep (the roots
  // themselves are not included; roots 0 and 1 are never expanded).
  static Snapshot of(std::span<const std::uint32_t> roots, const Table& table);
  // `of` over a freshly read table; empty when the table cannot be read.
  static Snapshot read(std::span<const std::uint32_t> roots, const PsOptions& options = {});
  // The rows matching the identities together with all their descendants.
  static Snapshot of_identities(std::span<const Identity> identities, const Table& table);

  // Adds the rows of `other` that this one lacks (same pid and start).
  void merge(Snapshot other);

  const std::vector<Proc>& rows() const { return rows_; }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

  bool operator==(const Snapshot&) const = default;

 private:
  std::vector<Proc> rows_;  // sorted by pid, stable
};

// What to signal for a tree: whole process groups and single processes, each
// sorted ascending without duplicates.
struct Targets {
  std::vector<std::uint32_t> groups{};
  std::vector<std::uint32_t> pids{};

  bool empty() const { return groups.empty() && pids.empty(); }
  bool operator==(const Targets&) const = default;
};

// The members are the rows of `table` with the identity of a snapshot row. A
// member is signalled through its group when the group's leader is in the
// snapshot and the group is not protected, otherwise by its pid.
Targets targets(const Snapshot& snapshot, const Table& table, std::span<const std::uint32_t> protected_groups);

// True once every listed group and process is gone (checked every 50 ms),
// false when `limit` passes first; at least one check is made. A process that
// has ended but is not yet reaped by its parent (a zombie) counts as gone.
bool wait_gone(const Targets& targets, std::chrono::nanoseconds limit);

enum class KillOutcome { nothing = 0, sigterm = 1, sigkill = 2, survived = 3, unreadable = 4 };
// "nothing", "sigterm", "sigkill", "survived", "unreadable".
std::string_view outcome_word(KillOutcome outcome);

struct TreeKill {
  std::uint64_t groups = 0;  // process groups signalled in the first round
  std::uint64_t pids = 0;    // single processes signalled in the first round
  KillOutcome outcome = KillOutcome::nothing;
};

// The groups that must never be signalled as a group: this process's own,
// and with `pids_only` the group of every row of `table` (table order,
// duplicates kept), so that every member is signalled by its pid.
std::vector<std::uint32_t> protected_groups(const Table& table, bool pids_only);

// SIGTERM to the snapshot's processes that still run, a wait of `grace`, then
// SIGKILL to what is left and a wait of 0.5 s. Never signals the engine's own
// process or process group; with `pids_only` never signals any group
// (killpg) at all. An empty snapshot gives "nothing" without `ps`.
TreeKill terminate_tree(const Snapshot& snapshot, std::chrono::nanoseconds grace, bool pids_only,
                        const PsOptions& options = {});
// The same with groups allowed.
TreeKill terminate_tree(const Snapshot& snapshot, std::chrono::nanoseconds grace, const PsOptions& options = {});

}  // namespace proctree
