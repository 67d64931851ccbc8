#include "engine/history/journal_merge.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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

// A run of decimal digits as a number; none when a character is no digit.
std::optional<std::uint64_t> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// One row of the side table of insert_commentary: an item's turn and time.
struct Row {
  std::optional<std::string> turn{};
  std::optional<std::uint64_t> time{};
};

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;                                               // [0, 399]
  const std::int64_t mp = month > 2 ? static_cast<std::int64_t>(month) - 3 : static_cast<std::int64_t>(month) + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(day) - 1;    // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                      // [0, 146096]
  return era * 146097 + doe - 719468;
}

std::optional<std::uint64_t> recorded_at_us(std::string_view t) {
  if (t.size() < 20) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
  const auto year = digits(t.substr(0, 4));
  const auto month = digits(t.substr(5, 2));
  const auto day = digits(t.substr(8, 2));
  const auto hour = digits(t.substr(11, 2));
  const auto minute = digits(t.substr(14, 2));
  const auto second = digits(t.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  std::string_view rest = t.substr(19);
  std::uint64_t micros = 0;
  if (!rest.empty() && rest.front() == '.') {
    std::size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 1) return std::nullopt;
    const std::string_view fraction = rest.substr(1, n - 1);
    for (std::size_t i = 0; i < 6; ++i) {
      micros = micros * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
    }
    rest.remove_prefix(n);
  }
  if (rest != "Z" && rest != "+00:00") return std::nullopt;
  const std::int64_t days =
      days_from_civil(static_cast<std::int64_t>(*year), static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  if (days < 0) return std::nullopt;
  // Four-digit years keep every sum far below 2^64.
  const std::uint64_t seconds = static_cast<std::uint64_t>(days) * 86'400 + *hour * 3'600 + *minute * 60 + *second;
  return seconds * 1'000'000 + micros;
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
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].turn != entry.run_id) continue;
      if (!at && later(rows[i])) at = i;
      after_last = i + 1;
    }
    if (!at) at = after_last;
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
