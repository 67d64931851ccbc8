/*
 * Finds which of the user's processes sit in which directories, hold which paths open or carry an
 * agent's mark, and ends marked ones. Where /proc is there it is read directly; otherwise ps and
 * lsof are run through the bounded runner and their text is parsed. The directory and open-path
 * scans give none when a process cannot be accounted for, while the marked scans of /proc pass
 * over what they cannot read. Between scan_marked_runs and end_run, the start time tells a process
 * from a later one with the same pid.
 */
#include "engine/fleet/scans.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <utility>

#include "engine/fleet/runner.hpp"
#include "engine/fleet/text.hpp"
#include "kit/path_within.hpp"
#include "kit/utf8.hpp"

namespace fleet {
namespace {

using namespace std::chrono_literals;
using text::each_line;
using text::is_space;
using text::next_token;
using text::trim;
using text::trim_front;

std::optional<std::uint32_t> parse_u32(std::string_view token, int base = 10) {
  return text::parse_unsigned<std::uint32_t>(token, base);
}

// Holds for each program run, not for a whole scan: scan_cwds_ps_lsof runs three in a row and can
// take about 30 s.
constexpr auto kScanLimit = 10s;
// Also per run, so scan_marked_ps, with up to three runs, can take about 6 s.
constexpr auto kMarkedLimit = 2s;
// How long a process killed with SIGKILL is given to be gone.
constexpr std::chrono::milliseconds kKillSettle{1000};
// A command line holding this word is not marked, whatever else it holds.
constexpr std::string_view kEngineWord = "vantory-engine";
// The "=" belongs to the prefix, so a longer name such as VANTORY_AGENT_ID2 does not match.
constexpr std::string_view kIdentityPrefix = "VANTORY_AGENT_ID=";
// The flag of a process that changed privileges since its last exec.
constexpr std::uint32_t kSetPrivilegesFlag = 0x100;

std::string uid_text() { return std::to_string(::getuid()); }

// Gives {10, 11} as "10,11", the list form that -p takes. Callers deal with an empty list first,
// as it would leave -p without a value.
std::string join_pids(const std::vector<std::uint32_t>& pids) {
  std::string out;
  for (const std::uint32_t pid : pids) {
    if (!out.empty()) out += ',';
    out += std::to_string(pid);
  }
  return out;
}

// Any failure of stat counts as absent, a permission error included.
bool exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

// The whole file, or the errno of the failure.
std::optional<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[8192];
  // Read piece by piece to the end, because files under /proc commonly report a size of 0 and
  // cannot be measured first.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The target of the link at `path`, or the errno of the failure.
std::expected<std::string, int> read_link(const std::string& path) {
  // readlink cuts a long target without saying so. A result that fills the buffer is therefore
  // taken as cut and read again at twice the size: a 300-byte target fails at 256 and fits at 512.
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The numbered entries of a process tree's root, in listing order; none when
// the root cannot be listed or (with `strict`) an entry cannot be read.
std::optional<std::vector<std::pair<std::uint32_t, std::string>>> list_pids(const std::filesystem::path& root,
                                                                            bool strict) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (;;) {
    // readdir returns null at the end and on an error alike. Only errno tells them apart, so it
    // has to be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0 && strict) {
        ::closedir(dir);
        return std::nullopt;
      }
      break;
    }
    const std::string_view name(entry->d_name);
    if (!kit::valid_utf8(name)) continue;
    // Other names, such as "self", are not numbers and drop out here. The name is kept beside the
    // pid to build paths from.
    if (const std::optional<std::uint32_t> pid = parse_u32(name)) out.emplace_back(*pid, std::string(name));
  }
  ::closedir(dir);
  return out;
}

enum class Verdict { skip, no_answer };

// After a failed read (`error`) for the process at `dir`: whether the process
// is passed over (it has gone, it is a zombie, or it is alive but not ours to
// read) or the scan cannot answer.
Verdict unreadable_process(const std::string& dir, int error) {
  // Read before the folder is checked: if the process ends between the two steps, the folder is
  // gone and the process is skipped, not reported as unreadable.
  const std::optional<char> state = proc_state(dir);
  if (!exists(dir.c_str())) return Verdict::skip;
  if (error == ENOENT) return Verdict::skip;
  if (state && (*state == 'Z' || *state == 'X' || *state == 'x')) return Verdict::skip;
  if (!state) return Verdict::no_answer;
  // Only a refused permission marks a living process as one to pass over. Another error, such as
  // EIO, leaves the scan without an answer.
  if (error != EACCES && error != EPERM) return Verdict::no_answer;
  return Verdict::skip;
}

// Whether to look at process directory `dir` of `uid`; none when the scan
// cannot answer.
std::optional<bool> owned_by(const std::string& dir, uid_t uid) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // The process ended after the folder was listed, which is no failure.
    if (errno == ENOENT) return false;
    return std::nullopt;
  }
  return st.st_uid == uid;
}

// The "=" after each column name suppresses the header, so the parser meets nothing but rows.
std::optional<std::vector<PsRow>> list_ps_flags(const ProbePrograms& programs) {
  const std::optional<std::string> out = bounded_output_checked(
      programs.ps, {"-ww", "-U", uid_text(), "-o", "pid=,flags=,stat="}, kScanLimit, ExitRule::must_be_zero);
  if (!out) return std::nullopt;
  return parse_ps_flags(*out);
}

}  // namespace

// ---- Current directories, open paths, command lines ------------------------

std::optional<std::vector<ProcCwd>> scan_cwds_local() {
  // The choice is made at run time by what the machine offers, not by the platform of the build.
  if (exists("/proc/self/cwd")) return scan_proc_cwds("/proc", ::getuid());
  return scan_cwds_ps_lsof();
}

// ps is run before and after lsof to judge a process that lsof does not list: if it has ended
// meanwhile the gap is harmless, if it still lives the listing is incomplete and the answer is
// none.
std::optional<std::vector<ProcCwd>> scan_cwds_ps_lsof(const ProbePrograms& programs) {
  const std::optional<std::vector<PsRow>> before = list_ps_flags(programs);
  if (!before) return std::nullopt;
  // -a joins the conditions with "and"; without it lsof would list whatever meets either of them.
  const std::optional<std::string> listing = bounded_output_checked(
      programs.lsof, {"-a", "-d", "cwd", "-u", uid_text(), "-Fpn"}, kScanLimit, ExitRule::must_be_zero);
  if (!listing) return std::nullopt;
  const auto cwds = parse_lsof_cwds(*listing);
  const std::optional<std::vector<PsRow>> after = list_ps_flags(programs);
  if (!after) return std::nullopt;
  // An empty map is refused before the comparison, which would accept it if every process seen
  // earlier were excused.
  if (cwds.empty() || !lsof_scan_complete(*before, cwds, *after)) return std::nullopt;
  std::vector<ProcCwd> out;
  out.reserve(cwds.size());
  for (const auto& [pid, cwd] : cwds) out.push_back(ProcCwd{cwd, pid});
  return out;
}

std::optional<std::vector<ProcPaths>> scan_open_paths_local() {
  if (exists("/proc/self/fd")) return scan_proc_open_paths("/proc", ::getuid());
  return scan_open_paths_lsof();
}

std::optional<std::vector<ProcPaths>> scan_open_paths_lsof(const ProbePrograms& programs) {
  // -n and -P keep lsof from looking up host and port names, which can be slow; -w turns its
  // warnings off.
  const std::optional<std::string> listing = bounded_output_checked(
      programs.lsof, {"-w", "-n", "-P", "-u", uid_text(), "-Fpn"}, kScanLimit, ExitRule::must_be_zero);
  if (!listing) return std::nullopt;
  std::vector<ProcPaths> records = parse_lsof_paths(*listing);
  const auto self = static_cast<std::uint32_t>(::getpid());
  // A listing without this very process cannot have seen every process.
  if (std::none_of(records.begin(), records.end(), [&](const ProcPaths& r) { return r.pid == self; })) {
    return std::nullopt;
  }
  return records;
}

std::optional<CommandMap> proc_commands(const std::vector<std::uint32_t>& pids, const ProbePrograms& programs) {
  // Answered without running ps, which would get -p with no value.
  if (pids.empty()) return CommandMap{};
  // The exit status is ignored because ps can report failure when listed pids have ended. Those
  // pids are then simply missing from the map.
  const std::optional<std::string> out = bounded_output_checked(
      programs.ps, {"-ww", "-o", "pid=,args=", "-p", join_pids(pids)}, kScanLimit, ExitRule::ignored);
  if (!out) return std::nullopt;
  return parse_proc_commands(*out);
}

namespace {

// Calls `fn(pid, dir, cwd)` for every process of `uid` under `root` whose
// current directory could be read, in listing order; `fn` answers whether the
// scan goes on. False when the scan cannot answer.
template <class F>
bool each_owned_process(const std::filesystem::path& root, uid_t uid, F&& fn) {
  // Strict, because an entry lost to a read error would be a process nobody knows was missed.
  const auto pids = list_pids(root, true);
  if (!pids) return false;
  for (const auto& [pid, name] : *pids) {
    const std::string dir = (root / name).native();
    const std::optional<bool> ours = owned_by(dir, uid);
    if (!ours) return false;
    if (!*ours) continue;
    std::expected<std::string, int> cwd = read_link(dir + "/cwd");
    if (!cwd) {
      if (unreadable_process(dir, cwd.error()) == Verdict::no_answer) return false;
      continue;
    }
    // A false from `fn` counts as "cannot answer", not as an early success, so the callers throw
    // their rows away.
    if (!fn(pid, dir, std::filesystem::path(std::move(*cwd)))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<ProcCwd>> scan_proc_cwds(const std::filesystem::path& root, uid_t uid) {
  std::vector<ProcCwd> out;
  const bool complete = each_owned_process(root, uid, [&](std::uint32_t pid, const std::string&, std::filesystem::path cwd) {
    out.push_back(ProcCwd{std::move(cwd), pid});
    return true;
  });
  if (!complete) return std::nullopt;
  return out;
}

std::optional<std::vector<ProcPaths>> scan_proc_open_paths(const std::filesystem::path& root, uid_t uid) {
  std::vector<ProcPaths> out;
  const bool complete = each_owned_process(root, uid, [&](std::uint32_t pid, const std::string& dir, std::filesystem::path cwd) {
    // The current directory is the record's first path and the open descriptors follow it.
    ProcPaths record{{std::move(cwd)}, pid};
    const std::string fd_dir = dir + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    // The same judgement as for an unreadable directory link: true passes over this process
    // without a record, false ends the scan.
    if (fds == nullptr) return unreadable_process(dir, errno) == Verdict::skip;
    while (const dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] == '.') continue;
      std::expected<std::string, int> target = read_link(fd_dir + "/" + entry->d_name);
      // A descriptor closed since the folder was opened has no link any more and is left out.
      // Targets that are no paths, such as "socket:[123]", are kept as they are.
      if (target) record.paths.emplace_back(std::move(*target));
    }
    ::closedir(fds);
    out.push_back(std::move(record));
    return true;
  });
  if (!complete) return std::nullopt;
  return out;
}

// ---- Parsers ----------------------------------------------------------------

std::optional<std::vector<PsRow>> parse_ps_flags(std::string_view text) {
  std::vector<PsRow> rows;
  bool valid = true;
  each_line(text, [&](std::string_view line) {
    // After the first bad line the rest is passed over by this flag, as the walk itself goes on to
    // the end of the text.
    if (!valid || trim(line).empty()) return;
    const std::optional<std::uint32_t> pid = parse_u32(next_token(line));
    // The flags are hexadecimal: "42 4104 S+" gives pid 42 and 0x4104, which has the 0x100 bit
    // that lsof_scan_complete tests.
    const std::optional<std::uint32_t> flags = parse_u32(next_token(line), 16);
    const std::string_view state = next_token(line);
    if (!pid || !flags || state.empty()) {
      // One unreadable row voids the list, since a process missing from it would escape the
      // completeness check.
      valid = false;
      return;
    }
    rows.push_back(PsRow{*pid, *flags, state.front() == 'Z'});
  });
  if (!valid) return std::nullopt;
  return rows;
}

std::unordered_map<std::uint32_t, std::filesystem::path> parse_lsof_cwds(std::string_view text) {
  std::unordered_map<std::uint32_t, std::filesystem::path> out;
  std::optional<std::uint32_t> current;
  each_line(text, [&](std::string_view line) {
    // lsof prints one field per line, led by its letter: "p42", "fcwd", "n/w" maps 42 to /w. A bad
    // pid empties `current`, so the names after it are not credited to the process before.
    if (line.starts_with('p')) {
      current = parse_u32(trim(line.substr(1)));
    } else if (line.starts_with('n') && current) {
      out[*current] = std::filesystem::path(std::string(line.substr(1)));
    }
  });
  return out;
}

// True when each process from `before` has a directory or an excuse: a zombie, a process with the
// privileges flag, or one that is gone or a zombie in `after`. With 10 and 11 before and a
// directory for 10 only, the result is false if 11 still lives afterwards and true if it has
// ended. Processes first seen in `after` are not checked.
bool lsof_scan_complete(const std::vector<PsRow>& before,
                        const std::unordered_map<std::uint32_t, std::filesystem::path>& cwds,
                        const std::vector<PsRow>& after) {
  std::unordered_map<std::uint32_t, bool> alive_after;  // pid -> not a zombie
  // A new entry starts as false, so a pid listed twice counts as alive when either row is.
  for (const PsRow& row : after) alive_after[row.pid] = alive_after[row.pid] || !row.zombie;
  for (const PsRow& row : before) {
    if (row.zombie || (row.flags & kSetPrivilegesFlag) != 0 || cwds.contains(row.pid)) continue;
    const auto later = alive_after.find(row.pid);
    if (later != alive_after.end() && later->second) return false;
  }
  return true;
}

std::vector<ProcPaths> parse_lsof_paths(std::string_view text) {
  std::vector<ProcPaths> records;
  each_line(text, [&](std::string_view line) {
    if (line.starts_with('p')) {
      // A bad pid still opens a record, under 0, to catch the paths that follow; otherwise they
      // would join the previous process. These records are erased at the end.
      records.push_back(ProcPaths{{}, parse_u32(trim(line.substr(1))).value_or(0)});
    } else if (line.starts_with("n/") && !records.empty()) {
      records.back().paths.emplace_back(std::string(line.substr(1)));
    }
  });
  std::erase_if(records, [](const ProcPaths& r) { return r.pid == 0; });
  return records;
}

CommandMap parse_proc_commands(std::string_view text) {
  CommandMap out;
  each_line(text, [&](std::string_view line) {
    line = trim_front(line);
    std::size_t end = 0;
    while (end < line.size() && !is_space(line[end])) ++end;
    const std::optional<std::uint32_t> pid = parse_u32(line.substr(0, end));
    // A line that is nothing but a pid gives no entry.
    if (!pid || end == line.size()) return;
    // For " 42 sh -c x" this stores "sh -c x" under 42. A pid that appears again replaces the
    // earlier text.
    out[*pid] = std::string(trim(line.substr(end + 1)));
  });
  return out;
}

std::optional<char> proc_state(const std::filesystem::path& dir) {
  const std::optional<std::string> text = read_file((dir / "stat").native());
  if (!text || !kit::valid_utf8(*text)) return std::nullopt;
  // The name in parentheses may itself hold blanks and parentheses, so the search starts from the
  // end: "12 (a) b) S 1" gives S.
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const std::string_view rest = trim_front(std::string_view(*text).substr(close + 1));
  if (rest.empty()) return std::nullopt;
  return rest.front();
}

// ---- Marked processes and agent identity -----------------------------------

namespace {

// The process of a /proc folder has not ended: its folder is there and it is
// not a zombie.
bool still_running(const std::string& dir) {
  // A stat that cannot be read counts as ended.
  const std::optional<char> state = proc_state(dir);
  return state && *state != 'Z' && *state != 'X';
}

}  // namespace

// A plain substring test: the mark may sit anywhere, even inside a longer argument, and the engine
// word overrules it.
bool is_marked_command(std::string_view command, std::string_view mark) {
  return command.find(mark) != std::string_view::npos && command.find(kEngineWord) == std::string_view::npos;
}

std::optional<std::vector<MarkedProc>> scan_marked_local() {
  if (exists("/proc/self/environ")) return scan_proc_root("/proc");
  return scan_marked_ps();
}

// Takes up to three runs: all command lines to find the marks, the environments of the marked
// pids, and lsof for those without an identity. A row with an agent therefore has no directory
// here, unlike one from scan_proc_root.
std::optional<std::vector<MarkedProc>> scan_marked_ps(const ProbePrograms& programs) {
  const std::optional<std::string> listing = bounded_output_checked(
      programs.ps, {"-ww", "-U", uid_text(), "-o", "pid=,command="}, kMarkedLimit, ExitRule::must_be_zero);
  if (!listing) return std::nullopt;
  std::vector<std::uint32_t> marked;
  each_line(*listing, [&](std::string_view line) {
    if (!is_marked_command(line)) return;
    if (const std::optional<std::uint32_t> pid = parse_u32(next_token(line))) marked.push_back(*pid);
  });
  // Besides saving work, this keeps the next ps from running without a -p, when it would choose
  // the processes itself.
  if (marked.empty()) return std::vector<MarkedProc>{};

  // -E makes ps print the environment along with the command.
  std::vector<std::string> args{"-E", "-ww", "-o", "pid=,command="};
  for (const std::uint32_t pid : marked) {
    args.emplace_back("-p");
    args.push_back(std::to_string(pid));
  }
  const std::optional<std::string> environments =
      bounded_output_checked(programs.ps, args, kMarkedLimit, ExitRule::ignored);
  if (!environments) return std::nullopt;
  std::vector<MarkedProc> rows;
  std::vector<std::uint32_t> unidentified;
  each_line(*environments, [&](std::string_view line) {
    line = trim_front(line);
    // next_token eats what it reads, so the pid is taken from a copy and `line` stays whole for
    // the identity search.
    std::string_view rest = line;
    const std::optional<std::uint32_t> pid = parse_u32(next_token(rest));
    if (!pid) return;
    rows.push_back(MarkedProc{identity_from_ps_env_line(line), std::nullopt, *pid});
    if (!rows.back().agent) unidentified.push_back(*pid);
  });
  if (unidentified.empty()) return rows;

  const std::optional<std::string> dirs = bounded_output_checked(
      programs.lsof, {"-a", "-d", "cwd", "-Fpn", "-p", join_pids(unidentified)}, kMarkedLimit, ExitRule::ignored);
  if (!dirs) return std::nullopt;
  const auto cwds = parse_lsof_cwds(*dirs);
  for (MarkedProc& row : rows) {
    if (row.agent) continue;
    // A process lsof does not show keeps an empty directory, which thread_scan_verdict answers
    // with "identityUnreadable" when it has a clone root to compare with.
    if (const auto found = cwds.find(row.pid); found != cwds.end()) row.cwd = found->second;
  }
  return rows;
}

std::optional<std::vector<MarkedProc>> scan_proc_root(const std::filesystem::path& root) {
  const auto pids = list_pids(root, false);
  if (!pids) return std::nullopt;
  const uid_t uid = ::getuid();
  std::vector<MarkedProc> out;
  for (const auto& [pid, name] : *pids) {
    const std::string dir = (root / name).native();
    struct stat st {};
    // A process that vanished or belongs to another user is passed over; a single failure does not
    // spoil this scan.
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid) continue;
    const std::optional<std::string> cmdline = read_file(dir + "/cmdline");
    if (!cmdline) continue;
    std::string command = kit::lossy_utf8(*cmdline);
    // Arguments are separated by NUL in /proc. Blanks give the text the form ps prints, so both
    // ways use the same test.
    std::replace(command.begin(), command.end(), '\0', ' ');
    if (!is_marked_command(command)) continue;

    MarkedProc row{std::nullopt, std::nullopt, pid};
    if (const std::optional<std::string> environ = read_file(dir + "/environ")) {
      const std::string text = kit::lossy_utf8(*environ);
      std::string_view rest(text);
      // Walks the NUL-ended entries: "A=1", then "VANTORY_AGENT_ID=a1" gives a1. The first entry
      // with the prefix decides even when its value is empty, and the row then has no agent.
      while (!rest.empty()) {
        const std::size_t nul = rest.find('\0');
        const std::string_view piece = rest.substr(0, nul);
        if (piece.starts_with(kIdentityPrefix)) {
          if (piece.size() > kIdentityPrefix.size()) row.agent = std::string(piece.substr(kIdentityPrefix.size()));
          break;
        }
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
      }
    }
    if (std::expected<std::string, int> cwd = read_link(dir + "/cwd")) row.cwd = std::filesystem::path(std::move(*cwd));
    // Neither could be read: a process that ended after its command line was
    // read (gone, or a zombie) holds nothing and is nobody's any more.
    if (!row.agent && !row.cwd && !still_running(dir)) continue;
    out.push_back(std::move(row));
  }
  return out;
}

// Counts over all users, as there is no owner test here; processes whose command line cannot be
// read are left out.
std::optional<std::size_t> count_marked_in_proc(const std::filesystem::path& root, std::string_view mark) {
  const auto pids = list_pids(root, false);
  if (!pids) return std::nullopt;
  std::size_t count = 0;
  for (const auto& [pid, name] : *pids) {
    std::optional<std::string> cmdline = read_file((root / name).native() + "/cmdline");
    if (!cmdline) continue;
    std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
    if (is_marked_command(*cmdline, mark)) ++count;
  }
  return count;
}

namespace {

// The start time of the process of /proc folder `dir` (field 22 of its stat);
// none when unreadable.
std::optional<std::uint64_t> start_ticks(const std::string& dir) {
  const std::optional<std::string> stat_text = read_file(dir + "/stat");
  if (!stat_text) return std::nullopt;
  const std::size_t close = stat_text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat_text).substr(close + 1);
  std::string_view token;
  // fields 3 to 22 follow the name
  for (int field = 3; field <= 22; ++field) token = next_token(rest);
  return text::parse_unsigned<std::uint64_t>(token, 10);
}

// Follows the same rule as scan_proc_root: the first entry with the prefix decides. An unreadable
// environment and an empty value both give none.
std::optional<std::string> identity_in_environ(const std::string& dir) {
  const std::optional<std::string> environ = read_file(dir + "/environ");
  if (!environ) return std::nullopt;
  const std::string text = kit::lossy_utf8(*environ);
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    const std::string_view piece = rest.substr(0, nul);
    if (piece.starts_with(kIdentityPrefix)) {
      if (piece.size() > kIdentityPrefix.size()) return std::string(piece.substr(kIdentityPrefix.size()));
      return std::nullopt;
    }
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return std::nullopt;
}

// Whether the process of `pidfd` has ended within `wait`.
bool ended_within(int pidfd, std::chrono::milliseconds wait) {
  // Fixed once, so that interrupted polls do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{pidfd, POLLIN, 0};
    // Once the deadline has passed, the 0 makes this a last look without waiting, where a negative
    // value would wait for ever.
    const int got = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (got > 0) return true;
    if (got == 0 || errno != EINTR) return false;
  }
}

}  // namespace

std::optional<std::vector<MarkedRun>> scan_marked_runs(const std::filesystem::path& root, std::string_view mark) {
  const auto pids = list_pids(root, false);
  if (!pids) return std::nullopt;
  const uid_t uid = ::getuid();
  std::vector<MarkedRun> out;
  for (const auto& [pid, name] : *pids) {
    const std::string dir = (root / name).native();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::optional<std::string> cmdline = read_file(dir + "/cmdline");
    if (!cmdline) continue;
    std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
    if (!is_marked_command(*cmdline, mark) || !still_running(dir)) continue;
    const std::optional<std::uint64_t> started = start_ticks(dir);
    // Without a start time end_run could not recognise the process again, so it is not reported.
    if (!started) continue;
    out.push_back(MarkedRun{identity_in_environ(dir), pid, *started});
  }
  return out;
}

std::vector<MarkedRun> runs_of_unlisted(const std::vector<MarkedRun>& runs, const std::vector<std::string>& listed) {
  std::vector<MarkedRun> out;
  for (const MarkedRun& run : runs) {
    // A run without an identity is not returned, since nothing tells whom it belongs to. With runs
    // of a1, a2 and one unnamed, and a1 listed, only a2 comes back.
    if (run.agent && std::find(listed.begin(), listed.end(), *run.agent) == listed.end()) out.push_back(run);
  }
  return out;
}

bool end_run(const MarkedRun& run, std::chrono::milliseconds grace, const std::filesystem::path& root) {
  if (run.pid == 0) return false;
  // Opened before the start time is compared. If the pid was reused earlier, the times differ and
  // nothing is sent; if the process ends later, the descriptor still refers to it and no successor
  // can be hit.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(run.pid), 0));
  if (pidfd < 0) return false;
  const std::string dir = (root / std::to_string(run.pid)).native();
  // An unreadable start time is none, which equals no number, so such a process is left alone.
  const bool same = start_ticks(dir) == run.started && still_running(dir);
  const bool sent = same && ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0;
  // SIGKILL follows only when the process is still there after `grace`. The wait after it is
  // bounded and its result does not matter.
  if (sent && !ended_within(pidfd, grace) && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
    (void)ended_within(pidfd, kKillSettle);
  }
  ::close(pidfd);
  // True means that SIGTERM was delivered, not that the process is known to have ended.
  return sent;
}

std::optional<std::string> identity_from_ps_env_line(std::string_view line) {
  // Goes through the words between blanks, so "42 sh VANTORY_AGENT_ID=a1 X=1" gives a1. The first
  // match decides, and an empty value gives none without looking further.
  for (std::string_view token = next_token(line); !token.empty(); token = next_token(line)) {
    if (!token.starts_with(kIdentityPrefix)) continue;
    token.remove_prefix(kIdentityPrefix.size());
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  return std::nullopt;
}

// A row with an agent is judged by its id alone, one without by its directory. For agent a1 and
// clone root /c, the rows (a1, 10), (a2, 11) and (no agent, /c/x, 12) give the pids 10 and 12.
ThreadScanVerdict thread_scan_verdict(const std::optional<std::vector<MarkedProc>>& scan, std::string_view agent_id,
                                      const std::optional<std::filesystem::path>& clone_root) {
  if (!scan) return ThreadScanVerdict{ThreadScanVerdict::Unknown{"scanFailed"}};
  std::vector<std::uint32_t> pids;
  for (const MarkedProc& row : *scan) {
    if (row.agent) {
      if (*row.agent == agent_id) pids.push_back(row.pid);
      continue;
    }
    // With no clone root to compare with, unidentified processes are ignored.
    if (!clone_root) continue;
    // This process might belong to the agent, so the answer is unknown even when matching pids
    // were already found.
    if (!row.cwd) return ThreadScanVerdict{ThreadScanVerdict::Unknown{"identityUnreadable"}};
    if (kit::lies_within(row.cwd->native(), clone_root->native())) pids.push_back(row.pid);
  }
  if (pids.empty()) return ThreadScanVerdict{ThreadScanVerdict::NoProcesses{}};
  return ThreadScanVerdict{ThreadScanVerdict::Processes{std::move(pids)}};
}

}  // namespace fleet
