// The store's hybrid logical clock: stamps "<ms>-<counter>-<node>" that strictly
// increase for one clock whatever the wall clock does, so that copies of the
// store held by several engines can be merged field by field.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace store::hlc {

// Stamps compare by milliseconds, then counter; the node takes no part.
struct Stamp {
  std::uint64_t ms = 0;
  std::uint16_t counter = 0;
  friend auto operator<=>(const Stamp&, const Stamp&) = default;
};

// One clock per loaded store. `last` only grows.
struct Clock {
  std::optional<Stamp> last;  // latest stamp issued or seen; none for a fresh store
  std::string node;           // first 8 characters of the engine id
};

// "<ms, at least 13 digits>-<counter, 4 lowercase hex>-<node>".
std::string stamp_text(Stamp stamp, std::string_view node);

// Issues the next stamp for `now` (milliseconds since the epoch) and gives its text.
std::string tick(Clock& clock, std::uint64_t now);

// The clock's latest stamp as text ("hlcHigh"), or none when it has none.
std::optional<std::string> high_text(const Clock& clock);

// Exactly 13 decimal digits, "-", 4 of [0-9a-f], "-", 8 of [0-9a-f]; else none.
std::optional<Stamp> parse_stamp(std::string_view text);

// The first 8 characters (Unicode scalar values) of an engine id, or all of it.
std::string node_of(std::string_view engine_id);

// Raises `clock.last` to `stamp` when it is higher (or the clock has none).
void observe(Clock& clock, Stamp stamp);

}  // namespace store::hlc
