/*
 * Removes the application's WSL distribution in two stages: checks that change nothing, then steps
 * that do. The checks compare name, confirmation and platform before wsl.exe is run, then ask it
 * for its status and its list, and require proof that a listed distribution is the application's
 * own. Only then does control pass to the keeper, the hand-back, the unregistering and the local
 * clean-up, in that order, because unregistering destroys the distribution's files and with them
 * the store the workspace is read from. Each refusal is returned as a code, and the undo runs only
 * when unregistering fails after something was moved.
 */
#include "agents-plugin/engine_link/distro_removal/remove.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/engine_install/keeper_names.hpp"
#include "agents-plugin/engine_link/engine_install/ports.hpp"
#include "agents-plugin/engine_link/install_helpers/helpers.hpp"
#include "agents-plugin/engine_link/keeper/task.hpp"
#include "engine/enginelog/escape.hpp"

namespace distro {

namespace {

// wsl.exe may print UTF-16, where ASCII text has a NUL after each letter. Dropping the NULs and
// lowering A to Z makes plain searches work: the bytes "R\0e\0b\0" become "reb". Other bytes pass
// unchanged, so only ASCII phrases can be looked for.
std::string lower_without_nul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') continue;
    out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  return out;
}

}  // namespace

void SystemRemovalKeeper::remove_task() {
  if (!engine::install::task_keeper_present()) return;
  keeper::task::SystemTaskRunner runner(false);
  keeper::task::KeeperContext context{keeper::build_is_dev(), corrald_client::engine_port_base(), runner,
                                      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  auto removed = keeper::task::remove_engine_task(context);
  // A failure ends here as a log line, so a task that could not be removed does not stop the
  // removal of the distribution.
  if (!removed) applog::warn("keeper.task", "op=remove outcome=error err=" + enginelog::value(removed.error()));
}

std::expected<DistroStatus, DistroRefusal> remove_for(WslRunner& runner, const DistroEnv& env,
                                                      std::string_view confirm, RemovalKeeper& keeper,
                                                      const HandBack& hand_back) {
  return remove_for(runner, env, confirm, keeper, hand_back, store::rehome::put_back);
}

std::expected<DistroStatus, DistroRefusal> remove_for(WslRunner& runner, const DistroEnv& env,
                                                      std::string_view confirm, RemovalKeeper& keeper,
                                                      const HandBack& hand_back, const UndoHandBack& undo) {
  const auto resolved = env.name.resolved();
  if (!resolved) return std::unexpected(refusal("overrideRefused"));
  const std::string name = *resolved;
  if (confirm != name) return std::unexpected(refusal("confirmMismatch"));
  if (env.platform != Platform::Windows) return std::unexpected(refusal("wslMissing"));

  keeper::task::begin_removal();
  // Pairs with begin_removal above and lowers the count again on every return below, refusals
  // included.
  const keeper::task::RemovalGuard removing;

  auto status = runner.run({"--status"});
  if (!status) return std::unexpected(refusal("wslUnavailable"));
  // The exit code of --status is not consulted; a pending restart is recognised by its wording on
  // either stream.
  const std::string status_text = lower_without_nul(status->stdout_text + "\n" + status->stderr_text);
  if (status_text.find("reboot") != std::string::npos || status_text.find("restart your") != std::string::npos)
    return std::unexpected(refusal("wslUnavailable"));

  auto list = runner.run({"-l", "-q"});
  if (!list) return std::unexpected(refusal("wslUnavailable"));
  bool present = false;
  if (list->code != 0) {
    // A failed listing can simply mean that nothing is installed. The status text is searched as
    // well, so the explanation counts whichever of the two commands gave it.
    const std::string text = lower_without_nul(status->stdout_text + "\n" + status->stderr_text + "\n" +
                                               list->stdout_text + "\n" + list->stderr_text);
    const bool none = text.find("no installed distributions") != std::string::npos ||
                      text.find("default_distro_not_found") != std::string::npos ||
                      text.find("subsystem for linux is not installed") != std::string::npos;
    if (!none) return std::unexpected(refusal("wslUnavailable"));
  } else {
    const auto names = parse_list(list->stdout_text);
    present = std::find(names.begin(), names.end(), name) != names.end();
  }

  const auto marker = creation_marker(env.base_dir, name);
  if (present) {
    std::error_code ec;
    // Either proof is enough: the record inside the distribution, or the creation marker outside
    // it, which covers an install interrupted before its record was written.
    if (!read_record(runner, name) && !std::filesystem::exists(marker, ec))
      return std::unexpected(refusal("foreignDistro"));
  }
  keeper.remove_task();
  // Runs even when the distribution is not listed, so the callback decides whether there is
  // something to bring home.
  auto handed = hand_back(name);
  if (!handed) return std::unexpected(refusal("catalogNotHome"));

  if (present) {
    auto unregistered = runner.run({"--unregister", name});
    if (!unregistered || unregistered->code != 0) {
      // An empty optional means nothing was moved, so there is nothing to undo and the plain
      // refusal below applies.
      if (*handed) {
        if (auto undone = undo(**handed); !undone) return std::unexpected(refusal("unregisterFailedCatalogHome"));
      }
      return std::unexpected(refusal("unregisterFailed"));
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(install_location(env, name), ec);
  // The marker goes only after a successful unregister. Were it dropped earlier, a retry on a
  // distribution without a record would end in "foreignDistro".
  std::filesystem::remove(marker, ec);
  applog::info("distro.removed", "distro=" + name);
  return report("absent", name);
}

}  // namespace distro
