/*
 * Answers the page's commands about ssh hosts: adding, listing, removing and probing them,
 * reporting their history state and listing ssh aliases, with the Windows key commands answering a
 * fixed refusal. The table at the end maps each command name to a handler, which reads the state
 * and arguments, builds an Answer and delivers it; when a lookup fails the handler just returns.
 * Handlers with slow work run it as a job on the blocking pool. Changes to the host list are made
 * and saved under one write guard. Engine clients sit in a separate map with its own mutex, and
 * that mutex and the workspace lock are never held together here.
 */
#include "agents-plugin/page_commands/hosts/host_commands/commands.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/remote/remote_cycle.hpp"
#include "agents-plugin/hosts_and_terminals/ssh_config/discovery.hpp"
#include "agents-plugin/hosts_and_terminals/transport/master.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/blocking_answer.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "json/writer.hpp"
#include "kit/utf8.hpp"
#include "kit/uuid.hpp"
#include "runtime/blocking.hpp"

namespace host {

namespace {

// Writes the key even without a value, as null, so the page finds the same members in every probe
// result.
void write_opt(json::Writer<json::StringSink>& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

}  // namespace

// No feature list at all means nothing is known yet. A list that lacks "history", even an empty
// one, is a definite answer and means too old.
HistoryDaemon history_daemon_of(const std::optional<std::vector<std::string>>& features) {
  if (!features) return HistoryDaemon::unknown;
  return std::find(features->begin(), features->end(), "history") != features->end() ? HistoryDaemon::supported
                                                                                      : HistoryDaemon::too_old;
}

// The client pointer is copied under the mutex and asked for its features after the lock is
// released, so other users of the map do not wait on it. A host without a client keeps the default
// daemon value, while its retention is read either way.
HostHistory host_history(agents_plugin::AppState& state, std::string_view host_id) {
  corrald_client::ClientPtr client;
  {
    std::lock_guard lock(state.host_clients_mutex);
    if (auto it = state.host_clients.find(host_id); it != state.host_clients.end()) client = it->second;
  }
  HostHistory history;
  if (client) history.daemon = history_daemon_of(client->ready_features());
  history.retention = history_retention::retention_of(host_id);
  return history;
}

// Collects the ids first and lets go of the workspace before host_history takes the client mutex,
// so the two locks never nest. A host removed in between still appears in the result.
std::map<std::string, HostHistory> hosts_history(agents_plugin::AppState& state) {
  std::vector<std::string> ids;
  {
    auto ws = state.store().workspace.lock();
    for (const auto& h : ws->hosts) ids.push_back(h.id);
  }
  std::map<std::string, HostHistory> out;
  for (const auto& id : ids) out[id] = host_history(state, id);
  return out;
}

// Copies a probe's findings into the stored host and returns whether the muse path and the codex
// path changed, in that order. The fields follow different rules: os, arch and both paths are
// overwritten even by an empty finding, while a missing home keeps the old base root. The caller
// must hold the write guard and save afterwards.
std::pair<bool, bool> apply_probe_to_host(workspace::Host& host, const ProbeReport& report) {
  if (report.home)
    host.remote_base_root = transport::remote_path_join(transport::PathStyle::Posix, *report.home, {".vantory"});
  host.os = report.os;
  host.arch = report.arch;
  // Compared before the assignment below, which would otherwise make the two equal. A tool that
  // appears or disappears counts as a change, just like one that moved.
  const bool muse_changed = host.remote_muse_path != report.muse_path;
  host.remote_muse_path = report.muse_path;
  const bool codex_changed = host.remote_codex_path != report.codex_path;
  host.remote_codex_path = report.codex_path;
  // Only ever switched on here: a later probe that finds no sign-in leaves the stored flag true.
  if (report.codex_authed) host.codex_authed = true;
  return {muse_changed, codex_changed};
}

// Joins the probe's findings with the history state, which comes from this side and not from the
// probe. The report's cowfs value is not part of the result; host_probe only logs it.
std::string probe_result_json(const ProbeReport& report, const HostHistory& history) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("reachable");
  w.boolean(report.reachable);
  write_opt(w, "os", report.os);
  write_opt(w, "arch", report.arch);
  write_opt(w, "home", report.home);
  write_opt(w, "gitPath", report.git_path);
  write_opt(w, "nodePath", report.node_path);
  write_opt(w, "tmuxPath", report.tmux_path);
  write_opt(w, "tmuxVersion", report.tmux_version);
  write_opt(w, "moshPath", report.mosh_path);
  write_opt(w, "claudePath", report.claude_path);
  write_opt(w, "musePath", report.muse_path);
  write_opt(w, "codexPath", report.codex_path);
  w.key("codexAuthed");
  w.boolean(report.codex_authed);
  w.key("githubReachable");
  w.boolean(report.github_reachable);
  w.key("tmuxBelowFloor");
  w.boolean(report.tmux_below_floor);
  history_retention::write_retention_member(w, history.retention);
  write_history_daemon_member(w, history.daemon);
  w.end_object();
  return out;
}

}  // namespace host

namespace host_commands {

namespace {

// Decodes one code point of `s` at `i` (advancing it); U+FFFD for a bad byte.
char32_t hc_next(std::string_view s, std::size_t& i) {
  // The lead byte gives the length of the sequence, and a byte that cannot start one gives 0. For
  // C2 A0, 0xC2 >> 5 is 6, so n is 2; the low five bits are 2, and 2 << 6 combined with 0x20 gives
  // U+00A0, the no-break space.
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // A bad lead byte or a sequence cut off by the end of the text uses up one byte. The index
  // therefore moves on in every call, which is what lets the caller's loop end.
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return c;
}

// The Unicode white space characters, spelled out so the result does not depend on the locale as
// isspace would. The range from U+2000 stops at U+200A, so the zero-width space U+200B is not
// included.
bool hc_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string hc_trim(std::string_view s) { return std::string(kit::trim_white_space(s)); }

// Throws when no random bytes can be had, because new_host_id returns a plain string and has no
// other way to report it.
std::string hc_draw_uuid() {
  auto id = kit::random_uuid_v4();
  if (!id) throw std::system_error(id.error(), std::generic_category(), "getrandom");
  return *id;
}

}  // namespace

// Returns the trimmed alias, or the text to show the user. " box " becomes "box"; "-v", "a b" and
// "a:1" are refused. ssh would read a leading '-' as an option, so the check must come before the
// alias gets near a command line.
std::expected<std::string, std::string> checked_alias(std::string_view alias) {
  std::string trimmed = hc_trim(alias);
  if (trimmed.empty()) return std::unexpected(std::string("host alias cannot be empty"));
  bool bad = trimmed.front() == '-';
  // Goes by code point, not by byte, so that a multi-byte space inside the alias is found too;
  // trimming has only dealt with the ends. A leading '-' skips the loop.
  for (std::size_t i = 0; i < trimmed.size() && !bad;) {
    const char32_t c = hc_next(trimmed, i);
    bad = hc_white(c) || c == U':';
  }
  if (bad) return std::unexpected(std::string("host alias cannot start with '-' or contain whitespace or ':'"));
  return trimmed;
}

// A label that is missing or only white space falls back to the alias, so a host does not end up
// with a blank name.
std::string label_for(const std::optional<std::string>& label, const std::string& alias) {
  if (!label) return alias;
  std::string trimmed = hc_trim(*label);
  return trimmed.empty() ? alias : trimmed;
}

// The list must not change between this check and the insertion, so the caller holds the write
// guard across both. A replaced `draw` has to produce a free id sooner or later, or the loop does
// not end.
std::string new_host_id(const std::vector<workspace::Host>& hosts, const std::function<std::string()>& draw) {
  for (;;) {
    // Eight characters are the first group of a UUID, 32 random bits. That is short enough for a
    // clash to be possible, hence the comparison with the ids in use.
    std::string id = (draw ? draw() : hc_draw_uuid()).substr(0, 8);
    const bool taken = std::any_of(hosts.begin(), hosts.end(), [&](const workspace::Host& h) { return h.id == id; });
    if (!taken) return id;
  }
}

// Reads all keys or none: the first bad entry ends the call with its error. An entry may be an
// object or a pair in fixed order, so [{"name":"a","copy":true},["b",false]] gives two keys.
// Unknown object members are skipped, repeated known ones are refused.
std::expected<std::vector<ImportKey>, std::string> read_import_keys(const json::Buffered& keys) {
  using json::Kind;
  const auto type_error = [](const json::Buffered& found, std::string_view expected) {
    return std::unexpected(fmt::format("invalid type: {}, expected {}", gui::describe_found(found), expected));
  };
  if (keys.kind() != Kind::array) return type_error(keys, "a sequence");
  std::vector<ImportKey> out;
  for (const json::Buffered& item : keys.items()) {
    ImportKey key;
    if (item.kind() == Kind::object) {
      // These flags tell a member that was left out from one given as an empty string or false,
      // which the key's own values cannot show.
      bool has_name = false, has_copy = false;
      for (const json::Member& m : item.members()) {
        if (m.key == "name") {
          if (has_name) return std::unexpected(std::string("duplicate field `name`"));
          if (m.value.kind() != Kind::string) return type_error(m.value, "a string");
          key.name = std::string(m.value.as_string());
          has_name = true;
        } else if (m.key == "copy") {
          if (has_copy) return std::unexpected(std::string("duplicate field `copy`"));
          if (m.value.kind() != Kind::boolean) return type_error(m.value, "a boolean");
          key.copy = m.value.as_bool();
          has_copy = true;
        }
      }
      if (!has_name) return std::unexpected(std::string("missing field `name`"));
      if (!has_copy) return std::unexpected(std::string("missing field `copy`"));
    } else if (item.kind() == Kind::array) {
      const auto parts = item.items();
      // In the pair form position stands in for the names, so both elements are required and a
      // third is refused.
      if (parts.size() != 2)
        return std::unexpected(fmt::format("invalid length {}, expected struct ImportKey with 2 elements", parts.size()));
      if (parts[0].kind() != Kind::string) return type_error(parts[0], "a string");
      if (parts[1].kind() != Kind::boolean) return type_error(parts[1], "a boolean");
      key.name = std::string(parts[0].as_string());
      key.copy = parts[1].as_bool();
    } else {
      return type_error(item, "struct ImportKey");
    }
    out.push_back(std::move(key));
  }
  return out;
}

}  // namespace host_commands

namespace gui {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kNotWindows = "notWindows";

// Runs `job` on the blocking pool; a job that throws answers its text alone.
// Name the job before the co_await (see runtime/blocking.hpp).
template <class Job>
asio::awaitable<Answer> hc_blocking(Job job) {
  // The job is moved to the pool and runs there, so it must own what it uses; the handlers capture
  // the state handle by value for this reason.
  return gui::blocking_answer(std::move(job), gui::thrown_text);
}

// Tells the page that the workspace changed, without saying what. The change is already stored by
// then, so a failed send is only logged under the caller's event name, and without an event
// channel nothing happens.
void hc_emit_changed(agents_plugin::AppState& state, std::string_view warn_event, std::string_view host_id) {
  const auto& events = state.events();
  if (!events) return;
  if (auto sent = events->emit("agents:workspace-changed", std::nullopt); !sent)
    applog::warn(warn_event, fmt::format("host_id={} err={}", host_id, sent.error()));
}

// ---- host_add -------------------------------------------------------------------

Answer hc_add(agents_plugin::AppState& state, std::string_view alias_given, const std::optional<std::string>& label) {
  // The alias and label are settled before the write lock is taken, so a bad request fails without
  // waiting for it.
  auto alias = host_commands::checked_alias(alias_given);
  if (!alias) return Answer::error(std::move(alias.error()));
  const std::string shown = host_commands::label_for(label, *alias);
  workspace::Host host;
  std::string out;
  {
    // The guard spans the duplicate check, the choice of id, the insertion and the save. Two
    // additions at once can therefore not both register the same alias or draw the same id.
    auto guard = store::lock_for_write(state.store(), state);
    if (!guard) return Answer::error(guard.error().text());
    auto& hosts = guard->workspace().hosts;
    if (std::any_of(hosts.begin(), hosts.end(), [&](const workspace::Host& h) { return h.alias == *alias; }))
      return Answer::error("a host with this alias is already registered");
    host.id = host_commands::new_host_id(hosts);
    host.alias = *alias;
    host.label = shown;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Seconds since 1970; a clock set before that gives 0 instead of a negative time.
    host.created_at = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
    // The answer is written before the host joins the list, so a failure here has nothing to undo.
    if (auto written = host.to_json(out); !written) return Answer::error(std::move(written.error()));
    hosts.push_back(host);
    if (auto saved = store::save(*guard); !saved) {
      hosts.pop_back();  // the in-memory copy stays as it was stored
      return Answer::error(saved.error().text());
    }
  }
  applog::info("host.added", "host_id=" + host.id);
  return Answer::json(std::move(out));
}

struct HcAdd {
  std::string alias;
  std::optional<std::string> label;
};
constexpr auto kHcAdd = arg_table(arg("alias", &HcAdd::alias), arg("label", &HcAdd::label));

void hc_host_add(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) return;
  auto a = command_args("host_add", invocation, kHcAdd);
  if (!a) return;
  hc_add(*state, a->alias, a->label).deliver(invocation.resolver);
}

// ---- host_list ------------------------------------------------------------------

void hc_host_list(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) return;
  std::vector<workspace::Host> hosts;
  {
    // Copies the list so that the workspace is locked only for the copy and not while the JSON is
    // written.
    auto ws = state->store().workspace.lock();
    hosts = ws->hosts;
  }
  std::string out;
  if (auto written = workspace::Host::list_to_json(hosts, out); !written)
    return invocation.resolver.error(std::move(written.error()));
  Answer::json(std::move(out)).deliver(invocation.resolver);
}

// ---- host_remove ----------------------------------------------------------------

Answer hc_remove(agents_plugin::AppState& state, const std::string& host_id) {
  // Filled before the entry is erased: the teardown after the save still needs the host's
  // connection details and base root.
  workspace::Host kept;
  {
    auto guard = store::lock_for_write(state.store(), state);
    if (!guard) return Answer::error(guard.error().text());
    auto& ws = guard->workspace();
    const auto found = std::find_if(ws.hosts.begin(), ws.hosts.end(), [&](const auto& h) { return h.id == host_id; });
    if (found == ws.hosts.end()) return Answer::error("host not found");
    // An agent refers to its host by id, so removing a host in use would leave agents pointing at
    // nothing. The check shares the guard with the removal, so the answer still holds when the
    // entry goes.
    for (const auto& project : ws.projects) {
      for (const auto& agent : project.agents) {
        if (agent.host_id == host_id) return Answer::error("host has agents attached to it; remove or reassign them first");
      }
    }
    kept = *found;
    // The whole list is copied because the entry may sit anywhere in it; restoring the copy after
    // a failed save also restores the order.
    const auto before = ws.hosts;
    std::erase_if(ws.hosts, [&](const workspace::Host& h) { return h.id == host_id; });
    if (auto saved = store::save(*guard); !saved) {
      ws.hosts = before;
      return Answer::error(saved.error().text());
    }
  }
  // Teardown starts only after the removal is saved. A failed save has returned above, with the
  // host still listed and its connection untouched.
  corrald_client::ClientPtr client;
  {
    std::lock_guard lock(state.host_clients_mutex);
    if (auto it = state.host_clients.find(host_id); it != state.host_clients.end()) {
      // Taken out of the map under the mutex, so no later lookup finds it, and stopped after the
      // mutex is released, so other hosts' clients stay reachable meanwhile.
      client = std::move(it->second);
      state.host_clients.erase(it);
    }
  }
  if (client) {
    client->stop();
    if (const auto* remote = std::get_if<corrald_client::Endpoint::Remote>(&client->endpoint.where)) {
      auto conn = transport::host_conn(kept);
      if (conn && kept.remote_base_root) {
        // Cancelling the forward needs both ends, the local socket path and the engine's path
        // derived from the base root. It goes through the master's control path, so it has to come
        // before the master is reaped below. The result is dropped because the host is already
        // gone from the store.
        const auto box = transport::Transport::ssh(conn->alias, conn->control_path);
        (void)box.cancel_socket_forward(remote->socket_path,
                                        corrald_client::remote_socket_path(*kept.remote_base_root));
      } else if (conn) {
        // no base root: the engine's socket there is unknown, the local end goes alone
        std::error_code ec;
        std::filesystem::remove(remote->socket_path, ec);
      }
    }
    client.reset();
  }
  // When no connection can be derived from the stored host, the master is looked up by host id
  // instead, so the cleanup is attempted in both cases.
  if (const auto conn = transport::host_conn(kept)) {
    transport::reap_host_master(state.masters, *conn);
  } else {
    transport::reap_host_master(state.masters, host_id);
  }
  hc_emit_changed(state, "host.removed_emit_failed", host_id);
  applog::info("host.removed", "host_id=" + host_id);
  return Answer::null();
}

void hc_host_remove(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) return;
  auto host_id = command_arg<std::string>("host_remove", invocation, "hostId");
  if (!host_id) return;
  hc_remove(*state, *host_id).deliver(invocation.resolver);
}

// ---- host_probe -----------------------------------------------------------------

Answer hc_probe(agents_plugin::AppState& state, const std::string& host_id) {
  // Taken first so that the logged duration covers the lookup and the save as well as the probe;
  // the steady clock is not affected by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  // Only the alias is copied out under the lock. The probe talks to another machine and may be
  // slow, so the workspace must not stay locked while it runs.
  std::optional<std::string> alias;
  {
    auto ws = state.store().workspace.lock();
    for (const auto& h : ws->hosts) {
      if (h.id == host_id) {
        alias = h.alias;
        break;
      }
    }
  }
  if (!alias) return Answer::error("host not found");
  auto control = transport::control_socket_path_ensured(*alias);
  if (!control) return Answer::error(std::move(control.error()));
  auto report = host::probe_host(transport::Transport::ssh(*alias, *control));
  if (!report) return Answer::error(std::move(report.error()));
  // Read before the write guard is taken, because host_history locks the client map.
  const host::HostHistory history = host::host_history(state, host_id);
  // An unreachable host is still a successful answer, with reachable false, but nothing is stored:
  // its empty findings would wipe the paths known from an earlier probe.
  if (report->reachable) {
    // The host may have been removed while the probe ran. Then `found` and both change flags stay
    // false, nothing is added back, and the page still gets the report.
    bool found = false;
    std::pair<bool, bool> changed{false, false};
    {
      auto guard = store::lock_for_write(state.store(), state);
      if (!guard) return Answer::error(guard.error().text());
      for (auto& h : guard->workspace().hosts) {
        if (h.id != host_id) continue;
        changed = host::apply_probe_to_host(h, *report);
        found = true;
        break;
      }
      if (auto saved = store::save(*guard); !saved) return Answer::error(saved.error().text());
    }
    const auto [muse_changed, codex_changed] = changed;
    // Only a changed tool path is announced. A new os, arch or home is saved without an event.
    if (muse_changed || (found && codex_changed)) hc_emit_changed(state, "host.probed_emit_failed", host_id);
    const std::string home = report->home.value_or("");
    if (muse_changed) {
      applog::info("host.muse_probe", fmt::format("host_id={} path={} source=probe", host_id,
                                                  host::loggable_box_path(report->muse_path, home)));
    }
    if (found && codex_changed) {
      applog::info("host.codex_probe", fmt::format("host_id={} path={} source=probe", host_id,
                                                   host::loggable_box_path(report->codex_path, home)));
    }
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  applog::info("host.probed", fmt::format("host_id={} reachable={} cowfs={} dur_ms={}", host_id, report->reachable,
                                          report->cowfs, ms));
  return Answer::json(host::probe_result_json(*report, history));
}

asio::awaitable<void> hc_host_probe(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto host_id = command_arg<std::string>("host_probe", invocation, "hostId");
  if (!host_id) co_return;
  // The job runs on a pool thread, so it carries its own state handle and host id instead of
  // references into the invocation.
  auto job = [state, host_id = std::move(*host_id)] { return hc_probe(*state, host_id); };
  Answer answer = co_await hc_blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

// ---- host_history_status --------------------------------------------------------

asio::awaitable<void> hc_host_history_status(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  // Visits the hosts one after another, taking the client mutex for each, so it runs on the pool
  // like the probe.
  auto job = [state] { return Answer::json(host::history_status_json(host::hosts_history(*state))); };
  Answer answer = co_await hc_blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

// ---- host_ssh_aliases -----------------------------------------------------------

asio::awaitable<void> hc_host_ssh_aliases(api::App&, api::Invocation& invocation) {
  auto job = [] {
    const std::vector<std::string> names = ssh_config::host_ssh_aliases_blocking();
    std::string out;
    json::StringSink sink(out);
    json::Writer w(sink);
    w.begin_array();
    for (const auto& n : names) w.string(n);
    w.end_array();
    return Answer::json(std::move(out));
  };
  Answer answer = co_await hc_blocking(std::move(job));
  // The job itself returns only a list, so an error here means that it threw. The page then gets
  // an empty list instead of a failure, and the log records a fixed text without the thrown one.
  if (answer.is_error()) {
    applog::warn("ssh_config.read_failed", "outcome=join_error");
    answer = Answer::json("[]");
  }
  std::move(answer).deliver(invocation.resolver);
}

// ---- the Windows-side commands --------------------------------------------------

asio::awaitable<void> hc_ssh_import_windows_scan(api::App&, api::Invocation& invocation) {
  auto job = [] { return Answer::error(std::string(kNotWindows)); };
  Answer answer = co_await hc_blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

// The keys to import: present first (the readers' own texts), then each read.
Arg<std::vector<host_commands::ImportKey>> hc_import_keys(std::string_view command, std::string_view key,
                                                          const Args& args) {
  // Checks presence first, which is what makes the find on the next line certain to have a value
  // to read. Errors from reading the keys are then wrapped with the command and argument names.
  if (auto present = command_arg_json(command, key, args); !present) return std::unexpected(std::move(present.error()));
  auto read = host_commands::read_import_keys(args.find(key)->value);
  if (!read) return std::unexpected(invalid_args(command, key, read.error()));
  return std::move(*read);
}

asio::awaitable<void> hc_ssh_import_windows(api::App&, api::Invocation& invocation) {
  auto keys = command_arg<std::vector<host_commands::ImportKey>>("ssh_import_windows", invocation, "keys",
                                                                 &hc_import_keys);
  if (!keys) co_return;
  // Outside Windows the body drops the request and touches no file.
  auto job = [keys = std::move(*keys)]() mutable {
    keys.clear();
    return Answer::error(std::string(kNotWindows));
  };
  Answer answer = co_await hc_blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> hc_host_distro_key(api::App&, api::Invocation& invocation) {
  // The value is not used, but it must be there and be a boolean: a malformed call gets its
  // argument error and not notWindows.
  if (!command_arg<bool>("host_distro_key", invocation, "generate")) co_return;
  auto job = [] { return Answer::error(std::string(kNotWindows)); };
  Answer answer = co_await hc_blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

// Each row has a name, a kind, a sync handler and an async handler. Exactly one of the two
// pointers is set, and it must match the kind; a new command goes in the column of its kind with
// null in the other.
const CommandRow kHostRows[] = {
    {"host_add", ArmKind::sync, &hc_host_add, nullptr},
    {"host_list", ArmKind::sync, &hc_host_list, nullptr},
    {"host_remove", ArmKind::sync, &hc_host_remove, nullptr},
    {"host_probe", ArmKind::async, nullptr, &hc_host_probe},
    {"host_history_status", ArmKind::async, nullptr, &hc_host_history_status},
    {"host_ssh_aliases", ArmKind::async, nullptr, &hc_host_ssh_aliases},
    {"ssh_import_windows_scan", ArmKind::async, nullptr, &hc_ssh_import_windows_scan},
    {"ssh_import_windows", ArmKind::async, nullptr, &hc_ssh_import_windows},
    {"host_distro_key", ArmKind::async, nullptr, &hc_host_distro_key},
};

}  // namespace

// The table is static, so the returned span stays valid for the life of the program.
std::span<const CommandRow> host_command_rows() { return kHostRows; }

}  // namespace gui
