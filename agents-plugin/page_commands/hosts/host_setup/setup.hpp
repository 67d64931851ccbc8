// The page's commands that make a registered SSH host ready and sign its
// provider programs in: host_provision, host_login_begin, host_login_submit,
// host_login_cancel, host_login_verify, host_claude_ready, host_login and
// host_connect.
//
// Every body blocks (remote runs over the host's control master, terminals);
// the rows run them on the blocking pool. Locks: the workspace mutex only for
// a host look-up, the store's write guard only around a record update and its
// save, `host_logins` alone; none is held across remote work.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agents-plugin/engine_link/remote_corrald/deploy.hpp"
#include "agents-plugin/hosts_and_terminals/host/probe.hpp"
#include "agents-plugin/hosts_and_terminals/host/provision_script.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/command_row.hpp"

namespace agents_plugin {
class AppState;
}

namespace host_setup {

// What provisioning reads of a probe of the host: the host probe's report.
using ProvisionProbe = host::ProbeReport;
using ProbeFn = std::function<std::expected<ProvisionProbe, std::string>(const transport::Transport&)>;

// The installers and git host this build provisions hosts with.
host::ProvisionSources known_sources();

// What the commands take from outside; tests replace it.
struct Factory {
  host::ProvisionSources sources;         // installers and the git host
  ProbeFn probe;                          // host::probe_host
  remote_corrald::BundlePaths bundle;     // where the engine builds lie
  std::optional<std::uint64_t> build_number;  // none: this build's own
  std::chrono::milliseconds link_wait{20000};      // for a sign-in link
  std::chrono::milliseconds submit_wait{120000};   // for the sign-in to end after the code
  std::chrono::milliseconds ready_pause{800};      // between readiness checks
};
Factory real_factory();
void set_factory(Factory factory);
Factory factory();

// Emitted once per step line of the provisioning script as the host prints
// it, before host_provision answers: {"hostId","step"}.
inline constexpr std::string_view kProvisionStepEvent = "host://provision-step";

// ---- bodies (blocking) ----
// The provisioning report {"deployPublicKey","tmuxVersion","remoteSettingsPath",
// "provisioned","claudePath","musePath","codexPath","historyRetention"} as
// JSON text, or the failure text.
std::expected<std::string, std::string> provision_host(agents_plugin::AppState& state, std::string_view host_id,
                                                       bool copy_claude_config);

// The host's alias. Errors: "host not found".
std::expected<std::string, std::string> host_alias(agents_plugin::AppState& state, std::string_view host_id);

// The sign-in commands; `kind` "muse" selects Muse, anything else Claude Code.
std::expected<std::string, std::string> login_begin(agents_plugin::AppState& state, std::string_view host_id,
                                                    const std::optional<std::string>& kind);
std::expected<bool, std::string> login_submit(agents_plugin::AppState& state, std::string_view host_id,
                                              std::string_view code);
std::expected<void, std::string> login_cancel(agents_plugin::AppState& state, std::string_view host_id);
std::expected<bool, std::string> login_verify(agents_plugin::AppState& state, std::string_view host_id,
                                              const std::optional<std::string>& kind);
std::expected<bool, std::string> claude_ready(agents_plugin::AppState& state, std::string_view host_id);

// The host's terminals: "host-login:<id>" runs `claude` in a login shell,
// "host-connect:<id>" prints a confirmation and goes on as the account's
// interactive login shell; one live session of each kind
// per host. The session id, or the failure text.
std::expected<std::string, std::string> host_login_blocking(const std::shared_ptr<agents_plugin::AppState>& state,
                                                            std::string_view host_id, std::uint16_t rows,
                                                            std::uint16_t cols);
std::expected<std::string, std::string> host_connect_blocking(const std::shared_ptr<agents_plugin::AppState>& state,
                                                              std::string_view host_id, std::uint16_t rows,
                                                              std::uint16_t cols);

}  // namespace host_setup

namespace gui {

std::span<const CommandRow> host_setup_rows();

}  // namespace gui
