/*
 * Reads footprints and phases from JSON, and gives a phase its spelling. The readers work on
 * json::Buffered; the json::Value forms write the value out as text and parse it again to reach
 * them. The first error ends a read and is passed up, so a caller gets a whole value or none.
 */
#include "agents-plugin/clones/removal/cleanup/footprint.hpp"

#include <array>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace cleanup {
namespace {

using json::Field;
using json::Presence;

// The readers below address these entries by position, as in f.required(1, ...) for "roots", so a
// reordered or inserted entry needs the same change in its reader.
constexpr Field kFootprintFields[] = {
    {"host", Presence::required},
    {"roots", Presence::required},
    {"project", Presence::optional},
    {"siblings", Presence::defaulted},
};
constexpr Field kRootFields[] = {{"path", Presence::required}, {"ifEmpty", Presence::defaulted}};
constexpr Field kSiblingsFields[] = {{"dir", Presence::required}, {"prefix", Presence::required}};

// The position is the phase's numeric value: spelling indexes with it and phase_from_value casts
// it back, so the names must stay in the order of the enum.
constexpr std::array<std::string_view, 2> kPhaseNames = {"preflight", "deleting"};

json::Result<Root> read_root(const json::Buffered& v) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(v, "struct Root", kRootFields));
  Root r;
  VANTORY_TRY(r.path, f.required(0, json::to_string));
  // An absent "ifEmpty" reads as false.
  VANTORY_TRY(r.if_empty, f.defaulted(1, json::to_bool, false));
  return r;
}

json::Result<Siblings> read_siblings(const json::Buffered& v) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(v, "struct Siblings", kSiblingsFields));
  Siblings s;
  VANTORY_TRY(s.dir, f.required(0, json::to_string));
  VANTORY_TRY(s.prefix, f.required(1, json::to_string));
  return s;
}

// Read is a template argument, not a parameter, so that read_list<read_root> is itself a reader of
// one value and can be handed to f.required like json::to_string.
template <auto Read>
auto read_list(const json::Buffered& v) -> json::Result<std::vector<typename decltype(Read(v))::value_type>> {
  if (v.kind() != json::Kind::array) return std::unexpected(json::wrong_type(v, "a sequence"));
  std::vector<typename decltype(Read(v))::value_type> out;
  out.reserve(v.items().size());
  for (const json::Buffered& item : v.items()) {
    auto r = Read(item);
    // One bad item fails the whole list; the items read before it are dropped.
    if (!r) return std::unexpected(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

// A parsed value goes through its text, so both forms meet exactly one reader.
template <class T, class Read>
json::Result<T> through_text(const json::Value& v, Read read) {
  // The text and the arena live only until this function returns, so what read returns must own
  // its data and not point into the parsed document.
  std::string text;
  json::StringSink sink(text);
  json::Writer w(sink);
  w.value(v);
  json::Arena arena;
  json::Buffered b;
  VANTORY_TRY(b, json::read_document(text, arena));
  return read(b);
}

}  // namespace

json::Result<Footprint> Footprint::from_value(const json::Buffered& v) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(v, "struct Footprint", kFootprintFields));
  Footprint fp;
  VANTORY_TRY(fp.host, f.required(0, json::to_string));
  VANTORY_TRY(fp.roots, f.required(1, read_list<read_root>));
  VANTORY_TRY(fp.project, f.optional(2, json::to_string));
  // A footprint without "siblings" gets an empty list.
  VANTORY_TRY(fp.siblings, f.defaulted(3, read_list<read_siblings>, std::vector<Siblings>{}));
  return fp;
}

json::Result<Footprint> Footprint::from_value(const json::Value& v) {
  // The lambda picks the Buffered overload; the bare name is overloaded, so the type of the read
  // parameter could not be deduced from it.
  return through_text<Footprint>(v, [](const json::Buffered& b) { return Footprint::from_value(b); });
}

std::string_view spelling(Phase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }

// Accepts a phase as a string or as a map with one key and a null value: "deleting" and
// {"deleting": null} both give the phase at position 1. Names are matched exactly, and an unknown
// one fails with both valid spellings in the message.
json::Result<Phase> phase_from_value(const json::Buffered& v) {
  std::string_view name;
  if (v.kind() == json::Kind::string) {
    name = v.as_string();
  } else if (v.kind() == json::Kind::object) {
    const auto members = v.members();
    // The count is tested before members[0] is read, which also turns away an empty map.
    if (members.size() != 1) return json::fail("invalid value: map, expected map with a single key");
    if (!members[0].value.is_null()) return std::unexpected(json::wrong_type(members[0].value, "unit"));
    name = members[0].key;
  } else {
    return std::unexpected(json::wrong_type(v, "string or map"));
  }
  for (std::size_t i = 0; i < kPhaseNames.size(); ++i)
    if (kPhaseNames[i] == name) return static_cast<Phase>(i);
  return json::fail(fmt::format("unknown variant `{}`, expected `{}` or `{}`", name, kPhaseNames[0], kPhaseNames[1]));
}

json::Result<Phase> phase_from_value(const json::Value& v) {
  return through_text<Phase>(v, [](const json::Buffered& b) { return phase_from_value(b); });
}

}  // namespace cleanup
