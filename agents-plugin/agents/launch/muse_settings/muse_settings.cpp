/*
 * Resolves an agent to a local, box or failed target, then reads or writes its Muse profile and
 * asks for its auto-review verdict by switching on that kind. target_for() comes first, because
 * the other calls take the shell, host id, Muse path and verdict cache from the target it returns.
 * A failed resolution travels inside the target: reads and writes hand its error text back, while
 * auto_review() answers false.
 */
#include "agents-plugin/agents/launch/muse_settings/muse_settings.hpp"

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/launch/new_thread_routines/shared_routines.hpp"
#include "agents-plugin/providers/muse/muse_box/box.hpp"
#include "agents-plugin/providers/muse/muse_box/remote_muse.hpp"
#include "agents-plugin/providers/muse/muse_config/settings.hpp"
#include "agents-plugin/providers/muse/muse_permission/auto_review.hpp"

namespace gui {

namespace {

// A box target always has its shell; this answers the admission's
// "unjudged" road should one come without.
constexpr std::string_view kNoShell = "museBoxWithoutShell";

// Dereferences target.shell without a check, so callers test the shell first. Without a recorded
// path the plain name "muse" is used.
muse_box::RemoteMuse remote_muse_of(const MuseTarget& target) {
  return muse_box::RemoteMuse(*target.shell, target.host_id, target.muse_path.value_or("muse"));
}

}  // namespace

MuseTarget AppMuseSettings::target_for(agents_plugin::AppState& state, const AgentSnapshot& snapshot) {
  MuseTarget target;
  // A borrowed pointer into the state, so a target must not be used after the state is gone.
  target.verdicts = &state.muse_auto_review_cache;
  auto resolved = muse_box::target_for(state.store().workspace, snapshot.agent.id);
  if (!resolved) {
    target.kind = MuseTarget::Kind::failed;
    target.error = std::move(resolved.error());
    return target;
  }
  if (auto* remote = std::get_if<muse_box::Remote>(&*resolved)) {
    target.kind = MuseTarget::Kind::box;
    target.muse_path = std::move(remote->muse_path);
    target.host_id = std::move(remote->host_id);
    target.shell = std::make_shared<const muse_box::HostShell>(std::move(remote->shell));
  }
  // A resolution that holds no Remote leaves kind at its initial value, which is the local case.
  return target;
}

std::expected<std::optional<std::string>, std::string> AppMuseSettings::read_profile(const MuseTarget& target) {
  switch (target.kind) {
    case MuseTarget::Kind::local: {
      auto dir = muse_config::settings_dir(false);
      if (!dir) return std::unexpected(std::move(dir.error()));
      return muse_config::read_profile(*dir);
    }
    case MuseTarget::Kind::box:
      if (!target.shell) return std::unexpected(std::string(kNoShell));
      // The runner borrows the shell by reference; the target keeps it alive for the length of
      // this call.
      return new_thread::read_spawn_muse_profile(
          [&shell = *target.shell](std::string_view script, std::chrono::milliseconds deadline) {
            return shell.run(script, deadline);
          });
    case MuseTarget::Kind::failed:
      break;
  }
  return std::unexpected(target.error);
}

bool AppMuseSettings::auto_review(const MuseTarget& target) {
  // Without a verdict cache the answer is false for any kind, and no probe is made.
  if (target.verdicts == nullptr) return false;
  switch (target.kind) {
    case MuseTarget::Kind::local:
      return muse_permission::local_auto_review(*target.verdicts);
    case MuseTarget::Kind::box:
      // A box without a shell reads as "no auto-review" here, since a bool can't carry the
      // kNoShell text that reads and writes return.
      return target.shell && remote_muse_of(target).auto_review(*target.verdicts);
    case MuseTarget::Kind::failed:
      break;
  }
  return false;
}

std::expected<void, std::string> AppMuseSettings::write_profile(const MuseTarget& target, std::string_view profile) {
  switch (target.kind) {
    case MuseTarget::Kind::local: {
      auto dir = muse_config::settings_dir(false);
      if (!dir) return std::unexpected(std::move(dir.error()));
      return muse_config::write_profile(*dir, std::string(profile));
    }
    case MuseTarget::Kind::box: {
      if (!target.shell) return std::unexpected(std::string(kNoShell));
      // What a successful box write yields is dropped: this interface reports success or an error
      // text and nothing else.
      auto previous = remote_muse_of(target).write_profile(std::string(profile));
      if (!previous) return std::unexpected(std::move(previous.error()));
      return {};
    }
    case MuseTarget::Kind::failed:
      break;
  }
  return std::unexpected(target.error);
}

}  // namespace gui
