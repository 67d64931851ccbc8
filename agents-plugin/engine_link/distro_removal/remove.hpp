// Removing the application's WSL distribution on the user's request or during
// uninstall: the engine keeper's scheduled task goes first, the caller brings
// the workspace home, then the distribution is unregistered; when that fails
// the bring-home is undone. A distribution the application did not make is
// never removed.
//
// Blocks while wsl.exe runs: call it on the blocking pool or a thread of its own.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/distro/model.hpp"
#include "agents-plugin/workspace_store/app_store/rehome.hpp"

namespace distro {

class RemovalKeeper {
 public:
  virtual ~RemovalKeeper() = default;
  virtual void remove_task() = 0;
};

// When the engine keeper's task exists, stops and unregisters it; a failure
// is logged "[vantory] WARN keeper.task op=remove outcome=error err=<text>".
class SystemRemovalKeeper final : public RemovalKeeper {
 public:
  void remove_task() override;
};

// Called with the distribution's name: an error, nothing to hand back, or
// what was moved (which can be undone).
using HandBack = std::function<std::expected<std::optional<store::rehome::Kept>, std::string>(std::string_view)>;
using UndoHandBack = std::function<std::expected<void, std::string>(const store::rehome::Kept&)>;

// {state "absent", distro} on success. Refusals: "overrideRefused",
// "confirmMismatch" (the confirmation differs byte for byte; no runner
// call), "wslMissing", "wslUnavailable", "foreignDistro", "catalogNotHome",
// "unregisterFailed", "unregisterFailedCatalogHome" (the undo failed too: the
// catalog is home, the distribution still there). The removal count of the
// keeper's task logic is raised for the call.
std::expected<DistroStatus, DistroRefusal> remove_for(WslRunner& runner, const DistroEnv& env,
                                                      std::string_view confirm, RemovalKeeper& keeper,
                                                      const HandBack& hand_back, const UndoHandBack& undo);
// The same with store::rehome::put_back as the undo.
std::expected<DistroStatus, DistroRefusal> remove_for(WslRunner& runner, const DistroEnv& env,
                                                      std::string_view confirm, RemovalKeeper& keeper,
                                                      const HandBack& hand_back);

}  // namespace distro
