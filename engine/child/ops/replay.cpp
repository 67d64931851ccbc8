/*
 * Reads the child's guarded slots and returns counts, shared record pointers or stamped copies, so
 * callers hold no lock while they use a result. Kept records are never modified: a time stamp goes
 * onto a copy. take_own_echo() is the counterpart of user_message(), which fills the senders map
 * it consumes.
 */
#include "engine/child/ops/replay.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "engine/child/auto_continue.hpp"
#include "engine/child/claude.hpp"
#include "engine/child/codex/thread.hpp"
#include "engine/child/muse/session.hpp"
#include "engine/child/muse/status.hpp"

namespace child {

std::size_t open_task_count(const ChildState& child) {
  // Copied and released before the tasks slot is locked, so the two locks are never held together.
  const TaskSets shells = child.task_sets->copy();
  return child.tasks->with([&](const std::set<std::string>& open) {
    if (shells.live.empty()) return open.size();
    std::size_t count = 0;
    for (const std::string& id : open) {
      // With open {a, b, c}, live {a, b} and subagent {b}, only a is left out and the count is 2.
      if (!shells.live.contains(id) || shells.subagent.contains(id)) ++count;
    }
    return count;
  });
}

std::optional<json::Value> auto_continue_record(const ChildHandle& child) {
  if (has_driver(child.driver)) return std::nullopt;
  return auto_continue_status(child);
}

std::optional<json::Value> muse_workflow_record(const ChildHandle& child) {
  const auto* muse = std::get_if<Muse>(&child.driver);
  if (muse == nullptr || !muse->session) return std::nullopt;
  return muse->session->state.with([](const MuseState& state) -> std::optional<json::Value> {
    if (!state.workflow) return std::nullopt;
    // The stamp is the time the run was first seen, not the time of this message, so later updates
    // do not move it.
    return stamp_observed_at(state.workflow->message, state.workflow->first_seen_ms);
  });
}

RecordPtr last_user_echo(const ChildState& child, std::string_view label) {
  return child.last_user->with([&](const std::optional<LastUser>& last) -> RecordPtr {
    if (!last || !last->record) return nullptr;
    // An unknown sender matches no label, so the record then goes to every connection.
    if (last->sender && *last->sender == label) return nullptr;
    return last->record;
  });
}

bool take_own_echo(const ChildState& child, std::string_view label, const json::Value& record) {
  const std::optional<std::string_view> uuid = wire::claude::replay_uuid(record);
  if (!uuid) return false;
  // Lookup, label test and erase share one lock, so two callers cannot both take the same echo.
  return child.senders->with([&](std::map<std::string, std::string>& senders) {
    const auto it = senders.find(std::string(*uuid));
    if (it == senders.end() || it->second != label) return false;
    senders.erase(it);
    return true;
  });
}

std::vector<RecordPtr> task_records(const ChildState& child) {
  return child.task_records->with([](const TaskRecords& records) { return server::task_records_list(records); });
}

std::vector<RecordPtr> driver_status_frames(const Driver& driver) {
  std::vector<RecordPtr> frames;
  if (const auto* muse = std::get_if<Muse>(&driver)) {
    if (!muse->session) return frames;
    muse->session->status.with([&](const MuseStatus& slots) {
      // These slots hold values, so each is copied into a record of its own; the Codex slots below
      // already hold shared pointers.
      for (const std::optional<json::Value>* slot : {&slots.usage, &slots.token_usage, &slots.context_usage}) {
        if (*slot) frames.push_back(std::make_shared<const json::Value>(**slot));
      }
    });
    return frames;
  }
  const auto* codex = std::get_if<Codex>(&driver);
  if (codex == nullptr || !codex->thread) return frames;
  codex->thread->status_frames.with([&](const CodexStatusFrames& slots) {
    for (const RecordPtr& slot : {slots.rate_limits, slots.token_usage}) {
      if (slot) frames.push_back(slot);
    }
  });
  return frames;
}

}  // namespace child

namespace server {

std::vector<child::RecordPtr> task_records_list(const child::TaskRecords& records) {
  std::vector<child::RecordPtr> list;
  // An upper bound, as tasks without a record are skipped.
  list.reserve(records.by_id.size() + (records.latest_list ? 1 : 0));
  if (records.latest_list) list.push_back(records.latest_list);
  for (const auto& [id, task] : records.by_id) {
    if (!task.record) continue;
    if (!task.record->is_object()) {
      list.push_back(task.record);
      continue;
    }
    // Others may share the kept record, so the stamp is written to a copy.
    auto stamped = std::make_shared<json::Value>(*task.record);
    stamped->get_object()["vantory_observed_at_ms"] = task.recorded_ms;
    list.push_back(std::move(stamped));
  }
  return list;
}

}  // namespace server
