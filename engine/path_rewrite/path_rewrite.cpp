/*
 * Replaces whole-path mentions of old directories with new ones in plain text, JSON and JSON
 * lines. Each form ends in rewrite_text, which merges the matches of all rules from left to right
 * and never scans what it has inserted. For JSON the document is validated first, and a simple
 * scan for quotes then relies on that: string values are decoded, rewritten and quoted again, and
 * the rest is copied. rewrite_file chooses the form by extension first and by content second.
 */
#include "engine/path_rewrite/path_rewrite.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "json/buffered.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "kit/utf8.hpp"

namespace path_rewrite {
namespace {

bool is_separator(char32_t c) { return c == U'/' || c == U'\\'; }

// Text with its trailing separators removed, unless nothing else is left.
std::string_view strip_separators(std::string_view s) {
  // Going byte by byte is fine in UTF-8, where no byte of a longer character equals a slash or
  // backslash. `/a/b//` becomes `/a/b`, while `//` stays whole.
  std::size_t end = s.size();
  while (end > 0 && is_separator(static_cast<unsigned char>(s[end - 1]))) --end;
  return end == 0 ? s : s.substr(0, end);
}

struct Range {
  char32_t lo;
  char32_t hi;
};

// The Unicode "No" numbers (superscripts, fractions, circled digits...), from
// the Unicode 14 character database; letters and the other digits come from
// the C library's character classes.
constexpr Range kOtherNumbers[] = {
    {0xB2, 0xB3},       {0xB9, 0xB9},       {0xBC, 0xBE},       {0x9F4, 0x9F9},     {0xB72, 0xB77},
    {0xBF0, 0xBF2},     {0xC78, 0xC7E},     {0xD58, 0xD5E},     {0xD70, 0xD78},     {0xF2A, 0xF33},
    {0x1369, 0x137C},   {0x17F0, 0x17F9},   {0x19DA, 0x19DA},   {0x2070, 0x2070},   {0x2074, 0x2079},
    {0x2080, 0x2089},   {0x2150, 0x215F},   {0x2189, 0x2189},   {0x2460, 0x249B},   {0x24EA, 0x24FF},
    {0x2776, 0x2793},   {0x2CFD, 0x2CFD},   {0x3192, 0x3195},   {0x3220, 0x3229},   {0x3248, 0x324F},
    {0x3251, 0x325F},   {0x3280, 0x3289},   {0x32B1, 0x32BF},   {0xA830, 0xA835},   {0x10107, 0x10133},
    {0x10175, 0x10178}, {0x1018A, 0x1018B}, {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10858, 0x1085F},
    {0x10879, 0x1087F}, {0x108A7, 0x108AF}, {0x108FB, 0x108FF}, {0x10916, 0x1091B}, {0x109BC, 0x109BD},
    {0x109C0, 0x109CF}, {0x109D2, 0x109FF}, {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E}, {0x10A9D, 0x10A9F},
    {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F}, {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF},
    {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26}, {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB}, {0x11052, 0x11065},
    {0x111E1, 0x111F4}, {0x1173A, 0x1173B}, {0x118EA, 0x118F2}, {0x11C5A, 0x11C6C}, {0x11FC0, 0x11FD4},
    {0x16B5B, 0x16B61}, {0x16E80, 0x16E96}, {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378}, {0x1E8C7, 0x1E8CF},
    {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4}, {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D},
    {0x1F100, 0x1F10C},
};

// Needs the table sorted and free of overlaps: the only range that can hold `c` is the last one
// starting at or below it. For 0xBD that is 0xBC-0xBE, a hit; for 0xBA it is 0xB9-0xB9, which ends
// too early.
bool other_number(char32_t c) {
  const auto* it = std::upper_bound(std::begin(kOtherNumbers), std::end(kOtherNumbers), c,
                                    [](char32_t v, const Range& r) { return v < r.lo; });
  return it != std::begin(kOtherNumbers) && c <= std::prev(it)->hi;
}

// The C library's UTF-8 character classes; created once and never changed.
locale_t utf8_ctype() {
  // Naming the locale keeps the result independent of the process's own locale setting. newlocale
  // gives null where C.UTF-8 is not installed, so callers must check.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_path_char(char32_t c) {
  // ASCII is settled without the locale. Spaces, quotes, colons and the like fall through to false
  // and so bound a path.
  if (c < 0x80) {
    if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9')) return true;
    return c == U'+' || c == U'-' || c == U'.' || c == U'/' || c == U'@' || c == U'\\' || c == U'_' ||
           c == U'~';
  }
  if (other_number(c)) return true;
  const locale_t loc = utf8_ctype();
  // Without the classes a non-ASCII character counts as part of a name, so
  // that nothing is rewritten that might not be a whole path.
  if (loc == static_cast<locale_t>(nullptr)) return true;
  return ::iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

// Lies above the last Unicode code point, 0x10FFFF, so no decoded character can equal it.
constexpr char32_t kUndecodable = 0xFFFFFFFF;

char32_t decode_at(std::string_view s, std::size_t at) {
  std::size_t maximal = 0;
  const std::size_t len = kit::utf8_sequence(s.substr(at), maximal);
  if (len == 0) return kUndecodable;
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[at + k])); };
  // Joins the payload bits of the lead byte with six from each following byte: C3 A9 gives (3 <<
  // 6) | 0x29 = 0xE9.
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The character that ends just before `at` (which is not 0).
char32_t char_before(std::string_view s, std::size_t at) {
  // Steps back over continuation bytes to a possible lead byte, at most four bytes in all, the
  // longest UTF-8 sequence.
  std::size_t start = at - 1;
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t maximal = 0;
  // The sequence must end exactly at `at`. In `a` followed by a stray 0x80 the walk stops at `a`,
  // whose length 1 is not 2, so the character counts as undecodable.
  if (kit::utf8_sequence(s.substr(start), maximal) != at - start) return kUndecodable;
  return decode_at(s, start);
}

// The two sides differ. A separator in front rejects, as `/a/b` inside `/x/a/b` is another path;
// one behind is accepted, as in `/a/b/c`. `/a/bc` and `/a/b.txt` are rejected, and so is a match
// beside bytes that do not decode.
bool accepted(std::string_view text, std::size_t at, std::size_t len) {
  if (at > 0) {
    const char32_t before = char_before(text, at);
    if (before == kUndecodable || is_path_char(before)) return false;
  }
  const std::size_t end = at + len;
  if (end == text.size()) return true;
  const char32_t after = decode_at(text, end);
  if (after == kUndecodable) return false;
  return is_separator(after) || !is_path_char(after);
}

constexpr std::size_t kNone = std::string_view::npos;

// The first accepted occurrence of `from` in `text` at or after `at`.
std::size_t find_accepted(std::string_view text, std::string_view from, std::size_t at) {
  while (at <= text.size()) {
    const std::size_t found = text.find(from, at);
    if (found == kNone) return kNone;
    if (accepted(text, found, from.size())) return found;
    // Moves on by one byte, not by the length of `from`, so a later match that overlaps the
    // rejected one is still tried.
    at = found + 1;
  }
  return kNone;
}

// JSON white space as the token scan skips it (form feed included).
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The check for the end refuses a second value after the first, so several JSON lines together do
// not pass as one document.
bool valid_json(std::string_view bytes) {
  json::Arena arena;
  json::Reader reader(bytes, arena);
  if (!reader.skip_value()) return false;
  reader.skip_ws();
  return reader.at_end();
}

// The end (one past the closing quote, or the end of input) of the string
// token whose opening quote is at `at`.
std::size_t string_token_end(std::string_view bytes, std::size_t at) {
  std::size_t i = at + 1;
  while (i < bytes.size()) {
    if (bytes[i] == '\\') {
      // Skips the escaped character too, so an escaped quote does not end the token: in `"a\"b"`
      // the scan jumps from index 2 to 4 and returns 6.
      i += 2;
      continue;
    }
    if (bytes[i] == '"') return i + 1;
    ++i;
  }
  return bytes.size();
}

std::optional<std::string> decode_string(std::string_view token) {
  json::Arena arena;
  json::Reader reader(token, arena);
  const auto text = reader.read_string();
  // The reader must stop exactly where string_token_end did; otherwise the caller copies the token
  // as it stands. The text is copied out because the arena ends with this function.
  if (!text || reader.offset() != token.size()) return std::nullopt;
  return std::string(*text);
}

}  // namespace

// ---- Rules ------------------------------------------------------------------

Rules Rules::push(std::string_view from, std::string_view to) && {
  const std::string_view f = strip_separators(from);
  const std::string_view t = strip_separators(to);
  // An empty `from` must never become a rule: it would match without moving rewrite_text forward,
  // and its loop would not end. An empty `to` is allowed and deletes the mention.
  if (!f.empty() && f != t) rules_.push_back(Rule{std::string(f), std::string(t)});
  return std::move(*this);
}

Rules Rules::push(std::string_view from, std::string_view to) const& {
  // Works on a copy, so a list that is still in use elsewhere keeps its rules.
  Rules copy = *this;
  return std::move(copy).push(from, to);
}

// ---- Text -------------------------------------------------------------------

std::optional<std::string> rewrite_text(const Rules& rules, std::string_view text) {
  const std::vector<Rule>& list = rules.rules();
  if (list.empty()) return std::nullopt;
  // Each rule's next accepted occurrence; one found at or after the position
  // stays the first one there, so it is searched for again only once passed.
  std::vector<std::size_t> next(list.size());
  for (std::size_t r = 0; r < list.size(); ++r) next[r] = find_accepted(text, list[r].from, 0);

  std::string out;
  bool changed = false;
  std::size_t pos = 0;
  for (;;) {
    std::size_t best = kNone;
    for (std::size_t r = 0; r < list.size(); ++r) {
      if (next[r] != kNone && next[r] < pos) next[r] = find_accepted(text, list[r].from, pos);
      if (next[r] == kNone) continue;
      // With rules for `/a` and `/a/b`, both match at 0 in `/a/b/c` and the longer one is applied.
      // The strict comparisons leave a full tie with the earlier rule.
      if (best == kNone || next[r] < next[best] ||
          (next[r] == next[best] && list[r].from.size() > list[best].from.size())) {
        best = r;
      }
    }
    if (best == kNone) break;
    const std::size_t at = next[best];
    out.append(text.substr(pos, at - pos));
    out.append(list[best].to);
    // Positions refer to the source, so inserted text is never matched again: rules `/a` to `/b`
    // and `/b` to `/a` turn `/a /b` into `/b /a`.
    pos = at + list[best].from.size();
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(pos));
  return out;
}

// ---- JSON -------------------------------------------------------------------

std::string rewrite_json(const Rules& rules, std::string_view bytes) {
  // Validation has to come first: only in valid JSON is each quote found by the scan below sure to
  // open a string.
  if (rules.empty() || !valid_json(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t quote = bytes.find('"', i);
    if (quote == kNone) {
      out.append(bytes.substr(i));
      break;
    }
    out.append(bytes.substr(i, quote - i));
    const std::size_t end = string_token_end(bytes, quote);
    const std::string_view token = bytes.substr(quote, end - quote);
    i = end;

    std::size_t look = end;
    while (look < bytes.size() && json_space(bytes[look])) ++look;
    // Outside strings, valid JSON has a colon only after a member name, so looking past the white
    // space is enough to tell names from values.
    const bool is_key = look < bytes.size() && bytes[look] == ':';
    if (is_key) {
      out.append(token);
      continue;
    }
    const std::optional<std::string> decoded = decode_string(token);
    // Rules see the decoded text, so a value written `C:\\a` matches the rule text `C:\a`. Without
    // a match the original token is kept, with its own choice of escapes.
    std::optional<std::string> rewritten = decoded ? rewrite_text(rules, *decoded) : std::nullopt;
    if (rewritten) {
      out.append(json::quote(*rewritten));
    } else {
      out.append(token);
    }
  }
  return out;
}

std::string rewrite_jsonl(const Rules& rules, std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = bytes.find('\n', at);
    // The slice includes its line feed, and a last line without one runs to the end. `end` is
    // always past `at`, so the loop moves on.
    end = end == kNone ? bytes.size() : end + 1;
    out.append(rewrite_json(rules, bytes.substr(at, end - at)));
    at = end;
  }
  return out;
}

std::string rewrite_file(const Rules& rules, const std::filesystem::path& path, std::string content) {
  // Must precede the content checks: several JSON lines are not one document and would end up in
  // rewrite_text, which also changes member names. A file named just `.jsonl` has no extension and
  // does not come here.
  if (path.extension() == ".jsonl") return rewrite_jsonl(rules, content);
  // Tested here although rewrite_json tests again, because its result cannot tell invalid JSON,
  // which goes on to the text form, from valid JSON without a match.
  if (valid_json(content)) return rewrite_json(rules, content);
  if (kit::valid_utf8(content)) {
    std::optional<std::string> text = rewrite_text(rules, content);
    return text ? std::move(*text) : std::move(content);
  }
  return content;
}

}  // namespace path_rewrite
