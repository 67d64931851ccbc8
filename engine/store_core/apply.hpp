// Applying one batch of store operations (the "ops" of a storeApply request,
// in wire form) to a store document and its clock. apply_ops is the one place
// where every operation kind meets the code that carries it out; apply_to_copy
// is the pure part of the store's apply step: it makes a refused batch change
// nothing, and leaves the file write and the swap to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "engine/store_core/doc.hpp"
#include "engine/store_core/hlc.hpp"
#include "json/value.hpp"

namespace store {

// A refused batch: the refusal word and the 0-based index of the operation.
using BatchRefusal = std::pair<Refusal, std::size_t>;

// Reads and applies `ops` in order; every stamp and thread update time of the
// batch uses `now` (milliseconds since the Unix epoch). Stops at the first
// operation that does not read ("malformed", "unknownOp") or is refused, and
// gives its word and index; the later ones are not looked at. Not atomic: the
// operations before the refused one stay applied to `doc` and `clock`, so
// callers that need atomicity pass copies (apply_to_copy).
std::optional<BatchRefusal> apply_ops(StoreDoc& doc, hlc::Clock& clock, std::span<const json::Value> ops,
                                      std::uint64_t now);

// The document and clock after a batch that was accepted.
struct AppliedCopy {
  StoreDoc doc;  // revision already raised by 1
  hlc::Clock clock;
};

// Refuses ("newerSchema", 0) a document whose schema version is above 1 before
// anything else; otherwise applies `ops` to copies of `held` and `clock`.
// On success the copy's revision is one above the held one (an empty batch
// too); the caller writes the copy to store.json and only then replaces the
// held document and clock with it. The inputs are never changed.
std::expected<AppliedCopy, BatchRefusal> apply_to_copy(const StoreDoc& held, const hlc::Clock& clock,
                                                       std::span<const json::Value> ops, std::uint64_t now);

}  // namespace store
