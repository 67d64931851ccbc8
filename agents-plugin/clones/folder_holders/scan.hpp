// The holder scan's step: which processes working in one of an agent's
// folders are reported as holding it. The caller builds the process tables
// (one scan of the system's processes) and the containment test; the step
// takes the next row that is a holder. Pure over the caller's values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents-plugin/clones/folder_holders/holder.hpp"

namespace folder_holders {

// A process and the folder it works in.
struct ProcessRow {
  std::uint32_t pid = 0;
  std::string path;
};

struct ProcessEntry {
  std::uint32_t parent = 0;
  std::string start;  // the start time, as text
};

// What one scan found: pid -> parent and start time, pid -> command line.
using ProcessTable = std::unordered_map<std::uint32_t, ProcessEntry>;
using CommandTable = std::unordered_map<std::uint32_t, std::string>;

// How far the walk towards the root of the process tree goes.
inline constexpr int kMaxAncestorSteps = 64;

struct HolderScan {
  std::vector<std::uint32_t> excluded;           // never holders
  std::vector<std::string> roots;                // the folders asked about
  std::optional<std::uint32_t> own_pid;          // this application: it and its descendants never hold
  const ProcessTable* processes = nullptr;       // required
  const CommandTable* commands = nullptr;        // required
  std::function<bool(std::string_view path, std::string_view root)> within;  // the containment test
};

// Whether `pid` is `ancestor` or lies below it: the walk up the parents
// compares at most `max_compared` pids (the process first) and stops at a pid
// missing from `processes`, a parent below 2 or a parent equal to the pid.
bool descends_from(std::uint32_t pid, std::uint32_t ancestor, const ProcessTable& processes, int max_compared);

// The next holder of `rows`: not pid 0 or 1 nor excluded, working inside one
// of the roots, not this application nor below it (a walk up the process
// table that stops at an unknown pid, a parent below 2, a parent equal to
// the pid, or after 64 steps), and in the process table. `rows` is left after
// the row it came from (empty at the end).
std::optional<FolderHolder> next_holder(std::span<const ProcessRow>& rows, const HolderScan& scan);

}  // namespace folder_holders
