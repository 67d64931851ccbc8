/*
 * Adds to history items, in place, what a session journal recorded: the waits of tool calls,
 * commentary messages as items of their own, and how failed turns ended. The merges read items
 * through string_of, so an item that is not an object, or whose member is not a string, does not
 * match. Their order counts: apply_turn_ends marks whichever item is last in its turn, so
 * commentary must be inserted before it to be able to carry the mark.
 */
#include "engine/history/journal_merge.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kit/civil_time.hpp"

namespace muse_journal {

namespace {

// The string member `key` of an object value; none otherwise.
std::optional<std::string_view> string_of(const json::Value& item, std::string_view key) {
  const json::Object* o = item.if_object();
  if (o == nullptr) return std::nullopt;
  const json::Value* v = o->if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

// One row of the side table of insert_commentary: an item's turn and time.
struct Row {
  std::optional<std::string> turn{};
  std::optional<std::uint64_t> time{};
};

}  // namespace

std::optional<std::uint64_t> recorded_at_us(std::string_view t) {
  const std::optional<kit::IsoFields> f = kit::read_iso_fields(t, "T");
  if (!f || f->end != t.size()) return std::nullopt;
  if (f->point && f->fraction.empty()) return std::nullopt;
  const bool utc = f->zone == kit::IsoZone::utc && f->zone_mark == 'Z';
  const bool zero_offset = f->zone == kit::IsoZone::offset && f->zone_mark == '+' && f->offset_hours == 0 &&
                           f->offset_minutes == 0 && f->offset_colon == ':';
  if (!utc && !zero_offset) return std::nullopt;
  // A date before 1970 has negative seconds, which the cast below would wrap to a huge time.
  if (kit::days_from_civil(f->year, f->month, f->day) < 0) return std::nullopt;
  // Four-digit years keep every sum far below 2^64.
  return static_cast<std::uint64_t>(f->epoch_seconds()) * 1'000'000 + f->fraction_in(6);
}

std::size_t attach_dialog_waits(std::vector<json::Value>& items, const std::vector<DialogWait>& waits) {
  if (waits.empty()) return 0;
  std::unordered_map<std::string, std::vector<const DialogWait*>> groups;
  for (const DialogWait& wait : waits) groups[wait.tool_call_id].push_back(&wait);
  std::size_t attached = 0;
  for (json::Value& item : items) {
    if (string_of(item, "kind") != "toolCall") continue;
    const auto call_id = string_of(item, "callId");
    if (!call_id) continue;
    // Taking the group out of the map gives it to the first item with this id; a later item with
    // the same id finds nothing.
    auto node = groups.extract(std::string(*call_id));
    if (node.empty()) continue;
    json::Array spans;
    spans.reserve(node.mapped().size());
    for (const DialogWait* wait : node.mapped()) spans.push_back(json::Array{wait->started_ms, wait->ended_ms});
    attached += node.mapped().size();
    item.as_object().insert_or_assign("vantory_dialog_waits_ms", std::move(spans));
    if (groups.empty()) break;
  }
  return attached;
}

std::size_t insert_commentary(std::vector<json::Value>& items, const std::vector<Commentary>& commentary) {
  if (commentary.empty()) return 0;
  std::unordered_set<std::string> present;
  // Row i describes items[i], so turns and times are parsed once rather than again for each entry.
  std::vector<Row> rows;
  rows.reserve(items.size() + commentary.size());
  for (const json::Value& item : items) {
    if (const auto id = string_of(item, "itemId")) present.emplace(*id);
    Row row;
    if (const auto turn = string_of(item, "turnId")) row.turn.emplace(*turn);
    if (const auto at = string_of(item, "recordedAt")) row.time = recorded_at_us(*at);
    rows.push_back(std::move(row));
  }
  std::size_t inserted = 0;
  for (const Commentary& entry : commentary) {
    // A message the journal holds twice is shown once.
    if (!present.insert(entry.message_id).second) continue;
    const auto later = [&](const Row& row) { return row.time && *row.time > entry.recorded_at_us; };
    std::optional<std::size_t> at;
    std::optional<std::size_t> after_last;
    // In the entry's own turn the first strictly later item decides, else the place after the
    // turn's last item. With r1 at 10 s and 20 s and r2 at 30 s, an r1 entry at 15 s goes to index
    // 1, and one at 35 s to index 2.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].turn != entry.run_id) continue;
      if (!at && later(rows[i])) at = i;
      after_last = i + 1;
    }
    if (!at) at = after_last;
    // No item has this turn, so time alone decides, among items that do have a turn; with none
    // later the entry goes to the end.
    if (!at) {
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].turn && later(rows[i])) {
          at = i;
          break;
        }
      }
    }
    const std::size_t pos = at.value_or(rows.size());
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(pos), commentary_item(entry));
    // Keeps rows and items in step, and lets later entries of the same turn be placed around this
    // one.
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(pos), Row{entry.run_id, entry.recorded_at_us});
    ++inserted;
  }
  return inserted;
}

std::size_t apply_turn_ends(std::vector<json::Value>& items, const std::vector<FailedTurn>& failed) {
  std::unordered_map<std::string, const FailedTurn*> by_run;
  for (const FailedTurn& turn : failed) by_run.insert_or_assign(turn.run_id, &turn);
  if (by_run.empty()) return 0;
  // The last item of each failed turn, in the order the turns were first seen.
  std::unordered_map<std::string, std::size_t> last;
  std::vector<std::string> order;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto turn = string_of(items[i], "turnId");
    if (!turn) continue;
    std::string key(*turn);
    if (!by_run.contains(key)) continue;
    // Overwriting leaves the index of the last item, while `fresh` is true just at the first one,
    // so a run enters `order` once.
    const auto [it, fresh] = last.insert_or_assign(key, i);
    if (fresh) order.push_back(std::move(key));
  }
  for (const std::string& run : order) {
    const FailedTurn& turn = *by_run.at(run);
    json::Object end;
    end["terminal"] = turn.terminal;
    if (turn.reason) end["message"] = *turn.reason;
    if (json::Object* item = items[last.at(run)].if_object()) item->insert_or_assign("vantory_turn_end", std::move(end));
  }
  return order.size();
}

}  // namespace muse_journal
