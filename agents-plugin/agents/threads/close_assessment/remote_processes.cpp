/*
 * Asks a remote host in up to three runs, each fed by the one before: the roots' physical paths,
 * the working-directory scan matched against them, and the details of the matched pids. Each run
 * first takes a fresh bound from step_bound, so time spent on one shortens what the next may use.
 * A failure in the first two goes through incomplete, which logs a reason and flags the empty
 * list; a failure of the details run still returns the bare pids. The details script and its
 * parser have to change together, since they share the line format and the end marker.
 */
#include "agents-plugin/agents/threads/close_assessment/remote_processes.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/removal/cleanup/footprint.hpp"
#include "agents-plugin/clones/removal/cleanup/remote_roots.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/fleet/remote_scans.hpp"
#include "kit/capture.hpp"
#include "kit/decimal.hpp"

namespace close_assessment {

namespace clone = agents::clone;

namespace {

// Written last by the script and required by the parser, so output that was cut short is not
// mistaken for a shorter list of processes.
constexpr std::string_view kDetailsEnd = "END-OF-PROCESS-DETAILS";

// The time a run may take: the step bound, cut to what the deadline leaves;
// none once it has passed.
std::optional<std::chrono::milliseconds> step_bound() {
  const auto deadline = subprocess::ThreadDeadline::current();
  if (!deadline) return cleanup::kRemoteStepBound;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  // The cast drops fractions, so 0.6 ms left counts as 0 and no run is started.
  if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
  return std::min(cleanup::kRemoteStepBound, left);
}

// The flag is what tells "could not find out" from "nothing is running", as both lists are empty.
// Only host_id is escaped for the log; `why` has to stay one of the fixed words used below.
clone::CloseAssessment::Processes incomplete(std::string_view host_id, std::string_view why) {
  applog::warn("close_assessment.remote_processes_incomplete",
               "host_id=" + enginelog::value(host_id) + " reason=" + std::string(why));
  return clone::CloseAssessment::Processes{{}, true};
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The pids are plain decimal numbers, so they need no shell quoting. A process that ended since
// the scan makes ps fail and is skipped; one whose command line cannot be read still gets its
// line, with that field empty. The closing echo sets the exit code, so a vanished last pid does
// not make the script fail.
std::string process_details_script(const std::vector<std::uint32_t>& pids) {
  std::string script = "for p in";
  for (const std::uint32_t pid : pids) script += " " + std::to_string(pid);
  script +=
      "; do\n"
      "  s=$(ps -o lstart= -p \"$p\" 2>/dev/null) || continue\n"
      "  [ -n \"$s\" ] || continue\n"
      "  c=$(tr '\\000\\t\\n' '   ' < \"/proc/$p/cmdline\" 2>/dev/null)\n"
      "  printf 'D\\t%s\\t%s\\t%s\\n' \"$p\" \"$s\" \"$c\"\n"
      "done\n"
      "echo ";
  script += kDetailsEnd;
  script += '\n';
  return script;
}

// One line out of form voids the whole answer, since a partial list would look complete. Text
// after the end marker is not read.
std::optional<std::vector<clone::CloseAssessment::Process>> parse_process_details(
    std::string_view out, const std::vector<std::uint32_t>& pids) {
  std::map<std::uint32_t, clone::CloseAssessment::Process> named;
  while (!out.empty()) {
    const std::size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == kDetailsEnd) {
      std::vector<clone::CloseAssessment::Process> found;
      // Restores the order of `pids` and leaves out those without a line. Entries are moved out of
      // the map, so `pids` must hold no duplicates; the caller removes them.
      for (const std::uint32_t pid : pids)
        if (auto it = named.find(pid); it != named.end()) found.push_back(std::move(it->second));
      return found;
    }
    if (!line.starts_with("D\t")) return std::nullopt;
    line.remove_prefix(2);
    const std::size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) return std::nullopt;
    const std::size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) return std::nullopt;
    // The upper limit makes the cast below lossless.
    const auto pid = kit::parse_unsigned(line.substr(0, t1), UINT32_MAX);
    if (!pid) return std::nullopt;
    const auto p = static_cast<std::uint32_t>(*pid);
    if (std::find(pids.begin(), pids.end(), p) == pids.end()) return std::nullopt;  // never asked about
    // The script turns the NUL after each argument into a space, so "sleep\0009\000" arrives as
    // "sleep 9 " and trimming leaves "sleep 9".
    named[p] = clone::CloseAssessment::Process{p, std::string(trimmed(line.substr(t1 + 1, t2 - t1 - 1))),
                                               std::string(trimmed(line.substr(t2 + 1)))};
  }
  return std::nullopt;
}

clone::CloseAssessment::Processes remote_clone_processes(const transport::Transport& box, std::string_view host_id,
                                                         std::string_view clone_path) {
  // What a removal of the clone deletes, and so what it ends the processes of.
  cleanup::Footprint footprint{std::string(host_id), {}, std::nullopt, {}};
  footprint.roots.push_back(cleanup::Root{std::string(clone_path), false});
  footprint.roots.push_back(cleanup::Root{std::string(clone_path) + ".building", false});
  std::vector<std::string> roots;
  for (const cleanup::Root& r : footprint.roots) roots.push_back(r.path);

  auto bound = step_bound();
  if (!bound) return incomplete(host_id, "deadline");
  const auto resolved = cleanup::resolve_physical(box, roots, *bound);
  if (!resolved) {
    const auto* busy = std::get_if<cleanup::FolderBusy>(&resolved.error());
    return incomplete(host_id, busy && busy->reason == cleanup::BusyReason::Unreachable ? "unreachable" : "unresolved");
  }
  std::vector<std::string> physical;
  for (const auto& p : *resolved) {
    // One unresolved root spoils the answer, because processes under it could not be matched and
    // would be missing without notice.
    if (!p) return incomplete(host_id, "unresolved");
    physical.push_back(*p);
  }

  if (!(bound = step_bound())) return incomplete(host_id, "deadline");
  const auto scanned = transport::run_bounded(box, cleanup::footprint_cwd_scan_script(), *bound);
  if (!scanned) return incomplete(host_id, "unreachable");
  if (scanned->exit_code != 0) return incomplete(host_id, "scanFailed");
  const auto rows = fleet::parse_cwd_scan(scanned->out);
  if (!rows) return incomplete(host_id, "scanIncomplete");
  std::vector<std::uint32_t> pids = cleanup::matching_pids(*rows, footprint, physical);
  // unique drops only neighbouring repeats, so the sort has to come first: 42, 7, 42 becomes 7,
  // 42, 42 and then 7, 42.
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  if (pids.empty()) return clone::CloseAssessment::Processes{};

  if (!(bound = step_bound())) return incomplete(host_id, "deadline");
  const auto detailed = transport::run_bounded(box, process_details_script(pids), *bound);
  std::optional<std::vector<clone::CloseAssessment::Process>> details;
  // A failed run, a nonzero exit and an unreadable answer all leave `details` empty and share the
  // fallback below.
  if (detailed && detailed->exit_code == 0) details = parse_process_details(detailed->out, pids);
  if (!details) {
    // The processes are known; only their start times and command lines are not.
    std::vector<clone::CloseAssessment::Process> bare;
    for (const std::uint32_t pid : pids) bare.push_back(clone::CloseAssessment::Process{pid, {}, {}});
    return clone::CloseAssessment::Processes{std::move(bare), false};
  }
  // May hold fewer processes than `pids`, as some can end between the scan and this run; the list
  // still counts as complete.
  return clone::CloseAssessment::Processes{std::move(*details), false};
}

}  // namespace close_assessment
