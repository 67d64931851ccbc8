// Store operations (StoreOp): the eight edits of the engine-held store, tagged
// by "op" in one JSON object per operation. The application and the engine's
// own merge and edit code build them; the store reads each one with from_wire
// only when its batch reaches it. Pure data: no store code is linked here.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.hpp"

namespace protocol {

namespace store_op {

// Sets one stamped field of a catalog entry, a setting or a workspace field.
struct CatalogSet {
  std::string kind;
  std::string id;  // empty when absent (settings and workspace need none)
  std::string field;
  json::Value value;  // null when absent
  friend bool operator==(const CatalogSet&, const CatalogSet&) = default;
};

// Writes a tombstone on a catalog entry.
struct CatalogDelete {
  std::string kind;
  std::string id;
  friend bool operator==(const CatalogDelete&, const CatalogDelete&) = default;
};

// Sets a project's value for one engine.
struct BindingSet {
  std::string project_id;
  std::string engine_id;
  json::Value value;  // null when absent
  friend bool operator==(const BindingSet&, const BindingSet&) = default;
};

// Places an item in an order list, or takes it out when there is no key.
struct OrderSet {
  std::string list;
  std::string id;
  std::optional<std::string> key;  // none: remove; an empty key is passed on for the catalog to judge
  friend bool operator==(const OrderSet&, const OrderSet&) = default;
};

// Inserts a thread or replaces its whole record; the id travels inside the record.
struct ThreadUpsert {
  json::Value record;  // any value; the thread code refuses what is not an object
  std::string project_id;
  friend bool operator==(const ThreadUpsert&, const ThreadUpsert&) = default;
};

// Replaces or adds members of a thread's record.
struct ThreadPatch {
  std::string id;
  json::Object fields;  // in the order they came; empty when absent
  friend bool operator==(const ThreadPatch&, const ThreadPatch&) = default;
};

struct ThreadDelete {
  std::string id;
  friend bool operator==(const ThreadDelete&, const ThreadDelete&) = default;
};

// Replaces a thread's owner record.
struct OwnerSet {
  std::string id;
  json::Value owner;  // any value (null included); the owner code judges it
  friend bool operator==(const OwnerSet&, const OwnerSet&) = default;
};

}  // namespace store_op

// The kinds stand in the protocol's declaration order, so a kind's variant
// index is its tag index. Equality compares JSON objects member by member
// regardless of order (Boost.JSON's rule); compare written texts where the
// order matters.
struct StoreOp
    : std::variant<store_op::CatalogSet, store_op::CatalogDelete, store_op::BindingSet, store_op::OrderSet,
                   store_op::ThreadUpsert, store_op::ThreadPatch, store_op::ThreadDelete, store_op::OwnerSet> {
  using variant::variant;

  // Reads one operation without changing `value`. Refusals are static texts:
  // "malformed" (not an object, no string "op", a field missing or of the
  // wrong type) or "unknownOp" (a string "op" that names no kind, compared
  // exactly). Members that the kind does not name are ignored.
  static std::expected<StoreOp, std::string_view> from_wire(const json::Value& value);

  // The object {"op":<tag>, <fields in declaration order>}: "key" null when
  // none, "value" even when null, "fields" always an object. Converts back
  // with from_wire to an equal operation. Gives null should building fail.
  static json::Value to_wire(const StoreOp& op);

  // The kind's "op" tag ("catalogSet", ...).
  std::string_view tag() const;

  friend bool operator==(const StoreOp&, const StoreOp&) = default;
};

}  // namespace protocol
