/*
 * Serves the commands that report, create and remove the WSL distribution, plus first-run commands
 * that answer only with a fixed error. The working commands take their runner, environment and
 * other collaborators from a process-wide Factory, which set_factory can replace. Each job copies
 * that Factory at its start and then works on the blocking pool without holding its lock. Statuses
 * pass through distro_status_to_json on their way to the page.
 */
#include "agents-plugin/page_commands/hosts/distro_commands/commands.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/wsl_enable/wsl_enable.hpp"
#include "agents-plugin/hosts_and_terminals/host/provision_script.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/blocking_answer.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/events.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "agents-plugin/page_commands/hosts/host_setup/setup.hpp"
#include "agents-plugin/workspace_store/distro_home/bring_home.hpp"
#include "agents-plugin/workspace_store/app_store/cutover.hpp"
#include "json/writer.hpp"
#include "kit/dirs.hpp"
#include "runtime/blocking.hpp"

namespace distro_commands {

namespace {

// A function-local static is built on first use, and the language makes that first use
// thread-safe, so no start-up order between source files matters.
std::mutex& factory_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Hands out a reference to the shared slot, so the caller must hold factory_mutex for as long as
// it uses it. The first call fills the slot with the real factory.
Factory& factory_slot() {
  static Factory slot = real_factory();
  return slot;
}

}  // namespace

Factory real_factory() {
  Factory f;
  f.runner = [] { return std::make_unique<distro::RealWslRunner>(); };
  f.env = [] { return distro::real_env(); };
  f.keeper = [] { return std::make_unique<distro::SystemRemovalKeeper>(); };
  // A missing client counts as not ready; the null check must come first, as is_ready is called
  // through the pointer.
  f.engine_ready = [](agents_plugin::AppState& state) {
    const auto& client = state.local_client();
    return client && client->is_ready();
  };
  f.undo = store::rehome::put_back;
  // The distribution is provisioned with the hosts' own script.
  f.create.provision_script = [sources = host_setup::known_sources()](std::string_view key_path,
                                                                      std::string_view key_comment) {
    // The sources were captured when the factory was built, so later creations with this factory
    // use that same list.
    return host::build_provision_script(key_path, key_comment, sources);
  };
  return f;
}

// Replaces the whole set at once. A job that has already taken its copy carries on with the old
// one.
void set_factory(Factory factory) {
  std::lock_guard lock(factory_mutex());
  factory_slot() = std::move(factory);
}

// Returns a copy so that the lock is held only while copying, not during the slow work the
// functions do.
Factory factory() {
  std::lock_guard lock(factory_mutex());
  return factory_slot();
}

// Optional fields that are unset are left out rather than written as null. With state "s", distro
// "d" and only revision 7 set, the result is {"state":"s","distro":"d","revision":7}.
std::string distro_status_to_json(const distro::DistroStatus& status) {
  std::string out;
  out.reserve(128);
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("state");
  w.string(status.state);
  w.key("distro");
  w.string(status.distro);
  if (status.revision) {
    w.key("revision");
    w.u64(*status.revision);
  }
  if (status.generation) {
    w.key("generation");
    w.string(*status.generation);
  }
  if (status.user) {
    w.key("user");
    w.string(*status.user);
  }
  if (status.reason) {
    w.key("reason");
    w.string(*status.reason);
  }
  w.end_object();
  return out;
}

}  // namespace distro_commands

namespace gui {

namespace {

namespace asio = boost::asio;
using distro_commands::distro_status_to_json;

// Runs `job` on the blocking pool; a job that throws answers its text alone.
template <class Job>
asio::awaitable<Answer> dc_blocking(Job job) {
  return gui::blocking_answer(std::move(job), gui::thrown_text);
}

asio::awaitable<void> dc_distro_status(api::App&, api::Invocation& invocation) {
  auto job = []() -> Answer {
    const auto f = distro_commands::factory();
    const distro::DistroEnv env = f.env();
    // Falls back to the default name when the environment resolves none, so a report always has a
    // name to show.
    const std::string name = env.name.resolved().value_or(std::string(distro::kDefaultName));
    // A phase in progress is reported from memory, before any runner is made; only without one is
    // the runner asked for the status.
    if (auto phase = distro::current_phase()) return Answer::json(distro_status_to_json(distro::report(*phase, name)));
    auto runner = f.runner();
    return Answer::json(distro_status_to_json(distro::status_for(*runner, env)));
  };
  Answer answer = co_await dc_blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> dc_distro_presence(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto job = [state]() -> Answer {
    const bool ready = distro_commands::factory().engine_ready(*state);
    // An engine that is not ready does not prove that the distribution is absent, so the other
    // answer is unknown. The inner quotes are needed because Answer::json takes finished JSON
    // text.
    return Answer::json(ready ? "\"present\"" : "\"unknown\"");
  };
  Answer answer = co_await dc_blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> dc_distro_create(api::App& app, api::Invocation& invocation) {
  // The pointer is also copied into the progress callback given to start_creation, so the app must
  // outlive that callback and not just this job.
  api::App* const where = &app;
  auto job = [where]() -> Answer {
    const auto f = distro_commands::factory();
    auto runner = f.runner();
    // The checks come first, so a refusal is answered before creation starts. This runner serves
    // only them; creation receives the functions that make a runner and an environment.
    auto name = distro::preflight_for(*runner, f.env());
    if (!name) return Answer::error(distro::refusal_text(name.error()));
    distro::CreationDeps deps;
    deps.runner = f.runner;
    deps.env = f.env;
    deps.options = f.create;
    deps.emit = [where](std::string_view step, std::optional<std::uint8_t> pct) {
      (void)emit_payload(*where, "distro://progress", DistroProgress{std::string(step), pct});
    };
    auto started = distro::start_creation(*name, std::move(deps));
    if (!started) return Answer::error(std::move(started.error()));
    return Answer::json(distro_status_to_json(*started));
  };
  Answer answer = co_await dc_blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> dc_distro_remove(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  // Read before the job is queued, so a missing confirm never reaches the removal. The text itself
  // is judged by remove_for.
  auto confirm = command_arg<std::string>("distro_remove", invocation, "confirm");
  if (!confirm) co_return;
  auto job = [state, confirm = std::move(*confirm)]() -> Answer {
    // The workspace file's folder is made before anything is checked.
    std::expected<std::filesystem::path, std::string> workspace = std::unexpected(std::string());
    // A failure here is kept instead of answered at once: it comes out only if the removal calls
    // hand_back.
    if (auto dir = kit::app_private_dir(state->dirs(), "agents")) {
      workspace = *dir / "agents.json";
    } else {
      workspace = std::unexpected(dir.error().describe());
    }
    const auto f = distro_commands::factory();
    auto runner = f.runner();
    auto keeper = f.keeper();
    // Refers to locals of this job, so it is usable only until the job returns. It runs the
    // bring-home step through a shell bound to the named distribution.
    const auto hand_back = [&](std::string_view name)
        -> std::expected<std::optional<store::rehome::Kept>, std::string> {
      if (!workspace) return std::unexpected(workspace.error());
      distro_home::RunnerShell shell(*runner, std::string(name));
      return distro_home::bring_home_if_resolved(*workspace, shell);
    };
    auto removed = distro::remove_for(*runner, f.env(), confirm, *keeper, hand_back, f.undo);
    if (removed) {
      store::rehome::after_remove(state->cutover_env());
      return Answer::json(distro_status_to_json(*removed));
    }
    // This one failure gets the same follow-up as a successful removal, yet the page still
    // receives the refusal. Other failure codes skip the follow-up.
    if (removed.error().code == "unregisterFailedCatalogHome") store::rehome::after_remove(state->cutover_env());
    return Answer::error(distro::refusal_text(removed.error()));
  };
  Answer answer = co_await dc_blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

// The first-run commands: no WSL work exists in this build; each answers
// "wslMissing" without reading, starting, writing or logging anything.
asio::awaitable<void> dc_wsl_missing(api::App&, api::Invocation& invocation) {
  auto job = []() -> Answer { return Answer::error(std::string(wsl_enable::kWslMissing)); };
  Answer answer = co_await dc_blocking(std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

// Unlike its neighbours that answer wslMissing, this one first needs the state, and it replies
// directly without a trip to the blocking pool.
asio::awaitable<void> dc_claude_login_begin(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  invocation.resolver.error(std::string(wsl_enable::kWslMissing));
}

// Six of these names share dc_wsl_missing, so changing that handler changes them all;
// distro_claude_login_begin has its own.
const CommandRow kDistroRows[] = {
    {"distro_status", ArmKind::async, nullptr, &dc_distro_status},
    {"distro_presence", ArmKind::async, nullptr, &dc_distro_presence},
    {"distro_create", ArmKind::async, nullptr, &dc_distro_create},
    {"distro_remove", ArmKind::async, nullptr, &dc_distro_remove},
    {"wsl_enable_begin", ArmKind::async, nullptr, &dc_wsl_missing},
    {"firstrun_arm_runonce", ArmKind::async, nullptr, &dc_wsl_missing},
    {"firstrun_restart_now", ArmKind::async, nullptr, &dc_wsl_missing},
    {"distro_git_setup", ArmKind::async, nullptr, &dc_wsl_missing},
    {"distro_claude_login_begin", ArmKind::async, nullptr, &dc_claude_login_begin},
    {"distro_claude_login_status", ArmKind::async, nullptr, &dc_wsl_missing},
    {"claude_subset_sync", ArmKind::async, nullptr, &dc_wsl_missing},
};

}  // namespace

std::span<const CommandRow> distro_rows() { return kDistroRows; }

}  // namespace gui
