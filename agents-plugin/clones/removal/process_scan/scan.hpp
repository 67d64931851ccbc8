// The tables of one scan of the system's processes, as the holder filter
// (folder_holders/group.hpp) and a cleanup's footprint scan read them, and
// the walk up the process tree. Pure over the caller's values.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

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

// The most pids a walk towards the root of the process tree compares.
inline constexpr int kMaxAncestorSteps = 64;

// Whether `pid` is `ancestor` or lies below it: the walk up the parents
// compares at most `max_compared` pids (the process first) and stops at a pid
// missing from `processes`, a parent below 2 or a parent equal to the pid.
bool descends_from(std::uint32_t pid, std::uint32_t ancestor, const ProcessTable& processes, int max_compared);

}  // namespace folder_holders
