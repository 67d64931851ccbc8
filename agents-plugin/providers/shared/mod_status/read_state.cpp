/*
 * Reads a mod state from JSON, given either as a bare string or as an object with one key whose
 * value is null. Both forms are reduced to a name, which is then compared with the spelling of
 * each state. The text overload parses the document first and hands the value to the other one.
 */
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "agents-plugin/providers/shared/mod_status/status.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

namespace mod_status {

json::Result<ModState> read_mod_state(const json::Buffered& value) {
  static constexpr std::array kStates = {ModState::ready, ModState::error, ModState::not_loaded};
  std::string_view name;
  if (value.kind() == json::Kind::string) {
    name = value.as_string();
  } else if (value.kind() == json::Kind::object) {
    const auto members = value.members();
    if (members.size() != 1) return json::fail("invalid value: map, expected map with a single key");
    // The value is checked before the key, so {"Ready":1} fails for the 1 and not for the unknown
    // name.
    if (!members[0].value.is_null()) return std::unexpected(json::wrong_type(members[0].value, "unit"));
    name = members[0].key;
  } else {
    return std::unexpected(json::wrong_type(value, "string or map"));
  }
  for (const ModState state : kStates)
    if (spelling(state) == name) return state;
  return json::fail(fmt::format("unknown variant `{}`, expected one of `{}`, `{}`, `{}`", name,
                                spelling(ModState::ready), spelling(ModState::error), spelling(ModState::not_loaded)));
}

json::Result<ModState> read_mod_state(std::string_view text) {
  // Declared before value so that it is destroyed after it.
  json::Arena arena;
  json::Result<json::Buffered> value = json::read_document(text, arena);
  if (!value) return std::unexpected(std::move(value).error());
  return read_mod_state(*value);
}

}  // namespace mod_status
