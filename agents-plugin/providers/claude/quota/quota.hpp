// One reading of a provider's usage allowance (`quota::QuotaSnapshot`) and its
// windows: the compact form written into the quota cache's "snapshot" member
// and handed to the web interface, and its reader for the cache. What the
// reader takes back includes everything the writer writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/buffered.hpp"
#include "json/failure.hpp"
#include "kit/utf8.hpp"

namespace quota {

struct QuotaWindow {
  double percent = 0;                    // "percent": share used; NaN when not known (written as null)
  std::optional<std::string> resets_at;  // "resetsAt": a timestamp text, passed through
  std::optional<std::string> label;      // "label": the window's display name
};

struct QuotaSnapshot {
  std::optional<QuotaWindow> five_hour;  // "fiveHour"
  std::optional<QuotaWindow> seven_day;  // "sevenDay"
  std::optional<QuotaWindow> scoped;     // "scoped": a narrower scope, named by its label
  std::uint64_t age_ms = 0;              // "ageMs": age of the reading
};

// Appends the compact JSON of a reading: null when absent; windows always
// written (null when absent); a "percent" that is not finite as null.
void write_optional_snapshot(std::string& out, const std::optional<QuotaSnapshot>& snapshot);

// Writes one window member ("fiveHour", ...): the key, then null or the
// window object. `W` is json::Writer or json::PrettyWriter.
template <class W>
void write_window_member(W& w, std::string_view name, const std::optional<QuotaWindow>& window) {
  const auto text = [&w](const std::optional<std::string>& s) {
    if (!s) w.null();
    else if (kit::valid_utf8(*s)) w.string(*s);
    else w.string(kit::lossy_utf8(*s));
  };
  w.key(name);
  if (!window) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("percent");
  w.f64(window->percent);
  w.key("resetsAt");
  text(window->resets_at);
  w.key("label");
  text(window->label);
  w.end_object();
}

// Reads the value of a reading: null is no reading; an object (or an array of
// the values in declared order) is read with unknown members skipped and a
// member named twice refused. A null "percent" reads as NaN, so a window the
// writer wrote for a value that was not finite reads back.
json::Result<std::optional<QuotaSnapshot>> read_optional_snapshot(const json::Buffered& value);
// The same over a whole text holding one value.
json::Result<std::optional<QuotaSnapshot>> read_optional_snapshot(std::string_view text);
// Reads the value of "fiveHour", "sevenDay" or "scoped": null is no window.
json::Result<std::optional<QuotaWindow>> read_optional_window(const json::Buffered& value);

}  // namespace quota
