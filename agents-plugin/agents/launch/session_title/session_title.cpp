/*
 * Decides which custom title, if any, to show for an agent's session. session_title copies the
 * agent's record under the workspace lock, derives the working directory and projects root from
 * it, and has read_custom_title find and parse the title file. Only when there is a title does it
 * ask label_intent_time for the marker's time and compare the two. A missing or unusable title is
 * an empty result rather than an error.
 */
#include "agents-plugin/agents/launch/session_title/session_title.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/label_intent/marker.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/hydrate/transcripts.hpp"
#include "json/parse_value.hpp"
#include "kit/dirs.hpp"
#include "kit/utf8.hpp"

namespace gui {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxTitleFile = 65536;
constexpr std::size_t kMaxTitleChars = 200;

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "né" is the bytes 6E C3 A9
// and counts as 2. The bytes are not checked for validity.
std::size_t st_chars(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Nanoseconds decide only when the seconds are equal: 5 s 0 ns is newer than 4 s 900000000 ns.
// Equal times count as not older.
bool st_not_older(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

// Reads at most `limit` + 1 bytes of a regular file opened without blocking on a FIFO.
std::optional<std::pair<std::string, struct timespec>> st_read_small(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::pair<std::string, struct timespec>> out;
  // Type and size come from the open descriptor, so they describe the file being read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= limit) {
    // The extra byte reveals a file that grew after fstat. With a limit of 65536, a full file ends
    // in a read of 0 with got at 65536 and is accepted, while got at 65537 is refused.
    std::string text(limit + 1, '\0');
    std::size_t got = 0;
    bool failed = false;
    while (got < text.size()) {
      const ssize_t r = ::read(fd, text.data() + got, text.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) failed = true;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (!failed && got <= limit) {
      text.resize(got);
      // This time was taken before the read, so a write during the read is not reflected in it.
      out.emplace(std::move(text), st.st_mtim);
    }
  }
  ::close(fd);
  return out;
}

void st_intent_unavailable(std::string_view agent, std::string_view err) {
  applog::warn("gui.label_intent_unavailable",
               fmt::format("agent={} err={}", enginelog::value(agent), enginelog::value(err)));
}

}  // namespace

std::optional<CustomTitle> read_custom_title(const fs::path& projects_root, std::string_view cwd,
                                             std::string_view session_id) {
  const auto transcript = hydrate::transcript_path_in_root(projects_root, cwd, session_id);
  if (!transcript) return std::nullopt;
  // A transcript at p/s1.jsonl gives the folder p/s1, and so the file p/s1/custom-title.json.
  fs::path folder = *transcript;
  folder.replace_extension();
  const auto file = st_read_small(folder / "custom-title.json", kMaxTitleFile);
  if (!file) return std::nullopt;
  const auto doc = json::parse_value(file->first);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* member = doc->as_object().if_contains("customTitle");
  if (!member || !member->is_string()) return std::nullopt;
  // Both raw and title are views into doc, so the title is copied into a string before doc goes
  // away.
  const std::string_view raw(member->as_string().data(), member->as_string().size());
  const std::string_view title = kit::trim_white_space(raw);
  if (title.empty() || st_chars(title) > kMaxTitleChars) return std::nullopt;
  return CustomTitle{std::string(title), file->second};
}

std::optional<struct timespec> label_intent_time(const agents_plugin::AppState& state, std::string_view agent) {
  auto data = kit::data_dir(state.dirs());
  if (!data) {
    st_intent_unavailable(agent, data.error().describe());
    return std::nullopt;
  }
  const auto marker = label_intent::marker_path(*data, agent);
  if (!marker) {
    st_intent_unavailable(agent, marker.error());
    return std::nullopt;
  }
  std::error_code ec;
  // An existing folder is not an error here; ec keeps a real failure from throwing.
  fs::create_directories(marker->parent_path(), ec);
  if (ec) {
    st_intent_unavailable(agent, fmt::format("create label intent dir: {}", ec.message()));
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(marker->c_str(), &st) != 0) {
    // No marker is the ordinary case of an agent without a label intent, so it is not logged.
    if (errno != ENOENT) st_intent_unavailable(agent, std::error_code(errno, std::generic_category()).message());
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mtim;
}

Service<std::optional<std::string>> session_title(agents_plugin::AppState& state, std::string_view project_id,
                                                  std::string_view agent_id, std::string_view session_id) {
  workspace::Agent agent;
  std::string project_path;
  {
    auto ws = state.store().workspace.lock();
    const workspace::Project* project = nullptr;
    for (const auto& p : ws->projects) {
      if (p.id == project_id) {
        project = &p;
        break;
      }
    }
    if (!project) return std::unexpected(std::string("project not found"));
    const workspace::Agent* found = nullptr;
    for (const auto& a : project->agents) {
      if (a.id == agent_id) {
        found = &a;
        break;
      }
    }
    if (!found) return std::unexpected(std::string("agent not found"));
    // The pointers lead into the locked workspace and must not be used after this block, hence the
    // copies.
    agent = *found;
    project_path = project->path;
  }
  // An engaged result holding an empty optional: the call succeeded and there is no title.
  if (agent.host_id) return std::optional<std::string>();

  std::string cwd;
  if (agent.in_place) {
    cwd = project_path;
  } else if (agent.clone_path) {
    cwd = *agent.clone_path;
  } else {
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as no
    // directory and gives "projectFolderMissing".
    return std::unexpected(std::string(fs::is_directory(project_path, ec) ? "cloneNotReady" : "projectFolderMissing"));
  }

  fs::path root;
  if (agent.bare) {
    auto bare = kit::app_private_dir(state.dirs(), "bare-claude");
    if (!bare) return std::optional<std::string>();
    root = *bare / "projects";
  } else {
    const char* home = std::getenv("HOME");
    root = fs::path(home ? home : "") / ".claude" / "projects";
  }
  auto title = read_custom_title(root, cwd, session_id);
  if (!title) return std::optional<std::string>();
  // A tie goes to the intent: with both times at 100 s 5 ns the title is dropped, with the intent
  // at 100 s 4 ns it is shown. Testing this last also means the marker folder is not created for a
  // session without a title.
  if (const auto intent = label_intent_time(state, agent_id); intent && st_not_older(*intent, title->mtime))
    return std::optional<std::string>();
  return std::optional<std::string>(std::move(title->title));
}

}  // namespace gui
