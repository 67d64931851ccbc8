/*
 * Turns a store document into a version-1 workspace in three passes: projects, then threads, then
 * tasks. The project pass collects open projects and records the position of each by id; the other
 * two passes look their project up there, so it has to run first. What finds no place is listed as
 * lost, except a task, which falls back to the top-level list. One comparison does all the
 * sorting, and because JSON objects keep insertion order, the order of the emplace calls is the
 * order of members in the result. Views and pointers into the document are used throughout, so it
 * must stay unchanged while the export runs.
 */
#include "engine/migrate/export.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace store::exporting {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Converts between the two view types without copying; the result lives only as long as the text
// it points to.
boost::json::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }
std::string_view sv(const json::String& s) { return {s.data(), s.size()}; }

// What an item is sorted by: its position in its version-1 list (threads and
// tasks only), its order key, its id.
struct SortItem {
  // Points into the document, like the key below, so that sorting copies no text.
  std::string_view id;
  std::optional<std::uint64_t> v1_index;
  // Null when the order map has no key for the id.
  const std::string* key = nullptr;
};

// Each rule decides only where the two items differ and otherwise hands on to the next: index,
// then key, then id. With indexes 0, 2 and none the items come in that order whatever their keys
// are. As ids are unique within a map, no tie remains and the unstable std::sort still gives one
// fixed result.
bool sorts_before(const SortItem& a, const SortItem& b) {
  // Must come before the values are compared: an item with an index precedes one without, and past
  // this line both have one or neither has.
  if (a.v1_index.has_value() != b.v1_index.has_value()) return a.v1_index.has_value();
  if (a.v1_index && *a.v1_index != *b.v1_index) return *a.v1_index < *b.v1_index;
  // The same for keys: a present key goes first, and the next line then dereferences either both
  // or none.
  if ((a.key != nullptr) != (b.key != nullptr)) return a.key != nullptr;
  if (a.key != nullptr && *a.key != *b.key) return *a.key < *b.key;
  return a.id < b.id;
}

// The pointer refers into the map, which must outlive the sort.
const std::string* key_of(const Map<std::string>& order, std::string_view id) {
  const auto found = order.find(id);
  return found == order.end() ? nullptr : &found->second;
}

// A usable "v1Index": a JSON integer in 0 .. 2^64-1 (never a fraction or exponent form).
std::optional<std::uint64_t> usable_index(const Value* v) {
  if (v == nullptr) return std::nullopt;
  // The parser holds a number that fits as int64 and uses uint64 only above that range, so both
  // kinds are asked for. 2 arrives as int64, 18446744073709551615 as uint64, and 1.5 as a double,
  // which gives none.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// Takes the items by value to sort them in place. The returned ids are views into the original
// text, not into the items, so they stay valid.
std::vector<std::string_view> sorted_ids(std::vector<SortItem> items) {
  std::sort(items.begin(), items.end(), sorts_before);
  std::vector<std::string_view> out;
  out.reserve(items.size());
  for (const SortItem& item : items) out.push_back(item.id);
  return out;
}

// Null when there is no such member, as distinct from a member that holds a JSON null.
const Value* extra_member(const Extra& extra, std::string_view key) { return extra.if_contains(bsv(key)); }

// The agent object of a thread: its record, then the id, the owner's host and
// the version-1 "order" where the record lacks them.
Object agent_object(std::string_view id, const ThreadEntry& thread) {
  // Works on a copy; the document is only read.
  Object agent = thread.record;
  // An id in the record wins, even when it differs from the key under which the thread is stored.
  if (!agent.contains("id")) agent.emplace("id", bsv(id));
  // For a thread in the state "owned" the host is not written, even when the owner names one.
  if (thread.owner.state != "owned" && thread.owner.host_id) {
    const Value* host = agent.if_contains("hostId");
    // A hostId that is no string counts as missing and is replaced: 7 becomes "h1", while "mine"
    // stays.
    if (host == nullptr || !host->is_string()) agent.insert_or_assign("hostId", bsv(*thread.owner.host_id));
  }
  if (const Value* order = extra_member(thread.extra, "v1Order")) agent.insert_or_assign("order", *order);
  return agent;
}

// The project a task belongs to: its preserved "v1Project" when present (a
// string, else none), otherwise its string field "projectId".
std::optional<std::string_view> task_project(const Entry& task) {
  // Once "v1Project" exists it decides alone. A null or a number there means no project, and
  // "projectId" is not consulted, so such a task ends up in the top-level list.
  if (const Value* v1 = extra_member(task.extra, "v1Project")) {
    if (v1->is_string()) return sv(v1->get_string());
    return std::nullopt;
  }
  const auto field = task.fields.find("projectId");
  if (field != task.fields.end() && field->second.value.is_string()) return sv(field->second.value.get_string());
  return std::nullopt;
}

Array entry_objects(const Map<Entry>& list, const Map<std::string>& order) {
  Array out;
  const auto live = live_entries(list, order);
  out.reserve(live.size());
  for (const auto& [id, entry] : live) out.emplace_back(entry_object(id, entry->fields));
  return out;
}

// A project being exported, with its agents and tasks gathered apart until
// the object is assembled.
struct OpenProject {
  Object head;  // "id", "name", "path"
  Object tail;  // the other fields, then "tasks" is placed before "identity" and "extra" members
  // This and the next pointer refer into the document; null means that the project has no such
  // member.
  const Value* identity = nullptr;
  const Value* extra = nullptr;
  Array agents;
  Array tasks;
};

// Consumes the project: its head, lists and tail values are moved out, so it must not be used
// afterwards.
Object assemble(OpenProject& p) {
  Object out = std::move(p.head);
  out.reserve(out.size() + p.tail.size() + 4 + (p.extra != nullptr && p.extra->is_object() ? p.extra->get_object().size() : 0));
  out.emplace("agents", std::move(p.agents));
  for (auto& m : p.tail) out.emplace(m.key(), std::move(m.value()));
  out.emplace("tasks", std::move(p.tasks));
  // Replaces rather than adds, because a project field named "identity" may already have come in
  // with the tail. The one from the binding wins.
  if (p.identity != nullptr) out.insert_or_assign("identity", *p.identity);
  if (p.extra != nullptr && p.extra->is_object()) {
    for (const auto& m : p.extra->get_object()) {
      // Runs last, so a member of "extra" can fill a gap but not change what is there. An "id"
      // inside it is dropped, an unknown "flavor" is added.
      if (!out.contains(m.key())) out.emplace(m.key(), m.value());
    }
  }
  return out;
}

}  // namespace

std::vector<std::string_view> ordered(std::vector<std::string_view> ids, const Map<std::string>& order) {
  std::vector<SortItem> items;
  items.reserve(ids.size());
  // No index for any item, so key and id alone decide.
  for (std::string_view id : ids) items.push_back(SortItem{id, std::nullopt, key_of(order, id)});
  return sorted_ids(std::move(items));
}

std::vector<std::string_view> in_v1_order(std::vector<std::string_view> ids, const Map<std::string>& order,
                                          const V1IndexOf& v1_index) {
  std::vector<SortItem> items;
  items.reserve(ids.size());
  // The index is fetched and judged once per id here, not again in each comparison.
  for (std::string_view id : ids) items.push_back(SortItem{id, usable_index(v1_index(id)), key_of(order, id)});
  return sorted_ids(std::move(items));
}

std::vector<std::pair<std::string_view, const Entry*>> live_entries(const Map<Entry>& list,
                                                                    const Map<std::string>& order) {
  std::vector<std::string_view> ids;
  ids.reserve(list.size());
  for (const auto& [id, entry] : list) {
    if (!entry.deleted) ids.push_back(id);
  }
  std::vector<std::pair<std::string_view, const Entry*>> out;
  out.reserve(ids.size());
  // The lookup cannot fail, since the ids were taken from this list just above.
  for (std::string_view id : ordered(std::move(ids), order)) out.emplace_back(id, &list.find(id)->second);
  return out;
}

Object entry_object(std::string_view id, const Map<Stamped>& fields) {
  Object out;
  out.reserve(fields.size() + 1);
  // Goes in first, and emplace does not overwrite, so a field named "id" cannot displace the real
  // one.
  out.emplace("id", bsv(id));
  for (const auto& [name, field] : fields) out.emplace(bsv(name), field.value);
  return out;
}

Exported export_v1(const StoreDoc& doc) {
  const catalog::Catalog& cat = doc.catalog;
  Exported result;

  // Projects with a binding of this engine that names a path.
  std::vector<std::string_view> live_projects;
  live_projects.reserve(cat.projects.size());
  for (const auto& [id, project] : cat.projects) {
    // A deleted project is skipped here and therefore not reported as lost. Its threads are,
    // because they no longer find it.
    if (!project.deleted) live_projects.push_back(id);
  }
  std::vector<OpenProject> projects;
  // Holds positions, not pointers, because the vector may move its elements as it grows.
  Map<std::size_t> exported;  // project id -> position in `projects`
  for (std::string_view id : ordered(std::move(live_projects), cat.order.projects)) {
    const ProjectEntry& project = cat.projects.find(id)->second;
    const auto binding = project.bindings.find(doc.engine_id);
    const Value* path = nullptr;
    // A binding that is no object leaves the path null, with the same outcome as no binding for
    // this engine.
    if (binding != project.bindings.end() && binding->second.value.is_object()) {
      path = binding->second.value.get_object().if_contains("path");
    }
    // Tests for the member, not its value: a path of JSON null is present and the project is
    // exported with it.
    if (path == nullptr) {
      result.lost.push_back("project:" + std::string(id));
      continue;
    }
    OpenProject open;
    open.head.emplace("id", bsv(id));
    if (const auto name = project.fields.find("name"); name != project.fields.end()) {
      open.head.emplace("name", name->second.value);
    }
    open.head.emplace("path", *path);
    for (const auto& [field, stamped] : project.fields) {
      // "tasks" and "agents" name the project's lists; a field of that name cannot take their place.
      if (field == "name" || field == "gitIdentity" || field == "extra" || field == "id" || field == "path" ||
          field == "agents" || field == "tasks") {
        continue;
      }
      open.tail.emplace(bsv(field), stamped.value);
    }
    // The binding is known to be an object here, since the path was found in it.
    open.identity = binding->second.value.get_object().if_contains("identity");
    if (const auto extra = project.fields.find("extra"); extra != project.fields.end()) {
      open.extra = &extra->second.value;
    }
    // Has to precede the push_back: the size before it is the position the project is about to
    // take, 0 for the first.
    exported.emplace(std::string(id), projects.size());
    projects.push_back(std::move(open));
  }

  // Threads, into their project's agents.
  std::vector<std::string_view> thread_ids;
  thread_ids.reserve(doc.threads.size());
  for (const auto& [id, thread] : doc.threads) thread_ids.push_back(id);
  const auto thread_index = [&](std::string_view id) {
    return extra_member(doc.threads.find(id)->second.extra, "v1Index");
  };
  // One sort over the threads of all projects is enough: appending in that order leaves each
  // project's agents sorted among themselves.
  for (std::string_view id : in_v1_order(std::move(thread_ids), cat.order.threads, thread_index)) {
    const ThreadEntry& thread = doc.threads.find(id)->second;
    const auto project = exported.find(thread.project_id);
    if (project == exported.end()) {
      result.lost.push_back("thread:" + std::string(id));
      continue;
    }
    projects[project->second].agents.emplace_back(agent_object(id, thread));
  }

  // Tasks, into their project's tasks or the top-level list.
  std::vector<std::string_view> task_ids;
  task_ids.reserve(cat.tasks.size());
  for (const auto& [id, task] : cat.tasks) {
    if (!task.deleted) task_ids.push_back(id);
  }
  const auto task_index = [&](std::string_view id) { return extra_member(cat.tasks.find(id)->second.extra, "v1Index"); };
  Array top_tasks;
  for (std::string_view id : in_v1_order(std::move(task_ids), cat.order.tasks, task_index)) {
    const Entry& task = cat.tasks.find(id)->second;
    Object object = entry_object(id, task.fields);
    const auto project_id = task_project(task);
    // No project and an unknown or unexported one are treated alike; both give end() and lead to
    // the top-level list.
    const auto project = project_id ? exported.find(*project_id) : exported.end();
    if (project != exported.end()) {
      projects[project->second].tasks.emplace_back(std::move(object));
    } else {
      top_tasks.emplace_back(std::move(object));
    }
  }

  Object& out = result.workspace;
  out.emplace("schemaVersion", 1);
  Array project_array;
  project_array.reserve(projects.size());
  // Empties the open projects, so this comes after threads and tasks have been placed.
  for (OpenProject& p : projects) project_array.emplace_back(assemble(p));
  out.emplace("projects", std::move(project_array));
  out.emplace("tasks", std::move(top_tasks));
  out.emplace("hosts", entry_objects(cat.hosts, cat.order.hosts));
  // Without fields the member is left out altogether, unlike hosts and browser profiles, which
  // give an empty array.
  if (!cat.settings.fields.empty()) {
    Object settings;
    settings.reserve(cat.settings.fields.size());
    for (const auto& [name, field] : cat.settings.fields) settings.emplace(bsv(name), field.value);
    out.emplace("settings", std::move(settings));
  }
  out.emplace("browserProfiles", entry_objects(cat.browser_profiles, cat.order.browser_profiles));
  // Comes last so that contains() sees the members written above: a "hosts" in here is ignored,
  // while "defaults" is added. The members sit one level down, under "value".
  if (const Value* extra = cat.extra.if_contains("workspaceExtra"); extra != nullptr && extra->is_object()) {
    if (const Value* value = extra->get_object().if_contains("value"); value != nullptr && value->is_object()) {
      for (const auto& m : value->get_object()) {
        if (!m.value().is_null() && !out.contains(m.key())) out.emplace(m.key(), m.value());
      }
    }
  }
  return result;
}

}  // namespace store::exporting
