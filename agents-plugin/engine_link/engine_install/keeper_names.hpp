// Names shared by every keeper of the local engine: the build's engine
// family, the keeper mode, the launchd labels and property-list paths of the
// two slots, the tmux session names, and the property list's PATH entry read
// back as text. Pure apart from the environment reads named below.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/dirs/family.hpp"
#include "kit/io_error.hpp"

namespace keeper {

// This build's flavour word and its engine family (the port base only matters
// for the dev family).
std::string_view build_flavor();
engine::EngineFamily build_family();
// The family is not the channels family (a flavour without family counts as dev).
bool build_is_dev();
// "channels" or "dev".
std::string_view family_word();
// The engines directory's name: "channels" or "dev-<port base>".
std::string family_dir_name();

enum class KeeperMode : std::uint8_t { launchd, tmux };

// The mode for a build of this family on a system with or without launchd:
// launchd for the channels family where launchd exists, tmux otherwise.
KeeperMode mode_for(bool channels_family, bool launchd_available);

// The keeper mode of this process. VANTORY_ENGINE_KEEPER is recognised (one
// "engine.keeper override_ignored" WARN line per process for a known word)
// but never changes it. Linux has no launchd: tmux.
KeeperMode keeper_mode_from_env();
std::string_view mode_word(KeeperMode mode);

// "com.vantory.engine.<family dir>.a" and ".b".
std::array<std::string, 2> own_labels(bool dev, std::uint16_t port_base);
// The label of this build's slot (b for 3045).
std::string slot_label(bool slot_b);
// $HOME/Library/LaunchAgents (none without a HOME).
std::optional<std::filesystem::path> launch_agents_dir();
// <agents dir>/<label>.plist.
std::filesystem::path plist_path(const std::filesystem::path& agents_dir, std::string_view label);

// "&" -> "&amp;", then "<" -> "&lt;", then ">" -> "&gt;".
std::string xml_escape(std::string_view text);
// The value of the property list's PATH entry, unescaped; none without it.
std::optional<std::string> plist_path_value(std::string_view plist);

// "vantory-engine-<family word>-<port>": a keeper slot's tmux session.
std::string slot_session_name(std::uint16_t port);

}  // namespace keeper

namespace corrald_client {
// The tmux session of an engine started without a keeper:
// "vantory-engine-stable-<port>", the family word on a slot port.
std::string plain_session_name(std::uint16_t port);
}  // namespace corrald_client

namespace keeper {
// Records in <engines dir>/launchers/<flavour> the application executable
// that may start the engine (the engine's reaper reads these files): the
// directory created with its parents; the file replaced through a synced
// exclusive temporary ".<flavour>.tmp-<pid>" unless it already holds exactly
// the path and a line feed. The first I/O error is returned.
kit::IoResult<> record_launcher(const std::filesystem::path& engines_dir, std::string_view flavour,
                                const std::filesystem::path& executable);
}  // namespace keeper
