// Agent activity: the facts and snapshots other parts read, the turn state,
// and the bookkeeping of the provider records an engine's `event` frames
// carry (tasks, workflow runs, shells and the shells a turn waits for, open
// permission prompts, usage limits), with the status word each record implies.
#include <algorithm>
#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/state/event_classify.hpp"
#include "agents-plugin/engine_link/corrald_client/state/routines.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/child/claude.hpp"
#include "engine/wire/muse.hpp"

namespace corrald_client {

namespace {

// Null covers both a value that is not an object and a missing key, so nested lookups such as
// message then content can be chained with one null check per step. The pointer borrows from v.
const json::Value* act_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.as_object().if_contains(key);
}

// A member that exists but is not a string counts as missing. The view points into the record, so
// it must be copied before it is kept past the record's life, as the registries do with
// std::string.
std::optional<std::string_view> act_text(const json::Value& v, std::string_view key) {
  const json::Value* m = act_member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string_view(m->as_string());
}

bool act_text_is(const json::Value& v, std::string_view key, std::string_view want) {
  auto t = act_text(v, key);
  return t && *t == want;
}

bool act_in(const AgentSet& set, std::string_view agent) {
  return set.with([&](const IdSet& s) { return s.contains(agent); });
}

// The result matters to callers: act_classify writes its usage-limit log line on a true result, so
// a repeated insert must report false to keep the log to changes.
bool act_insert(AgentSet& set, std::string_view agent) {
  return set.with([&](IdSet& s) { return insert_id(s, agent); });
}

// True means the agent was in the set and has just left it. The limit log and the auto-continue
// step depend on that to tell a real change from a repeat.
bool act_remove(AgentSet& set, std::string_view agent) {
  return set.with([&](IdSet& s) {
    auto it = s.find(agent);
    if (it == s.end()) return false;
    s.erase(it);
    return true;
  });
}

// The tool uses of an assistant record's content that may start or watch shells.
std::vector<AwaitedToolUse> act_collect_tool_uses(const json::Array& content) {
  // Uses keep the order of the content array, which later decides which of them is dropped first
  // when the recent list is over its limit.
  std::vector<AwaitedToolUse> uses;
  for (const json::Value& item : content) {
    if (auto use = background_task_refs(item)) uses.push_back(std::move(*use));
  }
  return uses;
}

// The task ids of the tasks array's objects (any task_type).
std::vector<std::string> act_listed_task_ids(const json::Value* tasks) {
  // A missing or malformed list gives the same empty result as an empty one. A caller that must
  // tell them apart has to check the array first, as the awaited-shells step does.
  std::vector<std::string> ids;
  if (!tasks || !tasks->is_array()) return ids;
  for (const json::Value& t : tasks->as_array()) {
    if (auto id = act_text(t, "task_id")) ids.emplace_back(*id);
  }
  return ids;
}

}  // namespace

// ---- Facts and snapshots -------------------------------------------------

ActivityFacts CorraldClient::agent_activity(std::string_view agent) const {
  // When another client holds the agent's child, its answer is returned whole and nothing from the
  // registries here is mixed in. The legacy holder is asked before the peer.
  if (ClientPtr holder = legacy_holding_child(agent)) return holder->agent_activity(agent);
  if (ClientPtr holder = peer_holding_child(agent)) return holder->agent_activity(agent);
  ActivityFacts facts;
  facts.live = child_live_here(agent);
  const std::optional<Instant> last = last_output.with([&](const IdMap<Instant>& m) -> std::optional<Instant> {
    auto it = m.find(agent);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  // With no output noted for the agent, since_output keeps its default rather than reading as zero
  // seconds.
  if (last) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *last).count();
    // The clamp comes before the unsigned cast because a negative difference, say -3, would
    // otherwise turn into a huge age. Fractions are cut, so 1.9 seconds gives 1.
    facts.since_output = static_cast<std::uint64_t>(std::max<std::int64_t>(secs, 0));
  }
  // Shells are left out of busy and reported in their own field, so an agent with nothing but a
  // background shell is not busy here.
  facts.busy = act_in(turns, agent) || task_running(agent) || workflow_running(agent);
  facts.attention = agent_status_word(agent) == std::optional<std::string_view>("attention");
  facts.shell = shell_running(agent);
  return facts;
}

// Unlike agent_activity, this covers just the children live in this client and asks no holder. It
// also keeps the turn apart from other work, where agent_activity folds turn, tasks and workflows
// into busy.
ActivitySnapshot CorraldClient::activity_snapshot() const {
  ActivitySnapshot out;
  for (std::string& id : live_child_ids()) {
    ActivityFlags f;
    f.live = true;
    f.turn = act_in(turns, id);
    f.attention = agent_status_word(id) == std::optional<std::string_view>("attention");
    f.other = task_running(id) || workflow_running(id) || shell_running(id);
    // The id is moved out last, since every flag above is looked up by it.
    out.emplace_back(std::move(id), f);
  }
  return out;
}

// Records the turn's start or end and returns the status word that follows, or nothing when no
// word follows. At a start an open prompt outranks a usage limit, which outranks busy.
std::optional<std::string_view> CorraldClient::note_turn_state(std::string_view agent, bool busy) {
  touch_output(agent);
  if (busy) {
    // The turn is recorded before the word is chosen, so an agent shown as attention or limited
    // still counts as being in a turn.
    act_insert(turns, agent);
    if (awaiting_control_response(agent)) return "attention";
    if (act_in(usage_limited, agent)) return "limited";
    return "busy";
  }
  act_remove(turns, agent);
  // A usage limit outlives the turn: ending the turn gives limited, not done, until something
  // clears the limit.
  if (act_in(usage_limited, agent)) return "limited";
  // Work that outlasts the turn holds back done, so the agent does not look finished while a task
  // or workflow still runs.
  if (task_running(agent) || workflow_running(agent)) return std::nullopt;
  // Done replaces busy and nothing else, so a second end of turn, or one that arrives under
  // another word, gives no word.
  if (agent_status_word(agent) == std::optional<std::string_view>("busy")) return "done";
  return std::nullopt;
}

void CorraldClient::clear_usage_limit(std::string_view agent) {
  // Logs when a limit was really lifted, so repeated calls are silent. The auto_continue mark is
  // not touched here.
  if (act_remove(usage_limited, agent)) {
    applog::stamped(applog::Level::info, "corrald.usage_limit_cleared",
                    fmt::format("agent={}", enginelog::value(agent)));
  }
}

std::vector<corrald_update::CorraldUpdateBlocker> CorraldClient::blockers_of() const {
  const std::vector<std::string> ids = live_child_ids();
  // rest is a view into ids, which must stay alive and unchanged during the loop. The loop ends
  // when own_busy_agent returns nothing, so that call has to move rest past the agent it reports.
  std::span<const std::string> rest(ids);
  std::vector<corrald_update::CorraldUpdateBlocker> out;
  while (auto blocker = own_busy_agent(rest, *this)) out.push_back(std::move(*blocker));
  return out;
}

BackgroundState CorraldClient::background_snapshot(std::string_view agent) const {
  // The running ids are copied out so that the awaited_shells lookup below does not run inside the
  // shells callback.
  const std::set<std::string> running = shells.with([&](const IdMap<std::set<std::string>>& m) {
    auto it = m.find(agent);
    return it == m.end() ? std::set<std::string>{} : it->second;
  });
  BackgroundState state;
  state.running = !running.empty();
  if (running.empty()) return state;
  // Awaited needs an id that is in both sets. With running {s1} and awaited {s1, s2} it is true;
  // with awaited {s2} alone it is false, so a leftover id of a shell that has ended does not
  // count.
  state.awaited = awaited_shells.with([&](const IdMap<AwaitedShells>& m) {
    auto it = m.find(agent);
    if (it == m.end()) return false;
    for (const std::string& id : it->second.awaited) {
      if (running.contains(id)) return true;
    }
    return false;
  });
  return state;
}

// ---- Event records ---------------------------------------------------------

namespace {

// The word a record implies and the registries it moves (the task marks,
// workflow runs, turn, usage limit), in the order the steps must run.
std::optional<std::string_view> act_classify(CorraldClient& c, std::string_view agent, const json::Value& rec) {
  if (!rec.is_object()) return std::nullopt;
  const auto type = act_text(rec, "type");
  const auto subtype = act_text(rec, "subtype");
  const auto method = act_text(rec, "method");
  const bool hidden = event_is_ambient(rec);
  auto type_is = [&](std::string_view w) { return type && *type == w; };
  auto subtype_is = [&](std::string_view w) { return subtype && *subtype == w; };
  auto method_is = [&](std::string_view w) { return method && *method == w; };

  // 1. Task marks from a task list.
  if (subtype_is("background_tasks_changed")) {
    std::set<std::string> collected;
    if (const json::Value* tasks = act_member(rec, "tasks"); tasks && tasks->is_array()) {
      for (const json::Value& t : tasks->as_array()) {
        // Local shells are tracked in the shells registry and ambient tasks are not shown as work,
        // so neither may become a task mark.
        if (!t.is_object() || event_is_local_bash(t) || event_is_ambient(t)) continue;
        if (auto id = act_text(t, "task_id")) collected.emplace(*id);
      }
    }
    const std::size_t count = c.tasks.with([&](IdMap<IdMap<TaskMark>>& m) -> std::size_t {
      auto [it, inserted] = m.try_emplace(std::string(agent));
      (void)inserted;
      IdMap<TaskMark>& marks = it->second;
      // The list is the full truth for marks that came from a list, but not for those known just
      // from a start record. With a listed and b merely started, a list holding c drops a and
      // leaves b and c.
      std::erase_if(marks, [&](const auto& kv) { return kv.second.listed && !collected.contains(kv.first); });
      for (const std::string& id : collected) marks.insert_or_assign(id, TaskMark{true, true});
      // The count is taken before the erase because marks refers into the entry that may be
      // removed.
      const std::size_t n = marks.size();
      if (marks.empty()) m.erase(it);
      return n;
    });
    applog::stamped(applog::Level::info, "corrald.tasks_live",
                    fmt::format("agent={} tasks={}", enginelog::value(agent), count));
  }

  // 2. Task marks from one task.
  if (const auto task_id = event_task_id(rec)) {
    // A later record about a shell may not say that it is one, so its id is also looked up among
    // the running shells. This relies on apply_event_activity updating shells before it calls
    // act_classify.
    const bool in_shells = c.shells.with([&](const IdMap<std::set<std::string>>& m) {
      auto it = m.find(agent);
      return it != m.end() && it->second.contains(std::string(*task_id));
    });
    const bool excluded = hidden || event_is_local_bash(rec) || in_shells;
    c.tasks.with([&](IdMap<IdMap<TaskMark>>& m) {
      auto [it, inserted] = m.try_emplace(std::string(agent));
      (void)inserted;
      IdMap<TaskMark>& marks = it->second;
      if (subtype_is("task_started") || subtype_is("task_updated")) {
        // Creates the mark if needed and leaves its listed flag as it was, so a task already known
        // from a list stays listed.
        if (!excluded) marks[std::string(*task_id)].started = true;
      } else if (subtype_is("task_notification")) {
        // Removal does not ask whether the task is excluded: a notification ends whatever mark has
        // that id, listed or not.
        auto mark = marks.find(*task_id);
        if (mark != marks.end()) marks.erase(mark);
      }
    });
  }

  // 3. Workflow runs.
  const std::optional<wire::muse::WorkflowItem> item = wire::muse::workflow_item(rec);
  if (item) {
    const bool new_run = c.workflows.with([&](IdMap<std::set<std::string>>& m) {
      if (item->completed) {
        auto it = m.find(agent);
        if (it != m.end()) {
          it->second.erase(item->run_id);
          if (it->second.empty()) m.erase(it);
        }
      }
      if (item->status == "inProgress") {
        auto [it, inserted] = m.try_emplace(std::string(agent));
        (void)inserted;
        // The second member is false for a run already known, so repeated inProgress records for
        // one run do not count as new.
        return it->second.insert(item->run_id).second;
      }
      return false;
    });
    // A new run returns at once, so the turn, mark and usage steps below do not run for this
    // record. The caller can still turn this busy into attention.
    if (new_run) return "busy";
  } else if (subtype_is("background_tasks_changed") && !act_in(c.turns, agent)) {
    // Outside a turn the task list prunes workflow runs that it does not name; during a turn it
    // leaves them alone. A missing list reads as empty here and so drops them all.
    const std::vector<std::string> listed = act_listed_task_ids(act_member(rec, "tasks"));
    c.workflows.with([&](IdMap<std::set<std::string>>& m) {
      auto it = m.find(agent);
      if (it == m.end()) return;
      std::erase_if(it->second,
                    [&](const std::string& id) { return std::find(listed.begin(), listed.end(), id) == listed.end(); });
      if (it->second.empty()) m.erase(it);
    });
  } else if (const auto task_id = act_text(rec, "task_id"); task_id && subtype) {
    if (*subtype == "task_started" && act_text_is(rec, "task_type", "local_workflow")) {
      const bool added = c.workflows.with([&](IdMap<std::set<std::string>>& m) {
        auto [it, inserted] = m.try_emplace(std::string(agent));
        (void)inserted;
        return it->second.emplace(*task_id).second;
      });
      if (added) return "busy";
    } else if (*subtype == "task_updated" || *subtype == "task_notification") {
      std::optional<std::string_view> status;
      // A status inside patch wins over the one on the record. If patch has a status that is not a
      // string, the result is no status, with no fall back to the outer one.
      if (const json::Value* patch = act_member(rec, "patch"); patch && act_member(*patch, "status")) {
        status = act_text(*patch, "status");
      } else {
        status = act_text(rec, "status");
      }
      bool remove = false;
      if (status) {
        // Any word other than these three ends the run, including one not known here: running
        // keeps it, while completed or failed removes it.
        remove = *status != "queued" && *status != "pending" && *status != "running";
      } else {
        // With no status, a notification is taken as the end of the run and an update is not.
        remove = *subtype == "task_notification";
      }
      if (remove) {
        c.workflows.with([&](IdMap<std::set<std::string>>& m) {
          auto it = m.find(agent);
          if (it == m.end()) return;
          it->second.erase(std::string(*task_id));
          if (it->second.empty()) m.erase(it);
        });
      }
    }
  }

  // 4. Turn in flight.
  const bool tool_result = event_is_tool_result(rec);
  const auto status_text = act_text(rec, "status");
  // An absent, null or empty status does not count, so such a record cannot put the agent into a
  // turn.
  const bool status_record = type_is("system") && subtype_is("status") && status_text && !status_text->empty();
  if (method_is("turn/completed")) {
    act_remove(c.turns, agent);
  } else if (method_is("turn/started")) {
    act_insert(c.turns, agent);
  } else if (type_is("result")) {
    act_remove(c.turns, agent);
  } else if ((type_is("user") && tool_result) || status_record || type_is("assistant") || type_is("stream_event")) {
    // A user record without a tool result is not in this list, so it neither starts a turn nor
    // implies busy.
    act_insert(c.turns, agent);
  }

  // 5. Task marks at the end of a turn.
  if (type_is("result")) {
    // An unlisted mark survives one result and goes at the next unless a start or update renews
    // it. Started at true: the first result sets it to false and keeps the mark, the second erases
    // it. Listed marks are left for the next task list or notification.
    c.tasks.with([&](IdMap<IdMap<TaskMark>>& m) {
      auto it = m.find(agent);
      if (it == m.end()) return;
      for (auto mark = it->second.begin(); mark != it->second.end();) {
        if (mark->second.listed) {
          ++mark;
        } else if (mark->second.started) {
          mark->second.started = false;
          ++mark;
        } else {
          mark = it->second.erase(mark);
        }
      }
      if (it->second.empty()) m.erase(it);
    });
  }

  // 6. Usage limit.
  const bool was_limited = act_in(c.usage_limited, agent);
  if (type_is("stream_event")) {
    act_remove(c.usage_limited, agent);
  } else if (type_is("vantory_auto_continue")) {
    if (act_text_is(rec, "state", "armed")) {
      act_insert(c.auto_continue, agent);
      if (act_insert(c.usage_limited, agent)) {
        applog::stamped(applog::Level::info, "corrald.usage_limited",
                        fmt::format("agent={} via=auto_continue", enginelog::value(agent)));
      }
    } else if (act_remove(c.auto_continue, agent) && !act_member(rec, "sent")) {
      // The limit is lifted when auto-continue was armed and is now off, unless the record has a
      // sent member, whatever its value. In that case the limit stays until a later record clears
      // it.
      act_remove(c.usage_limited, agent);
    }
  } else if (type_is("assistant")) {
    if (act_text_is(rec, "error", "rate_limit")) {
      if (act_insert(c.usage_limited, agent)) {
        applog::stamped(applog::Level::info, "corrald.usage_limited", fmt::format("agent={}", enginelog::value(agent)));
      }
    } else {
      // An assistant record without the rate_limit error shows the agent is answering again, so
      // the limit ends.
      act_remove(c.usage_limited, agent);
    }
  }

  // 7. The word.
  auto settle = [&](std::string_view w) -> std::string_view {
    // Fits a word to the registries as the steps above left them: an open prompt wins, then a
    // usage limit, then running work, which turns done into busy. For example, a result from a
    // limited agent gives limited, and a result with a task still marked gives busy.
    if (w != "attention" && act_in(c.usage_limited, agent)) return "limited";
    if (w == "attention") return "attention";
    if (w == "done" && (c.task_running(agent) || c.workflow_running(agent))) return "busy";
    return w;
  };
  if (type_is("vantory_auto_continue")) {
    if (act_in(c.auto_continue, agent)) return "limited";
    // Done is given when this record lifted the limit, so an unarmed record for an agent that was
    // not limited changes no word.
    if (was_limited && !act_in(c.usage_limited, agent)) return "done";
    return std::nullopt;
  }
  if (method_is("turn/completed")) return settle("done");
  if (method_is("turn/started")) return settle("busy");
  if (type_is("user") && tool_result) return settle("busy");
  if (type_is("result")) return settle("done");
  // A hidden task's start does not mean busy. It falls through to the general system case below,
  // where it can at most give done.
  if (type_is("system") && (subtype_is("task_started") || subtype_is("task_updated")) && !hidden) {
    return settle("busy");
  }
  if (status_record) return settle("busy");
  if (type_is("assistant") || type_is("stream_event")) return settle("busy");
  if (type_is("control_request")) return settle("attention");
  if ((item && item->completed) || type_is("system")) {
    // A system record or a completed workflow item may be the one that ends the last work, so done
    // is given once no task, turn or workflow is left and the shown word is still busy.
    if (!c.task_running(agent) && !act_in(c.turns, agent) && !c.workflow_running(agent) &&
        c.agent_status_word(agent) == std::optional<std::string_view>("busy")) {
      return "done";
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

EventActivity CorraldClient::apply_event_activity(std::string_view agent, const json::Value& rec) {
  touch_output(agent);
  // Taken before any registry moves, so it can be compared with the state after this record to see
  // whether the background changed.
  const BackgroundState before = background_snapshot(agent);
  const auto type = act_text(rec, "type");
  const auto subtype = act_text(rec, "subtype");
  auto type_is = [&](std::string_view w) { return type && *type == w; };
  auto subtype_is = [&](std::string_view w) { return subtype && *subtype == w; };

  // Shells the turn waits for.
  if (type_is("system")) {
    awaited_shells.with([&](IdMap<AwaitedShells>& m) {
      auto it = m.find(agent);
      // Entries are made by assistant records with shell tool uses, so with none there is nothing
      // a system record could match or clear.
      if (it == m.end()) return;
      AwaitedShells& a = it->second;
      if (subtype_is("task_notification")) {
        if (auto id = act_text(rec, "task_id")) a.awaited.erase(std::string(*id));
      } else if (subtype_is("background_tasks_changed")) {
        const json::Value* tasks = act_member(rec, "tasks");
        if (!tasks || !tasks->is_array()) return;  // changes nothing, not even the clean-up
        const std::vector<std::string> listed = act_listed_task_ids(tasks);
        std::erase_if(a.awaited, [&](const std::string& id) {
          return std::find(listed.begin(), listed.end(), id) == listed.end();
        });
      } else if (subtype_is("task_started")) {
        auto use_id = act_text(rec, "tool_use_id");
        auto task_id = act_text(rec, "task_id");
        if (use_id && task_id) {
          // A started task is tied to the turn by the id of the tool use that launched it. If use
          // u1 is recent and a start names u1 with task t1, t1 becomes awaited; a start with an
          // unknown use id adds nothing.
          auto use = std::find_if(a.recent.begin(), a.recent.end(),
                                  [&](const AwaitedToolUse& u) { return u.id == *use_id; });
          if (use != a.recent.end()) {
            a.awaited.emplace(*task_id);
            // The tasks the use itself refers to are awaited too. They must be copied before the
            // erase below, which invalidates use.
            for (const std::string& ref : use->task_ids) a.awaited.insert(ref);
            a.recent.erase(use);
          }
        }
      }
      if (a.recent.empty() && a.awaited.empty()) m.erase(it);
    });
  }
  if (type_is("assistant")) {
    const json::Value* message = act_member(rec, "message");
    const json::Value* content = message ? act_member(*message, "content") : nullptr;
    if (content && content->is_array()) {
      std::vector<AwaitedToolUse> uses = act_collect_tool_uses(content->as_array());
      if (!uses.empty()) {
        awaited_shells.with([&](IdMap<AwaitedShells>& m) {
          AwaitedShells& a = m[std::string(agent)];
          for (AwaitedToolUse& u : uses) {
            const bool known = std::any_of(a.recent.begin(), a.recent.end(),
                                           [&](const AwaitedToolUse& r) { return r.id == u.id; });
            // New uses go to the back and the loop below drops the oldest from the front. A start
            // record whose use has already been dropped no longer makes its shell awaited.
            if (!known) a.recent.push_back(std::move(u));
          }
          while (a.recent.size() > kMaxAwaitedToolUses) a.recent.pop_front();
        });
      }
    }
  }

  // Background shells.
  if (type_is("system")) {
    const auto task_id = event_task_id(rec);
    if (subtype_is("task_notification") && task_id) {
      shells.with([&](IdMap<std::set<std::string>>& m) {
        auto it = m.find(agent);
        if (it == m.end()) return;
        it->second.erase(std::string(*task_id));
        if (it->second.empty()) m.erase(it);
      });
    } else if (subtype_is("background_tasks_changed")) {
      std::set<std::string> ids;
      if (const json::Value* tasks = act_member(rec, "tasks"); tasks && tasks->is_array()) {
        for (const json::Value& t : tasks->as_array()) {
          if (!event_is_local_bash(t) || event_is_ambient(t)) continue;
          if (auto id = act_text(t, "task_id")) ids.emplace(*id);
        }
      }
      // The list replaces the agent's whole set of shells, so a shell it does not name is gone. A
      // missing or malformed list passes an empty set.
      set_shells(agent, std::move(ids));
    } else if (subtype_is("task_started") && event_is_local_bash(rec) && !event_is_ambient(rec) && task_id) {
      shells.with([&](IdMap<std::set<std::string>>& m) { m[std::string(agent)].emplace(*task_id); });
    }
  }
  // The shells and awaited updates must both be finished by here, since the snapshot combines the
  // two.
  const BackgroundState after = background_snapshot(agent);

  // Open permission prompts.
  if (auto request_id = wire::claude::sniff_pending_control_request_id(rec)) {
    // A prompt may come without a tool use id. It is still kept, but then a tool result cannot
    // close it, just a cancel or the end of the turn.
    std::optional<std::string> use_id;
    if (const json::Value* request = act_member(rec, "request")) {
      if (auto u = act_text(*request, "tool_use_id")) use_id = std::string(*u);
    }
    control_requests.with([&](IdMap<std::vector<PendingControl>>& m) {
      std::vector<PendingControl>& list = m[std::string(agent)];
      const bool known = std::any_of(list.begin(), list.end(),
                                     [&](const PendingControl& p) { return p.request_id == *request_id; });
      // A request seen twice keeps its first entry, so one cancel or answer is enough to close it.
      if (!known) list.push_back(PendingControl{std::string(*request_id), std::move(use_id)});
    });
  } else if (rec.is_object()) {
    auto drop = [&](auto&& pred) {
      control_requests.with([&](IdMap<std::vector<PendingControl>>& m) {
        auto it = m.find(agent);
        if (it == m.end()) return;
        std::erase_if(it->second, pred);
        if (it->second.empty()) m.erase(it);
      });
    };
    if (type_is("result")) {
      // The end of a turn drops all open prompts of the agent, and it must happen before the word
      // is chosen below or a stale prompt could still count.
      clear_control_requests(agent);
    } else if (type_is("control_cancel_request")) {
      if (auto id = act_text(rec, "request_id")) drop([&](const PendingControl& p) { return p.request_id == *id; });
    } else if (type_is("user")) {
      const json::Value* message = act_member(rec, "message");
      const json::Value* content = message ? act_member(*message, "content") : nullptr;
      if (content && content->is_array()) {
        // These views point into rec, which outlives the drop below, so no copies are needed.
        const std::vector<std::string_view> answered = tool_result_ids(content->as_array());
        if (!answered.empty()) {
          drop([&](const PendingControl& p) {
            return p.tool_use_id &&
                   std::find(answered.begin(), answered.end(), std::string_view(*p.tool_use_id)) != answered.end();
          });
        }
      }
    }
  }

  EventActivity out;
  // Classifying comes last because it reads the shells updated above to keep shell ids out of the
  // task marks.
  out.word = act_classify(*this, agent, rec);
  // An open prompt outranks limited and busy, also for the words act_classify returns without
  // going through settle. Done and no word pass through unchanged.
  if (out.word && (*out.word == "limited" || *out.word == "busy") && awaiting_control_response(agent)) {
    out.word = "attention";
  }
  // Background is set just on a change, so a second shell starting beside a running one, with
  // awaited the same, reports nothing.
  if (before != after) out.background = after;
  return out;
}

}  // namespace corrald_client
