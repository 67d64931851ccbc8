/*
 * Turns a mod status into JSON text and a millisecond count into UTC text, both meant for the same
 * record.
 */
#include "agents-plugin/providers/shared/mod_status/status.hpp"

#include <chrono>

#include <fmt/format.h>

#include "agents-plugin/base/valid_text/valid_text.hpp"
#include "json/writer.hpp"

namespace mod_status {

std::string_view spelling(ModState state) {
  switch (state) {
    case ModState::ready:
      return "ready";
    case ModState::error:
      return "error";
    case ModState::not_loaded:
      return "notLoaded";
  }
  // Reached only by a value outside the enumerators, such as a cast can make.
  return "ready";
}

void ModStatus::to_json(std::string& out) const {
  json::StringSink sink(out);
  json::Writer w(sink);
  // Keeps absent and empty apart: std::nullopt is written as null, an empty string as "".
  const auto opt = [&w](std::string_view key, const std::optional<std::string>& text) {
    w.key(key);
    if (text) ui_state::write_text(w, *text);
    else w.null();
  };
  w.begin_object();
  w.key("agentId");
  ui_state::write_text(w, agent_id);
  w.key("plugin");
  ui_state::write_text(w, plugin);
  w.key("state");
  w.string(spelling(state));
  opt("event", event);
  opt("message", message);
  opt("sessionId", session_id);
  w.key("at");
  ui_state::write_text(w, at);
  w.end_object();
}

std::string at_text(std::int64_t unix_ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(unix_ms)};
  // floor rounds towards the past, so the time of day is never negative: -1 ms falls on 1969-12-31
  // with 23:59:59.999 left, where truncation would give 1970-01-01 and -1 ms.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

}  // namespace mod_status
