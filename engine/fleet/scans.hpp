// Scans of this user's processes on this computer: where each one works (its
// current directory), which paths it holds open, what command line it runs,
// and which of them are agent processes (marked by "vantory-hooks-settings")
// together with the agent each belongs to. On Linux they read /proc; elsewhere
// they run `ps` and `lsof` through the probe runner (bounded_output_checked).
//
// Contract: every scan answers completely or not at all. None means the scan
// cannot prove that it saw every process that matters; callers treat it as
// unknown, never as an empty list. The scans block (up to three probes of at
// most 10 s each): call them off the interface and io threads. They keep no
// state, log nothing of their own (a probe past its limit logs its time-out)
// and have ended and reaped every probe before they return.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace fleet {

// ---- Records -------------------------------------------------------------------

// One line of the flags listing (`ps -o pid=,flags=,stat=`).
struct PsRow {
  std::uint32_t pid = 0;
  std::uint32_t flags = 0;  // the flags column, printed in hexadecimal
  bool zombie = false;      // the state column begins with 'Z'

  bool operator==(const PsRow&) const = default;
};

// One process and its current directory, byte for byte as reported.
struct ProcCwd {
  std::filesystem::path cwd{};
  std::uint32_t pid = 0;

  bool operator==(const ProcCwd&) const = default;
};

// One process and the paths it holds (its directory first on /proc).
struct ProcPaths {
  std::vector<std::filesystem::path> paths{};
  std::uint32_t pid = 0;

  bool operator==(const ProcPaths&) const = default;
};

// One agent process of a marked-process scan.
struct MarkedProc {
  std::optional<std::string> agent{};          // its VANTORY_AGENT_ID, when readable and not empty
  std::optional<std::filesystem::path> cwd{};  // filled only where the scan reads it
  std::uint32_t pid = 0;

  bool operator==(const MarkedProc&) const = default;
};

// pid -> command line; no order.
using CommandMap = std::unordered_map<std::uint32_t, std::string>;

// Which processes belong to one agent's thread: exactly one of the three.
struct ThreadScanVerdict {
  struct Processes {
    std::vector<std::uint32_t> pids{};  // not empty, in scan order
    bool operator==(const Processes&) const = default;
  };
  struct NoProcesses {
    bool operator==(const NoProcesses&) const = default;
  };
  struct Unknown {
    std::string code{};  // "scanFailed" or "identityUnreadable"
    bool operator==(const Unknown&) const = default;
  };
  std::variant<Processes, NoProcesses, Unknown> value{NoProcesses{}};

  bool operator==(const ThreadScanVerdict&) const = default;
};

// The programs the ps/lsof branches run (tests point them at stand-ins).
struct ProbePrograms {
  std::string ps = "ps";      // looked up in PATH unless it holds a slash
  std::string lsof = "lsof";  // likewise
};

// ---- Current directories, open paths, command lines ------------------------

// Every process of this user with its current directory, in no defined order:
// /proc when /proc/self/cwd can be read, else the ps/lsof branch.
std::optional<std::vector<ProcCwd>> scan_cwds_local();
// The ps/lsof branch alone: a flags listing, `lsof -a -d cwd -u <uid> -Fpn`,
// a second flags listing; none unless lsof_scan_complete holds.
std::optional<std::vector<ProcCwd>> scan_cwds_ps_lsof(const ProbePrograms& programs = {});

// Every process of this user with the paths it holds open: /proc when
// /proc/self/fd exists, else `lsof -w -n -P -u <uid> -Fpn` (none unless it
// lists this process itself).
std::optional<std::vector<ProcPaths>> scan_open_paths_local();
std::optional<std::vector<ProcPaths>> scan_open_paths_lsof(const ProbePrograms& programs = {});

// The command lines of `pids` (`ps -ww -o pid=,args= -p <pids joined by ",">`,
// exit status not checked); an empty map without running anything for no pids.
std::optional<CommandMap> proc_commands(const std::vector<std::uint32_t>& pids, const ProbePrograms& programs = {});

// The /proc forms over the tree at `root` for the processes owned by `uid`,
// in the order of the directory listing.
std::optional<std::vector<ProcCwd>> scan_proc_cwds(const std::filesystem::path& root, uid_t uid);
std::optional<std::vector<ProcPaths>> scan_proc_open_paths(const std::filesystem::path& root, uid_t uid);

// ---- Parsers (pure) ---------------------------------------------------------

// Rows of a flags listing in line order; none when any non-blank line lacks a
// pid, a hexadecimal flags word or a state.
std::optional<std::vector<PsRow>> parse_ps_flags(std::string_view text);
// pid -> directory of `lsof -Fpn` output ('p' sets the pid, 'n' its directory,
// the later one winning; anything else ignored).
std::unordered_map<std::uint32_t, std::filesystem::path> parse_lsof_cwds(std::string_view text);
// Whether every process that is alive and ordinary in both listings has a
// directory in `cwds` (zombies and set-privileges processes, flag 0x100, need none).
bool lsof_scan_complete(const std::vector<PsRow>& before,
                        const std::unordered_map<std::uint32_t, std::filesystem::path>& cwds,
                        const std::vector<PsRow>& after);
// One record per 'p' line with its absolute 'n' names, in output order;
// records whose pid does not parse are dropped with their names.
std::vector<ProcPaths> parse_lsof_paths(std::string_view text);
// pid -> command line of a `ps -o pid=,args=` listing (local or remote).
CommandMap parse_proc_commands(std::string_view text);
// The state letter of /proc/<pid>/stat under `dir` (the first non-blank after
// the last ')'); none when unreadable.
std::optional<char> proc_state(const std::filesystem::path& dir);

// ---- Marked processes and agent identity -----------------------------------

// The word in the command line of every Claude Code session this product
// starts (its hooks settings file is named after it).
inline constexpr std::string_view kAgentMark = "vantory-hooks-settings";

// A command line holds `mark` and not "vantory-engine".
bool is_marked_command(std::string_view command, std::string_view mark = kAgentMark);

// A command line as /proc gives it (its arguments ended by NULs) that has
// `settings` as one whole argument, or "--settings=<settings>", and does not
// hold "vantory-engine". A longer path that ends with `settings` (another
// HOME's, such as /srv/x<HOME>/...) is not it.
bool names_settings_argument(std::string_view cmdline, std::string_view settings);

// This user's marked processes: /proc when /proc/self/environ exists, else
// the ps branch (each probe at most 2 s).
std::optional<std::vector<MarkedProc>> scan_marked_local();
// The ps branch alone: `ps -ww -U <uid> -o pid=,command=`, then `ps -E` over
// the marked pids, then `lsof -a -d cwd` over those without an identity.
std::optional<std::vector<MarkedProc>> scan_marked_ps(const ProbePrograms& programs = {});
// The /proc form over the tree at `root`, for the real user id; none only
// when `root` cannot be listed.
std::optional<std::vector<MarkedProc>> scan_proc_root(const std::filesystem::path& root);
// How many processes of any user under the tree at `root` have a command line
// (arguments joined by blanks, as ps shows them) that is_marked_command takes
// with `mark`; a process that ends meanwhile is passed over. None only when
// `root` cannot be listed.
std::optional<std::size_t> count_marked_in_proc(const std::filesystem::path& root, std::string_view mark);
// The agent id of a `ps -E` line: the rest of its first token that begins
// with "VANTORY_AGENT_ID=", when not empty.
std::optional<std::string> identity_from_ps_env_line(std::string_view line);

// ---- Processes of agents that are gone -------------------------------------

// One marked process with the time it started: with the pid it names one
// process, since a pid the system hands on later starts at another time.
struct MarkedRun {
  std::optional<std::string> agent{};  // its VANTORY_AGENT_ID, when readable and not empty
  std::uint32_t pid = 0;
  std::uint64_t started = 0;  // field 22 of /proc/<pid>/stat, in clock ticks since boot

  bool operator==(const MarkedRun&) const = default;
};

// The running processes of this user under the tree at `root` whose command
// line names the hooks settings file `settings` (names_settings_argument), in
// listing order: a caller that gives its own settings path sees only the
// processes it started. None only when `root` cannot be listed.
std::optional<std::vector<MarkedRun>> scan_marked_runs(const std::filesystem::path& root, std::string_view settings);

// The runs of `runs` whose agent is not one of `listed`. A run without an
// identity is never among them: nothing shows whose it is.
std::vector<MarkedRun> runs_of_unlisted(const std::vector<MarkedRun>& runs, const std::vector<std::string>& listed);

// Ends the process of `run` while it is still that process (its start time
// under `root` unchanged): SIGTERM through a pidfd taken before the start
// time is compared, then SIGKILL when it still runs after `grace`, after
// which it is given up to a second to be gone. True when it was signalled;
// false when it had gone or is another process now. Blocks up to `grace`
// plus that second.
bool end_run(const MarkedRun& run, std::chrono::milliseconds grace, const std::filesystem::path& root = "/proc");

// The processes of agent `agent_id` in `scan` (none: "scanFailed"). A row
// without an identity belongs to the agent when its directory lies within
// `clone_root` (whole components, no canonicalisation); such a row without a
// directory makes the verdict "identityUnreadable".
ThreadScanVerdict thread_scan_verdict(const std::optional<std::vector<MarkedProc>>& scan, std::string_view agent_id,
                                      const std::optional<std::filesystem::path>& clone_root);

}  // namespace fleet
