// host_provision's body and the probe it runs.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/command_adapters/adapters.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/sides/remote_seed/origin_url.hpp"
#include "agents-plugin/hosts_and_terminals/host/provision.hpp"
#include "agents-plugin/hosts_and_terminals/host/sign_in_probe.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell_lines.hpp"
#include "agents-plugin/page_commands/hosts/host_setup/setup.hpp"
#include "agents-plugin/providers/claude/claude_hooks/hooks.hpp"
#include "agents-plugin/providers/claude/history_retention/enforce.hpp"
#include "agents-plugin/providers/harnesses/local_claude/installers.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/writer.hpp"
#include "kit/utf8.hpp"

namespace host_setup {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex& hp_factory_mutex() {
  static std::mutex mutex;
  return mutex;
}
Factory& hp_factory_slot() {
  static Factory slot = real_factory();
  return slot;
}

void hp_opt(json::Writer<json::StringSink>& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

struct HostNames {
  std::string alias;
  std::string label;
};

std::expected<HostNames, std::string> hp_names(agents_plugin::AppState& state, std::string_view host_id) {
  auto ws = state.store().workspace.lock();
  for (const workspace::Host& h : ws->hosts) {
    if (h.id == host_id) return HostNames{h.alias, h.label};
  }
  return std::unexpected(std::string("host not found"));
}

// "host://provision-step" {"hostId","step"} to the page.
void hp_emit_step(agents_plugin::AppState& state, std::string_view host_id, std::string_view step) {
  const auto& events = state.events();
  if (!events) return;
  std::string payload;
  json::StringSink sink(payload);
  json::Writer w(sink);
  w.begin_object();
  w.key("hostId");
  w.string(host_id);
  w.key("step");
  w.string(step);
  w.end_object();
  if (auto sent = events->emit(kProvisionStepEvent, payload); !sent) {
    applog::warn("host.provision_step_emit_failed",
                 fmt::format("host_id={} err={}", enginelog::value(host_id), enginelog::value(sent.error())));
  }
}

}  // namespace

host::ProvisionSources known_sources() {
  // The same installer addresses as this computer's own installs, settings
  // included (VANTORY_<PROVIDER>_INSTALLER_URL).
  return host::ProvisionSources{local_claude::installer_address("claude"), local_claude::installer_address("muse"),
                                local_claude::installer_address("codex"), std::string(host::kNvmFilesUrl),
                                std::string(host::kKnownGitHosts.front())};
}

Factory real_factory() {
  Factory f;
  f.sources = known_sources();
  f.probe = host::probe_host;
  std::error_code ec;
  if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) f.bundle.executable = std::move(exe);
  return f;
}

void set_factory(Factory factory) {
  std::lock_guard lock(hp_factory_mutex());
  hp_factory_slot() = std::move(factory);
}

Factory factory() {
  std::lock_guard lock(hp_factory_mutex());
  return hp_factory_slot();
}

std::expected<std::string, std::string> provision_host(agents_plugin::AppState& state, std::string_view host_id,
                                                       bool copy_claude_config) {
  const Clock::time_point started = Clock::now();
  const Factory f = factory();
  const std::string id = enginelog::value(host_id);
  auto names = hp_names(state, host_id);
  if (!names) return std::unexpected(std::move(names.error()));
  auto control = transport::control_socket_path_ensured(names->alias);
  if (!control) return std::unexpected(std::move(control.error()));
  const transport::Transport tr = transport::Transport::ssh(names->alias, *control);

  auto first = f.probe(tr);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!first->reachable) return std::unexpected(std::string("host is unreachable over SSH"));
  if (auto home = command_adapters::remote_home_required(first->home); !home) return std::unexpected(home.error());
  // A host whose engine this build lacks could never run an agent: refused
  // before anything is installed on it, and so is one of a platform no
  // engine is built for, or whose platform could not be read.
  const std::optional<std::string> target = host::engine_target_triple(first->os, first->arch);
  if (auto missing = remote_corrald::missing_engine(f.bundle, first->os, first->arch)) {
    applog::info("corrald.remote_push",
                 fmt::format("host_id={} outcome={}", id, target ? "noBinary" : "unsupportedPlatform"));
    return std::unexpected(std::move(*missing));
  }
  const std::string home = *first->home;
  const std::string base = transport::remote_path_join(transport::PathStyle::Posix, home, {".vantory"});

  const std::string key_path = host::remote_deploy_key_path(home);
  if (!kit::valid_utf8(key_path)) return std::unexpected(std::string("remote path is not valid UTF-8"));
  const std::string script = host::build_provision_script(key_path, host::deploy_key_comment(names->label), f.sources);
  // Each step line goes to the page as soon as the host prints it.
  const auto on_line = [&](std::string_view line) {
    for (const std::string& step : host::provision_steps(line, f.sources.git_host)) hp_emit_step(state, host_id, step);
  };
  auto ran = host::run_remote_shell_lines(tr, script, std::chrono::seconds(1800), on_line);
  if (!ran) return std::unexpected(std::move(ran.error()));
  const std::optional<std::string> pubkey = host::parse_provision_pubkey(*ran);
  for (const std::string& step : host::provision_steps(*ran, f.sources.git_host)) {
    applog::info("host.provision_step", fmt::format("host_id={} step={}", id, step));
  }

  const std::string conf_path = host::remote_tmux_conf_path(base);
  const std::string hook_path = host::remote_hook_script_path(base);
  const std::string settings_path = host::remote_settings_path(base);
  if (!kit::valid_utf8(hook_path)) return std::unexpected(std::string("remote path is not valid UTF-8"));
  const std::string settings = claude_hooks::hooks_settings_json(hook_path);
  const std::string conf = pty::personal_keybindings_block(pty::default_tmux_conf());
  if (auto w = host::materialize_remote_bytes(tr, conf_path, conf, false); !w) return std::unexpected(w.error());
  if (auto w = host::materialize_remote_bytes(tr, hook_path, claude_hooks::script_text(), true); !w) {
    return std::unexpected(w.error());
  }
  if (auto w = host::materialize_remote_bytes(tr, settings_path, settings, false); !w) {
    return std::unexpected(w.error());
  }

  const transport::HostConn conn{std::string(host_id), names->alias, *control, base, std::nullopt, std::nullopt};
  const history_retention::HistoryRetention retention = history_retention::enforce_over_ssh(host_id, conn);

  // `target` is set: missing_engine refused a host without one.
  auto pushed = f.build_number
                    ? remote_corrald::push_for_provision(f.bundle, tr, base, *target, host_id, *f.build_number)
                    : remote_corrald::push_for_provision(f.bundle, tr, base, *target, host_id);
  // A host without its engine is not provisioned (push_for_provision has
  // logged the outcome).
  if (!pushed && pushed.error() == "noBinary") {
    return std::unexpected(remote_corrald::no_engine_words(first->os, first->arch));
  }
  if (!pushed) {
    return std::unexpected(fmt::format("the engine could not be installed on the host: {}", pushed.error()));
  }

  if (!kit::valid_utf8(settings_path)) return std::unexpected(std::string("remote path is not valid UTF-8"));
  if (copy_claude_config) {
    if (const auto local = host::local_claude_dir()) {
      if (auto copied = host::rsync_claude_subset(*control, names->alias, home, *local); !copied) {
        return std::unexpected(std::move(copied.error()));
      }
    }
  }

  auto second = f.probe(tr);
  if (!second) return std::unexpected(std::move(second.error()));
  if (!second->reachable) return std::unexpected(std::string("host is unreachable over SSH"));
  const bool verified = second->claude_path && second->tmux_path && second->node_path;

  host::PostProvisionAuth auth;
  if (auto checked = host::run_remote_shell_within(tr, host::build_post_provision_auth_script(),
                                                   std::chrono::seconds(60))) {
    auth = host::post_provision_auth(*checked);
  }

  {
    auto guard = store::lock_for_write(state.store(), state);
    if (!guard) return std::unexpected(guard.error().text());
    for (workspace::Host& h : guard->workspace().hosts) {
      if (h.id != host_id) continue;
      h.remote_base_root = base;
      h.os = second->os;
      h.arch = second->arch;
      h.remote_claude_path = second->claude_path;
      h.remote_muse_path = second->muse_path;
      h.remote_codex_path = second->codex_path;
      h.remote_mosh_server_path = second->mosh_path;
      if (second->codex_authed) h.codex_authed = true;
      h.mosh_reachable = std::nullopt;
      h.provisioned = verified;
      h.deploy_key_installed = pubkey.has_value();
      if (auth.claude) h.claude_authed = *auth.claude;
      if (auth.muse) h.muse_authed = true;
      if (auth.codex) h.codex_authed = true;
    }
    if (auto saved = store::save(*guard); !saved) return std::unexpected(saved.error().text());
  }

  const auto flag = [](bool b) { return b ? "true" : "false"; };
  applog::info("host.provision_auth",
               fmt::format("host_id={} claude={} muse={} codex={}", id,
                           auth.claude ? flag(*auth.claude) : "unknown", flag(auth.muse), flag(auth.codex)));
  applog::info("host.muse_probe",
               fmt::format("host_id={} path={}", id, enginelog::value(host::loggable_box_path(second->muse_path, second->home.value_or("")))));
  applog::info("host.codex_probe",
               fmt::format("host_id={} path={}", id, enginelog::value(host::loggable_box_path(second->codex_path, second->home.value_or("")))));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  applog::info("host.provisioned",
               fmt::format("host_id={} verified={} deploy_key={} cowfs_before={} cowfs={} dur_ms={}", id,
                           flag(verified), flag(pubkey.has_value()), enginelog::value(first->cowfs),
                           enginelog::value(second->cowfs), ms));

  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  hp_opt(w, "deployPublicKey", pubkey);
  hp_opt(w, "tmuxVersion", second->tmux_version);
  w.key("remoteSettingsPath");
  w.string(settings_path);
  w.key("provisioned");
  w.boolean(verified);
  hp_opt(w, "claudePath", second->claude_path);
  hp_opt(w, "musePath", second->muse_path);
  hp_opt(w, "codexPath", second->codex_path);
  history_retention::write_retention_member(w, retention);
  w.end_object();
  return out;
}

}  // namespace host_setup
