/*
 * Edits a map of thread entries in place. The three edits that can be refused finish their checks
 * before their first write, which is what leaves the map unchanged on a refusal, and they stamp
 * the entry with the caller's time on success. The id inside a record and the map key stay equal:
 * upsert takes the key from the record, and patch refuses a different id.
 */
#include "engine/store_core/threads.hpp"

#include <utility>

#include "engine/store_core/codec.hpp"

namespace store::threads {
namespace {

constexpr Refusal kMalformed = "malformed";
constexpr Refusal kMissingId = "missingId";
constexpr Refusal kEmptyProjectId = "emptyProjectId";
constexpr Refusal kOrderInRecord = "orderInRecord";
constexpr Refusal kDuplicateThreadId = "duplicateThreadId";
constexpr Refusal kUnknownThread = "unknownThread";
constexpr Refusal kIdChange = "idChange";
constexpr Refusal kBadOwner = "badOwner";

// A thread's place lives in the "threads" order list, never in its record.
constexpr std::string_view kOrder = "order";

// No copy is made, so the view lives only as long as the string's characters stay put.
std::string_view view(const json::String& s) { return {s.data(), s.size()}; }

}  // namespace

std::optional<Refusal> upsert(Map<ThreadEntry>& threads, std::string_view engine_id, std::uint64_t now,
                              json::Value record, std::string_view project_id) {
  json::Object* object = record.if_object();
  if (object == nullptr) return kMalformed;
  const json::Value* id_value = object->if_contains("id");
  if (id_value == nullptr || !id_value->is_string() || id_value->get_string().empty()) return kMissingId;
  if (project_id.empty()) return kEmptyProjectId;
  if (object->contains(kOrder)) return kOrderInRecord;

  const std::string_view id = view(id_value->get_string());
  if (auto it = threads.find(id); it != threads.end()) {
    if (it->second.project_id != project_id) return kDuplicateThreadId;
    // Only the record and the time change; the entry keeps its owner and its extra members.
    it->second.record = std::move(*object);
    it->second.updated_at = now;
    return std::nullopt;
  }
  std::string key(id);  // `id` views into the record, which is moved below
  threads.emplace(std::move(key),
                  ThreadEntry{std::string(project_id), Owner::owned(engine_id), std::move(*object), now, {}});
  return std::nullopt;
}

std::optional<Refusal> patch(Map<ThreadEntry>& threads, std::uint64_t now, std::string_view id,
                             const json::Object& fields) {
  auto it = threads.find(id);
  if (it == threads.end()) return kUnknownThread;
  if (fields.contains(kOrder)) return kOrderInRecord;
  if (const json::Value* new_id = fields.if_contains("id")) {
    // Sending the thread's own id back is allowed; a number or null is refused even before the
    // comparison.
    if (!new_id->is_string() || view(new_id->get_string()) != id) return kIdChange;
  }
  json::Object& record = it->second.record;
  // Values are replaced whole, not merged: an object given for a member displaces the old one, and
  // null is stored as a value.
  for (const auto& member : fields) record.insert_or_assign(member.key(), member.value());
  it->second.updated_at = now;
  return std::nullopt;
}

std::optional<Refusal> set_owner(Map<ThreadEntry>& threads, std::uint64_t now, std::string_view id,
                                 const json::Value& owner) {
  auto it = threads.find(id);
  if (it == threads.end()) return kUnknownThread;
  // Read into a local first, so a bad owner leaves the old one in place.
  std::optional<Owner> read = read_owner(owner);
  if (!read || read->state.empty()) return kBadOwner;
  it->second.owner = std::move(*read);
  it->second.updated_at = now;
  return std::nullopt;
}

void remove(Map<ThreadEntry>& threads, Map<std::string>& thread_order, std::string_view id) {
  if (auto it = threads.find(id); it != threads.end()) threads.erase(it);
  if (auto it = thread_order.find(id); it != thread_order.end()) thread_order.erase(it);
}

}  // namespace store::threads
