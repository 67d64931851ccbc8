// Small text helpers of the engine install and keeper code: Unicode white
// space trimming and strict decimal reads of outside values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/decimal.hpp"

namespace engine::install {

// `text` without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode(std::string_view text);

// An unsigned decimal of at most `max`: one optional leading "+", then one or
// more digits only; none for anything else (a sign alone, "-", overflow).
// The kit's reader, so the rooms below the engine link read numbers alike.
using kit::parse_unsigned;

}  // namespace engine::install
