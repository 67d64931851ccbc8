// The engine-held workspace store document (StoreDoc) and every record in it,
// as read from and written to store.json. Each record keeps the members it does
// not name ("extra", in reading order) and writes them back after its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store_core/hlc.hpp"
#include "json/value.hpp"

namespace store {

// Maps keyed by text, ordered by the bytes of the key (a prefix first); written
// in that order.
template <class T>
using Map = std::map<std::string, T, std::less<>>;

// Members of a record that the record does not name, in the order they came.
using Extra = json::Object;

// A refusal word of the store: a short fixed camelCase text with static storage
// ("unknownKind", "emptyId", ...). Refusals carry no detail.
using Refusal = std::string_view;

struct Stamped {
  json::Value value;  // null when absent
  std::string hlc;    // stamp of the write that set the value; any text is kept as read
  Extra extra;
};

struct Tombstone {
  std::string hlc;  // stamp of the delete
  Extra extra;
};

struct Entry {
  Map<Stamped> fields;
  std::optional<Tombstone> deleted;  // present: the entry is deleted (its fields stay)
  Extra extra;
};

struct ProjectEntry {
  Map<Stamped> fields;
  Map<Stamped> bindings;  // keyed by engine id
  std::optional<Tombstone> deleted;
  Extra extra;
};

struct Settings {
  Map<Stamped> fields;
  Extra extra;
};

// Display order of each list: item id -> order key. Order entries carry no stamp.
struct Order {
  Map<std::string> projects;
  Map<std::string> threads;
  Map<std::string> tasks;
  Map<std::string> hosts;             // written only when not empty
  Map<std::string> browser_profiles;  // written only when not empty
  Extra extra;
};

namespace catalog {

// Projects, tasks, hosts, browser profiles, settings, the extra workspace fields
// ("workspaceExtra" among the extra members) and the order lists. The edits
// check everything before they tick the clock: a refusal changes nothing.
struct Catalog {
  Map<ProjectEntry> projects;
  Map<Entry> tasks;
  Map<Entry> hosts;
  Map<Entry> browser_profiles;
  Settings settings;
  Order order;
  Extra extra;

  // Kinds "projects", "tasks", "hosts", "browserProfiles", "settings", "workspace".
  std::optional<Refusal> set(hlc::Clock& clock, std::uint64_t now, std::string_view kind, std::string_view id,
                             std::string_view field, json::Value value);
  std::optional<Refusal> bind(hlc::Clock& clock, std::uint64_t now, std::string_view project_id,
                              std::string_view engine_id, json::Value value);
  // The delete operation ("delete" is a keyword).
  std::optional<Refusal> remove(hlc::Clock& clock, std::uint64_t now, std::string_view kind, std::string_view id);
  std::optional<Refusal> set_order(std::string_view list, std::string_view id, std::optional<std::string> key);
  // Every stamp text in the catalog, as views into it (see the store's load).
  std::vector<std::string_view> stamps() const;
};

}  // namespace catalog

namespace threads {

struct Owner {
  std::string state;  // never empty; "owned" for threads this engine created
  std::optional<std::string> engine_id;
  std::optional<std::string> host_id;
  Extra extra;

  // state "owned", that engine id, no host, nothing else.
  static Owner owned(std::string_view engine_id);
};

}  // namespace threads

struct ThreadEntry {
  std::string project_id;
  threads::Owner owner;
  json::Object record;  // the application's record of the thread; holds "id", never "order"
  std::uint64_t updated_at = 0;
  Extra extra;
};

struct StoreDoc {
  std::uint64_t schema_version = 1;
  std::string engine_id;
  std::uint64_t revision = 0;
  json::Value migrated_from;  // null: never migrated
  catalog::Catalog catalog;
  Map<ThreadEntry> threads;
  Extra extra;

  // Schema version 1, that engine id, revision 0, everything empty.
  static StoreDoc empty(std::string_view engine_id);
};

}  // namespace store
