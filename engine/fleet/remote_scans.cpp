/*
 * Builds the shell scripts that search /proc on a remote host and turns tab-separated scan output
 * back into rows. The parsers share one line walker, and output without the end marker is refused
 * whole, because a shortened list would look like a complete one. Words the scripts search for are
 * written in two quoted halves; otherwise a shell given the script as an argument would find
 * itself.
 */
#include "engine/fleet/remote_scans.hpp"

#include <utility>

#include "engine/fleet/text.hpp"

namespace fleet {
namespace {

constexpr std::string_view kScanEnd = "END-OF-SCAN";
constexpr std::string_view kFootprintEnd = "END-OF-FOOTPRINT-SCAN";

using text::trim;

std::optional<std::uint32_t> parse_pid(std::string_view token) {
  return text::parse_unsigned<std::uint32_t>(trim(token));
}

// Runs `fn` over the lines of `output` (a '\r' before each '\n' removed)
// until one that is `marker` once trimmed; false when none is. `fn` returns
// false to give up at once (its result then stands).
template <class F>
bool lines_to_marker(std::string_view output, std::string_view marker, F&& fn) {
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    // A last line without a line feed still counts, so a marker at the very end of the output is
    // found. The step to `end + 1` then goes past the size and ends the loop.
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim(line) == marker) return true;
    if (!fn(line)) return false;
    at = end + 1;
  }
  return false;
}

// The tab-separated field `index` of `line` (empty when it has fewer).
std::string_view field(std::string_view line, std::size_t index) {
  // Drops one leading field per round: for "a\tb\tc" and index 1, "a\t" goes and "b" is returned.
  // An index of 3 runs out of tabs and gives the empty view.
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return {};
    line.remove_prefix(tab + 1);
  }
  return line.substr(0, line.find('\t'));
}

// "abc" as "a""bc": the shell joins the halves, and the script's own text
// never holds the whole word.
std::pair<std::string_view, std::string_view> halves(std::string_view word) {
  const std::size_t first = word.size() / 2;
  return {word.substr(0, first), word.substr(first)};
}

// Compares ASCII ranges by hand, so the answer does not depend on the locale and the bytes of a
// multi-byte character are refused.
bool valid_op_id(std::string_view id) {
  if (id.empty()) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

const std::string& proc_scan_script() {
  // Built on first use. The language makes this initialisation safe between threads, and the
  // returned reference stays valid until the program ends.
  static const std::string script = [] {
    const auto [m1, m2] = halves("vantory-hooks-settings");
    const auto [d1, d2] = halves("vantory-engine");
    std::string s;
    s += "m=\"" + std::string(m1) + "\"\"" + std::string(m2) + "\"; d=\"" + std::string(d1) + "\"\"" +
         std::string(d2) + "\"\n";
    // grep only narrows the candidates: -a reads the NUL-separated file as text and -F takes the
    // mark literally.
    s += "for f in $(grep -a -l -F -e \"$m\" /proc/[0-9]*/cmdline 2>/dev/null); do\n";
    s += "  p=${f%/cmdline}\n";
    s += "  [ -O \"$p\" ] || continue\n";
    // The grep above has the whole mark among its own arguments and can list itself. It has ended
    // by now, so its file no longer opens and the loop moves on.
    s += "  c=$(tr '\\000' ' ' < \"$f\" 2>/dev/null) || continue\n";
    // Checked again on the text just read, since the process may have started another program
    // after grep saw it.
    s += "  case \"$c\" in *\"$m\"*) ;; *) continue ;; esac\n";
    s += "  case \"$c\" in *\"$d\"*) continue ;; esac\n";
    s += "  e=$(tr '\\000' '\\n' < \"$p/environ\" 2>/dev/null)\n";
    // The first assignment wins when the variable appears more than once.
    s += "  n=$(printf '%s\\n' \"$e\" | sed -n 's/^VANTORY_AGENT_ID=//p' | head -n 1)\n";
    s += "  w=$(readlink \"$p/cwd\" 2>/dev/null)\n";
    // neither read: a process that has ended since (gone, or a zombie) is left out
    s += "  if [ -z \"$n$w\" ]; then\n";
    // The greedy match runs to the last ") ", so parentheses in a process name do no harm: "12 (a)
    // b) S 1" gives S.
    s += "    t=$(sed -n 's/.*) \\(.\\).*/\\1/p' \"$p/stat\" 2>/dev/null)\n";
    s += "    case \"$t\" in ''|Z|X) continue ;; esac\n";
    s += "  fi\n";
    s += "  printf 'P\\t%s\\t%s\\t%s\\n' \"${p#/proc/}\" \"$n\" \"$w\"\n";
    s += "done\n";
    s += "echo END-OF-SCAN\n";
    return s;
  }();
  return script;
}

std::optional<std::vector<MarkedProc>> parse_proc_scan(std::string_view output) {
  std::vector<MarkedProc> rows;
  const bool ended = lines_to_marker(output, kScanEnd, [&](std::string_view line) {
    // Foreign lines and rows with a bad pid are passed over without failing the scan; only a
    // missing end marker does that.
    if (!line.starts_with("P\t")) return true;
    const std::optional<std::uint32_t> pid = parse_pid(field(line, 1));
    if (!pid) return true;
    MarkedProc row{std::nullopt, std::nullopt, *pid};
    if (const std::string_view agent = trim(field(line, 2)); !agent.empty()) row.agent = std::string(agent);
    if (const std::string_view cwd = trim(field(line, 3)); !cwd.empty()) row.cwd = std::filesystem::path(std::string(cwd));
    rows.push_back(std::move(row));
    return true;
  });
  if (!ended) return std::nullopt;
  return rows;
}

std::optional<std::vector<ProcCwd>> parse_cwd_scan(std::string_view output) {
  std::vector<ProcCwd> rows;
  bool unreadable = false;
  const bool ended = lines_to_marker(output, kFootprintEnd, [&](std::string_view line) {
    const std::string_view kind = field(line, 0);
    if (kind.size() != 1) return true;
    // One unreadable process voids the whole scan, since its directory could be the one that
    // matters. Stopping here also means that a marker further down is not reached.
    if (kind == "U") {
      unreadable = true;
      return false;
    }
    if (kind != "C") return true;
    const std::size_t first_tab = line.find('\t');
    const std::size_t second_tab = line.find('\t', first_tab + 1);
    if (second_tab == std::string_view::npos) return true;
    const std::optional<std::uint32_t> pid = parse_pid(line.substr(first_tab + 1, second_tab - first_tab - 1));
    // The path is all that follows the second tab, untrimmed, because a directory name may itself
    // hold tabs or end in blanks.
    const std::string_view cwd = line.substr(second_tab + 1);
    if (!pid || cwd.empty()) return true;
    rows.push_back(ProcCwd{std::filesystem::path(std::string(cwd)), *pid});
    return true;
  });
  if (!ended || unreadable) return std::nullopt;
  return rows;
}

std::optional<std::string> cleanup_workers_script(std::string_view op_id) {
  if (!valid_op_id(op_id)) return std::nullopt;
  const auto [e1, e2] = halves(kCleanupOpVariable);
  const std::string arg = std::string(kCleanupShellPrefix) + std::string(op_id);
  const auto [a1, a2] = halves(arg);
  std::string s;
  // Without /proc the loop would find nothing and the marker would still be printed, which reads
  // as "no workers left". Leaving before the marker makes the parser answer none.
  s += "[ -d /proc/self ] || exit 1\n";
  s += "n=\"" + std::string(e1) + "\"\"" + std::string(e2) + "=\"'" + std::string(op_id) + "'\n";
  s += "a=\"" + std::string(a1) + "\"\"" + std::string(a2) + "\"\n";
  s += "for p in /proc/[0-9]*; do\n";
  s += "  [ -O \"$p\" ] || continue\n";
  // Each NUL-ended entry becomes a line and -x compares whole lines, so an id that merely begins
  // with this one does not match.
  s += "  if tr '\\000' '\\n' < \"$p/environ\" 2>/dev/null | grep -q -x -F -e \"$n\" \\\n";
  s += "     || tr '\\000' '\\n' < \"$p/cmdline\" 2>/dev/null | grep -q -x -F -e \"$a\"; then\n";
  s += "    printf 'W\\t%s\\n' \"${p#/proc/}\"\n";
  s += "  fi\n";
  s += "done\n";
  s += "echo END-OF-FOOTPRINT-SCAN\n";
  return s;
}

std::optional<std::vector<std::uint32_t>> parse_cleanup_workers(std::string_view output) {
  std::vector<std::uint32_t> pids;
  const bool ended = lines_to_marker(output, kFootprintEnd, [&](std::string_view line) {
    if (!line.starts_with("W\t")) return true;
    if (const std::optional<std::uint32_t> pid = parse_pid(line.substr(2))) pids.push_back(*pid);
    return true;
  });
  if (!ended) return std::nullopt;
  return pids;
}

}  // namespace fleet
