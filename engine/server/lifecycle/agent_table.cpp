/*
 * Takes children out of the agents table and keeps what is remembered of them. live_child hands a
 * dead entry to unregister_child, which edits the table under its lock and, once that is released,
 * records provider and session and starts the owner reconcile. take_unconfirmed works on the
 * separate list of unconfirmed releases.
 */
#include "engine/server/lifecycle/agent_table.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <variant>

#include "engine/child/queries.hpp"
#include "engine/server/lifecycle/release_tickets.hpp"
#include "engine/server/lifecycle/spawn_claim.hpp"
#include "engine/server_text/text.hpp"

namespace server {

ChildPtr live_child(Shared& shared, const std::string& agent_id) {
  ChildPtr child = lookup_agent(shared, agent_id);
  if (!child) return nullptr;
  if (child->alive->load()) return child;
  // The lookup and this call are separate steps, so another child may have been registered between
  // them; the handle comparison in unregister_child then leaves the newer one in place.
  unregister_child(shared, child, false);
  return nullptr;
}

// With `unconfirmed` set, the child goes to note_unconfirmed_release whether it was removed,
// replaced or absent, so a false return does not mean that nothing changed.
bool unregister_child(Shared& shared, const ChildPtr& child, bool unconfirmed) {
  enum class Found { absent, removed, replaced };
  ChildPtr table_ref;
  const Found found = shared.agents.with([&](auto& agents) {
    Found result = Found::absent;
    if (const auto it = agents.find(child->agent_id); it != agents.end()) {
      if (it->second == child) {
        // Moved out first, because erasing a full entry would drop its reference under the agents
        // lock.
        table_ref = std::move(it->second);
        agents.erase(it);
        result = Found::removed;
      } else {
        result = Found::replaced;
      }
    }
    // Listed while agents is still held, so the child is never in neither place.
    if (unconfirmed) note_unconfirmed_release(shared, child);
    return result;
  });
  // The table's reference goes here, outside the lock.
  table_ref.reset();

  switch (found) {
    case Found::removed:
      remember_departed_child(shared, child);
      // The claim's lock file is given back off this thread: the caller may be
      // an io thread.
      start_owner_reconcile(shared, child->agent_id);
      return true;
    case Found::replaced:
      log_warn(shared, fmt::format("child_retire_skipped agent={} reason=replaced", log_value(child->agent_id)));
      return false;
    case Found::absent:
      break;
  }
  return false;
}

void remember_departed_child(Shared& shared, const ChildPtr& child) {
  if (!child) return;
  const std::optional<std::string_view> provider =
      std::holds_alternative<child::Muse>(child->driver)    ? std::optional<std::string_view>("muse")
      : std::holds_alternative<child::Codex>(child->driver) ? std::optional<std::string_view>("codex")
                                                            : std::nullopt;
  shared.last_driver.with([&](auto& last_driver) {
    if (provider) {
      last_driver.insert_or_assign(child->agent_id, std::string(*provider));
    } else {
      // Any other driver erases the entry, so the provider of an earlier child does not linger.
      last_driver.erase(child->agent_id);
    }
  });

  // Unlike the provider, a missing session id erases nothing: the one remembered from an earlier
  // child of this agent stays.
  if (std::optional<std::string> session = child::session_id(*child)) {
    shared.last_session.with(
        [&](auto& last_session) { last_session.insert_or_assign(child->agent_id, std::move(*session)); });
  }
}

ChildPtr take_unconfirmed(Shared& shared, std::string_view agent_id) {
  return shared.unconfirmed_releases.with([&](auto& list) -> ChildPtr {
    for (auto it = list.begin(); it != list.end(); ++it) {
      // Empty handles are skipped. Further children of the same agent stay listed, one taken per
      // call.
      if (*it && (*it)->agent_id == agent_id) {
        ChildPtr child = std::move(*it);
        list.erase(it);
        return child;
      }
    }
    return nullptr;
  });
}

}  // namespace server
