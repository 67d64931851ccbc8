/*
 * Tries to take an agent's claim until it is held, cannot be evaluated, or the time limit is
 * reached. Each attempt runs on the blocking pool and the pauses are timer waits, so the
 * coroutine's executor is not blocked.
 */
#include "engine/owners/claim_wait.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "runtime/blocking.hpp"

namespace owners {

namespace asio = boost::asio;

asio::awaitable<Claim> claim_wait(Claims& claims, std::string agent_id, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    Claims* registry = &claims;
    // Rebuilt every round because it is moved into the pool call; it copies agent_id, which the
    // log lines still need.
    auto attempt = [registry, agent_id] { return registry->claim(agent_id); };
    Claim claim = co_await runtime::blocking(std::move(attempt));

    if (std::holds_alternative<Held>(claim)) {
      enginelog::info("owner_claim", fmt::format("agent={} outcome=held", enginelog::value(agent_id)));
      co_return claim;
    }
    if (std::holds_alternative<Unavailable>(claim)) co_return claim;

    // Checked after an attempt, so even a zero limit gets one try. The pause is not shortened to
    // the deadline, so a last try may start after it.
    if (std::chrono::steady_clock::now() >= deadline) {
      // Held and Unavailable have returned above, so std::get cannot throw here.
      const auto& held_by = std::get<Refused>(claim).held_by;
      // The holder text is the last field and keeps its spaces ("Vantory
      // engine (dev-8080)"); escaping still keeps it on its one line.
      enginelog::info("owner_claim", fmt::format("agent={} outcome=refused held_by={}", enginelog::value(agent_id),
                                                 held_by ? enginelog::escaped(*held_by) : std::string("unknown")));
      co_return claim;
    }
    timer.expires_after(kClaimRetryEvery);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace owners
