// The cleanup markers: what each host cleanup in progress is about to delete,
// kept in the workspace's settings under "cleanupMarkers" (an object keyed by
// "<host>:<first root>"), so that a crash, a restart or a second instance
// still sees it; and the footprint helpers that go with them (the fence file,
// the first name under a folder).
//
// Contract: pure functions over the settings map the caller holds. A change
// is made in memory only; the caller holds the store's write lock and saves
// (`cleanup::clear_marker`, agents-plugin/workspace_store/cleanup_admission/,
// takes the lock itself). An entry that cannot be read is skipped by every
// reader and left as it is.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/removal/cleanup/footprint.hpp"
#include "json/value.hpp"

namespace cleanup {

// The settings map of a workspace beyond its own members (the type of
// `workspace::Extra`, so `ws.settings.extra` is passed as it is).
using Settings = std::map<std::string, json::Value, std::less<>>;

inline constexpr std::string_view kMarkersSetting = "cleanupMarkers";

struct CleanupMarker {
  std::string owner_instance;                     // "ownerInstance"
  std::string operation_id;                       // "operationId": a version-4 UUID
  Phase phase = Phase::preflight;                 // "phase"
  Footprint footprint;                            // "footprint"
  std::vector<std::string> inherited_operations;  // "inheritedOperations": written only when not empty

  bool operator==(const CleanupMarker&) const = default;
};

struct KeyedMarker {
  std::string key;
  CleanupMarker marker;
};

// "<host>:<first root>" (bytes that are not UTF-8 as U+FFFD); "<host>:" for
// a footprint without roots.
std::string marker_key(const Footprint& footprint);

// The marker's JSON form: "ownerInstance", "operationId", "phase",
// "footprint" {"host", "roots" [{"path", "ifEmpty" only when true}],
// "siblings" only when not empty, "project" only when set},
// "inheritedOperations" only when not empty. None when a path ("path",
// "dir") is not valid UTF-8; other texts are repaired to U+FFFD.
std::optional<json::Value> encode_marker(const CleanupMarker& marker);

// The next entry of the "cleanupMarkers" object from position `at` that reads
// as a marker (an object by key, or an array of 4 or 5 by position), with a
// copy of its key; `at` moves past it, and past the unreadable entries before
// it, which are dropped without a word. None at the end.
std::optional<KeyedMarker> next_marker(const json::Object& entries, std::size_t& at);

// Every readable entry, in member order. An absent setting, or one that is
// not an object, gives none. Unreadable: not an object, a required member
// missing ("ownerInstance", "operationId", "phase", "footprint", and "host"
// and "roots" in it), a member given twice, an unknown phase, a wrong type.
std::vector<KeyedMarker> read_markers(const Settings& settings);

// Sets the member `key` (a new key last, a known one in its place). A
// setting that is absent or not an object becomes an empty object first,
// even when the marker then cannot be encoded and nothing is stored.
void write_marker(Settings& settings, std::string_view key, const CleanupMarker& marker);

// Removes the member `key` (the last member takes its position); removes the
// setting once its object is empty. A setting that is not an object stays.
void remove_marker(Settings& settings, std::string_view key);

// Some readable marker of `host` (exact text) is "deleting"; "preflight"
// markers do not count.
bool has_host_marker(const Settings& settings, std::string_view host);

// The first root's parent joined with ".vantory-fence-<its name>" (the name
// as text, U+FFFD for bytes that are not UTF-8); none without roots or when
// the first root has no plain final name or no parent.
std::optional<std::string> fence_path(const std::vector<Root>& roots);

// The first name of `path` below `folder` (compared by whole components)
// when it is a plain name in valid UTF-8; none when `path` is `folder`
// itself or lies elsewhere.
std::optional<std::string> first_component_under(std::string_view path, std::string_view folder);

}  // namespace cleanup
