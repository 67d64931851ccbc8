// What every fuzz target uses to report a fault: a message with the texts
// involved, then abort(), which libFuzzer (or the corpus replay) takes as a
// finding and keeps the input of.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fault(const char* what, std::string_view first = {}, std::string_view second = {}) {
  std::fprintf(stderr, "fuzz fault: %s\n", what);
  if (!first.empty()) std::fprintf(stderr, "  first:  %.*s\n", static_cast<int>(first.size()), first.data());
  if (!second.empty()) std::fprintf(stderr, "  second: %.*s\n", static_cast<int>(second.size()), second.data());
  std::abort();
}

inline std::string_view text_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
