/*
 * Keeps an engine client linked, from the start of its threads to their join. run_supervisor
 * repeats cycles; the default cycle loads a token, connects, sends the hello and serves frames on
 * the same thread until the link is lost. The cycle's result sets the client's status and the
 * attempt count, which in turn picks the reconnect delay. The peer retry loop runs beside it and
 * shares the client and the services. Both loops end by polling the client's `stopped` flag, so
 * the client must be stopped before the threads are joined.
 */
#include "agents-plugin/engine_link/corrald_client/supervise/supervisor.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "agents-plugin/engine_link/corrald_client/supervise/backoff.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/frame_loop.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/spawn_gate.hpp"

namespace corrald_client {
namespace {

using namespace std::chrono_literals;
// stop() wakes the reconnect wait without taking its mutex, so a wake-up
// between our check of `stopped` and the wait could be lost; waiting in
// slices bounds that loss.
constexpr auto kWaitSlice = 100ms;

// Returns at the deadline, on a wake-up or on a stop, without telling which; the caller checks
// `stopped` itself. A delay of 250 ms is waited in slices of 100, 100 and 50 ms.
void supervisor_wait(CorraldClient& client, std::chrono::milliseconds delay) {
  const Instant deadline = Clock::now() + delay;
  ReconnectWait& w = client.reconnect;
  std::unique_lock lock(w.mutex);
  w.waiting = true;
  // Only a wake-up that comes during this wait counts; one left from earlier is dropped.
  w.woken = false;
  for (;;) {
    if (client.stopped.load(std::memory_order_acquire)) break;
    const Instant now = Clock::now();
    if (now >= deadline) break;
    w.cv.wait_for(lock, std::min<Clock::duration>(deadline - now, kWaitSlice));
    // A spurious wake-up or the end of a slice leaves `woken` clear, and the loop checks the stop
    // flag and the deadline again.
    if (w.woken) break;
  }
  w.waiting = false;
  w.woken = false;
}

}  // namespace

bool EngineServices::session_ending() { return spawn_gate::GATE.closed(); }

// Passing *this keeps a derived class's load_token, frame_effects and link options in force during
// the default cycle.
CycleResult EngineServices::run_cycle(const ClientPtr& client) {
  return connect_and_serve(client, client->endpoint, *this);
}

CycleResult connect_and_serve(const ClientPtr& client, const Endpoint& endpoint, EngineServices& services) {
  auto token = services.load_token();
  if (!token) return std::unexpected(CycleFailure{std::string(token_failure_reason(token.error())), token.error()});
  return link_and_serve(client, endpoint, *token, services);
}

// Has three outcomes: an open link, an error text, or a null link when the client was stopped
// meanwhile. Callers must test the pointer as well as the expected.
std::expected<std::shared_ptr<CorraldIo>, std::string> open_link(const ClientPtr& client, const Endpoint& endpoint,
                                                                 const std::string& token, EngineServices& services) {
  auto io = CorraldIo::connect(endpoint, token, services.link_options);
  if (!io) return std::unexpected(io.error().describe());
  const std::shared_ptr<CorraldIo> link = std::move(*io);
  // The link is published before `stopped` is read. In the other order, a stop falling between the
  // two steps would find no link and this thread would go on to serve it.
  client->set_link(link);
  // A stop that came while the link was opened found no link to close.
  if (client->stopped.load(std::memory_order_acquire)) {
    client->set_link(nullptr);
    link->close();
    return nullptr;
  }
  if (auto hello = client->send_here(std::nullopt, main_hello()); !hello) {
    client->set_link(nullptr);
    link->close();
    return std::unexpected(hello.error());
  }
  return link;
}

void serve_until_lost(const ClientPtr& client, CorraldIo& link, EngineServices& services) {
  serve_link(client, link, services);
  // Runs while the client still holds the lost link; the link is taken away only afterwards.
  client->handle_link_loss();
  client->set_link(nullptr);
}

CycleResult link_and_serve(const ClientPtr& client, const Endpoint& endpoint, const std::string& token,
                           EngineServices& services) {
  auto link = open_link(client, endpoint, token, services);
  if (!link) return std::unexpected(CycleFailure{"connectFailed", std::move(link.error())});
  // A null link means a stop, and it is reported as success so that the supervisor logs no failure
  // and sets no Unavailable status.
  if (*link) serve_until_lost(client, **link, services);
  return {};
}

// Unlike supervisor_wait, this cannot be woken: a stop is noticed at the next slice, after about
// 50 ms at most.
bool sleep_unless_stopped(const CorraldClient& client, std::chrono::milliseconds total) {
  const Instant deadline = Clock::now() + total;
  for (;;) {
    if (client.stopped.load(std::memory_order_acquire)) return false;
    const Instant now = Clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, 50ms));
  }
}

void run_supervisor(const ClientPtr& client, EngineServices& services) {
  const auto stopped = [&] { return client->stopped.load(std::memory_order_acquire); };
  if (stopped()) return;
  const std::string label = client->endpoint.label();
  // Failed cycles in a row; a cycle that succeeds sets it back to 0.
  std::uint32_t attempt = 0;
  for (;;) {
    std::uint32_t polls = 0;
    // A stop has to end the pause too, or joining this thread would last as long as the session's
    // end does.
    while (services.session_ending() && !stopped()) {
      if (polls == 0) enginelog::info("reconnect_paused", fmt::format("endpoint={} reason=sessionEnding", label));
      polls = saturating_increment(polls);
      std::this_thread::sleep_for(services.timings.pause_poll);
    }
    if (polls != 0) {
      // The time is worked out from the number of polls, not measured: 5 polls at a pause_poll of
      // 200 ms log 1000.
      enginelog::info("reconnect_resumed",
                      fmt::format("endpoint={} waited_ms={}", label,
                                  static_cast<std::uint64_t>(polls) * services.timings.pause_poll.count()));
    }
    client->set_status(CorraldStatus{CorraldStatus::Connecting{}});
    CycleResult result = services.run_cycle(client);
    if (result) {
      attempt = 0;
      // After a stop, the status is left as it is and not turned back to Connecting.
      if (!stopped()) client->set_status(CorraldStatus{CorraldStatus::Connecting{}});
    } else {
      // The full error text is logged for local endpoints only; for a remote one the line carries
      // just the reason.
      if (client->endpoint.is_local()) {
        enginelog::warn("cycle_failed",
                        fmt::format("endpoint={} reason={} err={}", label, enginelog::value(result.error().reason),
                                    enginelog::quoted(result.error().error)));
      } else {
        enginelog::warn("cycle_failed",
                        fmt::format("endpoint={} reason={}", label, enginelog::value(result.error().reason)));
      }
      client->set_status(CorraldStatus{CorraldStatus::Unavailable{result.error().reason}});
      // Saturates because a wrap to 0 would read as a cycle that had just succeeded.
      attempt = saturating_increment(attempt);
    }
    // run_cycle can be overridden, so the link is cleared here whatever the cycle left behind.
    client->set_link(nullptr);
    if (stopped()) return;
    const std::chrono::milliseconds delay =
        client->endpoint.is_local() ? reconnect_delay(attempt) : host_reconnect_delay(attempt);
    enginelog::info("reconnect_wait", fmt::format("endpoint={} attempt={} delay_ms={} status={}", label, attempt,
                                                  delay.count(), status_kind(client->status_now())));
    supervisor_wait(*client, delay);
    if (stopped()) return;
  }
}

void run_peer_retry(const ClientPtr& client, EngineServices& services) {
  while (!client->stopped.load(std::memory_order_acquire)) {
    services.attach_or_spawn_peer(client);
    // The result can be ignored, since the loop condition reads the same flag. The first attempt
    // is made at once, before any sleep.
    sleep_unless_stopped(*client, services.timings.peer_retry);
  }
}

std::thread start_named_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    // Linux allows 16 bytes with the terminator and refuses a longer name outright. Both threads
    // of a Supervision therefore show up as "vantory-corrald".
    const std::string short_name = name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), short_name.c_str());
    // The body must not let an exception escape, as std::thread would then call std::terminate.
    body();
  });
}

Supervision::Supervision(ClientPtr client, std::shared_ptr<EngineServices> services)
    : client_(std::move(client)), services_(std::move(services)) {
  // The exchange tests and sets in one step, so two racing constructors cannot both start threads.
  // The one that loses has no threads, but its stop() and destructor still stop the shared client.
  if (client_->started.exchange(true)) return;
  const std::string label = client_->endpoint.label();
  // Each thread holds its own shares of the client and the services, so neither can go away under
  // a running loop.
  supervisor_ = start_named_thread("vantory-corrald-supervisor-" + label,
                                   [c = client_, s = services_] { run_supervisor(c, *s); });
  peer_retry_ = start_named_thread("vantory-corrald-peer-retry-" + label,
                                   [c = client_, s = services_] { run_peer_retry(c, *s); });
}

Supervision::~Supervision() { stop(); }

// Stopping comes first, as the joins would otherwise never return. The joinable checks allow a
// repeated call, such as the destructor's after an explicit stop.
void Supervision::stop() {
  client_->stop();
  if (supervisor_.joinable()) supervisor_.join();
  if (peer_retry_.joinable()) peer_retry_.join();
}

}  // namespace corrald_client
