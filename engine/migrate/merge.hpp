// Merging a second store document (say, a freshly migrated workspace file)
// into an engine's store without touching anything the store already has.
// The merge is pure: it reads both documents and gives store operations in
// wire form, which the caller applies as one batch through the store's
// ordinary apply path (one new revision, fresh stamps, the usual checks).
//
// An id the current store knows, live or deleted, wins over the incoming
// one; nothing current is overwritten, deleted or re-ordered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store_core/doc.hpp"
#include "json/value.hpp"

namespace store::merge {

struct MergeResult {
  // "catalogSet", "bindingSet", "orderSet", "threadUpsert" and "ownerSet"
  // operations, as protocol::StoreOp::to_wire writes them, in apply order.
  std::vector<json::Value> ops;
  std::uint64_t projects = 0;  // projects imported (also those that got no order key)
};

// Projects (fields, bindings, an order key after the current last), then
// threads (record, owner unless owned by the current engine, thread key), then
// tasks, hosts and browser profiles, then settings fields the current store
// lacks. Incoming catalog lists are processed keyless ids first (by id), then
// by incoming key, then id. Threads of a project deleted in the current store
// are left out. Never fails: nothing to import gives no operations and 0.
MergeResult merge_stores(const StoreDoc& current, const StoreDoc& incoming);

// Appends the operations for one catalog kind without bindings ("tasks",
// "hosts", "browserProfiles"; `order_list` names the order list, the same
// word): the entries of `incoming_entries` unknown to `current_entries` and
// not deleted, each placed after the last key of a working copy of
// `current_order`. A task without a "projectId" field takes its preserved
// "v1Project" (when a string) as that field.
void kind_ops(std::string_view kind, std::string_view order_list, const Map<Entry>& current_entries,
              const Map<std::string>& current_order, const Map<Entry>& incoming_entries,
              const Map<std::string>& incoming_order, std::vector<json::Value>& ops);

// One "catalogSet" per field, in field-name order, carrying a copy of the
// value (never its stamp).
std::vector<json::Value> field_ops(std::string_view kind, std::string_view id, const Map<Stamped>& fields);

// A key above every key of `list` (the first key of an empty list); none when
// the greatest key is not a valid order key.
std::optional<std::string> next_order_key(const Map<std::string>& list);

}  // namespace store::merge
