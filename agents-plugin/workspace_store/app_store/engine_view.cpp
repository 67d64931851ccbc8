/*
 * Exports a store snapshot to JSON, edits that JSON in place, and turns it into workspace records
 * by serializing it and decoding the text again. Tasks from the top-level list and from the
 * projects' own lists go into one pool, which is sorted once and then dealt back by "projectId",
 * so every project list inherits the pool's order. Sorting goes through entry_id and key_order,
 * which need no state beyond the order map passed in. Failures come back as strings.
 */
#include "agents-plugin/workspace_store/app_store/engine_view.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>

#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/migrate/export.hpp"
#include "engine/store_core/thread_key.hpp"

namespace store::engine_backend {

namespace {

// Moves the entries out, sorts them and moves them back. With keys t1="b" and t2="a", the list t1,
// t3, t2 becomes t2, t1, t3: t3 has no key and goes last. Entries that compare equal, such as two
// without an id, keep their relative order.
void ev_sort_by_key(json::Array& items, const Map<std::string>& order) {
  std::vector<json::Value> moved;
  moved.reserve(items.size());
  for (auto& v : items) moved.push_back(std::move(v));
  std::stable_sort(moved.begin(), moved.end(), [&order](const json::Value& a, const json::Value& b) {
    return key_order(order, entry_id(a), entry_id(b)) < 0;
  });
  items.clear();
  for (auto& v : moved) items.push_back(std::move(v));
}

void ev_drop_nulls_each(json::Value* list) {
  if (list == nullptr || !list->is_array()) return;
  for (auto& v : list->get_array()) drop_nulls(v);
}

}  // namespace

std::string_view entry_id(const json::Value& entry) {
  if (!entry.is_object()) return {};
  const json::Value* id = entry.get_object().if_contains("id");
  if (id == nullptr || !id->is_string()) return {};
  const auto& s = id->get_string();
  return {s.data(), s.size()};
}

int key_order(const Map<std::string>& order, std::string_view a, std::string_view b) {
  const auto ka = order.find(a);
  const auto kb = order.find(b);
  const bool ha = ka != order.end();
  const bool hb = kb != order.end();
  if (ha != hb) return ha ? -1 : 1;
  if (ha) {
    const int c = ka->second.compare(kb->second);
    if (c != 0) return c;
  }
  return a.compare(b);
}

// Looks only at the object's own members; nulls nested deeper stay. Survivors are moved into a new
// object, so pointers to members taken before the call are no longer valid afterwards.
void drop_nulls(json::Value& value) {
  if (!value.is_object()) return;
  json::Object& obj = value.get_object();
  bool any = false;
  for (const auto& m : obj)
    if (m.value().is_null()) any = true;
  if (!any) return;
  json::Object kept;
  kept.reserve(obj.size());
  for (auto& m : obj)
    if (!m.value().is_null()) kept.emplace(m.key(), std::move(m.value()));
  obj = std::move(kept);
}

std::expected<View, std::string> view_of(std::expected<StoreDoc, std::string> snapshot) {
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  View view{std::move(*snapshot), {}};
  // A reference into view.doc, so view has to stay in place until the last sort is done.
  const auto& order = view.doc.catalog.order;
  json::Object out = exporting::export_v1(view.doc).workspace;

  json::Array pool;
  if (json::Value* tasks = out.if_contains("tasks"); tasks != nullptr && tasks->is_array())
    pool = std::move(tasks->get_array());

  std::vector<std::string> project_ids;
  json::Value* projects = out.if_contains("projects");
  if (projects != nullptr && projects->is_array()) {
    for (json::Value& project : projects->get_array()) {
      drop_nulls(project);
      // Pushed for non-objects too (as ""), which keeps project_ids index for index with the
      // projects array; the lookup of a task's project depends on that.
      project_ids.emplace_back(entry_id(project));
      if (!project.is_object()) continue;
      json::Object& p = project.get_object();
      if (json::Value* tasks = p.if_contains("tasks"); tasks != nullptr && tasks->is_array()) {
        for (auto& t : tasks->get_array()) pool.push_back(std::move(t));
        tasks->get_array().clear();
      }
      json::Value* agents = p.if_contains("agents");
      if (agents == nullptr || !agents->is_array()) continue;
      ev_sort_by_key(agents->get_array(), order.threads);
      for (json::Value& agent : agents->get_array()) {
        if (!agent.is_object()) continue;
        const auto key = order.threads.find(entry_id(agent));
        if (key == order.threads.end()) continue;
        const auto decoded = order::decode_thread_key(key->second);
        if (!decoded) continue;
        // A key that carries no order writes an explicit null. It survives to the decoder because
        // drop_nulls ran earlier and only on the project's own members.
        if (decoded->carries_order)
          agent.get_object().insert_or_assign("order", decoded->order);
        else
          agent.get_object().insert_or_assign("order", nullptr);
      }
    }
  }

  for (auto& t : pool) drop_nulls(t);
  ev_sort_by_key(pool, order.tasks);
  json::Array remaining;
  for (json::Value& task : pool) {
    // Views the string inside the task, so the lookup must finish before the task is moved.
    std::string_view project_id;
    bool has_project = false;
    if (task.is_object()) {
      if (const json::Value* pid = task.get_object().if_contains("projectId"); pid != nullptr && pid->is_string()) {
        project_id = {pid->get_string().data(), pid->get_string().size()};
        has_project = true;
      }
    }
    // The first project with a matching id wins. A task without a string "projectId", or with one
    // that names no project, stays in the top-level list.
    const auto at = has_project ? std::find(project_ids.begin(), project_ids.end(), project_id) : project_ids.end();
    if (at == project_ids.end()) {
      remaining.push_back(std::move(task));
      continue;
    }
    json::Value& project = projects->get_array()[static_cast<std::size_t>(at - project_ids.begin())];
    if (!project.is_object()) continue;
    json::Value* tasks = project.get_object().if_contains("tasks");
    if (tasks == nullptr || !tasks->is_array()) continue;  // no tasks list: dropped from the view
    tasks->get_array().push_back(std::move(task));
  }
  out.insert_or_assign("tasks", std::move(remaining));

  ev_drop_nulls_each(out.if_contains("hosts"));
  ev_drop_nulls_each(out.if_contains("browserProfiles"));
  if (json::Value* settings = out.if_contains("settings")) drop_nulls(*settings);

  std::string text;
  try {
    text = boost::json::serialize(out);
  } catch (...) {
    return std::unexpected(std::string("viewUnserializable"));
  }
  auto decoded = workspace_codec::decode(text);
  if (!decoded) return std::unexpected("viewUndecodable err=" + decoded.error().to_string());
  view.workspace = std::move(*decoded);
  for (auto& project : view.workspace.projects) {
    std::error_code ec;
    const auto st = std::filesystem::status(project.path, ec);
    // A status call that fails for whatever reason counts as not available.
    project.available = !ec && std::filesystem::exists(st);
  }
  return view;
}

}  // namespace store::engine_backend
