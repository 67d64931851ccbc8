/*
 * Applies a batch of Claude Code setting changes for one agent, on this computer or over SSH.
 * `config_apply_blocking` works out the store, the file paths and the command-line setup, then
 * passes them to `config_apply_in`. That function runs the file step, which drops the keys from
 * the project-local file and writes the direct keys into the user file, and repeats it when the
 * store reports a busy or changed file. Only after the files succeed are the remaining keys sent
 * to the `claude` program. A file error fails the whole call, while a command-line failure only
 * clears `persisted`.
 */
#include "agents-plugin/page_commands/dispatch/gui/claude_settings_apply.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/session_hosts/hosts_and_homes.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/providers/claude/claude_config/panel.hpp"
#include "agents-plugin/providers/claude/claude_config_schema/apply_script.hpp"
#include "agents-plugin/providers/claude/remote_settings/store.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/parse_value.hpp"
#include "json/writer.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"

namespace gui {
namespace {

namespace fs = std::filesystem;
using enginelog::value;
using Clock = std::chrono::steady_clock;

// `kBusy` and `kChanged` are compared with the error texts of the store and must match them
// exactly, or the retry stops working. `kConflict` is what the caller gets once the attempts are
// used up.
constexpr std::string_view kBusy = "remoteSettingsBusy";
constexpr std::string_view kChanged = "remoteSettingsChanged";
constexpr std::string_view kConflict = "remoteSettingsConflict";
constexpr int kAttempts = 3;
// 8 MiB, or 8,388,608 bytes, applied to stdout and stderr separately.
constexpr std::size_t kCliOutputCap = 8u * 1024 * 1024;

std::string ca_joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& k : keys) {
    if (!out.empty()) out += ',';
    out += k;
  }
  return out;
}

// Removes the value at `path`; whether there was one.
bool ca_remove(json::Value& doc, const std::vector<std::string>& path) {
  // The loop stops one short of the end, so `at` ends on the object that holds the last key. For
  // {"a","b"} it steps into "a" once, and "b" is then erased from it. A missing or non-object step
  // returns false with the document unchanged. Writing `i + 1 < size` also keeps an empty path
  // from underflowing.
  json::Value* at = &doc;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    json::Object* o = at->if_object();
    if (!o) return false;
    at = o->if_contains(path[i]);
    if (!at) return false;
  }
  json::Object* o = at->if_object();
  // the user's other keys keep their order
  return o && !path.empty() && o->stable_erase(path.back()) > 0;
}

// Sets the value at `path`, making the objects on the way (a non-object on
// the way is replaced by one).
void ca_set(json::Value& doc, const std::vector<std::string>& path, json::Value v) {
  // `doc` must be an object and `path` must not be empty, because the last line uses
  // `path.back()`. Example: setting {"a","b"} to true in {"a":1} replaces the 1 and gives
  // {"a":{"b":true}}.
  json::Value* at = &doc;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    json::Object& o = at->get_object();
    json::Value* next = o.if_contains(path[i]);
    if (!next || !next->is_object()) next = &(o[path[i]] = json::Object{});
    at = next;
  }
  at->get_object()[path.back()] = std::move(v);
}

// Only the exact texts "true" and "false" become booleans. Anything else stays a string, so "True"
// and "5" are written in quotes.
json::Value ca_direct_value(std::string_view text) {
  if (text == "true") return json::Value(true);
  if (text == "false") return json::Value(false);
  return json::Value(json::String(text));
}

std::string ca_serialise(const json::Value& doc) { return json::pretty(doc) + "\n"; }

// Gives nothing for a file without content, for invalid JSON and for JSON that is not an object.
// The callers treat this differently: the project-local file is then left alone, while the user
// file makes the attempt fail.
std::optional<json::Value> ca_object_of(const claude_config::FileRead& read) {
  if (read.kind != claude_config::FileRead::Kind::Content) return std::nullopt;
  auto doc = json::parse_value(read.bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

// What one attempt did: keys put into the user file, and keys left for the command line. A retry
// starts with a fresh one.
struct CaAttempt {
  std::vector<std::string> written;
  std::vector<std::string> cli;
};

std::expected<CaAttempt, std::string> ca_attempt(claude_config::SettingsStore& store, const ConfigPlace& place,
                                                 const std::vector<ConfigChange>& changes,
                                                 std::vector<std::string>& unpinned) {
  // Never more than `changes.size()`, which keeps the indexing and the `begin() + n` below in
  // range.
  const std::size_t n = std::min(changes.size(), kConfigFileChanges);
  if (place.project_local) {
    // A missing or unusable project-local file is skipped without an error, and the user file is
    // still processed.
    if (auto doc = ca_object_of(store.read(*place.project_local))) {
      std::vector<std::string> removed;
      for (std::size_t i = 0; i < n; ++i) {
        bool any = false;
        // `ca_remove` stands before `|| any` on purpose: the other way round, the first hit would
        // short-circuit and leave the key's remaining paths in the file.
        for (const auto& path : claude_config::panel_key_paths(changes[i].key)) any = ca_remove(*doc, path) || any;
        if (any) removed.push_back(changes[i].key);
      }
      // The file is rewritten only if a key was really removed, so a batch that finds nothing
      // leaves it untouched.
      if (!removed.empty()) {
        if (auto w = store.write(*place.project_local, ca_serialise(*doc)); !w) return std::unexpected(w.error());
        // A later failure does not undo this write, and a retry then finds the keys already gone.
        // `unpinned` belongs to the caller and collects them over the attempts; the search keeps a
        // key from being listed twice.
        for (std::string& key : removed)
          if (std::find(unpinned.begin(), unpinned.end(), key) == unpinned.end()) unpinned.push_back(std::move(key));
      }
    }
  }

  CaAttempt out;
  const bool direct = std::any_of(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(n),
                                  [](const ConfigChange& c) { return is_direct_config_key(c.key); });
  // Declared at function level so that the lock covers the read, the edits and the write of the
  // user file. It is not taken when the batch has only command-line keys, as that file is then not
  // used.
  std::optional<claude_config::SettingsLock> lock;
  if (direct) {
    auto locked = store.lock(place.user_settings);
    if (!locked) return std::unexpected(locked.error());
    lock.emplace(std::move(*locked));
  }
  std::optional<json::Value> user;
  for (std::size_t i = 0; i < n; ++i) {
    const ConfigChange& c = changes[i];
    if (!is_direct_config_key(c.key)) {
      out.cli.push_back(c.key);
      continue;
    }
    // Read once, at the first direct key; later direct keys edit the same document, so they all
    // land in a single write.
    if (!user) {
      const claude_config::FileRead read = store.read(place.user_settings);
      if (read.kind == claude_config::FileRead::Kind::Missing) {
        user = json::Value(json::Object{});
      } else if (auto doc = ca_object_of(read)) {
        user = std::move(*doc);
      } else {
        // Refused because going on from an empty object would replace the user's whole file with
        // just the new keys. Only a missing file may start empty.
        return std::unexpected("configUnreadable:" + place.user_settings);
      }
    }
    const auto paths = claude_config::panel_key_paths(c.key);
    // An empty value means unset: the key is removed. It counts as written even if it was not
    // there. Only the key's first path is used here, while the project-local step clears all of
    // them.
    if (c.value.empty()) {
      ca_remove(*user, paths.front());
    } else {
      ca_set(*user, paths.front(), ca_direct_value(c.value));
    }
    out.written.push_back(c.key);
  }
  if (user) {
    if (auto w = store.write(place.user_settings, ca_serialise(*user)); !w) return std::unexpected(w.error());
  }
  return out;
}

// The first regular file named claude on PATH, else $HOME/.local/bin/claude.
std::optional<fs::path> ca_find_claude(const fs::path& home) {
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    for (;;) {
      // An empty PATH entry is skipped: "/a::/b" tries /a and /b. Without a further colon,
      // `substr` takes the whole rest, which is tried before the loop ends. Errors from the file
      // test count as not found.
      const std::size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      std::error_code ec;
      if (!entry.empty() && fs::is_regular_file(fs::path(entry) / "claude", ec)) return fs::path(entry) / "claude";
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::error_code ec;
  const fs::path local = home / ".local" / "bin" / "claude";
  if (fs::is_regular_file(local, ec)) return local;
  return std::nullopt;
}

// Runs the requests one after another and stops at the first failure. Requests that already ran
// stay in effect, and the later ones are not sent.
std::expected<void, std::string> ca_cli_local(const ConfigCli& cli, const std::vector<std::string>& commands) {
  if (!cli.home) return std::unexpected(std::string("no HOME"));
  const std::optional<fs::path> claude = ca_find_claude(*cli.home);
  if (!claude) return std::unexpected(std::string("claudeNotFound"));
  std::error_code ec;
  // The folder must exist before it can be the working directory of the runs. One that already
  // exists is no error.
  fs::create_directories(cli.probe_dir, ec);
  if (ec) return std::unexpected("configWriteFailed:" + ec.message());
  for (const std::string& request : commands) {
    spawn_gate::Command command = spawn_gate::command(claude->string());
    command.args({"-p", request, "--no-session-persistence", "--settings", R"({"disableAllHooks":true})"});
    command.current_dir(cli.probe_dir.string());
    // Points `claude` at the folder whose settings.json the file step edited for a bare agent.
    if (cli.bare_home) command.env("CLAUDE_CONFIG_DIR", cli.bare_home->string());
    subprocess::CaptureBudget budget;
    // The deadline applies to each request anew: with the default 45 seconds, two requests can
    // take up to 90.
    budget.timeout = cli.deadline;
    budget.stdout_cap = kCliOutputCap;
    budget.stderr_cap = kCliOutputCap;
    auto ran = subprocess::capture_until(command, std::nullopt, budget);
    if (!ran) return std::unexpected(std::string("configWriteFailed:timeout"));
    if (!ran->status.success()) return std::unexpected(std::string("configWriteFailed:cli"));
  }
  return {};
}

// Unlike the local pass, all requests go into one script with the deadline passed once. `cli.host`
// must be set. The cast drops fractions of a second: 45,000 ms becomes 45, 1,500 ms becomes 1, and
// anything under 1,000 ms becomes 0.
std::expected<void, std::string> ca_cli_remote(const ConfigCli& cli, const std::vector<std::string>& commands) {
  const std::string script = claude_config::cli_apply_script(commands, cli.host_claude);
  auto ran = remote_settings::run_over_ssh(*cli.host, script,
                                           std::chrono::duration_cast<std::chrono::seconds>(cli.deadline));
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!ran->succeeded()) return std::unexpected(std::string("configWriteFailed:remote"));
  return {};
}

}  // namespace

// Exact, case-sensitive names. A key added here moves from the command-line pass to the user file,
// so `panel_key_paths` must give it at least one path.
bool is_direct_config_key(std::string_view key) {
  return key == "tips" || key == "outputStyle" || key == "reduceMotion" || key == "autoContinueAtUsageLimit";
}

// A space separates the pairs in a joined request, so a value containing one needs a request of
// its own. Example: theme=dark, note="a b", verbose=true gives "/config theme=dark verbose=true"
// and then "/config note=a b", so the order of the changes is not fully kept.
std::vector<std::string> config_cli_commands(const std::vector<ConfigChange>& selected) {
  std::vector<std::string> out;
  std::string batched;
  for (const ConfigChange& c : selected) {
    if (c.value.find(' ') != std::string::npos) continue;
    batched += batched.empty() ? "/config " : " ";
    batched += c.key + "=" + c.value;
  }
  if (!batched.empty()) out.push_back(std::move(batched));
  for (const ConfigChange& c : selected) {
    if (c.value.find(' ') != std::string::npos) out.push_back(fmt::format("/config {}={}", c.key, c.value));
  }
  return out;
}

std::expected<ConfigOutcome, std::string> config_apply_in(claude_config::SettingsStore& store, const ConfigPlace& place,
                                                          const ConfigCli& cli,
                                                          const std::vector<ConfigChange>& changes) {
  std::vector<std::string> refresh{place.user_settings};
  if (place.project_local) refresh.push_back(*place.project_local);
  // Lives outside the loop so that keys removed by a failed attempt still appear in the final log
  // line.
  std::vector<std::string> unpinned;
  std::expected<CaAttempt, std::string> done = std::unexpected(std::string());
  // Only a busy or changed file is tried again; any other error leaves the loop at once. If all
  // three attempts meet one of these two, the third replaces the error with `kConflict`.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      // A retry needs the store to refresh both files first, or it would work from the state that
      // was just refused. If the refresh fails, its own error is reported and not a conflict.
      if (auto r = store.refresh(refresh); !r) {
        done = std::unexpected(r.error());
        break;
      }
    }
    done = ca_attempt(store, place, changes, unpinned);
    if (done) break;
    if (done.error() != kBusy && done.error() != kChanged) break;
    applog::warn("claude_config.apply_remote",
                 fmt::format("attempt={} outcome=retry reason={}", attempt, value(done.error())));
    if (attempt == kAttempts) {
      applog::error("claude_config.apply_remote",
                    fmt::format("attempts={} outcome=failed error={}", kAttempts, kConflict));
      done = std::unexpected(std::string(kConflict));
    }
  }
  if (!done) {
    applog::error("gui.config_apply",
                  fmt::format("agent={} outcome=failed error={}", value(place.agent_id), value(done.error())));
    return std::unexpected(std::move(done.error()));
  }

  // Every change whose key went to the command line, the whole batch's.
  std::vector<ConfigChange> selected;
  // Matched by key and not by position, so a key that occurs twice in the batch sends both of its
  // changes, in order.
  for (const ConfigChange& c : changes) {
    if (std::find(done->cli.begin(), done->cli.end(), c.key) != done->cli.end()) selected.push_back(c);
  }
  const std::vector<std::string> commands = config_cli_commands(selected);
  ConfigOutcome outcome;
  // Copied and not moved, because the log line at the end still reads `done->cli`.
  outcome.for_cli = done->cli;
  long long cli_ms = 0;
  if (!commands.empty()) {
    const Clock::time_point started = Clock::now();
    auto passed = place.remote ? ca_cli_remote(cli, commands) : ca_cli_local(cli, commands);
    cli_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    // The file changes are already in place and are not rolled back, so the call still succeeds
    // and reports the failure through `persisted`.
    if (!passed) {
      applog::warn("gui.config_cli", fmt::format("agent={} outcome=failed error={}", value(place.agent_id),
                                                 value(passed.error())));
      outcome.persisted = false;
    }
  }
  applog::info("gui.config_apply",
               fmt::format("agent={} remote={} written={} unpinned={} for_cli={} persisted={} cli_ms={}",
                           value(place.agent_id), place.remote ? "true" : "false", value(ca_joined(done->written)),
                           value(ca_joined(unpinned)), value(ca_joined(done->cli)),
                           outcome.persisted ? "true" : "false", cli_ms));
  return outcome;
}

std::expected<ConfigOutcome, std::string> config_apply_blocking(const kit::AppHandle& app,
                                                                agents_plugin::AppState& state,
                                                                std::string_view agent_id,
                                                                std::string_view project_id,
                                                                const std::vector<ConfigChange>& changes) {
  auto snap = snapshot_agent(state, project_id, agent_id);
  if (!snap) return std::unexpected(std::move(snap.error()));
  const workspace::Agent& agent = snap->agent;
  ConfigPlace place;
  place.agent_id = std::string(agent_id);
  place.remote = agent.host_id.has_value();
  ConfigCli cli;

  std::unique_ptr<claude_config::SettingsStore> store;
  // A non-owning view of the same object as `store`, for `home` and `prefetch`, which are called
  // on the concrete type. It is null for a local agent and must not be used after `store` is gone.
  remote_settings::RemoteStore* remote = nullptr;
  if (place.remote) {
    auto host = remote_host(state, *agent.host_id);
    if (!host) return std::unexpected(std::move(host.error()));
    const remote_settings::SshHost ssh{host->ssh_target, host->control_path};
    std::unique_ptr<remote_settings::RemoteStore> connected_store;
    if (auto connected = remote_settings::RemoteStore::connect(ssh)) {
      connected_store = std::move(*connected);
    } else {
      applog::warn("gui.config_remote", fmt::format("host={} outcome=failed error={}", value(*agent.host_id),
                                                    value(connected.error())));
      return std::unexpected(std::move(connected).error());
    }
    // Must come before the move, which leaves `connected_store` empty.
    remote = connected_store.get();
    store = std::move(connected_store);
    cli.host = ssh;
    cli.host_claude = host->remote_claude_path;
  } else {
    store = std::make_unique<claude_config::LocalFs>();
  }
  auto data = kit::app_data_dir(app);
  if (!data) return std::unexpected("no app data dir: " + data.error().describe());
  cli.probe_dir = *data / "claude-config-probe";

  std::string home;
  std::optional<std::string> work;
  std::optional<std::string> settings_home;
  if (!remote) {
    // Without HOME there is no user settings file to speak of: refuse
    // before any file is touched.
    const char* env_home = std::getenv("HOME");
    // An empty HOME is refused just like an unset one, as it would give relative paths.
    if (!env_home || !*env_home) return std::unexpected(std::string("no HOME"));
    home = env_home;
    cli.home = fs::path(home);
    if (agent.bare) {
      cli.bare_home = bare_config_dir(app);
      // If the bare folder cannot be determined, `settings_home` stays empty and the ordinary
      // folder under the home is used below.
      if (cli.bare_home) settings_home = cli.bare_home->string();
    }
    if (auto cwd = spawn_cwd_for(agent, snap->project_path)) work = cwd->string();
  } else {
    home = remote->home();
    work = agent.clone_path;
    // Fetches the files before the first attempt, so a failure here ends the command with nothing
    // written.
    if (auto fetched = remote->prefetch(claude_config::settings_paths(*store, work, std::nullopt, home)); !fetched)
      return std::unexpected(std::move(fetched.error()));
  }
  // Example: home /home/u gives /home/u/.claude/settings.json. A bare folder is used directly,
  // with no .claude part added.
  if (!settings_home) settings_home = store->join(home, {".claude"});
  place.user_settings = store->join(*settings_home, {"settings.json"});
  // Without a working directory `project_local` stays unset, and the step that removes overrides
  // is skipped.
  if (work) place.project_local = store->join(*work, {".claude", "settings.local.json"});
  return config_apply_in(*store, place, cli, changes);
}

}  // namespace gui
