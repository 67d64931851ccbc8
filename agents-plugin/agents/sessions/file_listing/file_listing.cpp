#include "agents-plugin/agents/sessions/file_listing/file_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <deque>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/hosts/session_hosts/host_script.hpp"
#include "agents-plugin/agents/hosts/session_hosts/hosts_and_homes.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"

namespace gui {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool safe_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

// Calls `each` with every NUL-ended record of `text`; the last may lack its
// NUL. `each` answers false to stop.
template <class F>
void fl_records(std::string_view text, F&& each) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\0', at);
    if (end == std::string_view::npos) end = text.size();
    if (!each(text.substr(at, end - at))) return;
    at = end + 1;
  }
}

int fl_read(int fd, char* buf, std::size_t n) {
  ssize_t got;
  do got = ::read(fd, buf, n);
  while (got < 0 && errno == EINTR);
  return static_cast<int>(got);
}

// The exit status of a child whose output was read to the end.
std::optional<spawn_gate::ExitStatus> fl_run_capture(spawn_gate::Command command, std::string& out) {
  auto child = spawn_gate::start(command);
  if (!child) return std::nullopt;
  char buf[4096];
  for (int n; (n = fl_read(child->stdout_fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(child->stdout_fd);
  auto status = spawn_gate::reap(child->pid);
  if (!status) return std::nullopt;
  return *status;
}

bool fl_inside_work_tree(const fs::path& root) {
  spawn_gate::Command c = spawn_gate::command("git");
  c.args({"-C", root.string(), "rev-parse", "--is-inside-work-tree"})
      .stdin_to(spawn_gate::Stdio::Null)
      .stdout_to(spawn_gate::Stdio::Pipe)
      .stderr_to(spawn_gate::Stdio::Null);
  std::string out;
  const auto status = fl_run_capture(std::move(c), out);
  if (!status || !status->success()) return false;
  const std::size_t b = out.find_first_not_of("\t\n\f\r ");
  if (b == std::string::npos) return false;
  return out.substr(b, out.find_last_not_of("\t\n\f\r ") - b + 1) == "true";
}

// Lower case, code point by code point, with the C.UTF-8 character tables.
// `text` in lower case, one code point a unit, into `out` (its room kept
// from one path to the next). ASCII, the usual case, needs no decoding.
void fl_lower_into(std::string_view text, std::u32string& out) {
  out.resize(text.size());
  std::size_t n = 0;
  bool ascii = true;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80) {
      ascii = false;
      break;
    }
    out[n++] = b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b;
  }
  if (ascii) return;
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  n = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    len = std::min(len, text.size() - at);
    char32_t c = len == 1 ? lead : lead & (0xFF >> (len + 1));
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else if (utf8) {
      c = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
    }
    out[n++] = c;
    at += len;
  }
  out.resize(n);
}

std::u32string fl_lower(std::string_view text) {
  std::u32string out;
  fl_lower_into(text, out);
  return out;
}

std::u32string_view fl_last_segment(std::u32string_view s) {
  const std::size_t cut = s.rfind(U'/');
  return cut == std::u32string_view::npos ? s : s.substr(cut + 1);
}

bool fl_in_order(std::u32string_view needle, std::u32string_view hay) {
  std::size_t at = 0;
  for (const char32_t c : needle) {
    at = hay.find(c, at);
    if (at == std::u32string_view::npos) return false;
    ++at;
  }
  return true;
}

}  // namespace

bool valid_list_query(std::string_view query) {
  if (query.empty()) return true;
  if (query.front() == '/') return false;
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t end = query.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = query.size();
    if (query.substr(at, end - at) == "..") return false;
    at = end + 1;
  }
  return true;
}

FileListing walk_files_bounded(const fs::path& root) {
  FileListing out;
  struct Pending {
    fs::path dir;
    std::string prefix;
    std::size_t depth;
  };
  std::deque<Pending> queue;
  queue.push_back({root, "", 0});
  while (!queue.empty()) {
    Pending next = std::move(queue.front());
    queue.pop_front();
    DIR* dir = ::opendir(next.dir.c_str());
    if (!dir) continue;
    std::vector<std::pair<std::string, bool>> names;  // name, is a directory
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir;
      if (e->d_type != DT_UNKNOWN) {
        is_dir = e->d_type == DT_DIR;
      } else {
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        is_dir = S_ISDIR(st.st_mode);
      }
      names.emplace_back(name, is_dir);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [name, is_dir] : names) {
      if (name == ".git" || !kit::valid_utf8(name)) continue;
      if (out.examined == kListRecordCap) {
        out.truncated = true;
        return out;
      }
      ++out.examined;
      std::string rel = next.prefix.empty() ? name : next.prefix + "/" + name;
      if (is_dir && next.depth + 1 < kListWalkDepth) queue.push_back({next.dir / name, rel, next.depth + 1});
      out.entries.push_back({std::move(rel), is_dir});
    }
  }
  return out;
}

std::optional<FileListing> git_files_bounded(const fs::path& root) {
  if (!fl_inside_work_tree(root)) return std::nullopt;
  spawn_gate::Command c = spawn_gate::command("git");
  c.args({"-C", root.string(), "ls-files", "-z", "--cached", "--others", "--exclude-standard"})
      .stdin_to(spawn_gate::Stdio::Null)
      .stdout_to(spawn_gate::Stdio::Pipe)
      .stderr_to(spawn_gate::Stdio::Null);
  auto child = spawn_gate::start(c);
  if (!child) return std::nullopt;
  FileListing out;
  std::string pending;  // the record read so far
  std::string last;
  bool have_last = false;
  bool stop = false;
  const auto take = [&](std::string record) {
    if (have_last && record == last) return;
    if (out.examined == kListRecordCap) {
      out.truncated = true;
      stop = true;
      return;
    }
    ++out.examined;
    if (kit::valid_utf8(record) && safe_relative(record)) out.entries.push_back({record, false});
    last = std::move(record);
    have_last = true;
  };
  char buf[65536];
  while (!stop) {
    const int n = fl_read(child->stdout_fd, buf, sizeof buf);
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    for (std::size_t nul; !stop && (nul = chunk.find('\0')) != std::string_view::npos;) {
      pending.append(chunk.substr(0, nul));
      take(std::exchange(pending, {}));
      chunk.remove_prefix(nul + 1);
    }
    if (!stop) pending.append(chunk);
  }
  if (!stop && !pending.empty()) take(std::move(pending));
  ::kill(child->pid, SIGKILL);  // an ended child: nothing to do
  ::close(child->stdout_fd);
  const auto status = spawn_gate::reap(child->pid);
  if (out.truncated || (status && status->success())) return out;
  return std::nullopt;
}

FileListing parse_remote_listing(std::string_view output, bool cut) {
  FileListing out;
  out.truncated = cut;
  std::optional<std::string_view> last;
  fl_records(output, [&](std::string_view record) {
    if (record.empty() || record == last) return true;
    if (out.examined == kListRecordCap) {
      out.truncated = true;
      return false;
    }
    last = record;
    if (!kit::valid_utf8(record) || record.size() < 2 || (!record.starts_with("f ") && !record.starts_with("d ")))
      return true;
    ++out.examined;
    const std::string_view rest = record.substr(2);
    if (safe_relative(rest)) out.entries.push_back({std::string(rest), record.front() == 'd'});
    return true;
  });
  return out;
}

std::vector<ThreadFileEntry> rank_files(std::vector<ThreadFileEntry> entries, std::string_view query,
                                        std::uint32_t limit) {
  const std::size_t cap = std::min<std::size_t>(limit, kListResultCap);
  const std::u32string q = fl_lower(query);
  const std::u32string_view q_last = fl_last_segment(q);
  std::vector<ThreadFileEntry> buckets[4];
  std::u32string p;
  for (ThreadFileEntry& e : entries) {
    if (buckets[0].size() >= cap) break;  // nothing after this can be returned
    fl_lower_into(e.path, p);
    int bucket;
    if (p == q) {
      bucket = 0;
    } else if (p.starts_with(q)) {
      bucket = 1;
    } else if (p.find(q) != std::u32string::npos) {
      bucket = 2;
    } else if (fl_in_order(q, p) || (!q_last.empty() && fl_last_segment(p).find(q_last) != std::u32string_view::npos)) {
      bucket = 3;
    } else {
      continue;
    }
    if (buckets[bucket].size() < cap) buckets[bucket].push_back(std::move(e));
  }
  std::vector<ThreadFileEntry> out;
  for (auto& b : buckets) {
    for (auto& e : b) {
      if (out.size() == cap) return out;
      out.push_back(std::move(e));
    }
  }
  return out;
}

namespace {

Service<FileListing> fl_local(const fs::path& cwd, const fs::path& project_path) {
  std::error_code ec;
  if (!fs::is_directory(cwd, ec)) {
    return std::unexpected(std::string(fs::is_directory(project_path, ec) ? "cloneNotReady" : "projectFolderMissing"));
  }
  if (auto listed = git_files_bounded(cwd)) return std::move(*listed);
  return walk_files_bounded(cwd);
}

std::string fl_remote_script() {
  return fmt::format(
      "cd -- \"$1\" 2>/dev/null || exit 3\n"
      "if [ \"$(git rev-parse --is-inside-work-tree 2>/dev/null)\" = true ]; then\n"
      "  git ls-files -z --cached --others --exclude-standard | sed -z 's/^/f /'\n"
      "else\n"
      "  find . -mindepth 1 -maxdepth {} -name .git -prune -o \\( -type d -printf 'd %P\\0' \\) -o -printf 'f %P\\0'\n"
      "fi | head -z -n {}\n",
      kListWalkDepth, kListRecordCap + 1);
}

Service<FileListing> fl_remote(agents_plugin::AppState& state, const std::string& host_id, const fs::path& cwd) {
  const std::string dir = cwd.native();
  if (!kit::valid_utf8(dir)) {
    if (auto host = host_for_agent(state, host_id); !host) return std::unexpected(std::move(host.error()));
    return std::unexpected(std::string("listFilesFailed"));
  }
  auto run = run_host_script(state, host_id,
                             HostScript{"vantory-list-files", fl_remote_script(), dir, kListRemoteBudget,
                                        kListRemoteOutputCap + 1});
  if (!run) {
    switch (run.error().step) {
      case HostScriptStep::host: return std::unexpected(std::move(run.error().host_error));
      case HostScriptStep::command: return std::unexpected(std::string("listFilesFailed"));
      case HostScriptStep::run: return std::unexpected(std::string("hostUnreachable"));
    }
  }
  std::string_view out = run->stdout_bytes;
  if (out.size() > kListRemoteOutputCap) {
    const std::size_t nul = out.rfind('\0');
    return parse_remote_listing(nul == std::string_view::npos ? std::string_view{} : out.substr(0, nul), true);
  }
  const std::optional<int> code = run->status.code();
  if (!code) return std::unexpected(std::string("listFilesFailed"));
  switch (*code) {
    case 0: return parse_remote_listing(out, false);
    case 3: return std::unexpected(std::string("cloneNotReady"));
    case 255: return std::unexpected(std::string("hostUnreachable"));
    default: return std::unexpected(std::string("listFilesFailed"));
  }
}

std::size_t fl_chars(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

Service<std::vector<ThreadFileEntry>> list_thread_files(agents_plugin::AppState& state, std::string_view project_id,
                                                        std::string_view agent_id, std::string_view query,
                                                        std::uint32_t limit) {
  const auto started = Clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  };
  const std::string agent = enginelog::value(agent_id);
  const std::size_t query_len = fl_chars(query);
  const auto failed = [&](std::string reason) -> Service<std::vector<ThreadFileEntry>> {
    applog::warn("gui.list_files", fmt::format("agent={} query_len={} outcome=failed reason={} dur_ms={}", agent,
                                               query_len, enginelog::value(reason), elapsed()));
    return std::unexpected(std::move(reason));
  };
  if (!valid_list_query(query)) return failed("badRequest");
  auto snapshot = snapshot_agent(state, project_id, agent_id);
  if (!snapshot) return failed(std::move(snapshot.error()));
  auto cwd = spawn_cwd_for(snapshot->agent, snapshot->project_path);
  if (!cwd) return failed(std::move(cwd.error()));
  auto listing = snapshot->agent.host_id ? fl_remote(state, *snapshot->agent.host_id, *cwd)
                                         : fl_local(*cwd, snapshot->project_path);
  if (!listing) return failed(std::move(listing.error()));
  std::vector<ThreadFileEntry> ranked = rank_files(std::move(listing->entries), query, limit);
  applog::info("gui.list_files", fmt::format("agent={} query_len={} results={} dur_ms={} truncated={}", agent,
                                             query_len, ranked.size(), elapsed(), listing->truncated));
  return ranked;
}

}  // namespace gui
