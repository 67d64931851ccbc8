/*
 * Turns the JSON body of a page command into typed argument values, and typed results back into
 * JSON text. An Args reads the body once into key and value pairs; the command_arg functions then
 * look a key up through locate and run a conversion on its value, most of them through
 * required_arg or optional_arg, which differ in how they take a missing key and null. Conversions
 * fail with a bare reason, and the layer above them adds the command and key, so a conversion can
 * be nested in another without repeating that prefix. The writers at the end build each answer in
 * one string, and only the record writers can report a failure.
 */
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/workspace_store/workspace/text.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace gui {

// Members are gathered in a local list and moved into members_ only after the whole body has
// parsed, so each early return leaves no members at all: a malformed body, or one that is not an
// object, makes lookups report a missing key instead of a parse error. The value texts are views
// into the invocation's JSON string, so that string must outlive this object.
Args::Args(const api::Invocation& invocation) : command_(invocation.command) {
  const std::string* text = invocation.json();
  // No JSON text is a different case from JSON that fails to parse: it sets raw_, and locate then
  // answers with its bytes payload failure.
  if (!text) {
    raw_ = true;
    return;
  }
  json::Reader r(*text, arena_);
  if (!r.consume('{')) return;
  std::vector<std::pair<std::string_view, ArgValue>> members;
  if (!r.consume('}')) {
    for (;;) {
      auto key = r.read_string();
      if (!key || !r.consume(':')) return;
      // Whitespace is skipped before the offset is taken, so the kept text starts at the value
      // itself. In `{"a": [1, 2]}` start is 6, the position of the inner bracket, not 5.
      r.skip_ws();
      const std::size_t start = r.offset();
      auto value = r.read_value(1);
      if (!value) return;
      members.emplace_back(*key, ArgValue{*value, std::string_view(*text).substr(start, r.offset() - start)});
      if (r.consume(',')) continue;
      if (r.consume('}')) break;
      return;
    }
  }
  r.skip_ws();
  // Text after the closing brace discards the members already read.
  if (!r.at_end()) return;
  members_ = std::move(members);
}

// Searches in body order, so the first of two equal keys wins. The result points into members_ and
// is good only as long as this Args is.
const ArgValue* Args::find(std::string_view key) const {
  for (const auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The key comes first in the text although the command comes first in the parameters: command
// "open", key "id" and reason "x" give "invalid args `id` for command `open`: x".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

namespace {

// A float as the page's texts show it: its shortest digits laid out without
// an exponent, always with a decimal point (24.0, 1e22 as
// 10000000000000000000000.0, 1e-7 as 0.0000001).
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // the conversion fits and its error code need not be looked at.
  char buf[40];
  const auto end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  std::string_view s(buf, static_cast<std::size_t>(end - buf));  // [-]D[.DDD]e(+|-)XX
  std::string out;
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string digits(1, s[0]);
  // A single digit has no decimal point after it (1e-07), so there is nothing more to gather;
  // otherwise the digits after the point start at index 2.
  if (e > 1) digits.append(s.substr(2, e - 2));
  std::string_view exponent = s.substr(e + 1);
  // std::from_chars takes a minus sign but not a plus sign, so a leading plus would leave exp at
  // 0.
  if (exponent.front() == '+') exponent.remove_prefix(1);
  int exp = 0;
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), exp);
  // the decimal point stands after `point` digits
  const long point = static_cast<long>(exp) + 1;
  const long count = static_cast<long>(digits.size());
  // Three layouts follow. 1e-7 has digits "1" and point -6, giving "0.", six zeros and "1". 24 has
  // digits "24" and point 2, equal to count, so only ".0" is added. 1.5 has digits "15" and point
  // 1, so the point falls inside them. Zero has one digit and point 1, and becomes "0.0".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string describe_found(const json::Buffered& value) {
  // Real numbers are described here so that their text follows float_text; the other kinds use the
  // library's own description.
  if (value.kind() == json::Kind::real) return fmt::format("floating point `{}`", float_text(value.as_real()));
  return json::describe(value);
}

namespace {

using json::Buffered;

// A conversion's value, or its reason (not yet wrapped).
template <class T>
using Reason = std::expected<T, std::string>;

std::unexpected<std::string> refuse_type(const Buffered& found, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", describe_found(found), expected));
}

std::unexpected<std::string> invalid_value(std::string_view found, std::string_view expected) {
  return std::unexpected(fmt::format("invalid value: {}, expected {}", found, expected));
}

std::unexpected<std::string> duplicate_field(std::string_view key) {
  return std::unexpected(fmt::format("duplicate field `{}`", key));
}

std::unexpected<std::string> missing_field(std::string_view key) {
  return std::unexpected(fmt::format("missing field `{}`", key));
}

// The value of `key` as given: null when the key is missing or the body holds
// no object; a failure for an empty key or a raw body.
Arg<const ArgValue*> locate(std::string_view command, std::string_view key, const Args& args) {
  // Tested ahead of the raw body, so an empty key gets this reason whatever the body is.
  if (key.empty())
    return std::unexpected(invalid_args(
        command, key, fmt::format("command {} has an argument with no name with a non-optional value", command)));
  if (args.raw_body())
    return std::unexpected(invalid_args(
        command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
  // A null pointer here is still a success, so callers must test the result first and the pointer
  // second.
  return args.find(key);
}

std::unexpected<std::string> missing_key(std::string_view command, std::string_view key) {
  return std::unexpected(invalid_args(command, key, fmt::format("command {} missing required key {}", command, key)));
}

// A required argument: missing fails; null goes to the conversion (and fails
// there unless the conversion takes null).
template <class Convert>
auto required_arg(std::string_view command, std::string_view key, const Args& args, Convert convert)
    -> Arg<typename decltype(convert(std::declval<const Buffered&>()))::value_type> {
  // The argument type is taken from the conversion's result, so passing read_u16 yields an Arg of
  // std::uint16_t. A failure from locate is already wrapped and goes on unchanged; only the
  // conversion's bare reason passes through invalid_args, otherwise the prefix would appear twice.
  auto found = locate(command, key, args);
  if (!found) return std::unexpected(std::move(found).error());
  if (*found == nullptr) return missing_key(command, key);
  auto value = convert((*found)->value);
  if (!value) return std::unexpected(invalid_args(command, key, value.error()));
  return std::move(*value);
}

// An optional argument: missing or null is absent.
template <class Convert>
auto optional_arg(std::string_view command, std::string_view key, const Args& args, Convert convert)
    -> Arg<std::optional<typename decltype(convert(std::declval<const Buffered&>()))::value_type>> {
  auto found = locate(command, key, args);
  if (!found) return std::unexpected(std::move(found).error());
  // Null is caught before the conversion runs, so `{}` and `{"n": null}` both give an empty
  // optional, while a value of the wrong type still fails.
  if (*found == nullptr || (*found)->value.is_null()) return std::nullopt;
  auto value = convert((*found)->value);
  if (!value) return std::unexpected(invalid_args(command, key, value.error()));
  return std::optional(std::move(*value));
}

Reason<std::string> read_text(const Buffered& v) {
  if (v.kind() != json::Kind::string) return refuse_type(v, "a string");
  return std::string(v.as_string());
}

// Nothing is coerced: the number 1 or the string "true" is refused.
Reason<bool> read_flag(const Buffered& v) {
  if (v.kind() != json::Kind::boolean) return refuse_type(v, "a boolean");
  return v.as_bool();
}

// An unsigned integer up to `max`; `width` names it in failures ("u16").
Reason<std::uint64_t> read_unsigned(const Buffered& v, std::uint64_t max, std::string_view width) {
  // An integer outside the range is an invalid value, and anything else is an invalid type. For
  // u16, 70000 gives "invalid value: integer `70000`, expected u16", while 1.5 gives "invalid
  // type: floating point `1.5`, expected u16".
  if (v.kind() == json::Kind::uint) {
    if (v.as_uint() > max) return invalid_value(fmt::format("integer `{}`", v.as_uint()), width);
    return v.as_uint();
  }
  // Every sint is refused without looking at its sign, which relies on the reader marking
  // non-negative integers as uint.
  if (v.kind() == json::Kind::sint) return invalid_value(fmt::format("integer `{}`", v.as_sint()), width);
  return refuse_type(v, width);
}

Reason<std::uint16_t> read_u16(const Buffered& v) {
  auto n = read_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!n) return std::unexpected(std::move(n).error());
  // The limit passed above keeps the value within 16 bits, so this cast loses nothing. Limit and
  // cast must change together.
  return static_cast<std::uint16_t>(*n);
}

Reason<std::uint32_t> read_u32(const Buffered& v) {
  auto n = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return std::unexpected(std::move(n).error());
  return static_cast<std::uint32_t>(*n);
}

// Any number as a 64-bit float: integers are converted.
Reason<double> read_f64(const Buffered& v) {
  switch (v.kind()) {
    case json::Kind::uint:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(v.as_uint());
    case json::Kind::sint:
      return static_cast<double>(v.as_sint());
    case json::Kind::real:
      return v.as_real();
    default:
      return refuse_type(v, "f64");
  }
}

// One item of the wrong type fails the whole list, and the reason describes that item but not its
// position. An empty array is accepted and gives an empty list.
Reason<std::vector<std::string>> read_text_list(const Buffered& v) {
  if (v.kind() != json::Kind::array) return refuse_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.items().size());
  for (const Buffered& item : v.items()) {
    if (item.kind() != json::Kind::string) return refuse_type(item, "a string");
    out.emplace_back(item.as_string());
  }
  return out;
}

Reason<std::unordered_map<std::string, std::vector<std::string>>> read_text_list_map(const Buffered& v) {
  if (v.kind() != json::Kind::object) return refuse_type(v, "a map");
  std::unordered_map<std::string, std::vector<std::string>> out;
  out.reserve(v.members().size());
  for (const json::Member& m : v.members()) {
    auto list = read_text_list(m.value);
    // The reason is passed on as it is, so it does not say under which key the bad list stood.
    if (!list) return std::unexpected(std::move(list).error());
    // a key given twice keeps its last list
    out.insert_or_assign(std::string(m.key), std::move(*list));
  }
  return out;
}

// A provider kind as the workspace reads one, from the argument's parsed value.
Reason<workspace::AgentKind> read_agent_kind(const Buffered& v) {
  auto value = json::to_value(v);
  // Only the description is kept, since the callers add the command and key themselves.
  if (!value) return std::unexpected(std::move(value.error().description));
  return workspace::agent_kind_from_value(*value);
}

// A rectangle as an object of the four fields or an array of four numbers;
// `name` is the type the reasons expect ("struct Bounds").
Reason<Bounds> read_rect_named(const Buffered& v, std::string_view name) {
  // This order is also the order of the array form and of the Bounds initializer at the end, so a
  // change here must be made there too.
  static constexpr std::string_view kKeys[] = {"x", "y", "width", "height"};
  double values[4] = {};
  if (v.kind() == json::Kind::object) {
    bool given[4] = {};
    for (const json::Member& m : v.members()) {
      for (std::size_t i = 0; i < 4; ++i) {
        // A member matching none of the four keys runs through the loop without effect, so unknown
        // fields are ignored.
        if (m.key != kKeys[i]) continue;
        // Tested before the value is read, so a second `x` is reported as a duplicate even if its
        // value is not a number.
        if (given[i]) return duplicate_field(kKeys[i]);
        auto d = read_f64(m.value);
        if (!d) return std::unexpected(std::move(d).error());
        values[i] = *d;
        given[i] = true;
        break;
      }
    }
    // Reports the first gap in the order of kKeys, not of the body: `{"height": 1}` fails on `x`.
    for (std::size_t i = 0; i < 4; ++i)
      if (!given[i]) return missing_field(kKeys[i]);
  } else if (v.kind() == json::Kind::array) {
    const auto items = v.items();
    for (std::size_t i = 0; i < 4; ++i) {
      // The length is tested at each step, before the item is read. `[1, 2, 3]` stops at i = 3
      // with "invalid length 3, expected struct Bounds with 4 elements", whereas `["a"]` fails on
      // the type of its first item.
      if (i == items.size())
        return std::unexpected(fmt::format("invalid length {}, expected {} with 4 elements", i, name));
      auto d = read_f64(items[i]);
      if (!d) return std::unexpected(std::move(d).error());
      values[i] = *d;
    }
    // Surplus items are noticed only after the first four have converted, so a bad number among
    // those is reported first.
    if (items.size() > 4)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", items.size()));
  } else {
    return refuse_type(v, name);
  }
  return Bounds{values[0], values[1], values[2], values[3]};
}

// Both readers accept the same shapes; they differ only in the type name shown in failures.
Reason<Bounds> read_bounds(const Buffered& v) { return read_rect_named(v, "struct Bounds"); }
Reason<Bounds> read_css_rect(const Buffered& v) { return read_rect_named(v, "struct CssRect"); }

// A non-negative integer, as wide as the page sends.
Reason<unsigned __int128> read_u128(const Buffered& v) {
  // read_unsigned returns 64 bits, so the result never exceeds 18446744073709551615 although its
  // type is wider. Negative and fractional numbers fail with u128 as the expected type.
  auto n = read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u128");
  if (!n) return std::unexpected(std::move(n).error());
  return static_cast<unsigned __int128>(*n);
}

// Unlike a rectangle, an attachment must be an object, and its unknown fields are kept in extra
// instead of being ignored.
Reason<workspace::Attachment> read_attachment(const Buffered& v) {
  if (v.kind() != json::Kind::object) return refuse_type(v, "struct Attachment");
  workspace::Attachment out;
  bool has_n = false, has_path = false;
  for (const json::Member& m : v.members()) {
    if (m.key == "n") {
      if (has_n) return duplicate_field("n");
      auto n = read_u32(m.value);
      if (!n) return std::unexpected(std::move(n).error());
      out.n = *n;
      has_n = true;
    } else if (m.key == "path") {
      if (has_path) return duplicate_field("path");
      auto path = read_text(m.value);
      if (!path) return std::unexpected(std::move(path).error());
      out.path = std::move(*path);
      has_path = true;
    } else {
      auto kept = json::to_value(m.value);
      if (!kept) return std::unexpected(std::move(kept).error().description);
      // A repeated unknown field keeps its last value, while a repeated `n` or `path` is refused.
      out.extra.insert_or_assign(std::string(m.key), std::move(*kept));
    }
  }
  // These flags tell an absent field from a given one, because out holds a value for both either
  // way. When both are absent, `n` is the one reported.
  if (!has_n) return missing_field("n");
  if (!has_path) return missing_field("path");
  return out;
}

// A single bad attachment fails the whole list; the attachments already read are dropped with it.
Reason<std::vector<workspace::Attachment>> read_attachments(const Buffered& v) {
  if (v.kind() != json::Kind::array) return refuse_type(v, "a sequence");
  std::vector<workspace::Attachment> out;
  out.reserve(v.items().size());
  for (const Buffered& item : v.items()) {
    auto a = read_attachment(item);
    if (!a) return std::unexpected(std::move(a).error());
    out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace

Arg<std::string> command_arg_string(std::string_view command, std::string_view key, const Args& args) {
  return required_arg(command, key, args, read_text);
}

std::optional<std::vector<std::string>> command_text_args(std::string_view command, api::Invocation& invocation,
                                                          std::initializer_list<std::string_view> keys) {
  // The body is parsed once for all the keys. The values are copied into strings, so the result
  // does not depend on this Args after the return.
  const Args args(invocation);
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const std::string_view key : keys) {
    // Values are read in the order of keys, and the result keeps that order. The first one for
    // which answered gives nothing ends the loop, so later keys are not looked at.
    auto value = answered(invocation, command_arg_string(command, key, args));
    if (!value) return std::nullopt;
    out.push_back(std::move(*value));
  }
  return out;
}

Arg<std::optional<std::string>> command_arg_opt_string(std::string_view command, std::string_view key,
                                                       const Args& args) {
  return optional_arg(command, key, args, read_text);
}

Arg<bool> command_arg_bool(std::string_view command, std::string_view key, const Args& args) {
  return required_arg(command, key, args, read_flag);
}

Arg<std::optional<bool>> command_arg_opt_bool(std::string_view command, std::string_view key, const Args& args) {
  return optional_arg(command, key, args, read_flag);
}

Arg<std::uint16_t> command_arg_u16(std::string_view command, std::string_view key, const Args& args) {
  return required_arg(command, key, args, read_u16);
}

Arg<std::uint32_t> command_arg_u32(std::string_view command, std::string_view key, const Args& args) {
  return required_arg(command, key, args, read_u32);
}

Arg<std::optional<std::uint32_t>> command_arg_opt_u32(std::string_view command, std::string_view key,
                                                   const Args& args) {
  return optional_arg(command, key, args, read_u32);
}

Arg<std::vector<std::string>> command_arg_string_list(std::string_view command, std::string_view key,
                                                      const Args& args) {
  return required_arg(command, key, args, read_text_list);
}

Arg<std::optional<std::vector<std::string>>> command_arg_opt_string_list(std::string_view command,
                                                                         std::string_view key, const Args& args) {
  return optional_arg(command, key, args, read_text_list);
}

Arg<std::optional<std::unordered_map<std::string, std::vector<std::string>>>> command_arg_opt_string_list_map(
    std::string_view command, std::string_view key, const Args& args) {
  return optional_arg(command, key, args, read_text_list_map);
}

Arg<std::optional<workspace::AgentKind>> command_arg_opt_enum(std::string_view command, std::string_view key,
                                                              const Args& args) {
  return optional_arg(command, key, args, read_agent_kind);
}

Arg<workspace::AgentKind> command_arg_enum(std::string_view command, std::string_view key, const Args& args) {
  return required_arg(command, key, args, read_agent_kind);
}

// Passes the value on as the body spelled it, with no conversion, so a number sent as 1e3 stays
// 1e3. Null is a given value here and yields the text "null"; only an absent key fails as missing.
Arg<JsonArg> command_arg_json(std::string_view command, std::string_view key, const Args& args) {
  auto found = locate(command, key, args);
  if (!found) return std::unexpected(std::move(found).error());
  if (*found == nullptr) return missing_key(command, key);
  return JsonArg{std::string((*found)->text)};
}

Arg<Bounds> command_arg_rect(std::string_view command, std::string_view key, const Args& args) {
  return required_arg(command, key, args, read_bounds);
}

Arg<std::optional<Bounds>> command_arg_opt_css_rect(std::string_view command, std::string_view key,
                                                   const Args& args) {
  return optional_arg(command, key, args, read_css_rect);
}

Arg<double> command_arg_f64(std::string_view command, std::string_view key, const Args& args) {
  // Written out instead of calling required_arg, which would answer an absent key with the missing
  // key failure.
  auto found = locate(command, key, args);
  if (!found) return std::unexpected(std::move(found).error());
  // a missing number reads as null: a type failure, not a missing key
  auto value = read_f64(*found == nullptr ? Buffered::null() : (*found)->value);
  if (!value) return std::unexpected(invalid_args(command, key, value.error()));
  return *value;
}

Arg<std::optional<unsigned __int128>> command_arg_opt_u128(std::string_view command, std::string_view key,
                                                           const Args& args) {
  return optional_arg(command, key, args, read_u128);
}

Arg<std::vector<workspace::Attachment>> command_arg_attachments(std::string_view command, std::string_view key,
                                                                const Args& args) {
  return required_arg(command, key, args, read_attachments);
}

// ---- writers ------------------------------------------------------------------

namespace {

// Room reserved up front, so that short answers are built without growing the string.
constexpr std::size_t kAnswerBuffer = 128;

std::string answer_buffer() {
  std::string out;
  out.reserve(kAnswerBuffer);
  return out;
}

// A text that is not valid UTF-8 is written with U+FFFD in place of each
// invalid sequence, as the records write theirs: the page reads JSON text.
template <class W>
void write_text(W& w, std::string_view text) {
  // Valid text is written directly; only text that needs replacement characters goes through
  // valid_text.
  if (workspace::is_valid_utf8(text)) {
    w.string(text);
  } else {
    w.string(workspace::valid_text(text));
  }
}

// On failure the partly written text in out is dropped and only the error is returned.
Written record_answer(const workspace::Written& written, std::string out) {
  if (!written) return std::unexpected(fmt::format("JSON error: {}", written.error()));
  return out;
}

// "0," to "255,": the text of each byte with the comma after it.
struct ByteTexts {
  // The entries have no terminating zero: "255," fills all four characters, so the length has to
  // come from size.
  char text[256][4];
  // The length includes the comma: 2 for "7,", 3 for "42," and 4 for "255,".
  std::uint8_t size[256];
};
constexpr ByteTexts kByteTexts = [] {
  ByteTexts t{};
  for (int b = 0; b < 256; ++b) {
    int n = 0;
    if (b >= 100) t.text[b][n++] = static_cast<char>('0' + b / 100);
    // The test is on b and not on the digit, so an inner zero is kept: 205 gives 2, then 20 % 10 =
    // 0, then 5.
    if (b >= 10) t.text[b][n++] = static_cast<char>('0' + b / 10 % 10);
    t.text[b][n++] = static_cast<char>('0' + b % 10);
    t.text[b][n++] = ',';
    t.size[b] = static_cast<std::uint8_t>(n);
  }
  return t;
}();

}  // namespace

Written json_string_response(std::string_view text) {
  std::string out = answer_buffer();
  json::StringSink sink(out);
  json::Writer w(sink);
  write_text(w, text);
  return out;
}

Written string_list_to_json(const std::vector<std::string>& items) {
  std::string out = answer_buffer();
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_array();
  for (const std::string& item : items) write_text(w, item);
  w.end_array();
  return out;
}

// Writes the bytes as a JSON array of decimal numbers: the bytes 1 and 20 become "[1,20]".
Written image_response_json(const std::vector<std::uint8_t>& bytes) {
  std::string out = answer_buffer();
  // Handled apart because the closing step below replaces the last character written, which with
  // no bytes would be the opening bracket.
  if (bytes.empty()) {
    out = "[]";
    return out;
  }
  // At most four characters a byte, and the brackets.
  out.resize_and_overwrite(4 * bytes.size() + 2, [&bytes](char* p, std::size_t) {
    char* const start = p;
    *p++ = '[';
    for (const std::uint8_t b : bytes) {
      // Four characters are copied whatever the entry's length, but p advances only by the real
      // length, so the next entry overwrites the surplus. Even if each earlier byte took four
      // characters, the last copy ends at 4 * n + 1, within the 4 * n + 2 requested.
      std::memcpy(p, kByteTexts.text[b], 4);
      p += kByteTexts.size[b];
    }
    p[-1] = ']';  // in place of the last comma
    // The returned length becomes the string's size. For the bytes 1 and 20, 10 characters are
    // requested and 6 are kept.
    return static_cast<std::size_t>(p - start);
  });
  return out;
}

Written agent_record_to_json(const workspace::Agent& agent) {
  std::string out = answer_buffer();
  // Kept as a statement of its own: out must be filled before it is moved into record_answer, and
  // the order in which the arguments of one call are evaluated is not fixed.
  auto written = agent.to_json(out);
  return record_answer(written, std::move(out));
}

Written project_record_to_json(const workspace::Project& project) {
  std::string out = answer_buffer();
  // The same order holds here: write into out first, then move it.
  auto written = project.to_json(out);
  return record_answer(written, std::move(out));
}

}  // namespace gui
