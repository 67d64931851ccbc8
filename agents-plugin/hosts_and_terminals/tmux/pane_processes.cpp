/*
 * Finds the processes behind tmux panes by running tmux or ps under a deadline and parsing what
 * they print. For a pane, claude_under_pane fetches a process table, here or over the transport,
 * and claude_pids_under walks it down from the pane's own process. Parsing goes by Unicode
 * characters and passes over lines it cannot read, so one odd line does not spoil the rest. The
 * pid queries turn a failed run into an empty answer, while claude_under_pane reports it as an
 * error.
 */
#include "agents-plugin/hosts_and_terminals/tmux/pane_processes.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "kit/capture.hpp"
#include "kit/decimal.hpp"
#include "kit/utf8.hpp"

namespace tmux {

namespace {

// A pid as tmux or ps prints it, above 1 (0 and 1 are never ours).
std::optional<std::uint32_t> pp_pid(std::string_view text) {
  // The limit makes 4294967296 fail to parse; a plain cast to 32 bits would turn it into 0.
  const auto value = kit::parse_unsigned(kit::trim_white_space(text), std::numeric_limits<std::uint32_t>::max());
  if (!value || *value <= 1) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// The byte length of the UTF-8 sequence its lead byte starts (1 for a stray byte).
std::size_t pp_width(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

bool pp_white_at(std::string_view text, std::size_t at) {
  // Trims a single character: if nothing is left, it was white space. `at` must lie inside the
  // text, while substr shortens a sequence that runs past its end.
  return kit::trim_white_space(text.substr(at, pp_width(static_cast<unsigned char>(text[at])))).empty();
}

// Lets 0 and 1 through, unlike pp_pid, because they are ordinary parents in a process table; the
// walk refuses them as children itself.
std::optional<std::uint32_t> pp_u32(std::string_view token) {
  const auto value = kit::parse_unsigned(token, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

struct PpProcess {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string_view name;  // the command after its last "/"
};

std::optional<PpProcess> pp_process_line(std::string_view line) {
  const auto pid = split_token(line);
  if (!pid) return std::nullopt;
  const auto ppid = split_token(pid->second);
  if (!ppid) return std::nullopt;
  const auto pid_value = pp_u32(pid->first);
  const auto ppid_value = pp_u32(ppid->first);
  // Everything after the second number is the command, inner spaces included, so "/opt/my
  // tools/claude" gives the name "claude". Trimming also drops the carriage return of a CRLF line.
  const std::string_view command = kit::trim_white_space(ppid->second);
  if (!pid_value || !ppid_value || command.empty()) return std::nullopt;
  const std::size_t slash = command.rfind('/');
  return PpProcess{*pid_value, *ppid_value, slash == std::string_view::npos ? command : command.substr(slash + 1)};
}

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> split_token(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && pp_white_at(text, at)) at += pp_width(static_cast<unsigned char>(text[at]));
  if (at >= text.size()) return std::nullopt;
  // Moves by whole characters, so that a white-space character of several bytes, such as U+2003,
  // is recognised and not cut in two.
  std::size_t end = at;
  while (end < text.size() && !pp_white_at(text, end)) end += pp_width(static_cast<unsigned char>(text[end]));
  // a sequence cut short by the end of the text
  end = std::min(end, text.size());
  return std::pair{text.substr(at, end - at), text.substr(end)};
}

std::vector<std::uint32_t> claude_pids_under(std::string_view table, std::uint32_t root) {
  // The names in `rows` are views into this copy, so it has to live as long as they do.
  const std::string text = kit::lossy_utf8(table);
  std::vector<PpProcess> rows;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (auto row = pp_process_line(line)) rows.push_back(*row);
  }
  std::set<std::uint32_t> frontier{root};
  // Starting with the root keeps a row that names itself as its parent from counting, and no
  // process is visited twice even if the parent links form a loop.
  std::set<std::uint32_t> seen{root};
  std::vector<std::uint32_t> out;
  // With root 100 and the chain 101, 102, 103, 104, the three rounds reach 101, 102 and 103, and
  // 104 stays out. Each round scans every row again, so a child may be listed before its parent.
  for (int generation = 0; generation < 3 && !frontier.empty(); ++generation) {
    std::set<std::uint32_t> next;
    for (const PpProcess& p : rows) {
      if (p.pid < 2 || !frontier.contains(p.ppid) || seen.contains(p.pid)) continue;
      seen.insert(p.pid);
      // Collected apart from `frontier`: adding to that set during the scan would let a grandchild
      // count in the same round and make the depth depend on the order of the rows.
      next.insert(p.pid);
      if (p.name == "claude") out.push_back(p.pid);
    }
    frontier = std::move(next);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<PaneClaude, std::string> claude_under_pane(const transport::Transport& box, std::uint32_t root,
                                                         std::chrono::milliseconds local_deadline) {
  std::string table;
  if (box.is_local()) {
    // The "=" after each column gives it an empty heading, so ps prints no header line.
    auto run = local_ps("pid=,ppid=,comm=", local_deadline);
    if (!run) return std::unexpected("invoke ps for the reaper's process table: " + run.error().describe());
    if (!run->status.success()) return std::unexpected(std::string("ps -axo pid=,ppid=,comm= exited non-zero"));
    table = std::move(run->stdout_bytes);
  } else {
    auto run = transport::exec_bounded(box, {"ps", "-axo", "pid=,ppid=,comm="}, std::chrono::seconds(15));
    if (!run) return std::unexpected("invoke ps over the transport for the reaper's process table: " + run.error());
    if (!run->status.success())
      return std::unexpected(std::string("ps -axo pid=,ppid=,comm= exited non-zero over the transport"));
    table = std::move(run->stdout_bytes);
  }
  const auto pids = claude_pids_under(table, root);
  // A pid is handed out when there is exactly one candidate; for several the caller learns the
  // number and cannot take one of them by mistake.
  if (pids.size() == 1) return ClaudeSingle{pids[0]};
  if (pids.empty()) return ClaudeAbsent{};
  return ClaudeSeveral{pids.size()};
}

std::optional<std::uint32_t> server_pid(std::chrono::milliseconds deadline) {
  auto command = transport::Transport::local().tmux_command({"-L", std::string(kSocketName), "display-message", "-p",
                                                             "#{pid}"});
  Blocking blocking(deadline);
  auto run = blocking.output(command);
  if (!run || !run->status.success()) return std::nullopt;
  return pp_pid(run->stdout_bytes);
}

std::vector<std::uint32_t> session_pane_pids(const transport::Transport& box, std::string_view name,
                                             std::chrono::milliseconds deadline) {
  auto command = box.tmux_command(
      {"-L", std::string(kSocketName), "list-panes", "-s", "-t", std::string(name), "-F", "#{pane_pid}"});
  Blocking blocking(deadline);
  auto run = blocking.output(command);
  std::vector<std::uint32_t> out;
  if (!run || !run->status.success()) return out;
  const std::string text = kit::lossy_utf8(run->stdout_bytes);
  // A line that is no usable pid is dropped and the others are kept: "123", "x", "1" and " +77 "
  // give 123 and 77.
  for (const std::string& line : non_empty_lines(text))
    if (const auto pid = pp_pid(line)) out.push_back(*pid);
  return out;
}

std::expected<subprocess::Captured, subprocess::CaptureError> local_ps(std::string_view columns,
                                                                       std::chrono::milliseconds deadline) {
  auto command = spawn_gate::command("ps");
  command.args({"-axo", columns});
  subprocess::CaptureBudget budget;
  budget.timeout = deadline;
  budget.stdout_cap = 8 * 1024 * 1024;  // a process table of any machine
  return subprocess::capture_until(command, std::nullopt, budget);
}

}  // namespace tmux
