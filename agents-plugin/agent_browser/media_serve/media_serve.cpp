/*
 * Checks that a path given for an agent names an existing local video file, then asks the app's
 * HTML server to grant it and hands back the resulting address. allow_media gathers the context
 * (app state, working folder, home, server) and passes it to allow_media_at, which does the
 * checking and reaches the server only through a callback. Failures travel back as short reason
 * strings in the unexpected side.
 */
#include "agents-plugin/agent_browser/media_serve/media_serve.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agent_browser/html_serve/app_places.hpp"
#include "agents-plugin/agent_browser/html_serve/html_serve.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "app/api/app.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/typed_path.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace media_serve {

namespace fs = std::filesystem;

namespace {

// $HOME when it is absolute, else the user database's home.
std::optional<fs::path> home_folder() {
  {
    // The lock spans both the lookup and the copy into fs::path, since getenv returns a pointer
    // into the environment that a concurrent change could invalidate.
    std::lock_guard lock(vantory_names::env::environment_lock());
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return fs::path(home);
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user with no entry gives a return of 0 with found left null, so both are tested. The strings
  // in entry point into buffer, hence the returned path is a copy.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return std::nullopt;
  return fs::path(found->pw_dir);
}

}  // namespace

bool is_video_name(std::string_view path) { return html_serve::video_type_for(path).has_value(); }

std::expected<std::string, std::string> allow_media_at(std::string_view agent_id, const AgentPlace& place,
                                                       std::string_view path, const std::optional<fs::path>& home,
                                                       const GrantFile& grant) {
  const auto refused = [&](std::string reason) -> std::expected<std::string, std::string> {
    applog::info("media_serve.grant", fmt::format("agent={} outcome=refused reason={}", enginelog::value(agent_id),
                                                  enginelog::value(reason)));
    return std::unexpected(std::move(reason));
  };
  // Tested first because the later checks look at this machine's disk, which says nothing about a
  // file on another host.
  if (place.remote) return refused("remote");
  const std::string_view trimmed = kit::trim_white_space(path);
  if (!is_video_name(trimmed)) return refused("notVideo");
  // System calls stop at a NUL, so a name such as "notes", NUL, ".mp4" could be judged by its
  // ending yet open "notes".
  if (trimmed.find('\0') != std::string_view::npos) return refused("missing");
  const std::optional<fs::path> full = kit::typed_path(trimmed, home, place.cwd);
  if (!full) return refused("missing");
  std::error_code ec;
  // Follows symlinks and fails if the target doesn't exist, so the later checks and the grant all
  // see the real file.
  const fs::path resolved = fs::canonical(*full, ec);
  if (ec) return refused("missing");
  const fs::file_status status = fs::status(resolved, ec);
  if (ec || !fs::is_regular_file(status)) return refused("missing");
  // The name is judged again after links are resolved: a link clip.mp4 pointing to notes.txt
  // passes the first test but is refused here.
  if (!is_video_name(resolved.string())) return refused("notVideo");
  auto address = grant(resolved);
  if (!address) return refused("scope: " + address.error());
  applog::info("media_serve.grant", fmt::format("agent={} outcome=granted", enginelog::value(agent_id)));
  return std::move(*address);
}

std::expected<std::string, std::string> allow_media(api::App& app, std::string_view project_id,
                                                    std::string_view agent_id, std::string_view path) {
  const auto state = app.state<agents_plugin::AppState>();
  if (!state) return std::unexpected(std::string("project not found"));
  const auto cwd = gui::resolve_cwd(*state, project_id, agent_id);
  if (!cwd) return std::unexpected(cwd.error());
  const AgentPlace place{cwd->cwd, cwd->host_id.has_value()};
  const auto server = html_serve::app_html_server(app, *state);
  // The callback captures by reference, which holds because allow_media_at calls it before
  // returning and doesn't keep it.
  return allow_media_at(agent_id, place, path, home_folder(), [&](const fs::path& file) {
    return server->grant_video(project_id, agent_id, file);
  });
}

}  // namespace media_serve
