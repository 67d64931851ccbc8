#include "agents-plugin/engine_link/engine_install/keeper_names.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/engine_install/ports.hpp"
#include "agents-plugin/engine_link/engine_install/text.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/dirs.hpp"
#include "kit/posix_file.hpp"
#include "names/names.hpp"

namespace keeper {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace

std::string_view build_flavor() { return kit::kBuildFlavor; }

engine::EngineFamily build_family() {
  const std::uint16_t base = corrald_client::engine_port_base();
  return engine::EngineFamily::from_flavor(build_flavor(), base).value_or(engine::EngineFamily::dev(base));
}

bool build_is_dev() { return build_family().kind() != engine::EngineFamily::Kind::channels; }

std::string_view family_word() { return build_is_dev() ? "dev" : "channels"; }

std::string family_dir_name() { return build_family().dir_name(); }

KeeperMode mode_for(bool channels_family, bool launchd_available) {
  return channels_family && launchd_available ? KeeperMode::launchd : KeeperMode::tmux;
}

KeeperMode keeper_mode_from_env() {
  if (const auto raw = vantory_names::env::var("ENGINE_KEEPER")) {
    const std::string_view value = engine::install::trim_unicode(*raw);
    if (value == "launchd" || value == "tmux" || value == "task" || value == "task-logon") {
      static std::atomic<bool> warned{false};
      if (!warned.exchange(true)) {
        applog::warn("engine.keeper", "override_ignored value=" + enginelog::value(value) + " build=release");
      }
    }
  }
#if defined(__APPLE__)
  constexpr bool kLaunchd = true;
#else
  constexpr bool kLaunchd = false;
#endif
  return mode_for(!build_is_dev(), kLaunchd);
}

std::string_view mode_word(KeeperMode mode) { return mode == KeeperMode::launchd ? "launchd" : "tmux"; }

std::array<std::string, 2> own_labels(bool dev, std::uint16_t port_base) {
  const std::string dir = dev ? engine::EngineFamily::dev(port_base).dir_name() : std::string("channels");
  return {"com.vantory.engine." + dir + ".a", "com.vantory.engine." + dir + ".b"};
}

std::string slot_label(bool slot_b) {
  auto labels = own_labels(build_is_dev(), corrald_client::engine_port_base());
  return labels[slot_b ? 1 : 0];
}

std::optional<std::filesystem::path> launch_agents_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home) / "Library" / "LaunchAgents";
}

std::filesystem::path plist_path(const std::filesystem::path& agents_dir, std::string_view label) {
  return agents_dir / (std::string(label) + ".plist");
}

std::string xml_escape(std::string_view text) {
  std::string out = replace_all(std::string(text), "&", "&amp;");
  out = replace_all(std::move(out), "<", "&lt;");
  return replace_all(std::move(out), ">", "&gt;");
}

std::optional<std::string> plist_path_value(std::string_view plist) {
  static constexpr std::string_view kOpen = "\t\t<key>PATH</key>\n\t\t<string>";
  const std::size_t open = plist.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t start = open + kOpen.size();
  const std::size_t close = plist.find("</string>", start);
  if (close == std::string_view::npos) return std::nullopt;
  std::string value(plist.substr(start, close - start));
  value = replace_all(std::move(value), "&lt;", "<");
  value = replace_all(std::move(value), "&gt;", ">");
  return replace_all(std::move(value), "&amp;", "&");
}

std::string slot_session_name(std::uint16_t port) {
  return "vantory-engine-" + std::string(family_word()) + "-" + std::to_string(port);
}

kit::IoResult<> record_launcher(const std::filesystem::path& engines_dir, std::string_view flavour,
                                const std::filesystem::path& executable) {
  const std::filesystem::path dir = engines_dir / "launchers";
  if (auto made = kit::make_dirs(dir, kit::kNewDirMode); !made) return made;
  const std::filesystem::path target = dir / std::string(flavour);
  const std::string text = executable.string() + "\n";
  if (auto current = kit::read_regular_file(target); current && *current == text) return {};
  const std::filesystem::path temp = dir / ("." + std::string(flavour) + ".tmp-" + std::to_string(::getpid()));
  ::unlink(temp.c_str());  // a stale one of an earlier run of this pid
  kit::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(kit::error_at(errno, "create", temp));
  auto written = kit::write_all(fd.get(), text, temp);
  if (written) written = kit::sync_fd(fd.get(), temp);
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = std::unexpected(kit::error_at(errno, "rename", temp));
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  kit::sync_dir(dir);
  return {};
}

}  // namespace keeper

namespace corrald_client {
std::string plain_session_name(std::uint16_t port) {
  const bool slot = port == kSlotPorts[0] || port == kSlotPorts[1];
  return "vantory-engine-" + std::string(slot ? keeper::family_word() : std::string_view("stable")) + "-" +
         std::to_string(port);
}
}  // namespace corrald_client
