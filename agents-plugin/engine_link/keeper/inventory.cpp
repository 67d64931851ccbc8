/*
 * Finds the local ports that a keeper holds and asks each one what runs there. engine_inventory
 * lists tmux sessions and, when given a launchctl, launchd jobs; the two port parsers turn those
 * texts into numbers, which are merged by port. Each port is then queried, and inventory_entry
 * turns the reply into a record that inventory_summary can fold into one log line. Failures shrink
 * the result rather than stop it: a failed listing adds no ports, and a silent engine stays as an
 * unanswered entry.
 */
#include "agents-plugin/engine_link/keeper/inventory.hpp"

#include <algorithm>
#include <chrono>

#include "agents-plugin/engine_link/corrald_client/link/probes.hpp"
#include "agents-plugin/engine_link/engine_install/keeper_names.hpp"
#include "agents-plugin/engine_link/engine_install/ports.hpp"
#include "agents-plugin/engine_link/engine_install/text.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "kit/capture.hpp"

namespace corrald_client {
namespace {

// Accepts both integer kinds a JSON value can hold. A negative number, a fraction, a string or a
// missing key gives none, so nothing is wrapped or rounded.
std::optional<std::uint64_t> inventory_u64(const json::Object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

bool inventory_bool(const json::Object& o, std::string_view key, bool fallback) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() ? v->as_bool() : fallback;
}

// Keeps empty lines but adds none after a final newline: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> inventory_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The port of a launchd label of this family, or none.
std::optional<std::uint16_t> label_port(std::string_view label, bool dev) {
  static constexpr std::string_view kPrefix = "com.vantory.engine.";
  if (!label.starts_with(kPrefix)) return std::nullopt;
  label.remove_prefix(kPrefix.size());
  // Splits at the last dot: "com.vantory.engine.channels.b" gives channel "channels" and slot "b",
  // hence port 3045.
  const std::size_t dot = label.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view channel = label.substr(0, dot);
  const std::string_view slot = label.substr(dot + 1);
  if (slot != "a" && slot != "b") return std::nullopt;
  // The two families exclude each other: a dev build ignores the channels labels, and other builds
  // ignore the dev ones.
  if (!dev) {
    if (channel != "channels") return std::nullopt;
    return slot == "a" ? std::uint16_t{3044} : std::uint16_t{3045};
  }
  if (!channel.starts_with("dev-")) return std::nullopt;
  const std::string_view digits = channel.substr(4);
  // Lets only one spelling of a base through: "0" and "3000" pass, "03000" and "+3000" do not.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0') || digits.front() == '+') return std::nullopt;
  // The cap keeps the sum within 16 bits: 65492 + 43 is 65535, the highest port. Base 3000 gives
  // 3041 for slot a and 3043 for slot b.
  const auto base = engine::install::parse_unsigned(digits, 65492);
  if (!base) return std::nullopt;
  return static_cast<std::uint16_t>(*base + (slot == "a" ? 41 : 43));
}

}  // namespace

std::vector<std::uint16_t> tmux_keeper_ports(const std::vector<std::string>& session_names, std::string_view prefix) {
  std::vector<std::uint16_t> out;
  for (const std::string& raw : session_names) {
    const std::string_view name = engine::install::trim_unicode(raw);
    if (!name.starts_with(prefix)) continue;
    // A name with the prefix but no number after it is skipped. The 65535 cap makes the cast below
    // lossless.
    if (const auto port = engine::install::parse_unsigned(name.substr(prefix.size()), 65535)) {
      out.push_back(static_cast<std::uint16_t>(*port));
    }
  }
  // unique removes only neighbouring repeats, so the sort must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::uint16_t> launchd_list_ports(std::string_view output, bool dev) {
  std::vector<std::uint16_t> out;
  for (const std::string& line : inventory_lines(output)) {
    // "812\t0\tcom.vantory.engine.channels.a" gives 3044. The same line with "-" in front is
    // dropped, and so is a heading, since its first field is no number.
    const std::size_t tab1 = line.find('\t');
    if (tab1 == std::string::npos) continue;
    const std::size_t tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) continue;
    // "-" (or anything but a 32-bit number) in the first field: the job is not running.
    if (!engine::install::parse_unsigned(std::string_view(line).substr(0, tab1), UINT32_MAX)) continue;
    std::string_view label = std::string_view(line).substr(tab2 + 1);
    // The label ends at a further tab if there is one; otherwise find returns npos and substr
    // keeps the rest.
    label = label.substr(0, label.find('\t'));
    if (!label.empty() && label.back() == '\r') label.remove_suffix(1);
    if (const auto port = label_port(label, dev)) out.push_back(*port);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Port and keeper are set before any check, so every early return still yields a usable entry,
// with `answered` false and the other fields at their defaults.
EngineInventoryEntry inventory_entry(std::uint16_t port, bool launchd, const std::optional<json::Value>& ready) {
  EngineInventoryEntry entry;
  entry.port = port;
  entry.launchd = launchd;
  if (!ready || !ready->is_object()) return entry;
  const json::Object& o = ready->as_object();
  const auto* status = o.if_contains("status");
  if (status == nullptr || !status->is_string()) return entry;
  const bool retiring = status->as_string() == "retiring";
  if (!retiring && status->as_string() != "ready") return entry;
  const auto live = inventory_u64(o, "liveAgents");
  // Without a live count the report is not accepted at all; the default 0 then stands beside
  // `answered` false and cannot pass for an idle engine.
  if (!live) return entry;
  entry.answered = true;
  entry.retiring = retiring;
  entry.live_agents = *live;
  if (const auto* children = o.if_contains("children"); children != nullptr && children->is_array()) {
    for (const auto& child : children->as_array()) {
      // An element that is no object still adds a child with the defaults, so the list keeps the
      // length of the array. Missing flags read as true: directory present, turn open.
      InventoryChild c;
      if (child.is_object()) {
        const auto& co = child.as_object();
        c.background_shells = inventory_u64(co, "backgroundShells").value_or(0);
        c.cwd_present = inventory_bool(co, "cwdPresent", true);
        c.turn_open = inventory_bool(co, "turnOpen", true);
      }
      entry.children.push_back(c);
    }
  }
  // A missing uptime becomes 0, while the optional fields below stay empty and so keep "not
  // reported" apart from a reported 0.
  entry.uptime_seconds = inventory_u64(o, "uptimeSeconds").value_or(0);
  entry.machine_claude_procs = inventory_u64(o, "machineClaudeProcs");
  entry.mem_free_pct = inventory_u64(o, "memFreePct");
  entry.build_number = inventory_u64(o, "buildNumber");
  if (const auto* id = o.if_contains("engineId"); id != nullptr && id->is_string()) entry.engine_id = std::string(id->as_string());
  return entry;
}

std::vector<EngineInventoryEntry> engine_inventory() {
  keeper::launchd::SystemLaunchctl system;
  // `system` lives until the call returns, so the pointer stays valid throughout. A null pointer
  // means that launchd is not asked.
  return engine_inventory(keeper::keeper_mode_from_env() == keeper::KeeperMode::launchd ? &system : nullptr);
}

std::vector<EngineInventoryEntry> engine_inventory(keeper::launchd::Launchctl* launchctl) {
  std::vector<std::string> sessions;
  auto command = transport::Transport::local().tmux_command(
      {"-L", std::string(tmux::kSocketName), "list-sessions", "-F", "#{session_name}"});
  subprocess::CaptureBudget budget;
  // Bounds a tmux that hangs or floods: two seconds, and 8 MiB (8 << 20 bytes) for each stream.
  budget.timeout = std::chrono::seconds(2);
  budget.stdout_cap = 8 << 20;
  budget.stderr_cap = 8 << 20;
  // A run that fails or exits non-zero leaves `sessions` empty, and the launchd part still runs.
  if (auto run = subprocess::capture_until(command, std::nullopt, budget); run && run->status.success()) {
    sessions = inventory_lines(run->stdout_bytes);
  }
  std::vector<std::pair<std::uint16_t, bool>> found;
  // The first finder of a port wins. The tmux ports are added first, so a port that launchd lists
  // too stays marked as tmux.
  const auto add = [&](std::uint16_t port, bool launchd) {
    for (const auto& f : found) {
      if (f.first == port) return;
    }
    found.emplace_back(port, launchd);
  };
  const std::string stable = "vantory-engine-stable-";
  const std::string family = "vantory-engine-" + std::string(keeper::family_word()) + "-";
  for (const auto port : tmux_keeper_ports(sessions, stable)) add(port, false);
  for (const auto port : tmux_keeper_ports(sessions, family)) add(port, false);
  if (launchctl != nullptr) {
    const auto out = launchctl->run({"list"});
    if (out.code == 0) {
      for (const auto port : launchd_list_ports(out.out, keeper::build_is_dev())) add(port, true);
    }
  }
  // Ports are unique by now, so the pairs are ordered by port alone.
  std::sort(found.begin(), found.end());
  std::vector<EngineInventoryEntry> entries;
  for (const auto& [port, launchd] : found) {
    // Ports are asked one after the other with 500 ms each, so four silent engines can add about
    // two seconds.
    entries.push_back(inventory_entry(port, launchd, ready_json(port, std::chrono::milliseconds(500))));
  }
  return entries;
}

std::string inventory_summary(const std::vector<EngineInventoryEntry>& entries) {
  std::uint64_t live = 0;
  std::size_t launchd = 0;
  std::string ports;
  std::string engines;
  std::optional<std::uint64_t> machine;
  std::optional<std::uint64_t> mem;
  for (const auto& e : entries) {
    if (e.answered) {
      live += e.live_agents;
      // These two figures are taken from the first answering entry that has them, not summed like
      // the live agents: they describe the machine, which the engines share.
      if (!machine) machine = e.machine_claude_procs;
      if (!mem) mem = e.mem_free_pct;
    }
    launchd += e.launchd ? 1 : 0;
    ports += (ports.empty() ? "" : ",") + std::to_string(e.port);
    // Build 0 is printed as "-", just like a build that was not reported.
    const std::string build =
        e.answered && e.build_number && *e.build_number != 0 ? std::to_string(*e.build_number) : std::string("-");
    const std::string id = e.answered && e.engine_id ? e.engine_id->substr(0, 8) : std::string("-");
    // An answering tmux engine reads "3044:tmux:42:01234567", a silent launchd one
    // "3045:launchd:-:-".
    engines += (engines.empty() ? "" : ",") + std::to_string(e.port) + ":" + (e.launchd ? "launchd" : "tmux") + ":" +
               build + ":" + id;
  }
  const auto opt = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  // An empty inventory still gives every key: the counts are 0 and the other values "-".
  return "flavor=stable daemons=" + std::to_string(entries.size()) + " live_children=" + std::to_string(live) +
         " ports=" + (ports.empty() ? "-" : ports) + " machine_claude=" + opt(machine) + " mem_free_pct=" + opt(mem) +
         " launchd=" + std::to_string(launchd) + " engines=" + (engines.empty() ? "-" : engines);
}

}  // namespace corrald_client
