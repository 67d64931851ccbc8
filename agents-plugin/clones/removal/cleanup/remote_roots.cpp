#include "agents-plugin/clones/removal/cleanup/remote_roots.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "agents-plugin/clones/removal/cleanup/footprint_pids.hpp"
#include "agents-plugin/base/own_process/own_process.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "engine/fleet/remote_scans.hpp"
#include "kit/decimal.hpp"
#include "kit/path_within.hpp"
#include "kit/utf8.hpp"

namespace cleanup {
namespace {

// The shell function that prints one path's physical form: missing trailing
// components are kept aside and appended again, a dangling link or a form
// holding a line feed fails.
constexpr std::string_view kResolveFunction =
    "r() {\n"
    "  p=$1; rest=\n"
    "  case $p in /*) ;; *) return 1 ;; esac\n"
    "  while [ ! -e \"$p\" ] && [ ! -L \"$p\" ]; do\n"
    "    rest=/${p##*/}$rest\n"
    "    p=${p%/*}\n"
    "    [ -n \"$p\" ] || p=/\n"
    "  done\n"
    "  if [ -d \"$p\" ]; then\n"
    "    q=$(cd -P -- \"$p\" 2>/dev/null && pwd -P && echo .) || return 1\n"
    "    q=${q%?.}\n"
    "  elif [ -L \"$p\" ]; then\n"
    "    return 1\n"
    "  else\n"
    "    d=${p%/*}; [ -n \"$d\" ] || d=/\n"
    "    q=$(cd -P -- \"$d\" 2>/dev/null && pwd -P && echo .) || return 1\n"
    "    q=${q%?.}\n"
    "    q=${q%/}/${p##*/}\n"
    "  fi\n"
    "  o=${q%/}$rest\n"
    "  [ -n \"$o\" ] || o=/\n"
    "  case $o in *'\n"
    "'*) return 1 ;; esac\n"
    "  printf '%s' \"$o\"\n"
    "}\n";

constexpr std::string_view kResolutionEnd = "END-OF-ROOT-RESOLUTION";

constexpr std::string_view kFootprintCwdScan =
    "[ -d /proc/self ] || exit 1\n"
    "for p in /proc/[0-9]*; do\n"
    "  [ -O \"$p\" ] || continue\n"
    "  if w=$(readlink \"$p/cwd\" 2>/dev/null); then\n"
    "    printf 'C\\t%s\\t%s\\n' \"${p#/proc/}\" \"$w\"\n"
    "    continue\n"
    "  fi\n"
    "  [ -e \"$p\" ] || continue\n"
    "  s=$(sed 's/.*) //' \"$p/stat\" 2>/dev/null | cut -c1)\n"
    "  case \"$s\" in\n"
    "    Z|X|x) ;;\n"
    "    '') [ -e \"$p\" ] && printf 'U\\t%s\\n' \"${p#/proc/}\" ;;\n"
    "    *) if (: < \"$p/environ\") 2>/dev/null; then\n"
    "         printf 'U\\t%s\\n' \"${p#/proc/}\"\n"
    "       else\n"
    "         printf 'P\\t%s\\n' \"${p#/proc/}\"\n"
    "       fi ;;\n"
    "  esac\n"
    "done\n"
    "echo END-OF-FOOTPRINT-SCAN\n";

Refusal rr_busy(BusyReason reason) { return FolderBusy{reason, false}; }

// Decimal digits after at most one '+', below `limit` (which is above 0).
std::optional<std::size_t> rr_index(std::string_view text, std::size_t limit) {
  const auto value = kit::parse_unsigned(text, limit - 1);
  if (!value) return std::nullopt;
  return static_cast<std::size_t>(*value);
}

std::string rr_join_pids(const std::vector<std::uint32_t>& pids, std::string_view sep) {
  std::string out;
  for (const std::uint32_t pid : pids) {
    if (!out.empty()) out += sep;
    out += std::to_string(pid);
  }
  return out;
}

}  // namespace

std::string resolution_script(std::span<const std::string> paths) {
  std::string script(kResolveFunction);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    script += fmt::format("if o=$(r {0}); then printf 'R\\t%s\\t%s\\n' {1} \"$o\"; else printf 'L\\t%s\\n' {1}; fi\n",
                          transport::shell_quote(kit::lossy_utf8(paths[i])), i);
  }
  script += "echo ";
  script += kResolutionEnd;
  script += '\n';
  return script;
}

std::expected<Resolution, Refusal> parse_resolution(std::string_view out, std::size_t count) {
  Resolution answers(count);
  std::vector<bool> answered(count, false);
  while (!out.empty()) {
    const std::size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line == kResolutionEnd) {
      if (std::find(answered.begin(), answered.end(), false) != answered.end())
        return std::unexpected(rr_busy(BusyReason::ScanIncomplete));
      return answers;
    }
    const std::size_t tab = line.find('\t');
    const std::string_view kind = line.substr(0, tab);
    if (kind != "L" && kind != "R") continue;
    if (tab == std::string_view::npos) return std::unexpected(rr_busy(BusyReason::ScanIncomplete));
    const std::string_view rest = line.substr(tab + 1);
    const std::size_t tab2 = rest.find('\t');
    const auto index = rr_index(rest.substr(0, tab2), count);
    if (!index || answered[*index]) return std::unexpected(rr_busy(BusyReason::ScanIncomplete));
    if (kind == "L") {
      if (tab2 != std::string_view::npos) return std::unexpected(rr_busy(BusyReason::ScanIncomplete));
    } else {
      const std::string_view path = tab2 == std::string_view::npos ? std::string_view() : rest.substr(tab2 + 1);
      if (path.empty() || path.front() != '/') return std::unexpected(rr_busy(BusyReason::ScanIncomplete));
      answers[*index] = std::string(path);
    }
    answered[*index] = true;
  }
  return std::unexpected(rr_busy(BusyReason::ScanIncomplete));
}

std::expected<Resolution, Refusal> resolve_physical(const transport::Transport& transport,
                                                    std::span<const std::string> paths,
                                                    std::chrono::milliseconds bound) {
  const auto started = std::chrono::steady_clock::now();
  const auto ran = transport::run_bounded(transport, resolution_script(paths), bound);
  if (!ran) {
    const bool slow = std::chrono::steady_clock::now() - started >= bound;
    return std::unexpected(rr_busy(slow ? BusyReason::ScanIncomplete : BusyReason::Unreachable));
  }
  if (ran->exit_code != 0) return std::unexpected(rr_busy(BusyReason::ScanIncomplete));
  return parse_resolution(ran->out, paths.size());
}

bool within_base_subtree(std::string_view root, std::string_view base) {
  const auto below = kit::names_below_without_dots(root, base);
  if (!below || below->size() < 2) return false;
  return below->front() == "base" || below->front() == "clones";
}

std::vector<std::uint32_t> matching_pids(std::span<const fleet::ProcCwd> rows, const Footprint& footprint,
                                         std::span<const std::string> physical_roots) {
  std::vector<folder_holders::ProcessRow> plain;
  plain.reserve(rows.size());
  for (const fleet::ProcCwd& row : rows) plain.push_back({row.pid, row.cwd.string()});
  const std::vector<std::string> extra(physical_roots.begin(), physical_roots.end());
  std::span<const folder_holders::ProcessRow> rest(plain);
  std::vector<std::uint32_t> pids;
  while (const auto pid = next_footprint_pid(rest, footprint, extra)) pids.push_back(*pid);
  return pids;
}

// SIGTERM to each pid, then SIGKILL a second later to those still running.
// A process that ended on the SIGTERM may have handed its pid on within that
// second (a busy host comes round its pids in about a minute), so the second
// round signals a pid only while its start time (field 22 of /proc/<pid>/stat)
// is the one read before the first.
constexpr std::string_view kStopStrays =
    "vantory_started() {{ sed 's/.*) //' \"/proc/$1/stat\" 2>/dev/null | cut -d' ' -f20; }}\n"
    "set --\n"
    "for p in {}; do\n"
    "  s=$(vantory_started \"$p\")\n"
    "  [ -n \"$s\" ] && kill -TERM \"$p\" 2>/dev/null && set -- \"$@\" \"$p:$s\"\n"
    "done\n"
    "if [ $# -gt 0 ]; then\n"
    "  sleep 1\n"
    "  for e in \"$@\"; do\n"
    "    p=${{e%%:*}}\n"
    "    [ \"$(vantory_started \"$p\")\" = \"${{e#*:}}\" ] && kill -KILL \"$p\" 2>/dev/null\n"
    "  done\n"
    "fi\n"
    "true\n";

std::string_view footprint_cwd_scan_script() { return kFootprintCwdScan; }

std::uint64_t stop_remote_strays(const transport::Transport& transport, const Footprint& footprint,
                                 std::chrono::milliseconds bound) {
  std::vector<std::string> roots;
  for (const Root& root : footprint.roots) roots.push_back(root.path);
  const auto resolved = resolve_physical(transport, roots, bound);
  if (!resolved) return 0;
  std::vector<std::string> physical;
  for (const auto& answer : *resolved) {
    if (!answer) return 0;
    physical.push_back(*answer);
  }
  const auto scanned = transport::run_bounded(transport, kFootprintCwdScan, bound);
  if (!scanned || scanned->exit_code != 0) return 0;
  const auto rows = fleet::parse_cwd_scan(scanned->out);
  if (!rows) return 0;
  const std::vector<std::uint32_t> matching = matching_pids(*rows, footprint, physical);
  if (matching.empty()) return 0;
  const auto listed = transport::run_bounded(
      transport, fmt::format("ps -ww -o pid=,args= -p \"{}\" 2>/dev/null; true\n", rr_join_pids(matching, ",")), bound);
  if (!listed) return 0;
  const auto commands = fleet::parse_proc_commands(listed->out);
  std::vector<std::uint32_t> kept;
  for (const std::uint32_t pid : matching) {
    const auto command = commands.find(pid);
    if (command != commands.end() && !own_process::is_own_engine_command(command->second)) kept.push_back(pid);
  }
  if (kept.empty()) return 0;
  (void)transport::run_bounded(transport, fmt::format(kStopStrays, rr_join_pids(kept, " ")), bound);
  return kept.size();
}

}  // namespace cleanup
