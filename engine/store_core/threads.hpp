// The edits of the store's thread entries, as a batch applies them. A thread
// is present or gone (no stamps, no tombstones); its record is replaced or
// patched as a whole object. `now` is the batch time, recorded as the
// thread's update time. A refusal leaves the maps exactly as they were.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/store_core/doc.hpp"
#include "json/value.hpp"

namespace store::threads {

// Inserts the thread named by the record's "id" or replaces the record of an
// existing one (owner and other members kept). A new thread is owned by
// `engine_id`. Refusals, checked in this order: "malformed" (record not an
// object), "missingId" (no non-empty string "id"), "emptyProjectId",
// "orderInRecord" (the record has "order"), "duplicateThreadId" (the thread
// exists under another project).
std::optional<Refusal> upsert(Map<ThreadEntry>& threads, std::string_view engine_id, std::uint64_t now,
                              json::Value record, std::string_view project_id);

// Sets every member of `fields` in the thread's record: existing members keep
// their place, new ones go to the end; nothing is removed. Refusals, in order:
// "unknownThread", "orderInRecord", "idChange" ("id" that is not the thread's
// own id as a string).
std::optional<Refusal> patch(Map<ThreadEntry>& threads, std::uint64_t now, std::string_view id,
                             const json::Object& fields);

// Replaces the thread's owner whole. Refusals: "unknownThread" (looked up
// first), "badOwner" (not an owner record, or an empty "state").
std::optional<Refusal> set_owner(Map<ThreadEntry>& threads, std::uint64_t now, std::string_view id,
                                 const json::Value& owner);

// Removes the thread and its place in the "threads" order list; either may be
// missing. Never refused.
void remove(Map<ThreadEntry>& threads, Map<std::string>& thread_order, std::string_view id);

}  // namespace store::threads
