/*
 * Turns each wire operation into a call on the catalog or thread code and runs whole batches, in
 * place or on a copy. apply_ops decodes one operation, applies it and only then decodes the next,
 * so an operation sees the effects of the ones before it. apply_to_copy checks the schema version
 * first, then runs apply_ops on copies and hands them back only when nothing was refused.
 */
#include "engine/store_core/apply.hpp"

#include <string_view>
#include <utility>
#include <variant>

#include "engine/protocol/store_op.hpp"
#include "engine/store_core/threads.hpp"

namespace store {
namespace {

constexpr Refusal kNewerSchema = "newerSchema";
// The newest document schema this engine writes; a newer one is never edited.
constexpr std::uint64_t kSchemaVersion = 1;

// Joins several lambdas into one visitor: std::visit picks the call operator by the operation's
// type, and an operation type that no lambda accepts does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Moves strings and JSON values out of `op`, so an operation can be applied only once.
std::optional<Refusal> apply_one(StoreDoc& doc, hlc::Clock& clock, protocol::StoreOp& op, std::uint64_t now) {
  using namespace protocol::store_op;
  catalog::Catalog& cat = doc.catalog;
  return std::visit(
      Overloaded{
          [&](CatalogSet& s) { return cat.set(clock, now, s.kind, s.id, s.field, std::move(s.value)); },
          [&](CatalogDelete& s) { return cat.remove(clock, now, s.kind, s.id); },
          [&](BindingSet& s) { return cat.bind(clock, now, s.project_id, s.engine_id, std::move(s.value)); },
          [&](OrderSet& s) { return cat.set_order(s.list, s.id, std::move(s.key)); },
          [&](ThreadUpsert& s) {
            return threads::upsert(doc.threads, doc.engine_id, now, std::move(s.record), s.project_id);
          },
          [&](ThreadPatch& s) { return threads::patch(doc.threads, now, s.id, s.fields); },
          [&](ThreadDelete& s) -> std::optional<Refusal> {
            // A thread's list position lives in the catalog's order, not beside the thread, so
            // both maps are passed.
            threads::remove(doc.threads, cat.order.threads, s.id);
            return std::nullopt;
          },
          [&](OwnerSet& s) { return threads::set_owner(doc.threads, now, s.id, s.owner); },
      },
      static_cast<protocol::StoreOp::variant&>(op));
}

}  // namespace

std::optional<BatchRefusal> apply_ops(StoreDoc& doc, hlc::Clock& clock, std::span<const json::Value> ops,
                                      std::uint64_t now) {
  for (std::size_t i = 0; i < ops.size(); ++i) {
    auto op = protocol::StoreOp::from_wire(ops[i]);
    if (!op) return BatchRefusal{op.error(), i};
    if (auto refused = apply_one(doc, clock, *op, now)) return BatchRefusal{*refused, i};
  }
  return std::nullopt;
}

std::expected<AppliedCopy, BatchRefusal> apply_to_copy(const StoreDoc& held, const hlc::Clock& clock,
                                                       std::span<const json::Value> ops, std::uint64_t now) {
  if (held.schema_version > kSchemaVersion) return std::unexpected(BatchRefusal{kNewerSchema, 0});
  AppliedCopy copy{held, clock};
  if (auto refused = apply_ops(copy.doc, copy.clock, ops, now)) return std::unexpected(*refused);
  // Counted per batch, not per operation: five operations take revision 4 to 5.
  ++copy.doc.revision;
  return copy;
}

}  // namespace store
