/*
 * Waits, checks that the agent's mods directories are unchanged, and writes a not-loaded record
 * for each mod that has not reported since the start. The check runs twice per mod: note_spawned
 * tests a listing read once for all mods, and write_note reads the single target again just before
 * replacing it. Each record is written to a temporary file first, so a reader of the target never
 * sees half of one.
 */
#include "agents-plugin/providers/shared/mod_status/note.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/providers/shared/mod_status/files.hpp"
#include "kit/clock.hpp"
#include "kit/posix_file.hpp"

namespace mod_status {

namespace fs = std::filesystem;

namespace {

// Two notes of one process for the same mod (two starts within the wait)
// must not share a temporary file.
std::atomic<std::uint64_t> note_temp_counter{0};

// The agent and plugin are compared from the record's content, not from its file name. An "at"
// that cannot be parsed counts as no report, while one equal to start counts as a report.
bool reported_since(const ModStatus& status, std::string_view agent, std::string_view plugin, std::int64_t start) {
  if (status.agent_id != agent || status.plugin != plugin) return false;
  const std::optional<std::int64_t> at = parse_at(status.at);
  return at && *at >= start;
}

// The target's record already says the mod reported since the start.
bool target_reported(const fs::path& target, std::string_view agent, std::string_view plugin, std::int64_t start) {
  CappedRead read = read_capped(target);
  const std::string* text = std::get_if<std::string>(&read);
  // A missing, unreadable or oversize target counts as not reported, so the note replaces it.
  if (text == nullptr) return false;
  const json::Result<ModStatus> status = read_status_file(*text);
  return status && reported_since(*status, agent, plugin, start);
}

void write_note(const fs::path& dir, std::string_view agent, std::string_view plugin, std::int64_t start) {
  ModStatus status;
  status.agent_id = std::string(agent);
  status.plugin = std::string(plugin);
  status.state = ModState::not_loaded;
  status.at = at_text(static_cast<std::int64_t>(kit::now_ms()));
  std::string text;
  status.to_json(text);

  const std::string name = status_file_name(agent, plugin);
  const fs::path target = dir / name;
  // The temporary file lies in the same folder because rename cannot cross file systems. The
  // leading dot and the ".tmp" ending keep it out of the ".json" listings. For the name
  // "a1.p.json", plugin "p", pid 42 and counter 0 it is ".a1.p.json.42-1-0.tmp".
  const fs::path temp = dir / fmt::format(".{}.{}-{}-{}.tmp", name, ::getpid(), plugin.size(),
                                          note_temp_counter.fetch_add(1, std::memory_order_relaxed));
  {
    kit::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return;
    if (!kit::write_all(fd.get(), text, temp)) {
      ::unlink(temp.c_str());
      return;
    }
  }
  // The mod may have reported after note_spawned read its listing, and the rename would then
  // overwrite that report with "notLoaded".
  if (target_reported(target, agent, plugin, start)) {
    ::unlink(temp.c_str());
    return;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }
  // Reached only after the rename succeeded, so each logged line stands for a note that was put in
  // place.
  applog::warn("mod_status.not_loaded", fmt::format("agent={} plugin={}", log_value(agent), log_value(plugin)));
}

}  // namespace

void note_spawned(const kit::AppHandle& app, const ModDirsLookup& current_dirs, const NoteRequest& request,
                  std::chrono::milliseconds wait) {
  // sleep_for resumes after a signal for the rest of the time.
  std::this_thread::sleep_for(wait);
  const std::vector<std::string> now = current_dirs ? current_dirs(request.agent_id) : std::vector<std::string>{};
  // The lists must be equal in order as well as content. An empty list ends the check even if
  // request.dirs is empty too.
  if (now.empty() || now != request.dirs) return;
  const kit::DirResult<fs::path> dir = status_dir(app);
  if (!dir) return;
  const std::vector<ModStatus> statuses = statuses_for_agent_with(*dir, request.agent_id);
  for (const std::string& plugin : request.plugins) {
    bool reported = false;
    for (const ModStatus& status : statuses) reported = reported || reported_since(status, request.agent_id, plugin, request.start_secs);
    if (!reported) write_note(*dir, request.agent_id, plugin, request.start_secs);
  }
}

}  // namespace mod_status
