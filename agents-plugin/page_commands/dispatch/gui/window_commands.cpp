#include "agents-plugin/page_commands/dispatch/gui/window_commands.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/host_links/reattach.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/base/wsl_enable/wsl_enable.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/agent_state.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/blocking_answer.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "json/writer.hpp"

namespace gui {

namespace {

namespace asio = boost::asio;

// This computer's dedicated tmux server only.
class LocalStatePoll final : public StatePollService {
 public:
  std::expected<StateRows, std::string> poll_states(api::App&, agents_plugin::AppState&) override {
    return tmux::list_sessions_with_state(transport::Transport::local());
  }
  void tarnhook_tick(agents_plugin::AppState&, const StateRows&, std::chrono::steady_clock::time_point) override {}
};

// One state poll of a state at a time: a poll asked for while another runs
// waits for that one and answers its rows. A host slow to answer then holds
// one pool thread, not one more each tick, and no older poll's rows (their
// session ids) land after a newer one's.
class PollFlight {
 public:
  using Waiter = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Answer>)>;

  // A channel the answer of the poll of `state` in flight comes on; none when
  // no such poll runs, and the caller's own poll is then the one in flight.
  std::shared_ptr<Waiter> join(const void* state, const asio::any_io_executor& executor) {
    auto waiter = std::make_shared<Waiter>(executor, 1);
    bool first = false;
    {
      std::unique_lock lock(mutex_);
      auto it = running_.find(state);
      if (it == running_.end()) {
        running_.emplace(state, std::vector<std::shared_ptr<Waiter>>{});
        return nullptr;
      }
      it->second.push_back(waiter);
      first = it->second.size() == 1;
    }
    // once per poll that outlasts the next tick: a host slow to answer
    if (first) applog::info("state_poll.joined", "waiting_for=the poll in flight");
    return waiter;
  }

  // The poll of `state` ended with `answer`: every caller that joined it gets it.
  void finish(const void* state, const Answer& answer) {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mutex_);
      auto it = running_.find(state);
      if (it == running_.end()) return;
      waiters = std::move(it->second);
      running_.erase(it);
    }
    for (const auto& w : waiters) (void)w->try_send(boost::system::error_code{}, std::optional<Answer>(answer));
  }

 private:
  std::mutex mutex_;  // a leaf; guards running_
  std::map<const void*, std::vector<std::shared_ptr<Waiter>>> running_;  // state -> the callers waiting on its poll
};

PollFlight g_poll_flight;

std::mutex g_service_mutex;  // a leaf; guards g_service and g_gate
std::shared_ptr<StatePollService> g_service;
std::shared_ptr<const RestartGateHooks> g_gate;

std::shared_ptr<const RestartGateHooks> gate_hooks() {
  std::lock_guard lock(g_service_mutex);
  return g_gate;
}

// The installed service, else this computer's tmux server only.
std::shared_ptr<StatePollService> state_poll_service() {
  std::lock_guard lock(g_service_mutex);
  if (!g_service) g_service = std::make_shared<LocalStatePoll>();
  return g_service;
}

// The rows as the page reads them.
std::string state_rows_json(const StateRows& rows) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_array();
  for (const tmux::SessionState& row : rows) {
    w.begin_object();
    w.key("name");
    w.string(row.name);
    w.key("state");
    w.string(row.state);
    w.key("bgRunning");
    w.boolean(row.bg_running);
    w.key("activityEpoch");
    if (row.activity) {
      w.i64(*row.activity);
    } else {
      w.null();
    }
    w.key("attached");
    w.boolean(row.attached);
    w.key("monitor");
    w.boolean(row.monitor);
    w.key("claudeSessionId");
    if (row.session_id) {
      w.string(*row.session_id);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  return out;
}

// Runs `job` on the blocking pool; a job that throws answers
// "<command> task failed to join: <what>".
template <class Job>
asio::awaitable<Answer> joined(std::string_view command, Job job) {
  return gui::blocking_answer(std::move(job), [command](std::string_view what) { return join_failure(command, what); });
}

asio::awaitable<void> wc_state_poll(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto service = state_poll_service();
  const auto now = service->now();
  // every poll is recorded, whatever it then finds; a poll after 15 s or more
  // of quiet (or the first one) wakes the tailnet refresh
  state->tailnet.polls.note(now);
  if (auto waiter = g_poll_flight.join(state.get(), co_await asio::this_coro::executor)) {
    auto [ec, answer] = co_await waiter->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !answer) answer = Answer::error("state_poll task failed to join: the poll in flight ended without an answer");
    std::move(*answer).deliver(invocation.resolver);
    co_return;
  }
  // the joined callers are answered however this poll ends
  struct Finish {
    const void* state;
    std::optional<Answer> answer;
    ~Finish() {
      g_poll_flight.finish(state, answer ? *answer : Answer::error("state_poll task failed to join: the poll ended"));
    }
  } finish{state.get(), std::nullopt};
  api::App* const where = &app;
  auto job = [where, state, service, now]() -> Answer {
    auto rows = service->poll_states(*where, *state);
    if (!rows) return Answer::error(std::move(rows).error());
    service->tarnhook_tick(*state, *rows, now);
    return Answer::json(state_rows_json(*rows));
  };
  Answer answer = co_await joined("state_poll", std::move(job));
  finish.answer = answer;
  std::move(answer).deliver(invocation.resolver);
}

// state_ack and state_interrupt: the session's transport, then one tmux run.
using ClearBadge = Answer (*)(const transport::Transport& box, const std::string& name);

Answer clear_always(const transport::Transport& box, const std::string& name) {
  auto cleared = tmux::clear_session_state(box, name);
  return cleared ? Answer::null() : Answer::error(std::move(cleared).error());
}

Answer clear_if_busy(const transport::Transport& box, const std::string& name) {
  auto cleared = tmux::clear_state_if_busy(box, name);
  if (!cleared) return Answer::error(std::move(cleared).error());
  return Answer::json(*cleared ? "true" : "false");
}

asio::awaitable<void> clear_badge(api::App& app, api::Invocation& invocation, std::string_view command,
                                  ClearBadge clear) {
  auto session = command_arg<std::string>(command, invocation, "sessionName");
  if (!session) co_return;
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto job = [state, session = std::move(*session), clear]() -> Answer {
    auto box = host_links::resolve_transport_by_session(*state, session);
    if (!box) return Answer::error(std::move(box).error());
    return clear(*box, session);
  };
  Answer answer = co_await joined(command, std::move(job));
  std::move(answer).deliver(invocation.resolver);
}

asio::awaitable<void> wc_state_ack(api::App& app, api::Invocation& invocation) {
  co_await clear_badge(app, invocation, "state_ack", &clear_always);
}

asio::awaitable<void> wc_state_interrupt(api::App& app, api::Invocation& invocation) {
  co_await clear_badge(app, invocation, "state_interrupt", &clear_if_busy);
}

asio::awaitable<void> wc_restart_gate_reply(api::App& app, api::Invocation& invocation) {
  const auto given = command_arg<bool>("restart_gate_reply", invocation, "allow");
  if (!given) co_return;
  const bool allow = *given;
  const auto gate = gate_hooks();
  // the swap answers a held quit once, however many replies arrive
  if (gate && gate->take_pending && gate->take_pending() && gate->reply) {
    api::App* const where = &app;
    auto posted = app.run_on_main([where, gate, allow] { gate->reply(*where, allow); });
    if (!posted) {
      invocation.resolver.error(std::move(posted).error());
      co_return;
    }
  }
  invocation.resolver.null();
}

struct WcCaption {
  std::optional<Bounds> rect;
  double scale = 0;
};
constexpr auto kWcCaption =
    arg_table(arg("rect", &WcCaption::rect, &command_arg_opt_css_rect), arg("scale", &WcCaption::scale));

asio::awaitable<void> wc_titlebar_caption_rect(api::App&, api::Invocation& invocation) {
  // validated only: nothing here draws its own title bar
  if (!command_args("titlebar_caption_rect", invocation, kWcCaption)) co_return;
  invocation.resolver.null();
}

struct WcFirstrun {
  std::string kind;
  std::optional<std::string> step;
  std::optional<std::string> outcome;
  std::optional<unsigned __int128> dur_ms;
};
constexpr auto kWcFirstrun = arg_table(arg("kind", &WcFirstrun::kind), arg("step", &WcFirstrun::step),
                                         arg("outcome", &WcFirstrun::outcome), arg("durMs", &WcFirstrun::dur_ms));

asio::awaitable<void> wc_firstrun_log(api::App&, api::Invocation& invocation) {
  auto a = command_args("firstrun_log", invocation, kWcFirstrun);
  if (!a) co_return;
  const std::string_view step_text = a->step ? std::string_view(*a->step) : std::string_view();
  if (a->kind == "step") {
    const std::string_view outcome_text = a->outcome ? std::string_view(*a->outcome) : std::string_view();
    enginelog::write_line(wsl_enable::firstrun_step_line(step_text, outcome_text, a->dur_ms.value_or(0)));
  } else if (a->kind == "reboot") {
    enginelog::write_line("[vantory] INFO firstrun.reboot_requested");
  } else if (a->kind == "resumed") {
    enginelog::write_line("[vantory] INFO firstrun.resumed step=" + wsl_enable::safe_text(step_text));
  }
  invocation.resolver.null();
}

const CommandRow kWindowRows[] = {
    {"state_poll", ArmKind::async, nullptr, &wc_state_poll},
    {"state_ack", ArmKind::async, nullptr, &wc_state_ack},
    {"state_interrupt", ArmKind::async, nullptr, &wc_state_interrupt},
    {"restart_gate_reply", ArmKind::async, nullptr, &wc_restart_gate_reply},
    {"titlebar_caption_rect", ArmKind::async, nullptr, &wc_titlebar_caption_rect},
    {"firstrun_log", ArmKind::async, nullptr, &wc_firstrun_log},
};

}  // namespace

std::span<const CommandRow> window_rows() { return kWindowRows; }

void set_state_poll_service(std::shared_ptr<StatePollService> service) {
  std::lock_guard lock(g_service_mutex);
  g_service = std::move(service);
}

void set_restart_gate_hooks(RestartGateHooks hooks) {
  auto installed = std::make_shared<const RestartGateHooks>(std::move(hooks));
  std::lock_guard lock(g_service_mutex);
  g_gate = std::move(installed);
}

}  // namespace gui
