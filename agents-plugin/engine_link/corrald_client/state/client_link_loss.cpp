// Agent status words and their events (gui:status, gui:background), what the
// client does when a link ends (uploads lost, records emptied, busy agents
// settled to done, a peer's busy agents told idle), and re-subscription after
// a new welcome.
#include <algorithm>
#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/writer.hpp"

namespace corrald_client {

std::optional<std::string_view> note_agent_status(CorraldClient& client, std::string_view agent,
                                                  std::string_view word) {
  if ((word == "limited" || word == "busy") && client.awaiting_control_response(agent)) word = "attention";
  return client.agent_status.with([&](IdMap<std::string_view>& m) -> std::optional<std::string_view> {
    auto it = m.find(agent);
    if (it != m.end() && it->second == word) return std::nullopt;
    // Status words are static texts; keep the caller's view only when it is one
    // of the program's own words.
    static constexpr std::string_view kWords[] = {"busy", "attention", "limited", "done", "idle"};
    std::string_view stored = word;
    for (std::string_view w : kWords) {
      if (w == word) stored = w;
    }
    const bool was_attention = it != m.end() && it->second == "attention";
    if (it == m.end()) {
      m.emplace(std::string(agent), stored);
    } else {
      it->second = stored;
    }
    if (was_attention) {
      applog::stamped(applog::Level::info, "corrald.status_attention_left",
                      fmt::format("agent={} to={}", enginelog::value(agent), enginelog::value(stored)));
    }
    return stored;
  });
}

namespace {

// `event` with {"agentId": agent, ...the members `more` writes}; a failed
// delivery is logged as `failed_code`.
template <class More>
void emit_agent_event(AppHandle* app, std::string_view event, std::string_view failed_code, std::string_view agent,
                      More&& more) {
  if (!app) return;
  std::string payload;
  json::StringSink sink(payload);
  json::Writer w(sink);
  w.begin_object();
  w.key("agentId");
  w.string(agent);
  more(w);
  w.end_object();
  if (auto r = app->emit(event, payload); !r) {
    applog::stamped(applog::Level::warn, failed_code,
                    fmt::format("agent={} err={}", enginelog::value(agent), enginelog::value(r.error())));
  }
}

}  // namespace

void emit_gui_status(AppHandle* app, std::string_view agent, std::string_view word) {
  emit_agent_event(app, "gui:status", "corrald.status_emit_failed", agent, [&](auto& w) {
    w.key("status");
    w.string(word);
  });
}

std::optional<std::string_view> set_agent_status(CorraldClient& client, AppHandle* app, std::string_view agent,
                                                 std::string_view word) {
  const std::optional<std::string_view> changed = note_agent_status(client, agent, word);
  if (changed) emit_gui_status(app, agent, *changed);
  return changed;
}

std::optional<std::string_view> set_agent_status(CorraldClient& client, std::string_view agent,
                                                 std::string_view word) {
  return set_agent_status(client, client.app().get(), agent, word);
}

void restore_agent_status(CorraldClient& client, AppHandle* app, std::string_view agent,
                          std::optional<std::string_view> prior) {
  // The map keeps views: only the program's own words go in.
  std::string_view word = "idle";
  for (std::string_view w : {"busy", "attention", "limited", "done", "idle"}) {
    if (prior == w) word = w;
  }
  if (word != "attention" && word != "limited" && word != "busy") client.clear_turn(agent);
  (void)set_agent_status(client, app, agent, word);
}

void emit_gui_background(AppHandle* app, std::string_view agent, bool running, bool awaited) {
  applog::info("gui.background",
               fmt::format("agent={} running={} awaited={}", enginelog::value(agent), running, awaited));
  emit_agent_event(app, "gui:background", "corrald.background_emit_failed", agent, [&](auto& w) {
    w.key("running");
    w.boolean(running);
    w.key("awaited");
    w.boolean(awaited);
  });
}

void emit_gui_peer_idle(AppHandle* app, std::string_view agent) {
  emit_agent_event(app, "gui:peer-idle", "corrald.peer_idle_emit_failed", agent, [](auto&) {});
}

void CorraldClient::handle_link_loss() {
  AppHandle* app = app_.get();

  // 1. Uploads whose confirmation can no longer arrive.
  std::vector<OwedUpload> owed = owed_uploads->with([](std::vector<OwedUpload>& v) { return std::exchange(v, {}); });
  std::stable_sort(owed.begin(), owed.end(), [](const OwedUpload& a, const OwedUpload& b) {
    return a.agent_id < b.agent_id;
  });
  for (std::size_t i = 0; i < owed.size();) {
    std::size_t j = i;
    while (j < owed.size() && owed[j].agent_id == owed[i].agent_id) ++j;
    const std::string& agent = owed[i].agent_id;
    applog::stamped(applog::Level::info, "corrald.uploads_lost",
                    fmt::format("agent={} count={} role={} reason=stream_gap", enginelog::value(agent), j - i,
                                role_word(role)));
    emit_agent_event(app, "gui:uploads-lost", "corrald.uploads_lost_emit_failed", agent, [&](auto& w) {
      w.key("uploadIds");
      w.begin_array();
      for (std::size_t k = i; k < j; ++k) w.string(owed[k].upload_id);
      w.end_array();
    });
    i = j;
  }

  // 2. What the engine was last seen doing.
  const Instant now = Clock::now();
  LinkLossSnapshot snap{activity_snapshot(), now};
  link_loss_snapshot.set(std::move(snap));

  // 3, 4. The records of the lost connection.
  tasks.with([](auto& m) { m.clear(); });
  turns.with([](auto& s) { s.clear(); });
  workflows.with([](auto& m) { m.clear(); });
  std::vector<std::string> had_shells = shells.with([](IdMap<std::set<std::string>>& m) {
    std::vector<std::string> ids;
    for (auto& [id, set] : m) ids.push_back(id);
    m.clear();
    return ids;
  });
  std::sort(had_shells.begin(), had_shells.end());

  // 5, 6. Busy agents settle to done.
  std::vector<std::string> busy = agent_status.with([](const IdMap<std::string_view>& m) {
    std::vector<std::string> ids;
    for (const auto& [id, word] : m) {
      if (word == "busy") ids.push_back(id);
    }
    return ids;
  });
  std::sort(busy.begin(), busy.end());
  std::vector<std::pair<std::string, std::string_view>> settled;
  for (std::string& agent : busy) {
    applog::stamped(applog::Level::info, "corrald.status_settled",
                    fmt::format("agent={} reason=stream_gap", enginelog::value(agent)));
    if (auto word = note_agent_status(*this, agent, "done")) settled.emplace_back(std::move(agent), *word);
  }

  // 7, 8. Tell the interface, with no lock held.
  for (const std::string& agent : had_shells) emit_gui_background(app, agent, false, false);
  for (const auto& [agent, word] : settled) emit_gui_status(app, agent, word);

  // 9. A peer's agents that were busy are idle now.
  recount_live_busy();
}

void CorraldClient::resubscribe_all() {
  const auto linked = current_link_and_generation();
  const std::shared_ptr<CorraldIo>& io = linked.first;
  const std::uint64_t generation = linked.second;
  // Agents whose subscribe already went out on this link (a subscribe that
  // landed between the link's welcome and this pass) are skipped. Without a
  // link nothing is claimed and every send fails quietly.
  std::vector<std::string> agents = subscribed.with([&](const IdSet& s) {
    std::vector<std::string> ids;
    for (const std::string& id : s) {
      if (!io || claim_subscribe(id, generation)) ids.push_back(id);
    }
    return ids;
  });
  if (agents.empty()) return;
  std::sort(agents.begin(), agents.end());
  applog::stamped(applog::Level::info, "corrald.resubscribe", fmt::format("agents={}", agents.size()));
  for (const std::string& agent : agents) {
    protocol::ClientMsg msg{protocol::Subscribe{}};
    (void)send_on(io, agent, msg);
  }
}

}  // namespace corrald_client
