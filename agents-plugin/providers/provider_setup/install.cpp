/*
 * Installs a provider's program and answers when the attempt is over. Claude goes through
 * claude_cli, from the check for a local copy to the feed's latest version; the other kinds go
 * through the script_install callable of the environment. Every failure carries the same error
 * text, so a caller cannot tell the causes apart.
 */
#include "agents-plugin/providers/provider_setup/install.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <variant>

#include "agents-plugin/base/applog/applog.hpp"

namespace provider_setup {

namespace {

constexpr std::string_view kInstallFailed = "providerInstallFailed";

std::expected<void, std::string> pi_install_claude(const claude_cli::Settings& settings) {
  // Any local version counts as installed: the feed is not asked and nothing is logged.
  if (std::holds_alternative<claude_cli::CliVersion>(claude_cli::read_local())) return {};
  applog::info("provider.install_start", "provider=claude");
  const auto started = std::chrono::steady_clock::now();
  auto target = claude_cli::feed_latest(settings);
  // The && keeps *target from being read when the feed gave none; either failure ends in the
  // warning below.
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

std::expected<void, std::string> install_blocking(Kind kind, const InstallEnv& env) {
  if (kind == Kind::claude) return pi_install_claude(env.claude);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || !env.script_install) return std::unexpected(std::string(kInstallFailed));
  if (!env.script_install(kind)) return std::unexpected(std::string(kInstallFailed));
  return {};
}

}  // namespace provider_setup
