// `claude_set_theme`: the application's own Claude Code theme in
// ~/.claude/themes/vantory.json, Claude Code's user settings pointed at it,
// the flag later terminals read, and the local tmux server recoloured.
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/theme.hpp"
#include "agents-plugin/page_commands/hosts/pty/commands.hpp"
#include "agents-plugin/providers/claude/claude_config/document.hpp"
#include "agents-plugin/providers/claude/claude_config/local_files.hpp"
#include "json/parse_value.hpp"
#include "json/writer.hpp"
#include "kit/posix_file.hpp"
#include "names/names.hpp"

namespace pty_commands {

namespace {

namespace fs = std::filesystem;
using Step = std::expected<void, std::string>;

constexpr std::string_view kThemeSetting = "custom:vantory";

std::string th_pretty(const json::Value& value) {
  std::string text;
  json::StringSink sink(text);
  json::PrettyWriter writer(sink);
  writer.value(value);
  return text;
}

// `bytes` written atomically to `path` under the file's lock.
Step th_publish(const fs::path& path, std::string_view bytes) {
  auto lock = claude_config::lock_settings_file(path);
  if (!lock) return std::unexpected("publishing " + path.string() + ": " + claude_config::io_message(lock.error()));
  if (auto wrote = claude_config::write_atomic(path, bytes, false); !wrote)
    return std::unexpected("publishing " + path.string() + ": " + claude_config::io_message(wrote.error()));
  return {};
}

Step th_theme_file(const fs::path& home, bool dark) {
  const fs::path dir = home / ".claude" / "themes";
  if (auto made = kit::make_dirs(dir, 0777); !made)
    return std::unexpected("creating " + dir.string() + ": " + claude_config::io_message(made.error()));
  json::Object theme;
  theme.emplace("name", "vantory");
  theme.emplace("base", dark ? "dark-daltonized" : "light-daltonized");
  theme.emplace("overrides", json::Object{});
  return th_publish(dir / "vantory.json", th_pretty(theme));
}

// "theme" set to the custom theme, every other member kept where it is. A
// root that is not an object, or a file already pointing there, is left as
// it is.
Step th_settings(const fs::path& home) {
  const fs::path file = home / ".claude" / "settings.json";
  (void)kit::make_dirs(file.parent_path(), 0777);  // the lock reports a folder that cannot be had
  auto lock = claude_config::lock_settings_file(file);
  if (!lock) return std::unexpected("locking " + file.string() + ": " + claude_config::io_message(lock.error()));
  std::string text = "{}";
  if (auto read = kit::read_regular_file(file)) {
    text = std::move(*read);
  } else if (read.error() != ENOENT) {
    return std::unexpected("reading " + file.string() + ": " +
                           claude_config::io_message(kit::error_at(read.error(), "read", file)));
  }
  std::optional<json::Value> document = json::parse_value(text);
  if (!document) return std::unexpected("parsing " + file.string() + ": invalid JSON");
  if (!document->is_object()) return {};
  if (const json::Value* set = document->get_object().if_contains("theme");
      set && set->is_string() && set->get_string() == kThemeSetting)
    return {};
  const std::string key[] = {"theme"};
  claude_config::set_at_path(*document, key, json::Value(json::String(kThemeSetting)));
  if (auto wrote = claude_config::write_atomic(file, th_pretty(*document), false); !wrote)
    return std::unexpected("publishing " + file.string() + ": " + claude_config::io_message(wrote.error()));
  return {};
}

// $HOME, none when unset or empty.
std::optional<fs::path> th_home() {
  const std::lock_guard lock(vantory_names::env::environment_lock());
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home);
}

}  // namespace

void apply_claude_theme_files(const fs::path& home, bool dark) {
  Step applied = th_theme_file(home, dark);
  // Claude Code never points at a theme file that could not be written.
  if (applied) applied = th_settings(home);
  if (!applied) applog::warn("apply", "Claude theme failed: " + applied.error());
}

void push_local_theme(bool dark) {
  const transport::Transport box = transport::Transport::local();
  if (auto set = tmux::set_pane_border_theme(box, dark); !set)
    applog::warn("set", "tmux pane border theme failed: " + set.error());
  if (auto set = tmux::set_theme_environment(box, dark); !set)
    applog::warn("set", "tmux theme environment failed: " + set.error());
}

std::function<void()> theme_repush(const std::weak_ptr<agents_plugin::AppState>& state) {
  return [state] {
    const auto held = state.lock();
    if (!held) return;
    bool dark = false;
    {
      const std::lock_guard lock(held->theme_dark_mutex);
      dark = held->theme_dark;
    }
    push_local_theme(dark);
  };
}

std::expected<void, std::string> set_claude_theme(agents_plugin::AppState& state, std::string_view theme) {
  if (theme != "dark" && theme != "light") return std::unexpected(std::string("invalid theme"));
  const bool dark = theme == "dark";
  if (const auto home = th_home()) apply_claude_theme_files(*home, dark);
  {
    const std::lock_guard lock(state.theme_dark_mutex);
    state.theme_dark = dark;
  }
  push_local_theme(dark);
  return {};
}

}  // namespace pty_commands
