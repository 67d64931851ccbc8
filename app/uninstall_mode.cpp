#include "app/uninstall_mode.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "app/log_file.hpp"
#include "kit/io_error.hpp"
#include "kit/spawn_gate.hpp"
#include "names/names.hpp"

namespace shell {
namespace {

ContextResult<> uninstall_log(const std::filesystem::path& appdata) {
  const std::filesystem::path dir = appdata / "com.vantory" / "logs";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ContextError{"create logs dir", {kit::describe(kit::from_errno(ec.value()))}});
  return open_log_file(dir / "vantory.log");
}

}  // namespace

std::optional<UninstallMode> uninstall_mode_from_args(std::span<const std::string> args) {
  const uninstall::CleanupArgs parsed = uninstall::parse_cleanup_args(args);
  if (!parsed.cleanup) return std::nullopt;
  return UninstallMode{parsed.remove_distro};
}

UninstallEnv system_uninstall_env() {
  UninstallEnv env;
  std::lock_guard lock(vantory_names::env::environment_lock());
  if (const char* appdata = std::getenv("APPDATA")) env.appdata = std::filesystem::path(appdata);
  return env;
}

int run_uninstall_mode(UninstallMode mode, const UninstallEnv& env) {
  std::optional<std::filesystem::path> data_root;
  if (env.appdata) {
    data_root = *env.appdata / "com.vantory";
    if (auto opened = uninstall_log(*env.appdata); !opened) {
      spawn_gate::log_line("[vantory] WARN file logging disabled: " + opened.error().render());
    }
  }
  const auto start = std::chrono::steady_clock::now();
  spawn_gate::log_line(fmt::format("[vantory] INFO uninstall.cleanup_start remove_distro={}", mode.remove_distro));
  std::unique_ptr<uninstall::CleanupOps> ops;
  if (env.cleanup) {
    ops = env.cleanup(data_root);
  } else {
    ops = std::make_unique<uninstall::SystemCleanup>(uninstall::SystemCleanup::here(data_root));
  }
  const uninstall::CleanupReport report = uninstall::run_cleanup(*ops, env.platform, mode.remove_distro);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  spawn_gate::log_line(report.line(static_cast<std::uint64_t>(elapsed.count())));
  return report.failed() ? 1 : 0;
}

std::optional<int> uninstall_if_asked(std::span<const std::string> args) {
  const auto mode = uninstall_mode_from_args(args);
  if (!mode) return std::nullopt;
  return run_uninstall_mode(*mode, system_uninstall_env());
}

}  // namespace shell
