// The engine inventory: the local engines of this family that a keeper holds
// (sessions of the application's tmux server, running launchd jobs), each
// asked for its /ready report, and the one-line summary slot planning logs.
// Nothing here starts, stops or changes an engine. Blocks for the tmux and
// launchctl runs and 0.5 s per engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/engine_link/keeper/launchd.hpp"
#include "json/value.hpp"

namespace corrald_client {

struct InventoryChild {
  std::uint64_t background_shells = 0;
  bool cwd_present = true;
  bool turn_open = true;
  friend bool operator==(const InventoryChild&, const InventoryChild&) = default;
};

struct EngineInventoryEntry {
  std::uint16_t port = 0;
  bool launchd = false;
  bool answered = false;
  bool retiring = false;
  std::uint64_t live_agents = 0;
  std::vector<InventoryChild> children;
  std::uint64_t uptime_seconds = 0;
  std::optional<std::uint64_t> machine_claude_procs;
  std::optional<std::uint64_t> mem_free_pct;
  std::optional<std::uint64_t> build_number;
  std::optional<std::string> engine_id;
  friend bool operator==(const EngineInventoryEntry&, const EngineInventoryEntry&) = default;
};

// The inventory of this machine. `launchctl` is asked for its "list" only in
// launchd mode (none here: Linux has no launchd).
std::vector<EngineInventoryEntry> engine_inventory();
std::vector<EngineInventoryEntry> engine_inventory(keeper::launchd::Launchctl* launchctl);

// Sorted, duplicate-free ports of the (trimmed) lines that are `prefix` and a
// decimal 16-bit number (one optional "+").
std::vector<std::uint16_t> tmux_keeper_ports(const std::vector<std::string>& session_names, std::string_view prefix);

// The ports of the running jobs of this family in launchctl "list" output,
// sorted and each once. A line is a job when its first tab-separated field
// (the pid) is a decimal 32-bit number, one "+" allowed ("-": not running),
// and its third (the label) is "com.vantory.engine.<family>.a" or ".b": for
// the channels family "channels", slots 3044 and 3045; for a dev build
// "dev-<n>" with n written canonically (no "+", no leading zero) and at most
// 65492, slots n + 41 and n + 43.
std::vector<std::uint16_t> launchd_list_ports(std::string_view output, bool dev);

// An entry filled from a /ready document (unanswered unless its status is
// "ready" or "retiring" and liveAgents a non-negative integer).
EngineInventoryEntry inventory_entry(std::uint16_t port, bool launchd, const std::optional<json::Value>& ready);

// "flavor=stable daemons=<n> live_children=<n> ports=<p,…|-> machine_claude=<n|->
// mem_free_pct=<n|-> launchd=<n> engines=<port:kind:build:id8,…|->".
std::string inventory_summary(const std::vector<EngineInventoryEntry>& entries);

}  // namespace corrald_client
