// The folded form of a path text for comparisons that must ignore case and
// hidden characters.
#pragma once

#include <string>
#include <string_view>

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// `text` without zero-width and direction control characters (U+200B..U+200F,
// U+202A..U+202E, U+2060..U+2064, U+2066..U+2069, U+061C, U+FEFF), each letter
// upper-cased (simple Unicode mapping). Invalid UTF-8 is taken as U+FFFD.
std::string fold_path_component(std::string_view text);

}  // namespace agents::clone
