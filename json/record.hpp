// The rules by which every record of the system is read from a buffered value:
// fields matched by exact key in any order, members that are no field ignored,
// a field given twice refused, required / optional / defaulted presence, the
// positional array form, and typed conversions with integer ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/buffered.hpp"
#include "json/failure.hpp"
#include "json/value.hpp"

namespace json {

enum class Presence : std::uint8_t {
  required,   // absent fails ("missing field `k`"); null is a wrong type (except for any-JSON fields)
  optional,   // absent or null: not given; may be left off the end of the positional form
  defaulted,  // absent: the record's default; null is a wrong type; may be left off the end of the positional form
};

struct Field {
  std::string_view key;
  Presence presence;
};

// The members of one record matched to its declared fields.
//
// Object form: each member whose key equals a field key (exactly) fills that
// field; a second member for a filled field fails with "duplicate field `k`";
// any other member is ignored (so a tag member such as "type" is ignored too).
// Array form (positional): element i fills field i; more elements than fields,
// or fewer elements than needed to reach the last required field, fail with
// "invalid length N, expected <record> with K elements" ("1 element" singular).
// Any other kind fails as a wrong type expecting <record>.
class Fields {
 public:
  // `record` names the record in failures ("struct variant ClientMsg::Hello").
  // `fields` must outlive the returned object.
  static Result<Fields> match(const Buffered& source, std::string_view record, std::span<const Field> fields);

  // The value given for field `i`, or nullptr when it was absent.
  const Buffered* get(std::size_t i) const { return slots_[i].given ? &slots_[i].value : nullptr; }

  // Presence helpers. `convert` is one of the conversions below (or any
  // callable Buffered -> Result<T>).
  // required: absent fails with "missing field `k`".
  template <class Convert>
  auto required(std::size_t i, Convert convert) const -> decltype(convert(std::declval<const Buffered&>())) {
    const Buffered* v = get(i);
    if (v == nullptr) return fail(missing_field(fields_[i].key));
    return convert(*v);
  }
  // optional: absent or null gives nullopt.
  template <class Convert>
  auto optional(std::size_t i, Convert convert) const
      -> Result<std::optional<typename decltype(convert(std::declval<const Buffered&>()))::value_type>> {
    const Buffered* v = get(i);
    if (v == nullptr || v->is_null()) return std::nullopt;
    auto r = convert(*v);
    if (!r) return std::unexpected(std::move(r).error());
    return std::optional(std::move(*r));
  }
  // defaulted: absent gives `fallback`; null goes to the conversion (and fails there).
  template <class Convert, class T>
  auto defaulted(std::size_t i, Convert convert, T fallback) const -> decltype(convert(std::declval<const Buffered&>())) {
    const Buffered* v = get(i);
    if (v == nullptr) return fallback;
    return convert(*v);
  }

  static std::string missing_field(std::string_view key);

 private:
  struct Slot {
    Buffered value;
    bool given = false;
  };
  std::span<const Field> fields_;
  std::vector<Slot> slots_;
};

// Splits a tagged value: an object with the tag member anywhere among its
// members, or an array whose first element is the tag. The tag must be one of
// `names` (exact match) or, when `accept_index` is set, an unsigned integer
// below names.size(). `enum_name` names the union in failures
// ("internally tagged enum WireSpawn"). The body is the same object (the tag
// member is left in it; Fields::match ignores it) or the array of the elements
// after the tag.
struct Tagged {
  std::size_t index;
  Buffered body;
};
Result<Tagged> split_tag(const Buffered& value, std::string_view tag_key, std::span<const std::string_view> names,
                         std::string_view enum_name, bool accept_index);

// Typed conversions. Each takes one buffered value and fails with
// "invalid type: <found>, expected <what>" or, for an integer out of range,
// "invalid value: integer `<n>`, expected <width>".
Result<std::string> to_string(const Buffered& v);                    // expected "a string"
Result<bool> to_bool(const Buffered& v);                             // expected "a boolean"
Result<std::uint32_t> to_u32(const Buffered& v);                     // expected "u32"
Result<std::uint64_t> to_u64(const Buffered& v);                     // expected "u64"
Result<std::int64_t> to_i64(const Buffered& v);                      // expected "i64"
Result<std::vector<std::string>> to_string_list(const Buffered& v);  // expected "a sequence"
// Map from text to text, ordered by key bytes; a key named again keeps its last value.
Result<std::map<std::string, std::string>> to_string_map(const Buffered& v);  // expected "a map"
// Any JSON value (never fails): objects keep the first position and last value of a repeated key.
Result<Value> to_value(const Buffered& v);
// The same, every part of the value allocated from `storage` (a monotonic
// resource makes one block of a whole record, freed with the value).
Result<Value> to_value_in(const Buffered& v, boost::json::storage_ptr storage);
Result<std::vector<Value>> to_value_list(const Buffered& v);  // expected "a sequence"

// How a value is named in failures: "null", "boolean `true`", "integer `5`",
// "floating point `2.0`", "string \"x\"", "sequence", "map".
std::string describe(const Buffered& v);
// A text as it appears in failures: in quotation marks, with quotation marks,
// backslashes, \n, \r and \t escaped and other control characters as \u{1f}.
std::string quoted(std::string_view s);
Failure wrong_type(const Buffered& found, std::string_view expected);

}  // namespace json
