#include "agents-plugin/workspace_store/ui_state/strict_json.hpp"

#include <charconv>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <set>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>
#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/record.hpp"

namespace ui_state::strict {
namespace {

using boost::json::error_code;
using boost::json::string_view;

boost::json::parse_options strict_options() {
  boost::json::parse_options o;
  o.max_depth = kMaxDepth;
  o.allow_comments = false;
  o.allow_trailing_commas = false;
  o.allow_invalid_utf8 = false;
  return o;
}

std::string_view view(string_view s) { return {s.data(), s.size()}; }

// " at line L column C" for the byte at `offset`.
std::string position(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  const std::string_view before = text.substr(0, offset);
  std::size_t line = 1;
  for (const char c : before)
    if (c == '\n') ++line;
  const std::size_t newline = before.rfind('\n');
  const std::size_t column = newline == std::string_view::npos ? offset + 1 : offset - newline;
  return fmt::format(" at line {} column {}", line, column);
}

std::string found_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return "end of input";
  const auto c = static_cast<unsigned char>(text[offset]);
  if (c >= 0x20 && c < 0x7F) return fmt::format("`{}`", static_cast<char>(c));
  return fmt::format("byte 0x{:02x}", c);
}

std::string syntax_text(const error_code& ec, std::string_view text, std::size_t offset) {
  namespace e = boost::json;
  if (ec == e::error::extra_data) return "trailing characters";
  if (ec == e::error::incomplete) return "unexpected end of input";
  if (ec == e::error::too_deep) return "recursion limit exceeded";
  if (ec == e::error::exponent_overflow) return "number out of range";
  if (ec == e::error::illegal_leading_surrogate || ec == e::error::expected_utf16_escape)
    return "lone leading surrogate in hex escape";
  if (ec == e::error::illegal_trailing_surrogate) return "lone trailing surrogate in hex escape";
  if (ec == e::error::expected_hex_digit) return "invalid hex escape";
  if (ec == e::error::syntax) {
    // A leading surrogate escape followed by anything but a trailing one stops
    // at the byte after it.
    std::size_t slashes = 0;  // backslashes before the 'u'; an even count escapes each other
    while (offset >= 5 + slashes + 1 && text[offset - 6 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 1 && text[offset - 5] == 'u') {
      const std::string_view hex = text.substr(offset - 4, 4);
      unsigned cp = 0;
      const auto [end, err] = std::from_chars(hex.data(), hex.data() + hex.size(), cp, 16);
      if (err == std::errc() && end == hex.data() + hex.size() && cp >= 0xD800 && cp <= 0xDBFF)
        return "lone leading surrogate in hex escape";
    }
    return "unexpected " + found_at(text, offset);
  }
  return ec.message();
}

// Stops the parser from a handler; the handler's own text replaces the code's.
bool refuse(std::string& failure, std::string text, error_code& ec) {
  failure = std::move(text);
  ec = boost::json::error::test_failure;
  return false;
}

// Boost.JSON 1.81 reads about one floating-point number in four a step off
// the nearest double, a number beyond binary64 as an infinity and a zero with
// a large exponent ("0e400") as NaN, both of which the writer then writes as
// null. A floating-point number is read again from its text (`number`, the
// parts that came before `last`) by the system's one number rule
// (json::Reader): the nearest double, and refused beyond binary64. (The
// version probe keeps what Boost.JSON reads: it judges no number, and a newer
// file is left alone whatever it holds.)
bool exact_double(std::string& number, string_view last, double& out, std::string& failure, error_code& ec) {
  number.append(last.data(), last.size());
  json::Arena arena;
  auto read = json::read_document(number, arena);
  number.clear();
  if (!read) return refuse(failure, std::move(read).error().description, ec);
  if (read->kind() != json::Kind::real) return refuse(failure, "malformed number", ec);
  out = read->as_real();
  return true;
}

// Builds the value tree and refuses a key given twice in one object.
struct TreeHandler {
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  boost::json::value_stack stack;
  std::string failure;                                   // why the handler stopped the parser
  std::vector<std::set<std::string, std::less<>>> keys;  // keys of each open object, innermost at [open - 1]
  std::size_t open = 0;                                  // objects open now
  std::string key;                                       // the key being read, when it comes in parts
  std::string number;                                    // the number being read, when it comes in parts

  bool on_document_begin(error_code&) {
    stack.reset();
    return true;
  }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    if (open == keys.size()) keys.emplace_back();
    else keys[open].clear();
    ++open;
    return true;
  }
  bool on_object_end(std::size_t n, error_code&) {
    --open;
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    stack.push_array(n);
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    key.append(s.data(), s.size());
    stack.push_chars(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    key.append(s.data(), s.size());
    if (!keys[open - 1].insert(key).second) return refuse(failure, duplicate_field(key), ec);
    key.clear();
    stack.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    stack.push_string(s);
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view, error_code&) {
    number.clear();
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    number.clear();
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double, string_view s, error_code& ec) {
    double d = 0;
    if (!exact_double(number, s, d, failure, ec)) return false;
    stack.push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

// Keeps the top level's kind and the one member a probe wants; reads the rest
// for syntax only.
struct ProbeHandler {
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  enum class Top : std::uint8_t { scalar, object, array };

  explicit ProbeHandler(std::string_view wanted_key) : wanted_key(wanted_key) {}

  std::string_view wanted_key;
  std::string failure;                // why the handler stopped the parser
  std::size_t depth = 0;              // containers open now
  Top top = Top::scalar;              // kind of the top-level value
  json::Value top_scalar;             // the top-level value when it is no container
  std::optional<json::Value> member;  // the wanted member, once seen
  bool key_seen = false;              // the wanted key came at the top level
  bool next_wanted = false;           // the top-level key just read is the wanted one
  bool first_element = true;          // no element of a top-level array came yet
  std::string key;                    // the top-level key being read
  std::string chars;                  // the kept string being read
  json::Value* target = nullptr;      // where the scalar being read is kept, if anywhere

  // Called as each value starts: where it is kept, or nullptr.
  json::Value* place() {
    if (depth == 0) return &top_scalar;
    if (depth != 1) return nullptr;
    bool wanted = false;
    if (top == Top::array) {
      wanted = first_element;
      first_element = false;
    } else {
      wanted = next_wanted;
      next_wanted = false;
    }
    if (!wanted) return nullptr;
    member.emplace();
    return &*member;
  }
  bool container(Top kind) {
    if (depth == 0) {
      top = kind;
    } else if (json::Value* at = place()) {
      if (kind == Top::object) at->emplace_object();
      else at->emplace_array();
    }
    ++depth;
    return true;
  }
  template <class Set>
  bool scalar(Set set) {
    if (json::Value* at = place()) set(*at);
    return true;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return container(Top::object); }
  bool on_object_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_array_begin(error_code&) { return container(Top::array); }
  bool on_array_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    if (depth != 1) return true;
    key.append(s.data(), s.size());
    if (key == wanted_key) {
      if (key_seen) return refuse(failure, duplicate_field(key), ec);
      key_seen = true;
      next_wanted = true;
    }
    key.clear();
    return true;
  }
  bool on_string_part(string_view s, std::size_t n, error_code&) {
    if (n == s.size()) target = place();  // the first part of this string
    if (target != nullptr) chars.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t n, error_code&) {
    if (n == s.size()) target = place();
    if (target != nullptr) {
      chars.append(s.data(), s.size());
      target->emplace_string().assign(chars.data(), chars.size());
    }
    chars.clear();
    target = nullptr;
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, string_view, error_code&) {
    return scalar([i](json::Value& v) { v = i; });
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    return scalar([u](json::Value& v) { v = u; });
  }
  bool on_double(double d, string_view, error_code&) {
    return scalar([d](json::Value& v) { v = d; });
  }
  bool on_bool(bool b, error_code&) {
    return scalar([b](json::Value& v) { v = b; });
  }
  bool on_null(error_code&) {
    return scalar([](json::Value& v) { v = nullptr; });
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

// Runs the parser over the whole text; the failure text, if any.
template <class Handler>
std::optional<std::string> feed(boost::json::basic_parser<Handler>& parser, std::string_view text) {
  error_code ec;
  std::size_t used = 0;
  try {
    used = parser.write_some(false, text.data(), text.size(), ec);
  } catch (const std::exception& e) {
    return fmt::format("cannot hold the value: {}", e.what());
  }
  if (!ec && !parser.done()) return "unexpected end of input" + position(text, text.size());
  if (!ec) {
    // The parser stops after the value; only white space may follow it.
    const std::size_t rest = text.find_first_not_of(" \t\n\r", used);
    if (rest == std::string_view::npos) return std::nullopt;
    return "trailing characters" + position(text, rest);
  }
  std::string what = parser.handler().failure.empty() ? syntax_text(ec, text, used) : parser.handler().failure;
  return what + position(text, used);
}

std::string integer_text(const json::Value& v) {
  return v.is_uint64() ? fmt::format("{}", v.get_uint64()) : fmt::format("{}", v.get_int64());
}

}  // namespace

Result<json::Value> parse(std::string_view text) {
  boost::json::basic_parser<TreeHandler> parser(strict_options());
  if (auto failure = feed(parser, text)) return std::unexpected(std::move(*failure));
  return parser.handler().stack.release();
}

Result<std::optional<json::Value>> top_member(std::string_view text, std::string_view key, std::string_view record) {
  boost::json::basic_parser<ProbeHandler> parser(strict_options(), key);
  if (auto failure = feed(parser, text)) return std::unexpected(std::move(*failure));
  ProbeHandler& h = parser.handler();
  if (h.top == ProbeHandler::Top::scalar) return std::unexpected(wrong_type(h.top_scalar, record));
  return std::move(h.member);
}

std::string describe(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      return fmt::format("integer `{}`", integer_text(v));
    case boost::json::kind::double_: {
      std::string text = fmt::format("{}", v.get_double());
      if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case boost::json::kind::string:
      return "string " + json::quoted(view(v.get_string()));
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "value";
}

std::string wrong_type(const json::Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

Result<std::uint32_t> to_u32(const json::Value& v) {
  if (v.is_uint64() || v.is_int64()) {
    const bool fits = v.is_uint64() ? v.get_uint64() <= std::numeric_limits<std::uint32_t>::max()
                                    : v.get_int64() >= 0 && v.get_int64() <= std::numeric_limits<std::uint32_t>::max();
    if (!fits) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", integer_text(v)));
    return static_cast<std::uint32_t>(v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64()));
  }
  return std::unexpected(wrong_type(v, "u32"));
}

Result<std::string> to_string(const json::Value& v) {
  if (!v.is_string()) return std::unexpected(wrong_type(v, "a string"));
  return std::string(view(v.get_string()));
}

Result<bool> to_bool(const json::Value& v) {
  if (!v.is_bool()) return std::unexpected(wrong_type(v, "a boolean"));
  return v.get_bool();
}

}  // namespace ui_state::strict
