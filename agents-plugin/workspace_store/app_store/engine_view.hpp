// The application's view of an engine store snapshot: the store exported to
// the shape of agents.json, agents and tasks put into the store's order, each
// agent's "order" restored from its thread order key, tasks nested under their
// projects, decoded as the workspace record. Also the key order that the view
// and the diff share, and the removal of null members. Pure apart from the
// availability check of each project's folder.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "engine/store_core/doc.hpp"
#include "json/value.hpp"

namespace store::engine_backend {

// A snapshot and the workspace read from it.
struct View {
  StoreDoc doc;
  workspace::Workspace workspace;
};

// Errors: the snapshot's own, "viewUnserializable", "viewUndecodable err=<text>".
// Every project's `available` says whether its folder exists.
std::expected<View, std::string> view_of(std::expected<StoreDoc, std::string> snapshot);

// Key order of two ids in an order map: keyed before keyless, keys by bytes,
// then ids by bytes. Negative, zero or positive.
int key_order(const Map<std::string>& order, std::string_view a, std::string_view b);

// The id of a JSON entry for the key order: its string "id", else "".
std::string_view entry_id(const json::Value& entry);

// Removes the null members of an object, keeping the others in order; any
// other value is left alone.
void drop_nulls(json::Value& value);

}  // namespace store::engine_backend
