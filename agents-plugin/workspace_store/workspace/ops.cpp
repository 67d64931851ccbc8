/*
 * Edits and checks workspace records passed in by the caller, and works out which folders may be
 * deleted when an agent goes. A clone removal first asks for a reason to keep the folder, and only
 * without one builds a footprint: the clone and its scratch siblings locally, or the clone and its
 * ".building" twin on a host. Path checks look at the real file system, so their answers hold only
 * for the moment of the call.
 */
#include "agents-plugin/workspace_store/workspace/ops.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/removal/cleanup/scratch.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/clones/paths/relative_paths/fold.hpp"
#include "agents-plugin/clones/sides/remote_seed/seed.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/path_within.hpp"
#include "kit/utf8.hpp"

namespace workspace {

namespace {

// Needs a well-formed sequence of `n` bytes at the start of `s`, with `n` at least 1; nothing is
// checked here. For C3 A9 the lead byte keeps its low five bits, 3, and the next adds six, giving
// 0xE9.
char32_t ops_decode(std::string_view s, std::size_t n) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (n == 1) return b0;
  char32_t c = b0 & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return c;
}

// U+200B lies just past the 0x2000 to 0x200A range, so a zero width space counts as text and is
// not trimmed.
bool ops_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The scalar values of `text` with their byte offsets; an invalid byte run
// counts as one (U+FFFD).
struct OpsScalar {
  char32_t c;
  std::size_t begin;
  std::size_t end;
};

std::vector<OpsScalar> ops_scalars(std::string_view text) {
  std::vector<OpsScalar> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t maximal = 1;
    const auto rest = text.substr(at);
    const std::size_t n = kit::utf8_sequence(rest, maximal);
    if (n == 0) {
      // The scalar stands for the whole bad run, but its offsets still cover the original bytes,
      // so a caller can cut the text without losing or changing them.
      out.push_back({0xFFFD, at, at + maximal});
      at += maximal;
    } else {
      out.push_back({ops_decode(rest, n), at, at + n});
      at += n;
    }
  }
  return out;
}

}  // namespace

std::size_t decay_permission_modes(Workspace& ws, const ModeAfterRestart& after_restart) {
  if (!after_restart) return 0;
  std::size_t changed = 0;
  auto& decay = ws.permission_decay;
  for (auto& project : ws.projects) {
    for (auto& agent : project.agents) {
      if (decay.exempt.contains(agent.id)) continue;
      std::optional<std::string> survives = after_restart(agent.kind, agent.permission_mode);
      // No answer means the rule does not know the mode, and an equal answer means there is
      // nothing to do; in both cases the agent stays out of the count and the decayed set.
      if (!survives || *survives == agent.permission_mode) continue;
      agent.permission_mode = std::move(*survives);
      // Ids are only added here, so the set builds up over repeated calls.
      decay.decayed.insert(agent.id);
      ++changed;
    }
  }
  return changed;
}

void mark_availability(Workspace& ws) {
  for (auto& project : ws.projects) {
    struct stat st {};
    // `stat` follows links, so a dangling link is unavailable. A plain file counts as available
    // here, unlike in validate_path, which asks for a directory.
    project.available = ::stat(project.path.c_str(), &st) == 0;
  }
}

std::string folder_display_name(std::string_view path) {
  std::string_view last;
  std::size_t at = 0;
  // The last part ends at the end of the path, which sets `at` one past it and stops the loop.
  // "/work/app/." gives "", "work", "app" and ".", and `last` stays at "app".
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") last = part;
    at = end + 1;
  }
  if (last.empty() || last == ".." || !kit::valid_utf8(last)) return kit::lossy_utf8(path);
  return std::string(last);
}

void repoint_project(Project& project, std::string path, std::optional<ProjectIdentity> identity) {
  // The name has to be taken before `path` is moved from on the next line.
  project.name = folder_display_name(path);
  project.path = std::move(path);
  project.identity = std::move(identity);
  project.available = true;
}

std::optional<std::string> validate_path(std::string_view path) {
  if (!kit::valid_utf8(path)) return "project path is not valid UTF-8";
  // the stat would see only the part before a NUL
  if (path.find('\0') != std::string_view::npos) return "project path does not exist";
  struct stat st {};
  // The copy supplies the terminating NUL that `stat` needs and a string_view does not promise.
  if (::stat(std::string(path).c_str(), &st) != 0) return "project path does not exist";
  if (!S_ISDIR(st.st_mode)) return "project path is not a directory";
  return std::nullopt;
}

std::expected<std::string, std::string> validate_task_title(std::string_view title) {
  const auto scalars = ops_scalars(title);
  std::size_t first = 0;
  std::size_t last = scalars.size();
  while (first < last && ops_white_space(scalars[first].c)) ++first;
  while (last > first && ops_white_space(scalars[last - 1].c)) --last;
  // Must come before the cut below, which reads `scalars[first]` and `scalars[last - 1]`; with
  // nothing left these could lie outside the list.
  if (first == last) return std::unexpected(std::string("task title cannot be empty"));
  if (last - first > 120) return std::unexpected(std::string("task title is too long"));
  return std::string(title.substr(scalars[first].begin, scalars[last - 1].end - scalars[first].begin));
}

std::optional<TaskUpdate> update_task(std::vector<Task>& tasks, std::string_view id, std::string title,
                                      std::string details, std::vector<Attachment> attachments) {
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == id; });
  if (it == tasks.end()) return std::nullopt;
  std::vector<std::string> dropped;
  // The old list has to be compared before the new one is moved over it. Only paths count, and
  // only within this task: another task may still name a dropped path, which attachment_references
  // can tell.
  for (const auto& old : it->attachments) {
    const bool kept = std::any_of(attachments.begin(), attachments.end(),
                                  [&](const Attachment& a) { return a.path == old.path; });
    if (!kept) dropped.push_back(old.path);
  }
  it->title = std::move(title);
  it->details = std::move(details);
  it->attachments = std::move(attachments);
  return TaskUpdate{*it, std::move(dropped)};
}

std::vector<std::string> remove_agent_tasks(std::vector<Task>& tasks, std::string_view agent_id) {
  std::vector<std::string> paths;
  std::vector<Task> kept;
  kept.reserve(tasks.size());
  for (auto& task : tasks) {
    // A task without an agent is kept, whatever `agent_id` is.
    if (task.agent_id && *task.agent_id == agent_id) {
      for (const auto& a : task.attachments) paths.push_back(a.path);
    } else {
      kept.push_back(std::move(task));
    }
  }
  tasks = std::move(kept);
  return paths;
}

bool remove_promote_ignore(Project& project, std::string_view glob) {
  const auto before = project.promote_ignore_globs.size();
  std::erase_if(project.promote_ignore_globs, [&](const std::string& g) { return g == glob; });
  return project.promote_ignore_globs.size() != before;
}

std::set<std::string> attachment_references(const Workspace& ws) {
  std::set<std::string> refs;
  auto add = [&](const std::vector<Task>& tasks) {
    for (const auto& task : tasks) {
      for (const auto& a : task.attachments) {
        std::error_code ec;
        // The error-code form turns a missing file into a skipped entry rather than an exception.
        // Links are resolved, so a link and its target become one entry in the set.
        auto canonical = std::filesystem::canonical(a.path, ec);
        if (!ec) refs.insert(canonical.string());
      }
    }
  };
  add(ws.tasks);
  for (const auto& project : ws.projects) add(project.tasks);
  return refs;
}

}  // namespace workspace

std::string uuid_v4() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // `getrandom` may deliver fewer bytes than asked for, so the loop goes on from `got` until the
  // buffer is full; a call interrupted by a signal is simply repeated.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "could not retrieve random bytes for uuid: %s (os error %d)\n", std::strerror(errno), errno);
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Four bytes give eight digits, the high half of each byte first: 0xA5 becomes "a5".
  for (int i = 0; i < 4; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

// For "/x/p/lead-a1" the siblings are entries of "/x/p" matched by prefix, such as
// ".trash-lead-a1-", so leftovers are covered without knowing their full names.
cleanup::Footprint local_target_key(const std::string& clone_path) {
  cleanup::Footprint fp;
  fp.host = "local";
  fp.roots.push_back(cleanup::Root{clone_path, false});
  fp.siblings = cleanup::scratch_siblings(clone_path);
  return fp;
}

cleanup::Footprint local_target(const std::string& path) {
  cleanup::Footprint fp;
  fp.host = "local";
  fp.roots.push_back(cleanup::Root{path, false});
  return fp;
}

std::optional<cleanup::Footprint> remote_clone_removal_plan(const std::string& host_id, const std::string& clone_path,
                                                            const std::string& base_root) {
  // The test stands before any root is built, so a path outside the host's clones folder never
  // reaches a footprint.
  if (!remote_seed::is_inside_remote_clones(clone_path, base_root)) return std::nullopt;
  cleanup::Footprint fp;
  fp.host = host_id;
  fp.roots.push_back(cleanup::Root{clone_path, false});
  fp.roots.push_back(cleanup::Root{clone_path + ".building", false});
  return fp;
}

// None does not by itself permit removal: it is also the answer when there is no clone path or the
// host's base root is unknown. clone_removal_target tests those cases itself.
std::optional<std::string_view> clone_kept_reason(const AgentRemovalFacts& facts) {
  if (facts.preserved || facts.in_place || !facts.clone_path) return std::nullopt;
  if (!facts.host_id) {
    if (agents::clone::is_outside_projects_dir(*facts.clone_path)) return kCloneOutsideProjectsFolder;
    // one removal never takes a project's whole clone folder, its spare or a sibling's clone
    if (!agents::clone::is_agent_clone_dir(*facts.clone_path, facts.agent_id)) return kCloneNotAgentClone;
    return std::nullopt;
  }
  if (!facts.remote_base_root) return std::nullopt;
  const auto below = remote_seed::names_below_remote_clones(*facts.clone_path, *facts.remote_base_root);
  // Exactly two names are wanted, project key and agent folder: "/r/clones/p/a1" gives "p" and
  // "a1", while "/r/clones/p" gives one and "/r/clones/p/a1/src" three. If `below` is none no
  // reason is given, and remote_clone_removal_plan makes its own test of the path.
  if (below && (below->size() != 2 || !agents::clone::is_agent_clone_name(below->back(), facts.agent_id))) {
    return kCloneNotAgentClone;
  }
  return std::nullopt;
}

std::optional<cleanup::Footprint> clone_removal_target(const AgentRemovalFacts& facts) {
  // Repeats the guard of clone_kept_reason because its none would otherwise lead on to reading an
  // absent clone path.
  if (facts.preserved || facts.in_place || !facts.clone_path) return std::nullopt;
  if (const auto reason = clone_kept_reason(facts)) {
    applog::warn("clone.removal_refused", fmt::format("path={} reason={} agent={} (kept)",
                                                      enginelog::value(*facts.clone_path), *reason,
                                                      enginelog::value(facts.agent_id)));
    return std::nullopt;
  }
  if (!facts.host_id) return local_target_key(*facts.clone_path);
  // Without the base root the path cannot be placed, so nothing is removed; this case is not
  // logged here.
  if (!facts.remote_base_root) return std::nullopt;
  return remote_clone_removal_plan(*facts.host_id, *facts.clone_path, *facts.remote_base_root);
}

std::optional<std::string> promote_target_check(std::string_view inside_root, std::string_view outside_root,
                                                const std::filesystem::path& destination) {
  std::error_code ec;
  // Resolving links first makes the check see where a write would really land. It also requires
  // the destination to exist, so a missing one ends as "ioError".
  const auto canonical = std::filesystem::canonical(destination, ec);
  if (ec) return "ioError";
  // Path and roots go through the same fold, so a difference in letter case alone cannot change
  // the answer.
  const std::string folded = agents::clone::fold_path_component(kit::lossy_utf8(canonical.string()));
  const std::string inside = agents::clone::fold_path_component(inside_root);
  const std::string outside = agents::clone::fold_path_component(outside_root);
  if (!kit::lies_within(folded, inside)) return "unsafeRelpath";
  // The outside root may lie within the inside one: with roots "/w/clone" and "/w/clone/.git", the
  // path "/w/clone/.git/config" passes the first test and is refused here.
  if (kit::lies_within(folded, outside)) return "unsafeRelpath";
  return std::nullopt;
}

std::string elapsed_ms_text(std::optional<std::chrono::steady_clock::time_point> start,
                            std::optional<std::chrono::steady_clock::time_point> moment) {
  if (!start || !moment) return "-";
  if (*moment <= *start) return "0";
  // The cast cuts toward zero, so 2500 microseconds give "2".
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*moment - *start).count());
}
