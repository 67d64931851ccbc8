/*
 * Answers whether a harness's program and its sign-in are there on the machine a session will use.
 * MachineProbe reads the environment and asks the harness about credentials at each call, so its
 * answers follow later changes. HostProbe answers from values copied out of the host record when
 * it was built, and turns to its callback for a sign-in those values leave open.
 */
#include "agents-plugin/agents/creation/harness_gate/harness_probe.hpp"

#include <cstdlib>
#include <mutex>

#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/providers/shared/provider_cli/presence.hpp"
#include "names/names.hpp"

namespace gui {

bool MachineProbe::binary_installed(std::string_view binary) const {
  std::optional<std::string> home;
  std::optional<std::string> path;
  {
    // getenv returns a pointer that a change to the environment can invalidate, so both values are
    // copied while the lock is held. The lookup itself runs after the lock is released.
    std::lock_guard lock(vantory_names::env::environment_lock());
    if (const char* v = std::getenv("HOME")) home = v;
    if (const char* v = std::getenv("PATH")) path = v;
  }
  if (!home || home->empty()) return false;
  std::optional<std::string_view> path_env;
  // An unset PATH stays distinct from an empty one. The view points into `path`, which must live
  // until the call below returns.
  if (path) path_env = std::string_view(*path);
  return provider_cli::binary_present(binary, path_env, std::filesystem::path(*home));
}

bool MachineProbe::logged_in(workspace::AgentKind kind) const {
  const harness::Harness& h = harness::for_kind(kind);
  if (config_home_) {
    // Both yes and no are final: a bare home without a credential is not rescued by the user's own
    // sign-in. Only unknown goes on to the usual credential.
    switch (h.credential_in_home(*config_home_)) {
      case harness::Credential::yes:
        return true;
      case harness::Credential::no:
        return false;
      case harness::Credential::unknown:
        break;
    }
  }
  return h.credential_present();
}

HostProbe::HostProbe(const workspace::Host& host, LoginCheck login_check)
    : claude_path_(host.remote_claude_path),
      muse_path_(host.remote_muse_path),
      codex_path_(host.remote_codex_path),
      muse_authed_(host.muse_authed),
      codex_authed_(host.codex_authed),
      login_check_(std::move(login_check)) {}

std::optional<std::string> HostProbe::binary_path(std::string_view binary) const {
  if (binary == "claude") return claude_path_;
  if (binary == "muse") return muse_path_;
  if (binary == "codex") return codex_path_;
  return std::nullopt;
}

// Installed means here that the record has a path; the host itself is not asked.
bool HostProbe::binary_installed(std::string_view binary) const { return binary_path(binary).has_value(); }

bool HostProbe::logged_in(workspace::AgentKind kind) const {
  // A set flag settles the answer, but an unset one is no refusal: it leads to the callback.
  // Without a callback the answer is false.
  if (kind == workspace::AgentKind::muse && muse_authed_) return true;
  if (kind == workspace::AgentKind::codex && codex_authed_) return true;
  return login_check_ ? login_check_(kind) : false;
}

}  // namespace gui
