/*
 * Parses a JSON support matrix into a Table and answers whether a harness supports a feature.
 * read_table buffers the text and works down through read_features, read_feature, read_support_map
 * and read_cell; a failure at any level ends the whole read. Lookups by agent kind turn the kind
 * into its key and search the one table that builtin_table keeps for the process, while lookups by
 * name search a table the caller passes in.
 */
#include "agents-plugin/providers/harnesses/harness/matrix.hpp"

#include <utility>

#include "json/reader.hpp"
#include "json/record.hpp"

namespace harness::matrix {
namespace {

// The position in this array is the index given to f.required, so a reordering must change
// read_cell too.
constexpr json::Field kCellFields[] = {{"status", json::Presence::required}};

json::Result<MatrixCell> read_cell(const json::Buffered& v) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(v, "struct MatrixCell", kCellFields));
  MatrixCell cell;
  VANTORY_TRY(cell.status, f.required(0, json::to_string));
  return cell;
}

}  // namespace

json::Result<SupportMap> read_support_map(const json::Buffered& support) {
  // Checked before members() is asked for, so null or an array fails with "expected a map".
  if (support.kind() != json::Kind::object) return std::unexpected(json::wrong_type(support, "a map"));
  SupportMap out;
  for (const json::Member& m : support.members()) {
    MatrixCell cell;
    VANTORY_TRY(cell, read_cell(m.value));
    // The later of two equal names wins here, where emplace would keep the first. The earlier cell
    // must still read, since a bad one has already returned.
    out.insert_or_assign(std::string(m.key), std::move(cell));
  }
  return out;
}

bool supports(const SupportMap& support, std::string_view harness) {
  // SupportMap orders with std::less<>, so the view is looked up directly, without a temporary
  // std::string.
  const auto it = support.find(harness);
  return it != support.end() && it->second.status == "supported";
}

namespace {

// read_feature relies on this order: 0 is id, 1 support, 2 appDisabled.
constexpr json::Field kFeatureFields[] = {
    {"id", json::Presence::required},
    {"support", json::Presence::required},
    {"appDisabled", json::Presence::optional},
};
constexpr json::Field kTableFields[] = {{"features", json::Presence::required}};

json::Result<Feature> read_feature(const json::Buffered& v) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(v, "struct Feature", kFeatureFields));
  Feature feature;
  VANTORY_TRY(feature.id, f.required(0, json::to_string));
  VANTORY_TRY(feature.support, f.required(1, read_support_map));
  VANTORY_TRY(feature.app_disabled, f.optional(2, json::to_string));
  return feature;
}

json::Result<std::vector<Feature>> read_features(const json::Buffered& v) {
  if (v.kind() != json::Kind::array) return std::unexpected(json::wrong_type(v, "a sequence"));
  std::vector<Feature> out;
  out.reserve(v.items().size());
  for (const json::Buffered& item : v.items()) {
    Feature feature;
    VANTORY_TRY(feature, read_feature(item));
    out.push_back(std::move(feature));
  }
  return out;
}

}  // namespace

json::Result<Table> read_table(std::string_view text) {
  // Needed only during the read: the Table keeps its texts in std::string members and so outlives
  // the arena and the caller's text.
  json::Arena arena;
  json::Buffered doc;
  VANTORY_TRY(doc, json::read_document(text, arena));
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(doc, "struct Table", kTableFields));
  Table table;
  VANTORY_TRY(table.features, f.required(0, read_features));
  return table;
}

bool is_supported(const Table& table, std::string_view harness, std::string_view feature) {
  for (const Feature& f : table.features) {
    if (f.id != feature) continue;
    return !f.app_disabled && supports(f.support, harness);
  }
  return false;
}

std::string_view harness_key(workspace::AgentKind kind) {
  switch (kind) {
    case workspace::AgentKind::claude: return "claude";
    case workspace::AgentKind::muse: return "muse";
    case workspace::AgentKind::codex: return "codex";
    // Leaves the switch for the return below, which also serves a value outside the enumerators.
    case workspace::AgentKind::unknown: break;
  }
  return "unknown";
}

const std::optional<Table>& builtin_table() {
  // never destroyed: threads the exit does not join may still look it up
  static const auto& table = *new std::optional<Table>([]() -> std::optional<Table> {
    auto read = read_table(builtin_document());
    // The error text is dropped and the empty result is kept, so a failed read is not tried again.
    if (!read) return std::nullopt;
    return std::move(*read);
  }());
  return table;
}

bool is_supported(workspace::AgentKind kind, std::string_view feature) {
  const std::optional<Table>& table = builtin_table();
  // The optional is tested first, so an empty one is not dereferenced.
  return table && is_supported(*table, harness_key(kind), feature);
}

}  // namespace harness::matrix
