// The cells of the built-in harness support matrix: for one feature of the
// application, what each provider harness ("claude", "muse", "codex") says of
// it. The matrix loader reads each feature's member "support" with
// read_support_map and asks `supports` when a feature is consulted.
//
// The reader takes the value as read (json/buffered.hpp), so a "status" given
// twice in one cell is seen and refused; members it does not know are skipped
// at any depth. Pure functions over values the caller owns.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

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

}  // namespace harness::matrix
