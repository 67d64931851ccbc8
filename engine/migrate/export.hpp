// Export of a store document back into the shape of the application's
// version-1 workspace file, seen from the engine that owns the document (a
// project is exported only with that engine's binding). Whatever cannot be
// placed is named in `lost`, never dropped silently. Pure: reads the document.
//
// The namespace is `exporting` because "export" is a keyword.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/store_core/doc.hpp"
#include "json/value.hpp"

namespace store::exporting {

struct Exported {
  // "project:<id>" for each live project without a usable binding for the
  // document's engine, then "thread:<id>" for each thread whose project is not
  // exported; each group in its sorted order.
  std::vector<std::string> lost;
  // {"schemaVersion":1,"projects":[...],"tasks":[...],"hosts":[...],
  //  "settings":{...} (only with at least one field),"browserProfiles":[...],
  //  then the non-null members of "workspaceExtra" not yet present}.
  json::Object workspace;
};

// Never fails. Projects come in project order with their agents (thread
// order) and tasks (task order); tasks of no exported project go to the
// top-level "tasks".
Exported export_v1(const StoreDoc& doc);

// The entries of `list` without a tombstone, sorted by `ordered`. The pointers
// and views point into `list`, which must outlive the result.
std::vector<std::pair<std::string_view, const Entry*>> live_entries(const Map<Entry>& list,
                                                                    const Map<std::string>& order);

// Projects, hosts, browser profiles: ids with a key in `order` first, by key
// bytes; then the rest; equal keys and keyless ids by id bytes.
std::vector<std::string_view> ordered(std::vector<std::string_view> ids, const Map<std::string>& order);

// The item's preserved "v1Index" (its position in its version-1 list), or
// nullptr when it has none.
using V1IndexOf = std::function<const json::Value*(std::string_view id)>;

// Threads and tasks: ids whose "v1Index" is a non-negative integer first, by
// that number; equal or unusable ones (absent, negative, fractional, not a
// number) then by the rule of `ordered`.
std::vector<std::string_view> in_v1_order(std::vector<std::string_view> ids, const Map<std::string>& order,
                                          const V1IndexOf& v1_index);

// {"id": id, then every field in field-name order with its value (null kept)}.
json::Object entry_object(std::string_view id, const Map<Stamped>& fields);

}  // namespace store::exporting
