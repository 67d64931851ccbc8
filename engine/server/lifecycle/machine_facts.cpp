/*
 * Collects facts about the engine's child processes and the machine's sessions and publishes them
 * as one immutable snapshot. The start call picks the live pids from the agent table and spawns a
 * coroutine on the shared io_context, which reads the recorded start texts on the blocking pool
 * and then runs the probes one after the other. The facts are built locally and swapped in whole
 * at the end, so a reader never meets a half-filled set. A guard object lowers the in-flight flag
 * when the coroutine ends, by return or by exception.
 */
#include "engine/server/lifecycle/machine_facts.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/fleet/fleet.hpp"
#include "engine/fleet/probe.hpp"
#include "engine/reaper/ledger.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "runtime/blocking.hpp"

namespace server {
namespace {

namespace asio = boost::asio;

// Clears the in-flight flag when the refresh ends, however it ends.
class InFlight {
 public:
  // Holding the shared pointer keeps the state alive until the destructor has written the flag.
  explicit InFlight(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { shared_->fleet_refresh_running.store(false); }

 private:
  std::shared_ptr<Shared> shared_;
};

// The pids of the agents whose child is alive, ascending, each once.
std::vector<std::uint32_t> live_child_pids(const Shared& shared) {
  std::vector<std::uint32_t> pids;
  shared.agents.with([&](const auto& agents) {
    for (const auto& [agent, child] : agents) {
      if (child && child->pid != 0 && child->alive && child->alive->load()) pids.push_back(child->pid);
    }
  });
  // `unique` drops only neighbouring duplicates, so the sort must come first: 4242, 77, 4242
  // becomes 77, 4242.
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

// Blocking: the children's identities, with the start texts the ledger
// recorded (empty where it has none).
std::vector<proctree::Identity> identities(const Shared& shared, const std::vector<std::uint32_t>& pids) {
  std::map<std::uint32_t, std::string> starts;
  // The slot may be unfilled or hold a null pointer; either way `starts` stays empty and the texts
  // come out empty.
  if (const auto* ledger = shared.child_ledger.get(); ledger != nullptr && *ledger) starts = (*ledger)->live();
  std::vector<proctree::Identity> out;
  out.reserve(pids.size());
  for (const std::uint32_t pid : pids) {
    const auto found = starts.find(pid);
    out.push_back(proctree::Identity{pid, found == starts.end() ? std::string() : found->second});
  }
  return out;
}

asio::awaitable<void> refresh_live_children(std::shared_ptr<Shared> shared, std::vector<std::uint32_t> pids) {
  // Covers the ledger read, which can throw before `refresh_machine_facts` has its own guard.
  InFlight in_flight(shared);
  auto job = [shared, pids = std::move(pids)] { return identities(*shared, pids); };
  std::vector<proctree::Identity> children = co_await runtime::blocking(std::move(job));
  co_await refresh_machine_facts(std::move(children), shared);
}

}  // namespace

asio::awaitable<void> refresh_machine_facts(std::vector<proctree::Identity> children, std::shared_ptr<Shared> shared) {
  InFlight in_flight(shared);

  std::vector<std::uint32_t> pids;
  pids.reserve(children.size());
  for (const proctree::Identity& child : children) pids.push_back(child.pid);
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());

  fleet::MachineFacts facts;
  // No argument list means no `ps` run; `rss_kb` then stays empty, as it does after a failed
  // probe.
  if (std::optional<std::vector<std::string>> args = fleet::rss_args(pids)) {
    std::string program = "ps";
    std::optional<std::string> out = co_await fleet::probe(std::move(program), std::move(*args));
    if (out) facts.rss_kb = fleet::parse_rss(*out);
  }
  facts.claude_procs = co_await fleet::machine_claude_procs(claude_mark(*shared));
  // Moves the start texts out, so `children` must not be read after this.
  for (proctree::Identity& child : children) facts.children.emplace(child.pid, std::move(child.start));
  facts.taken = std::chrono::steady_clock::now();

  shared->fleet_snapshot.set(std::make_shared<const fleet::MachineFacts>(std::move(facts)));
}

void start_machine_facts_refresh(std::shared_ptr<Shared> shared) {
  asio::io_context* const* io = shared->io.get();
  if (io == nullptr || *io == nullptr) {
    shared->fleet_refresh_running.store(false);
    return;
  }
  std::vector<std::uint32_t> pids = live_child_pids(*shared);
  // The handler drops the exception. Publishing is the last step, so a refresh that threw leaves
  // the earlier snapshot in place.
  asio::co_spawn(**io, refresh_live_children(std::move(shared), std::move(pids)), [](std::exception_ptr) {});
}

}  // namespace server
