/*
 * Turns the difference between two store documents into store operations and changes neither
 * document. Each pass walks incoming ids or setting names, skips what the current document already
 * holds, and appends to one shared vector, so the order of the passes is the order of application.
 * Incoming catalog keys are not carried over: they only decide the sequence, while new keys come
 * from a working copy of the current order that grows with each placement. Thread keys are instead
 * computed from the thread's own data.
 */
#include "engine/migrate/merge.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "engine/migrate/order_keys.hpp"
#include "engine/protocol/store_op.hpp"

namespace store::merge {
namespace {

using json::Object;
using json::Value;
namespace op = protocol::store_op;

boost::json::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

json::Value wire(protocol::StoreOp o) { return protocol::StoreOp::to_wire(o); }

// The incoming ids of a catalog list in processing order: ids without a key
// in `order` first, by id; then by key, equal keys by id.
template <class T>
std::vector<std::string_view> processing_order(const Map<T>& entries, const Map<std::string>& order) {
  // Both members borrow from the maps passed in. The ids are also what the function returns, so
  // its result is usable only while `entries` lives.
  struct Keyed {
    std::string_view id;
    const std::string* key;
  };
  std::vector<Keyed> items;
  items.reserve(entries.size());
  for (const auto& [id, entry] : entries) {
    const auto found = order.find(id);
    items.push_back(Keyed{id, found == order.end() ? nullptr : &found->second});
  }
  std::stable_sort(items.begin(), items.end(), [](const Keyed& a, const Keyed& b) {
    // Exactly one side lacks a key, and that side goes first: with `a` keyed "1" and `z` keyless,
    // the result is z, a.
    if ((a.key == nullptr) != (b.key == nullptr)) return a.key == nullptr;
    if (a.key != nullptr && *a.key != *b.key) return *a.key < *b.key;
    return a.id < b.id;
  });
  std::vector<std::string_view> out;
  out.reserve(items.size());
  for (const Keyed& k : items) out.push_back(k.id);
  return out;
}

// Appends an "orderSet" placing `id` after the last key of `working`, and
// enters the key there; nothing when no key can be made.
void append_order(std::string_view list, std::string_view id, Map<std::string>& working,
                  std::vector<json::Value>& ops) {
  auto key = next_order_key(working);
  if (!key) return;
  // The key is copied here because the next line moves it into `working`. Entering it there puts
  // the next id behind this one: after "k" come "s", then "w"; without it both ids would get "s".
  ops.push_back(wire(op::OrderSet{std::string(list), std::string(id), *key}));
  working.insert_or_assign(std::string(id), std::move(*key));
}

void append_fields(std::string_view kind, std::string_view id, const Map<Stamped>& fields,
                   std::vector<json::Value>& ops) {
  for (const auto& [name, field] : fields) {
    ops.push_back(wire(op::CatalogSet{std::string(kind), std::string(id), name, field.value}));
  }
}

// An integer JSON value within the signed 64-bit range.
std::optional<std::int64_t> int64_of(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  // The range is checked before the cast, so 18446744073709551615 gives no value instead of
  // turning into -1.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return std::nullopt;
}

// The three named members go in first, and emplace keeps a key that is already present, so an
// `extra` member called "state" cannot replace the real one.
Value owner_value(const threads::Owner& owner) {
  Object out;
  out.reserve(3 + owner.extra.size());
  out.emplace("state", bsv(owner.state));
  out.emplace("engineId", owner.engine_id ? Value(bsv(*owner.engine_id)) : Value(nullptr));
  out.emplace("hostId", owner.host_id ? Value(bsv(*owner.host_id)) : Value(nullptr));
  for (const auto& m : owner.extra) out.emplace(m.key(), m.value());
  return out;
}

// Only a JSON true counts as important; the string "yes" does not. "v1Order" is read from `extra`,
// not from the record, and a value such as 1.5 counts as absent. A missing or unusable "createdAt"
// becomes 0.
std::string merge_thread_key(std::string_view id, const ThreadEntry& thread) {
  const Value* important = thread.record.if_contains("important");
  const Value* v1_order = thread.extra.if_contains("v1Order");
  const std::optional<std::int64_t> created = int64_of(thread.record.if_contains("createdAt"));
  return order::thread_key(important != nullptr && important->is_bool() && important->get_bool(), int64_of(v1_order),
                           created.value_or(0), id);
}

}  // namespace

std::optional<std::string> next_order_key(const Map<std::string>& list) {
  // The map is sorted by id, not by key, so finding the greatest key takes a full scan: keys "k",
  // "1", "zV" pick "zV".
  const std::string* greatest = nullptr;
  for (const auto& [id, key] : list) {
    if (greatest == nullptr || *greatest < key) greatest = &key;
  }
  auto key = greatest == nullptr ? order::order_key_between(std::nullopt, std::nullopt)
                                 : order::order_key_between(*greatest, std::nullopt);
  if (!key) return std::nullopt;
  return std::move(*key);
}

std::vector<json::Value> field_ops(std::string_view kind, std::string_view id, const Map<Stamped>& fields) {
  std::vector<json::Value> ops;
  ops.reserve(fields.size());
  append_fields(kind, id, fields, ops);
  return ops;
}

void kind_ops(std::string_view kind, std::string_view order_list, const Map<Entry>& current_entries,
              const Map<std::string>& current_order, const Map<Entry>& incoming_entries,
              const Map<std::string>& incoming_order, std::vector<json::Value>& ops) {
  Map<std::string> working = current_order;
  for (std::string_view id : processing_order(incoming_entries, incoming_order)) {
    if (current_entries.contains(id)) continue;
    const Entry& entry = incoming_entries.find(id)->second;
    if (entry.deleted) continue;
    if (kind == "tasks" && !entry.fields.contains("projectId")) {
      const Value* v1_project = entry.extra.if_contains("v1Project");
      if (v1_project != nullptr && v1_project->is_string()) {
        // The incoming entry is const, so the field is added to a copy. Being in the map,
        // "projectId" comes out in name order, between "order" and "title" for instance. Its empty
        // stamp goes nowhere, as append_fields writes values only.
        Map<Stamped> fields = entry.fields;
        fields.emplace("projectId", Stamped{.value = *v1_project, .hlc = {}, .extra = {}});
        append_fields(kind, id, fields, ops);
        append_order(order_list, id, working, ops);
        continue;
      }
    }
    append_fields(kind, id, entry.fields, ops);
    append_order(order_list, id, working, ops);
  }
}

MergeResult merge_stores(const StoreDoc& current, const StoreDoc& incoming) {
  MergeResult result;
  std::vector<json::Value>& ops = result.ops;
  const catalog::Catalog& now = current.catalog;
  const catalog::Catalog& in = incoming.catalog;

  Map<std::string> project_order = now.order.projects;
  for (std::string_view id : processing_order(in.projects, in.order.projects)) {
    if (now.projects.contains(id)) continue;
    const ProjectEntry& project = in.projects.find(id)->second;
    if (project.deleted) continue;
    append_fields("projects", id, project.fields, ops);
    for (const auto& [engine, binding] : project.bindings) {
      ops.push_back(wire(op::BindingSet{std::string(id), engine, binding.value}));
    }
    append_order("projects", id, project_order, ops);
    ++result.projects;
  }

  // Plain id order is enough here: a thread's key does not depend on which threads were placed
  // before it.
  for (const auto& [id, thread] : incoming.threads) {
    if (current.threads.contains(id)) continue;
    // Only a deletion in the current store blocks a thread. A project that is unknown here, or
    // deleted only in the incoming document, lets its threads through.
    if (const auto project = now.projects.find(thread.project_id);
        project != now.projects.end() && project->second.deleted) {
      continue;
    }
    ops.push_back(wire(op::ThreadUpsert{Value(thread.record), thread.project_id}));
    // Both parts must hold: a "pendingHandoff" thread that names this engine still gets its
    // "ownerSet".
    const bool ours = thread.owner.state == "owned" && thread.owner.engine_id == current.engine_id;
    if (!ours) ops.push_back(wire(op::OwnerSet{id, owner_value(thread.owner)}));
    ops.push_back(wire(op::OrderSet{"threads", id, merge_thread_key(id, thread)}));
  }

  for (std::string_view kind : {"tasks", "hosts", "browserProfiles"}) {
    const auto lists = [&](const catalog::Catalog& c) -> std::pair<const Map<Entry>*, const Map<std::string>*> {
      if (kind == "tasks") return {&c.tasks, &c.order.tasks};
      if (kind == "hosts") return {&c.hosts, &c.order.hosts};
      return {&c.browser_profiles, &c.order.browser_profiles};
    };
    const auto [now_entries, now_order] = lists(now);
    const auto [in_entries, in_order] = lists(in);
    kind_ops(kind, kind, *now_entries, *now_order, *in_entries, *in_order, ops);
  }

  // Settings are compared field by field, not as a whole entry: with "theme" already set here, an
  // incoming "model" is still added.
  for (const auto& [name, field] : in.settings.fields) {
    if (now.settings.fields.contains(name)) continue;
    ops.push_back(wire(op::CatalogSet{"settings", "", name, field.value}));
  }
  return result;
}

}  // namespace store::merge
