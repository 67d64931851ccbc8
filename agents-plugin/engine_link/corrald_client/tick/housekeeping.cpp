#include "agents-plugin/engine_link/corrald_client/tick/housekeeping.hpp"



#include <map>
#include <mutex>
#include <utility>

#include "agents-plugin/engine_link/corrald_client/local/ensure_started.hpp"
#include "agents-plugin/engine_link/corrald_client/local/local_cycle.hpp"
#include "agents-plugin/engine_link/engine_install/token.hpp"
#include "runtime/blocking.hpp"

namespace corrald_client {
namespace {

// One client's tick state: the cells of its current link and whether a tick runs.
struct HkSlot {
  std::weak_ptr<CorraldClient> client;
  std::uint64_t generation = 0;  // the link the cells belong to
  std::unique_ptr<TickCells> cells;
  bool running = false;
};

struct HkState {
  TickEnv env;
  TickPoster post;
  std::mutex mutex;  // guards slots; held alone
  std::map<const CorraldClient*, HkSlot> slots;

  // The client's cells for its current link, with the running mark set;
  // none while its previous tick runs.
  TickCells* claim(const ClientPtr& client, std::uint64_t generation) {
    std::lock_guard lock(mutex);
    for (auto it = slots.begin(); it != slots.end();) {
      it = it->second.client.expired() && !it->second.running ? slots.erase(it) : std::next(it);
    }
    HkSlot& slot = slots[client.get()];
    if (slot.running) return nullptr;
    if (!slot.cells || slot.generation != generation || slot.client.lock() != client) {
      slot.client = client;
      slot.generation = generation;
      slot.cells = std::make_unique<TickCells>(Clock::now());
    }
    slot.running = true;
    return slot.cells.get();
  }

  void release(const CorraldClient* client) {
    std::lock_guard lock(mutex);
    if (const auto it = slots.find(client); it != slots.end()) it->second.running = false;
  }
};

}  // namespace

// A link's frame loop may tick while the process ends: once the pool is
// ending, ticks are dropped.
void post_to_blocking_pool(std::function<void()> job) { (void)runtime::post_blocking(std::move(job)); }

std::function<void(const ClientPtr&)> link_housekeeping(TickEnv env, TickPoster post) {
  auto state = std::make_shared<HkState>();
  state->env = std::move(env);
  state->post = post ? std::move(post) : TickPoster(post_to_blocking_pool);
  return [state](const ClientPtr& client) {
    if (!client) return;
    const std::uint64_t generation = client->link_generation.load(std::memory_order_acquire);
    TickCells* cells = state->claim(client, generation);
    if (cells == nullptr) return;
    // The slot's cells stay put while it is marked running.
    state->post([state, client, cells] {
      try {
        link_tick(client, *cells, state->env);
      } catch (...) {
        // A tick never ends the housekeeping; the next one tries again.
      }
      state->release(client.get());
    });
  };
}

TickEnv app_tick_env(const kit::AppHandle& dirs) {
  TickEnv env;
  env.token = [dirs]() -> std::expected<std::string, std::string> {
    auto token = local_token(dirs);
    if (!token) return std::unexpected(token.error().describe());
    return std::move(*token);
  };
  env.build = [dirs] { return engine_binary_path(dirs, installed_engine_path()); };
  env.slots_freed = [dirs](const ClientPtr& client, std::uint16_t port) {
    return other_slot_freed(dirs, client, std::nullopt, port);
  };
  env.inventory = [] { take_engine_inventory(nullptr); };
  return env;
}

}  // namespace corrald_client
