// Small helpers of the install and deploy code that other parts of the
// application call: the engines directory inside a Linux environment (a WSL
// distribution, a host), whether the scheduled-task keeper is present, the
// status record of a Claude Code transcript, a session's custom title, and
// fresh task and agent identifiers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "json/value.hpp"

namespace engine::install {

struct DistroHome {
  std::string home;       // absolute
  std::string data_home;  // XDG_DATA_HOME; may be empty
  friend bool operator==(const DistroHome&, const DistroHome&) = default;
};

// Reads the HOME= and XDG= lines of the probe's output (the last of each
// wins, values trimmed): "distro home unreadable" unless HOME is absolute.
std::expected<DistroHome, std::string> parse_distro_home(std::string_view output);
// Runs the probe over the transport (600 s) and reads it; a transport
// failure is returned unchanged.
std::expected<DistroHome, std::string> read_distro_home(const transport::Transport& box);

// <data home or home/.local/share>/<vantory|vantory-dev>/engines/<channels|dev-<base>>.
std::string distro_engines_dir(std::string_view home, const std::optional<std::string>& data_home, bool dev,
                               std::uint16_t port_base);

// Whether the scheduled-task keeper's task of this build's family exists
// (never in this build: the query reports no facts).
bool task_keeper_present();

}  // namespace engine::install

namespace corrald_client {
// An object whose "status" is a non-empty string.
bool record_has_status(const json::Value& value);
}  // namespace corrald_client

// The user's custom title of a Claude Code session: "customTitle" of
// custom-title.json in the directory named after the session's transcript
// (its extension dropped), trimmed, 1 to 200 characters, from a regular file
// of at most 65,536 bytes; with the file's modification time. Nothing on any
// failure, silently.
struct CustomTitle {
  std::string title;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
};
std::optional<CustomTitle> read_custom_title(const std::filesystem::path& projects_root, std::string_view cwd,
                                             std::string_view session_id);

namespace workspace {

// A random version-4 UUID in lower-case hyphenated form.
std::string random_uuid();

// Puts a new task first in `tasks` and answers a copy: a fresh id that no
// task of the list has, the given fields, createdAt now (0 before the epoch),
// no agent, the default status.
Task prepend_task(std::vector<Task>& tasks, const std::optional<std::string>& project_id, std::string title,
                  std::string details, std::vector<Attachment> attachments);

// A random agent id that no agent of any of the projects uses.
std::string fresh_agent_id(const std::vector<Project>& projects);

}  // namespace workspace
