// The in-memory workspace as the fewest store operations against the engine
// store's last known document (the base): the workspace is converted as a
// first import would convert it and compared entry by entry, field by field,
// thread by thread and order list by order list. Pure.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "engine/store_core/doc.hpp"
#include "json/value.hpp"

namespace store::engine_backend {

using WireOps = std::vector<json::Value>;

// The operations in wire form, in the order the engine must apply them; empty
// when nothing changed. Errors: "encodeFailed err=<text>" or the import's
// refusal word ("unparseable", "duplicateThreadId", "duplicateId", ...).
std::expected<WireOps, std::string> diff_ops(const StoreDoc& base, const workspace::Workspace& ws);

// How a base entry stands for the field diff.
enum class EntryState { live, deleted, absent };

// Field operations (catalogSet) for one catalog entry.
void diff_fields(WireOps& out, std::string_view kind, std::string_view id, const Map<Stamped>* base_fields,
                 EntryState state, const Map<Stamped>& desired, std::optional<std::string_view> exempt);

// Field and delete operations for one catalog kind ("tasks", "hosts", "browserProfiles").
void diff_kind(WireOps& out, std::string_view kind, const Map<Entry>& base, const Map<Entry>& desired);

// Order operations for one list: the longest run of ids whose base keys
// already ascend keeps its keys; the others get keys between their neighbours.
void diff_order(WireOps& out, std::string_view list, const std::vector<std::string_view>& desired_ids,
                const Map<std::string>& base_order);

// Ids sorted by the key order of `order` (stable).
std::vector<std::string_view> in_key_order(std::vector<std::string_view> ids, const Map<std::string>& order);

}  // namespace store::engine_backend
