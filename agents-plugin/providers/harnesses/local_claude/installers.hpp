// A provider program installed on this computer from its vendor's install
// script: the script downloaded with curl (https only, redirects included),
// fed to a shell, and the freshly installed program in $HOME/.local/bin
// asked for its version. Remote hosts are never touched here.
//
// Installs of one program through `install_guarded` take turns on the
// record's install lock; installs of different programs run side by side.
// Every run blocks its thread for up to its deadlines (about 16.5 minutes in
// all): plain threads or blocking-pool workers only.
//
// Entry point for the provider commands: `install_if_missing(*installer_for(name),
// home, PATH, sink)` for "codex" and "muse".
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kit/capture.hpp"

namespace local_claude {

// One provider's installer.
struct Installer {
  std::string provider;    // in log lines
  std::string binary;      // the program's file name
  std::string script_url;  // the vendor's install script
  std::string shell;       // the program the script is fed to
  std::mutex install_lock; // held for the whole of one guarded install
};

// The address of the install script of "claude", "codex" or "muse" as it
// is now: VANTORY_<NAME>_INSTALLER_URL when set, else the harness's own
// script (empty when it has none); empty for any other name. This computer's
// installs and a host's provisioning both take it.
std::string installer_address(std::string_view provider);

// The records of "claude", "codex" and "muse" (installer_address at the
// first call); none for any other name.
Installer* installer_for(std::string_view provider);

// Limits of the three steps (tests shorten them).
struct PlanLimits {
  std::chrono::seconds download{60};
  std::chrono::seconds install{900};
  std::chrono::seconds verify{30};
  std::size_t download_cap = 1024 * 1024;
  std::size_t output_cap = 8 * 1024 * 1024;
};

// Three prepared commands; nothing runs until run_install_plan. Each goes
// through the spawn gate, so a plan prepared while the session ends cannot start.
struct InstallPlan {
  spawn_gate::Command download;  // curl -fsSL --proto =https --proto-redir =https <url>
  spawn_gate::Command install;   // <shell>, the script on its standard input
  spawn_gate::Command verify;    // <home>/.local/bin/<binary> --version
  PlanLimits limits;
};

enum class Stage { download, install, verify };
std::string_view spelling(Stage stage);  // "download", "install", "verify"

struct InstallFailure {
  std::string code;  // "code=<n>", "code=signal", "reason=not-started|timed-out|wait-failed|oversize|empty|no-version"
  Stage stage = Stage::download;
  friend bool operator==(const InstallFailure&, const InstallFailure&) = default;
};

// "code=signal" when a signal ended it, else "code=<exit code>".
std::string exit_code_text(const subprocess::ExitStatus& status);

InstallPlan run_install_script(const Installer& installer, const std::filesystem::path& home, PlanLimits limits = {});

std::expected<void, InstallFailure> run_install_plan(InstallPlan& plan);

struct AlreadyPresent {};
struct Installed {};
using GuardedOutcome = std::variant<AlreadyPresent, Installed, InstallFailure>;

// Whether the program is already on this computer.
using PreCheck = std::function<bool()>;
// Receives each finished log line ("[vantory] INFO provider.install_start ...").
using LogSink = std::function<void(const std::string& line)>;

// Under the record's install lock: the pre-check (present: nothing logged,
// AlreadyPresent), else the plan, logged to `sink` as provider.install_start
// and provider.install_done or provider.install_failed.
GuardedOutcome install_guarded(Installer& installer, InstallPlan plan, const PreCheck& present, const LogSink& sink);

// The provider command's install: the guarded install of the record's plan
// for `home`, with the program's presence in `path_env` or
// <home>/.local/bin as the pre-check (so an install that waited for another
// one finds its program and installs nothing).
GuardedOutcome install_if_missing(Installer& installer, const std::filesystem::path& home,
                                  std::optional<std::string_view> path_env, const LogSink& sink);

// The start-up's background install of Claude Code into `home` (thread
// body): only logged; the next status read finds the program.
void spawn_local_claude_install(const std::filesystem::path& home);

// The start-up's background install of Muse when it is missing and used
// (thread body): the guarded install with a pre-check that says missing (the
// start-up looked already), its outcome only logged.
void start_muse_install_if_used(InstallPlan plan, const LogSink& sink);

}  // namespace local_claude
