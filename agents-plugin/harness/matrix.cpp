/*
 * Turns a parsed "support" value into a map of cells and answers queries on that map. The first
 * cell that fails to read ends the whole read with its error, so a caller gets a full map or none.
 */
#include "agents-plugin/harness/matrix.hpp"

#include "json/record.hpp"

namespace harness::matrix {
namespace {

constexpr json::Field kCellFields[] = {{"status", json::Presence::required}};

json::Result<MatrixCell> read_cell(const json::Buffered& v) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(v, "struct MatrixCell", kCellFields));
  MatrixCell cell;
  // Index 0 is the place of "status" in kCellFields, so the two change together.
  VANTORY_TRY(cell.status, f.required(0, json::to_string));
  return cell;
}

}  // namespace

json::Result<SupportMap> read_support_map(const json::Buffered& support) {
  if (support.kind() != json::Kind::object) return std::unexpected(json::wrong_type(support, "a map"));
  SupportMap out;
  for (const json::Member& m : support.members()) {
    MatrixCell cell;
    VANTORY_TRY(cell, read_cell(m.value));
    out.insert_or_assign(std::string(m.key), std::move(cell));
  }
  return out;
}

bool supports(const SupportMap& support, std::string_view harness) {
  const auto it = support.find(harness);
  return it != support.end() && it->second.status == "supported";
}

}  // namespace harness::matrix
