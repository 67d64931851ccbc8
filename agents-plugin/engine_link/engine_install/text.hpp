// Small text helpers of the engine install and keeper code: Unicode white
// space trimming and strict decimal reads of outside values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine::install {

// `text` without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode(std::string_view text);

// An unsigned decimal of at most `max`: one optional leading "+", then one or
// more digits only; none for anything else (a sign alone, "-", overflow).
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace engine::install
