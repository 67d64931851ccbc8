// The page calls' pieces that need no view: call texts, text pages, the
// pattern check, the log cursors and answers.
#include <cmath>
#include <cstdint>
#include <limits>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser_mcp/page_text.hpp"

namespace browser_mcp::ops {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, so 0x82 passes while ASCII and lead bytes such
// as 0xE2 do not. Page cutting uses this to find character starts, the pattern check to count
// characters.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The pointer looks into args and holds only while args stays alive and unchanged. Null means the
// key is absent; a key holding JSON null gives a non-null pointer, so callers still test the type.
const json::Value* member(const json::Object& args, std::string_view key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &it->value();
}

// A value of the wrong type counts as absent: mode 7 gives the fallback "interactive". Without a
// fallback the result is the bare word null, which differs from the quoted string "null".
std::string string_arg(const json::Object& args, std::string_view key, std::optional<std::string_view> fallback) {
  if (const auto* v = member(args, key); v && v->is_string()) return js_string(std::string_view(v->get_string()));
  return fallback ? js_string(*fallback) : std::string("null");
}

// A whole number as JSON gives it: integers, and doubles without a fraction.
std::optional<std::int64_t> whole(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    // A larger value would turn negative in the cast: 18446744073709551615 would become -1.
    if (v->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v->get_uint64());
  }
  if (v->is_double()) {
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined. 3.0 gives 3; 3.5 and 1e300 give none.
    const double d = v->get_double();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// An absent, fractional, non-numeric or too large ref becomes -1, so the call keeps its argument
// count. A negative whole number goes out as it is.
std::string ref_arg(const json::Object& args) { return fmt::format("{}", whole(member(args, "ref")).value_or(-1)); }

std::string count_arg(const json::Object& args, std::string_view key, std::uint64_t fallback) {
  const auto* v = member(args, key);
  // Unsigned values are taken before whole() sees them, since it rejects those above the int64
  // maximum and a large sequence number would fall back. A negative count such as -5 does take the
  // fallback.
  if (v && v->is_uint64()) return fmt::format("{}", v->get_uint64());
  if (auto n = whole(v); n && *n >= 0) return fmt::format("{}", *n);
  return fmt::format("{}", fallback);
}

// Only a JSON true gives "true"; the string "yes" or the number 1 gives "false".
std::string bool_arg(const json::Object& args, std::string_view key) {
  const auto* v = member(args, key);
  return v && v->is_bool() && v->get_bool() ? "true" : "false";
}

// The value goes out as its own JSON whatever its type, which lets arrays and objects through. An
// absent key and an explicit null look the same in the call text.
std::string raw_arg(const json::Object& args, std::string_view key) {
  const auto* v = member(args, key);
  return v ? boost::json::serialize(*v) : std::string("null");
}

// An empty text stays an empty string; only a missing one becomes null.
json::Value text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return json::String(*text);
}

}  // namespace

std::string js_string(std::string_view text) {
  try {
    return boost::json::serialize(json::String(text));
  } catch (...) {
    return "\"\"";
  }
}

std::string js_string_or_null(const std::optional<std::string>& text) { return text ? js_string(*text) : "null"; }

TextPage cut_text_page(std::string_view text, std::size_t start) {
  // Clamping keeps substr from throwing for a start past the end; such a start gives an empty page
  // that is not truncated.
  std::size_t pos = std::min(start, text.size());
  while (pos < text.size() && continuation(static_cast<unsigned char>(text[pos]))) ++pos;
  // Offsets found below count from rest, so pos is added back to make next an offset into the
  // whole text.
  const std::string_view rest = text.substr(pos);
  if (rest.size() <= kTextPageBytes) return TextPage{std::string(rest), false, std::nullopt};
  // rest is longer than a page here, so rest[kTextPageBytes] exists, and a newline there still
  // allows a full 20480-byte page. Stopping at 1 avoids an empty page when the only newline in
  // reach is the first byte.
  for (std::size_t i = kTextPageBytes; i >= 1; --i) {
    if (rest[i] == '\n') return TextPage{std::string(rest.substr(0, i)), true, pos + i + 1};
  }
  // With no newline in reach, the cut backs up to a character start. For three-byte characters,
  // 20480 falls two bytes into one, so the page ends at 20478 and nothing is skipped.
  std::size_t i = kTextPageBytes;
  while (i > 0 && continuation(static_cast<unsigned char>(rest[i]))) --i;
  return TextPage{std::string(rest.substr(0, i)), true, pos + i};
}

// The scan follows only escapes, group depth and classes, so other syntax is not judged: "(?=x)"
// passes.
std::expected<void, std::string> check_filter_pattern(std::string_view pattern) {
  const auto refused = std::unexpected(std::string(kInvalidPattern));
  // Units are counted from each character's first byte, so 100 four-byte characters make 200 units
  // and just fit, though they take 400 bytes.
  std::size_t units = 0;
  for (unsigned char c : pattern) {
    if (continuation(c)) continue;
    units += c >= 0xF0 ? 2 : 1;  // a four-byte sequence is a surrogate pair
  }
  if (units > PATTERN_MAX_UNITS) return refused;
  // This is a depth, not a total, so ")(" is refused at its first character although the counts
  // match.
  std::size_t groups = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return refused;
      ++i;  // the escaped character's further bytes are never special
      continue;
    }
    // Inside a class only ']' matters: parentheses and a further '[' are literal, so "[(]" leaves
    // no group open.
    if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
    } else if (c == '(') {
      ++groups;
    } else if (c == ')') {
      if (groups == 0) return refused;
      --groups;
    }
  }
  if (in_class || groups > 0) return refused;
  return {};
}

// The keys are the ones call_text reads for "console". A null level or pattern is no string, so
// string_arg writes it as null there, and since_seq stays unsigned for count_arg.
json::Object console_call_args(const std::optional<std::string>& level, const std::optional<std::string>& pattern,
                               std::uint64_t since_seq) {
  json::Object out;
  out["level"] = text_or_null(level);
  out["pattern"] = text_or_null(pattern);
  out["sinceSeq"] = since_seq;
  return out;
}

json::Object network_call_args(const std::optional<std::string>& status,
                               const std::optional<std::string>& host_pattern, std::uint64_t since_seq) {
  json::Object out;
  out["status"] = text_or_null(status);
  out["hostPattern"] = text_or_null(host_pattern);
  out["sinceSeq"] = since_seq;
  return out;
}

// agent_expr is inserted unchanged; only the argument values are encoded. Bad or missing arguments
// do not fail the call, as each helper puts in its substitute.
std::optional<std::string> call_text(std::string_view agent_expr, std::string_view op, const json::Object& a) {
  if (op == "read") {
    return fmt::format("{}.read({},{},{})", agent_expr, string_arg(a, "mode", "interactive"),
                       string_arg(a, "selector", std::nullopt), count_arg(a, "cursor", 0));
  }
  if (op == "find") return fmt::format("{}.find({})", agent_expr, string_arg(a, "query", ""));
  if (op == "click") return fmt::format("{}.click({})", agent_expr, ref_arg(a));
  if (op == "type") {
    return fmt::format("{}.type({},{},{})", agent_expr, ref_arg(a), string_arg(a, "text", ""), bool_arg(a, "submit"));
  }
  if (op == "press") {
    return fmt::format("{}.press({},{})", agent_expr, string_arg(a, "key", ""), raw_arg(a, "modifiers"));
  }
  if (op == "scroll") {
    // An amount of 0 is kept; 800 stands in only for a missing or unusable one. The ref is passed
    // raw, so its absence shows as null rather than the -1 that click and type send.
    return fmt::format("{}.scroll({},{},{})", agent_expr, string_arg(a, "direction", "down"),
                       count_arg(a, "amount", 800), raw_arg(a, "ref"));
  }
  if (op == "fill") return fmt::format("{}.fill({})", agent_expr, raw_arg(a, "fields"));
  if (op == "title") return fmt::format("{}.title()", agent_expr);
  if (op == "evaluate") return fmt::format("{}.evaluate({})", agent_expr, string_arg(a, "expression", ""));
  if (op == "text_present") return fmt::format("{}.text_present({})", agent_expr, string_arg(a, "text", ""));
  if (op == "selector_present") {
    return fmt::format("{}.selector_present({})", agent_expr, string_arg(a, "selector", ""));
  }
  if (op == "console") {
    return fmt::format("{}.console({},{},{})", agent_expr, string_arg(a, "level", std::nullopt),
                       string_arg(a, "pattern", std::nullopt), count_arg(a, "sinceSeq", 0));
  }
  if (op == "network") {
    return fmt::format("{}.network({},{},{})", agent_expr, string_arg(a, "status", std::nullopt),
                       string_arg(a, "hostPattern", std::nullopt), count_arg(a, "sinceSeq", 0));
  }
  return std::nullopt;
}

// Each field is decoded on its own, and one that is missing or of the wrong type keeps its
// default. Non-string lines are dropped singly: ["a",3,"b"] gives a and b.
LogAnswer log_answer(const json::Object& answer) {
  LogAnswer out;
  if (const auto* lines = member(answer, "lines"); lines && lines->is_array()) {
    for (const auto& line : lines->get_array()) {
      if (line.is_string()) out.lines.emplace_back(line.get_string());
    }
  }
  if (const auto* seq = member(answer, "nextSeq")) {
    // The unsigned case comes first so that numbers above the int64 maximum survive. Otherwise 4.0
    // gives 4, and -2 leaves 0.
    if (seq->is_uint64()) {
      out.next_seq = seq->get_uint64();
    } else if (auto n = whole(seq); n && *n >= 0) {
      out.next_seq = static_cast<std::uint64_t>(*n);
    }
  }
  if (const auto* gen = member(answer, "gen"); gen && gen->is_string()) out.gen = std::string(gen->get_string());
  if (const auto* cut = member(answer, "truncated"); cut && cut->is_bool()) out.truncated = cut->get_bool();
  return out;
}

// The pair is copied out under the lock, so the caller holds nothing that a later put or
// forget_agent could change.
std::optional<std::pair<std::string, std::uint64_t>> LogCursors::get(std::string_view agent, std::string_view tab,
                                                                     std::string_view kind) const {
  std::lock_guard lock(mutex_);
  auto it = cursors_.find({std::string(agent), std::string(tab), std::string(kind)});
  if (it == cursors_.end()) return std::nullopt;
  return it->second;
}

void LogCursors::put(std::string_view agent, std::string_view tab, std::string_view kind, std::string gen,
                     std::uint64_t next_seq) {
  std::lock_guard lock(mutex_);
  // Generation and sequence number are replaced together under one lock, so a reader does not see
  // a number paired with another document's generation.
  cursors_[{std::string(agent), std::string(tab), std::string(kind)}] = {std::move(gen), next_seq};
}

void LogCursors::forget_agent(std::string_view agent) {
  std::lock_guard lock(mutex_);
  // The agent is the key's first part, so this takes in all its tabs and both log kinds.
  std::erase_if(cursors_, [&](const auto& entry) { return std::get<0>(entry.first) == agent; });
}

}  // namespace browser_mcp::ops
