// The page's small pieces of state: its remembered interface state
// (`ui_state_load`, `ui_state_patch`), the load status of an agent's mods
// (`gui_mod_statuses`), and the local engine's connection status, update
// progress and status view (`gui_corrald_status`, `gui_corrald_update`,
// `gui_engine_status`, `gui_corrald_update_now`, `gui_engine_keeper_stop`).
//
// The two sync commands only copy a record under the engine client's lock.
// The async ones hand their file and process work to the blocking pool; the
// runtime task only waits. UI-state patches take one process-wide turn
// (`ui_patch_turn`) from before their blocking step until it has ended, so
// they are merged one at a time in the order they asked for it; the file's
// own lock orders them against other processes.
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/hooks/keeper_hooks.hpp"
#include "agents-plugin/engine_link/corrald_client/update/update_now.hpp"
#include "agents-plugin/engine_link/engine_status/commands.hpp"
#include "agents-plugin/engine_link/engine_status/keeper_lookup.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/dispatch/gui/modules.hpp"
#include "agents-plugin/page_commands/dispatch/gui/ui_patch.hpp"
#include "agents-plugin/providers/shared/mod_status/mods.hpp"
#include "agents-plugin/workspace_store/ui_state_file/file.hpp"
#include "json/record.hpp"
#include "runtime/blocking.hpp"

namespace gui {

namespace {

namespace asio = boost::asio;

// ---- the patch turn ---------------------------------------------------------------

// An asynchronous semaphore of one permit whose waiters are served first come,
// first served. A waiter resumes on its own executor. When a waiter's
// execution context shuts down, its waiters are dropped with it (their tasks
// end there), so the process-wide queue never resumes one on a context that
// is gone.
class SerialTurn {
 public:
  asio::awaitable<void> take();

  // Hands the turn to the first waiter, or frees it.
  void give_back() {
    std::move_only_function<void()> next;
    {
      const std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front().resume);
      waiters_.pop_front();
    }
    next();
  }

  // Drops the waiters that would resume on `context` (its shutdown).
  void forget(const asio::execution_context& context) {
    std::vector<std::move_only_function<void()>> gone;
    {
      const std::lock_guard lock(mutex_);
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (it->context != &context) {
          ++it;
          continue;
        }
        gone.push_back(std::move(it->resume));
        it = waiters_.erase(it);
      }
    }
    gone.clear();  // outside the lock: destroying a task may give a turn back
  }

 private:
  struct Waiter {
    const asio::execution_context* context;  // where `resume` runs
    std::move_only_function<void()> resume;
  };

  std::mutex mutex_;  // a leaf; guards held_ and waiters_, never held while a task resumes or ends
  bool held_ = false;
  std::deque<Waiter> waiters_;  // in the order they asked
};

SerialTurn& ui_patch_turn() {
  // Never destroyed: a queued patch may still wait its turn while the program exits.
  static auto& turn = *new SerialTurn;
  return turn;
}

// Registered on each context a patch waits on: its shutdown drops that
// context's waiters.
class TurnWaiters final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit TurnWaiters(asio::execution_context& owner) : service(owner) {}

 private:
  void shutdown() override { ui_patch_turn().forget(context()); }
};

asio::awaitable<void> SerialTurn::take() {
  auto initiate = [this](auto handler) {
    auto home = asio::get_associated_executor(handler);
    asio::execution_context& context = asio::query(home, asio::execution::context);
    (void)asio::use_service<TurnWaiters>(context);
    std::unique_lock lock(mutex_);
    if (!held_) {
      held_ = true;
      lock.unlock();
      asio::post(home, std::move(handler));
      return;
    }
    waiters_.push_back(Waiter{&context, [home, handler = std::move(handler)]() mutable {
                                asio::post(home, std::move(handler));
                              }});
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiate), asio::use_awaitable);
}

// Gives the turn back when the holding task leaves its scope, whatever the outcome.
class TurnHeld {
 public:
  explicit TurnHeld(SerialTurn& turn) : turn_(turn) {}
  TurnHeld(const TurnHeld&) = delete;
  TurnHeld& operator=(const TurnHeld&) = delete;
  ~TurnHeld() { turn_.give_back(); }

 private:
  SerialTurn& turn_;
};

// ---- the patch ----------------------------------------------------------------------

constexpr std::string_view kPatchRecord = "struct UiStatePatch";
constexpr json::Field kPatchFields[] = {
    {"activeAgentId", json::Presence::optional},
    {"composerDrafts", json::Presence::optional},
    {"savedDrafts", json::Presence::optional},
    {"draftSends", json::Presence::optional},
    {"draftsSeen", json::Presence::optional},
    {"typedDrafts", json::Presence::optional},
};
// how long the positional form is: it predates the ties
constexpr std::size_t kPositionalFields = 3;

json::Result<std::vector<std::string>> sc_string_list(const json::Buffered& v) { return json::to_string_list(v); }

// The patch as the page sends it: an object (other keys ignored, a key given
// twice refused) or an array of at most three elements in field order.
// `activeAgentId` null clears; a map entry null removes its key.
std::expected<ui_state::Patch, std::string> sc_decode_patch(const json::Buffered& value) {
  if (value.kind() == json::Kind::array && value.items().size() > kPositionalFields)
    return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.items().size()));
  auto fields = json::Fields::match(value, kPatchRecord, kPatchFields);
  if (!fields) return std::unexpected(std::move(fields.error().description));
  ui_state::Patch patch;
  if (const json::Buffered* active = fields->get(0)) {
    if (active->is_null()) {
      patch.active_agent_id.emplace(std::nullopt);
    } else {
      auto id = json::to_string(*active);
      if (!id) return std::unexpected(std::move(id.error().description));
      patch.active_agent_id.emplace(std::move(*id));
    }
  }
  for (const auto& [at, into] :
       {std::pair{1, &patch.composer_drafts}, std::pair{3, &patch.draft_sends}, std::pair{5, &patch.typed_drafts}}) {
    const json::Buffered* texts = fields->get(at);
    if (!texts || texts->is_null()) continue;
    if (texts->kind() != json::Kind::object) return std::unexpected(json::wrong_type(*texts, "a map").description);
    for (const json::Member& m : texts->members()) {
      std::optional<std::string> text;
      if (!m.value.is_null()) {
        auto t = json::to_string(m.value);
        if (!t) return std::unexpected(std::move(t.error().description));
        text = std::move(*t);
      }
      into->insert_or_assign(std::string(m.key), std::move(text));
    }
  }
  if (const json::Buffered* seen = fields->get(4); seen && !seen->is_null()) {
    if (seen->kind() != json::Kind::object) return std::unexpected(json::wrong_type(*seen, "a map").description);
    for (const json::Member& m : seen->members()) {
      auto n = json::to_u32(m.value);
      if (!n) return std::unexpected(std::move(n.error().description));
      patch.drafts_seen.insert_or_assign(std::string(m.key), *n);
    }
  }
  if (const json::Buffered* saved = fields->get(2); saved && !saved->is_null()) {
    if (saved->kind() != json::Kind::object) return std::unexpected(json::wrong_type(*saved, "a map").description);
    for (const json::Member& m : saved->members()) {
      std::optional<std::vector<std::string>> list;
      if (!m.value.is_null()) {
        auto l = sc_string_list(m.value);
        if (!l) return std::unexpected(std::move(l.error().description));
        list = std::move(*l);
      }
      patch.saved_drafts.insert_or_assign(std::string(m.key), std::move(list));
    }
  }
  return patch;
}

// ---- ui_state_load, ui_state_patch -------------------------------------------------

// A blocking step that did not come back: logged, and the page's text.
std::string sc_ui_join_failure(std::string_view what) {
  applog::warn("ui_state.task_failed", fmt::format("err={}", what));
  return join_failure("ui_state", what);
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> ui_patch_in_turn(
    std::shared_ptr<agents_plugin::AppState> state, ui_state::Patch change) {
  SerialTurn& turn = ui_patch_turn();
  co_await turn.take();
  std::optional<std::expected<std::string, std::string>> merged;
  std::string failure;
  {
    const TurnHeld held(turn);
    auto job = [state = std::move(state), change = std::move(change)]() -> std::expected<std::string, std::string> {
      auto done = ui_state::patch(state->dirs(), change);
      if (!done) return std::unexpected(done.error().text());
      return done->to_json();
    };
    try {
      merged = co_await runtime::blocking(std::move(job));
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
  }
  if (!merged) co_return std::unexpected(sc_ui_join_failure(failure));
  co_return std::move(*merged);
}

namespace {

asio::awaitable<void> sc_ui_state_load(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto job = [state] { return ui_state::load(state->dirs()).to_json(); };
  std::optional<std::string> loaded;
  std::string failure;
  try {
    loaded = co_await runtime::blocking(std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!loaded) {
    invocation.resolver.error(sc_ui_join_failure(failure));
    co_return;
  }
  invocation.resolver.json(std::move(*loaded));
}

asio::awaitable<void> sc_ui_state_patch(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "ui_state_patch";
  constexpr std::string_view key = "patch";
  auto state = command_state(app, invocation);
  if (!state) co_return;
  std::optional<ui_state::Patch> decoded_patch;
  {
    const Args args(invocation);
    // Presence first, with the readers' own texts (missing key, bytes payload).
    if (auto present = command_arg_json(command, key, args); !present) {
      invocation.resolver.error(std::move(present.error()));
      co_return;
    }
    auto decoded = sc_decode_patch(args.find(key)->value);
    if (!decoded) {
      invocation.resolver.error(invalid_args(command, key, decoded.error()));
      co_return;
    }
    decoded_patch = std::move(*decoded);
  }
  auto merged = co_await ui_patch_in_turn(std::move(state), std::move(*decoded_patch));
  if (!merged) {
    invocation.resolver.error(std::move(merged.error()));
    co_return;
  }
  invocation.resolver.json(std::move(*merged));
}

// ---- gui_mod_statuses -----------------------------------------------------------------

asio::awaitable<void> sc_gui_mod_statuses(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto read = command_arg<std::string>("gui_mod_statuses", invocation, "agentId");
  if (!read) co_return;
  auto job = [state, agent_id = std::move(*read)] {
    const std::vector<std::string> dirs = state->agent_mod_dirs(agent_id);
    std::optional<std::filesystem::path> dir;
    if (!dirs.empty()) dir = std::filesystem::path(dirs.front());
    return mod_status::gui_mod_statuses_blocking(state->dirs(), agent_id, dir);
  };
  std::optional<std::string> listed;
  try {
    listed = co_await runtime::blocking(std::move(job));
  } catch (...) {
    listed.reset();
  }
  if (!listed) {
    applog::warn("mod_status.read_failed", "outcome=join_error");
    listed = "[]";
  }
  invocation.resolver.json(std::move(*listed));
}

// ---- the engine's status -----------------------------------------------------------------

// This computer's engine link; with `hostId`, that host's (idle while the
// host has no engine client), as the host's status event carries it.
void sc_gui_corrald_status(api::App& app, api::Invocation& invocation) {
  auto read = command_arg<std::optional<std::string>>("gui_corrald_status", invocation, "hostId");
  if (!read) return;
  const std::optional<std::string> host_id = std::move(*read);
  auto state = command_state(app, invocation);
  if (!state) return;
  std::string out;
  out.reserve(128);
  if (host_id) {
    const corrald_client::ClientPtr client = gui::existing_corrald_for_host(*state, host_id);
    const corrald_client::CorraldStatus status =
        client ? client->status_now() : corrald_client::CorraldStatus{corrald_client::CorraldStatus::Idle{}};
    return invocation.resolver.json(corrald_client::host_status_json(*host_id, status));
  }
  state->local_client()->status_now().to_json(out);
  invocation.resolver.json(std::move(out));
}

void sc_gui_corrald_update(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) return;
  const corrald_update::UpdateProgress update = state->local_client()->update_now();
  std::string out;
  out.reserve(128);
  update.to_json(out);
  invocation.resolver.json(std::move(out));
}

void sc_deliver(api::Invocation& invocation, engine_status::CommandAnswer answer) {
  if (answer) return invocation.resolver.json(std::move(*answer));
  invocation.resolver.error(std::move(answer.error()));
}

asio::awaitable<void> sc_gui_engine_status(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  std::function<engine_status::EngineStatusView()> body = [client = state->local_client()] {
    engine_status::SystemKeeperLookup lookup;
    return engine_status::gather_engine_status(client, lookup);
  };
  auto pending = engine_status::gui_engine_status(std::move(body));
  engine_status::CommandAnswer answer = co_await std::move(pending);
  sc_deliver(invocation, std::move(answer));
}

asio::awaitable<void> sc_gui_corrald_update_now(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  // The client's handle holds the state weakly: the update's threads never keep it.
  std::function<std::expected<void, std::string>()> body = [handle = state->client_handle()] {
    corrald_client::UpdateNowOptions options;
    options.keeper = std::make_shared<corrald_client::SystemKeeperOps>();
    return corrald_client::update_now_blocking(handle, options);
  };
  auto pending = engine_status::gui_corrald_update_now(std::move(body));
  engine_status::CommandAnswer answer = co_await std::move(pending);
  sc_deliver(invocation, std::move(answer));
}

asio::awaitable<void> sc_gui_engine_keeper_stop(api::App&, api::Invocation& invocation) {
  auto pending = engine_status::gui_engine_keeper_stop();
  engine_status::CommandAnswer answer = co_await std::move(pending);
  sc_deliver(invocation, std::move(answer));
}

const CommandRow kStateRows[] = {
    {"gui_corrald_status", ArmKind::sync, &sc_gui_corrald_status, nullptr},
    {"gui_corrald_update", ArmKind::sync, &sc_gui_corrald_update, nullptr},
    {"gui_mod_statuses", ArmKind::async, nullptr, &sc_gui_mod_statuses},
    {"ui_state_load", ArmKind::async, nullptr, &sc_ui_state_load},
    {"ui_state_patch", ArmKind::async, nullptr, &sc_ui_state_patch},
    {"gui_engine_status", ArmKind::async, nullptr, &sc_gui_engine_status},
    {"gui_corrald_update_now", ArmKind::async, nullptr, &sc_gui_corrald_update_now},
    {"gui_engine_keeper_stop", ArmKind::async, nullptr, &sc_gui_engine_keeper_stop},
};

}  // namespace

std::span<const CommandRow> state_rows() { return kStateRows; }

}  // namespace gui
