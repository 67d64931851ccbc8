/*
 * Installs a provider program and reduces the result to success or an error string. Claude goes
 * through its release feed and updater, the other kinds through the script installer reached by
 * way of InstallEnv, so a caller can substitute that step. install_from_script reports the
 * installer's own code, but install_blocking replaces every failure with one fixed string, leaving
 * the detail to the log.
 */
#include "agents-plugin/providers/harnesses/provider_setup/install.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <variant>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/providers/harnesses/local_claude/installers.hpp"
#include "agents-plugin/providers/shared/provider_cli/presence.hpp"
#include "engine/enginelog/enginelog.hpp"

namespace provider_setup {

namespace {

constexpr std::string_view kInstallFailed = "providerInstallFailed";

std::expected<void, std::string> pi_install_claude(const claude_cli::Settings& settings) {
  if (std::holds_alternative<claude_cli::CliVersion>(claude_cli::read_local())) return {};
  applog::info("provider.install_start", "provider=claude");
  const auto started = std::chrono::steady_clock::now();
  auto target = claude_cli::feed_latest(settings);
  // When the feed gives no target the second call is skipped. Either failure reaches the same
  // warning and the same error below.
  if (target && claude_cli::take_update_lock(*target, settings)) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    applog::info("provider.install_done", fmt::format("provider=claude dur_ms={}", ms));
    return {};
  }
  applog::warn("provider.install_failed", "provider=claude code=installer");
  return std::unexpected(std::string(kInstallFailed));
}

}  // namespace

std::expected<void, std::string> install_from_script(Kind kind) {
  local_claude::Installer* installer = local_claude::installer_for(name_of(kind));
  const char* home_env = std::getenv("HOME");
  if (installer == nullptr || home_env == nullptr || *home_env == '\0') return std::unexpected(std::string("no installer"));
  const std::filesystem::path home(home_env);
  const char* path_env = std::getenv("PATH");
  // An unset PATH becomes empty text, as a std::string must not be built from a null pointer.
  const std::string path = path_env == nullptr ? std::string() : std::string(path_env);
  const std::string binary = installer->binary;
  auto present = [home, path, binary] { return provider_cli::binary_present(binary, path, home); };
  auto sink = [](const std::string& line) { enginelog::write_line(line); };
  auto outcome = local_claude::install_guarded(*installer, local_claude::run_install_script(*installer, home), present,
                                               sink);
  // Already present and freshly installed both count as success; only a failure carries a code.
  if (const auto* failed = std::get_if<local_claude::InstallFailure>(&outcome)) return std::unexpected(failed->code);
  return {};
}

std::expected<void, std::string> install_blocking(Kind kind, const InstallEnv& env) {
  if (kind == Kind::claude) return pi_install_claude(env.claude);
  const char* home = std::getenv("HOME");
  // The std::function is tested first because calling an empty one throws. HOME is required even
  // when the caller supplies its own script_install.
  if (home == nullptr || *home == '\0' || !env.script_install) return std::unexpected(std::string(kInstallFailed));
  if (!env.script_install(kind)) return std::unexpected(std::string(kInstallFailed));
  return {};
}

}  // namespace provider_setup
