#include "agents-plugin/clones/paths/build_dirs/build_dirs.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace agents::clone {
namespace {

constexpr std::array<std::string_view, 23> kBuildDirs = {
    "out",         "dist",          "build",         ".next",       ".venv",      ".nuxt",
    ".vite",       "target",        ".turbo",        ".cache",      ".build",     ".gradle",
    ".output",     "coverage",      ".wf-cache",     ".dart_tool",  "__pycache__", ".mypy_cache",
    ".ruff_cache", ".svelte-kit",   "node_modules",  ".pytest_cache", ".parcel-cache",
};

// Every name is 3 to 13 bytes and begins with one of these bytes; most
// components are ruled out by those two tests alone.
bool may_be_build_dir(std::string_view c) {
  if (c.size() < 3 || c.size() > 13) return false;
  switch (c[0]) {
    case 'o': case 'd': case 'b': case 't': case 'c': case 'n': case '.': case '_':
      return true;
    default:
      return false;
  }
}

bool is_build_dir(std::string_view c) {
  if (!may_be_build_dir(c)) return false;
  for (const std::string_view name : kBuildDirs)
    if (name == c) return true;
  return false;
}

std::uint64_t load_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// 0x80 in each byte of `word` that is a '/', 0 in every other byte.
std::uint64_t slash_bytes(std::uint64_t word) {
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  const std::uint64_t x = word ^ 0x2f2f2f2f2f2f2f2full;  // a zero byte where a slash was
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

}  // namespace

bool outside_build_dirs(std::string_view path) {
  // One pass over the bytes, eight at a time: each component is tested when
  // the slash after it (or the end) is seen. Empty pieces (a root or doubled
  // slashes), "." and ".." never match a name.
  const char* const s = path.data();
  const std::size_t n = path.size();
  std::size_t start = 0;
  const auto ends_build_dir = [&](std::size_t slash) {
    const bool hit = is_build_dir(std::string_view(s + start, slash - start));
    start = slash + 1;
    return hit;
  };
  // Tests the components ended by the slashes marked in `slashes`, a mask of
  // the word at `base`.
  const auto word_ends_build_dir = [&](std::size_t base, std::uint64_t slashes) {
    for (; slashes != 0; slashes &= slashes - 1)
      if (ends_build_dir(base + static_cast<std::size_t>(std::countr_zero(slashes)) / 8)) return true;
    return false;
  };
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    if (n >= 8) {
      for (; i + 8 <= n; i += 8)
        if (word_ends_build_dir(i, slash_bytes(load_word(s + i)))) return false;
      if (i < n) {
        // The last word ends with the path; its bytes before i were seen.
        const std::size_t base = n - 8;
        if (word_ends_build_dir(base, slash_bytes(load_word(s + base)) & (~std::uint64_t{0} << ((i - base) * 8))))
          return false;
        i = n;
      }
    }
  }
  for (; i < n; ++i)
    if (s[i] == '/' && ends_build_dir(i)) return false;
  return !is_build_dir(std::string_view(s + start, n - start));
}

}  // namespace agents::clone
