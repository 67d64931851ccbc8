// The catalog's edits. Every check comes before the clock's tick, so that a
// refused edit leaves both the catalog and the clock as they were.
#include <cstddef>
#include <string>
#include <utility>

#include "engine/store_core/doc.hpp"
#include "kit/uuid.hpp"

namespace store::catalog {
namespace {

constexpr Refusal kUnknownKind = "unknownKind";
constexpr Refusal kEmptyField = "emptyField";
constexpr Refusal kEmptyId = "emptyId";
constexpr Refusal kNotDeletable = "notDeletable";
constexpr Refusal kBadEngineId = "badEngineId";
constexpr Refusal kUnknownProject = "unknownProject";
constexpr Refusal kUnknownList = "unknownList";
constexpr Refusal kEmptyKey = "emptyKey";

// The key in Catalog::extra that holds the workspace fields. They have no typed member, so reading
// and writing them goes through raw JSON.
constexpr std::string_view kWorkspaceExtra = "workspaceExtra";

// The entry maps that share the plain Entry shape, by kind; null for any other kind.
Map<Entry>* entry_map(Catalog& c, std::string_view kind) {
  if (kind == "tasks") return &c.tasks;
  if (kind == "hosts") return &c.hosts;
  if (kind == "browserProfiles") return &c.browser_profiles;
  return nullptr;
}

// Accepts "projects" and "threads", which entry_map does not, because all five lists share one
// shape: id to order key. Names match exactly, so "Threads" gives null.
Map<std::string>* order_list(Order& o, std::string_view list) {
  if (list == "projects") return &o.projects;
  if (list == "threads") return &o.threads;
  if (list == "tasks") return &o.tasks;
  if (list == "hosts") return &o.hosts;
  if (list == "browserProfiles") return &o.browser_profiles;
  return nullptr;
}

// Finds the entry, creating an empty one when there is none.
template <class T>
T& entry_at(Map<T>& map, std::string_view id) {
  auto it = map.find(id);
  if (it == map.end()) it = map.emplace(std::string(id), T{}).first;
  return it->second;
}

// A stamped value replaces any earlier one whole, its other keys included.
void put_stamped(Map<Stamped>& fields, std::string_view name, json::Value value, std::string stamp) {
  entry_at(fields, name) = Stamped{std::move(value), std::move(stamp), {}};
}

// Rewrites "workspaceExtra" as {"value": <fields>, "hlc": <stamp>}. Removing a
// field uses Boost.JSON's erase, which moves the last member into the removed
// one's place; stored files written so far have that order, so it is kept.
void set_workspace_field(Extra& extra, std::string_view field, json::Value value, std::string stamp) {
  json::Object inner;
  // A former value that is not an object, or has no object under "value", counts as having no
  // fields: `inner` stays empty and the edit goes on instead of being refused.
  if (const json::Value* former = extra.if_contains(kWorkspaceExtra)) {
    if (const json::Object* wrapper = former->if_object()) {
      if (const json::Value* v = wrapper->if_contains("value"); v != nullptr && v->is_object()) inner = v->get_object();
    }
  }
  // Null removes a workspace field, whereas for the other kinds put_stamped stores null as a
  // value.
  if (value.is_null()) {
    inner.erase(field);
  } else {
    inner.insert_or_assign(field, std::move(value));
  }
  // Built anew each time, so former members other than "value" and "hlc" are dropped. One stamp
  // covers all workspace fields together.
  json::Object wrapper;
  wrapper.emplace("value", std::move(inner));
  wrapper.emplace("hlc", stamp);
  extra.insert_or_assign(kWorkspaceExtra, std::move(wrapper));
}

// The views point into the map's own strings, so nothing is copied and they last only as long as
// those strings stay unchanged.
void collect_fields(const Map<Stamped>& fields, std::vector<std::string_view>& out) {
  for (const auto& [name, stamped] : fields) out.emplace_back(stamped.hlc);
}

// A template because Entry and ProjectEntry are separate types that both have `deleted`.
template <class T>
void collect_tombstone(const T& entry, std::vector<std::string_view>& out) {
  if (entry.deleted) out.emplace_back(entry.deleted->hlc);
}

}  // namespace

// Refuses in a fixed order: kind, field, id. For example, "projects" with an empty field and an
// empty id gives "emptyField". Settings and workspace exist once, so their id is ignored, even
// when it is empty.
std::optional<Refusal> Catalog::set(hlc::Clock& clock, std::uint64_t now, std::string_view kind, std::string_view id,
                                    std::string_view field, json::Value value) {
  const bool is_project = kind == "projects";
  const bool is_settings = kind == "settings";
  const bool is_workspace = kind == "workspace";
  // Null is expected for projects, settings and workspace; only a null outside those three means
  // an unknown kind.
  Map<Entry>* entries = entry_map(*this, kind);
  if (!is_project && !is_settings && !is_workspace && entries == nullptr) return kUnknownKind;
  if (field.empty()) return kEmptyField;
  if (!is_settings && !is_workspace && id.empty()) return kEmptyId;

  // No refusal is possible from here on, so the tick is spent only on an edit that takes place.
  std::string stamp = hlc::tick(clock, now);
  if (is_workspace) {
    set_workspace_field(extra, field, std::move(value), std::move(stamp));
  } else if (is_settings) {
    put_stamped(settings.fields, field, std::move(value), std::move(stamp));
  } else if (is_project) {
    ProjectEntry& project = entry_at(projects, id);
    // Writing a field revives a deleted entry. Its other fields were kept by the delete and become
    // live again.
    project.deleted.reset();
    put_stamped(project.fields, field, std::move(value), std::move(stamp));
  } else {
    Entry& entry = entry_at(*entries, id);
    entry.deleted.reset();
    put_stamped(entry.fields, field, std::move(value), std::move(stamp));
  }
  return std::nullopt;
}

// Unlike set, this never creates or revives a project: the project must already exist and be live.
std::optional<Refusal> Catalog::bind(hlc::Clock& clock, std::uint64_t now, std::string_view project_id,
                                     std::string_view engine_id, json::Value value) {
  // Tested before the project lookup, so a bad engine id on a missing project gives "badEngineId".
  if (!kit::is_lowercase_uuid(engine_id)) return kBadEngineId;
  auto it = projects.find(project_id);
  if (it == projects.end() || it->second.deleted) return kUnknownProject;
  put_stamped(it->second.bindings, engine_id, std::move(value), hlc::tick(clock, now));
  return std::nullopt;
}

std::optional<Refusal> Catalog::remove(hlc::Clock& clock, std::uint64_t now, std::string_view kind,
                                       std::string_view id) {
  // Comes before the id check, so deleting settings with an empty id gives "notDeletable", not
  // "emptyId".
  if (kind == "settings" || kind == "workspace") return kNotDeletable;
  const bool is_project = kind == "projects";
  Map<Entry>* entries = entry_map(*this, kind);
  if (!is_project && entries == nullptr) return kUnknownKind;
  if (id.empty()) return kEmptyId;

  Tombstone tombstone{hlc::tick(clock, now), {}};
  if (is_project) {
    // Creates the entry when the id is unknown, leaving a bare tombstone. Fields and bindings of
    // an existing entry stay, and a second delete replaces the earlier tombstone.
    entry_at(projects, id).deleted = std::move(tombstone);
  } else {
    entry_at(*entries, id).deleted = std::move(tombstone);
  }
  return std::nullopt;
}

// Takes no clock because order keys carry no stamp. No key means remove the entry, while an empty
// key is refused; the id is checked before either.
std::optional<Refusal> Catalog::set_order(std::string_view list, std::string_view id, std::optional<std::string> key) {
  Map<std::string>* items = order_list(order, list);
  if (items == nullptr) return kUnknownList;
  if (id.empty()) return kEmptyId;
  if (!key) {
    // Removing an id that is not in the list is accepted and changes nothing.
    if (auto it = items->find(id); it != items->end()) items->erase(it);
    return std::nullopt;
  }
  if (key->empty()) return kEmptyKey;
  entry_at(*items, id) = std::move(*key);
  return std::nullopt;
}

// Lists the stamps as views into this catalog, so the result must be used before the next edit.
// The sequence is projects, tasks, hosts, browser profiles, settings, workspace; order keys are
// left out.
std::vector<std::string_view> Catalog::stamps() const {
  std::vector<std::string_view> out;
  for (const auto& [id, project] : projects) {
    collect_fields(project.fields, out);
    collect_fields(project.bindings, out);
    collect_tombstone(project, out);
  }
  for (const Map<Entry>* entries : {&tasks, &hosts, &browser_profiles}) {
    for (const auto& [id, entry] : *entries) {
      collect_fields(entry.fields, out);
      collect_tombstone(entry, out);
    }
  }
  collect_fields(settings.fields, out);
  if (const json::Value* w = extra.if_contains(kWorkspaceExtra)) {
    if (const json::Object* wrapper = w->if_object()) {
      // A workspace stamp that is missing or not a string is passed over, since this part is raw
      // JSON whose shape was not checked on reading.
      if (const json::Value* h = wrapper->if_contains("hlc"); h != nullptr && h->is_string()) {
        out.emplace_back(h->get_string().data(), h->get_string().size());
      }
    }
  }
  return out;
}

}  // namespace store::catalog
