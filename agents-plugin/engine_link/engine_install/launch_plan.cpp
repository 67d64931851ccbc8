#include "agents-plugin/engine_link/engine_install/launch_plan.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/engine_install/ports.hpp"
#include "agents-plugin/engine_link/engine_install/text.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "kit/login_path.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace corrald_client {
namespace {

// The whole text of a property-list file; none when it cannot be read.
std::optional<std::string> plist_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The process PATH when set and valid UTF-8.
std::optional<std::string> own_path() {
  std::lock_guard lock(vantory_names::env::environment_lock());
  const char* raw = ::getenv("PATH");
  if (raw == nullptr || !kit::valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

bool both_probes(std::string_view path) {
  return path_env::resolves_in(path, "tmux") && path_env::resolves_in(path, "claude");
}

}  // namespace

std::optional<std::filesystem::path> engine_cache_dir(const kit::AppHandle& app) {
  std::optional<std::string> home;
  std::optional<std::string> xdg;
  {
    std::lock_guard lock(vantory_names::env::environment_lock());
    if (const char* h = ::getenv("HOME"); h != nullptr && *h != '\0') home = h;
    if (const char* x = ::getenv("XDG_CACHE_HOME"); x != nullptr && *x == '/') xdg = x;
  }
#if defined(__APPLE__)
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / "Library" / "Caches" / app.identifier / "corrald-history";
#else
  std::filesystem::path base;
  if (xdg) {
    base = *xdg;
  } else if (home) {
    base = std::filesystem::path(*home) / ".cache";
  } else {
    return std::nullopt;
  }
  return base / app.identifier / "corrald-history";
#endif
}

std::optional<std::string> engine_path(std::span<const std::string> previous) {
  auto own = own_path();
  if (own && both_probes(*own)) return own;
  for (const std::string& value : previous) {
    if (both_probes(value)) {
      applog::warn("engine.keeper_path", "source=previous");
      return value;
    }
  }
  applog::warn("engine.keeper_path", "source=deficient");
  return own;
}

LaunchPlan launch_plan_for(keeper::KeeperMode mode, const std::optional<std::filesystem::path>& agents_dir,
                           std::uint16_t port, const std::filesystem::path& binary,
                           const std::filesystem::path& token_file,
                           const std::optional<std::filesystem::path>& launcher,
                           const std::filesystem::path& engine_dir, Knobs knobs,
                           const std::optional<std::filesystem::path>& cache_dir) {
  std::vector<std::string> previous;
  if (mode == keeper::KeeperMode::launchd && agents_dir) {
    for (const std::string& label : keeper::own_labels(keeper::build_is_dev(), engine_port_base())) {
      if (auto text = plist_text(keeper::plist_path(*agents_dir, label))) {
        if (auto value = keeper::plist_path_value(*text)) previous.push_back(std::move(*value));
      }
    }
  }
  LaunchPlan launch;
  launch.binary = binary;
  launch.port = port;
  launch.slot_b = port == kSlotPorts[1];
  launch.token_file = token_file;
  launch.engine_dir = engine_dir;
  launch.knobs = std::move(knobs);
  launch.log_file = engine_dir / "logs" / "engine.log";
  launch.launcher = launcher;
  launch.cache_dir = cache_dir;
  launch.path = engine_path(previous);
  return launch;
}

LaunchPlan launch_plan(std::uint16_t port, const std::filesystem::path& binary, const std::filesystem::path& token_file,
                       const std::optional<std::filesystem::path>& launcher, const std::filesystem::path& engine_dir,
                       Knobs knobs, const std::optional<std::filesystem::path>& cache_dir) {
  return launch_plan_for(keeper::keeper_mode_from_env(), keeper::launch_agents_dir(), port, binary, token_file,
                         launcher, engine_dir, std::move(knobs), cache_dir);
}

std::string shell_quote(std::string_view text) { return transport::shell_quote(text); }

std::string engine_command_line(const CommandLineArgs& args) {
  std::string out = "VANTORY_CORRALD_TOKEN_FILE=" + shell_quote(kit::lossy_path(args.token_file));
  out += " VANTORY_CORRALD_FLAVOR=" + shell_quote(args.flavour);
  if (args.cache_dir) out += " VANTORY_CORRALD_CACHE_DIR=" + shell_quote(kit::lossy_path(*args.cache_dir));
  for (const auto& [name, value] : args.knobs) out += " " + name + "=" + shell_quote(value);
  out += " exec " + shell_quote(kit::lossy_path(args.binary)) + " --port " + std::to_string(args.port);
  if (args.launcher) out += " --launcher " + shell_quote(kit::lossy_path(*args.launcher));
  if (args.engine_dir) {
    out += " --engine-dir " + shell_quote(kit::lossy_path(*args.engine_dir));
    if (args.owner_claims) out += " --owner-claims";
  }
  if (args.log_file) out += " >> " + shell_quote(kit::lossy_path(*args.log_file)) + " 2>&1";
  return out;
}

std::string keeper_command_line(const LaunchPlan& launch) {
  CommandLineArgs args;
  args.binary = launch.binary;
  args.port = launch.port;
  args.token_file = launch.token_file;
  args.log_file = launch.log_file;
  args.launcher = launch.launcher;
  args.engine_dir = launch.engine_dir;
  args.flavour = std::string(keeper::family_word());
  args.owner_claims = true;
  args.knobs = launch.knobs;
  args.cache_dir = launch.cache_dir;
  return engine_command_line(args);
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace corrald_client
