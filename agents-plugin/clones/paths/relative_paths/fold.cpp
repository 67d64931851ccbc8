/*
 * Builds a comparison key from a path text. fold_path_component reads one UTF-8 sequence at a
 * time, decodes it to a code point, drops it if hidden, upper-cases it and encodes it again.
 * Different names can give the same key, so the result is for comparing, not for opening files.
 */
#include "agents-plugin/clones/paths/relative_paths/fold.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "kit/utf8.hpp"

namespace agents::clone {

namespace {

bool fold_hidden(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x061C || c == 0xFEFF;
}

void fold_put(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char32_t fold_decode(std::string_view s, std::size_t n) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (n == 1) return b0;
  // The mask strips the length bits of the lead byte: for n = 3 it is 0x0F, so E2 80 8C starts as
  // 2 and ends as 0x200C.
  char32_t c = b0 & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return c;
}

locale_t fold_locale() {
  // Made on the first call and kept for later ones; if newlocale fails, the null handle makes
  // fold_path_component leave non-ASCII letters unchanged.
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::string fold_path_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = fold_locale();
  while (!text.empty()) {
    std::size_t maximal = 1;
    const std::size_t n = kit::utf8_sequence(text, maximal);
    char32_t c;
    if (n == 0) {
      c = 0xFFFD;
      text.remove_prefix(maximal);
    } else {
      c = fold_decode(text, n);
      text.remove_prefix(n);
    }
    if (fold_hidden(c)) continue;
    if (c < 0x80) {
      // ASCII needs no locale, so ".git" folds to ".GIT" even when none could be made.
      if (c >= 'a' && c <= 'z') c -= 32;
    } else if (loc != static_cast<locale_t>(0)) {
      c = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), loc));
    }
    fold_put(out, c);
  }
  return out;
}

}  // namespace agents::clone
