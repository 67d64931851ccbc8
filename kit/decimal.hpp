// The one strict reader of unsigned decimals that come from outside (program
// output, file names, environment values).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kit {

// An unsigned decimal of at most `max`: one optional leading "+", then one or
// more digits only; none for anything else (a sign alone, "-", white space,
// overflow).
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace kit
