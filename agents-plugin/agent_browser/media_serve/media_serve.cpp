#include "agents-plugin/agent_browser/media_serve/media_serve.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/app_state/app_state.hpp"
#include "agents-plugin/agents/sessions/snapshot.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "app/api/app.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace media_serve {

namespace fs = std::filesystem;

namespace {

// $HOME when it is absolute, else the user database's home.
std::optional<fs::path> home_folder() {
  {
    std::lock_guard lock(vantory_names::env::environment_lock());
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return fs::path(home);
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return std::nullopt;
  return fs::path(found->pw_dir);
}

}  // namespace

bool is_video_name(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\");
  const std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return false;
  std::string ext;
  for (const char c : last.substr(dot + 1)) ext.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return ext == "mp4" || ext == "m4v" || ext == "mov" || ext == "ogv" || ext == "webm";
}

std::expected<std::string, std::string> allow_media_at(std::string_view agent_id, const AgentPlace& place,
                                                       std::string_view path, const std::optional<fs::path>& home,
                                                       const AllowFile& allow) {
  const auto refused = [&](std::string reason) -> std::expected<std::string, std::string> {
    applog::info("media_serve.grant", fmt::format("agent={} outcome=refused reason={}", enginelog::value(agent_id),
                                                  enginelog::value(reason)));
    return std::unexpected(std::move(reason));
  };
  if (place.remote) return refused("remote");
  const std::string_view trimmed = kit::trim_white_space(path);
  if (!is_video_name(trimmed)) return refused("notVideo");
  if (trimmed.find('\0') != std::string_view::npos) return refused("missing");
  fs::path full;
  if (trimmed.starts_with("~/")) {
    if (!home) return refused("missing");
    full = *home / fs::path(trimmed.substr(2));
  } else if (trimmed.starts_with('/')) {
    full = fs::path(trimmed);
  } else {
    full = place.cwd / fs::path(trimmed);
  }
  std::error_code ec;
  const fs::path resolved = fs::canonical(full, ec);
  if (ec) return refused("missing");
  const fs::file_status status = fs::status(resolved, ec);
  if (ec || !fs::is_regular_file(status)) return refused("missing");
  if (!is_video_name(resolved.string())) return refused("notVideo");
  if (auto allowed = allow(resolved.string()); !allowed) return refused("scope: " + allowed.error());
  applog::info("media_serve.grant", fmt::format("agent={} outcome=granted", enginelog::value(agent_id)));
  return kit::lossy_utf8(resolved.string());
}

std::expected<std::string, std::string> allow_media(api::App& app, std::string_view project_id,
                                                    std::string_view agent_id, std::string_view path) {
  const auto state = app.state<agents_plugin::AppState>();
  if (!state) return std::unexpected(std::string("project not found"));
  const auto cwd = gui::resolve_cwd(*state, project_id, agent_id);
  if (!cwd) return std::unexpected(cwd.error());
  const AgentPlace place{cwd->cwd, cwd->host_id.has_value()};
  return allow_media_at(agent_id, place, path, home_folder(), [&app](const std::string& file) {
    return app.allow_asset_file(file);
  });
}

}  // namespace media_serve
