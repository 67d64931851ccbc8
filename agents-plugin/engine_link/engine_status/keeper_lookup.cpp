#include "agents-plugin/engine_link/engine_status/keeper_lookup.hpp"

#include "agents-plugin/engine_link/engine_install/keeper_names.hpp"

namespace engine_status {

SystemKeeperLookup::SystemKeeperLookup()
    : own_(std::make_unique<keeper::launchd::SystemLaunchctl>()), launchctl_(*own_) {}

SystemKeeperLookup::SystemKeeperLookup(keeper::launchd::Launchctl& launchctl) : launchctl_(launchctl) {}

bool SystemKeeperLookup::tmux_mode() { return keeper::keeper_mode_from_env() == keeper::KeeperMode::tmux; }

std::string SystemKeeperLookup::family() { return keeper::family_dir_name(); }

bool SystemKeeperLookup::launchd_knows(const std::string& label) {
  return keeper::launchd::print_job(keeper::launchd::context(&launchctl_), label).has_value();
}

}  // namespace engine_status
