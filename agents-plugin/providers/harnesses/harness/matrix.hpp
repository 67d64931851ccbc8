// The built-in harness support matrix: for each feature of the application,
// what each provider harness ("claude", "muse", "codex") says of it. The
// document (matrix.json beside this header, embedded in the build) is read
// once per process on the first lookup; `is_supported` answers the one
// question the native side asks of it. The web interface shows the same
// document's titles, notes and evidence; the lookup reads only each feature's
// id, appDisabled and cell statuses.
//
// The readers take values as read (json/buffered.hpp), so a "status" given
// twice in one cell is seen and refused; members they do not know are skipped
// at any depth.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "json/buffered.hpp"
#include "json/failure.hpp"

namespace harness::matrix {

// One harness's support for one feature. The status text is kept as given;
// the built-in document uses "supported", "unsupported", "notWired" and "n/a".
struct MatrixCell {
  std::string status;

  bool operator==(const MatrixCell&) const = default;
};

// Harness name to cell.
using SupportMap = std::map<std::string, MatrixCell, std::less<>>;

// A feature's "support": an object from harness name to cell, a name given
// twice keeping its later cell. A cell is an object whose "status" is a
// string (required), or an array holding the status alone.
json::Result<SupportMap> read_support_map(const json::Buffered& support);

// Whether the harness's cell says exactly "supported" (case-sensitive); a
// harness without a cell is not supported.
bool supports(const SupportMap& support, std::string_view harness);

// One feature as the lookup keeps it.
struct Feature {
  std::string id;
  std::optional<std::string> app_disabled;  // why the feature is off for every harness
  SupportMap support;

  bool operator==(const Feature&) const = default;
};

// The features in document order.
struct Table {
  std::vector<Feature> features;
};

// Reads a matrix document: its "features" (required; every other top-level
// member ignored), each with "id" (required), "support" (required) and
// "appDisabled" (absent or null: not disabled). Any failure fails the whole
// document.
json::Result<Table> read_table(std::string_view text);

// Whether `feature` is supported by the harness named `harness` in `table`:
// the first feature with that id in document order, not app-disabled, whose
// cell for the harness says "supported". An unknown feature, an unknown
// harness or a missing cell answers false.
bool is_supported(const Table& table, std::string_view harness, std::string_view feature);

// The harness key of an agent kind in the matrix: "claude", "muse", "codex",
// and "unknown" for any other kind (which no feature supports).
std::string_view harness_key(workspace::AgentKind kind);

// The embedded document's exact bytes.
std::string_view builtin_document();

// The embedded document read once per process (the first caller reads it,
// concurrent first callers wait); none when it does not read, and then every
// lookup answers false.
const std::optional<Table>& builtin_table();

// The feature gate of the harness code, agent creation ("bare"), the launch
// ("remoteControl", "projectMods", "browserDockMcp") and the modification
// status ("projectMods"): `is_supported` over the built-in table.
bool is_supported(workspace::AgentKind kind, std::string_view feature);

}  // namespace harness::matrix
