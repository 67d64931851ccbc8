#include "engine/store_core/hlc.hpp"


#include <charconv>
#include <limits>

namespace store::hlc {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
unsigned hex_value(char c) {
  return is_digit(c) ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'a' + 10);
}

constexpr std::size_t kMsDigits = 13;
constexpr std::size_t kCounterDigits = 4;
constexpr std::size_t kNodeDigits = 8;
constexpr std::size_t kStampLength = kMsDigits + 1 + kCounterDigits + 1 + kNodeDigits;

}  // namespace

// "{:013}-{:04x}-{}" of the three parts, written by hand: an import stamps
// every field it converts.
std::string stamp_text(Stamp stamp, std::string_view node) {
  char ms[24];
  const auto written = std::to_chars(ms, ms + sizeof ms, stamp.ms).ptr;
  const auto digits = static_cast<std::size_t>(written - ms);
  const std::size_t pad = digits < kMsDigits ? kMsDigits - digits : 0;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(pad + digits + 2 + kCounterDigits + node.size());
  out.append(pad, '0').append(ms, digits).push_back('-');
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(stamp.counter >> shift) & 0xF]);
  out.push_back('-');
  out.append(node);
  return out;
}

std::string tick(Clock& clock, std::uint64_t now) {
  Stamp next{now, 0};
  if (clock.last && clock.last->ms >= now) {
    const Stamp last = *clock.last;
    if (last.counter != std::numeric_limits<std::uint16_t>::max()) {
      next = Stamp{last.ms, static_cast<std::uint16_t>(last.counter + 1)};
    } else if (last.ms != std::numeric_limits<std::uint64_t>::max()) {
      next = Stamp{last.ms + 1, 0};
    } else {
      // The very last pair: wrapping would go back to zero and stamp older than
      // everything in the store, so the clock stays where it is.
      next = last;
    }
  }
  clock.last = next;
  return stamp_text(next, clock.node);
}

std::optional<std::string> high_text(const Clock& clock) {
  if (!clock.last) return std::nullopt;
  return stamp_text(*clock.last, clock.node);
}

std::optional<Stamp> parse_stamp(std::string_view text) {
  if (text.size() != kStampLength) return std::nullopt;
  constexpr std::size_t kFirstHyphen = kMsDigits;
  constexpr std::size_t kSecondHyphen = kMsDigits + 1 + kCounterDigits;
  if (text[kFirstHyphen] != '-' || text[kSecondHyphen] != '-') return std::nullopt;

  Stamp stamp;
  for (std::size_t i = 0; i < kFirstHyphen; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    stamp.ms = stamp.ms * 10 + static_cast<std::uint64_t>(text[i] - '0');  // 13 digits cannot overflow
  }
  unsigned counter = 0;
  for (std::size_t i = kFirstHyphen + 1; i < kSecondHyphen; ++i) {
    if (!is_lower_hex(text[i])) return std::nullopt;
    counter = counter * 16 + hex_value(text[i]);
  }
  stamp.counter = static_cast<std::uint16_t>(counter);
  for (std::size_t i = kSecondHyphen + 1; i < text.size(); ++i)
    if (!is_lower_hex(text[i])) return std::nullopt;
  return stamp;
}

std::string node_of(std::string_view engine_id) {
  // Count characters by their first bytes, so a multi-byte character is never
  // cut; stray continuation bytes simply travel with the character before them.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < engine_id.size(); ++i) {
    const auto byte = static_cast<unsigned char>(engine_id[i]);
    if ((byte & 0xC0) == 0x80) continue;
    if (seen == kNodeDigits) return std::string(engine_id.substr(0, i));
    ++seen;
  }
  return std::string(engine_id);
}

void observe(Clock& clock, Stamp stamp) {
  if (!clock.last || stamp > *clock.last) clock.last = stamp;
}

}  // namespace store::hlc
