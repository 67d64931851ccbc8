/*
 * Converts buffered JSON values into typed C++ data and words the failure when a value does not
 * fit. Fields::match spreads the members or elements of a value over one slot per declared field;
 * the presence helpers then hand a filled slot to one of the to_* conversions. For a union,
 * split_tag runs first: it finds the variant's index and leaves a body that match can read in
 * either form. Failures come back as results, and the exceptions that building a Value can raise
 * are caught in the to_value functions.
 */
#include "json/record.hpp"

#include <exception>
#include <limits>

#include <fmt/format.h>

namespace json {
namespace {

// Any kind other than uint is read through as_sint, so callers check that the value is an integer
// before they come here.
std::string integer_text(const Buffered& v) {
  return v.kind() == Kind::uint ? fmt::format("{}", v.as_uint()) : fmt::format("{}", v.as_sint());
}

Failure invalid_integer(const Buffered& v, std::string_view expected) {
  return Failure{fmt::format("invalid value: integer `{}`, expected {}", integer_text(v), expected), 0};
}

// The wording follows the number of names: none, one, two joined by "or", and from three on a
// comma list such as "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string out = fmt::format("unknown variant `{}`, ", found);
  if (names.empty()) return out + "there are no variants";
  if (names.size() == 1) return out + fmt::format("expected `{}`", names[0]);
  if (names.size() == 2) return out + fmt::format("expected `{}` or `{}`", names[0], names[1]);
  out += "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Recursion is bounded by the reader's nesting limit, which every buffered
// value has passed.
void fill(Value& out, const Buffered& v) {
  switch (v.kind()) {
    case Kind::null:
      out.emplace_null();
      return;
    case Kind::boolean:
      out.emplace_bool() = v.as_bool();
      return;
    // Unsigned, signed and floating numbers each keep their own kind in the Value, so 1 is held as
    // uint64, -1 as int64 and 1.0 as double.
    case Kind::uint:
      out.emplace_uint64() = v.as_uint();
      return;
    case Kind::sint:
      out.emplace_int64() = v.as_sint();
      return;
    case Kind::real:
      out.emplace_double() = v.as_real();
      return;
    case Kind::string: {
      const std::string_view s = v.as_string();
      out.emplace_string().assign(s.data(), s.size());
      return;
    }
    case Kind::array: {
      Array& array = out.emplace_array();
      const auto items = v.items();
      array.reserve(items.size());
      // The element is appended as null and then filled in place, so it and everything below it
      // use the array's storage instead of being built elsewhere and copied in.
      for (const Buffered& item : items) fill(array.emplace_back(nullptr), item);
      return;
    }
    case Kind::object: {
      Object& object = out.emplace_object();
      const auto members = v.members();
      // Repeated keys are counted too, so this is an upper bound on the final size.
      object.reserve(members.size());
      for (const Member& m : members) {
        // emplace keeps an existing member where it stands; the later value overwrites it.
        auto [it, inserted] = object.emplace(boost::json::string_view(m.key.data(), m.key.size()), nullptr);
        // For a repeated key the slot already holds the earlier value. The emplace calls replace
        // it whole and do not merge: {"k":{"x":1},"k":[2]} ends as {"k":[2]}.
        fill(it->value(), m.value);
      }
      return;
    }
  }
}

}  // namespace

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string describe(const Buffered& v) {
  switch (v.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::uint:
    case Kind::sint:
      return fmt::format("integer `{}`", integer_text(v));
    case Kind::real: {
      std::string text = fmt::format("{}", v.as_real());
      // fmt prints 2.0 as "2", which would read like an integer, so ".0" is added. Text that
      // already has a point or an exponent stays as it is, as do "nan" and "inf", which the
      // letters n and i catch.
      if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case Kind::string:
      return "string " + quoted(v.as_string());
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

Failure wrong_type(const Buffered& found, std::string_view expected) {
  return Failure{fmt::format("invalid type: {}, expected {}", describe(found), expected), 0};
}

std::string Fields::missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

// Slots line up with `fields` by index and start as not given. Only the span is stored, which is
// why the field array has to outlive the result.
Result<Fields> Fields::match(const Buffered& source, std::string_view record, std::span<const Field> fields) {
  Fields out;
  out.fields_ = fields;
  out.slots_.resize(fields.size());
  if (source.kind() == Kind::object) {
    for (const Member& m : source.members()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != m.key) continue;
        // The test is on `given`, not on the value, so a field first given as null is still a
        // duplicate the second time. Members that match no field never get here and may repeat
        // freely.
        if (out.slots_[i].given) return fail(fmt::format("duplicate field `{}`", m.key));
        out.slots_[i] = Slot{m.value, true};
        break;
      }
    }
    return out;
  }
  if (source.kind() == Kind::array) {
    const auto items = source.items();
    // One past the index of the last required field. Required, optional, defaulted gives 1;
    // optional, required gives 2, because the second element can't be reached without the first.
    std::size_t needed = 0;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].presence == Presence::required) needed = i + 1;
    if (items.size() > fields.size() || items.size() < needed)
      return fail(fmt::format("invalid length {}, expected {} with {} element{}", items.size(), record, fields.size(),
                              fields.size() == 1 ? "" : "s"));
    // Slots past the end of a shorter array stay not given, so get() answers nullptr for them,
    // just as for an absent member.
    for (std::size_t i = 0; i < items.size(); ++i) out.slots_[i] = Slot{items[i], true};
    return out;
  }
  return std::unexpected(wrong_type(source, record));
}

Result<Tagged> split_tag(const Buffered& value, std::string_view tag_key, std::span<const std::string_view> names,
                         std::string_view enum_name, bool accept_index) {
  const Buffered* tag = nullptr;
  Buffered body;
  if (value.kind() == Kind::object) {
    // The scan goes on after the tag is found, so that a second tag later in the object is
    // refused.
    for (const Member& m : value.members()) {
      if (m.key != tag_key) continue;
      if (tag != nullptr) return fail(fmt::format("duplicate field `{}`", tag_key));
      tag = &m.value;
    }
    body = value;
  } else if (value.kind() == Kind::array) {
    const auto items = value.items();
    // An empty array leaves `tag` null and is reported below as a missing tag field, not as a
    // wrong length.
    if (!items.empty()) {
      tag = &items[0];
      body = Buffered::array(items.subspan(1));
    }
  } else {
    return std::unexpected(wrong_type(value, enum_name));
  }
  if (tag == nullptr) return fail(Fields::missing_field(tag_key));

  if (tag->kind() == Kind::string) {
    const std::string_view name = tag->as_string();
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return Tagged{i, body};
    return fail(unknown_variant(name, names));
  }
  // Only unsigned integers count as an index. -1, 1.0, or any integer while accept_index is false
  // falls through to the wrong type failure.
  if (accept_index && tag->kind() == Kind::uint) {
    if (tag->as_uint() < names.size()) return Tagged{static_cast<std::size_t>(tag->as_uint()), body};
    return std::unexpected(invalid_integer(*tag, fmt::format("variant index 0 <= i < {}", names.size())));
  }
  return std::unexpected(wrong_type(*tag, "variant identifier"));
}

Result<std::string> to_string(const Buffered& v) {
  if (v.kind() != Kind::string) return std::unexpected(wrong_type(v, "a string"));
  return std::string(v.as_string());
}

Result<bool> to_bool(const Buffered& v) {
  if (v.kind() != Kind::boolean) return std::unexpected(wrong_type(v, "a boolean"));
  return v.as_bool();
}

Result<std::uint32_t> to_u32(const Buffered& v) {
  if (v.kind() == Kind::uint) {
    // Checked before narrowing: the cast would turn 4294967296 into 0.
    if (v.as_uint() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(invalid_integer(v, "u32"));
    return static_cast<std::uint32_t>(v.as_uint());
  }
  // A signed integer is refused whatever its number, as an invalid value and not as a wrong type,
  // since it is still an integer.
  if (v.kind() == Kind::sint) return std::unexpected(invalid_integer(v, "u32"));
  return std::unexpected(wrong_type(v, "u32"));
}

Result<std::uint64_t> to_u64(const Buffered& v) {
  if (v.kind() == Kind::uint) return v.as_uint();
  if (v.kind() == Kind::sint) return std::unexpected(invalid_integer(v, "u64"));
  return std::unexpected(wrong_type(v, "u64"));
}

Result<std::int64_t> to_i64(const Buffered& v) {
  if (v.kind() == Kind::sint) return v.as_sint();
  if (v.kind() == Kind::uint) {
    // The limit is cast so that both sides are unsigned 64-bit. 9223372036854775807 passes and
    // 9223372036854775808 is refused before the cast below.
    if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(invalid_integer(v, "i64"));
    return static_cast<std::int64_t>(v.as_uint());
  }
  return std::unexpected(wrong_type(v, "i64"));
}

Result<std::vector<std::string>> to_string_list(const Buffered& v) {
  if (v.kind() != Kind::array) return std::unexpected(wrong_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.items().size());
  for (const Buffered& item : v.items()) {
    auto s = to_string(item);
    // The first bad element ends the conversion and the strings gathered so far are dropped. The
    // failure names the element, not the list: ["a",1] gives "invalid type: integer `1`, expected
    // a string".
    if (!s) return std::unexpected(std::move(s).error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::map<std::string, std::string>> to_string_map(const Buffered& v) {
  if (v.kind() != Kind::object) return std::unexpected(wrong_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const Member& m : v.members()) {
    auto s = to_string(m.value);
    if (!s) return std::unexpected(std::move(s).error());
    // Overwrites on a repeated key, where insert would keep the first value. Each value is
    // converted before this point, so a non-text value fails the map even if a later member
    // repeats its key with text.
    out.insert_or_assign(std::string(m.key), std::move(*s));
  }
  return out;
}

Result<Value> to_value(const Buffered& v) {
  // Boost.JSON throws when memory runs out or a size limit is passed; the catch turns that into a
  // failure, so callers have one path to handle.
  try {
    Value out;
    fill(out, v);
    return out;
  } catch (const std::exception& e) {
    return fail(fmt::format("cannot hold the value: {}", e.what()));
  }
}

Result<Value> to_value_in(const Buffered& v, boost::json::storage_ptr storage) {
  try {
    // The storage has to be set here, before anything is filled in: the emplace calls keep the
    // value's storage, and nested values take theirs from the parent.
    Value out(std::move(storage));
    fill(out, v);
    return out;
  } catch (const std::exception& e) {
    return fail(fmt::format("cannot hold the value: {}", e.what()));
  }
}

Result<std::vector<Value>> to_value_list(const Buffered& v) {
  if (v.kind() != Kind::array) return std::unexpected(wrong_type(v, "a sequence"));
  try {
    std::vector<Value> out;
    out.reserve(v.items().size());
    // Each element is a separate Value on the default storage. An exception in any one of them
    // fails the whole list.
    for (const Buffered& item : v.items()) fill(out.emplace_back(), item);
    return out;
  } catch (const std::exception& e) {
    return fail(fmt::format("cannot hold the value: {}", e.what()));
  }
}

}  // namespace json
